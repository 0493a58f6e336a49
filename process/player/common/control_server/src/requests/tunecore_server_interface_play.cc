/*
 * tunecore_server_interface_play.cc - play control over the now-playing
 * list: every local track the player plays is chosen and started here,
 * whether the phone asked for it ("0100" by list kind, "0201"), the
 * resume routine did at start-up or the sequencer did at the end of a
 * track.
 *
 * comm_play_ctrl runs on three threads (the command loop, the resume
 * thread, "playlist_server"). One lock is held across each whole call, and
 * across a list rebuild with the start that follows it: a phone's "next"
 * and the sequencer's move at a track's end never stop and start tracks
 * over each other, and a start never reads a list that is being rebuilt.
 * The pauses of the failure paths are taken with the lock held; they also
 * pace the sequencer through a run of unplayable entries.
 */
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio_track.h"
#include "box.h"
#include "cmd_text.h"
#include "comm_handler_interface.h"
#include "db_manager.h"
#include "decoder.h"
#include "file_scanner.h"
#include "local_player.h"
#include "mount_storage_dev.h"
#include "play_control.h"
#include "play_order.h"
#include "set_local_time.h"
#include "player_output.h"
#include "table_list_song.h"
#include "table_memory.h"
#include "table_my_love.h"
#include "tunecore_server_interface.h"
#include "util.h"
#include "utils_api.h"

