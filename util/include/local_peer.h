/*
 * local_peer.h - whose socket is at the far end of a connection when that
 * end is on the box itself. Code of the box's script users (the endpoint's
 * script hosts) may reach every door over loopback or the box's own
 * addresses; a door asks here and refuses it. The kernel's socket
 * diagnostics (NETLINK_SOCK_DIAG) tell the owner of the peer's socket.
 *
 * Standard library, socket and netlink headers only, like the accounting
 * of peers it is built with: libyelto takes it without the rest of util.
 */
#ifndef TQ58_LOCAL_PEER_H
#define TQ58_LOCAL_PEER_H

#include <sys/types.h>

namespace tq58 {

/* The script hosts' users (each host one of its own) and their group.
 * The endpoint's defaults are these. */
inline constexpr uid_t k_script_uid_first = 64000;
inline constexpr gid_t k_script_gid = 64000;
inline constexpr int k_script_users = 32;

/* The owner of the socket at the far end of the connected stream socket
 * fd, in *uid: 1 when that end is a socket of this box (in the socket's
 * network), 0 when it is not (a peer elsewhere, or gone), -1 when it
 * cannot be told (no socket diagnostics in the kernel, or fd is not a
 * connected IPv4 or IPv6 stream socket). */
int local_peer_uid(int fd, uid_t *uid);

/* True when the far end of fd is a socket of one of the script users on
 * this box: a door closes such a connection at once. Where the kernel
 * cannot tell (no socket diagnostics) every peer is let in, and that is
 * said once on standard error. */
bool peer_is_local_script(int fd);

} // namespace tq58

#endif
