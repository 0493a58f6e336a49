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
 * k_session_socket_bytes.
 *
 * Per host, memory: its address space is bounded to what it maps at its
 * start plus the script's cap plus the room of host_limits.h; all hosts
 * together at most max_sessions times that (hosts let go hold their peer's
 * place until reaped, so they count among those sessions).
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
 * maps at its start (host_limits.h uses this figure). */
constexpr size_t k_host_memory_room = 10u << 20;
/* What a host maps at its start (program, libraries, the interpreter) is
 * at most this, on the box and here. */
constexpr size_t k_host_start_mapped = 24u << 20;

/* All hosts together: their address spaces and their sockets' kernel
 * memory, with the endpoint's bounds. */
constexpr uint64_t hosts_budget_bytes(int sessions, uint64_t script_cap, int handles)
{
    return static_cast<uint64_t>(sessions) *
           (k_host_start_mapped + script_cap + k_host_memory_room + session_socket_bytes(handles));
}

} // namespace klot

#endif
