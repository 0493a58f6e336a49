/*
 * tunecore_server_interface_settings.cc - the phone's requests that are not
 * pages or playback: the device settings and disk state it asks for on
 * connecting, the play mode, the volume, the protocol probe, marking the
 * playing song as a favourite or putting it in a custom playlist, the work
 * mode's code, wiping the library and rescanning the disks.
 *
 * The handlers run on the command loop's thread. A rescan runs in a thread
 * of its own, "scan_songs_thread"; scan_running makes sure there is only
 * ever one: the loop claims it before starting the thread, and the thread
 * gives it back when the scan ends. A rescan cut short by a crash is
 * started again at the next start of the daemon, once a disk is mounted.
 */
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "audio_track.h"
#include "cmd_text.h"
#include "comm_cjson.h"
#include "comm_handler_interface.h"
#include "decoder.h"
#include "file_scanner.h"
#include "mount_storage_dev.h"
#include "play_order.h"
#include "player_output.h"
#include "sysconfig.h"
#include "table_custom_playlist.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"
#include "tunecore_server_interface.h"
#include "util.h"
#include "vol_manager.h"
#include "yelto_host.h"

namespace {

/* Set while a rescan thread is being started or runs. */
std::atomic<int> scan_running{0};

/* Play modes the phone may set and the two it hands on to the endpoint
 * library. */
constexpr int k_play_mode_max = PLAYMODE_SINGLE_ONCE;
constexpr int k_phone_mode_loop = 11;
constexpr int k_phone_mode_shuffle = 12;

/* The longest path of a list entry. */
constexpr int k_path_size = 1024;

/* "a102000C" + the play mode, to the phone and to "/ui". */
void send_play_mode(int mode)
{
    char text[32];
    snprintf(text, sizeof text, "%s%s%04x", "a102", "000C", mode);
    comm_send_link_msg(text, 1);
}

/* A media record of the decoder session, released with free_decoder_info. */
struct MediaInfo {
    decoder_info_t *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    ~MediaInfo() { free_decoder_info(info); }
};

/* The path of the playing entry of the list being played into path: 0, or
 * -1 when there is none. */
int playing_entry_path(int idx, char (&path)[k_path_size])
{
    return get_song_path_by_list_idx(get_list_id(), idx, path, static_cast<int>(sizeof path));
}

void scan_songs_thread()
{
    log_info("scan_songs_thread start\n");
    prctl(PR_SET_NAME, "scan_songs_thread");
    if (check_disk_is_mounted() < 1) {
        comm_send_ui_link_msg(LINK_STATE_CODE, LINK_STATE_NO_DISK);
        scan_running = 0;
        return;
    }
    log_debug("check disk mounted success\n");
    comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_SCAN_STARTED);
    scan_udisk_song();
    scan_running = 0;
}

/* Starts a rescan unless one runs; the playing track stops first, as the
 * library it plays from is emptied. */
void start_rescan()
{
    if (scan_running.exchange(1) != 0) {
        log_error("now is scan_udisk_song!\n");
        return;
    }
    audio_track_stop();
    try {
        std::thread(scan_songs_thread).detach();
    } catch (const std::system_error &) {
        log_error("create scan songs thread failed\n");
        scan_running = 0;
    }
}

/* How often the resumed rescan looks for a mounted disk. */
constexpr auto k_disk_poll = std::chrono::seconds(1);

void resume_scan_thread()
{
    prctl(PR_SET_NAME, "scan_resume");
    while (check_disk_is_mounted() < 1)
        std::this_thread::sleep_for(k_disk_poll);
    log_warn("the last rescan was cut short, rescanning\n");
    start_rescan();
}

} // namespace

/* The phone's code of each work mode, by work mode - 1 (LOCALPLAYER,
 * BTSINK, UAC, DLNA, AIRPLAY, YELTO, SPDIF_RX, DMR, DMC, DMS, MIX). */
namespace {

constexpr int k_work_mode_link_code[] = {8, 6, 1, 12, 10, 9, 0, 0, 0, 0, 11};

} // namespace

int get_work_mode_link_code(int work_mode)
{
    constexpr int n = static_cast<int>(sizeof k_work_mode_link_code / sizeof k_work_mode_link_code[0]);
    return work_mode >= 1 && work_mode <= n ? k_work_mode_link_code[work_mode - 1] : 0;
}

int comm_handler_get_memory_play_msg(int type)
{
    char value[8];
    snprintf(value, sizeof value, "%04X", static_cast<unsigned>(get_memory_play()) & 0xFFFFu);
    char *msg = nullptr;
    if (generate_command(type, "a634", 12, value, "", &msg) != 0 || !msg) {
        printf("msg null!\n");
        return 0;
    }
    comm_send_link_msg(msg, 1);
    free(msg);
    return 0;
}

/* Hooks of the settings requests kept for other models' extra settings;
 * this model answers nothing there. */
int comm_handler_settings_reserved_0(void) { return 0; }
int comm_handler_settings_reserved_1(void) { return 0; }
int comm_handler_settings_reserved_2(void) { return 0; }
int comm_handler_settings_reserved_3(void) { return 0; }


/* ---- device state ------------------------------------------------------------- */

