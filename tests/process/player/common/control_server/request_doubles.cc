/*
 * request_doubles.cc - recording doubles of the control server's handlers
 * and of the sequencer and lister it calls.
 */
#include "request_doubles.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "link_items.h"
#include "neighbour_standins.h"
#include "tunecore_server_interface.h"

// The four digits after the code are the length of the whole reply: 8 characters of head and 7 of
// body make 15, which is 000f. A changed body needs a changed length.
const char k_double_device_reply[] = "a501000f{\"d\":1}";
const char k_double_position_reply[] = "a426000f{\"q\":1}";

namespace {

// Ends the recursion of the overloads below when no argument is left.
std::string args() { return ""; }

// Both overloads must be declared before join(), which calls them. For int and const char *
// arguments, a later declaration would not be found when the template is instantiated.
template <typename... Rest>
std::string args(int first, Rest... rest);
template <typename... Rest>
std::string args(const char *first, Rest... rest);

template <typename... Rest>
std::string join(const std::string &first, Rest... rest)
{
    std::string tail = args(rest...);
    // No separator follows the last argument: (1, 2, "x") becomes "1, 2, x". An empty last text
    // leaves no trace, so (1, 0, "") reads "1, 0".
    return tail.empty() ? first : first + ", " + tail;
}

template <typename... Rest>
std::string args(int first, Rest... rest)
{
    return join(std::to_string(first), rest...);
}

template <typename... Rest>
std::string args(const char *first, Rest... rest)
{
    // A null text is written out, as a std::string must not be built from a null pointer.
    return join(first ? first : "(null)", rest...);
}

// Each double passes its own __func__, so the recorded name is that of the function called. The 0
// becomes the result of those doubles that return this call directly.
template <typename... A>
int record(const char *name, A... a)
{
    standin_record(name, args(a...));
    return 0;
}

// Guards the listing and the buffer made from it.
std::mutex g_listing_lock;
std::vector<ListingEntry> g_listing;
std::vector<file_data_t> g_buf;
std::vector<std::string> g_texts; /* owns the texts of g_buf */

} // namespace

void set_double_listing(const std::vector<ListingEntry> &entries)
{
    // Changes only what the next fill hands out; a buffer already filled stays as it is.
    std::lock_guard<std::mutex> lock(g_listing_lock);
    g_listing = entries;
}

/* ---- handlers ---- */

int comm_handler_get_all_song_msg(int t, int o) { return record(__func__, t, o); }
int comm_handler_get_artist_msg(int t, int o) { return record(__func__, t, o); }
int comm_handler_get_album_msg(int t, int o) { return record(__func__, t, o); }
int comm_handler_get_style_msg(int t, int o) { return record(__func__, t, o); }
int comm_handler_get_artist_song_msg(int t, int o, const char *n) { return record(__func__, t, o, n); }
int comm_handler_get_album_song_msg(int t, int o, const char *n) { return record(__func__, t, o, n); }
int comm_handler_get_style_song_msg(int t, int o, const char *n) { return record(__func__, t, o, n); }
int comm_handler_get_playlist_song_msg_love(int t, int o) { return record(__func__, t, o); }
int comm_handler_get_play_queue_msg(int t, int o) { return record(__func__, t, o); }
int comm_handler_get_queue_position_msg(int t, char **out)
{
    *out = strdup(k_double_position_reply);
    return record(__func__, t);
}

int comm_list_play_control(int t, int i) { return record(__func__, t, i); }
int comm_all_play_control(int t, int i) { return record(__func__, t, i); }
int comm_artist_play_control(int t, int i, const char *n) { return record(__func__, t, i, n); }
int comm_album_play_control(int t, int i, const char *n) { return record(__func__, t, i, n); }
int comm_folder_play_control(int t, int i, const char *n) { return record(__func__, t, i, n); }
int comm_love_play_control(int t, int i) { return record(__func__, t, i); }
int comm_style_play_control(int t, int i, const char *n) { return record(__func__, t, i, n); }
int comm_play_memory_server(void) { return record(__func__); }
int comm_play_ctrl(int t, int c, int i)
{
    // The -1 is also what the real function returns for an entry that cannot be played, so a
    // caller here sees the failing case every time.
    record(__func__, t, c, i);
    return -1;
}
int comm_play_ctrl_track_end(int c, int i)
{
    record(__func__, c, i);
    return -1;
}

