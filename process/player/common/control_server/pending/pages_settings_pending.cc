/*
 * pages_settings_pending.cc - the library pages and settings replies as the
 * control server calls them, until they are part of the player daemon: the
 * answers that need nothing of them ("0599", "0426", "0607", "0502") are
 * given; every other request is logged and answered with nothing.
 */
#include <cstdio>
#include <cstdlib>

#include "comm_cjson.h"
#include "comm_handler_interface.h"
#include "player_output.h"
#include "tunecore_server_interface.h"
#include "util.h"
#include "vol_manager.h"

namespace {

// Logs the handler's name, which callers pass as __func__, and returns 0, so an unserved request
// looks handled to its caller.
int not_served(const char *what)
{
    log_notice("%s: not available yet\n", what);
    return 0;
}

/* The phone's code of each work mode, by work mode - 1. */
const int k_work_mode_link_code[] = {8, 6, 1, 12, 10, 9, 0, 0, 0, 0, 11};

} // namespace

/* ---- answered ------------------------------------------------------------------ */

int comm_handler_answer_0599(int type)
{
    char *msg = nullptr;
    // comm_send_link_msg takes a const text and leaves it with this function, which frees it
    // afterwards. The 0 for to_ui keeps this answer on the phone link, with no copy to "/ui".
    if (generate_command(type, "a599", 12, "0301", nullptr, &msg) != 0 || !msg) {
        printf("msg null!\n");
        return 0;
    }
    comm_send_link_msg(msg, 0);
    free(msg);
    return 0;
}

// Packs the JSON first and wraps it as "a426" only when packing gave a text. Without one *out is
// not written, so the caller should set it to null beforehand. The JSON is freed here, the
// finished text by the caller.
int comm_handler_get_queue_position_msg(int type, char **out)
{
    char *json = nullptr;
    cjson_pack_queue_position(type, &json, 1, 0);
    if (json)
        generate_command(type, "a426", 8, "", json, out);
    free(json);
    return 0;
}

int comm_handler_get_work_mode(mq_cmd_t *)
{
    const int mode = get_work_mode();
    // The range check keeps the index inside the 11 entries. Mode 1 gives 8 and goes out as
    // "a607000C0008", mode 4 gives 12 ("a607000C000C"), and modes 7 to 10, like a mode outside
    // 1..11, give 0.
    const int code = mode >= 1 && mode <= 11 ? k_work_mode_link_code[mode - 1] : 0;
    comm_send_phone_link_msg("a607", code);
    return 0;
}

// The request code is ignored. The volume goes on unchanged, only widened to double, and no reply
// is sent from here.
int comm_handler_set_volume(const char *, int volume)
{
    set_volume_callback(static_cast<double>(volume));
    return 0;
}

/* ---- not served yet --------------------------------------------------------------- */

int comm_handler_get_all_song_msg(int, int) { return not_served(__func__); }
int comm_handler_get_artist_msg(int, int) { return not_served(__func__); }
int comm_handler_get_album_msg(int, int) { return not_served(__func__); }
int comm_handler_get_style_msg(int, int) { return not_served(__func__); }
int comm_handler_get_artist_song_msg(int, int, const char *) { return not_served(__func__); }
int comm_handler_get_album_song_msg(int, int, const char *) { return not_served(__func__); }
int comm_handler_get_style_song_msg(int, int, const char *) { return not_served(__func__); }
int comm_handler_get_playlist_song_msg_love(int, int) { return not_served(__func__); }
int comm_handler_get_play_queue_msg(int, int) { return not_served(__func__); }

// *out is left untouched, so a caller must set it to null before the call to see that there is no
// text to send or free.
int comm_handler_get_device_msg(int, char **) { return not_served(__func__); }
int comm_handler_get_play_mode(void) { return not_served(__func__); }
int comm_handler_set_play_mode(int) { return not_served(__func__); }
int comm_handler_set_playing_song_love(int) { return not_served(__func__); }
int comm_handler_set_playing_song_to_list(int, int) { return not_served(__func__); }
int handle_manual_update_songs(mq_cmd_t *) { return not_served(__func__); }
int comm_handler_clear_song_db(mq_cmd_t *) { return not_served(__func__); }
