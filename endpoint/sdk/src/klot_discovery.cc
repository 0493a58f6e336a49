/*
 * klot_discovery.cc - discovery on the device's loop: the per-interface
 * multicast sockets, the unicast pair, send operations that walk the
 * destination list one destination at a time, pending queries waiting for
 * responses, and the receive path (parse, forward on the local host,
 * hand to the callbacks). Owns every socket and operation it starts; a
 * closed socket or finished operation frees itself in its close callback.
 */
#include "klot_discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>
#include <string>
#include <vector>

#include "fd_budget.h"
#include "kc_dict.h"
#include "kc_list.h"
#include "kc_netstatus.h"
#include "klot_sood.h"
#include "klot_status.h"
#include "net_util.h"

namespace {

// Finds and answers endpoints by UDP datagrams of named text properties, all on one loop's thread
// and without locks. A datagram goes from receive to handle_datagram, which settles the address to
// answer, drops repeats, forwards the query to the local host and calls the query callbacks or the
// pending queries with the same transaction id. Outgoing queries become operations that op_step
// drives from one send callback to the next. Start and stop raise a shared generation number, by
// which an operation notices that its sockets are gone. Sockets and timers release their memory
// from libuv's close callbacks.
struct Socket;
struct SendOp;
struct PendingQuery;

struct Subnet {
    uint32_t address; /* host order */
    uint32_t mask;
};

/* A query lately taken: its answer's address and its transaction id (the
 * datagram itself when it carried none). */
struct RecentQuery {
    std::string key;
    // Loop time in milliseconds, from uv_now.
    uint64_t at_ms;
};

/* The same query read again within this time is the same question: a
 * broadcast reaches every socket bound to the port, and the copy this
 * endpoint forwards on the local host comes back to it. */
const uint64_t k_repeat_window_ms = 500;
// Bounds the memory and the search. The 65th query overwrites the oldest one, so a burst of more
// than 64 different queries can push an entry out before its window ends.
const size_t k_recent_queries = 64;

// Keys and values are both owned by the dictionary and released with it, so what is inserted must
// be a copy made for it.
const KC__DictOps k_string_ops = {KC__dict_str_hash, KC__dict_str_equal, KC__dict_str_destroy,
                                  KC__dict_str_destroy};

} // namespace

struct KLOT__DiscoveryMessage {
    const KC__Allocator *allocator;
    int type;
    // For a received message the sender, or the address its reply properties name if that was
    // accepted; for a response the address it is sent to.
    sockaddr_storage source;
    sockaddr_storage dest;
    KC__Guid transaction_id;
    KC__Dict properties;
};

struct KLOT__Discovery {
    const KC__Allocator *allocator;
    KLOT__Log *log;
    uv_loop_t *loop;
    bool started;
    // Raised by each start and each stop. An operation keeps the value it was made under: made at
    // 1, it meets 3 after a stop and a start, and ends although discovery is started again.
    uint64_t generation;
    KC__List multicast_recv;  /* Socket* */
    KC__List multicast_send;  /* Socket* */
    Socket *loopback_send;    /* one of multicast_send, or null */
    Socket *unicast_send;
    Socket *unicast_recv;
    KC__List callbacks;       /* Callback* */
    KC__List operations;      /* SendOp* */
    KC__List pending;         /* PendingQuery* */
    // Held by pointer because this struct comes from the C allocator as zeroed memory and no
    // constructor or destructor runs for it.
    std::vector<Subnet> *subnets;
    std::vector<RecentQuery> *recent; /* a ring of k_recent_queries */
    // Stays 0 while the ring fills; from then on it is the index of the oldest entry, the next to
    // be overwritten.
    size_t recent_next;
};

namespace {

struct Callback {
    KLOT__DiscoveryMessageCallback callback;
    void *user;
};

struct Socket {
    uv_udp_t handle;
    KLOT__Discovery *discovery; /* cleared once closing */
    // A copy of its own, so the close callback can free the socket after the link to discovery is
    // cut.
    const KC__Allocator *allocator;
    char iface[64];
};

struct SendOp {
    KLOT__Discovery *discovery; /* null once orphaned by delete */
    const KC__Allocator *allocator;
    int step; /* 0 sending, 1 waiting out the pause, 2 pause pending */
    // libuv reads these bytes until a send's callback has run, so the operation must outlive each
    // send in flight.
    std::vector<uint8_t> packet;
    // Sends handed to libuv whose callback is still to come; the next destination waits until it
    // is back at 0.
    int in_flight;
    // Part of the operation's memory and known to the loop from initialisation on, so the
    // operation may be freed only in this timer's close callback.
    uv_timer_t timer;
    bool timer_pending;
    // Set once the timer's close has been requested; it keeps a second close from being started on
    // the same handle.
    bool done;
    uint64_t generation;
    std::vector<sockaddr_in> destinations;
    // Index of the first destination not yet tried.
    size_t next;
};

struct SendReq {
    // Must stay the first member: op_sent casts the request pointer back to the whole SendReq.
    uv_udp_send_t req;
    SendOp *op;
};

// Waits for responses to one query until its timer fires. A match does not end it, so several
// endpoints can each answer the same query.
struct PendingQuery {
    KLOT__Discovery *discovery;
    const KC__Allocator *allocator;
    KLOT__DiscoveryMessageCallback callback;
    void *user;
    KC__Guid transaction_id;
    uv_timer_t timer;
};

// After uv_close the loop still uses the handle, so this callback is the earliest point at which
// the socket's memory may go.
void socket_closed(uv_handle_t *handle)
{
    Socket *s = static_cast<Socket *>(handle->data);
    KC__allocator_free(s->allocator, s);
}

// Accepts null, so callers need not check which sockets were opened. The memory lives on until
// socket_closed, and the cleared pointer makes receive ignore anything that still arrives.
void close_socket(Socket *s)
{
    if (!s)
        return;
    s->discovery = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(&s->handle), socket_closed);
}

void close_socket_list(KC__List *list)
{
    while (list->count)
        close_socket(static_cast<Socket *>(KC__list_shift(list)));
}

void alloc_buffer(uv_handle_t *handle, size_t, uv_buf_t *buf)
{
    Socket *s = static_cast<Socket *>(handle->data);
    // One buffer for each read, freed at the end of receive. If there is no memory the length is
    // 0, and libuv reports an error to receive instead of reading.
    buf->base = static_cast<char *>(KC__allocator_alloc(s->allocator, KLOT__DISCOVERY_MAX_PACKET));
    buf->len = buf->base ? KLOT__DISCOVERY_MAX_PACKET : 0;
}

std::string ip4_text(const sockaddr_in *sa)
{
    char text[INET_ADDRSTRLEN] = "";
    uv_ip4_name(sa, text, sizeof text);
    return text;
}

