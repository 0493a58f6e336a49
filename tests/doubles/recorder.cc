/*
 * recorder.cc - the list of calls that the neighbour stand-ins record.
 */
#include <mutex>

#include "neighbour_standins.h"

namespace {
std::mutex g_lock;
std::vector<StandinCall> g_calls;
}

void standin_record(const char *name, const std::string &args)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.push_back({name, args, std::chrono::steady_clock::now()});
}

std::vector<StandinCall> standin_calls()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_calls;
}

std::vector<std::string> standin_call_texts()
{
    std::vector<std::string> out;
    for (const auto &c : standin_calls())
        out.push_back(c.text());
    return out;
}

std::vector<std::string> standin_calls_named(const std::string &name)
{
    std::vector<std::string> out;
    for (const auto &c : standin_calls())
        if (c.name == name)
            out.push_back(c.text());
    return out;
}

void standin_calls_clear()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.clear();
}

/* Weak: absent where a test links the real receiver or the endpoint
 * library in place of their stand-ins. */
__attribute__((weak)) void standin_airplay_reset();
__attribute__((weak)) void standin_yelto_reset();
__attribute__((weak)) void standin_transport_reset();

void standin_reset()
{
    standin_calls_clear();
    if (standin_airplay_reset)
        standin_airplay_reset();
    if (standin_yelto_reset)
        standin_yelto_reset();
    if (standin_transport_reset)
        standin_transport_reset();
}
