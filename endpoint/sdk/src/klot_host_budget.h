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
 * What one host can make the kernel hold by its own calls, past the
 * binding (native code; with the system-call filter or, as on the box's
 * kernel, without one), is bounded by construction:
 *   - its objects: its descriptor bound (host_descriptors) counts what it
 *     holds open, and the kernel counts what it holds in flight (sent in
 *     a local socket's message, closed by itself) against the same bound
 *     for its user, so at most twice that many pipes' ends and sockets.
 *     (The kernel's count of descriptors in flight came in 4.5 and was
 *     carried back to some of the stable series before it: where the
 *     box's 3.10 build lacks it, descriptors in flight are bounded only by
 *     the local sockets' own buffers.)
 *   - a pipe: fs.pipe-max-size, which binds every user without the
 *     resource capability; the daemon lowers it at its start to the size
 *     the kernel gives a pipe (k_box_pipe_bytes), so no host's pipe grows.
 *   - a socket: what it asks of SO_SNDBUF and SO_RCVBUF is capped at
 *     net.core.wmem_max and rmem_max, which the daemon lowers at its start
 *     to the defaults of a socket that asks nothing (the box's kernel
 *     makes them the same: k_box_socket_buffer), so asking gains nothing.
 *     TCP sizes its own queues past those, up to tcp_wmem and tcp_rmem,
 *     which are the box's for every process and stay as they are (they
 *     would slow the daemon's own downloads): a host's TCP memory is held
 *     instead by a memory group of its own (host_tcp_bytes each, within
 *     hosts_tcp_bytes for all: memory.kmem.tcp.limit_in_bytes of the
 *     version-1 controller), which the daemon makes at its start where the
 *     box's kernel has it (CONFIG_MEMCG_KMEM) and each host joins before
 *     its script; a host outside one says so in its walls.
 *   - System V objects and POSIX queues: none can be made (its IPC
 *     namespace's bounds are set to none, and its queue bytes and locked
 *     memory limits to none); keys: its user's quota of the kernel's, and
 *     its keyring emptied at its end.
 * So one host holds at most host_kernel_bytes(descriptors, figures): the
 * sockets' TCP part within its group's limit on a box with one, and
 * within descriptors x tcp_wmem and tcp_rmem's most on one without.
 *
 * Measured on the development machine (x86-64, one host, 16 loopback
 * connections written until the kernel took no more and never read, then
 * pipes filled until no descriptor was left, then, without the filter,
 * pipes filled and passed away in a local socket until the kernel refused
 * more; its fs.pipe-max-size 1 MiB and net.core.*mem_max 4 MiB are the
 * machine's, which a test cannot change):
 *   - sockets, filter or none: 60 MiB queued with the kernel's own
 *     sizing, 147 MiB with SO_SNDBUF/SO_RCVBUF asked at the most (the
 *     machine's maxima; the box's would cap that case at its socket
 *     figure); outside a memory group, as a test here must run, TCP's own
 *     sizing is the machine's tcp_wmem and tcp_rmem;
 *   - pipes with the filter (which refuses their resizing and local
 *     sockets): 56 of 64 KiB (3.5 MiB) before, with a bound of two
 *     descriptors a handle; 24 (1.5 MiB) now;
 *   - pipes without the filter: 130 of 1 MiB (130 MiB), 75 of them in
 *     flight, before; 66 (43 in flight) now: 66 MiB at this machine's
 *     fs.pipe-max-size, 4.1 MiB at the box's;
 *   - System V segments, queues and semaphores and a POSIX queue made
 *     without the filter before (in the host's own IPC namespace); none
 *     now.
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

/* The descriptors one host may hold: those open when it sets its bound
 * (its standard ones, its channel, its session's loop: at most
 * k_host_descriptors_open), one for each of its script's handles (a
 * listener counts two there), and k_host_own_descriptors (the resolver's
 * sockets and the loop's wake-ups past those). */
constexpr int k_host_descriptors_open = 32;
constexpr int k_host_own_descriptors = 16;
constexpr int host_descriptors(int handles)
{
    return k_host_descriptors_open + handles + k_host_own_descriptors;
}

/* The box's bounds for users without privileges, which the daemon lowers
 * at its start (never raises): the most one pipe holds
 * (fs.pipe-max-size: the size the kernel gives a new pipe, 16 pages), and
 * what one socket's buffer may be asked to be (net.core.wmem_max and
 * rmem_max: the defaults of a socket that asks nothing, 256 packets of 256
 * bytes with the kernel's overhead for each on the box's 32-bit kernel;
 * the kernel books twice what is asked). */
constexpr uint64_t k_box_pipe_bytes = 64u * 1024;
constexpr uint64_t k_box_socket_buffer = 160u * 1024;

/* What one of a host's objects may hold: a pipe (two of its objects, its
 * ends), or a socket's send and receive queues together. */
struct ObjectBytes {
    uint64_t pipe;
    uint64_t socket;
};
/* On the box: a socket's queues at twice the buffer asked at the most
 * (its TCP autotuning held by the host's memory group instead). */
constexpr ObjectBytes k_box_object_bytes{k_box_pipe_bytes, 2u * 2u * k_box_socket_buffer};

/* The most one host holds in the kernel with `descriptors` its bound: each
 * object open and once more in flight, each at most the larger of half a
 * pipe and a socket. (TCP's own sizing is the memory group's: on a box
 * without one, count tcp_wmem and tcp_rmem's most as the socket's.) */
constexpr uint64_t host_kernel_bytes(int descriptors, ObjectBytes most)
{
    const uint64_t each = most.pipe / 2 > most.socket ? most.pipe / 2 : most.socket;
    return 2u * static_cast<uint64_t>(descriptors) * each;
}

/* The TCP memory of one host's group and of the hosts' group: the
 * binding's sockets, each at its buffers, fit in it whole. */
constexpr uint64_t host_tcp_bytes(int handles)
{
    return session_socket_bytes(handles);
}
constexpr uint64_t hosts_tcp_bytes(int sessions, int handles)
{
    return static_cast<uint64_t>(sessions) * host_tcp_bytes(handles);
}

/* Where the daemon makes the hosts' memory groups (the version-1 memory
 * controller's usual mount), one group of this name for all, and in it
 * one for each host's user named by its number. */
constexpr const char *k_host_memory_groups = "/sys/fs/cgroup/memory/klot-hosts";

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

/* With the defaults, one host (112 descriptors at most; about 95 where
 * it runs) holds at most 140 MiB in the kernel past its group's TCP
 * memory (16 MiB; all hosts' 128 MiB). */
static_assert(host_descriptors(64) == 112, "a host's descriptors with the defaults");
static_assert(host_kernel_bytes(host_descriptors(64), k_box_object_bytes) == uint64_t(140) << 20,
              "one host's kernel memory with the defaults");
static_assert(hosts_tcp_bytes(8, 64) == uint64_t(128) << 20, "the hosts' TCP memory with the defaults");

} // namespace klot

#endif
