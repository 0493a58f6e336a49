/*
 * render_events.cc - the renderer's own eventing: the subscriptions that
 * come through the front of the HTTP port, and the sender of their events.
 *
 * The stack sends every event, and every discovery answer, from one small
 * pool of threads and waits half a minute on each callback, so a few
 * subscribers that accept and never answer would hold every event and
 * every search answer of the box. Here each subscription has at most one
 * NOTIFY in flight, sent by one thread that polls them all, and each has
 * k_notify_ms to be connected, sent and answered: a mute subscriber delays
 * nothing but its own events.
 *
 * Subscriptions are bounded in number (k_max_subscriptions in all, shared
 * among the subscribers' addresses by the accounting of peers: one
 * address holds k_max_per_peer at most; at the bound a new subscriber
 * takes the place of the oldest subscription whose last NOTIFY was not
 * taken, else one gives way by the accounting's rule: one that has taken
 * no NOTIFY yet before one that takes them, and one that takes them only
 * to an address holding two fewer of that service's subscriptions (a
 * control point holds one for each service it uses: holding several is
 * no sign of a crowd); when subscribers that take their NOTIFYs hold
 * every place, one a service each, the newcomer is answered 503 and
 * nobody's subscription is broken) and in
 * life (k_max_timeout_s, never infinite). The callback must name the
 * subscriber's own address, the one its SUBSCRIBE came from: events go
 * nowhere else (not to loopback, the box itself, a group or a third
 * host). Event bodies are shared between
 * subscribers; each queues k_queue events at most, and all bodies held at
 * once stay within k_body_budget bytes.
 *
 * The front's thread, which answers SUBSCRIBE, never waits for a service's
 * mutex (an action may hold it a while): a new subscriber's current values
 * are read by the sender, when the mutex is free, before its first NOTIFY.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fd_budget.h"
#include "net_util.h"
#include "peer_table.h"
#include "refusal_log.h"
#include "render_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/* Subscriptions at once, in all (the eventing's share of the daemon's
 * descriptors: one each while a NOTIFY is in flight) and of one peer
 * address. */
constexpr size_t k_max_subscriptions = fd_budget::k_event_subscriptions;
constexpr size_t k_max_per_peer = 32;
/* The longest life a subscription is granted, and what one that names
 * none (or "infinite") gets. */
constexpr long k_max_timeout_s = RENDER_MAX_SUBSCRIPTION_S;
/* A NOTIFY must be connected, sent and answered within this: room for a
 * slow control point, and a mute one costs only its own events. */
constexpr int k_notify_ms = 5000;
/* Events one subscriber may have waiting; the oldest goes beyond. */
constexpr size_t k_queue = 8;
/* How soon the current values of a new subscriber are asked for again
 * while its service's mutex is busy. */
constexpr int k_first_retry_ms = 10;
/* Bytes of event bodies held at once. */
constexpr size_t k_body_budget = 8 * 1024 * 1024;
/* The bytes of a subscriber's answer that are read. */
constexpr size_t k_answer_max = 4096;
/* A callback path's length at most. */
constexpr size_t k_path_max = 512;
/* After a failed wait (out of memory or descriptors), the sender rests
 * this long; a NOTIFY that could not have a socket is tried again after
 * as long. */
constexpr int k_wait_rest_ms = 100;

std::atomic<size_t> g_body_bytes{0};

/* An event's body, shared by the subscribers it goes to. */
struct Body {
    explicit Body(std::string t) : text(std::move(t)) { g_body_bytes.fetch_add(text.size()); }
    ~Body()
    {
        g_body_bytes.fetch_sub(text.size());
        render_memory_note(text.size());
    }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
    const std::string text;
};
using BodyRef = std::shared_ptr<const Body>;

struct Subscription {
    std::string sid;
    const render_service *service = nullptr;
    sockaddr_storage peer{};      /* the callback's address and port */
    socklen_t peer_len = 0;
    tq58::PeerKey peer_key;       /* the subscriber's address */
    tq58::PeerTable::Place place = 0; /* its place among the subscriptions */
    std::string host;             /* HOST of each NOTIFY */
    std::string path;
    Clock::time_point expires;
    uint32_t seq = 0;
    /* The current values are still to be read: the sender reads them when
     * the service's mutex is free, never the front. */
    bool first_pending = true;
    bool mute = false;            /* its last NOTIFY was not taken */
    std::deque<BodyRef> queue;
    /* The NOTIFY in flight: fd >= 0. */
    int fd = -1;
    /* No socket could be had for the next NOTIFY (out of descriptors or
     * memory for the moment): it is tried again from then on. */
    Clock::time_point socket_retry{};
    bool connected = false;
    std::string out;
    size_t sent = 0;
    std::string answer;
    Clock::time_point deadline;
};