namespace {

using namespace std::chrono_literals;

/* The pause after a failed start, before the sequencer may try the next
 * entry. */
constexpr auto k_failure_pause = 3s;
/* The pause before telling the phone that a file went missing while its
 * push was sent. */
constexpr auto k_missing_pause = 200ms;
/* Tries for the previous track's threads to end, one second apart. */
constexpr int k_done_tries = 4;
constexpr auto k_done_pause = 1s;
/* Previous and next closer than this many wall-clock seconds to the last
 * accepted one are refused. */
constexpr int k_play_ctrl_interval_s = 1;
/* The longest folder a phone may play (characters, before the "/"). */
constexpr size_t k_folder_max = 256;
/* Resume at start-up: passes one second apart, and how many of them must
 * find a disk mounted before the stored entry is played. */
constexpr int k_resume_passes = 20;
constexpr int k_resume_disk_passes = 4;

/* The phone's names of "no artist", "no album", "no genre". */
const char k_unknown_artist[] = "unknown_artist";
const char k_unknown_album[] = "unknown_album";
const char k_unknown_style[] = "unknown_style";

/* Held across each play control, and across a list rebuild with its
 * start. */
std::mutex g_play_lock;

/* The last accepted previous or next (under g_play_lock). */
struct timeval last_play_ctrl_time {};

/* Set by nothing in the system (set_player_flag); read by the start. */
std::atomic<int> player_flag{0};
/* Set by the resume routine in memory-play mode 1, consumed by the next
 * start attempt. */
std::atomic<int> memory_play_pending{0};

bool file_exists(const char *path)
{
    return path && access(box_path(path).c_str(), F_OK) == 0;
}

/* The "a202" song push with the JSON as its body, to the phone and to
 * "/ui": false when it could not be built. */
bool push_song(int type, const char *json)
{
    char *msg = nullptr;
    if (generate_command(type, "a202", 8, "", json, &msg) != 0 || !msg) {
        printf("msg null!\n");
        return false;
    }
    comm_send_link_msg(msg, 1);
    free(msg);
    return true;
}

struct entry_deleter {
    void operator()(list_song_msg_t *e) const { free_list_song_msg(e); }
};
using entry_ptr = std::unique_ptr<list_song_msg_t, entry_deleter>;

struct info_deleter {
    void operator()(decoder_info_t *i) const { free_decoder_info(i); }
};
using info_ptr = std::unique_ptr<decoder_info_t, info_deleter>;

/* The end of every failed start: the sequencer is to move on by the play
 * mode. */
int failure_end()
{
    set_track_end_flag(1);
    return -1;
}

/* The entry cannot be played (its file is missing, or it is an .ogg file):
 * the phone is shown what it is and told why. */
int unplayable(int type, entry_ptr entry, int state)
{
    audio_track_stop();
    if (entry->path) {
        char json[SONG_JSON_SIZE] = "";
        mq_pak_song_msg_by_table(entry.get(), json);
        push_song(type, json);
    }
    entry.reset();
    comm_send_phone_link_msg(LINK_STATE_CODE, state);
    std::this_thread::sleep_for(k_failure_pause);
    return failure_end();
}

/* The entry was announced or prepared but cannot be started. */
int abandon(entry_ptr entry, info_ptr info)
{
    audio_track_stop();
    entry.reset();
    info.reset();
    std::this_thread::sleep_for(k_failure_pause);
    return failure_end();
}

/* Where the track starts, by the memory-play setting and the resume point
 * of MEMORY_PLAY; returns the stored position, which the resume point
 * keeps. */
int set_start_position(const list_song_msg_t &entry)
{
    create_table_memory();
    int stored_id = 0;
    int stored_pos = 0;
    get_memory_song(&stored_id, &stored_pos);
    switch (get_memory_play()) {
    case 0:
    case 2:
        set_resume_position(0);
        break;
    case 1:
        /* The resume routine's position holds only for the entry it asked
         * for. */
        if (!(memory_play_pending && stored_id == entry.id))
            set_resume_position(0);
        break;
    default:
        break;
    }
    if (entry.is_cue)
        set_resume_position(entry.offset);
    if (player_flag) {
        if (stored_id == entry.id)
            set_resume_position(stored_pos);
        player_flag = 0;
    }
    return stored_pos;
}

/* Both threads of the previous track have ended (the stop joins them; a
 * thread of a track that failed half-way may take a moment). */
bool previous_track_done()
{
    for (int i = 0; i < k_done_tries; i++) {
        const int decoder_done = get_decoder_done_flag();
        const int player_done = get_player_done_flag();
        log_debug("decoder_done_flag=%d, player_done_flag=%d\n", decoder_done, player_done);
        if (decoder_done && player_done)
            return true;
        std::this_thread::sleep_for(k_done_pause);
    }
    return false;
}

/* The candidate after `cand` by the play control; 0 for an unknown one. */
int step_candidate(int play_mode, int play_ctrl, int cand, int min_id, int max_id)
{
    if (play_mode == PLAYMODE_RANDOM)
        return get_song_idx_from_random_list(play_ctrl, cand);
    switch (play_ctrl) {
    case COMM_PLAY_PREV:
        return cand - 1 < min_id ? max_id : cand - 1;
    case COMM_PLAY_NEXT:
        return cand + 1 > max_id ? min_id : cand + 1;
    default:
        return cand;
    }
}

/* comm_play_ctrl with the play lock held. A track-end move is the
 * sequencer's: it is never refused as too fast (a short track would
 * otherwise end the playback). */
int play_ctrl_locked(int type, int play_ctrl, int idx, bool track_end = false)
{
    const int list = get_list_id();
    const int count = get_list_song_count(list);
    const int play_mode = get_play_mode();
    const int max_id = check_max_song_id_by_list_id(list);
    const int min_id = check_min_song_id_by_list_id(list);
    log_info("play_ctrl:%d, idx=%d\n", play_ctrl, idx);

    const bool step = play_ctrl == COMM_PLAY_PREV || play_ctrl == COMM_PLAY_NEXT;
    if (step && !track_end && !check_interval_sec(&last_play_ctrl_time, k_play_ctrl_interval_s)) {
        log_error("send play control too fast, skip\n");
        return 0;
    }
    if (idx < 1) {
        log_error("playlist idx = %d, is not normal\n", idx);
        return -1;
    }
    set_track_end_flag(0);

    /* A favourite the user unmarked leaves the list as the user moves on. */
    if (step && get_list_source() == LIST_SOURCE_MY_LOVE) {
        char path[SCAN_PATH_MAX + 1];
        if (get_song_path_by_list_idx(list, idx, path, sizeof path) == 0 &&
            check_is_in_my_love_table(path) == 0)
            delete_list_song(list, idx);
    }

    if (play_mode != PLAYMODE_RANDOM && !step && play_ctrl != COMM_PLAY_INDEX) {
        log_error("play_ctrl error\n");
        return -1;
    }
    /* Replaying an entry names the same candidate every time: one look is
     * enough. */
    const int tries = play_ctrl == COMM_PLAY_INDEX ? 1 : count + 1;
    int cand = idx;
    for (int i = 0; i < tries; i++) {
        cand = step_candidate(play_mode, play_ctrl, cand, min_id, max_id);
        if (cand > 0 && check_list_song_exist_by_id(list, cand)) {
            const int r = mq_pak_song_msg_to_play(type, list, cand);
            /* The resume routine's position is for this attempt only,
             * whatever its outcome. */
            memory_play_pending = 0;
            return r;
        }
    }
    log_warn("check a cycle, no song idx!\n");
    comm_send_ui_link_msg(LINK_STATE_CODE, LINK_STATE_NO_SONG);
    audio_track_stop();
    std::this_thread::sleep_for(k_failure_pause);
    return -1;
}

std::unique_lock<std::mutex> play_lock()
{
    return std::unique_lock<std::mutex>(g_play_lock);
}

/* Kinds 1, 2, 3, 6 and 10: the list rebuilt, then entry index + 1 played. */
int play_built_list(int type, int index, int kind, const char *name)
{
    auto lock = play_lock();
    build_now_playing_list(kind, name);
    play_ctrl_locked(type, COMM_PLAY_INDEX, index + 1);
    return 0;
}

/* The name of a group, null for the group without one. */
const char *group_name(const char *name, const char *unknown)
{
    return strcmp(name, unknown) == 0 ? nullptr : name;
}

} // namespace

