/*
 * yelto_standin.cc - the endpoint library's entry points as the player
 * calls them, for the tests that do not run the library (the player daemon
 * links the real one). start_yelto holds
 * its caller until stop_yelto (a stop before the start ends the next start
 * at once).
 */
#include <condition_variable>
#include <mutex>
#include <string>

#include "neighbour_standins.h"
#include "yelto_host.h"

namespace {
std::mutex g_yelto_lock;
std::condition_variable g_yelto_wake;
bool g_yelto_stop = false;
}

void standin_yelto_reset()
{
    std::lock_guard<std::mutex> lock(g_yelto_lock);
    g_yelto_stop = false;
}

extern "C" {

int start_yelto(const char *config_path, yelto_host_ops *)
{
    standin_record("start_yelto", config_path ? config_path : "(null)");
    std::unique_lock<std::mutex> lock(g_yelto_lock);
    g_yelto_wake.wait(lock, [] { return g_yelto_stop; });
    g_yelto_stop = false;
    return 0;
}

int stop_yelto(void)
{
    standin_record("stop_yelto", "");
    std::lock_guard<std::mutex> lock(g_yelto_lock);
    g_yelto_stop = true;
    g_yelto_wake.notify_all();
    return 0;
}

void yelto_teardown_output(void)
{
    standin_record("yelto_teardown_output", "");
}

void yelto_update_volume(int volume, int max_volume)
{
    standin_record("yelto_update_volume", std::to_string(volume) + ", " +
                                              std::to_string(max_volume));
}

void yelto_update_volume_mute(unsigned mute)
{
    standin_record("yelto_update_volume_mute", std::to_string(mute));
}

void yelto_transport_loop(void)
{
    standin_record("yelto_transport_loop", "");
}

void yelto_transport_shuffle(void)
{
    standin_record("yelto_transport_shuffle", "");
}

} // extern "C"
