/*
 * comm_cjson.cc - builds the JSON bodies of the phone link's replies with
 * cJSON. Lists are cut to the body limit of the reply's header class: an
 * item is kept only while the printed array stays within it. The array's
 * printed length is kept as a running sum (brackets, items, commas), which
 * is exactly what printing the whole array again would measure.
 */
#include "comm_cjson.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmd_text.h"

namespace {

struct JsonDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct PrintedDeleter {
    // Printed text comes from cJSON's own allocator and has to go back through cJSON_free, not
    // free.
    void operator()(char *text) const { cJSON_free(text); }
};
using PrintedPtr = std::unique_ptr<char, PrintedDeleter>;

/* The class-1 pages are read by the panel's own list, which shows six rows. */
const int k_class1_max_items = 6;

/* An object built member by member; any member that cannot be added spoils
 * the whole object, so that no half-built item reaches the phone. */
class ObjectBuilder {
public:
    // ok_ is computed from obj_, so obj_ must stay declared before ok_: members are initialised in
    // declaration order.
    ObjectBuilder() : obj_(cJSON_CreateObject()), ok_(obj_ != nullptr) {}

    ObjectBuilder &num(const char *key, int value)
    {
        // Once ok_ is false the later calls add nothing, so a chain needs no check between its
        // steps; done() reports the failure at the end.
        if (ok_ && !cJSON_AddNumberToObject(obj_.get(), key, value))
            ok_ = false;
        return *this;
    }
    ObjectBuilder &flag(const char *key, int value)
    {
        // Any non-zero value is printed as true.
        if (ok_ && !cJSON_AddBoolToObject(obj_.get(), key, value ? 1 : 0))
            ok_ = false;
        return *this;
    }
    /* A null text leaves the key out. */
    ObjectBuilder &text(const char *key, const char *value)
    {
        if (ok_ && value && !cJSON_AddStringToObject(obj_.get(), key, value))
            ok_ = false;
        return *this;
    }
    ObjectBuilder &text_or(const char *key, const char *value, const char *fallback)
    {
        // With both value and fallback null the key is left out, as in text().
        return text(key, value ? value : fallback);
    }
    // Takes ownership of value in every case. If the builder is already spoiled, the parameter's
    // destructor frees it.
    ObjectBuilder &child(const char *key, JsonPtr value)
    {
        if (!value) {
            ok_ = false;
        } else if (ok_) {
            // After a successful add the parent owns the child, so the pointer is released first;
            // otherwise it would be deleted twice. A failed add leaves ownership here, hence the
            // explicit delete.
            cJSON *raw = value.release();
            if (!cJSON_AddItemToObject(obj_.get(), key, raw)) {
                cJSON_Delete(raw);
                ok_ = false;
            }
        }
        return *this;
    }
    JsonPtr done()
    {
        // Gives null for a spoiled object and hands over the whole object otherwise. Either way
        // the builder is left empty, so it serves for one object.
        if (!ok_)
            obj_.reset();
        return std::move(obj_);
    }

private:
    JsonPtr obj_;
    bool ok_;
};

/* Printed length of an item without formatting; -1 when it cannot be printed. */
long printed_len(const cJSON *item)
{
    PrintedPtr text(cJSON_PrintUnformatted(item));
    // The length is in bytes, as the class limits are compared with strlen values, so a UTF-8
    // character may count for several.
    return text ? static_cast<long>(strlen(text.get())) : -1;
}

/* Prints the item into a new malloc'd text for the caller (who frees it with
 * free) and stores it in *json; its length, or -1 when memory runs out. */
long store_printed(const cJSON *item, char **json)
{
    char *out = nullptr;
    long len = -1;
    if (item) {
        PrintedPtr text(cJSON_PrintUnformatted(item));
        if (text) {
            // The copy moves the text from cJSON's allocator to malloc, which lets the caller use
            // plain free.
            out = strdup(text.get());
            if (out)
                len = static_cast<long>(strlen(out));
        }
    }
    // A null json asks for the length alone, and the copy is freed here.
    if (json)
        *json = out;
    else
        free(out);
    return len;
}

/* Builds the array of rows [start, count) with make(row, index), stopping at
 * the first item that would take the printed array past the class's limit
 * and, when max_items is positive, after that many items. The number of
 * items kept; *capped tells whether max_items stopped it. */
template <typename Row, typename Make>
int pack_list(int type, const Row *rows, char **json, int count, int start, int max_items,
              bool *capped, Make make)
{
    // An unknown class has the limit -1, so no item fits and the result is "[]".
    const long limit = get_cmd_max_len(type);
    JsonPtr array(cJSON_CreateArray());
    int kept = 0;
    // Example with a limit of 30 and items of 12 and 14 bytes: 2 + 12 = 14, then 14 + 14 + 1 for
    // the comma = 29, and both are kept. A third item would pass 30 and ends the list.
    long printed = 2;  // "[]"
    if (capped)
        *capped = false;
    if (start < 0)
        start = 0;
    // The loop ends at the first row that does not fit instead of trying shorter ones later. The
    // kept rows are therefore consecutive, and the next page begins at start + kept.
    for (int i = start; array && rows && i < count; i++) {
        JsonPtr item = make(rows[i], i);
        if (!item)
            break;
        long len = printed_len(item.get());
        if (len < 0)
            break;
        long next = printed + len + (kept > 0 ? 1 : 0);
        // The item is still owned by its JsonPtr here, so leaving the loop frees it.
        if (next > limit)
            break;
        cJSON *raw = item.release();
        if (!cJSON_AddItemToArray(array.get(), raw)) {
            cJSON_Delete(raw);
            break;
        }
        printed = next;
        kept++;
        // This is also reached when the last row happens to fill the page: exactly six rows with
        // max_items 6 set *capped although no row is left over.
        if (max_items > 0 && kept >= max_items) {
            if (capped)
                *capped = true;
            break;
        }
    }
    // An empty list still prints as "[]"; *json is null when the array could not be created or
    // printed.
    store_printed(array.get(), json);
    return kept;
}

// Unlike a list, an object is not cut: it fits whole or the result is -1. A too long object has
// already been stored in *json by then, so the caller must free that text after -1 as well.
int object_result(int type, const cJSON *obj, char **json)
{
    long len = store_printed(obj, json);
    if (len < 0 || len > get_cmd_max_len(type))
        return -1;
    return static_cast<int>(len);
}

JsonPtr song_item(int id, const char *title, const char *artist)
{
    return ObjectBuilder().num("id", id).text("title", title).text("artist", artist).done();
}

JsonPtr group_item(int count, const char *name)
{
    return ObjectBuilder().num("count", count).text("name", name).done();
}

// Group pages are bounded by the byte limit alone, without an item cap. The result is 0 whatever
// number of rows was kept.
int pack_group_list(int type, const link_group_item_t *rows, char **json, int count, int start,
                    const char *unknown_name)
{
    pack_list(type, rows, json, count, start, 0, nullptr,
              [unknown_name](const link_group_item_t &row, int) {
                  // The fallback is put in before the item is measured, so its length counts
                  // towards the limit.
                  return group_item(row.count, row.name ? row.name : unknown_name);
              });
    return 0;
}

/* The members of one entry of a folder or file page (a file_data_t or a
 * link_file_item_t), "id" first when id > 0. */
template <typename Entry>
JsonPtr file_item(const Entry &entry, int id = 0)
{
    ObjectBuilder b;
    // An id of 0 or less leaves the key out, which is how the file list and the length helpers get
    // entries without "id".
    if (id > 0)
        b.num("id", id);
    return b.text("fileName", entry.name)
        .text("filePath", entry.path)
        .flag("isCue", entry.is_cue)
        .flag("isDir", entry.is_dir)
        .flag("isM3u", entry.is_m3u)
        .flag("isSacd", entry.is_sacd)
        .num("track", entry.track)
        .done();
}

}  // namespace

