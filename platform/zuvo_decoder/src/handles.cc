/*
 * handles.cc - the handle table of the decoding sessions and the exported
 * session calls. Handles are never reused while the process runs (until the
 * counter wraps), so a stale handle cannot reach a later session.
 *
 * Locking: the table lock only guards the table; each session has its own
 * lock around read, seek and close. Close first takes the session out of the
 * table and interrupts it, so a read blocked on the network ends at once.
 */
#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "session.h"
#include "zuvo_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace zuvo;

namespace {

std::mutex g_table_lock;
std::atomic<int> g_network_inits{0};
std::map<int, std::shared_ptr<Session>> g_sessions;
int g_next_handle = 1;

std::shared_ptr<Session> find_session(int handle)
{
    std::lock_guard<std::mutex> lock(g_table_lock);
    auto it = g_sessions.find(handle);
    return it == g_sessions.end() ? nullptr : it->second;
}

std::shared_ptr<Session> take_session(int handle)
{
    std::lock_guard<std::mutex> lock(g_table_lock);
    auto it = g_sessions.find(handle);
    if (it == g_sessions.end())
        return nullptr;
    std::shared_ptr<Session> s = std::move(it->second);
    g_sessions.erase(it);
    return s;
}

void end_session(const std::shared_ptr<Session> &s)
{
    s->interrupt();
    std::lock_guard<std::mutex> lock(s->mu);
    s->close();
}

}  // namespace

extern "C" int qvInitAllFileHandle(void)
{
    // FFmpeg's own notes about odd files would fill the daemon's stderr.
    av_log_set_level(AV_LOG_QUIET);
    if (avformat_network_init() >= 0)
        g_network_inits++;
    return 0;
}

extern "C" int QvCloseAllFileHandle(void)
{
    std::map<int, std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(g_table_lock);
        all.swap(g_sessions);
    }
    for (auto &entry : all)
        end_session(entry.second);
    int inits = g_network_inits.load();
    while (inits > 0 && !g_network_inits.compare_exchange_weak(inits, inits - 1)) {
    }
    if (inits > 0)
        avformat_network_deinit();
    return 0;
}

extern "C" int AudioCodecOpen(const char *path, const char *option, const char *container,
                              int rate)
{
    // What is read decides how DSD is handled; the container text adds nothing.
    (void)container;
    try {
        int err = 0;
        std::unique_ptr<Session> s = Session::open(path, option, rate, err);
        if (!s) {
            char text[AV_ERROR_MAX_STRING_SIZE] = "";
            av_strerror(err, text, sizeof text);
            // The address itself is not printed: URLs may carry access tokens.
            static const char *const kinds[] = {"file", "network address", "refused address"};
            std::fprintf(stderr, "zuvo_decoder: open failed (%s, option %s): %s\n",
                         kinds[static_cast<int>(classify_address(path))],
                         option && *option ? option : "none", text);
            return -1;
        }
        std::lock_guard<std::mutex> lock(g_table_lock);
        if (g_sessions.size() >= INT_MAX - 1)
            return -1;
        while (g_sessions.count(g_next_handle))
            g_next_handle = g_next_handle == INT_MAX ? 1 : g_next_handle + 1;
        int handle = g_next_handle;
        g_next_handle = g_next_handle == INT_MAX ? 1 : g_next_handle + 1;
        g_sessions.emplace(handle, std::shared_ptr<Session>(std::move(s)));
        return handle;
    } catch (...) {
        return -1;
    }
}

extern "C" int AudioCodecRead(int handle, void *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    std::shared_ptr<Session> s = find_session(handle);
    if (!s)
        return -1;
    try {
        std::lock_guard<std::mutex> lock(s->mu);
        int n = s->read(static_cast<uint8_t *>(buf), size);
        return n > 0 ? n : -1;
    } catch (...) {
        return -1;
    }
}

extern "C" int AudioCodecSeek(int handle, double position_ms)
{
    std::shared_ptr<Session> s = find_session(handle);
    if (!s)
        return -1;
    try {
        std::lock_guard<std::mutex> lock(s->mu);
        return s->seek(position_ms) < 0 ? -1 : 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int AudioCodecClose(int handle)
{
    std::shared_ptr<Session> s = take_session(handle);
    if (!s)
        return -1;
    end_session(s);
    return 0;
}
