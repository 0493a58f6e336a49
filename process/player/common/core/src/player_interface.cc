/*
 * player_interface.cc - the work modes: the engine's six records, their
 * registration, and the start, stop and close of each mode's source.
 */
#include "player_interface.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "airplay.h"
#include "audio_track.h"
#include "bt_sink_server.h"
#include "comm_handler_interface.h"
#include "decoder.h"
#include "dlna_player.h"
#include "dlna_render.h"
#include "local_player.h"
#include "mq_transport.h"
#include "network_player.h"
#include "pcm_control.h"
#include "play_order.h"
#include "play_thread.h"
#include "player_output.h"
#include "rgb_control.h"
#include "util.h"
#include "vol_manager.h"
#include "yelto_host.h"
#include "zuvo_link.h"

// Ties a work mode to a static record of callbacks and drives that mode's source through start,
// stop and close. Opening stores the record in g_zuvo_music first and then starts the source,
// because the start code takes the record from there. Closing goes the other way: the source is
// torn down before its pointer is cleared, and the playing mode is reset last. MIX has no record
// of its own and stands for YELTO and AIRPLAY together. g_zuvo_music must already exist, since
// registering and starting do nothing without it.
local_player_ops g_local_player_ops = {
    audio_track_write, nullptr, audio_track_create, audio_track_stop, audio_track_play, nullptr,
    audio_track_pause, set_volume_callback, mute_callback, 100, 100, 0,
};

// The volume and mute values given here last only until register_player_interface overwrites them
// with the player's current ones. Unlike the local record, this one gets no mute_callback.
uac_player_ops g_uac_player_ops = {
    audio_track_write, nullptr, audio_track_create, audio_track_stop, audio_track_play, nullptr,
    audio_track_pause, set_volume_callback, nullptr, 0, 0, 0,
};

// Registration stores only the pointer to this record and stamps neither volume nor mute into it.
// Connection changes come back through bt_status_change.
btsink_player_ops g_btsink_player_ops = {
    audio_track_write, nullptr, audio_track_create, audio_track_stop, audio_track_play,
    audio_track_pause, bt_status_change, nullptr,
};

dlna_player_ops g_dlna_player_ops = {
    audio_track_write,
    audio_track_create,
    {
        nullptr, audio_track_play, audio_track_pause, audio_track_stop, set_volume_callback,
        current_url_callback, dlna_get_position, dlna_get_duration, seek_callback,
        get_player_status, 100, 100, 0, PRODUCT_NAME, nullptr,
    },
};

airplay_player_ops g_airplay_player_ops = {
    PRODUCT_NAME,
    nullptr,
    {
        "zuvo", audio_track_write, audio_track_create, audio_track_stop, audio_track_play,
        audio_track_pause, airplay_set_volume_callback, mute_callback, track_info_callback,
        nullptr, cover_art_callback, 100, 100.0, 0, 0, 50, {0, 0, 0}, "/tmp", {0, 0, 0},
    },
};

yelto_host_ops g_yelto_host_ops = {
    audio_track_write,
    audio_track_create,
    audio_track_stop,
    audio_track_play,
    nullptr,
    audio_track_pause,
    set_volume_callback,
    mute_callback,
    get_dsd_mode,
    get_out_device,
    get_out_dev_min_sample,
    get_out_dev_max_sample,
    transport_update_play_mode,
    track_info_callback,
    cover_art_callback,
    100,
    100,
    0,
    0,
};

namespace {

// Raised by close_player only while the local player is torn down, and also settable through
// set_close_player_flag. It is atomic so that it can be polled from another thread without a lock.
std::atomic<int> g_close_player_flag{0};

// The result is untyped because the records share no base type; register_player_interface casts it
// back by the same mode, so both switches must agree on the type. Other modes, MIX among them,
// give null, which registration ignores.
void *record_of(int work_mode)
{
    switch (work_mode) {
    case LOCALPLAYER:
        return &g_local_player_ops;
    case BTSINK:
        return &g_btsink_player_ops;
    case UAC:
        return &g_uac_player_ops;
    case DLNA:
        return &g_dlna_player_ops;
    case AIRPLAY:
        return &g_airplay_player_ops;
    case YELTO:
        return &g_yelto_host_ops;
    default:
        return nullptr;
    }
}

// Shared by the YELTO and MIX closes. The thread is stopped first, so the record is still
// registered while the host winds down.
void close_yelto()
{
    stop_yelto_thread();
    uninit_player_work_mode(YELTO);
    unregister_player_interface(YELTO);
}

void close_airplay_mode()
{
    close_airplay();
    uninit_player_work_mode(AIRPLAY);
    unregister_player_interface(AIRPLAY);
    // killall matches by process name, so this ends avahi-publish-service processes no matter
    // which program started them.
    popen_system_cmd("killall -9 avahi-publish-service");
}

} // namespace

