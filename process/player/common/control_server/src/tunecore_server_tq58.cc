/*
 * tunecore_server_tq58.cc - the panel daemon's settings and events on the
 * "/player" queue, one message kind each: what each asks of the playback
 * engine, which SYSCONFIG column it saves and what goes back to "/ui".
 *
 * Settings that change the audio path (work mode, DSD mode, output device,
 * the network under a network work mode) are not applied in this process:
 * they are saved and the panel daemon is asked (kind 45) to restart the
 * player daemon, which loads them at start. The Bluetooth sink applies a
 * new output device at once instead, and a DSD mode waits for its next
 * start.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio_track.h"
#include "bt_sink_server.h"
#include "local_player.h"
#include "mq_transport.h"
#include "pcm_control.h"
#include "player_interface.h"
#include "player_output.h"
#include "rgb_control.h"
#include "sound_effects.h"
#include "sysconfig.h"
#include "tunecore_server.h"
#include "util.h"
#include "vol_manager.h"
#include "zuvo_link.h"

namespace {

using namespace std::chrono_literals;

/* The phone link's sockets need a moment to be released before it starts
 * again on the new network. */
constexpr auto k_link_restart_pause = 500ms;

/* Sound-effects presets by name. */
enum eq_preset_e {
    EQ_PRESET_JAZZ = 0,
    EQ_PRESET_ROCK = 1,
    EQ_PRESET_POP = 4,
    EQ_PRESET_CLASSICAL = 6,
};

bool is(const char *text, const char *word)
{
    return strcmp(text, word) == 0;
}

int number(const char *text)
{
    return atoi(text);
}

/* A player about to restart closes the phone link first, before it saves
 * what it was given: a request the link took in the moment until the
 * panel ends this process would be answered by a player that then loses
 * it (a play reported as playing, with nothing playing after the
 * restart). The phone finds the link of the new player instead. */
void leave_phone_link()
{
    uninit_zuvo_link();
}

void ask_restart()
{
    leave_phone_link();
    send_mq_msg(MQ_UI, nullptr, MQ_FLAG_RESTART);
}

void select_work_mode(int mode)
{
    leave_phone_link();
    if (mode != NO_WORK_MODE)
        save_sys_conf_data(SYS_CONF_WORK_MODE, mode);
    ask_restart();
}

/* Kind 29. */
void select_out_device(const char *text)
{
    int dev = NO_OUT_DEV;
    if (is(text, "OUT SPD"))
        dev = SPDIF_TX;
    else if (is(text, "OUT USB"))
        dev = USB_HOST;
    else if (is(text, "OUT BT"))
        dev = BTSRC;
    else if (is(text, "OUT I2S3"))
        dev = I2S3_OUT;
    const bool restarts = get_work_mode() != BTSINK;
    if (restarts)
        leave_phone_link();
    if (dev != NO_OUT_DEV)
        save_sys_conf_data(SYS_CONF_OUT_DEV, dev);

    if (restarts) {
        ask_restart();
        return;
    }
    stop_bt_sink_read_thread();
    int set = set_out_device(0, dev);
    if (dev == USB_HOST && set == USB_HOST_NULL)
        send_mq_msg(MQ_UI, "USB_HOST_NULL", MQ_FLAG_PLAY_STATUS);
    start_bt_sink_read_thread();
}

/* Kind 37. */
void network_changed(const char *text)
{
    const int mode = get_work_mode();
    const bool link = is(text, "LINK");
    if (mode == DLNA || mode == AIRPLAY || mode == YELTO || mode == MIX) {
        if (link)
            log_error("NET change! stream server reboot!\n");
        else
            log_error("NET down! stream server reboot!\n");
        ask_restart();
    } else if (link) {
        log_error("NET change! reinit ZUVO Link!\n");
        uninit_zuvo_link();
        std::this_thread::sleep_for(k_link_restart_pause);
        init_zuvo_link();
    } else {
        log_error("NET down! no stream! no action\n");
    }
}

/* Kind 38. */
void eq_style(const char *text)
{
    if (is(text, "POP"))
        set_eq_style(EQ_PRESET_POP);
    else if (is(text, "ROCK"))
        set_eq_style(EQ_PRESET_ROCK);
    else if (is(text, "JAZZ"))
        set_eq_style(EQ_PRESET_JAZZ);
    else if (is(text, "CLASSICAL"))
        set_eq_style(EQ_PRESET_CLASSICAL);
    else
        printf("unkown eq style!\n");
}

/* Kind 44: no message when the row cannot be read (the panel asks again). */
void send_settings()
{
    char text[SYS_CONF_PAK_LEN] = "";
    player_get_sys_conf_pak(text);
    if (text[0] == '\0') {
        log_error("no settings text to send\n");
        return;
    }
    send_mq_msg(MQ_UI, text, MQ_FLAG_SETTINGS);
}

} // namespace

