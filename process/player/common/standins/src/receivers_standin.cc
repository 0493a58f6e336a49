/*
 * receivers_standin.cc - the UPnP renderer and the AirPlay receiver as the
 * engine starts, stops and informs them, until they are part of the player.
 * start_airplay holds its caller until stop_airplay, as the receiver does;
 * a stop that comes before the start ends the next start at once, so a
 * source thread that starts late is never left waiting.
 */
#include <condition_variable>
#include <mutex>
#include <string>

#include "airplay.h"
#include "dlna_render.h"
#include "neighbour_standins.h"
#include "util.h"

namespace {
std::mutex g_airplay_lock;
std::condition_variable g_airplay_wake;
bool g_airplay_stop = false;
}

int dlna_render_start(dlna_render_ops *)
{
    standin_record("dlna_render_start", "");
    return 0;
}

void dlna_render_stop(void)
{
    standin_record("dlna_render_stop", "");
}

void dlna_render_exit(void)
{
    standin_record("dlna_render_exit", "");
}

void dlna_render_track_done(void)
{
    standin_record("dlna_render_track_done", "");
}

void dlna_render_set_volume(int step)
{
    standin_record("dlna_render_set_volume", std::to_string(step));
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

void dacp_set_device_volume(int step)
{
    standin_record("dacp_set_device_volume", std::to_string(step));
}