bool in_own_networks(const KLOT__Discovery *d, uint32_t address)
{
    if ((address >> 24) == 127)
        return true;
    for (const Subnet &n : *d->subnets)
        if ((address & n.mask) == (n.address & n.mask))
            return true;
    return false;
}

/* One other host's address: neither a group's nor a broadcast address
 * (the limited one, or the all-ones or all-zeros host part of one of the
 * box's networks) nor the unspecified one, and not the box's own loopback.
 * An answer goes to no other: it would reach every host of a network, or
 * a service of the box that listens on loopback only, on a port the
 * querier chose. */
bool unicast_host(const KLOT__Discovery *d, uint32_t address)
{
    if (address == 0 || address >= 0xE0000000u || (address >> 24) == 127)
        return false;
    for (const Subnet &n : *d->subnets)
        if (ipv4_subnet_broadcast(address, n.address, n.mask))
            return false;
    return true;
}

void receive(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr,
             unsigned flags);

/* Options shared by every discovery socket. A socket bound to the port
 * receives only the groups it joined itself, so a query arriving on one
 * interface is read once, by that interface's socket. */
int socket_options(uv_udp_t *udp, const char *iface_addr, KLOT__Log *log, const char *iface)
{
    int r;
    // Without an address, as for the unicast pair, the system picks the interface that multicast
    // leaves by.
    if (iface_addr && (r = uv_udp_set_multicast_interface(udp, iface_addr)) != 0) {
        KLOT__log_writef(log, 1, "[discovery] [iface:%s] uv_udp_set_multicast_interface failed: %s",
                         iface, uv_strerror(r));
        return r;
    }
    // A TTL of 2 lets a multicast datagram cross one router at most.
    if ((r = uv_udp_set_multicast_ttl(udp, 2)) != 0) {
        KLOT__log_writef(log, 1, "[discovery] [iface:%s] uv_udp_set_multicast_ttl failed: %s",
                         iface, uv_strerror(r));
        return r;
    }
    // Queries also go to each network's broadcast address, and the kernel refuses such sends on a
    // socket without this option.
    if ((r = uv_udp_set_broadcast(udp, 1)) != 0) {
        KLOT__log_writef(log, 1, "[discovery] [iface:%s] uv_udp_set_broadcast failed: %s", iface,
                         uv_strerror(r));
        return r;
    }
    // Keeps multicast sent by this box visible to its own sockets; the forward to other endpoints
    // of the host depends on it.
    if ((r = uv_udp_set_multicast_loop(udp, 1)) != 0) {
        KLOT__log_writef(log, 1, "[discovery] [iface:%s] uv_udp_set_multicast_loop failed: %s",
                         iface, uv_strerror(r));
        return r;
    }
    uv_os_fd_t fd;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(udp), &fd) == 0) {
        // Linux by default also hands a socket bound to the port the groups that other sockets
        // joined, and each interface's socket would then read the same query.
        int off = 0;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    }
    return 0;
}

/* A socket on the loop bound to 0.0.0.0:port; null on failure (logged).
 * `shared`: other sockets of this process (one for each interface, and the
 * unicast one) take the same port. They share it with SO_REUSEPORT, which
 * the kernel grants only to sockets of the same user, never with
 * SO_REUSEADDR, which would let any user of the box bind the port beside
 * them and take queries meant for this endpoint. A kernel without
 * SO_REUSEPORT (before 3.9) shares nothing: the first socket gets the port. */
Socket *open_socket(KLOT__Discovery *d, const char *iface, int port, bool shared, int *err)
{
    Socket *s = static_cast<Socket *>(KC__allocator_alloc0(d->allocator, sizeof(Socket)));
    if (!s) {
        *err = UV_ENOMEM;
        return nullptr;
    }
    s->allocator = d->allocator;
    s->discovery = d;
    snprintf(s->iface, sizeof s->iface, "%s", iface);
    // The variant with an address family creates the descriptor at once. Plain uv_udp_init puts
    // that off until the bind, which would be too late for the port option set below.
    int r = uv_udp_init_ex(d->loop, &s->handle, AF_INET);
    if (r != 0) {
        KLOT__log_writef(d->log, 1, "[discovery] [iface:%s] uv_udp_init failed: %s", iface,
                         uv_strerror(r));
        // The handle did not get into the loop, so the memory is freed directly. After a
        // successful init the way out is close_socket.
        KC__allocator_free(d->allocator, s);
        *err = r;
        return nullptr;
    }
    s->handle.data = s;
    uv_os_fd_t fd;
    // Has to happen before the bind to count. Port 0 asks the system for a free port, so there is
    // nothing to share. A refusal is logged, and the bind then decides.
    if (shared && port != 0 && uv_fileno(reinterpret_cast<uv_handle_t *>(&s->handle), &fd) == 0) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            KLOT__log_writef(d->log, 2, "[discovery] [iface:%s] port %d is not shared: %s", iface, port,
                             strerror(errno));
    }
    sockaddr_in any;
    uv_ip4_addr("0.0.0.0", port, &any);
    r = uv_udp_bind(&s->handle, reinterpret_cast<const sockaddr *>(&any), 0);
    if (r != 0) {
        KLOT__log_writef(d->log, 1, "[discovery] [iface:%s] uv_udp_bind failed: %s", iface,
                         uv_strerror(r));
        close_socket(s);
        *err = r;
        return nullptr;
    }
    return s;
}

