/*
 * tunecore_server_interface_song.cc - the song push "a202": the JSON that
 * tells the phone app what is about to play (or plays), from a now-playing
 * entry and its media record, or from the entry alone when its file cannot
 * be played.
 *
 * The phone parses the song object out of a JSON text nested in a JSON
 * string, so every text in it is escaped twice over (quotes, backslashes
 * and slashes), and the whole body keeps to the class-0 limit: texts that
 * would outgrow their share are dropped rather than cut.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoder.h"
#include "encode_util.h"
#include "link_pages.h"
#include "play_control.h"
#include "play_order.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"
#include "util.h"

namespace {

/* The push as the phone reads it; the unplayable form has one more space
 * after "state", which the phone has always been sent. */
const char k_song_format[] =
    "{\"song\":\"{\\\"id\\\":%d,\\\"pos_id\\\":%d,\\\"song_name\\\":\\\"%s\\\",\\\"song_duration_time\\\":%d,         \\\"song_file_path\\\":\\\"%s\\\", \\\"song_sample_rate\\\":%d,\\\"song_encoding_rate\\\":%d,\\\"song_bit_rate\\\":%d,         \\\"song_artist_name\\\":\\\"%s\\\",\\\"song_album_name\\\":\\\"%s\\\",\\\"song_style_name\\\":\\\"%s\\\",         \\\"song_track\\\":%d,\\\"song_channel\\\":%d,\\\"is_sacd\\\":%s,\\\"is_cue\\\":%s,\\\"is_dsd\\\":%s}\",         \"love\":%s,\"playerflag\":%d,\"state\":%d,\"playing_num\":\"%s\",\"work_mode\":\"%s\"}";
const char k_song_table_format[] =
    "{\"song\":\"{\\\"id\\\":%d,\\\"pos_id\\\":%d,\\\"song_name\\\":\\\"%s\\\",\\\"song_duration_time\\\":%d,         \\\"song_file_path\\\":\\\"%s\\\", \\\"song_sample_rate\\\":%d,\\\"song_encoding_rate\\\":%d,\\\"song_bit_rate\\\":%d,         \\\"song_artist_name\\\":\\\"%s\\\",\\\"song_album_name\\\":\\\"%s\\\",\\\"song_style_name\\\":\\\"%s\\\",         \\\"song_track\\\":%d,\\\"song_channel\\\":%d,\\\"is_sacd\\\":%s,\\\"is_cue\\\":%s,\\\"is_dsd\\\":%s}\",         \"love\":%s,\"playerflag\":%d,\"state\":%d, \"playing_num\":\"%s\",\"work_mode\":\"%s\"}";

/* Sizes of the texts, terminator included. */
constexpr size_t k_path_size = 1024;
constexpr size_t k_name_size = 120;
constexpr size_t k_table_name_size = 20;
constexpr size_t k_artist_size = 30;
constexpr size_t k_album_size = 30;
constexpr size_t k_genre_size = 20;

/* What a dropped or empty name, artist, album or genre reads as. */
const char k_no_text[] = "(null)";

const char *tf(int flag)
{
    return flag ? "true" : "false";
}

bool has_text(const char *s)
{
    return s && s[0];
}

/* The path for the nested string: JSON-escaped, then every "/" escaped. */
std::string json_path(const char *path)
{
    if (!path)
        return "";
    char escaped[k_path_size];
    char slashed[k_path_size];
    json_escape_utf8_copy(path, escaped, sizeof escaped);
    escape_slash(slashed, sizeof slashed, escaped);
    return slashed;
}

/* A tag text cut to size - 1 bytes on a character boundary, then escaped
 * within the same size. */
std::string json_text(const char *text, size_t size)
{
    if (!has_text(text))
        return "";
    char cut[k_path_size];
    char escaped[k_path_size];
    utf8_safe_copy(text, cut, size);
    json_escape_utf8_copy(cut, escaped, size);
    return escaped;
}

/* The song object's values. */
struct song_values {
    int id = 0;
    int pos_id = 0;
    int duration = 0;
    int sample_rate = 0;
    int encoding_rate = 0;
    int bit_rate = 0;
    int track = 0;
    int channels = 0;
    int is_sacd = 0;
    int is_cue = 0;
    int is_dsd = 0;
    int love = 0;
    int play_type = 0;
    int state = 0;
    std::string playing_num;
};

/* The five texts of the song object, in the order their share is counted,
 * and how many of them (from the first) are kept. */
struct song_texts {
    std::string path, name, artist, album, genre;
    size_t kept = 5;

    std::string *at(size_t i)
    {
        std::string *texts[] = {&path, &name, &artist, &album, &genre};
        return texts[i];
    }

    void drop_from(size_t i)
    {
        static const char *const what[] = {"path", "name", "artist", "album", "style"};
        if (i >= kept)
            return;
        log_warn("skip too long song %s!\n", what[i]);
        for (size_t k = i; k < kept; k++)
            at(k)->clear();
        kept = i;
    }

    /* Keeps the texts while their lengths together stay below the budget;
     * the first that would reach it and every one after it are dropped. */
    void keep_within_budget()
    {
        size_t sum = 0;
        for (size_t i = 0; i < 5; i++) {
            if (sum + at(i)->size() >= SONG_JSON_TEXT_BUDGET) {
                drop_from(i);
                return;
            }
            sum += at(i)->size();
        }
    }

    /* A dropped or empty name, artist, album or genre as the phone reads
     * it; the path stays empty. */
    const char *shown(const std::string &t) const { return t.empty() ? k_no_text : t.c_str(); }
};

/* Prints the song JSON whole into json (SONG_JSON_SIZE bytes). The text
 * budget leaves no room for long numbers and the "(null)" marks, so a JSON
 * that would still be too long loses its last kept texts until it fits:
 * the phone never gets a JSON cut short. */