/* The subscribers' shares. A subscription has done the door's work while
 * it takes its NOTIFYs (each one taken marks it anew; one not taken
 * unmarks it), so at the bound one that takes none goes first, and of
 * those that do, the one that took none for the longest. A subscription's
 * kind is its service. One at its share is refused, alone too: its own
 * subscriptions stand. */
tq58::PeerTable g_places(tq58::PeerTable::shared(k_max_subscriptions, k_max_per_peer, false, true));

std::mutex g_mutex; /* everything below */
std::vector<std::unique_ptr<Subscription>> g_subs;
std::thread g_sender;
bool g_running = false;
std::atomic<bool> g_stop{false};
int g_wake = -1;
/* The last snapshot of each service, reused while the state is the same. */
std::vector<std::pair<const render_service *, BodyRef>> g_snapshots;
render_events_stats g_stats;

void wake()
{
    uint64_t one = 1;
    if (g_wake >= 0) {
        ssize_t n = write(g_wake, &one, sizeof one);
        (void)n;
    }
}

std::string property_set(const std::vector<std::string> &names, const std::vector<std::string> &values)
{
    std::string body = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\n";
    for (size_t i = 0; i < names.size(); i++)
        body += "<e:property>\n<" + names[i] + ">" + values[i] + "</" + names[i] + ">\n</e:property>\n";
    body += "</e:propertyset>\n\n";
    return body;
}

std::string new_sid()
{
    unsigned char b[16] = {0};
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        std::memcpy(b, &t, sizeof t);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text,
                  "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

/* An IPv4-mapped IPv6 address as the IPv4 one it is. */
void unmap(sockaddr_storage &a, socklen_t &len)
{
    if (a.ss_family != AF_INET6)
        return;
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6->sin6_port;
    std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    std::memset(&a, 0, sizeof a);
    std::memcpy(&a, &v4, sizeof v4);
    len = sizeof v4;
}

/* An address no event may go to whoever asks: unspecified, loopback,
 * multicast, broadcast (the limited one, or either form of one of a subnet
 * of the box). */
bool never_callback(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET) {
        uint32_t v = ntohl(reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr);
        if (v == 0 || (v >> 24) == 127 || (v >> 28) == 0xe || v == 0xffffffffu || (v >> 28) == 0xf)
            return true;
        bool broadcast = false;
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return true;
        for (ifaddrs *i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_netmask && i->ifa_addr->sa_family == AF_INET) {
                uint32_t mask = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
                uint32_t net = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
                if (ipv4_subnet_broadcast(v, net, mask))
                    broadcast = true;
            }
        freeifaddrs(list);
        return broadcast;
    }
    if (a.ss_family == AF_INET6) {
        const in6_addr &v = reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&v) || IN6_IS_ADDR_LOOPBACK(&v) || IN6_IS_ADDR_MULTICAST(&v) ||
               IN6_IS_ADDR_V4MAPPED(&v);
    }
    return true;
}

render_service *service_of_event_url(const std::string &path)
{
    render_service *all[] = {avt_service(), rcs_service(), cm_service()};
    for (render_service *s : all)
        if (path == s->event_url)
            return s;
    return nullptr;
}

/* "Second-N" to N held within 1 .. k_max_timeout_s; anything else (none,
 * "infinite", unreadable) is the maximum. */
long granted_timeout(const std::string &text)
{
    if (text.size() > 7 && strncasecmp(text.c_str(), "Second-", 7) == 0) {
        long n = 0;
        size_t i = 7;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            n = std::min<long>(n * 10 + (text[i] - '0'), k_max_timeout_s);
        if (i == text.size() && i > 7)
            return std::max<long>(n, 1);
    }
    return k_max_timeout_s;
}

void send_small(int fd, const std::string &text)
{
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
}

void answer_status(int fd, int status, const char *reason)
{
    send_small(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nDATE: " + render_http_date() +
                       "\r\nSERVER: " + render_server_text() + "\r\nCONTENT-LENGTH: 0\r\nConnection: close\r\n\r\n");
}