// Asks the socket rather than the caller, because a socket opened with port 0 learns its port at
// the bind. Used for logs, so a failure gives "?" and no error.
std::string bound_text(Socket *s)
{
    sockaddr_storage ss;
    int len = sizeof ss;
    if (uv_udp_getsockname(&s->handle, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return "?";
    char text[KC__SOCKADDR_STRING_SIZE];
    KC__sockaddr_to_string(reinterpret_cast<sockaddr *>(&ss), text);
    return text;
}

// Opens one socket that listens on the discovery port and one that sends from a port of its own.
// The two are independent, and a failure is logged and leaves the other in place, so one bad
// interface does not stop discovery.
void open_interface(KLOT__Discovery *d, const uv_interface_address_t &ia)
{
    char addr[INET_ADDRSTRLEN] = "";
    uv_ip4_name(&ia.address.address4, addr, sizeof addr);
    int err = 0;
    Socket *r = open_socket(d, addr, KLOT__DISCOVERY_PORT, true, &err);
    if (r) {
        // Joins the group on this interface alone, so the datagrams read here are those that
        // arrived on it.
        int e = uv_udp_set_membership(&r->handle, KLOT__DISCOVERY_GROUP, addr, UV_JOIN_GROUP);
        if (e != 0) {
            KLOT__log_writef(d->log, 1, "[discovery] [iface:%s] uv_udp_set_membership failed: %s",
                             addr, uv_strerror(e));
            close_socket(r);
        } else if (socket_options(&r->handle, addr, d->log, addr) != 0) {
            close_socket(r);
        } else if ((e = uv_udp_recv_start(&r->handle, alloc_buffer, receive)) != 0) {
            KLOT__log_writef(d->log, 1, "[discovery] [iface:%s] uv_udp_recv_start failed: %s",
                             addr, uv_strerror(e));
            close_socket(r);
        } else {
            KLOT__log_writef(d->log, 3, "[discovery] [iface:%s] multicast recv socket is bound to %s",
                             addr, bound_text(r).c_str());
            // The list is what close_all walks; a socket that can't be listed has to be closed
            // here or nothing would close it.
            if (!KC__list_push(&d->multicast_recv, r))
                close_socket(r);
        }
    }
    // Reads as well as sends, since answers to a query come back to the port it was sent from.
    Socket *s = open_socket(d, addr, 0, false, &err);
    if (s) {
        int e;
        if (socket_options(&s->handle, addr, d->log, addr) != 0) {
            close_socket(s);
        } else if ((e = uv_udp_recv_start(&s->handle, alloc_buffer, receive)) != 0) {
            KLOT__log_writef(d->log, 1, "[discovery] [iface:%s] uv_udp_recv_start failed: %s",
                             addr, uv_strerror(e));
            close_socket(s);
        } else {
            KLOT__log_writef(d->log, 3, "[discovery] [iface:%s] multicast send socket is bound to %s",
                             addr, bound_text(s).c_str());
            // The list owns the socket. The first internal address to get this far also becomes
            // loopback_send, a second pointer to the same socket that is not closed on its own.
            if (!KC__list_push(&d->multicast_send, s))
                close_socket(s);
            else if (ia.is_internal && !d->loopback_send)
                d->loopback_send = s;
        }
    }
}

// Leaves lists empty and pointers null, so it also serves a start that failed halfway, and calling
// it again does no harm. Sends still in flight on these sockets come back with UV_ECANCELED.
void close_all(KLOT__Discovery *d)
{
    close_socket_list(&d->multicast_recv);
    close_socket_list(&d->multicast_send);
    d->loopback_send = nullptr;
    close_socket(d->unicast_send);
    d->unicast_send = nullptr;
    close_socket(d->unicast_recv);
    d->unicast_recv = nullptr;
}

/* ---- messages ---- */

int message_alloc(const KC__Allocator *allocator, int type, KLOT__DiscoveryMessage **out)
{
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *m = static_cast<KLOT__DiscoveryMessage *>(
        KC__allocator_alloc0(allocator, sizeof(KLOT__DiscoveryMessage)));
    if (!m)
        return KC__STATUS_OUT_OF_MEMORY;
    m->allocator = allocator;
    m->type = type;
    // The dictionary frees its texts itself, so deleting a message needs no walk over its
    // properties.
    KC__dict_init(&m->properties, allocator, &k_string_ops);
    *out = m;
    return 0;
}

struct PacketBuild {
    std::vector<uint8_t> *packet;
    int status;
};

/* The packet of a message; "_tid" is stored first and written with the
 * other properties in dictionary order. */
int message_to_packet(KLOT__DiscoveryMessage *m, std::vector<uint8_t> &packet, bool with_tid)
{
    // Other type values have no letter in the packet header, so they are refused before anything
    // is written.
    if (m->type != KLOT__DISCOVERY_QUERY && m->type != KLOT__DISCOVERY_RESPONSE)
        return KC__STATUS_UNEXPECTED_ERROR;
    if (with_tid) {
        // A GUID's text is 36 characters long, and the NUL makes 37.
        char tid[37];
        KC__guid_tostring(&m->transaction_id, tid);
        int r = KLOT__discovery_message_set(m, "_tid", tid);
        if (r != 0)
            return r;
    }
    packet.assign({'S', 'O', 'O', 'D', 2, static_cast<uint8_t>(m->type ? 'R' : 'Q')});
    PacketBuild b{&packet, 0};
    // Appends one property at a time and hands the status back to the walk; a message without
    // properties gives the bare header and status 0.
    KC__dict_foreach(
        &m->properties,
        [](void *key, void *value, void *user) -> int {
            auto *pb = static_cast<PacketBuild *>(user);
            pb->status = klot::sood_append(*pb->packet, static_cast<const char *>(key),
                                           static_cast<const char *>(value));
            return pb->status;
        },
        &b);
    return b.status;
}

/* ---- send operations ---- */

void op_closed(uv_handle_t *handle)
{
    SendOp *op = static_cast<SendOp *>(handle->data);
    const KC__Allocator *allocator = op->allocator;
    // The operation was made by placement new in raw memory, so its vectors are destroyed by hand
    // before the memory is freed. The allocator is read beforehand, because members may not be
    // read after the destructor.
    op->~SendOp();
    KC__allocator_free(allocator, op);
}

// The single way out for an operation that is listed: it leaves the list at once, while its memory
// stays until op_closed. Must not be called with sends in flight, because libuv would still be
// reading the packet.
void op_finish(SendOp *op)
{
    if (op->done)
        return;
    op->done = true;
    if (op->discovery)
        KC__list_remove_by_data(&op->discovery->operations, op);
    uv_close(reinterpret_cast<uv_handle_t *>(&op->timer), op_closed);
}

void op_step(SendOp *op);

// Counts one datagram as done, whether it was sent, failed or was canceled, and the last one of a
// destination moves the operation on. A failed send therefore does not stop the walk.
void op_sent(uv_udp_send_t *req, int status)
{
    SendReq *sr = reinterpret_cast<SendReq *>(req);
    SendOp *op = sr->op;
    const KC__Allocator *allocator = op->allocator;
    KC__allocator_free(allocator, sr);
    op->in_flight--;
    // Destinations include neighbours from the ARP table that may be gone by now, and closing a
    // socket cancels its sends, so these three results are expected and not logged.
    if (status != 0 && status != UV_EHOSTDOWN && status != UV_EHOSTUNREACH &&
        status != UV_ECANCELED && op->discovery)
        KLOT__log_writef(op->discovery->log, 2, "[discovery] got send failure: %s",
                         uv_strerror(status));
    if (op->in_flight == 0)
        op_step(op);
}

void op_pause_done(uv_timer_t *timer)
{
    SendOp *op = static_cast<SendOp *>(timer->data);
    op->timer_pending = false;
    if (op->discovery)
        KLOT__log_writef(op->discovery->log, 5, "[discovery] broadcast op is complete");
    op_finish(op);
}

// Sends the packet to one destination from one socket. If no request can be made or libuv refuses
// it, the socket is skipped for this destination and nothing is counted.
void send_on(SendOp *op, Socket *s, const sockaddr_in *dest)
{
    if (!s)
        return;
    SendReq *sr = static_cast<SendReq *>(KC__allocator_alloc0(op->allocator, sizeof(SendReq)));
    if (!sr)
        return;
    sr->op = op;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(op->packet.data()),
                               static_cast<unsigned>(op->packet.size()));
    if (uv_udp_send(&sr->req, &s->handle, &buf, 1, reinterpret_cast<const sockaddr *>(dest),
                    op_sent) != 0) {
        // After a refusal libuv does not call op_sent, so the request is freed here.
        KC__allocator_free(op->allocator, sr);
        return;
    }
    // Counting after the call is sound because libuv runs the send callback later from the loop,
    // not from within uv_udp_send.
    op->in_flight++;
}

// Called for the first send, from the last send callback of each destination and when discovery
// stops. It either ends a canceled operation or sends to the next destination.
void op_step(SendOp *op)
{
    if (op->done)
        return;
    KLOT__Discovery *d = op->discovery;
    // Three signs of cancelation: discovery deleted, stopped, or stopped and started again since.
    // The generation covers the last case, in which started is true once more.
    if (!d || !d->started || d->generation != op->generation) {
        if (op->in_flight || op->timer_pending) {
            if (d)
                KLOT__log_writef(d->log, 5,
                                 "[discovery] broadcast op canceled, deferring dispose until "
                                 "sends/timers are done");
            if (op->timer_pending) {
                uv_timer_stop(&op->timer);
                op->timer_pending = false;
            }
            // The packet is still being read by libuv. The last op_sent calls this function again
            // and ends the operation then.
            if (op->in_flight)
                return;
        }
        if (d)
            KLOT__log_writef(d->log, 5, "[discovery] broadcast op canceled, deleting it");
        op_finish(op);
        return;
    }
    // Normally one turn: the sends raise in_flight and the loop ends until they are done. If not
    // one send could be started, in_flight stays 0 and the next destination is tried at once.
    while (op->step == 0 && op->in_flight == 0) {
        if (op->next >= op->destinations.size()) {
            op->step = 2;
            op->timer_pending = true;
            // After the last destination the operation stays listed for 15 milliseconds, and
            // op_pause_done then ends it.
            uv_timer_start(&op->timer, op_pause_done, 15, 0);
            return;
        }
        const sockaddr_in *dest = &op->destinations[op->next++];
        for (KC__ListNode *n = d->multicast_send.head; n; n = n->next)
            send_on(op, static_cast<Socket *>(n->data), dest);
        // Each destination gets one datagram from each interface's send socket and one from here:
        // with three interfaces that makes four sends to wait for.
        send_on(op, d->unicast_send, dest);
    }
}

/* ---- pending queries ---- */

void pending_closed(uv_handle_t *handle)
{
    PendingQuery *p = static_cast<PendingQuery *>(handle->data);
    KC__allocator_free(p->allocator, p);
}

// Ends a query's wait. It leaves the list before the close, so a response read from now on can't
// find it, and pending_closed frees it afterwards.
void pending_expired(uv_timer_t *timer)
{
    PendingQuery *p = static_cast<PendingQuery *>(timer->data);
    if (p->discovery)
        KC__list_remove_by_data(&p->discovery->pending, p);
    uv_close(reinterpret_cast<uv_handle_t *>(&p->timer), pending_closed);
}

/* ---- receiving ---- */

void forward_locally(KLOT__Discovery *d, const KLOT__DiscoveryMessage *query,
                     const klot::SoodPacket &packet)
{
    // The source at this point already reflects an accepted reply port, so the forwarded copy
    // names the address that is to be answered.
    const sockaddr_in *from = reinterpret_cast<const sockaddr_in *>(&query->source);
    std::vector<uint8_t> out = {'S', 'O', 'O', 'D', 2, 'Q'};
    char tid[37];
    // For a query that carried no id this is the random one given on reading, so the forwarded
    // copy has an id in any case.
    KC__guid_tostring(&query->transaction_id, tid);
    int r = klot::sood_append(out, "_tid", tid);
    // The id was written just above, so the packet's own is skipped to have it once. The first
    // append that fails stops the rest and the forward is dropped.
    for (const auto &p : packet.properties)
        if (r == 0 && p.first != "_tid")
            r = klot::sood_append(out, p.first, p.second);
    // The copy leaves from a loopback socket, so its source no longer shows who asked. These two
    // properties tell the other endpoints where to answer.
    if (r == 0)
        r = klot::sood_append(out, "_replyaddr", ip4_text(from));
    if (r == 0)
        r = klot::sood_append(out, "_replyport", std::to_string(ntohs(from->sin_port)));
    if (r != 0)
        return;
    // The request comes first so the callback can cast back to the whole. The bytes travel with it
    // because libuv does not copy them and the vector is gone after the return.
    struct Forward {
        uv_udp_send_t req;
        const KC__Allocator *allocator;
        KLOT__Log *log;
        uint8_t bytes[KLOT__DISCOVERY_MAX_PACKET];
    };
    Forward *f = static_cast<Forward *>(KC__allocator_alloc0(d->allocator, sizeof(Forward)));
    if (!f)
        return;
    f->allocator = d->allocator;
    f->log = d->log;
    memcpy(f->bytes, out.data(), out.size());
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(f->bytes), static_cast<unsigned>(out.size()));
    sockaddr_in group;
    uv_ip4_addr(KLOT__DISCOVERY_GROUP, KLOT__DISCOVERY_PORT, &group);
    // The caller has checked that loopback_send is set. The callback uses the log and allocator
    // kept in the struct, not discovery, which may have been deleted in the meantime.
    r = uv_udp_send(&f->req, &d->loopback_send->handle, &buf, 1,
                    reinterpret_cast<const sockaddr *>(&group), [](uv_udp_send_t *req, int status) {
                        Forward *fw = reinterpret_cast<Forward *>(req);
                        if (status != 0 && status != UV_ECANCELED)
                            KLOT__log_writef(fw->log, 1, "[discovery] error sending rebroadcast: %s",
                                             uv_strerror(status));
                        KC__allocator_free(fw->allocator, fw);
                    });
    if (r != 0) {
        KLOT__log_writef(d->log, 1, "[discovery] error sending rebroadcast: %s", uv_strerror(r));
        KC__allocator_free(d->allocator, f);
    }
}

