/*
 * airplay_standin.cc - the AirPlay receiver's entry points as the engine's
 * tests see them: start_airplay holds its caller until stop_airplay, as the
 * receiver does; a stop that comes before the start ends the next start at
 * once, so a source thread that starts late is never left waiting. The
 * player daemon links the real receiver instead.
 */
#include <condition_variable>
#include <mutex>
#include <string>

#include "airplay.h"
#include "neighbour_standins.h"
#include "util.h"

namespace {
std::mutex g_airplay_lock;
std::condition_variable g_airplay_wake;
bool g_airplay_stop = false;
}

void start_airplay(airplay_player_ops *)
{
    standin_record("start_airplay", "");
    std::unique_lock<std::mutex> lock(g_airplay_lock);
    g_airplay_wake.wait(lock, [] { return g_airplay_stop; });
    g_airplay_stop = false;
}

void stop_airplay(void)
{
    standin_record("stop_airplay", "");
    std::lock_guard<std::mutex> lock(g_airplay_lock);
    g_airplay_stop = true;
    g_airplay_wake.notify_all();
}

void set_airplay_teardown(void)
{
    standin_record("set_airplay_teardown", "");
    log_info("player set teardown\n");
}

void standin_airplay_reset()
{
    std::lock_guard<std::mutex> lock(g_airplay_lock);
    g_airplay_stop = false;
}

