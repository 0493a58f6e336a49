/*
 * fd_budget.h - the player daemon's descriptors as one budget: the soft
 * limit tunecore sets for itself, the core's own reserve, and the share of
 * every door that peers on the network can open descriptors through. A
 * door takes its bounds from here and, at its share, refuses or gives way
 * by its own rule; what the doors may hold together never reaches into the
 * core's reserve.
 *
 * The limit is FD_SETSIZE: the UPnP stack waits on its sockets with
 * select(), which cannot carry a descriptor numbered FD_SETSIZE or more
 * (glibc ends the process when one is handed to it). The front, the
 * relays and the stack share one descriptor table, so the stack's sockets
 * cannot be kept low by construction; a soft limit of FD_SETSIZE keeps
 * every descriptor of the process, the stack's included, below it.
 *
 * The Wi-Fi set-up portal is served by the panel daemon and is no part of
 * this budget.
 */
#ifndef TQ58_UTIL_FD_BUDGET_H
#define TQ58_UTIL_FD_BUDGET_H

#include <sys/select.h>

namespace fd_budget {

/* The soft limit tunecore runs with (lowered to it at start when higher). */
constexpr int k_soft_limit = FD_SETSIZE;

/* The core's own: the command queues, the databases, the files being
 * scanned and played, the audio output, the logs, the pipes of commands
 * it runs, the board's devices and the watchers' sockets (an idle
 * tunecore holds about 34). */
constexpr int k_core_reserve = 128;

/* The renderer's front: connections held while their requests arrive
 * (the oldest goes when more come). */
constexpr int k_front_pending = 112;
/* Relays at once (beyond them a whole request is answered 503): those the
 * stack works on hold the client's connection, the relay's own connection
 * to the stack and the stack's end of it; those passing an answer on, the
 * first two. The stack starts few workers and adds more only once
 * requests queue: the front keeps at most two requests not known to be
 * light at the stack, so a light one always finds a worker. */
constexpr int k_front_relays = 156;
constexpr int k_front_relays_at_stack = 10;
/* The renderer's eventing: subscriptions, each holding one connection
 * while a NOTIFY is in flight. */
constexpr int k_event_subscriptions = 64;
/* The renderer's discovery: the stack's sockets it takes over (at most
 * k_discovery_taken; any more are left to the stack), the answering
 * socket, the wake-up and the socket that wakes the stack's reader of a
 * socket just taken. */
constexpr int k_discovery_taken = 5;
constexpr int k_discovery = k_discovery_taken + 3;
/* AirPlay: RTSP connections (the one holding the player and those served
 * beside it), each a socket and its wake-up; and the receiver's own: its
 * listeners (one for each family, at most k_airplay_listeners) and their
 * wake-up, a connection being refused, the playing stream's socket (one
 * stream at a time, a second SETUP is refused; its data, control and
 * timing share the socket), the metadata pipe and a remote-control
 * request's socket. */
constexpr int k_airplay_connections = 33;
constexpr int k_airplay_connection_descriptors = 2;
constexpr int k_airplay_listeners = 2;
constexpr int k_airplay_own = k_airplay_listeners + 5;
/* The endpoint. Each control session's script runs in a script host of its
 * own, whose descriptors (the script's handles among them) are the host's;
 * tunecore holds by construction:
 * - on the device's loop: its poller and wake-up, the control server's
 *   listener and a connection being refused, discovery's two unicast
 *   sockets and two for each of at most k_endpoint_discovery_interfaces
 *   interface addresses;
 * - for a session: its connection, the channel to its host and that
 *   channel's wake-up pair. The control server holds at most
 *   k_endpoint_sessions, those connected and those let go whose host is
 *   not yet reaped together, and refuses or gives way past them;
 * - while a host starts (one at a time, on the loop), the spawn's pipe. */
constexpr int k_endpoint_discovery_interfaces = 3;
constexpr int k_endpoint_loop = 6 + 2 * k_endpoint_discovery_interfaces;
constexpr int k_endpoint_sessions = 8;
constexpr int k_endpoint_session_descriptors = 4;
constexpr int k_endpoint_host_start = 2;
constexpr int k_endpoint =
    k_endpoint_loop + k_endpoint_sessions * k_endpoint_session_descriptors + k_endpoint_host_start;
/* The phone link: its listener, the one phone it serves (the next is
 * accepted once that one has gone) and the announcer's socket. */
constexpr int k_phone_link = 3;

/* What the doors may hold together at their shares. */
constexpr int k_doors = k_front_pending + k_front_relays_at_stack * 3 +
                        (k_front_relays - k_front_relays_at_stack) * 2 + k_event_subscriptions + k_discovery +
                        k_airplay_connections * k_airplay_connection_descriptors + k_airplay_own + k_endpoint +
                        k_phone_link;

/* What the rest of the process may hold beside the endpoint: the
 * endpoint's control server leaves this much of the limit, whatever its
 * sessions hold (the one reserve of the process, and the other doors'
 * shares). */
constexpr int k_beside_endpoint = k_core_reserve + k_doors - k_endpoint;

static_assert(k_front_relays_at_stack <= k_front_relays);
static_assert(k_core_reserve + k_doors <= k_soft_limit, "the doors' shares and the core's reserve fit under the limit");

/* Sets the process's soft limit to k_soft_limit, or to the hard limit when
 * that is lower: the soft limit now in effect, or -1 when it could not be
 * read or set. */
int apply_soft_limit();

} // namespace fd_budget

#endif