int cjson_pack_song_list(int type, const link_song_item_t *rows, char **json, int count)
{
    // Class 1 is held to six rows as well as to its byte limit; for other classes 0 switches the
    // row cap off.
    int max_items = type == 1 ? k_class1_max_items : 0;
    return pack_list(type, rows, json, count, 0, max_items, nullptr,
                     [](const link_song_item_t &row, int) {
                         return song_item(row.id, row.title, row.artist);
                     });
}

int cjson_pack_artist_list(int type, const link_group_item_t *rows, char **json, int count,
                           int start)
{
    // The three group lists share one layout and differ only in the name shown for a row without
    // one.
    return pack_group_list(type, rows, json, count, start, "unknown_artist");
}

int cjson_pack_album_list(int type, const link_group_item_t *rows, char **json, int count,
                          int start)
{
    return pack_group_list(type, rows, json, count, start, "unknown_album");
}

int cjson_pack_style_list(int type, const link_group_item_t *rows, char **json, int count,
                          int start)
{
    return pack_group_list(type, rows, json, count, start, "unknown_style");
}

int cjson_pack_playlist_song_list(int type, const link_playlist_song_item_t *rows, char **json,
                                  int count)
{
    pack_list(type, rows, json, count, 0, 0, nullptr,
              [](const link_playlist_song_item_t &row, int) {
                  // The text keys here fall back to an empty string, so a song without a path,
                  // title or artist still has them. The queue items below leave such keys out
                  // instead.
                  return ObjectBuilder()
                      .num("id", row.id)
                      .num("songId", row.song_id)
                      .text_or("songPath", row.path, "")
                      .text_or("songName", row.title, "")
                      .text_or("artistName", row.artist, "")
                      .flag("isCue", row.is_cue)
                      .num("track", row.track)
                      .flag("isSacd", row.is_sacd)
                      .done();
              });
    return 0;
}