void answer_subscribed(int fd, const Subscription &s, long timeout)
{
    send_small(fd, "HTTP/1.1 200 OK\r\nDATE: " + render_http_date() + "\r\nSERVER: " + render_server_text() +
                       "\r\nCONTENT-LENGTH: 0\r\nSID: " + s.sid + "\r\nTIMEOUT: Second-" +
                       std::to_string(timeout) + "\r\nConnection: close\r\n\r\n");
}

/* Queues an event for one subscriber, under g_mutex. */
void enqueue(Subscription &s, const BodyRef &body)
{
    // The first (in flight, or the initial event) stays; the oldest after it goes.
    while (s.queue.size() >= k_queue) {
        s.queue.erase(s.queue.begin() + (s.queue.size() > 1 ? 1 : 0));
        g_stats.dropped++;
    }
    s.queue.push_back(body);
}

/* Frees room for `more` bytes of bodies by dropping the waiting events of
 * subscribers that lag, longest backlog first and its oldest event first,
 * as the queue's own bound does (the newest state is what a lagging
 * subscriber still needs); false when it cannot. */
bool make_body_room(size_t more)
{
    while (g_body_bytes.load() + more > k_body_budget) {
        Subscription *longest = nullptr;
        size_t longest_waiting = 0;
        for (auto &s : g_subs) {
            size_t waiting = s->queue.size() - (s->fd >= 0 ? 1 : 0);
            if (waiting > longest_waiting) {
                longest = s.get();
                longest_waiting = waiting;
            }
        }
        if (!longest)
            return false;
        // As in enqueue: the first (in flight, or the initial event) stays.
        longest->queue.erase(longest->queue.begin() + (longest->queue.size() > 1 ? 1 : 0));
        g_stats.dropped++;
    }
    return true;
}

/* The callback of a SUBSCRIBE: the first URL of the list that names the
 * peer's own address. */
bool pick_callback(const std::string &list, const sockaddr_storage &peer, Subscription *s)
{
    for (size_t at = list.find('<'); at != std::string::npos; at = list.find('<', at + 1)) {
        size_t close = list.find('>', at);
        if (close == std::string::npos)
            return false;
        std::string url = list.substr(at + 1, close - at - 1);
        if (url.compare(0, 7, "http://") != 0)
            continue;
        size_t slash = url.find('/', 7);
        std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        std::string path = slash == std::string::npos ? "/" : url.substr(slash);
        if (path.size() > k_path_max)
            continue;
        bool clean = true;
        for (unsigned char c : path)
            clean = clean && c > 0x20 && c < 0x7f;
        if (!clean)
            continue;
        std::string host, port = "80";
        if (!authority.empty() && authority[0] == '[') {
            size_t end = authority.find(']');
            if (end == std::string::npos)
                continue;
            host = authority.substr(1, end - 1);
            if (end + 1 < authority.size()) {
                if (authority[end + 1] != ':')
                    continue;
                port = authority.substr(end + 2);
            }
        } else {
            size_t colon = authority.find(':');
            host = authority.substr(0, colon);
            if (colon != std::string::npos)
                port = authority.substr(colon + 1);
        }
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            continue;
        long p = std::atol(port.c_str());
        if (p < 1 || p > 65535)
            continue;
        sockaddr_storage a{};
        socklen_t len = 0;
        if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in &>(a).sin_addr) == 1) {
            a.ss_family = AF_INET;
            reinterpret_cast<sockaddr_in &>(a).sin_port = htons(static_cast<uint16_t>(p));
            len = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6 &>(a).sin6_addr) == 1) {
            a.ss_family = AF_INET6;
            reinterpret_cast<sockaddr_in6 &>(a).sin6_port = htons(static_cast<uint16_t>(p));
            // A link-local callback is reached over the link the SUBSCRIBE came by.
            reinterpret_cast<sockaddr_in6 &>(a).sin6_scope_id =
                reinterpret_cast<const sockaddr_in6 &>(peer).sin6_scope_id;
            len = sizeof(sockaddr_in6);
            unmap(a, len);
        } else {
            continue; // names are not looked up: only the peer's own address is taken
        }
        if (!render_callback_allowed(a, peer))
            continue;
        s->peer = a;
        s->peer_len = len;
        s->host = authority;
        s->path = path;
        return true;
    }
    return false;
}

/* The current values a new subscriber is sent, as one shared body: the
 * last one made for the service when nothing has changed since. Under
 * g_mutex; null while the service's mutex is held elsewhere (asked again
 * shortly) or when no room is left for the body. */