int comm_handler_media_control(int t, int a) { return record(__func__, t, a); }
int comm_handler_seek(int ms) { return record(__func__, ms); }
int comm_handler_get_playing_song_msg(int t) { return record(__func__, t); }

int comm_handler_get_device_msg(int t, char **out)
{
    *out = strdup(k_double_device_reply);
    return record(__func__, t);
}
int comm_handler_get_play_mode(void) { return record(__func__); }
int comm_handler_set_play_mode(int m) { return record(__func__, m); }
int comm_handler_set_volume(const char *c, int v) { return record(__func__, c, v); }
int comm_handler_answer_0599(int t) { return record(__func__, t); }
int comm_handler_set_playing_song_love(int m) { return record(__func__, m); }
int comm_handler_set_playing_song_to_list(int p, int a) { return record(__func__, p, a); }
// Of a command, only cmd and arg1 are recorded; the pointer is read without a check and must not
// be null.
int handle_manual_update_songs(mq_cmd_t *c) { return record(__func__, c->cmd, c->arg1); }
int comm_handler_clear_song_db(mq_cmd_t *c) { return record(__func__, c->cmd, c->arg1); }
int comm_handler_get_work_mode(mq_cmd_t *c) { return record(__func__, c->cmd, c->arg1); }

/* ---- sequencer ---- */

void set_play_mode(int m) { record(__func__, m); }
void set_play_type(int t) { record(__func__, t); }
// Always 4, whatever set_play_type() was given, and the call leaves no record.
int get_play_type(void) { return 4; }
void set_list_source(int s) { record(__func__, s); }

/* ---- lister ---- */

namespace {
/* The listing set by set_double_listing, as the lister gives it. */
int fill_listing()
{
    std::lock_guard<std::mutex> lock(g_listing_lock);
    g_texts.clear();
    g_buf.clear();
    // Needed for correctness, not speed: the buffer keeps pointers into these strings, and growth
    // of the vector would move them and leave the pointers dangling. Each entry adds two texts, so
    // three entries need room for six.
    g_texts.reserve(2 * g_listing.size());
    for (const auto &e : g_listing) {
        g_texts.push_back(e.name);
        char *name = g_texts.back().data();
        g_texts.push_back(e.path);
        char *path = g_texts.back().data();
        file_data_t d{};
        d.name = name;
        d.path = path;
        d.is_dir = e.is_dir ? 1 : 0;
        g_buf.push_back(d);
    }
    return static_cast<int>(g_buf.size());
}
} // namespace

// Gives the listing in the order the test set it, whatever the folder; file_scanner_list_sorted()
// does the same and sorts nothing.
int file_scanner_folder_to_buf(const char *folder)
{
    record(__func__, folder);
    return fill_listing();
}

int file_scanner_list_sorted(const char *folder)
{
    record(__func__, folder);
    return fill_listing();
}

// The entries are left in their order; only the count shows in the record.
int file_scanner_sort_buf(file_data_t *, int count) { return record(__func__, count); }

void file_scanner_free_buf(void)
{
    record(__func__);
    std::lock_guard<std::mutex> lock(g_listing_lock);
    // Buffer and texts go together under the lock, so no entry is left pointing at a freed text.
    g_buf.clear();
    g_texts.clear();
}

file_data_t *file_scanner_get_buf(void)
{
    std::lock_guard<std::mutex> lock(g_listing_lock);
    // The pointer stays valid only until the next fill or free, because the lock is released on
    // return. An empty listing gives null.
    return g_buf.empty() ? nullptr : g_buf.data();
}

int file_scanner_get_num(void)
{
    std::lock_guard<std::mutex> lock(g_listing_lock);
    return static_cast<int>(g_buf.size());
}

std::unique_lock<std::recursive_mutex> file_scanner_lock(void)
{
    // One mutex for all callers, separate from g_listing_lock, so a holder can still call the
    // functions above. Being recursive, it can be taken again by the same thread; it is released
    // when the returned lock is destroyed.
    static std::recursive_mutex lock;
    record(__func__);
    return std::unique_lock<std::recursive_mutex>(lock);
}