int cjson_pack_queue_items(int type, const link_queue_item_t *rows, char **json, int count)
{
    pack_list(type, rows, json, count, 0, 0, nullptr, [](const link_queue_item_t &row, int) {
        return ObjectBuilder()
            .num("songId", row.song_id)
            .num("flag", row.flag)
            .text("itemInfo", row.artist)
            .text("itemName", row.title)
            .done();
    });
    return 0;
}

int cjson_pack_folder_list(int type, const file_data_t *entries, char **json, int count, int start)
{
    bool capped = false;
    int max_items = type == 1 ? k_class1_max_items : 0;
    int kept = pack_list(type, entries, json, count, start, max_items, &capped,
                         [](const file_data_t &entry, int index) {
                             // The id is the 1-based place in the whole folder, not on the page:
                             // with start 6 the first entry gets id 7. It is thus at least 1, and
                             // file_item does not drop it.
                             return file_item(entry, index + 1);
                         });
    // The message is printed when the row cap ended the page, not when the byte limit did. The
    // flush brings it out at once even if stdout is buffered.
    if (capped) {
        printf("local ui has get %d songs\n", kept);
        fflush(stdout);
    }
    return kept;
}

int cjson_pack_file_list(int type, const link_file_item_t *rows, char **json, int count)
{
    pack_list(type, rows, json, count, 0, 0, nullptr,
              [](const link_file_item_t &row, int) { return file_item(row); });
    return 0;
}

int cjson_pack_memory_play(int type, const link_memory_play_item_t *rows, char **json, int count)
{
    pack_list(type, rows, json, count, 0, 0, nullptr,
              [](const link_memory_play_item_t &row, int) {
                  return ObjectBuilder()
                      .num("memory_play", row.memory_play)
                      .num("memory_type", row.memory_type)
                      .text("song_name", row.song_name)
                      .done();
              });
    return 0;
}

// Takes no header class and applies no length limit, unlike the lists above.
int cjson_pack_peq(const link_peq_band_t *rows, char **json, int count)
{
    JsonPtr array(cJSON_CreateArray());
    for (int i = 0; array && rows && i < count; i++) {
        // The phone shows one decimal; the equaliser's gains and Q values
        // need far fewer than the nine characters kept.
        char gain[10];
        char q_value[10];
        // The values are sent as JSON strings, rounded by "%.1f": a Q of 0.707 becomes "0.7".
        // snprintf cuts anything longer than nine characters, so the buffers cannot overflow.
        snprintf(gain, sizeof gain, "%.1f", static_cast<double>(rows[i].gain));
        snprintf(q_value, sizeof q_value, "%.1f", static_cast<double>(rows[i].q_value));
        JsonPtr item = ObjectBuilder()
                           .num("filterType", rows[i].filter_type)
                           .num("frequency", rows[i].frequency)
                           .num("position", rows[i].position)
                           .text("gain", gain)
                           .text("qValue", q_value)
                           .done();
        cJSON *raw = item.release();
        // raw is null when the builder failed; cJSON_Delete accepts null, so one branch serves
        // both failures.
        if (!raw || !cJSON_AddItemToArray(array.get(), raw)) {
            cJSON_Delete(raw);
            break;
        }
    }
    store_printed(array.get(), json);
    // This is the count passed in, with negatives taken as 0, and not a tally of the bands in the
    // array.
    return count > 0 ? count : 0;
}