/* ---- play control ------------------------------------------------------------- */

int comm_play_ctrl(int type, int play_ctrl, int idx)
{
    auto lock = play_lock();
    return play_ctrl_locked(type, play_ctrl, idx);
}

int comm_play_ctrl_track_end(int play_ctrl, int idx)
{
    auto lock = play_lock();
    /* A phone's choice made while the sequencer waited for the lock has
     * cleared the flag or moved the list on: it stands. */
    if (get_track_end_flag() == 0 || get_music_idx() != idx) {
        log_info("track end of entry %d already served\n", idx);
        return 0;
    }
    return play_ctrl_locked(0, play_ctrl, idx, true);
}

void comm_pause_local_track(void)
{
    auto lock = play_lock();
    audio_track_pause();
    if (get_player_status() == PLAYER_STOPPED && get_track_end_flag() != 0) {
        log_info("track end of entry %d held by a pause\n", get_music_idx());
        set_track_end_flag(0);
    }
}

int mq_pak_song_msg_to_play(int type, int list, int idx)
{
    entry_ptr entry(static_cast<list_song_msg_t *>(calloc(1, sizeof(list_song_msg_t))));
    if (!entry || get_list_song_msg_by_id(entry.get(), list, idx) != 0 || entry->id != idx) {
        log_warn("get list song msg by id fail\n");
        return failure_end();
    }
    set_music_idx(entry->id);
    if (!file_exists(entry->path)) {
        log_error("song file not exist\n");
        return unplayable(type, std::move(entry), LINK_STATE_NO_SONG);
    }
    if (get_file_type(entry->name ? entry->name : entry->path) == FILE_TYPE_OGG) {
        log_error("ogg format not support\n");
        return unplayable(type, std::move(entry), LINK_STATE_OGG);
    }

    char json[SONG_JSON_SIZE] = "";
    decoder_info_t *raw_info = nullptr;
    if (mq_pak_song_msg_by_decoder(entry.get(), &raw_info, json, player_flag ? 1 : 2) == -1) {
        log_error("mq_pak_song_msg_by_decoder error!\n");
        comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_NOT_STARTED);
        return abandon(std::move(entry), info_ptr(raw_info));
    }
    info_ptr info(raw_info);
    if (!push_song(type, json)) {
        comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_NOT_STARTED);
        return abandon(std::move(entry), std::move(info));
    }
    /* The disk may have gone while the push was sent. */
    if (!file_exists(entry->path)) {
        log_error("file %s not exist!\n", entry->path ? entry->path : "");
        std::this_thread::sleep_for(k_missing_pause);
        comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_NO_SONG);
        return abandon(std::move(entry), std::move(info));
    }

    audio_track_stop();
    if (!previous_track_done()) {
        log_error("retry %d times, cannot init!\n", k_done_tries);
        comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_NOT_STARTED);
        return abandon(std::move(entry), std::move(info));
    }
    log_info("decoder and player done, start to play\n");
    check_memory_drop_cache(0);
    const int stored_pos = set_start_position(*entry);
    update_memory_song(entry->id, stored_pos, entry->is_cue, entry->is_iso);

    const int r = start_local_is_decoder(info.get());
    if (r >= 0)
        return r;
    log_error("start_local error!\n");
    comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_NOT_STARTED);
    return failure_end();
}

void set_player_flag(int flag)
{
    player_flag = flag;
}

/* ---- "0100": playing a list ---------------------------------------------------- */