BodyRef snapshot(render_service *svc, bool *busy)
{
    std::vector<std::string> names, values;
    *busy = !render_subscription_values_now(svc, &names, &values);
    if (*busy)
        return nullptr;
    std::string text = property_set(names, values);
    for (auto &[service, body] : g_snapshots)
        if (service == svc && body && body->text == text)
            return body;
    if (!make_body_room(text.size()))
        return nullptr;
    auto body = std::make_shared<const Body>(std::move(text));
    bool found = false;
    for (auto &[service, kept] : g_snapshots)
        if (service == svc) {
            kept = body;
            found = true;
        }
    if (!found)
        g_snapshots.emplace_back(svc, body);
    return body;
}

void subscribe(int fd, const std::string &head, render_service *svc, const sockaddr_storage &peer)
{
    std::string sid, callback, nt, timeout_text;
    bool has_sid = render_header(head, "SID", &sid);
    bool has_callback = render_header(head, "CALLBACK", &callback);
    bool has_nt = render_header(head, "NT", &nt);
    render_header(head, "TIMEOUT", &timeout_text);
    long timeout = granted_timeout(timeout_text);
    if (has_sid && (has_callback || has_nt)) {
        answer_status(fd, 400, "Bad Request");
        return;
    }
    if (has_sid) {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto &s : g_subs)
            if (s->sid == sid && s->service == svc && s->peer_key == tq58::peer_key(peer)) {
                s->expires = Clock::now() + std::chrono::seconds(timeout);
                answer_subscribed(fd, *s, timeout);
                g_stats.renewed++;
                return;
            }
        answer_status(fd, 412, "Precondition Failed");
        g_stats.refused++;
        return;
    }
    auto s = std::make_unique<Subscription>();
    if (!has_nt || nt != "upnp:event" || !has_callback || !pick_callback(callback, peer, s.get())) {
        answer_status(fd, 412, "Precondition Failed");
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stats.refused++;
        return;
    }
    s->sid = new_sid();
    s->service = svc;
    s->peer_key = tq58::peer_key(peer);
    s->expires = Clock::now() + std::chrono::seconds(timeout);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // At the bound, a subscriber that takes no NOTIFY loses its place
        // first.
        for (auto it = g_subs.begin(); g_subs.size() >= k_max_subscriptions && it != g_subs.end(); ++it)
            if ((*it)->mute && g_places.take_away((*it)->place)) {
                if ((*it)->fd >= 0)
                    close((*it)->fd);
                g_subs.erase(it);
                g_stats.displaced++;
                break;
            }
        auto seat = g_places.admit(s->peer_key, Clock::now(), reinterpret_cast<tq58::PeerTable::Kind>(svc));
        if (!seat.place) {
            answer_status(fd, 503, "Service Unavailable");
            g_stats.refused++;
            static tq58::RefusalLog refusals;
            if (const auto n = refusals.count())
                std::fprintf(stderr, "eventing: no place for a subscription (503); %llu refused since the last such line\n",
                             static_cast<unsigned long long>(*n));
            return;
        }
        s->place = seat.place;
        for (auto it = g_subs.begin(); seat.displaced && it != g_subs.end(); ++it)
            if ((*it)->place == seat.displaced) {
                if ((*it)->fd >= 0)
                    close((*it)->fd);
                g_subs.erase(it);
                g_stats.displaced++;
                break;
            }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_running) {
        g_places.release(s->place);
        answer_status(fd, 500, "Internal Server Error");
        g_stats.refused++;
        return;
    }
    answer_subscribed(fd, *s, timeout);
    g_subs.push_back(std::move(s));
    g_stats.accepted++;
    wake();
}

void unsubscribe(int fd, const std::string &head, render_service *svc, const sockaddr_storage &peer)
{
    std::string sid, other;
    if (render_header(head, "CALLBACK", &other) || render_header(head, "NT", &other)) {
        answer_status(fd, 400, "Bad Request");
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (render_header(head, "SID", &sid))
        for (auto it = g_subs.begin(); it != g_subs.end(); ++it)
            if ((*it)->sid == sid && (*it)->service == svc && (*it)->peer_key == tq58::peer_key(peer)) {
                if ((*it)->fd >= 0)
                    close((*it)->fd);
                g_places.release((*it)->place);
                g_subs.erase(it);
                answer_status(fd, 200, "OK");
                return;
            }
    answer_status(fd, 412, "Precondition Failed");
}

/* ---------------- the sender ---------------- */

/* Its last NOTIFY was not taken: it no longer counts as doing the work of
 * a subscriber (one that takes its NOTIFYs) until it takes one again. */
void set_mute(Subscription &s)
{
    s.mute = true;
    g_places.worked(s.place, false);
}

void finish(Subscription &s)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.out.clear();
    s.answer.clear();
    if (!s.queue.empty())
        s.queue.pop_front();
    s.seq = s.seq == 0xffffffffu ? 1 : s.seq + 1;
}