int cjson_pack_device_settings(int type, const link_device_settings_t *settings, char **json)
{
    // Without settings obj stays empty, and object_result then stores null in *json and returns
    // -1.
    JsonPtr obj;
    if (settings)
        obj = ObjectBuilder()
                  .num("currentVolume", settings->current_volume)
                  .flag("folderJump", settings->folder_jump)
                  .flag("gaplessPlay", settings->gapless_play)
                  .num("maxVolume", settings->max_volume)
                  .flag("memoryPlay", settings->memory_play)
                  .num("memoryType", settings->memory_type)
                  .num("playMode", settings->play_mode)
                  .num("replayGain", settings->replay_gain)
                  .num("usbAudio", settings->usb_audio)
                  .done();
    return object_result(type, obj.get(), json);
}

int cjson_pack_queue_position(int type, char **json, int list_len, int position)
{
    JsonPtr obj = ObjectBuilder().num("curlistlength", list_len).num("songposition", position).done();
    return object_result(type, obj.get(), json);
}

int cjson_pack_playing_song(int type, const link_playing_song_t *song, char **json, int love,
                            int player_flag, int state)
{
    JsonPtr obj;
    if (song) {
        // The song is nested under its own key, while love, playerflag and state stay beside it in
        // the outer object. Texts that are null are left out of the inner one.
        JsonPtr inner = ObjectBuilder()
                            .num("id", song->id)
                            .text("song_name", song->name)
                            .num("song_duration_time", song->duration)
                            .text("song_file_path", song->path)
                            .num("song_sample_rate", song->sample_rate)
                            .num("song_encoding_rate", song->encoding_rate)
                            .num("song_bit_rate", song->bit_rate)
                            .text("song_artist_name", song->artist)
                            .text("song_album_name", song->album)
                            .text("song_style_name", song->style)
                            .num("song_track", song->track)
                            .text("song_channel", song->channel)
                            .flag("is_sacd", song->is_sacd)
                            .flag("is_cue", song->is_cue)
                            .text("song_mimetype", song->mimetype)
                            .done();
        obj = ObjectBuilder()
                  .child("song", std::move(inner))
                  .flag("love", love)
                  .num("playerflag", player_flag)
                  .num("state", state)
                  .done();
    }
    return object_result(type, obj.get(), json);
}

// Adds to an array the caller keeps between calls: 0 when the entry stays, 1 when it did not fit
// or memory ran out, -1 for a null argument. limit is a byte count, not a header class.
int cjson_add_file_item(cJSON *array, const file_data_t *entry, int limit)
{
    if (!array || !entry)
        return -1;
    JsonPtr item = file_item(*entry);
    if (!item)
        return 1;
    cJSON *raw = item.release();
    if (!cJSON_AddItemToArray(array, raw)) {
        cJSON_Delete(raw);
        return 1;
    }
    // No running sum is kept between calls, so the whole array is printed again for the check, and
    // the cost grows with its size.
    long len = printed_len(array);
    if (len < 0 || len > limit) {
        // The new entry was appended last, so removing the last index restores the array to what
        // it held before the call.
        cJSON_DeleteItemFromArray(array, cJSON_GetArraySize(array) - 1);
        return 1;
    }
    return 0;
}

int cjson_file_item_len(const link_file_item_t *item)
{
    if (!item)
        return -1;
    // Measured without an "id", as in cjson_pack_file_list; entries of cjson_pack_folder_list are
    // longer by that key.
    JsonPtr obj = file_item(*item);
    return obj ? static_cast<int>(printed_len(obj.get())) : -1;
}

int cjson_group_item_len(int count, const char *name)
{
    // A null name is measured as a missing key, whereas the packed lists put in their fallback:
    // count 3 gives 11 bytes for null and 22 for "x". To match a packed item, pass the fallback
    // name.
    JsonPtr obj = group_item(count, name);
    return obj ? static_cast<int>(printed_len(obj.get())) : -1;
}

int cjson_song_item_len(int id, const char *title, const char *artist)
{
    // This is the bare item: id 0, title "a" and artist "b" give 33 bytes. A sum for a whole array
    // must still add 2 for the brackets and 1 for the comma between neighbours.
    JsonPtr obj = song_item(id, title, artist);
    return obj ? static_cast<int>(printed_len(obj.get())) : -1;
}