int comm_list_play_control(int type, int index)
{
    comm_play_ctrl(type, COMM_PLAY_INDEX, index + 1);
    return 0;
}

int comm_all_play_control(int type, int index)
{
    return play_built_list(type, index, LIST_SOURCE_ALL, nullptr);
}

int comm_artist_play_control(int type, int index, const char *artist)
{
    if (!artist) {
        log_error("artist is NULL, do not to play song\n");
        return 0;
    }
    return play_built_list(type, index, LIST_SOURCE_ARTIST,
                           group_name(artist, k_unknown_artist));
}

int comm_album_play_control(int type, int index, const char *album)
{
    if (!album) {
        log_error("album is NULL, do not to play song\n");
        return 0;
    }
    return play_built_list(type, index, LIST_SOURCE_ALBUM, group_name(album, k_unknown_album));
}

int comm_style_play_control(int type, int index, const char *style)
{
    if (!style) {
        log_error("style is NULL, do not to play song\n");
        return 0;
    }
    log_error("style: %s\n", style);
    return play_built_list(type, index, LIST_SOURCE_GENRE, group_name(style, k_unknown_style));
}

int comm_love_play_control(int type, int index)
{
    return play_built_list(type, index, LIST_SOURCE_MY_LOVE, nullptr);
}

int comm_folder_play_control(int type, int index, const char *folder)
{
    if (!folder)
        return -1;
    const size_t len = strlen(folder);
    if (len >= k_folder_max) {
        log_error("folder too long! limit 512 byte! now strlen = %d\n", static_cast<int>(len));
        return -1;
    }
    std::string dir = folder;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    if (!dir_exists(box_path(dir).c_str())) {
        log_warn("folder: %s not exist\n", dir.c_str());
        return 0;
    }

    auto lock = play_lock();
    file_scanner_free_buf();
    log_warn("file data rebuild\n");
    /* The lister lists only folders under a mount root of the box; a
     * refused or empty folder plays nothing and leaves the now-playing
     * list as it was. */
    int count = file_scanner_folder_to_buf(dir.c_str());
    if (count > 0) {
        auto listing = file_scanner_lock();
        file_scanner_sort_buf(file_scanner_get_buf(), count);
    }
    if (count <= 0 || build_now_playing_list(LIST_SOURCE_FOLDER, dir.c_str()) < 0) {
        TQ58_LOG(ZLOG_LEVEL_FATAL, "folder play failed!, idx = %d\n", index + 1);
        return -1;
    }
    const int id = get_list_song_idx(LIST_NOW_PLAYING, index + 1);
    if (id == 0) {
        log_error("get play list id failed!, idx = %d\n", index + 1);
        return -1;
    }
    play_ctrl_locked(type, COMM_PLAY_INDEX, id);
    return 0;
}

/* ---- resume at start-up -------------------------------------------------------- */

int comm_play_memory(void)
{
    const int setting = get_memory_play();
    if (setting == 0) {
        log_debug("memory mode is close, no play\n");
        return 0;
    }
    int music_id = 0;
    int position = 0;
    if ((setting == 1 || setting == 2) && db_table_exists(memory_table_name(), DB_SONG)) {
        get_memory_song(&music_id, &position);
        set_resume_position(position);
        if (setting == 1)
            memory_play_pending = 1;
    }
    log_info("[MEMORY]:music_id=%d, memory_position=%d\n", music_id, position);
    if (music_id == 0) {
        log_error("get memory song msg fail\n");
        return -1;
    }
    if (music_id < 0) {
        log_error("get list song idx fail!\n");
        return 0;
    }
    const int play_type = get_song_type_by_list_idx(LIST_NOW_PLAYING, music_id);
    if (play_type == -1) {
        log_error("get song type fail!\n");
        return -1;
    }
    set_play_type(play_type);
    log_info("[MEMORY]:PLAY music_id=%d, memory_position=%d\n", music_id, position);
    comm_play_ctrl(0, COMM_PLAY_INDEX, music_id);
    return 0;
}

int comm_play_memory_server(void)
{
    int mounted = 0;
    for (int pass = 0; pass < k_resume_passes; pass++) {
        if (get_work_mode() != LOCALPLAYER) {
            log_warn("not localplayer mode, return\n");
            return 0;
        }
        if (check_disk_is_mounted() > 0 && ++mounted == k_resume_disk_passes) {
            comm_play_memory();
            return 0;
        }
        std::this_thread::sleep_for(1s);
    }
    return 0;
}