void start_notify(Subscription &s, Clock::time_point now)
{
    const BodyRef &body = s.queue.front();
    s.fd = socket(s.peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)) {
        // The event stays queued (bounded as ever by the queue and the
        // body budget) and goes once a socket can be had.
        g_stats.postponed++;
        s.socket_retry = now + milliseconds(k_wait_rest_ms);
        return;
    }
    if (s.fd < 0) {
        finish(s);
        return;
    }
    s.connected = false;
    s.sent = 0;
    s.deadline = now + milliseconds(k_notify_ms);
    s.out = "NOTIFY " + s.path + " HTTP/1.1\r\nHOST: " + s.host +
            "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: " + std::to_string(body->text.size()) +
            "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + s.sid + "\r\nSEQ: " + std::to_string(s.seq) +
            "\r\nConnection: close\r\n\r\n";
    if (connect(s.fd, reinterpret_cast<sockaddr *>(&s.peer), s.peer_len) == 0)
        s.connected = true;
    else if (errno != EINPROGRESS)
        finish(s);
}

/* Moves one NOTIFY on as far as its socket lets it. */
void step_notify(Subscription &s, short revents)
{
    if (!s.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        if (!(revents & (POLLOUT | POLLERR | POLLHUP)))
            return;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            g_stats.failed++;
            set_mute(s);
            finish(s);
            return;
        }
        s.connected = true;
    }
    const std::string &body = s.queue.front()->text;
    const size_t total = s.out.size() + body.size();
    while (s.sent < total) {
        const char *p = s.sent < s.out.size() ? s.out.data() + s.sent : body.data() + (s.sent - s.out.size());
        size_t n = s.sent < s.out.size() ? s.out.size() - s.sent : total - s.sent;
        ssize_t w = send(s.fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (w <= 0) {
            g_stats.failed++;
            set_mute(s);
            finish(s);
            return;
        }
        s.sent += static_cast<size_t>(w);
    }
    char buf[1024];
    for (;;) {
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n > 0)
            s.answer.append(buf, static_cast<size_t>(n));
        // An answer's status line is all the sender needs.
        if (n <= 0 || s.answer.find("\r\n") != std::string::npos || s.answer.size() >= k_answer_max) {
            if (s.answer.compare(0, 5, "HTTP/") == 0 && s.answer.size() > 12 && s.answer.compare(9, 3, "200") == 0) {
                g_stats.delivered++;
                g_places.worked(s.place);
                s.mute = false;
            } else {
                set_mute(s);
                g_stats.failed++;
            }
            finish(s);
            return;
        }
    }
}

