/*
 * play_order_lists.cc - the lists the sequencer plays through: the
 * now-playing list (list 0) rebuilt from a library selection, and the
 * random order (list 3) that random play walks, drawn anew when it is
 * stale, at its end, on a replay and on the first previous.
 *
 * Only the control server's play control calls these, one call at a time.
 * They form the library tq58_play_lists: the folder fill reads the folder
 * lister's listing, which the engine itself does not link.
 */
#include <atomic>

#include "comm_handler_interface.h"
#include "db_manager.h"
#include "file_scanner.h"
#include "play_order.h"
#include "play_order_state.h"
#include "table_list_song.h"
#include "util.h"

namespace {

/* 1 after a previous in random play drew the order anew with the previous
 * entry first: a second previous then walks forward in that order. */
std::atomic<int> first_prev_done{0};

/* The row of list 3 that holds position p (0: none). */
int id_of(int p)
{
    return get_list_song_idx(LIST_RANDOM, p);
}

/* The position in row k of list 3 (0: none). */
int pos_at(int k)
{
    return get_song_id_by_list_idx(LIST_RANDOM, k);
}

/* The ends of list 3, read again after every new draw: ids restart at 1
 * with each draw, so ends read before it would send a walk past the new
 * order or back to a stale row. */
struct random_ends {
    int max = 0;
    int min = 0;
    void read()
    {
        max = check_max_song_id_by_list_id(LIST_RANDOM);
        min = check_min_song_id_by_list_id(LIST_RANDOM);
    }
};

int redraw(random_ends &ends, int first_pos)
{
    int r = rebuild_random_list(first_pos);
    ends.read();
    return r;
}

} // namespace

int build_now_playing_list(int kind, const char *name)
{
    play_order::playlist_state &s = play_order::state();
    s.random_dirty = 1;
    drop_list_song_table(LIST_NOW_PLAYING);
    drop_playlist_server(LIST_NOW_PLAYING);
    s.list_source = kind;
    s.list_id = LIST_NOW_PLAYING;
    create_playlist_server(LIST_NOW_PLAYING, "");
    if (get_list_song_count(LIST_NOW_PLAYING) != 0 || kind >= 11)
        return 0;
    switch (kind) {
    case LIST_SOURCE_ALL:
        all_song_add_playlist_server(LIST_NOW_PLAYING);
        break;
    case LIST_SOURCE_ARTIST:
        artist_song_add_playlist_server(LIST_NOW_PLAYING, name);
        break;
    case LIST_SOURCE_ALBUM:
        album_song_add_playlist_server(LIST_NOW_PLAYING, name);
        break;
    case LIST_SOURCE_FOLDER: {
        /* The listing is read in place: the lister's mutex comes before
         * the database lock that the fill takes. */
        auto listing = file_scanner_lock();
        return folder_song_add_playlist_server(LIST_NOW_PLAYING, name, file_scanner_get_buf(),
                                               file_scanner_get_num());
    }
    case LIST_SOURCE_MY_LOVE:
        my_love_song_add_playlist_server(LIST_NOW_PLAYING);
        break;
    case LIST_SOURCE_GENRE:
        style_song_add_playlist_server(LIST_NOW_PLAYING, name);
        break;
    default:
        break;
    }
    return 0;
}

int rebuild_random_list(int first_pos)
{
    drop_playlist_server(LIST_RANDOM);
    /* Without the list registry the drop above leaves the table, and the
     * new draw would be appended to the old one. */
    if (db_table_exists(list_song_table_name(LIST_RANDOM), DB_SONG))
        drop_list_song_table(LIST_RANDOM);
    create_playlist_server(LIST_RANDOM, "");
    return curlist_to_random_playlist_server(play_order::state().list_id, first_pos);
}

int get_song_idx_from_random_list(int play_ctrl, int pos)
{
    play_order::playlist_state &s = play_order::state();
    random_ends ends;
    ends.read();
    if (get_list_song_count(s.list_id) == 0 || s.random_dirty) {
        s.random_dirty = 0;
        redraw(ends, pos);
    }

    if (play_ctrl == COMM_PLAY_PREV) {
        if (first_prev_done == 0) {
            first_prev_done = 1;
            int k = id_of(pos) - 1;
            if (k >= ends.min) {
                int p = pos_at(k);
                redraw(ends, p);
                return p;
            }
            play_ctrl = COMM_PLAY_NEXT; /* at the first row: as next */
        } else {
            int k = id_of(pos) + 1;
            if (k <= ends.max)
                return pos_at(k);
            redraw(ends, pos);
            log_error("cannot run here\n");
            return pos_at(id_of(pos));
        }
    } else {
        first_prev_done = 0;
    }

    if (play_ctrl == COMM_PLAY_INDEX) {
        redraw(ends, pos);
        return pos_at(id_of(pos));
    }
    if (play_ctrl != COMM_PLAY_NEXT) {
        log_error("play_ctrl error\n");
        return pos_at(id_of(pos));
    }
    int k = id_of(pos) + 1;
    if (k <= ends.max)
        return pos_at(k);
    redraw(ends, pos);
    k = id_of(pos) + 1;
    if (k > ends.max)
        k = ends.min;
    return pos_at(k);
}