// The cast trusts the caller: record must be of the type that belongs to work_mode. The result is
// 0 in every case, even for a null record or an unknown mode, so it tells the caller nothing about
// success.
int register_player_interface(int work_mode, void *record)
{
    if (!g_zuvo_music || !record)
        return 0;
    // Read before the switch so that a source starts at the level and mute state the player has
    // now, not at the values compiled into its record.
    const int step = get_player_volume();
    const int mute = get_player_mute_status();
    switch (work_mode) {
    case LOCALPLAYER: {
        auto *r = static_cast<local_player_ops *>(record);
        r->volume = step;
        r->mute_state = mute;
        g_zuvo_music->local = r;
        break;
    }
    case BTSINK:
        g_zuvo_music->btsink = static_cast<btsink_player_ops *>(record);
        break;
    case UAC: {
        auto *r = static_cast<uac_player_ops *>(record);
        r->volume = step;
        r->mute_state = mute;
        g_zuvo_music->uac = r;
        break;
    }
    case DLNA: {
        auto *r = static_cast<dlna_player_ops *>(record);
        r->render.volume = step;
        r->render.mute_state = static_cast<unsigned char>(mute);
        g_zuvo_music->dlna = r;
        break;
    }
    case AIRPLAY: {
        auto *r = static_cast<airplay_player_ops *>(record);
        r->output.volume = step;
        r->output.mute_state = static_cast<unsigned char>(mute);
        g_zuvo_music->airplay = r;
        break;
    }
    case YELTO: {
        auto *r = static_cast<yelto_host_ops *>(record);
        // This record alone also receives the maximum volume and the firmware version, so the host
        // finds them filled in before its thread starts.
        r->current_volume = step;
        r->max_volume = get_player_max_volume();
        r->mute_state = mute & 0xff;
        r->firmware_version = get_firwmare_version();
        g_zuvo_music->yelto = r;
        break;
    }
    default:
        log_error("Unknown work mode\n");
        break;
    }
    return 0;
}

// Only the pointer is cleared. The records are static objects, so nothing is freed and the same
// record can be registered again at the next open.
void unregister_player_interface(int work_mode)
{
    if (!g_zuvo_music)
        return;
    switch (work_mode) {
    case LOCALPLAYER:
        g_zuvo_music->local = nullptr;
        break;
    case BTSINK:
        g_zuvo_music->btsink = nullptr;
        break;
    case UAC:
        g_zuvo_music->uac = nullptr;
        break;
    case DLNA:
        g_zuvo_music->dlna = nullptr;
        break;
    case AIRPLAY:
        g_zuvo_music->airplay = nullptr;
        break;
    case YELTO:
        g_zuvo_music->yelto = nullptr;
        break;
    default:
        log_error("Unknown work mode\n");
        break;
    }
}

int open_player(int work_mode)
{
    log_debug("%s: mode=%s\n", "open_player", get_work_mode_name(work_mode));
    // The range test relies on the codes from LOCALPLAYER to YELTO being consecutive and all known
    // to record_of. A mode added between them needs a case there too.
    if (work_mode >= LOCALPLAYER && work_mode <= YELTO) {
        register_player_interface(work_mode, record_of(work_mode));
        init_player_work_mode(work_mode);
    } else if (work_mode == MIX) {
        // YELTO is registered and started completely before AIRPLAY is touched. Both then run side
        // by side, each with its own pointer in g_zuvo_music.
        register_player_interface(YELTO, &g_yelto_host_ops);
        init_player_work_mode(YELTO);
        register_player_interface(AIRPLAY, &g_airplay_player_ops);
        init_player_work_mode(AIRPLAY);
    } else {
        log_error("Unknown work mode\n");
    }
    return 0;
}

void init_player_work_mode(int work_mode)
{
    zuvo_music_t *m = g_zuvo_music;
    if (!m)
        return;
    switch (work_mode) {
    case LOCALPLAYER:
        init_zuvo_link();
        // The status is set to stopped before the playlist thread exists, so that thread cannot
        // start out with a status left from an earlier mode.
        set_player_status(PLAYER_STOPPED);
        create_playlist_thread();
        init_local(m->local);
        break;
    case BTSINK:
        set_rgb_bt_pairing();
        init_bt_sink_mode(m->btsink);
        break;
    // Nothing is started for UAC; registering its record is the whole of its opening.
    case UAC:
        break;
    case DLNA:
        start_http_thread();
        init_dlna(m->dlna);
        start_dlna_render(m->dlna);
        break;
    case AIRPLAY:
        start_airplay_thread(m->airplay);
        break;
    case YELTO:
        start_yelto_thread(m->yelto);
        break;
    default:
        log_error("Unknown work mode\n");
        break;
    }
}

