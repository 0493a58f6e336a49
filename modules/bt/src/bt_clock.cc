/*
 * bt_clock.cc - real time, or the clock a test installed.
 */
#include "bt_clock.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// Gives the time and the pauses from the installed clock, or from the steady clock and a real
// sleep when there is none. Each call copies the record under the lock and uses the copy after
// releasing it, so a long sleep does not hold up other threads.
std::mutex g_clock_lock;
bt_clock g_clock{};
bool g_have_clock = false;

bool current(bt_clock *out)
{
    std::lock_guard<std::mutex> lock(g_clock_lock);
    if (g_have_clock)
        *out = g_clock;
    return g_have_clock;
}

} // namespace

void bt_clock_set(const bt_clock *clock)
{
    std::lock_guard<std::mutex> lock(g_clock_lock);
    // A record lacking either function counts as null.
    g_have_clock = clock && clock->now_ms && clock->sleep_ms;
    g_clock = g_have_clock ? *clock : bt_clock{};
}

long long bt_clock_now_ms(void)
{
    bt_clock c;
    if (current(&c))
        return c.now_ms(c.ctx);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void bt_clock_sleep_ms(long long ms)
{
    bt_clock c;
    if (current(&c)) {
        c.sleep_ms(c.ctx, ms);
        return;
    }
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
