/*
 * bt_test_clock.h - a stepped clock for the Bluetooth stack's long waits
 * (bt_clock.h): every wait returns at once and moves the clock on by its
 * length, and a test may act at each step (change the world at a given
 * time). Installed for its own life.
 */
#ifndef TQ58_TEST_BT_CLOCK_H
#define TQ58_TEST_BT_CLOCK_H

#include <functional>
#include <mutex>
#include <vector>

#include "bt_clock.h"

class SteppedBtClock {
public:
    SteppedBtClock()
    {
        bt_clock c{now_cb, sleep_cb, this};
        bt_clock_set(&c);
    }
    ~SteppedBtClock() { bt_clock_set(nullptr); }
    SteppedBtClock(const SteppedBtClock &) = delete;
    SteppedBtClock &operator=(const SteppedBtClock &) = delete;

    long long now_ms() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return now_;
    }
    /* The lengths of the waits so far, in order. */
    std::vector<long long> waits() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return waits_;
    }
    /* Called after each wait with the new time (on the waiting thread). */
    void on_step(std::function<void(long long now_ms)> fn)
    {
        std::lock_guard<std::mutex> lock(lock_);
        step_ = std::move(fn);
    }

private:
    static long long now_cb(void *ctx) { return static_cast<SteppedBtClock *>(ctx)->now_ms(); }
    static void sleep_cb(void *ctx, long long ms)
    {
        auto *self = static_cast<SteppedBtClock *>(ctx);
        std::function<void(long long)> step;
        long long now;
        {
            std::lock_guard<std::mutex> lock(self->lock_);
            self->now_ += ms;
            self->waits_.push_back(ms);
            now = self->now_;
            step = self->step_;
        }
        if (step)
            step(now);
    }

    mutable std::mutex lock_;
    long long now_ = 1000000;
    std::vector<long long> waits_;
    std::function<void(long long)> step_;
};

#endif
