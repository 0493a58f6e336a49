/*
 * play_media_pending.cc - play control and media control as the control
 * server calls them, until they are part of the player daemon: every
 * request is logged and answered with nothing, and play control starts
 * nothing.
 */
#include "comm_handler_interface.h"
#include "util.h"

namespace {

int not_served(const char *what)
{
    log_notice("%s: not available yet\n", what);
    return 0;
}

} // namespace

int comm_list_play_control(int, int) { return not_served(__func__); }
int comm_all_play_control(int, int) { return not_served(__func__); }
int comm_artist_play_control(int, int, const char *) { return not_served(__func__); }
int comm_album_play_control(int, int, const char *) { return not_served(__func__); }
int comm_folder_play_control(int, int, const char *) { return not_served(__func__); }
int comm_love_play_control(int, int) { return not_served(__func__); }
int comm_style_play_control(int, int, const char *) { return not_served(__func__); }
int comm_play_memory_server(void) { return not_served(__func__); }

int comm_play_ctrl(int, int, int)
{
    not_served(__func__);
    return -1;
}

int comm_handler_media_control(int, int) { return not_served(__func__); }
int comm_handler_seek(int) { return not_served(__func__); }
int comm_handler_get_playing_song_msg(int) { return not_served(__func__); }
