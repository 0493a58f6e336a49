/*
 * klot_limits.h - the endpoint's resource settings: how many control
 * sessions may be connected, how much memory and how many handles one
 * session's interpreter may hold, how much undelivered traffic a
 * connection may build up, how many descriptors the sessions may hold and
 * how many they leave.
 * Read when a connection or session is made.
 */
#ifndef KLOT_LIMITS_H
#define KLOT_LIMITS_H

#include <stddef.h>

#include <atomic>

#include "fd_budget.h"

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
    /* The descriptors the control server and its sessions may hold
     * together: the endpoint's share of the player daemon's budget. */
    std::atomic<int> descriptor_share{fd_budget::k_endpoint};
};

Limits &limits();

} // namespace klot

#endif