/* A datagram this endpoint forwarded on the local host itself: it is for
 * the other endpoints of the host, and this one has answered the original. */
bool from_own_forward(const KLOT__Discovery *d, const sockaddr_in *from)
{
    if (!d->loopback_send || ntohl(from->sin_addr.s_addr) != INADDR_LOOPBACK)
        return false;
    sockaddr_storage own;
    int len = sizeof own;
    if (uv_udp_getsockname(&d->loopback_send->handle, reinterpret_cast<sockaddr *>(&own), &len) != 0)
        return false;
    return reinterpret_cast<const sockaddr_in *>(&own)->sin_port == from->sin_port;
}

/* True the first time a query to be answered at the message's address is
 * read within the repeat window; remembers it. */
bool first_reading(KLOT__Discovery *d, const KLOT__DiscoveryMessage *m, const std::string &tid,
                   const uint8_t *bytes, size_t length)
{
    char target[KC__SOCKADDR_STRING_SIZE];
    KC__sockaddr_to_string(reinterpret_cast<const sockaddr *>(&m->source), target);
    // The address to answer is part of the key, so two askers with the same id stay apart. Copies
    // of one query that came by different paths name the same address and id, and so count as one.
    std::string key = std::string(target) + '|' +
                      (tid.empty() ? std::string(reinterpret_cast<const char *>(bytes), length) : tid);
    uint64_t now = uv_now(d->loop);
    // Read at 1000 ms, a copy at 1300 is dropped, as 300 is below 500. One at 1550 counts as new:
    // a dropped copy does not extend the window.
    for (const RecentQuery &q : *d->recent)
        if (q.key == key && now - q.at_ms < k_repeat_window_ms)
            return false;
    if (d->recent->size() < k_recent_queries) {
        try {
            // Without memory the query is not remembered but is still answered; a repeat is the
            // smaller harm.
            d->recent->push_back({std::move(key), now});
        } catch (const std::bad_alloc &) {
        }
    } else {
        (*d->recent)[d->recent_next] = {std::move(key), now};
        // Moves round the ring: after index 63, (63 + 1) % 64 is 0 again.
        d->recent_next = (d->recent_next + 1) % k_recent_queries;
    }
    return true;
}

