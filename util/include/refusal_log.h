/*
 * refusal_log.h - the log of a door's refusals, counted: a peer that is
 * refused over and over (a flood of connections at a bound) must not fill
 * the log at the rate it is refused. Each door keeps one RefusalLog; the
 * first refusal is written at once, the next line at most a second after
 * the last, carrying how many were refused since the line before.
 *
 * Header-only and standard library only, so that every door takes it
 * (libyelto's control server among them, which links no more of util than
 * the accounting of peers). Any thread.
 */
#ifndef TQ58_UTIL_REFUSAL_LOG_H
#define TQ58_UTIL_REFUSAL_LOG_H

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tq58 {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration k_interval = std::chrono::seconds(1);

    /* Counts one refusal: the number of refusals the line due now
     * reports (this one included, with those counted while no line was
     * due), or 0 when no line is due yet. */
    uint64_t count(Clock::time_point now = Clock::now())
    {
        std::lock_guard<std::mutex> lock(lock_);
        unwritten_++;
        if (written_ && now - last_ < k_interval)
            return 0;
        written_ = true;
        last_ = now;
        const uint64_t n = unwritten_;
        unwritten_ = 0;
        return n;
    }

private:
    std::mutex lock_;
    uint64_t unwritten_ = 0;
    bool written_ = false;
    Clock::time_point last_{};
};

} // namespace tq58

#endif
