/*
 * klot_limits.h - the endpoint's resource settings: how many control
 * sessions may be connected, how much memory one session's interpreter
 * may hold, and how much undelivered traffic a connection may build up.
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
};

Limits &limits();

} // namespace klot

#endif
