/*
 * common.cc - the receiver's configuration record, its flags, the play
 * progress that the sender reports, and the printing and clock helpers.
 */
#include "common.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Holds the state that the receiver's threads share and the small functions around it. config_init
// wipes the configuration record and refills it, so it has to run before other code relies on
// config. The password and the play progress each have a mutex that their accessors take
// themselves; the flags are atomics, polled without a lock.
airplay_config config;
std::atomic<int> receiver_running{0};
std::atomic<int> shutting_down{0};
std::atomic<int> debug_level{0};
std::atomic<int> airplay_playing{0};
airplay_progress_t airplay_progress;

namespace {
std::mutex g_password_lock;
}

std::string airplay_password(void)
{
    std::lock_guard<std::mutex> lock(g_password_lock);
    return config.password;
}

void airplay_set_password(const char *password)
{
    std::lock_guard<std::mutex> lock(g_password_lock);
    config.password = password ? password : "";
}

void config_init(airplay_player_ops *rec)
{
    std::lock_guard<std::mutex> lock(g_password_lock);
    // The reset clears the password too, so one set before the start does not last into it.
    config = airplay_config{};
    if (rec) {
        config.output_name = rec->output_name ? rec->output_name : "";
        config.apname = rec->service_name ? rec->service_name : "";
        config.buffer_start_fill = rec->output.buffer_start_fill;
        // Only the pointer is kept, so the engine's record has to outlive every use of
        // config.output.
        config.output = &rec->output;
    }
    config.port = AIRPLAY_RTSP_PORT;
    config.rtsp_wait_period = AIRPLAY_RTSP_WAIT_PERIOD;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(config.apname.data(), config.apname.size(), digest, &len, EVP_md5(), nullptr) ==
            1 &&
        len >= sizeof config.hw_addr) {
        // MD5 gives 16 bytes and the first 6 become the id, so the same name yields the same id at
        // each start. If the digest fails, the id stays zero.
        for (size_t i = 0; i < sizeof config.hw_addr; i++)
            config.hw_addr[i] = digest[i];
    }
}

int set_airplay_progress(int position_ms, int duration_ms)
{
    std::lock_guard<std::mutex> lock(airplay_progress.lock);
    // A negative position is stored as 0; the duration is stored as given and clamped by the
    // getters. The valid flag is separate and does not change here.
    airplay_progress.position_ms = position_ms < 0 ? 0 : position_ms;
    airplay_progress.duration_ms = duration_ms;
    return 0;
}

void set_airplay_progress_valid(void)
{
    std::lock_guard<std::mutex> lock(airplay_progress.lock);
    airplay_progress.valid = 1;
}

void clear_airplay_progress_valid(void)
{
    std::lock_guard<std::mutex> lock(airplay_progress.lock);
    airplay_progress.valid = 0;
}

void get_airplay_progress(int *position_ms, int *duration_ms)
{
    // One lock covers both reads, so position and duration belong to the same report.
    std::lock_guard<std::mutex> lock(airplay_progress.lock);
    if (position_ms)
        *position_ms = airplay_progress.position_ms < 0 ? 0 : airplay_progress.position_ms;
    if (duration_ms)
        *duration_ms = airplay_progress.duration_ms < 0 ? 0 : airplay_progress.duration_ms;
}

int get_airplay_duration(void)
{
    std::lock_guard<std::mutex> lock(airplay_progress.lock);
    return airplay_progress.duration_ms < 0 ? 0 : airplay_progress.duration_ms;
}

int get_airplay_position(void)
{
    std::lock_guard<std::mutex> lock(airplay_progress.lock);
    return airplay_progress.position_ms < 0 ? 0 : airplay_progress.position_ms;
}

int is_airplay_progress_valid(void)
{
    // The flag is atomic, so this may be called even while the progress lock is held.
    return airplay_progress.valid.load();
}

void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("FATAL: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

void debug(int level, const char *fmt, ...)
{
    if (level > debug_level.load())
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

static int64_t clock_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    // The cast comes before the multiplication to keep it in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t get_realtime_ns(void)
{
    return clock_ns(CLOCK_REALTIME);
}

int64_t get_monotonic_raw_ns(void)
{
    return clock_ns(CLOCK_MONOTONIC_RAW);
}

void free_cleanup(void *p)
{
    free(p);
}
