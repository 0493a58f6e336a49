/*
 * yelto_transport_standin.cc - the endpoint's transport requests as the
 * phone's media control calls them, recorded for the engine's and the
 * control server's tests; what the Yelto core allows is what the test set.
 * The player daemon itself links the endpoint library instead.
 */
#include <atomic>
#include <string>

#include "neighbour_standins.h"
#include "yelto_host.h"

namespace {
std::atomic<int> g_next_allowed{1};
std::atomic<int> g_previous_allowed{1};
std::atomic<int> g_seek_allowed{1};
}

void standin_set_yelto_allowed(int next, int previous, int seek)
{
    g_next_allowed = next;
    g_previous_allowed = previous;
    g_seek_allowed = seek;
}

void standin_transport_reset()
{
    standin_set_yelto_allowed(1, 1, 1);
}

extern "C" {

void yelto_transport_play_pause(void)
{
    standin_record("yelto_transport_play_pause", "");
}

void yelto_transport_pause(void)
{
    standin_record("yelto_transport_pause", "");
}

void yelto_transport_next(void)
{
    standin_record("yelto_transport_next", "");
}

void yelto_transport_previous(void)
{
    standin_record("yelto_transport_previous", "");
}

void yelto_transport_seek(int seconds)
{
    standin_record("yelto_transport_seek", std::to_string(seconds));
}

int get_yelto_next_allowed(void)
{
    return g_next_allowed;
}

int get_yelto_previous_allowed(void)
{
    return g_previous_allowed;
}

int get_yelto_seek_allowed(void)
{
    return g_seek_allowed;
}

} // extern "C"
