/*
 * write_pacer.h - real-time pacing for a PCM whose device keeps no time
 * (an ALSA file or null plugin off the box): the frames written since the
 * clock started drain at the configured rate, and a write waits while more
 * than the buffer is still queued. A clock that has drained everything
 * starts again with the next write, as a device restarts after running dry.
 * Used by our tinyalsa's outputs and by the Bluetooth output, both switched
 * on with TQ58_PCM_PACE=1. It lives here, not with tinyalsa: the box's own
 * tinyalsa has no such header, and the firmware must build against it.
 */
#ifndef TQ58_WRITE_PACER_H
#define TQ58_WRITE_PACER_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace pcm_sim {

class WritePacer {
public:
    /* A rate of 0 turns pacing off. */
    void configure(unsigned rate, uint64_t buffer_frames)
    {
        rate_ = rate;
        buffer_ = buffer_frames;
        queued_ = 0;
        running_ = false;
    }

    void after_write(uint64_t frames)
    {
        if (rate_ == 0)
            return;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!running_ || played(now) >= queued_) {
            start_ = now;
            queued_ = 0;
            running_ = true;
        }
        queued_ += frames;
        if (queued_ <= buffer_)
            return;
        /* Wake when the device would have played all but one buffer. */
        const uint64_t ns = (queued_ - buffer_) * 1000000000ull / rate_;
        timespec wake = start_;
        wake.tv_sec += static_cast<time_t>(ns / 1000000000ull);
        wake.tv_nsec += static_cast<long>(ns % 1000000000ull);
        if (wake.tv_nsec >= 1000000000L) {
            wake.tv_sec++;
            wake.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
    }

private:
    uint64_t played(const timespec &now) const
    {
        int64_t ns = (now.tv_sec - start_.tv_sec) * 1000000000ll + (now.tv_nsec - start_.tv_nsec);
        return ns <= 0 ? 0 : static_cast<uint64_t>(ns) * rate_ / 1000000000ull;
    }

    unsigned rate_ = 0;
    uint64_t buffer_ = 0;
    uint64_t queued_ = 0;
    bool running_ = false;
    timespec start_{};
};

/* True when the environment asks for paced writes (TQ58_PCM_PACE=1). */
inline bool pacing_requested()
{
    const char *v = std::getenv("TQ58_PCM_PACE");
    return v && std::strcmp(v, "1") == 0;
}

} // namespace pcm_sim

#endif
