/*
 * klot_limits.h - the endpoint's resource settings: how many control
 * sessions may be connected, how much memory and how many handles one
 * session's interpreter may hold, how much undelivered traffic a
 * connection may build up, how many descriptors the sessions leave, and
 * how long a new connection may stay silent.
 * Read when a connection or session is made.
 */
#ifndef KLOT_LIMITS_H
#define KLOT_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace klot {

struct Limits {
    std::atomic<int> max_sessions{8};
    std::atomic<size_t> script_memory{32u << 20};
    std::atomic<size_t> connection_backlog{16u << 20};
    /* The handles one session's script may hold (each at most one
     * descriptor, a listening socket two), and the descriptors the
     * control server leaves to the rest of the process whatever its
     * sessions hold. */
    std::atomic<int> script_handles{64};
    std::atomic<int> descriptor_reserve{256};
    /* A connection that has not sent its first whole frame within this
     * time is closed: a place is for a peer that speaks. */
    std::atomic<int> first_exchange_ms{10000};
    /* The audio a hosted session's streams may hold in this process (the
     * rings the output reads), and all sessions' together. */
    std::atomic<int64_t> script_audio{int64_t(32) << 20};
    std::atomic<int64_t> audio_total{int64_t(128) << 20};
    /* The users a script host started as root becomes: each host one of
     * its own (the first of script_users from script_uid that no other
     * running host has), owning nothing, in group script_gid and no other
     * (never 0): hosts can signal neither the daemon nor each other, and
     * each one's processes are bounded alone. */
    std::atomic<uint32_t> script_uid{64000};
    std::atomic<uint32_t> script_gid{64000};
    std::atomic<int> script_users{32};
};

Limits &limits();

} // namespace klot

#endif
