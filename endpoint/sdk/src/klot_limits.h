/*
 * klot_limits.h - the endpoint's resource settings: how many control
 * sessions may be connected, how much memory and how many handles one
 * session's interpreter may hold, how much undelivered traffic a
 * connection may build up, and how many descriptors the sessions leave.
 * Read when a connection or session is made.
 */
#ifndef KLOT_LIMITS_H
#define KLOT_LIMITS_H

#include <stddef.h>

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
};

Limits &limits();

} // namespace klot

#endif
