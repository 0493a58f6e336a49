/*
 * klot_host_budget.h - what the script hosts may cost the box, stated in
 * one place: each host's kernel socket memory (every socket a script makes
 * gets these buffers, and the script cannot raise them) and the memory of
 * all hosts together against the budget of the process tree.
 *
 * Per session, kernel socket memory: a socket books at most twice what is
 * asked of SO_SNDBUF and SO_RCVBUF (the kernel doubles the figure for its
 * own overhead); a script holds at most limits().script_handles sockets,
 * a listening one counting two, and each listener queues at most
 * k_script_listen_backlog + 1 connections it has not accepted (each
 * inheriting the listener's buffers). So a session's sockets book at most
 * session_socket_bytes().
 *
 * Per host, memory: its address space is bounded to what it maps at its
 * start plus the script's cap plus k_host_memory_room (host_limits.h);
 * the cap holds the script's interpreter and its streams' rings together
 * (klot_memory_account.h): what a script queues in its rings is no room
 * of the host's;
 * all hosts together at most max_sessions times that and their sockets
 * (hosts let go hold their peer's place until reaped, so they count among
 * those sessions): hosts_budget_bytes.
 *
 * What the figures above do not hold: a host whose code makes sockets and
 * pipes of its own, past the binding. Measured on the development machine
 * (x86-64, one host, its default descriptor bound, 16 loopback
 * connections written until the kernel took no more and never read, then
 * pipes filled until no descriptor was left):
 *   - sockets: 61 MiB queued with the kernel's own sizing, 150 MiB with
 *     SO_SNDBUF/SO_RCVBUF asked at the most, with the filter and without
 *     (the kernel caps what an unprivileged user asks at
 *     net.core.wmem_max/rmem_max, and sizes TCP's own by tcp_wmem and
 *     tcp_rmem, none of them per user);
 *   - pipes: 56 of them (the descriptor bound): 3.5 MiB with the filter
 *     (which refuses their resizing: 64 KiB each), 56 MiB without
 *     (F_SETPIPE_SZ up to fs.pipe-max-size, 1 MiB);
 *   - System V objects, POSIX queues and keys: in the host's own IPC
 *     namespace, and its user's keyring emptied at its end, they die with
 *     it (the filter refuses them where there is one).
 * On the box's kernel (no filter) the walls bound the number of such
 * objects (descriptors), not their sizes: a per-host bound on socket and
 * pipe memory needs the box's settings for unprivileged users
 * (fs.pipe-max-size, the socket maxima) or the memory controller's kernel
 * and TCP limits, neither of which the endpoint sets.
 */
#ifndef KLOT_HOST_BUDGET_H
#define KLOT_HOST_BUDGET_H

#include <stddef.h>
#include <stdint.h>

namespace klot {

/* Asked of the kernel for each direction of every socket of a script. */
constexpr int k_script_socket_buffer = 32 * 1024;
/* The most a script's listener queues before the script accepts. */
constexpr int k_script_listen_backlog = 1;

/* What one session's sockets may book in the kernel, with `handles` the
 * script's handle bound. */
constexpr uint64_t session_socket_bytes(int handles)
{
    const uint64_t per_socket = 2u * 2u * static_cast<uint64_t>(k_script_socket_buffer);
    const uint64_t sockets = static_cast<uint64_t>(handles) +
                             static_cast<uint64_t>(handles / 2) * (k_script_listen_backlog + 1);
    return sockets * per_socket;
}

/* The room of a host's address space beside its script's cap and what it
 * maps at its start (host_limits.h takes this figure). */
constexpr size_t k_host_memory_room = 10u << 20;
/* What a host maps at its start (program, libraries, the interpreter,
 * its thread stacks): about 19 MiB on the development machine (x86-64),
 * less on the box. The figure the budget below counts with. */
constexpr size_t k_host_start_mapped = 24u << 20;

/* All hosts together, the part of the process tree's memory the script
 * hosts may take: each host's address space and its sockets' kernel
 * memory, times the sessions the server holds (hosts let go keep their
 * peer's place until reaped, so they are among them; only a place another
 * peer takes from a host still ending lets one more run, for the grace
 * of klot_session_host.h at most). */
constexpr uint64_t hosts_budget_bytes(int sessions, uint64_t script_cap, int handles)
{
    return static_cast<uint64_t>(sessions) *
           (k_host_start_mapped + script_cap + k_host_memory_room + session_socket_bytes(handles));
}

/* With the endpoint's defaults (8 sessions, a 32 MiB script cap, 64
 * handles): 8 x (24 + 32 + 10 + 16) MiB. */
static_assert(hosts_budget_bytes(8, 32u << 20, 64) == uint64_t(656) << 20,
              "the hosts' budget with the defaults");

} // namespace klot

#endif
