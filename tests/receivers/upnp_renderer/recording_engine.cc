/*
 * recording_engine.cc - the recording engine of the renderer's tests.
 */
#include "recording_engine.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

// Plays the part of the player engine: the slots of two dlna_render_ops records append the text of
// each call to one shared list, which the rec functions copy, filter, clear or wait on. The list
// and the test hooks are guarded by g_lock, while the scripted position, duration and status are
// atomics that the slots read without it. A slot copies its hook under the lock and runs it after
// letting go. All of this state is process-wide, and clear() empties only the list: hooks and
// scripted values stay until they are set again.
std::mutex g_lock;
std::condition_variable g_wake;
std::vector<std::string> g_calls;
std::function<void()> g_on_stop;
std::function<void()> g_on_set_uri;
std::function<void(const std::string &)> g_on_set_uri_of;
std::function<void()> g_on_seek;
std::atomic<int> g_position_s{0};
std::atomic<int> g_duration_ms{0};
std::atomic<int> g_status{4};

void record_call(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.push_back(text);
    g_wake.notify_all();
}

void s_play() { record_call("play"); }
void s_pause() { record_call("pause"); }
void s_stop()
{
    // The hook runs on a copy with g_lock free, because it may block or cause further engine
    // calls, and record_call takes the same non-recursive mutex. "stop" enters the list only once
    // the hook has returned.
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        fn = g_on_stop;
    }
    if (fn)
        fn();
    record_call("stop");
}
void s_set_volume(double v)
{
    char buf[64];
    // %g drops trailing zeros, so 50.0 is recorded as "set_volume(50)", the form the tests compare
    // with.
    std::snprintf(buf, sizeof buf, "set_volume(%g)", v);
    record_call(buf);
}
void s_set_uri(const char *uri)
{
    std::function<void()> fn;
    std::function<void(const std::string &)> of;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        fn = g_on_set_uri;
        of = g_on_set_uri_of;
    }
    if (fn)
        fn();
    // A null URI reaches the hook as "" and is recorded as "set_uri()".
    if (of)
        of(uri ? uri : "");
    record_call(std::string("set_uri(") + (uri ? uri : "") + ")");
}
int s_get_position() { return g_position_s.load(); }
// Counts reads of the duration, not of the position. Tests wait for it to rise to know that the
// renderer's poll has gone round.
std::atomic<long> g_queries{0};
int s_get_duration()
{
    g_queries++;
    return g_duration_ms.load();
}
int s_seek(int ms)
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        fn = g_on_seek;
    }
    // Recorded before the hook, the reverse of stop and set_uri, so a test can see the seek while
    // its hook still holds the slot.
    record_call("seek(" + std::to_string(ms) + ")");
    if (fn)
        fn();
    // as an engine's would, the position moves to the target: the renderer's
    // own poll reads it back
    g_position_s = ms / 1000;
    return 0;
}
int s_get_status() { return g_status.load(); }

dlna_render_ops g_record = {nullptr, s_play, s_pause, s_stop, s_set_volume, s_set_uri,
                            s_get_position, s_get_duration, s_seek, s_get_status, 100, 35, 0,
                            "TQ58", nullptr};
// Shares the slots, and with them the call list, but has a volume word of its own:
// set_volume_word() changes g_record alone.
dlna_render_ops g_record_without_play = {nullptr, nullptr, nullptr, s_stop, s_set_volume,
                                         s_set_uri, s_get_position, s_get_duration, s_seek,
                                         s_get_status, 100, 35, 0, "TQ58", nullptr};

}

/* The engine's own functions the renderer calls. */
int get_player_status(void)
{
    // Same source as the record's status slot, so both ways of asking agree.
    return g_status.load();
}

void mute_callback(int on)
{
    record_call("mute(" + std::to_string(on) + ")");
}

namespace rec {

dlna_render_ops *record() { return &g_record; }
dlna_render_ops *record_without_play() { return &g_record_without_play; }

std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_calls;
}

std::vector<std::string> calls_named(const std::string &name)
{
    std::vector<std::string> out;
    // Matches the bare name or the name followed by "(": "set_volume" finds "set_volume(50)",
    // "play" finds "play", and a longer name with the same beginning is passed over.
    for (const std::string &c : calls())
        if (c == name || c.rfind(name + "(", 0) == 0)
            out.push_back(c);
    return out;
}

void clear()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.clear();
}

bool wait_for_call(const std::string &text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(g_lock);
    // The list is tested before any waiting, so a call recorded earlier satisfies it at once. Call
    // clear() first when a fresh one is meant.
    return g_wake.wait_for(lock, timeout, [&] {
        for (const std::string &c : g_calls)
            if (c == text)
                return true;
        return false;
    });
}

long position_queries() { return g_queries.load(); }
void set_position_s(int s) { g_position_s = s; }
void set_duration_ms(int ms) { g_duration_ms = ms; }
void set_status(int status) { g_status = status; }
void set_volume_word(int step) { g_record.volume = step; }

void set_on_stop(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_on_stop = std::move(fn);
}

void set_on_set_uri(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_on_set_uri = std::move(fn);
}

void set_on_set_uri_of(std::function<void(const std::string &)> fn)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_on_set_uri_of = std::move(fn);
}

void set_on_seek(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_on_seek = std::move(fn);
}

}
