/*
 * local_peer.cc - the owner of the far end of a connection on the box
 * itself (see local_peer.h). A door's question of the owner opens its
 * own diagnostics socket: the kernel answers before the question's send
 * returns, and no state is shared between doors.
 */
#include "local_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tq58 {

namespace {

/* The address as IPv4 (an IPv4-mapped IPv6 address too): false when it is
 * a plain IPv6 address. */
bool as_v4(const sockaddr_storage &a, uint32_t *addr, uint16_t *port)
{
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        *addr = v4.sin_addr.s_addr;
        *port = v4.sin_port;
        return true;
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    if (a.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        std::memcpy(addr, &v6.sin6_addr.s6_addr[12], 4);
        *port = v6.sin6_port;
        return true;
    }
    return false;
}

std::atomic<bool> g_told_blind{false};

} // namespace

int far_end_of(int diag, const sockaddr_storage &local, const sockaddr_storage &remote, FarEnd *far)
{
    // The far end's socket is the one whose own address is our peer's and
    // whose peer is our own address.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req{};
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0u;
    req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    uint32_t l4, r4;
    uint16_t lport, rport;
    if (as_v4(local, &l4, &lport) && as_v4(remote, &r4, &rport)) {
        req.r.sdiag_family = AF_INET;
        req.r.id.idiag_src[0] = r4;
        req.r.id.idiag_dst[0] = l4;
        req.r.id.idiag_sport = rport;
        req.r.id.idiag_dport = lport;
    } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
        const auto &l6 = reinterpret_cast<const sockaddr_in6 &>(local);
        const auto &r6 = reinterpret_cast<const sockaddr_in6 &>(remote);
        req.r.sdiag_family = AF_INET6;
        std::memcpy(req.r.id.idiag_src, &r6.sin6_addr, 16);
        std::memcpy(req.r.id.idiag_dst, &l6.sin6_addr, 16);
        req.r.id.idiag_sport = r6.sin6_port;
        req.r.id.idiag_dport = l6.sin6_port;
    } else {
        return -1;
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag, &req, sizeof req, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof req))
        return -1;
    // The kernel has queued its one answer (the socket's record, or an
    // error when there is none) before the question's send returned.
    alignas(nlmsghdr) char buf[1024];
    ssize_t n;
    do
        n = recv(diag, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    const auto *h = reinterpret_cast<const nlmsghdr *>(buf);
    if (n <= 0 || !NLMSG_OK(h, static_cast<unsigned>(n)))
        return -1;
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
        return static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error == -ENOENT ? 0 : -1;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return -1;
    const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
    far->uid = m->idiag_uid;
    far->unread = m->idiag_rqueue;
    return 1;
}

int local_peer_uid(int fd, uid_t *uid)
{
    sockaddr_storage local{}, remote{};
    socklen_t llen = sizeof local, rlen = sizeof remote;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &rlen) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6) || remote.ss_family != local.ss_family)
        return -1;

    int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return -1;
    FarEnd far;
    const int result = far_end_of(diag, local, remote, &far);
    close(diag);
    if (result == 1)
        *uid = far.uid;
    return result;
}

bool peer_is_local_script(int fd)
{
    uid_t uid = 0;
    int found = local_peer_uid(fd, &uid);
    if (found < 0 && !g_told_blind.exchange(true))
        std::fprintf(stderr, "Doors: the kernel cannot tell whose socket a local peer is (%s): local peers are "
                             "let in\n",
                     std::strerror(errno));
    return found == 1 && uid >= k_script_uid_first &&
           uid < k_script_uid_first + static_cast<uid_t>(k_script_users);
}

} // namespace tq58