int tunecore_buf_queue_trans_tq58(mq_node_t *node)
{
    if (!node)
        return 0;
    /* A message may come without a text; it reads as the empty text. The
     * INFO lines are written here so that the log names this handler. */
    const char *text = node->data ? node->data : "";
    switch (node->flag) {
    case MQ_FLAG_MODE_NONE:
        log_info("SET_MODE_NULL\n");
        select_work_mode(NO_WORK_MODE);
        break;
    case MQ_FLAG_MODE_LOCAL:
        log_info("SET_MODE_LOCAL\n");
        select_work_mode(LOCALPLAYER);
        break;
    case MQ_FLAG_MODE_BTSINK:
        log_info("SET_MODE_BTSINK\n");
        select_work_mode(BTSINK);
        break;
    case MQ_FLAG_MODE_DLNA:
        log_info("SET_MODE_DLNA\n");
        select_work_mode(DLNA);
        break;
    case MQ_FLAG_MODE_AIRPLAY:
        log_info("SET_MODE_AIRPLAY\n");
        select_work_mode(AIRPLAY);
        break;
    case MQ_FLAG_MODE_YELTO:
        log_info("SET_MODE_YELTO\n");
        select_work_mode(YELTO);
        break;
    case MQ_FLAG_MODE_MIX:
        log_info("SET_MODE_MIX\n");
        select_work_mode(MIX);
        break;
    case MQ_FLAG_PLAY:
        audio_track_play();
        break;
    case MQ_FLAG_PAUSE:
        audio_track_pause();
        break;
    case MQ_FLAG_VOLUME_MAX:
        player_volume_ctrl(VOLUME_CMD_MAX);
        save_sys_conf_data(SYS_CONF_VOLUME, 100);
        break;
    case MQ_FLAG_VOLUME_UP:
        save_sys_conf_data(SYS_CONF_VOLUME, player_volume_ctrl(VOLUME_CMD_UP));
        break;
    case MQ_FLAG_VOLUME_DOWN:
        save_sys_conf_data(SYS_CONF_VOLUME, player_volume_ctrl(VOLUME_CMD_DOWN));
        break;
    case MQ_FLAG_MUTE:
        if (is(text, "OPEN")) {
            player_volume_ctrl(VOLUME_CMD_MUTE);
            save_sys_conf_data(SYS_CONF_MUTE, 1);
        } else if (is(text, "CLOSE")) {
            player_volume_ctrl(0);
            save_sys_conf_data(SYS_CONF_MUTE, 0);
        }
        break;
    case MQ_FLAG_VOLUME_MODE:
        if (is(text, "VOL ADJ")) {
            set_player_vol_mode(VOLUME_MODE_ADJUSTABLE);
            save_sys_conf_data(SYS_CONF_VOL_MODE, 0);
        } else if (is(text, "VOL MAX")) {
            set_player_vol_mode(VOLUME_MODE_FIXED_MAX);
            save_sys_conf_data(SYS_CONF_VOL_MODE, 1);
            save_sys_conf_data(SYS_CONF_VOLUME, 100);
        }
        break;
    case MQ_FLAG_VOLUME_QUERY:
        if (node->data)
            set_ui_reported_volume(number(text));
        break;
    case MQ_FLAG_PLAY_FILE:
        stop_mode_playback(LOCALPLAYER);
        start_local(text);
        break;
    case MQ_FLAG_DSD_MODE:
        if (is(text, "DSD D2P"))
            save_sys_conf_data(SYS_CONF_DSD_MODE, DSD_MODE_D2P);
        else if (is(text, "DSD DOP"))
            save_sys_conf_data(SYS_CONF_DSD_MODE, DSD_MODE_DOP);
        else
            save_sys_conf_data(SYS_CONF_DSD_MODE, DSD_MODE_NATIVE);
        if (get_work_mode() != BTSINK)
            ask_restart();
        break;
    case MQ_FLAG_MEMORY_PLAY:
        /* Only the stored setting changes; the running one is the start's. */
        log_info("SET MEM MDOE: %s\n", text);
        save_sys_conf_data(SYS_CONF_MEMORY_PLAY, is(text, "AUTO") ? 2 : 0);
        break;
    case MQ_FLAG_OUT_DEV:
        select_out_device(text);
        break;
    case MQ_FLAG_LIGHT_ON_TIME:
        save_sys_conf_data(SYS_CONF_LIGTH_ON_TIME, number(text));
        break;
    case MQ_FLAG_LIGHT_LEVEL:
        save_sys_conf_data(SYS_CONF_LIGHT_LEVEL, number(text));
        break;
    case MQ_FLAG_RGB_LEVEL_STORE:
        change_rgb_dimmer(number(text));
        save_sys_conf_data(SYS_CONF_RGB_LEVEL, number(text));
        break;
    case MQ_FLAG_RGB_STATE:
        save_sys_conf_data(SYS_CONF_RGB_STATUS, number(text));
        break;
    case MQ_FLAG_RGB_COLOUR:
        set_menu_rgb_colour(text);
        break;
    case MQ_FLAG_RGB_LEVEL:
        change_rgb_dimmer(number(text));
        break;
    case MQ_FLAG_NET_STATE:
        log_info("SET_NET_STAUS: %s\n", text);
        network_changed(text);
        break;
    case MQ_FLAG_EQ_STYLE:
        eq_style(text);
        break;
    case MQ_FLAG_STOP_SERVICE:
        stop_work_mode_service();
        break;
    case MQ_FLAG_SETTINGS:
        send_settings();
        break;
    case MQ_FLAG_BT_STATE:
        printf("BT_SEND_STATUS: %s\n", text);
        break;
    case MQ_FLAG_BT_DATA:
        printf("BT_SEND_DATA: %s\n", text);
        break;
    default:
        break;
    }
    return 0;
}
