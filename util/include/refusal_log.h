/*
 * refusal_log.h - the log of a door's refusals, counted: a peer that is
 * refused over and over (a flood of connections at a bound) must not fill
 * the log at the rate it is refused. Each door keeps one RefusalLog; the
 * first refusal is written at once, the next line at most a second after
 * the last. A line tells of the refusal that brought it and carries how
 * many others were refused since the line before (0 when none were), so
 * that "N refused since the last such line" counts what its words say.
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
#include <optional>

namespace tq58 {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration k_interval = std::chrono::seconds(1);

    /* Counts one refusal. When a line is due now: the refusals counted
     * since the last line while none was due (this one not included);
     * otherwise nothing, and this one goes into the next line's number. */
    std::optional<uint64_t> count(Clock::time_point now = Clock::now())
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (written_ && now - last_ < k_interval) {
            unwritten_++;
            return std::nullopt;
        }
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
