/*
 * klot_limits.h - the endpoint's resource settings: how many control
 * sessions may be connected, how much memory and how many handles one
 * session's interpreter may hold, how much undelivered traffic a
 * connection and a script host may build up, how many descriptors the
 * sessions leave, how long a new connection may stay silent, how long one
 * that does no work keeps its place, how often script hosts may be
 * started and how long one may take to start.
 * Read when a connection or session is made.
 */
#ifndef KLOT_LIMITS_H
#define KLOT_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "fd_budget.h"
#include "local_peer.h"

namespace klot {

struct Limits {
    /* At most the endpoint's share of the daemon's descriptors. */
    std::atomic<int> max_sessions{fd_budget::k_endpoint_sessions};
    std::atomic<size_t> script_memory{32u << 20};
    std::atomic<size_t> connection_backlog{16u << 20};
    /* What the daemon may hold queued for one script host (replies,
     * events, scripts, each frame counted with its overhead): room for
     * the largest control frame twice over. The peer's messages to it,
     * whose bytes connection_backlog bounds, may take this much more with
     * their frames' overhead. A host that leaves more unread is ended. */
    std::atomic<size_t> host_backlog{8u << 20};
    /* The handles one session's script may hold (each at most one
     * descriptor, a listening socket two), and the descriptors the
     * control server leaves to the rest of the process whatever its
     * sessions hold: in the daemon, its reserve and the other doors'
     * shares. */
    std::atomic<int> script_handles{64};
    std::atomic<int> descriptor_reserve{fd_budget::k_beside_endpoint};
    /* A connection that has not sent its first whole frame within this
     * time is closed: a place is for a peer that speaks. */
    std::atomic<int> first_exchange_ms{10000};
    /* A script host that has not said which walls it stands behind
     * within this time of its start is ended and its session fails: it
     * holds its peer's place and a user until then. Its start (the exec,
     * the loader, its walls) takes tens of milliseconds on a quiet box and
     * about a second under an emulator; the bound leaves room for a slow
     * processor crowded by other work many times over. */
    std::atomic<int> host_ready_ms{20000};
    /* A session's place is kept before idle ones while it works: while a
     * script it loaded runs, and this long after its first request or its
     * last message. One that asks for the device's facts and sends
     * keep-alives and nothing more gives way like an idle one after it. */
    std::atomic<int> work_lapse_ms{10000};
    /* The audio a hosted session's streams may hold in this process (the
     * rings the output reads), and all sessions' together. */
    std::atomic<int64_t> script_audio{int64_t(32) << 20};
    std::atomic<int64_t> audio_total{int64_t(128) << 20};
    /* Script hosts started (each one a process start, a few milliseconds
     * of CPU): one peer may start `peer_host_starts` at once and as many
     * again each second, all peers together `host_starts` at once and as
     * many each second. A peer that has started none lately gets its
     * first even while the common bucket is empty, down to a second
     * bucket's depth below it (fresh addresses by the many are bounded
     * too). */
    std::atomic<int> peer_host_starts{8};
    std::atomic<int> host_starts{16};
    /* The users a script host started as root becomes: each host one of
     * its own (the first of script_users from script_uid that no other
     * running host has), owning nothing, in group script_gid and no other
     * (never 0): hosts can signal neither the daemon nor each other, and
     * each one's processes are bounded alone. */
    std::atomic<uint32_t> script_uid{tq58::k_script_uid_first};
    std::atomic<uint32_t> script_gid{tq58::k_script_gid};
    std::atomic<int> script_users{tq58::k_script_users};
};

Limits &limits();

} // namespace klot

#endif
