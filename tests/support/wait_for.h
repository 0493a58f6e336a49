/*
 * wait_for.h - waiting in tests for something another thread or process
 * does: the condition is polled until it holds or a bound passes that only
 * a real fault reaches, so a loaded machine makes a test slower, never red.
 */
#ifndef TQ58_TEST_WAIT_FOR_H
#define TQ58_TEST_WAIT_FOR_H

#include <chrono>
#include <thread>

/* The bound of every wait for an event: generous, reached only when the
 * event never comes. */
inline constexpr std::chrono::seconds k_event_bound{30};

/* How many times slower than a quiet developer machine the suite stays
 * green on (two busy cores shared with other work). */
inline constexpr int k_slow_factor = 10;

/* The bound of a wait whose event comes only after a timer of the product
 * or a stretch of work that takes `quiet` on a quiet machine (60 checks
 * half a second apart, a scan of a whole disk): room for a machine
 * k_slow_factor times slower, and the event bound beside it. */
constexpr std::chrono::milliseconds slow_bound(std::chrono::milliseconds quiet)
{
    return k_slow_factor * quiet + k_event_bound;
}

/* Polls done() every `poll` until it is true (true) or `bound` has passed
 * (false, after one last look). */
template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds bound = k_event_bound,
              std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

#endif
