/*
 * tunecore_server_interface_media.cc - the phone's transport keys ("0201"
 * play/pause, next, previous), its seek ("0103") and its question for the
 * song that plays ("0202"). In the local player mode a key drives the
 * engine and the now-playing list; while AirPlay plays it becomes a
 * remote-control command to the sender plus the engine's own pause or
 * resume; while the endpoint library plays it becomes a transport request
 * to the Yelto core, as far as the core allows it.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "airplay.h"
#include "audio_track.h"
#include "box.h"
#include "cmd_text.h"
#include "comm_handler_interface.h"
#include "decoder.h"
#include "play_control.h"
#include "play_order.h"
#include "player_output.h"
#include "process_bar.h"
#include "table_list_song.h"
#include "tunecore_server_interface.h"
#include "util.h"
#include "yelto_host.h"

namespace {

enum media_action_e {
    MEDIA_PLAY_PAUSE = 0,
    MEDIA_NEXT = 1,
    MEDIA_PREVIOUS = 2,
};

/* The play state the phone is told with "a202". */
enum link_play_state_e {
    LINK_PLAYING = 0,
    LINK_PAUSED = 1,
    LINK_STOPPED = 2,
};

/* From this play position on, "previous" restarts the track instead. */
constexpr int k_restart_after_s = 11;

} // namespace

int comm_handler_local_media_control(int type, int action)
{
    switch (action) {
    case MEDIA_PLAY_PAUSE: {
        const int status = get_player_status();
        log_debug("player_status=%d\n", status);
        if (status == PLAYER_PAUSED) {
            audio_track_play();
            comm_send_play_state(type, LINK_PLAYING);
        } else if (status == PLAYER_STOPPED) {
            /* Its song push stands for the state push. */
            comm_play_ctrl(type, COMM_PLAY_INDEX, get_music_idx());
        } else if (status == PLAYER_PLAYING) {
            comm_pause_local_track();
            comm_send_play_state(type, LINK_PAUSED);
        } else {
            comm_send_play_state(type, LINK_STOPPED);
        }
        break;
    }
    case MEDIA_NEXT:
        comm_play_ctrl(type, COMM_PLAY_NEXT, get_music_idx());
        break;
    case MEDIA_PREVIOUS:
        if (get_process_bar_pos_sec() >= k_restart_after_s)
            seek_callback(0);
        else
            comm_play_ctrl(type, COMM_PLAY_PREV, get_music_idx());
        break;
    default:
        break;
    }
    return 0;
}

int comm_handler_yelto_media_control(int type, int action)
{
    const int playing = get_playing_mode();
    if (playing != AIRPLAY && playing != YELTO) {
        log_debug("no play, no control!\n");
        return 0;
    }
    const bool airplay = playing == AIRPLAY;
    switch (action) {
    case MEDIA_PLAY_PAUSE: {
        const int status = get_player_status();
        log_debug("player_status=%d\n", status);
        if (status == PLAYER_PAUSED || status == PLAYER_STOPPED) {
            if (airplay) {
                dacp_send_play();
                audio_track_play();
            } else {
                yelto_transport_play_pause();
            }
            comm_send_play_state(type, LINK_PLAYING);
        } else {
            if (airplay) {
                dacp_send_pause();
                audio_track_pause();
            } else {
                yelto_transport_pause();
            }
            comm_send_play_state(type, status == PLAYER_PLAYING ? LINK_PAUSED
                                                                : LINK_STOPPED);
        }
        break;
    }
    case MEDIA_NEXT:
        if (airplay)
            dacp_send_nextitem();
        else if (get_yelto_next_allowed())
            yelto_transport_next();
        break;
    case MEDIA_PREVIOUS:
        if (airplay)
            dacp_send_previtem();
        else if (get_yelto_previous_allowed())
            yelto_transport_previous();
        break;
    default:
        break;
    }
    return 0;
}

int comm_handler_media_control(int type, int action)
{
    switch (get_work_mode()) {
    case LOCALPLAYER:
        return comm_handler_local_media_control(type, action);
    case AIRPLAY:
    case YELTO:
    case MIX:
        return comm_handler_yelto_media_control(type, action);
    default:
        return 0;
    }
}

int comm_handler_seek(int ms)
{
    switch (get_playing_mode()) {
    case LOCALPLAYER:
        seek_callback(ms);
        break;
    case YELTO:
        if (get_yelto_seek_allowed())
            yelto_transport_seek(ms / 1000);
        break;
    default:
        break;
    }
    return 0;
}

int comm_handler_get_playing_song_msg(int type)
{
    char json[SONG_JSON_SIZE] = "";
    const int idx = get_music_idx();
    if (idx > 0) {
        std::unique_ptr<list_song_msg_t, void (*)(list_song_msg_t *)> entry(
            static_cast<list_song_msg_t *>(calloc(1, sizeof(list_song_msg_t))), free_list_song_msg);
        if (entry && get_list_song_msg_by_id(entry.get(), get_list_id(), idx) == 0 &&
            entry->id == idx) {
            const int status = get_player_status();
            if (entry->path && access(box_path(entry->path).c_str(), F_OK) == 0) {
                decoder_info_t *info = nullptr;
                const int state = status == PLAYER_PLAYING || status == PLAYER_PREPARING ? 0 : 1;
                mq_pak_song_msg_by_decoder(entry.get(), &info, json, state);
                free_decoder_info(info);
            }
        }
    }
    char *msg = nullptr;
    if (generate_command(type, "a202", 8, "", json, &msg) != 0 || !msg) {
        printf("msg null!\n");
        return 0;
    }
    comm_send_link_msg(msg, 1);
    free(msg);
    return 0;
}