void sender_loop()
{
    std::vector<pollfd> pfds;
    std::vector<Subscription *> owners;
    bool wait_failing = false;
    while (!g_stop.load()) {
        int timeout = 1000;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto now = Clock::now();
            for (auto it = g_subs.begin(); it != g_subs.end();) {
                Subscription &s = **it;
                if (now >= s.expires) {
                    if (s.fd >= 0)
                        close(s.fd);
                    g_places.release(s.place);
                    it = g_subs.erase(it);
                    g_stats.expired++;
                    continue;
                }
                if (s.fd >= 0 && now >= s.deadline) {
                    g_stats.failed++;
                    set_mute(s);
                    finish(s);
                }
                if (s.first_pending) {
                    // The service's changes are published under its mutex,
                    // which the values are read under too: what was queued
                    // before is in them, what comes after is queued behind.
                    bool busy = false;
                    BodyRef first = snapshot(const_cast<render_service *>(s.service), &busy);
                    if (first) {
                        s.queue.assign(1, first);
                        s.first_pending = false;
                    } else if (busy) {
                        timeout = std::min(timeout, k_first_retry_ms);
                    }
                }
                if (s.fd < 0 && !s.first_pending && !s.queue.empty()) {
                    if (now >= s.socket_retry)
                        start_notify(s, now);
                    if (s.fd < 0 && !s.queue.empty() && s.socket_retry > now)
                        timeout = std::min<int>(
                            timeout, static_cast<int>(std::chrono::ceil<milliseconds>(s.socket_retry - now).count()));
                }
                ++it;
            }
            pfds.clear();
            owners.clear();
            pfds.push_back({g_wake, POLLIN, 0});
            owners.push_back(nullptr);
            for (auto &s : g_subs) {
                if (s->fd < 0)
                    continue;
                bool writing = !s->connected || s->sent < s->out.size() + s->queue.front()->text.size();
                pfds.push_back({s->fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
                owners.push_back(s.get());
                auto left = std::chrono::duration_cast<milliseconds>(s->deadline - now).count();
                timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(left, 0)));
            }
        }
        int r = poll(pfds.data(), pfds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            // Out of memory, or more to wait on than the process may open,
            // for the moment: the sender rests and waits again.
            if (!wait_failing)
                std::fprintf(stderr, "eventing: wait failed: %s; trying again\n", std::strerror(errno));
            wait_failing = true;
            std::this_thread::sleep_for(milliseconds(k_wait_rest_ms));
            continue;
        }
        wait_failing = false;
        if (r <= 0)
            continue;
        if (pfds[0].revents) {
            uint64_t v;
            ssize_t n = read(g_wake, &v, sizeof v);
            (void)n;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        for (size_t i = 1; i < pfds.size(); i++) {
            if (!pfds[i].revents)
                continue;
            // Still the same NOTIFY: the subscription may have gone meanwhile.
            for (auto &s : g_subs)
                if (s.get() == owners[i] && s->fd == pfds[i].fd) {
                    step_notify(*s, pfds[i].revents);
                    break;
                }
        }
    }
}

} // namespace

bool render_callback_allowed(const sockaddr_storage &callback, const sockaddr_storage &peer)
{
    return same_ip_address(&callback, &peer) && !never_callback(callback) && !render_own_address(callback);
}

bool render_events_take(int fd, const std::string &request)
{
    size_t sp = request.find(' ');
    if (sp == std::string::npos)
        return false;
    std::string method = request.substr(0, sp);
    if (method != "SUBSCRIBE" && method != "UNSUBSCRIBE")
        return false;
    size_t sp2 = request.find(' ', sp + 1);
    size_t head_end = request.find("\r\n\r\n");
    if (sp2 == std::string::npos || head_end == std::string::npos) {
        answer_status(fd, 400, "Bad Request");
        close(fd);
        return true;
    }
    std::string head = request.substr(0, head_end + 2);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    render_service *svc = service_of_event_url(request.substr(sp + 1, sp2 - sp - 1));
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || !svc) {
        answer_status(fd, 412, "Precondition Failed");
    } else {
        unmap(peer, len);
        if (method == "SUBSCRIBE")
            subscribe(fd, head, svc, peer);
        else
            unsubscribe(fd, head, svc, peer);
    }
    // The answer is small and already queued: the close sends it.
    shutdown(fd, SHUT_WR);
    close(fd);
    return true;
}

void render_events_publish(const char *service_id, const char *name, const std::string &value)
{
    if (!service_id)
        return;
    std::string text = property_set({name}, {value});
    std::lock_guard<std::mutex> lock(g_mutex);
    bool any = false;
    for (auto &s : g_subs)
        any = any || std::strcmp(s->service->service_id, service_id) == 0;
    if (!any || !make_body_room(text.size()))
        return;
    auto body = std::make_shared<const Body>(std::move(text));
    for (auto &s : g_subs)
        if (std::strcmp(s->service->service_id, service_id) == 0)
            enqueue(*s, body);
    wake();
}

int render_events_start(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_running)
        return 0;
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake < 0)
        return -1;
    g_stop = false;
    try {
        g_sender = std::thread(sender_loop);
    } catch (...) {
        close(g_wake);
        g_wake = -1;
        return -1;
    }
    g_running = true;
    return 0;
}

void render_events_stop(void)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_running)
            return;
        g_running = false;
        g_stop = true;
        wake();
    }
    g_sender.join();
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto &s : g_subs)
        if (s->fd >= 0)
            close(s->fd);
    g_subs.clear();
    g_places.clear();
    g_snapshots.clear();
    close(g_wake);
    g_wake = -1;
}

render_events_stats render_events_state(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    render_events_stats st = g_stats;
    st.subscriptions = g_subs.size();
    st.body_bytes = g_body_bytes.load();
    return st;
}