void uninit_player_work_mode(int work_mode)
{
    switch (work_mode) {
    case LOCALPLAYER:
        uninit_zuvo_link();
        destroy_playlist_thread();
        release_local();
        release_decoder();
        stop_music_theard();
        break;
    case UAC:
        stop_music_theard();
        break;
    case DLNA:
        stop_http_thread();
        release_dlna();
        release_decoder();
        stop_music_theard();
        break;
    default:
        log_error("Unknown work mode\n");
        break;
    }
}

// A lighter stop than close_player: it ends the outward service of the current mode but leaves the
// records registered and the playing mode unchanged. BTSINK and UAC have no step of their own
// here, yet the queue is unlinked for them as well.
void stop_work_mode_service(void)
{
    switch (get_work_mode()) {
    case LOCALPLAYER:
        uninit_zuvo_link();
        break;
    case DLNA:
        dlna_render_exit();
        break;
    case AIRPLAY:
        close_airplay();
        break;
    case YELTO:
        stop_yelto();
        break;
    case MIX:
        close_airplay();
        stop_yelto();
        break;
    default:
        break;
    }
    unlink_mq(MQ_PLAYER);
}

void close_player(void)
{
    // Read once, so that the switch and the closing log line speak of the same mode even if the
    // work mode changes meanwhile.
    const int mode = get_work_mode();
    log_debug("mode=%s enter close player\n", get_work_mode_name(mode));
    switch (mode) {
    case LOCALPLAYER:
        // Must be raised before the track is stopped, so that code polling get_close_player_flag
        // during the teardown can tell a close from an ordinary stop.
        g_close_player_flag = 1;
        audio_track_stop();
        uninit_player_work_mode(LOCALPLAYER);
        unregister_player_interface(LOCALPLAYER);
        comm_handler_get_folder_msg(0, 0, nullptr, 0);
        break;
    case BTSINK:
        release_bt_sink_mode();
        uninit_player_work_mode(BTSINK);
        unregister_player_interface(BTSINK);
        break;
    case UAC:
        uninit_player_work_mode(UAC);
        unregister_player_interface(UAC);
        break;
    case DLNA:
        dlna_render_stop();
        uninit_player_work_mode(DLNA);
        unregister_player_interface(DLNA);
        break;
    case YELTO:
        close_yelto();
        break;
    case MIX:
        close_yelto();
        close_airplay_mode();
        break;
    case AIRPLAY:
        close_airplay_mode();
        break;
    default:
        log_error("work mode NULL\n");
        break;
    }
    // Cleared whatever the mode, which also drops a flag set from outside through
    // set_close_player_flag.
    g_close_player_flag = 0;
    // Only the playing mode is reset; the work mode keeps its value after a close.
    set_playing_mode(NO_WORK_MODE);
    log_debug("mode=%s exit close player\n", get_work_mode_name(mode));
}

int get_close_player_flag(void)
{
    return g_close_player_flag;
}

void set_close_player_flag(int flag)
{
    g_close_player_flag = flag;
}

void mute_callback(int on)
{
    log_info("mute=%d\n", on);
    set_player_mute_status(on);
}

// Status 0 means pairing, and any other value is taken as connected. The connected path sleeps 20
// ms between its two UI messages, so it holds up the calling thread for that long.
void bt_status_change(int status, int codec)
{
    log_warn("bt_status_change %d, codec=%d\n", status, codec);
    if (status == 0) {
        send_mq_msg(MQ_UI, "PAIRING", MQ_FLAG_BT_STATE);
        set_rgb_bt_pairing();
        return;
    }
    send_mq_msg(MQ_UI, "CONNECT", MQ_FLAG_BT_STATE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    comm_send_ui_play_status(MQ_UI, PLAY_REPORT_ACTIVE, 0, 0, 0, g_config ? g_config->bt_codec.load() : 0);
    set_rgb_color_by_bt_codec(codec);
}

// Two overloads differ only in the two parameters before the last strings, int here and double
// below. The function pointer type of the record's field picks the one that fits, so changing a
// signature breaks the record that uses it.
void track_info_callback(const char *, const char *, const char *, int, int, int, int, int,
                         const char *, const char *)
{
}

void track_info_callback(const char *, const char *, const char *, int, int, int, double, double,
                         const char *, const char *)
{
}

void cover_art_callback(const void *, const char *, int)
{
}

// The result is 0 whatever init_bt_sink does.
int init_bt_sink_mode(btsink_player_ops *record)
{
    init_bt_sink(record);
    return 0;
}

void release_bt_sink_mode(void)
{
    printf("release_bt_sink may be have problems!");
    close_bt_sink();
}
