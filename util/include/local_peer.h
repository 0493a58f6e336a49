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

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace tq58 {

/* The script hosts' users (each host one of its own) and their group.
 * The endpoint's defaults are these. */
inline constexpr uid_t k_script_uid_first = 64000;
inline constexpr gid_t k_script_gid = 64000;
inline constexpr int k_script_users = 32;

/* What the kernel tells of the socket at the far end of a connection. */
struct FarEnd {
    uid_t uid = 0;       /* its owner */
    uint32_t unread = 0; /* the bytes it has received and not yet read */
};

/* The socket at the far end of the TCP connection whose own end has the
 * address `local` and whose peer is `remote`, asked of the kernel on the
 * socket diagnostics socket `diag` (NETLINK_SOCK_DIAG; the caller keeps it
 * to one question at a time): 1 with *far filled, 0 when there is no such
 * socket on this box (in the socket's network), -1 when it cannot be
 * told. An IPv4-mapped address is asked as the IPv4 one it stands for,
 * as the kernel keeps such a connection. */
int far_end_of(int diag, const sockaddr_storage &local, const sockaddr_storage &remote, FarEnd *far);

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