// Turns one datagram into a message and hands it on. The order matters: first the reply address is
// settled, then queries that can't be answered or were already read are dropped, then a query is
// forwarded and the callbacks run. The message is deleted on each way out.
void handle_datagram(KLOT__Discovery *d, const uint8_t *bytes, size_t length, const sockaddr *addr)
{
    klot::SoodPacket packet;
    klot::SoodError e = klot::sood_read(bytes, length, packet);
    // Anything can arrive on the port, so a datagram without a proper header is noted at a low
    // level; damage after the header is reported as a bad packet further down.
    if (e == klot::SoodError::missing_header || e == klot::SoodError::bad_version ||
        e == klot::SoodError::bad_type) {
        KLOT__log_writef(d->log, 4, "%s", klot::sood_error_text(e));
        return;
    }
    if (addr->sa_family != AF_INET) {
        KLOT__log_writef(d->log, 2, "[discovery] ignoring bad packet");
        return;
    }
    KLOT__DiscoveryMessage *m = nullptr;
    // The comparison gives 0 or 1 as the message type, which relies on the query constant being 0
    // and the response constant 1.
    int r = message_alloc(d->allocator, packet.type == 'R', &m);
    if (r != 0) {
        KLOT__log_writef(d->log, 1, "[discovery] failed to create message: %s",
                         KC__status_to_string(r));
        return;
    }
    // Stands unless the packet brings an id of its own, so a response without one matches no
    // pending query.
    KC__guid_init_random(&m->transaction_id);
    memcpy(&m->source, addr, sizeof(sockaddr_in));
    bool bad = e != klot::SoodError::none;
    const sockaddr_in *from = reinterpret_cast<const sockaddr_in *>(addr);
    std::string reply_addr, reply_port, tid_text;
    bool has_reply_addr = false;
    for (const auto &p : packet.properties) {
        if (bad)
            break;
        if (p.first == "_tid") {
            tid_text = p.second;
            // c_str() ends at the first NUL, so an id with one inside would be read as a shorter
            // text; it is refused together with ids that do not parse.
            if (p.second.find('\0') != std::string::npos ||
                KC__guid_init_string(&m->transaction_id, p.second.c_str()) != 0) {
                KLOT__log_writef(d->log, 2, "[discovery] packet has invalid transaction id: '%s'",
                                 p.second.c_str());
                bad = true;
            }
            continue;
        }
        if (p.first == "_replyaddr") {
            has_reply_addr = true;
            reply_addr = p.second;
        } else if (p.first == "_replyport") {
            reply_port = p.second;
        }
        if (p.first.find('\0') != std::string::npos || p.second.find('\0') != std::string::npos)
            continue; /* texts of the packet never hold NULs */
        if (KLOT__discovery_message_set(m, p.first.c_str(), p.second.c_str()) != 0)
            bad = true;
    }
    if (!bad && (has_reply_addr || !reply_port.empty())) {
        /* The answer goes elsewhere only when asked from this host or its own
         * networks, and only to one host of them: otherwise the datagram's
         * source is answered, and the box reflects nothing to third hosts. */
        sockaddr_in target = *from;
        // Judged by the real sender, before any address named in the packet is looked at.
        bool usable = in_own_networks(d, ntohl(from->sin_addr.s_addr));
        if (usable && has_reply_addr) {
            in_addr a;
            if (inet_pton(AF_INET, reply_addr.c_str(), &a) == 1 && in_own_networks(d, ntohl(a.s_addr)) &&
                unicast_host(d, ntohl(a.s_addr)))
                target.sin_addr = a;
            else
                usable = false;
        }
        if (usable && !reply_port.empty()) {
            char *end = nullptr;
            // The whole text must be a number: "9003" is taken, while "0", "70000" and "90x" are
            // not.
            unsigned long port = strtoul(reply_port.c_str(), &end, 10);
            if (end && *end == '\0' && port > 0 && port <= 65535)
                target.sin_port = htons(static_cast<uint16_t>(port));
            else
                usable = false;
        }
        // All or nothing: if either the address or the port is refused, both are ignored and the
        // sender itself is answered.
        if (usable)
            memcpy(&m->source, &target, sizeof target);
    }
    if (!bad && m->type == KLOT__DISCOVERY_QUERY &&
        !unicast_host(d, ntohl(reinterpret_cast<const sockaddr_in *>(&m->source)->sin_addr.s_addr))) {
        /* (the box's own announcements to its loopback among them) */
        KLOT__log_writef(d->log, 4, "[discovery] no answer to a query from %s: not one host's address",
                         ip4_text(from).c_str());
        KLOT__discovery_message_delete(m);
        return;
    }
    // The forward test is needed beside the repeat test: a query without an id is remembered by
    // its bytes, but its forward carries a new id and would look like a new query. It comes first,
    // so own forwards take no place in the ring.
    if (!bad && m->type == KLOT__DISCOVERY_QUERY &&
        (from_own_forward(d, from) || !first_reading(d, m, tid_text, bytes, length))) {
        KLOT__discovery_message_delete(m);
        return;
    }
    // Forwarded copies carry a reply address, so endpoints don't forward them again and a query
    // can't circle on the local host.
    if (!bad && m->type == KLOT__DISCOVERY_QUERY && !has_reply_addr && d->loopback_send)
        forward_locally(d, m, packet);
    if (bad) {
        KLOT__log_writef(d->log, 2, "[discovery] ignoring bad packet");
        KLOT__discovery_message_delete(m);
        return;
    }
    if (m->type == KLOT__DISCOVERY_QUERY) {
        for (KC__ListNode *n = d->callbacks.head; n;) {
            // Read before the call, so a callback may remove its own registration. Removing the
            // one after it would leave this pointer dangling.
            KC__ListNode *next = n->next;
            Callback *c = static_cast<Callback *>(n->data);
            c->callback(d, m, c->user);
            n = next;
        }
    } else {
        for (KC__ListNode *n = d->pending.head; n;) {
            KC__ListNode *next = n->next;
            PendingQuery *p = static_cast<PendingQuery *>(n->data);
            // Matching by id alone: a response may come from any address and on any of the
            // sockets, as long as it repeats the query's id.
            if (KC__guid_equals(&p->transaction_id, &m->transaction_id))
                p->callback(d, m, p->user);
            n = next;
        }
    }
    // The message was lent to the callbacks for the length of the call; what they need later they
    // must copy.
    KLOT__discovery_message_delete(m);
}