int comm_handler_get_device_msg(int type, char **out)
{
    link_device_settings_t settings{};
    settings.memory_play = 0;
    settings.memory_type = 0;
    settings.gapless_play = 1;
    settings.folder_jump = 1;
    settings.replay_gain = 0;
    settings.usb_audio = 2;
    settings.play_mode = get_play_mode();
    settings.max_volume = get_player_max_volume();
    settings.current_volume = get_player_volume();
    char *json = nullptr;
    cjson_pack_device_settings(type, &settings, &json);
    if (json && out)
        generate_command(type, "a501", 8, "", json, out);
    free(json);

    /* A disk plugged in before the phone came may not be mounted yet. */
    if (check_udisk_partition_num() >= 1 && check_udisk_mount_partition_num() == 0)
        mount_udisk();
    comm_send_phone_link_msg(LINK_STATE_CODE, check_disk_is_mounted() >= 1
                                                  ? LINK_STATE_DISK_MOUNTED
                                                  : LINK_STATE_NO_DISK);
    return 0;
}

int comm_handler_get_work_mode(mq_cmd_t *)
{
    comm_send_phone_link_msg("a607", get_work_mode_link_code(get_work_mode()));
    return 0;
}

int comm_handler_answer_0599(int type)
{
    char *msg = nullptr;
    if (generate_command(type, "a599", 12, "0301", nullptr, &msg) != 0 || !msg) {
        printf("msg null!\n");
        return 0;
    }
    comm_send_link_msg(msg, 0);
    free(msg);
    return 0;
}

/* ---- play mode and volume ------------------------------------------------------- */

int comm_handler_get_play_mode(void)
{
    const int mode = get_play_mode();
    log_info("play_mode: %d\n", mode);
    send_play_mode(mode);
    return 0;
}

int comm_handler_set_play_mode(int mode)
{
    if (mode >= 0 && mode <= k_play_mode_max) {
        const int rc = save_sys_conf_data(SYS_CONF_PLAY_MODE, mode);
        if (rc == 0) {
            set_play_mode(mode);
        } else {
            log_error("save play mode %d failed: %d\n", mode, rc);
        }
        /* The phone shows what it is told: after a failed save that is the
         * mode still in force, not the one it asked for. */
        send_play_mode(rc == 0 ? mode : get_play_mode());
    } else if (mode == k_phone_mode_loop) {
        yelto_transport_loop();
    } else if (mode == k_phone_mode_shuffle) {
        yelto_transport_shuffle();
    }
    return 0;
}

int comm_handler_set_volume(const char *, int volume)
{
    set_volume_callback(static_cast<double>(volume));
    return 0;
}

/* ---- favourites and custom playlists -------------------------------------------- */

int comm_handler_set_playing_song_love(int mark)
{
    const int idx = get_music_idx();
    if (idx == 0) {
        log_error("current play idx is 0, can not set love\n");
        return -1;
    }
    char path[k_path_size];
    if (playing_entry_path(idx, path) != 0) {
        log_error("get song path by list idx failed\n");
        return 0;
    }
    if (mark) {
        MediaInfo media;
        if (!media.info)
            return 0;
        if (get_audio_mediainfo(path, media.info) > 0) {
            create_my_love_table();
            add_my_love(media.info, 1);
        }
    } else {
        delete_from_my_love_table(path);
    }
    comm_handler_get_playing_song_msg(0);
    comm_send_ui_link_msg("a60b", mark ? 1 : 0);
    return 0;
}

int comm_handler_set_playing_song_to_list(int playlist_id, int add)
{
    const int idx = get_music_idx();
    if (idx == 0) {
        log_error("current play idx is 0, operation failed\n");
        return -1;
    }
    char path[k_path_size];
    if (playing_entry_path(idx, path) != 0) {
        log_error("get song path failed\n");
        return -1;
    }
    if (add) {
        MediaInfo media;
        if (!media.info) {
            log_error("malloc failed\n");
            return -1;
        }
        if (get_audio_mediainfo(path, media.info) > 0) {
            create_custom_playlist_table();
            add_song_to_custom_playlist(playlist_id, media.info, 1);
        }
    } else {
        delete_song_from_custom_playlist(playlist_id, path);
    }
    comm_handler_get_playing_song_msg(0);
    return 0;
}

/* ---- the library ------------------------------------------------------------------ */

int comm_handler_clear_song_db(mq_cmd_t *)
{
    /* Every table comes back when it is next needed: SONG with the next
     * scan, MY_LOVE with the next favourite, the rest at the next start. */
    drop_song_table();
    drop_table_my_love();
    drop_list_song_table(LIST_NOW_PLAYING);
    drop_list_song_table(LIST_RANDOM);
    drop_playlist_server(LIST_NOW_PLAYING);
    drop_playlist_server(LIST_RANDOM);
    comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_LIBRARY_WIPED);
    return 0;
}

int handle_manual_update_songs(mq_cmd_t *cmd)
{
    if (cmd && cmd->arg1 != 0) {
        /* The scanner keeps a stop request until a scan ends; one made while
         * none runs would end the next scan after it has emptied the
         * library. */
        if (scan_running.load())
            stop_scan_songs();
        char text[32];
        snprintf(text, sizeof text, "%s000c%04x", LINK_STATE_CODE, LINK_STATE_SCAN_STOPPED);
        comm_send_link_msg(text, 0);
        log_error("stop scan_udisk_song!\n");
        return 0;
    }
    start_rescan();
    return 0;
}

void resume_interrupted_scan(void)
{
    if (!scan_was_interrupted())
        return;
    try {
        std::thread(resume_scan_thread).detach();
    } catch (const std::system_error &) {
        log_error("create scan resume thread failed\n");
    }
}
