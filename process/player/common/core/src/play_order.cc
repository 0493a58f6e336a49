/*
 * play_order.cc - the play-order sequencer: "playlist_server" waits for the
 * end of a track and asks the control server for the next one as the play
 * mode wants it, retrying a failed start a few times. Owns the play-order
 * state and the thread.
 */
#include "play_order.h"

#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio_track.h"
#include "comm_handler_interface.h"
#include "mount_storage_dev.h"
#include "play_order_state.h"
#include "player_output.h"
#include "table_list_song.h"
#include "util.h"

namespace play_order {

playlist_state &state()
{
    static playlist_state s;
    return s;
}

} // namespace play_order

namespace {

using namespace std::chrono_literals;

/* Attempts after the first before a track end is given up. */
constexpr int k_max_retries = 5;

/* The thread handle (checked, started, joined and cleared under
 * handle_lock, which the thread itself never takes), its run flag and the
 * wake-up of its waits (under lock). */
struct server_thread {
    std::mutex handle_lock;
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> run{false};
    std::thread thread;
};

server_thread &server()
{
    static server_thread t;
    return t;
}

/* Waits up to d, returning early when the thread is told to stop or the
 * next track is due; false once it is to stop. */
bool pause_for(std::chrono::milliseconds d)
{
    server_thread &t = server();
    std::unique_lock<std::mutex> l(t.lock);
    t.wake.wait_for(l, d, [&] { return !t.run || play_order::state().track_end_flag != 0; });
    return t.run;
}

/* Waits up to d whatever the flag says (the flag stays set while another
 * work mode plays); false once the thread is to stop. */
bool sleep_for(std::chrono::milliseconds d)
{
    server_thread &t = server();
    std::unique_lock<std::mutex> l(t.lock);
    t.wake.wait_for(l, d, [&] { return !t.run; });
    return t.run;
}

/* Asks for the next track by play mode: the play control's result, 0 when
 * nothing is to be started; *at_end when a list played once has run out. */
int start_next(play_order::playlist_state &s, bool *at_end)
{
    int mode = s.play_mode;
    int idx = s.music_idx;
    switch (mode) {
    case PLAYMODE_LIST_ONCE:
        printf("PLAYMODE_LIST_ONCE!\n");
        if (idx == get_list_song_count(s.list_id)) {
            *at_end = true;
            return 0;
        }
        return comm_play_ctrl_track_end(COMM_PLAY_NEXT, idx);
    case PLAYMODE_RANDOM: {
        printf("PLAYMODE_RANDOM!\n");
        int r = comm_play_ctrl_track_end(COMM_PLAY_NEXT, idx);
        s.random_dirty = 0;
        return r;
    }
    case PLAYMODE_SINGLE_LOOP:
        printf("PLAYMODE_SINGLE_LOOP!\n");
        return comm_play_ctrl_track_end(COMM_PLAY_INDEX, idx);
    case PLAYMODE_LIST_LOOP:
        printf("PLAYMODE_LIST_LOOP!\n");
        return comm_play_ctrl_track_end(COMM_PLAY_NEXT, idx);
    case PLAYMODE_SINGLE_ONCE:
        printf("PLAYMODE_SINGLE_ONCE!\n");
        audio_track_stop_rewind();
        return 0;
    default:
        return 0;
    }
}

void playlist_server()
{
    prctl(PR_SET_NAME, "playlist_server");
    play_order::playlist_state &s = play_order::state();
    int retries = 0;
    while (server().run) {
        if (s.track_end_flag == 0) {
            pause_for(1000ms);
            continue;
        }
        if (get_work_mode() != LOCALPLAYER) {
            if (!sleep_for(1000ms))
                break;
            printf("playlist: only support local_play!\n");
            fflush(stdout);
            continue;
        }
        /* An unreadable mount table counts as no disk: nothing to play from. */
        if (check_disk_is_mounted() <= 0) {
            s.track_end_flag = 0;
            continue;
        }
        bool at_end = false;
        int r = start_next(s, &at_end);
        fflush(stdout);
        if (at_end) {
            s.track_end_flag = 0;
            audio_track_stop_rewind();
            continue;
        }
        if (r == 0) {
            retries = 0;
            s.track_end_flag = 0;
            log_debug("playlist: PLAYING! work_mode=%s, play_mode=%d, music_idx=%d, list_id=%d\n",
                      "LOCALPLAYER", s.play_mode.load(), s.music_idx.load(), s.list_id.load());
        } else if (retries < k_max_retries) {
            log_debug("playlist: STOP! retry times: %d! work_mode=%s, play_mode=%d, music_idx=%d, "
                      "list_id=%d\n",
                      retries, "LOCALPLAYER", s.play_mode.load(), s.music_idx.load(),
                      s.list_id.load());
            ++retries;
        } else {
            retries = 0;
            s.track_end_flag = 0;
            log_debug("playlist: STOP! retry times > 5! work_mode=%s, play_mode=%d, music_idx=%d, "
                      "list_id=%d\n",
                      "LOCALPLAYER", s.play_mode.load(), s.music_idx.load(), s.list_id.load());
        }
    }
}

} // namespace

int create_playlist_thread(void)
{
    server_thread &t = server();
    std::lock_guard<std::mutex> h(t.handle_lock);
    if (t.thread.joinable()) {
        log_error("playlist server is running\n");
        return 0;
    }
    {
        std::lock_guard<std::mutex> l(t.lock);
        t.run = true;
    }
    t.thread = std::thread(playlist_server);
    return 0;
}

void destroy_playlist_thread(void)
{
    server_thread &t = server();
    std::lock_guard<std::mutex> h(t.handle_lock);
    if (!t.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> l(t.lock);
        t.run = false;
    }
    t.wake.notify_all();
    t.thread.join();
    t.thread = std::thread();
}

void set_track_end_flag(int flag)
{
    server_thread &t = server();
    {
        /* Under the lock so that a waiting server cannot miss the change. */
        std::lock_guard<std::mutex> l(t.lock);
        play_order::state().track_end_flag = flag;
    }
    if (flag)
        t.wake.notify_all();
}

void raise_track_end_flag(void)
{
    play_order::state().track_end_flag = 1;
}

void wake_playlist_server(void)
{
    server_thread &t = server();
    {
        /* Taken and left: a server between its look at the flag and its
         * wait holds the lock, so it waits before this wakes it. */
        std::lock_guard<std::mutex> l(t.lock);
    }
    t.wake.notify_all();
}

int get_track_end_flag(void)
{
    return play_order::state().track_end_flag;
}

int get_play_mode(void)
{
    return play_order::state().play_mode;
}

int get_list_source(void)
{
    return play_order::state().list_source;
}

void set_list_id(int list)
{
    play_order::state().list_id = list;
}

int get_list_id(void)
{
    return play_order::state().list_id;
}

void set_music_idx(int idx)
{
    play_order::state().music_idx = idx;
}

int get_music_idx(void)
{
    return play_order::state().music_idx;
}