// The one read callback of all discovery sockets. Errors, empty reads and reads on a closed socket
// fall through to the free at the end.
void receive(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr,
             unsigned flags)
{
    Socket *s = static_cast<Socket *>(handle->data);
    KLOT__Discovery *d = s->discovery;
    if (d && nread == UV_ECANCELED) {
        /* a canceled receive */
    } else if (d && (flags & UV_UDP_PARTIAL)) {
        KLOT__log_writef(d->log, 2, "[discovery] discarding partial packet");
    } else if (d && nread > 0 && addr) {
        handle_datagram(d, reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread),
                        addr);
    }
    // Runs on each path, as each read got its own buffer. The socket is still valid even if a
    // callback stopped discovery, because its memory goes in a later close callback.
    KC__allocator_free(s->allocator, buf->base);
}

} // namespace

extern "C" {

// Opens nothing yet: sockets come with KLOT__discovery_start. The loop and log are borrowed and
// must outlive the object.
int KLOT__discovery_new(const KC__Allocator *allocator, KLOT__Log *log, uv_loop_t *loop,
                        KLOT__Discovery **out)
{
    *out = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *d = static_cast<KLOT__Discovery *>(KC__allocator_alloc0(allocator, sizeof(KLOT__Discovery)));
    if (!d)
        return KC__STATUS_OUT_OF_MEMORY;
    // The nothrow form returns null instead of throwing, so running out of memory ends as a status
    // code for the C callers.
    d->subnets = new (std::nothrow) std::vector<Subnet>();
    d->recent = new (std::nothrow) std::vector<RecentQuery>();
    if (!d->subnets || !d->recent) {
        delete d->subnets;
        delete d->recent;
        KC__allocator_free(allocator, d);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    d->allocator = allocator;
    d->log = log;
    d->loop = loop;
    KC__list_init(&d->multicast_recv, allocator);
    KC__list_init(&d->multicast_send, allocator);
    KC__list_init(&d->callbacks, allocator);
    KC__list_init(&d->operations, allocator);
    KC__list_init(&d->pending, allocator);
    *out = d;
    return 0;
}

// Reads the current addresses and opens sockets for them, so a network change needs a stop and a
// new start. A failing interface is tolerated, while the unicast pair is required.
int KLOT__discovery_start(KLOT__Discovery *d)
{
    if (d->started)
        return KLOT__DISCOVERY_START_STATUS_ALREADY_RUNNING;
    KLOT__log_writef(d->log, 3, "[discovery] starting");
    d->started = true;
    d->generation++;
    // Networks of an earlier start must not count as own any more, or answers could be directed
    // into a network the box has left.
    d->subnets->clear();

    uv_interface_address_t *ifaces = nullptr;
    int count = 0;
    int r = uv_interface_addresses(&ifaces, &count);
    if (r != 0) {
        KLOT__log_writef(d->log, 1, "uv_interface_addresses failed: %s", uv_strerror(r));
        d->started = false;
        return KLOT__DISCOVERY_STATUS_NETWORK_ERROR;
    }
    /* Two sockets for each address discovery listens on, so at most
     * k_endpoint_discovery_interfaces of them, the loopback's first (it
     * carries the box's own queries), the others in the kernel's order;
     * replies still go to every network the box is on. */
    int listened = 0, ipv4 = 0;
    // Pass 0 takes the internal addresses and pass 1 the rest: eth0, lo, eth1 are opened as lo,
    // eth0, eth1. The loopback socket thus gets its place before the limit is reached.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < count; i++) {
            if (ifaces[i].address.address4.sin_family != AF_INET || bool(ifaces[i].is_internal) != (pass == 0))
                continue;
            ipv4++;
            // Recorded for addresses beyond the limit too, since the list decides which askers are
            // local, not which interfaces are listened on.
            d->subnets->push_back({ntohl(ifaces[i].address.address4.sin_addr.s_addr),
                                   ntohl(ifaces[i].netmask.netmask4.sin_addr.s_addr)});
            if (listened < fd_budget::k_endpoint_discovery_interfaces) {
                listened++;
                open_interface(d, ifaces[i]);
            }
        }
    uv_free_interface_addresses(ifaces, count);
    if (listened < ipv4)
        KLOT__log_writef(d->log, 2, "[discovery] listening on %d of %d interface addresses", listened, ipv4);

    int err = 0;
    d->unicast_send = open_socket(d, "unicast", 0, false, &err);
    // This socket sends answers and also a copy of each query, so it reads as well: responses
    // return to its port.
    if (!d->unicast_send || socket_options(&d->unicast_send->handle, nullptr, d->log, "unicast") != 0 ||
        uv_udp_recv_start(&d->unicast_send->handle, alloc_buffer, receive) != 0)
        goto fail;
    d->unicast_recv = open_socket(d, "unicast", KLOT__DISCOVERY_PORT, true, &err);
    // When the port can't be had, any free port is taken instead, so the start still succeeds.
    if (!d->unicast_recv) {
        KLOT__log_writef(d->log, 2,
                         "couldn't bind to 9003. someone else has it. Counting on localhost "
                         "rebroadcasts.");
        d->unicast_recv = open_socket(d, "unicast", 0, false, &err);
    }
    if (!d->unicast_recv ||
        socket_options(&d->unicast_recv->handle, nullptr, d->log, "unicast") != 0 ||
        uv_udp_recv_start(&d->unicast_recv->handle, alloc_buffer, receive) != 0)
        goto fail;
    KLOT__log_writef(d->log, 3, "[discovery] unicast socket is bound to %s",
                     bound_text(d->unicast_recv).c_str());
    return 0;
// Brings the object back to the stopped state, so that a later start can try again from nothing.
fail:
    close_all(d);
    d->started = false;
    return KLOT__DISCOVERY_STATUS_NETWORK_ERROR;
}

// Closes the sockets and cancels the running operations, but keeps callbacks and pending queries,
// so registrations survive a stop and a start.
int KLOT__discovery_stop(KLOT__Discovery *d)
{
    if (!d->started)
        return KLOT__DISCOVERY_STOP_STATUS_NOT_RUNNING;
    KLOT__log_writef(d->log, 3, "[discovery] stopping");
    KLOT__log_writef(d->log, 4, "closing multicast");
    KLOT__log_writef(d->log, 4, "[discovery] closing unicast send socket");
    KLOT__log_writef(d->log, 4, "[discovery] closing unicast recv socket");
    close_all(d);
    d->started = false;
    // Raised before the walk below, and it also marks operations that end later, after discovery
    // may have been started again.
    d->generation++;
    /* Running operations see the new generation at their next step. */
    for (KC__ListNode *n = d->operations.head; n;) {
        // op_step may take the operation out of the list, so the next node is read first.
        KC__ListNode *next = n->next;
        SendOp *op = static_cast<SendOp *>(n->data);
        // An operation in its closing pause is ended here. One with sends in flight is left to
        // their callbacks, which come with UV_ECANCELED now that the sockets are closing.
        if (op->in_flight == 0)
            op_step(op);
        n = next;
    }
    return 0;
}

// Accepts null, and stops a running discovery first. Operations and pending queries can outlast
// the object, so each has its link to it cut and frees itself with its own allocator copy.
void KLOT__discovery_delete(KLOT__Discovery *d)
{
    if (!d)
        return;
    if (d->started)
        KLOT__discovery_stop(d);
    while (d->operations.count) {
        SendOp *op = static_cast<SendOp *>(KC__list_shift(&d->operations));
        op->discovery = nullptr;
        // With sends still in flight the close is left to the last op_sent, which finds no
        // discovery and ends the operation.
        if (op->in_flight == 0 && !op->done) {
            op->done = true;
            uv_close(reinterpret_cast<uv_handle_t *>(&op->timer), op_closed);
        }
    }
    while (d->pending.count) {
        PendingQuery *p = static_cast<PendingQuery *>(KC__list_shift(&d->pending));
        p->discovery = nullptr;
        // Closing the timer also cancels it, so the query's callback is not called for a wait that
        // was cut short.
        uv_close(reinterpret_cast<uv_handle_t *>(&p->timer), pending_closed);
    }
    while (d->callbacks.count)
        KC__allocator_free(d->allocator, KC__list_shift(&d->callbacks));
    KC__list_destroy(&d->multicast_recv);
    KC__list_destroy(&d->multicast_send);
    KC__list_destroy(&d->callbacks);
    delete d->subnets;
    delete d->recent;
    KC__allocator_free(d->allocator, d);
}

// The same pair may be added more than once and is then called as often. The user pointer is kept
// as it is and must stay valid until the pair is removed.
int KLOT__discovery_add_message_callback(KLOT__Discovery *d, KLOT__DiscoveryMessageCallback cb,
                                         void *user)
{
    Callback *c = static_cast<Callback *>(KC__allocator_alloc0(d->allocator, sizeof(Callback)));
    if (!c)
        return KC__STATUS_OUT_OF_MEMORY;
    c->callback = cb;
    c->user = user;
    if (!KC__list_push(&d->callbacks, c)) {
        KC__allocator_free(d->allocator, c);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    return 0;
}

// Removes the first entry in which both callback and user match. The result is a count, not a
// status: 1 for removed, 0 for not found.
int KLOT__discovery_remove_message_callback(KLOT__Discovery *d, KLOT__DiscoveryMessageCallback cb,
                                            void *user)
{
    for (KC__ListNode *n = d->callbacks.head; n; n = n->next) {
        Callback *c = static_cast<Callback *>(n->data);
        if (c->callback == cb && c->user == user) {
            KC__list_remove(&d->callbacks, n);
            KC__allocator_free(d->allocator, c);
            return 1;
        }
    }
    return 0;
}

int KLOT__discovery_message_new(const KC__Allocator *allocator, KLOT__DiscoveryMessage **out)
{
    *out = nullptr;
    int r = message_alloc(allocator, KLOT__DISCOVERY_QUERY, out);
    // A new id for each message, so the responses to two queries can be told apart.
    if (r == 0)
        KC__guid_init_random(&(*out)->transaction_id);
    return r;
}

// The address to answer and the id are copied, so the response does not depend on the query's
// lifetime.
int KLOT__discovery_message_new_response(const KC__Allocator *allocator,
                                         const KLOT__DiscoveryMessage *query,
                                         KLOT__DiscoveryMessage **out)
{
    *out = nullptr;
    int r = message_alloc(allocator, KLOT__DISCOVERY_RESPONSE, out);
    if (r == 0) {
        (*out)->source = query->source;
        (*out)->transaction_id = query->transaction_id;
    }
    return r;
}

int KLOT__discovery_message_set(KLOT__DiscoveryMessage *m, const char *key, const char *value)
{
    // A null value means removal, and removing a key that is not there is no error to the caller.
    if (!value) {
        KC__dict_remove(&m->properties, key);
        return 0;
    }
    // Copies made with the message's allocator, because the dictionary takes ownership; the caller
    // keeps its own texts.
    char *k = KC__allocator_strdup(m->allocator, key);
    char *v = KC__allocator_strdup(m->allocator, value);
    if (!k || !v) {
        KC__allocator_free(m->allocator, k);
        KC__allocator_free(m->allocator, v);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    return KC__dict_insert(&m->properties, k, v);
}

// The text belongs to the message: it must not be freed, and it is gone once the key is replaced
// or the message deleted.
const char *KLOT__discovery_message_get(const KLOT__DiscoveryMessage *m, const char *key)
{
    return static_cast<const char *>(KC__dict_lookup(&m->properties, key));
}

const struct sockaddr *KLOT__discovery_message_get_source_addr(const KLOT__DiscoveryMessage *m)
{
    return reinterpret_cast<const sockaddr *>(&m->source);
}

const struct sockaddr *KLOT__discovery_message_get_dest_addr(const KLOT__DiscoveryMessage *m)
{
    return reinterpret_cast<const sockaddr *>(&m->dest);
}

void KLOT__discovery_message_delete(KLOT__DiscoveryMessage *m)
{
    if (!m)
        return;
    KC__dict_destroy(&m->properties);
    KC__allocator_free(m->allocator, m);
}

void KLOT__discovery_message_append_to_string(const KLOT__DiscoveryMessage *m, KC__String *s)
{
    // For logs only; nothing parses this text back, so quotes inside values are not escaped.
    char tid[37];
    KC__guid_tostring(&m->transaction_id, tid);
    const char *type = m->type == KLOT__DISCOVERY_QUERY      ? "QUERY"
                       : m->type == KLOT__DISCOVERY_RESPONSE ? "RESPONSE"
                                                             : "INVALID";
    KC__string_append_printf(s, "DiscoveryMessage[type=%s, transactionid=%s, Data={ ", type, tid);
    KC__dict_foreach(
        &m->properties,
        [](void *key, void *value, void *user) -> int {
            KC__string_append_printf(static_cast<KC__String *>(user), "\"%s\": \"%s\", ",
                                     static_cast<const char *>(key),
                                     static_cast<const char *>(value));
            return 0;
        },
        s);
    KC__string_append(s, " } ]");
}

// Sends one datagram to the address held in the message. It returns once the send is queued; a
// later failure is only logged.
int KLOT__discovery_respond(KLOT__Discovery *d, KLOT__DiscoveryMessage *m)
{
    std::vector<uint8_t> packet;
    int r = message_to_packet(m, packet, true);
    if (r != 0)
        return r;
    // Null while discovery is stopped, so an answer is refused rather than queued.
    if (!d->unicast_send)
        return KLOT__DISCOVERY_STATUS_NETWORK_ERROR;
    const sockaddr_in *to = reinterpret_cast<const sockaddr_in *>(&m->source);
    // Checked here too, since a response can be made outside the receive path, where the query's
    // address was already tested.
    if (to->sin_family != AF_INET || !unicast_host(d, ntohl(to->sin_addr.s_addr))) {
        KLOT__log_writef(d->log, 1, "[discovery] error sending response: %s", "not one host's address");
        return KLOT__DISCOVERY_STATUS_NETWORK_ERROR;
    }
    // Owns the request and the bytes until the send callback, so the caller may delete its message
    // right after the call. The request must stay the first member for the cast.
    struct Reply {
        uv_udp_send_t req;
        const KC__Allocator *allocator;
        KLOT__Log *log;
        uint8_t bytes[KLOT__DISCOVERY_MAX_PACKET];
    };
    Reply *rp = static_cast<Reply *>(KC__allocator_alloc0(d->allocator, sizeof(Reply)));
    if (!rp)
        return KC__STATUS_OUT_OF_MEMORY;
    rp->allocator = d->allocator;
    rp->log = d->log;
    memcpy(rp->bytes, packet.data(), packet.size());
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(rp->bytes), static_cast<unsigned>(packet.size()));
    r = uv_udp_send(&rp->req, &d->unicast_send->handle, &buf, 1,
                    reinterpret_cast<const sockaddr *>(&m->source), [](uv_udp_send_t *req, int status) {
                        Reply *x = reinterpret_cast<Reply *>(req);
                        if (status != 0 && status != UV_ECANCELED)
                            KLOT__log_writef(x->log, 1, "[discovery] error sending response: %s",
                                             uv_strerror(status));
                        KC__allocator_free(x->allocator, x);
                    });
    if (r != 0) {
        KLOT__log_writef(d->log, 1, "[discovery] error sending response: %s", uv_strerror(r));
        // A refused send gets no callback, so the reply is freed here.
        KC__allocator_free(d->allocator, rp);
        return KLOT__DISCOVERY_STATUS_NETWORK_ERROR;
    }
    return 0;
}

// Builds the packet and the destination list once, registers the wait for answers if a callback is
// given, and starts the first send. The message is not kept, so the caller still owns it.
int KLOT__discovery_query(KLOT__Discovery *d, KLOT__DiscoveryMessage *m,
                          KLOT__DiscoveryMessageCallback callback, void *user)
{
    std::vector<uint8_t> packet;
    int r = message_to_packet(m, packet, true);
    if (r != 0)
        return r;
    SendOp *op = static_cast<SendOp *>(KC__allocator_alloc0(d->allocator, sizeof(SendOp)));
    if (!op)
        return KC__STATUS_OUT_OF_MEMORY;
    // The allocator gave raw memory; the vectors inside need their constructors, whose counterpart
    // is the explicit destructor call in op_closed.
    new (op) SendOp();
    op->discovery = d;
    op->allocator = d->allocator;
    op->packet = std::move(packet);
    op->generation = d->generation;
    sockaddr_in a;
    uv_ip4_addr(KLOT__DISCOVERY_GROUP, KLOT__DISCOVERY_PORT, &a);
    op->destinations.push_back(a);
    uv_ip4_addr("127.0.0.1", KLOT__DISCOVERY_PORT, &a);
    op->destinations.push_back(a);
    sockaddr_in *arp = nullptr;
    int arp_count = 0;
    // Known neighbours are asked one by one, which also reaches hosts that multicast doesn't. The
    // table is an extra: if it can't be read, the query goes out without it.
    if (KC__get_arp_ips(d->allocator, &arp, &arp_count) == 0 && arp) {
        for (int i = 0; i < arp_count; i++) {
            a = arp[i];
            a.sin_port = htons(KLOT__DISCOVERY_PORT);
            op->destinations.push_back(a);
        }
        KC__allocator_free(d->allocator, arp);
    }
    uv_interface_address_t *ifaces = nullptr;
    int count = 0;
    if (uv_interface_addresses(&ifaces, &count) == 0) {
        for (int i = 0; i < count; i++) {
            if (ifaces[i].is_internal || ifaces[i].address.address4.sin_family != AF_INET)
                continue;
            a = ifaces[i].address.address4;
            a.sin_addr.s_addr |= ~ifaces[i].netmask.netmask4.sin_addr.s_addr;
            a.sin_port = htons(KLOT__DISCOVERY_PORT);
            op->destinations.push_back(a);
        }
        uv_free_interface_addresses(ifaces, count);
    }
    // From here on the operation may not be freed directly, as the loop knows its timer; a failed
    // push therefore closes the timer and leaves the memory to op_closed.
    uv_timer_init(d->loop, &op->timer);
    op->timer.data = op;
    if (!KC__list_push(&d->operations, op)) {
        op->done = true;
        uv_close(reinterpret_cast<uv_handle_t *>(&op->timer), op_closed);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    if (callback) {
        PendingQuery *p =
            static_cast<PendingQuery *>(KC__allocator_alloc0(d->allocator, sizeof(PendingQuery)));
        if (p) {
            p->discovery = d;
            p->allocator = d->allocator;
            p->callback = callback;
            p->user = user;
            // A copy, because the message may be deleted while the query is still waiting for its
            // answers.
            p->transaction_id = m->transaction_id;
            uv_timer_init(d->loop, &p->timer);
            p->timer.data = p;
            // The wait lasts 10000 milliseconds and is not repeated. It is separate from the send
            // operation, which ends much sooner.
            if (KC__list_push(&d->pending, p))
                uv_timer_start(&p->timer, pending_expired, 10000, 0);
            else
                uv_close(reinterpret_cast<uv_handle_t *>(&p->timer), pending_closed);
        }
    }
    // Makes the first sends within this call. If discovery is not started, the operation is
    // canceled right here and the function still returns 0.
    op_step(op);
    return 0;
}

int KLOT__discovery_broadcast(KLOT__Discovery *d, KLOT__DiscoveryMessage *m)
{
    // Without a callback no wait is registered, so responses to this message's id find no taker.
    return KLOT__discovery_query(d, m, nullptr, nullptr);
}

} // extern "C"
