/*
 * corvane.cc - the receiver's life: start_airplay runs it on the engine's
 * thread until stop_airplay, set_airplay_teardown (and its quiet form,
 * without the log line) hands the output to another source, and "airplay_progress_thread" advances the play position
 * between the sender's reports.
 *
 * A stop that comes before the start (the engine's thread started late)
 * makes that start return at once, so the engine's join never waits for a
 * receiver that nobody stops.
 */
#include <sys/prctl.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "airplay.h"
#include "common.h"
#include "crypto.h"
#include "dacp.h"
#include "mdns.h"
#include "rtsp.h"
#include "util.h"

// Runs the receiver between two calls made from different threads: start_airplay prepares the
// configuration, key, mDNS and progress thread and then stays in the RTSP loop, while stop_airplay
// shuts these down and wakes that loop. g_life_lock guards the life state and is released before
// the loop, since a stop could not get in otherwise. Meanwhile the progress thread moves the play
// position on about once a second and reports it to the engine.
#define CORVANE_VERSION "1.2"

namespace {

enum class life { stopped, started };

std::mutex g_life_lock;
life g_life = life::stopped;
bool g_stop_before_start = false;

std::mutex g_progress_wake_lock;
std::condition_variable g_progress_wake;
std::thread g_progress_thread;

void progress_pass()
{
    // The lock is held across the engine's progress callback, so that callback must not call the
    // progress functions that take it: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(airplay_progress.lock);
    if (airplay_progress.duration_ms <= 0)
        return;
    // With a duration of 180000 and a position of 179500, one pass reports 179500 and stores
    // 180500; the next finds it past the end, clears valid and sets the position to 180000.
    if (airplay_progress.duration_ms < airplay_progress.position_ms) {
        airplay_progress.valid = 0;
        airplay_progress.position_ms = airplay_progress.duration_ms;
        return;
    }
    if (airplay_progress.valid) {
        if (config.output && config.output->progress && airplay_playing.load() == 1)
            config.output->progress(airplay_progress.position_ms < 0 ? 0 : airplay_progress.position_ms);
        if (airplay_progress.position_ms <= INT_MAX - 1000)
            airplay_progress.position_ms += 1000;
    }
}

void airplay_progress_thread()
{
    // Linux keeps 15 characters of a thread name, so this one shows as "airplay_progres".
    prctl(PR_SET_NAME, "airplay_progress_thread", 0, 0, 0);
    while (receiver_running.load()) {
        progress_pass();
        std::unique_lock<std::mutex> lock(g_progress_wake_lock);
        // The predicate ends the wait as soon as the receiver stops, so a stop need not sit out
        // the full second.
        g_progress_wake.wait_for(lock, std::chrono::seconds(1),
                                 [] { return !receiver_running.load(); });
    }
}

void corvane_shutdown()
{
    log_info("Enter corvane_shutdown!\n");
    rtsp_take_player();
    if (config.output && config.output->stop)
        config.output->stop();
    shutting_down = 1;
    log_debug("Shutting down...\n");
    mdns_unregister();
    log_info("Exit corvane_shutdown!\n");
}

} // namespace

void airplay_progress_tick(void)
{
    progress_pass();
}

void start_airplay(airplay_player_ops *rec)
{
    log_info("Begin Starting Corvane %s\n", CORVANE_VERSION);
    {
        std::lock_guard<std::mutex> lock(g_life_lock);
        if (g_stop_before_start || g_life != life::stopped) {
            g_stop_before_start = false;
            log_info("End Starting Corvane %s\n", CORVANE_VERSION);
            return;
        }
        config_init(rec);
        shutting_down = 0;
        receiver_key_load();
        mdns_open();
        {
            std::lock_guard<std::mutex> p(airplay_progress.lock);
            airplay_progress.valid = 0;
            airplay_progress.duration_ms = airplay_progress.position_ms = 0;
        }
        // Set before the thread is made, because its loop ends at once when it finds 0.
        receiver_running = 1;
        g_progress_thread = std::thread(airplay_progress_thread);
        g_life = life::started;
    }
    dacp_monitor_start();
    rtsp_listen_loop();
    receiver_key_release();
    log_info("End Starting Corvane %s\n", CORVANE_VERSION);
}

void stop_airplay(void)
{
    log_info("Begin Stop Corvane %s\n", CORVANE_VERSION);
    std::lock_guard<std::mutex> lock(g_life_lock);
    if (g_life != life::started) {
        g_stop_before_start = true;
        log_info("End Stop Corvane %s\n", CORVANE_VERSION);
        return;
    }
    corvane_shutdown();
    manu_shutdown();
    dacp_monitor_stop();
    {
        // The flag changes under the wake lock so that it cannot fall between the thread's check
        // and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> wake(g_progress_wake_lock);
        receiver_running = 0;
    }
    g_progress_wake.notify_all();
    rtsp_wake_listener();
    // The join happens with g_life_lock held, so neither the progress thread nor the engine
    // callback it runs may call stop_airplay.
    if (g_progress_thread.joinable())
        g_progress_thread.join();
    g_life = life::stopped;
    log_info("End Stop Corvane %s\n", CORVANE_VERSION);
}

void set_airplay_teardown(void)
{
    log_info("player set teardown\n");
    // The qualified name matters: the plain one would call this same function again without end.
    quiet::set_airplay_teardown();
}

void quiet::set_airplay_teardown(void)
{
    rtsp_take_player();
    if (config.output && config.output->stop)
        config.output->stop();
}