void print_song(const char *format, const song_values &v, song_texts &t, char *json)
{
    for (;;) {
        char out[2 * SONG_JSON_SIZE];
        const int n =
            snprintf(out, sizeof out, format, v.id, v.pos_id, t.shown(t.name), v.duration,
                     t.path.c_str(), v.sample_rate, v.encoding_rate, v.bit_rate, t.shown(t.artist),
                     t.shown(t.album), t.shown(t.genre), v.track, v.channels, tf(v.is_sacd),
                     tf(v.is_cue), tf(v.is_dsd), tf(v.love), v.play_type, v.state,
                     v.playing_num.c_str(), "LOCAL");
        if (n >= 0 && n <= SONG_JSON_MAX) {
            memcpy(json, out, static_cast<size_t>(n) + 1);
            return;
        }
        if (t.kept == 0) {
            /* Not reached: without its texts the object is far shorter. */
            json[0] = '\0';
            return;
        }
        t.drop_from(t.kept - 1);
    }
}

/* "n/m": the entry's place in the now-playing list and the list's length. */
std::string playing_num(int id)
{
    char text[32];
    snprintf(text, sizeof text, "%d/%d", get_idx_in_table_row_num(LIST_NOW_PLAYING, id),
             get_list_song_count(LIST_NOW_PLAYING));
    return text;
}

/* The SONG id of the path; an entry the library does not hold is named by
 * its list position, offset as the phone's pages offset folder and
 * favourite entries. */
int song_id_of(const list_song_msg_t *entry)
{
    int id = entry->path ? get_song_id_by_path(entry->path) : 0;
    if (id > 0)
        return id;
    switch (get_play_type()) {
    case LIST_SOURCE_FOLDER:
        return entry->pos_id + LINK_ID_OFFSET_FOLDER;
    case LIST_SOURCE_MY_LOVE:
        return entry->pos_id + LINK_ID_OFFSET_MY_LOVE;
    default:
        return entry->pos_id;
    }
}

} // namespace

int mq_pak_song_msg_by_decoder(list_song_msg_t *entry, decoder_info_t **info_out, char *json,
                               int state)
{
    if (info_out)
        *info_out = nullptr;
    if (!entry || !json)
        return -1;
    const int id = song_id_of(entry);
    song_texts t;
    t.path = json_path(entry->path);

    auto *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    if (!info || !entry->path || get_audio_mediainfo(entry->path, info) < 0) {
        free_decoder_info(info);
        return -1;
    }

    const int rate = info->sample_rate;
    const int channels = info->channels;
    int json_rate = rate;
    int encoding_rate = info->bits_per_sample;
    long bit_rate = static_cast<long>(rate) * info->bits_per_sample * channels / 1000;
    if (info->is_dsd) {
        /* The record gives a DSD stream's rate in bytes per channel. */
        bit_rate = static_cast<long>(rate) * 8 * channels / 1000;
        json_rate = rate * 8;
        encoding_rate = 1;
    }
    const std::string num = playing_num(entry->id);

    int duration;
    std::string name;
    if (entry->is_cue) {
        if (has_text(entry->title))
            name = entry->title;
        duration = entry->duration;
        info->offset = entry->offset;
        info->is_cue = 1;
        info->is_iso = entry->is_iso;
    } else {
        duration = info->duration * 1000;
    }
    if (name.empty())
        name = has_text(info->title) ? info->title : (info->name ? info->name : "");
    info->duration *= 1000; /* the local start takes it in ms */

    t.name = json_text(name.c_str(), k_name_size);
    t.artist = json_text(has_text(entry->artist) ? entry->artist : info->artist, k_artist_size);
    t.album = json_text(has_text(entry->album) ? entry->album : info->album, k_album_size);
    t.genre = json_text(has_text(entry->genre) ? entry->genre : info->genre, k_genre_size);
    t.keep_within_budget();

    song_values v;
    v.id = id;
    v.pos_id = entry->pos_id ? entry->pos_id : entry->id;
    v.duration = duration;
    v.sample_rate = json_rate;
    v.encoding_rate = encoding_rate;
    v.bit_rate = static_cast<int>(bit_rate);
    v.track = entry->track ? entry->track : info->track;
    v.channels = channels;
    v.is_sacd = entry->is_iso;
    v.is_cue = entry->is_cue;
    v.is_dsd = info->is_dsd;
    v.love = entry->path && check_is_in_my_love_table(entry->path) >= 1;
    v.play_type = get_play_type();
    v.state = state;
    v.playing_num = num;
    print_song(k_song_format, v, t, json);
    if (info_out)
        *info_out = info;
    else
        free_decoder_info(info);
    return 0;
}

int mq_pak_song_msg_by_table(const list_song_msg_t *entry, char *json)
{
    if (!entry || !json)
        return -1;
    const int id = entry->path ? get_song_id_by_path(entry->path) : 0;
    song_texts t;
    t.path = json_path(entry->path);
    t.name = json_text(has_text(entry->title) ? entry->title : entry->name, k_table_name_size);
    t.artist = json_text(entry->artist, k_artist_size);
    t.album = json_text(entry->album, k_album_size);
    t.genre = json_text(entry->genre, k_genre_size);
    t.keep_within_budget();
    song_values v;
    v.id = id;
    v.pos_id = entry->pos_id;
    v.track = entry->track;
    v.is_sacd = entry->is_iso;
    v.is_cue = entry->is_cue;
    v.play_type = get_play_type();
    v.state = 2;
    v.playing_num = playing_num(entry->id);
    print_song(k_song_table_format, v, t, json);
    return 0;
}
