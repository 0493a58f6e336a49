/*
 * render_front.cc - the front of the renderer's HTTP port.
 *
 * The UPnP stack serves each accepted connection on one of its few worker
 * threads and waits up to half a minute there for the request, so a dozen
 * idle connections would keep every control point out. The front takes the
 * stack's listening sockets over (IPv4 and every IPv6 one: link-local and
 * ULA/global share the port): it keeps them (same port, same address) and
 * puts a loopback listener under each of the stack's descriptor numbers in
 * their place. It accepts every connection itself and holds it in one poll
 * loop, at no cost to the stack, until a whole request has arrived; only
 * then is the connection handed to the stack through the loopback listener,
 * the two ends relayed by a short-lived thread.
 *
 * "Whole" has to mean whole to the stack too: a request the stack would go
 * on waiting for after the front handed it over holds a worker all the same.
 * So the front reads the framing strictly and refuses (400, then closes)
 * every request whose end the stack could place elsewhere: a head with bare
 * CR or LF, folded or malformed header lines, more than one Content-Length
 * or Transfer-Encoding, a Content-Length that is not plain decimal, a
 * Transfer-Encoding other than chunked or beside a Content-Length, a chunked
 * body that is not exactly size lines, data and CR LF up to a last chunk
 * with no trailers, a line with a double quote left open or a backslash
 * inside quotes (the stack reads a quoted string across line ends). Exactly
 * the request's bytes reach the stack, nothing after them, and then the
 * relay's end of the inner connection is shut for sending: whatever the
 * stack makes of the framing, its next read ends at once. That, not the
 * refusals, is what keeps a worker from waiting on the front; the refusals
 * only spare the stack requests it would answer with 400 anyway.
 *
 * The relay takes the stack's answer in as fast as the stack writes it (a
 * worker is never held by a client that does not read) and passes it on;
 * a client that has not taken the whole answer k_answer_ms after it began
 * is reset. A relay whose client is gone ends. Relays are bounded while
 * the stack works on them (k_max_relays) and in all (k_max_relays_all),
 * shared among the clients' addresses by the accounting of peers: while
 * other addresses hold relays too, one holds a quarter of all relays at
 * most, and k_working_share of those the stack works on always; at the
 * bound of all relays a newcomer takes the place of the oldest relay of
 * the address holding the most (that relay is cut off).
 *
 * The stack's work is never given to a newcomer by cutting a relay: a
 * request the stack has taken holds its worker to its end whether or not
 * anyone still reads the answer, so a cut relay keeps its place at the
 * stack, dropping what the stack writes, until the stack is done. Fewer
 * requests are at the stack than it has workers (requests queued in the
 * stack would wait behind those before them, and past its queue's bound
 * the stack closes new connections unanswered). The stack starts only a
 * few workers, more only once many requests wait in its queue, so which
 * requests the front hands it matters as much as how many: requests of
 * a kind (what they ask, not who asks) not known to cost the stack little
 * are at the stack two at once at most, one of them of a kind known to
 * cost it much, so that a control point asking for its state finds a
 * worker free whatever the others ask and however long the stack takes
 * over their answers. A whole request that finds no place at the stack
 * waits here, k_ready_ms at most; the next place goes to the waiting
 * request of the kind that has cost the stack least per request lately
 * (the oldest among equals). A whole request of an address that has its
 * share at the stack, or that no place frees for in time, is answered
 * 503 with Retry-After. A relay holds up to k_answer_max of an answer,
 * more than the largest answer the stack makes, so the stack is never
 * left waiting on a relay full for a client that does not read: once it
 * has written its answer the relay no longer counts as one it works on.
 * The answers relays hold are bounded by k_answer_budget together; a relay
 * that finds the budget spent while the stack still writes to it has the
 * relay holding the most of the address holding the most cut off (itself,
 * it may be), rather than keep a worker of the stack waiting.
 *
 * A connection that has not sent a whole request within k_request_ms is
 * dropped. Connections waiting for their requests are shared the same way
 * (k_max_pending, a quarter to one address while others wait too; at the
 * bound one gives way by the accounting's rule: one whose request is not
 * yet whole, the one waiting longest, before one whose request is read). The requests waiting here and those
 * relays have not yet passed on hold k_held_budget bytes at most together;
 * beyond it the oldest waiting connection is dropped. A relay lives
 * k_relay_life_ms at most.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fd_budget.h"
#include "http_head.h"
#include "peer_table.h"
#include "render_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/* A connection's whole request must be in within this. */
constexpr int k_request_ms = 3000;
/* Connections held at once while their requests arrive (the front's share
 * of the daemon's descriptors); at the bound the oldest
 * of the address holding the most goes. */
constexpr size_t k_max_pending = fd_budget::k_front_pending;
/* Requests at the stack at once (sent, the stack not done with them, cut
 * relays included): below the most workers the stack starts (a dozen),
 * so that its queue stays short and its SSDP work finds a worker too. It
 * starts fewer until many requests wait, so light requests are the only
 * ones it gets more than two of (k_unproven_at_stack). */
constexpr size_t k_max_relays = fd_budget::k_front_relays_at_stack;
/* Of those, the requests of kinds not known to cost the stack little
 * (k_light_ms), and of kinds known to cost it much; the one place
 * between the two lets a kind not known yet be learnt while heavy ones
 * wait. The stack starts few workers (more only once many requests wait
 * in its queue), so this keeps one free for the light ones. */
constexpr size_t k_unproven_at_stack = 2;
constexpr size_t k_heavy_at_stack = 1;
/* A kind of request (what it asks: its path and SOAP action, or its
 * method and path) that held the stack this long or less on average
 * lately is light, unless one of that kind has been at the stack longer
 * than this now. A GetTransportInfo takes the stack a few ms, a
 * GetMediaInfo of the largest answer half a second and more on the box.
 * The kind, not the address, tells what a request will cost: a control
 * point that set long metadata a minute ago still asks for its state
 * cheaply. */
constexpr double k_light_ms = 200;
/* The half-life of that average, and the kinds it is kept for. */
constexpr double k_cost_half_life_ms = 60000;
constexpr size_t k_cost_kinds = 128;
/* A kind is told by this many bytes of its path and action at most. */
constexpr size_t k_kind_max = 160;
/* A whole request waits this long at most for a place at the stack. */
constexpr int k_ready_ms = 2000;
/* How often the front looks for a freed place while requests wait. */
constexpr int k_ready_look_ms = 10;
/* Relays at once in all, those passing an answer on included; more are
 * answered 503 (with the bound above, the relays' share of the daemon's
 * descriptors). */
constexpr size_t k_max_relays_all = fd_budget::k_front_relays;
/* The part of all relays, and of the waiting connections, that one client
 * address holds at most while others hold some too. */
constexpr size_t k_peer_share_divisor = 4;
/* The relays the stack works on that one address holds at most, alone
 * too: a quarter of the stack's dozen workers, so that one address's
 * requests (a large answer costs the stack a worker for a while) leave
 * workers for the others. A request the stack has taken runs to its end
 * even when its relay is cut, so this share cannot wait for others to
 * come. */
constexpr size_t k_working_share = 4;
/* Answer bytes held by all relays together, and by one: a relay with no
 * room left stops reading from the stack until its client takes some.
 * One relay's part is above the largest answer the stack makes (1.3 MB:
 * GetMediaInfo with the longest metadata of "&" in CDATA, which comes back
 * escaped five times, as current and as next). */
constexpr size_t k_answer_budget = 32 * 1024 * 1024;
constexpr size_t k_answer_max = 2 * 1024 * 1024;
constexpr size_t k_answer_step = 64 * 1024;
/* A client takes its whole answer within this from its first byte. */
constexpr int k_answer_ms = 5000;
/* A request's head (request line and header lines) is at most this long. */
constexpr size_t k_max_head = 16384;
/* The bytes of a chunked request, its framing included, at most. */
constexpr size_t k_max_request = RENDER_MAX_CONTENT + k_max_head + 16384;
/* Request bytes held by all waiting connections and by relays that have
 * not passed theirs on yet, together: the oldest waiting connection goes
 * when a read would take more. */
constexpr size_t k_held_budget = 4 * 1024 * 1024;
/* A relay ends this long after it began, whatever its traffic. */
constexpr int k_relay_life_ms = 60000;
/* How often a relay waiting for traffic looks whether the front stops. */
constexpr int k_relay_look_ms = 100;
/* A refused connection is read and its bytes dropped this long at most
 * before it is closed, so that the answer is not lost to a reset. */
constexpr int k_linger_ms = 1000;
/* After running out of descriptors or memory, accepting (and a failed
 * wait) rests this long. */
constexpr int k_accept_rest_ms = 100;

struct Listener {
    int stack_fd = -1;        /* the stack's descriptor number */
    int stack_flags = 0;      /* its file status flags when taken */
    int pub = -1;             /* the public socket, now the front's */
    sockaddr_storage inner{}; /* the loopback listener under the stack's number */
    socklen_t inner_len = 0;
};

struct Pending {
    int fd;
    size_t listener;
    Clock::time_point deadline;
    std::string buf;
    FrontScan scan;
    size_t charged = 0;     /* buf's room, as counted in g_held */
    bool continued = false; /* 100 Continue sent */
    bool refused = false;   /* answered; what comes now is dropped */
    tq58::PeerKey peer;     /* the client's address */
    tq58::PeerTable::Place place = 0; /* its place among the waiting */
    bool ready = false;     /* whole, waiting for a place at the stack */
    size_t end = 0;         /* the request's length when ready */
    bool shut = false;      /* ready, and the client has shut its side */
    std::string kind;       /* what it asks, when ready */
};

std::mutex g_lock; /* start and stop */
std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_wake = -1;
std::vector<Listener> g_listeners;
std::atomic<int> g_relays_all{0}; /* every relay thread */
std::atomic<size_t> g_answer_held{0};
std::atomic<size_t> g_held{0};
/* Waits and accepts that failed for want of descriptors or memory. */
std::atomic<unsigned long> g_rested{0};

/* The stack's listening sockets of a family and port. */
std::vector<int> find_listeners(int family, unsigned short port)
{
    return render_stack_sockets(SOCK_STREAM, family, port, true);
}

/* Takes one of the stack's listeners over; false when it cannot be done
 * (the stack then keeps its own). */
bool take_over(int fd, int family, Listener *out)
{
    int inner = render_loopback_socket(family, SOCK_STREAM, &out->inner, &out->inner_len);
    if (inner < 0)
        return false;
    out->stack_fd = fd;
    out->stack_flags = fcntl(fd, F_GETFL);
    // The stack's descriptor number now names the loopback listener.
    out->pub = render_take_socket_number(fd, inner);
    if (out->pub < 0) {
        close(inner);
        return false;
    }
    fcntl(out->pub, F_SETFL, out->stack_flags | O_NONBLOCK);
    // A wait of the stack's that began on the old socket ends with this.
    int kick = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (kick >= 0) {
        connect(kick, reinterpret_cast<sockaddr *>(&out->inner), out->inner_len);
        close(kick);
    }
    return true;
}

/* Puts the public socket back under the stack's number, as the stack
 * made it (its sockets are not close-on-exec). */
void give_back(Listener &l)
{
    if (l.stack_flags >= 0)
        fcntl(l.pub, F_SETFL, l.stack_flags);
    dup2(l.pub, l.stack_fd);
    close(l.pub);
    l.pub = -1;
}

bool header_is(const std::string &line, const char *name)
{
    size_t n = std::strlen(name);
    if (line.size() <= n || line[n] != ':')
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return true;
}

/* The line of a header in a request's head (with its CR LF), or npos. */
size_t header_line(const std::string &buf, const char *name, size_t *len)
{
    return http_header_find(buf, name, nullptr, len);
}

/* A client that waits for 100 Continue before its body gets it from the
 * front (the body has to arrive here first); the header is taken out of
 * what the stack sees. */
void answer_expect(Pending &c)
{
    size_t len = 0;
    if (c.continued || c.scan.body == 0 || header_line(c.buf, "expect", &len) == std::string::npos)
        return;
    static const char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t n = send(c.fd, k_continue, sizeof k_continue - 1, MSG_NOSIGNAL);
    (void)n;
    c.continued = true;
}

void drop_expect(std::string &buf)
{
    size_t len = 0;
    size_t at = header_line(buf, "expect", &len);
    if (at != std::string::npos)
        buf.erase(at, len);
}

bool is_tchar(unsigned char c)
{
    return c != 0 && (std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

/* A control character a header value may not hold (HTAB it may). */
bool is_ctl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

/* False for a line the stack would read on past its end: a double quote
 * left open, or a backslash inside quotes (it escapes any byte there, the
 * closing quote included). */
bool quotes_closed(const std::string &buf, size_t from, size_t to)
{
    bool quoted = false;
    for (size_t i = from; i < to; i++) {
        if (buf[i] == '"')
            quoted = !quoted;
        else if (buf[i] == '\\' && quoted)
            return false;
    }
    return !quoted;
}

std::string trimmed(const std::string &s, size_t from, size_t to)
{
    while (from < to && (s[from] == ' ' || s[from] == '\t'))
        from++;
    while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t'))
        to--;
    return s.substr(from, to - from);
}

/* Digits only, at least one: its value (held at a ceiling past any size
 * the renderer takes), or false. */
bool plain_decimal(const std::string &v, size_t *out)
{
    if (v.empty())
        return false;
    size_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = std::min<size_t>(n * 10 + static_cast<size_t>(c - '0'), k_max_request + 1);
    }
    *out = n;
    return true;
}

/* The head once it is all in: its lines, and how the body is framed. */
FrontFrame read_head(const std::string &buf, FrontScan &st)
{
    const size_t blank = st.body - 2; /* the empty line that ends the head */
    size_t at = buf.find("\r\n");
    if (at == 0 || buf[0] == ' ' || buf[0] == '\t')
        return FrontFrame::bad;
    for (size_t i = 0; i < at; i++)
        if (is_ctl(static_cast<unsigned char>(buf[i])) || buf[i] == '\t')
            return FrontFrame::bad;
    if (!quotes_closed(buf, 0, at))
        return FrontFrame::bad;
    int lengths = 0, encodings = 0;
    std::string length, encoding;
    for (at += 2; at < blank;) {
        size_t eol = buf.find("\r\n", at);
        size_t colon = at;
        while (colon < eol && is_tchar(static_cast<unsigned char>(buf[colon])))
            colon++;
        // No name, a space before the colon, a folded line: all refused.
        if (colon == at || colon == eol || buf[colon] != ':')
            return FrontFrame::bad;
        for (size_t i = colon + 1; i < eol; i++)
            if (is_ctl(static_cast<unsigned char>(buf[i])))
                return FrontFrame::bad;
        if (!quotes_closed(buf, colon + 1, eol))
            return FrontFrame::bad;
        std::string line = buf.substr(at, eol - at);
        if (header_is(line, "content-length")) {
            lengths++;
            length = trimmed(buf, colon + 1, eol);
        } else if (header_is(line, "transfer-encoding")) {
            encodings++;
            encoding = trimmed(buf, colon + 1, eol);
        }
        at = eol + 2;
    }
    if (lengths > 1 || encodings > 1 || (lengths && encodings))
        return FrontFrame::bad;
    if (encodings) {
        if (encoding.size() != 7 || strncasecmp(encoding.c_str(), "chunked", 7) != 0)
            return FrontFrame::bad;
        st.chunked = true;
        st.next = st.body;
        return FrontFrame::partial;
    }
    if (lengths && !plain_decimal(length, &st.length))
        return FrontFrame::bad;
    if (st.length > RENDER_MAX_CONTENT)
        return FrontFrame::too_large;
    return FrontFrame::partial;
}

/* The chunks from st.next on: hex size lines (no extensions), each chunk's
 * data and CR LF, up to the last chunk and the empty line after it. */
FrontFrame read_chunks(const std::string &buf, FrontScan &st, size_t *end)
{
    for (;;) {
        size_t at = st.next;
        size_t i = at;
        while (i < buf.size() && i - at <= 8 && std::isxdigit(static_cast<unsigned char>(buf[i])))
            i++;
        if (i - at > 8)
            return FrontFrame::bad;
        if (i == buf.size() || (buf[i] == '\r' && i + 1 == buf.size()))
            return FrontFrame::partial;
        if (i == at || buf.compare(i, 2, "\r\n") != 0)
            return FrontFrame::bad;
        size_t size = std::strtoul(buf.substr(at, i - at).c_str(), nullptr, 16);
        size_t data = i + 2;
        if (size == 0) {
            size_t have = std::min<size_t>(2, buf.size() - data);
            if (buf.compare(data, have, "\r\n", have) != 0)
                return FrontFrame::bad; // trailers are not taken
            if (have < 2)
                return FrontFrame::partial;
            *end = data + 2;
            return FrontFrame::whole;
        }
        if (size > RENDER_MAX_CONTENT - st.total)
            return FrontFrame::too_large;
        if (buf.size() <= data + size)
            return FrontFrame::partial;
        if (buf.size() == data + size + 1)
            return buf[data + size] == '\r' ? FrontFrame::partial : FrontFrame::bad;
        if (buf.compare(data + size, 2, "\r\n") != 0)
            return FrontFrame::bad;
        st.total += size;
        st.next = data + size + 2;
    }
}

} // namespace

FrontFrame render_front_frame(const std::string &buf, FrontScan &st, size_t *end)
{
    if (st.body == 0) {
        // Lines end in CR LF only, and no byte of the head is NUL.
        for (size_t i = st.seen; i < buf.size(); i++) {
            char c = buf[i];
            if (c == '\0' || (c == '\n' && (i == 0 || buf[i - 1] != '\r')) ||
                (i > 0 && buf[i - 1] == '\r' && c != '\n'))
                return FrontFrame::bad;
            if (c == '\n' && i >= 3 && buf.compare(i - 3, 4, "\r\n\r\n") == 0) {
                st.body = i + 1;
                break;
            }
        }
        if (st.body == 0) {
            st.seen = buf.size();
            return buf.size() > k_max_head ? FrontFrame::bad : FrontFrame::partial;
        }
        if (st.body > k_max_head)
            return FrontFrame::bad;
        FrontFrame head = read_head(buf, st);
        if (head != FrontFrame::partial)
            return head;
    }
    FrontFrame f = FrontFrame::whole;
    if (st.chunked)
        f = read_chunks(buf, st, end);
    else if (buf.size() - st.body < st.length)
        f = FrontFrame::partial;
    else
        *end = st.body + st.length;
    // Small chunks: more framing than a request the renderer takes.
    if (f == FrontFrame::partial && buf.size() > k_max_request)
        return FrontFrame::too_large;
    return f;
}

namespace {

/* Waits until fd is ready for events, the relay's end passes or the front
 * stops: false for the latter two. */
bool wait_ready(int fd, short events, Clock::time_point end)
{
    for (;;) {
        if (g_stop.load())
            return false;
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, k_relay_look_ms)));
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0)
            return true;
    }
}

bool send_all(int fd, const char *p, size_t n, Clock::time_point end)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (!(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, end))) {
            return false;
        }
    }
    return true;
}

/* The clients' shares of the relays the stack works on, of all relays
 * and of the connections waiting for their requests. */
tq58::PeerTable g_working(tq58::PeerTable::shared(k_max_relays, k_working_share, false, true));
tq58::PeerTable g_all(tq58::PeerTable::shared(k_max_relays_all, k_max_relays_all / k_peer_share_divisor, false));
tq58::PeerTable g_waiting(tq58::PeerTable::shared(k_max_pending, k_max_pending / k_peer_share_divisor, true));

/* A relay's places; `cut` ends it when another client took one of them,
 * or the answer budget went to its address. */
struct RelayTicket {
    tq58::PeerKey peer;
    std::string kind;              /* what the request asks */
    Clock::time_point taken;       /* when it went to the stack */
    tq58::PeerTable::Place working = 0;
    tq58::PeerTable::Place all = 0;
    std::atomic<bool> cut{false};
    std::atomic<size_t> held{0}; /* answer bytes it holds */
};
using Ticket = std::shared_ptr<RelayTicket>;

/* The relays by their places (the front's thread adds, relays remove). */
std::mutex g_tickets_lock;
std::map<tq58::PeerTable::Place, Ticket> g_by_working, g_by_all;

/* What each kind of request has cost the stack lately: decayed sums of
 * their time at the stack and of their number (under g_tickets_lock). */
struct Cost {
    double ms = 0, requests = 0;
    Clock::time_point at;
};
std::map<std::string, Cost> g_costs;

void decay(Cost &c, Clock::time_point now)
{
    const double f = std::exp2(-std::chrono::duration<double, std::milli>(now - c.at).count() / k_cost_half_life_ms);
    c.ms *= f;
    c.requests *= f;
    c.at = now;
}

/* The stack was done with a request of that kind after ms. */
void cost_note(const std::string &kind, double ms, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(g_tickets_lock);
    if (g_costs.size() >= k_cost_kinds && !g_costs.count(kind)) {
        auto stalest = std::min_element(g_costs.begin(), g_costs.end(),
                                        [](const auto &a, const auto &b) { return a.second.at < b.second.at; });
        g_costs.erase(stalest);
    }
    Cost &c = g_costs[kind];
    decay(c, now);
    c.ms += ms;
    c.requests += 1;
}

/* The average time at the stack of requests of that kind lately;
 * negative when none is known (under g_tickets_lock). */
double cost_of(const std::string &kind, Clock::time_point now)
{
    auto it = g_costs.find(kind);
    if (it == g_costs.end())
        return -1;
    decay(it->second, now);
    return it->second.requests > 0 ? it->second.ms / it->second.requests : -1;
}

void cut_relay(std::map<tq58::PeerTable::Place, Ticket> &by, tq58::PeerTable::Place place)
{
    auto it = by.find(place);
    if (place && it != by.end())
        it->second->cut = true;
}

/* A relay for a request: none when the client's address has its share of
 * the relays, or every relay is taken by addresses holding no more. */
Ticket relay_take(const tq58::PeerKey &peer, const std::string &kind)
{
    auto w = g_working.admit(peer);
    if (!w.place)
        return nullptr;
    auto a = g_all.admit(peer);
    if (!a.place) {
        g_working.release(w.place);
        return nullptr;
    }
    auto t = std::make_shared<RelayTicket>();
    t->peer = peer;
    t->kind = kind;
    t->taken = Clock::now();
    t->working = w.place;
    t->all = a.place;
    std::lock_guard<std::mutex> lock(g_tickets_lock);
    cut_relay(g_by_working, w.displaced);
    cut_relay(g_by_all, a.displaced);
    g_by_working[w.place] = t;
    g_by_all[a.place] = t;
    g_relays_all.fetch_add(1);
    return t;
}

/* The stack no longer works on the relay: its place goes to the next. */
void relay_idle(const Ticket &t)
{
    std::lock_guard<std::mutex> lock(g_tickets_lock);
    if (t->working) {
        g_by_working.erase(t->working);
        g_working.release(t->working);
        t->working = 0;
    }
}

/* The answer budget is spent while the stack still writes to a relay:
 * the relay holding the most of the address holding the most answer bytes
 * is cut off. */
void budget_spent()
{
    std::lock_guard<std::mutex> lock(g_tickets_lock);
    std::map<tq58::PeerKey, size_t> of_peer;
    for (const auto &[place, t] : g_by_all) {
        // One already cut gives its room back within a look.
        if (t->cut.load())
            return;
        of_peer[t->peer] += t->held.load();
    }
    const tq58::PeerKey *top = nullptr;
    size_t most = 0;
    for (const auto &[peer, held] : of_peer)
        if (held > most) {
            most = held;
            top = &peer;
        }
    RelayTicket *biggest = nullptr;
    for (const auto &[place, t] : g_by_all)
        if (top && t->peer == *top && (!biggest || t->held.load() > biggest->held.load()))
            biggest = t.get();
    if (biggest)
        biggest->cut = true;
}

/* The relay no longer holds its client: its place among all relays goes
 * to the next. */
void relay_leave(const Ticket &t)
{
    std::lock_guard<std::mutex> lock(g_tickets_lock);
    if (t->all) {
        g_by_all.erase(t->all);
        g_all.release(t->all);
        t->all = 0;
    }
}

void relay_give(const Ticket &t)
{
    relay_idle(t);
    relay_leave(t);
    g_relays_all.fetch_sub(1);
}

/* Closes a connection with a reset: what the peer has not taken is not
 * kept for it by the kernel either. */
void reset_close(int fd)
{
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

/* An answer on its way from the stack to the client, in pages of its
 * own grown in steps: they go back to the system with the relay (the
 * allocator would keep them in the relay thread's arena). */
struct Answer {
    char *data = nullptr;
    size_t size = 0;
    size_t cap = 0; /* as counted in g_answer_held */
    std::atomic<size_t> *held = nullptr; /* the relay's own count of it */
    size_t sent = 0;
    size_t total = 0; /* every byte taken */

    Answer() = default;
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
    ~Answer() { release(); }
    /* Gives the pages back; nothing is held or pending after. */
    void release()
    {
        if (data)
            munmap(data, cap);
        data = nullptr;
        g_answer_held.fetch_sub(cap);
        render_memory_note(total);
        if (held)
            held->fetch_sub(cap);
        size = sent = cap = total = 0;
    }
    bool pending() const { return sent < size; }
    /* Room for more: this relay's share and the budget of all. */
    bool room() const { return size - sent < k_answer_max && g_answer_held.load() < k_answer_budget; }
    /* False when no memory could be had. */
    bool take(const char *p, size_t n)
    {
        if (sent > 0 && sent >= size / 2) {
            std::memmove(data, data + sent, size - sent);
            size -= sent;
            sent = 0;
        }
        if (cap < size + n) {
            size_t want = (size + n + k_answer_step - 1) / k_answer_step * k_answer_step;
            void *m = data ? mremap(data, cap, want, MREMAP_MAYMOVE)
                           : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                return false;
            data = static_cast<char *>(m);
            g_answer_held.fetch_add(want - cap);
            if (held)
                held->fetch_add(want - cap);
            cap = want;
        }
        std::memcpy(data + size, p, n);
        size += n;
        total += n;
        return true;
    }
};

/* Carries one connection's request to the stack and its answer back, for
 * k_relay_life_ms at most in all. */
void relay(int client, Listener target, std::string request, size_t charged, Ticket ticket)
{
    auto end = Clock::now() + milliseconds(k_relay_life_ms);
    int inner = socket(target.inner.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = inner >= 0;
    if (ok && connect(inner, reinterpret_cast<sockaddr *>(&target.inner), target.inner_len) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = errno == EINPROGRESS && wait_ready(inner, POLLOUT, end) &&
             getsockopt(inner, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ok = ok && send_all(inner, request.data(), request.size(), end);
    const auto at_stack = Clock::now();
    // Nothing more is coming: the stack's next read ends at once, however
    // it framed the request.
    ok = ok && shutdown(inner, SHUT_WR) == 0;
    render_memory_note(request.size());
    std::string().swap(request);
    g_held.fetch_sub(charged);
    char buf[16384];
    Answer answer;
    answer.held = &ticket->held;
    bool stack_open = ok;     /* the stack's answer is still coming */
    bool client_reads = true; /* the client's end not seen yet */
    bool client_gone = false;
    bool began = false;
    while (!client_gone && (stack_open || answer.pending()) && !g_stop.load() && !ticket->cut.load()) {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        // The stack writes on and the budget is spent: an answer of the
        // address holding the most goes, not a worker of the stack.
        if (stack_open && !answer.room() && g_answer_held.load() >= k_answer_budget)
            budget_spent();
        short want = static_cast<short>((client_reads ? POLLIN : 0) | (answer.pending() ? POLLOUT : 0));
        // A descriptor with nothing to wait for is left out: its error or
        // hang-up would end every wait at once.
        struct pollfd p[2] = {{stack_open && answer.room() ? inner : -1, POLLIN, 0}, {want ? client : -1, want, 0}};
        int r = poll(p, 2, static_cast<int>(std::min<long long>(left, k_relay_look_ms)));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (p[0].revents) {
            ssize_t n = recv(inner, buf, sizeof buf, 0);
            if (n > 0) {
                if (!began) {
                    began = true;
                    end = std::min(end, Clock::now() + milliseconds(k_answer_ms));
                }
                if (!answer.take(buf, static_cast<size_t>(n)))
                    break;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The stack is done: its place goes to the next request.
                stack_open = false;
                cost_note(ticket->kind, std::chrono::duration<double, std::milli>(Clock::now() - at_stack).count(),
                          Clock::now());
                relay_idle(ticket);
            }
        }
        if (answer.pending() && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = send(client, answer.data + answer.sent, answer.size - answer.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0)
                answer.sent += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                client_gone = true;
        }
        if (client_reads && (p[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            // The stack reads one request a connection: what the client
            // sends after it is dropped. A client that shuts its side
            // still gets its answer; one that resets is gone.
            ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                client_reads = false;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                client_gone = true;
        }
    }
    // A client that did not take its whole answer keeps nothing here.
    if (stack_open || answer.pending())
        reset_close(client);
    else
        close(client);
    if (inner >= 0 && stack_open) {
        // Cut, or its client gone, while the stack still works on the
        // request: the stack's worker is held until it has written its
        // answer all the same, so the relay keeps its place at the stack
        // until then and drops what comes.
        answer.release();
        relay_leave(ticket);
        while (stack_open && !g_stop.load() && Clock::now() < end) {
            struct pollfd p = {inner, POLLIN, 0};
            int r = poll(&p, 1, k_relay_look_ms);
            if (r < 0 && errno != EINTR)
                break;
            if (r <= 0)
                continue;
            ssize_t n = recv(inner, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                stack_open = false;
                cost_note(ticket->kind,
                          std::chrono::duration<double, std::milli>(Clock::now() - at_stack).count(), Clock::now());
            }
        }
    }
    if (inner >= 0)
        close(inner);
    relay_give(ticket);
}

/* A waiting connection gone: its place among the waiting is free. */
void unseat(Pending &c)
{
    g_waiting.release(c.place);
    c.place = 0;
}

/* Ends a waiting connection and gives its room back. */
void drop(Pending &c)
{
    if (c.fd < 0)
        return;
    close(c.fd);
    c.fd = -1;
    g_held.fetch_sub(c.charged);
    c.charged = 0;
    std::string().swap(c.buf);
}

const char k_bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char k_large[] = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char k_busy[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/* Answers a request the front does not pass on with `text`; the
 * connection ends once the client has closed its side or after
 * k_linger_ms. */
void refuse(Pending &c, const char *text, Clock::time_point now)
{
    ssize_t n = send(c.fd, text, std::strlen(text), MSG_NOSIGNAL);
    (void)n;
    shutdown(c.fd, SHUT_WR);
    g_held.fetch_sub(c.charged);
    c.charged = 0;
    std::string().swap(c.buf);
    c.refused = true;
    c.deadline = std::min(c.deadline, now + milliseconds(k_linger_ms));
}

/* Makes room in c's buffer for n more bytes within the budget, dropping
 * the oldest waiting connections as needed: false when c itself went. */
bool make_room(std::vector<Pending> &pending, Pending &c, size_t n)
{
    size_t need = c.buf.size() + n;
    if (need <= c.buf.capacity())
        return true;
    size_t want = std::max<size_t>({need, 2 * c.buf.capacity(), 4096});
    // A body of known length is taken in one piece.
    if (c.scan.body && !c.scan.chunked)
        want = std::max(need, c.scan.body + c.scan.length);
    want = std::min(want, std::max(need, k_max_request));
    size_t more = want - c.charged;
    for (Pending &old : pending) {
        if (g_held.load() + more <= k_held_budget)
            break;
        if (&old != &c && old.charged > 0)
            drop(old);
    }
    if (g_held.load() + more > k_held_budget) {
        drop(c);
        return false;
    }
    c.buf.reserve(want);
    g_held.fetch_add(c.buf.capacity() - c.charged);
    c.charged = c.buf.capacity();
    return true;
}

/* A SUBSCRIBE or UNSUBSCRIBE is the renderer's own eventing's to answer,
 * never the stack's: true when it took the connection. */
bool hand_to_eventing(Pending &c)
{
    if (!render_events_take(c.fd, c.buf))
        return false;
    c.fd = -1;
    g_held.fetch_sub(c.charged);
    c.charged = 0;
    std::string().swap(c.buf);
    return true;
}

/* What a whole request asks, as the stack tells its work apart: the
 * method, the path (without its query) and the SOAP action's name. */
std::string request_kind(const std::string &buf)
{
    const size_t sp = buf.find(' ');
    const size_t line_end = buf.find("\r\n");
    size_t sp2 = sp == std::string::npos ? std::string::npos : buf.find(' ', sp + 1);
    if (sp2 == std::string::npos || sp2 > line_end)
        sp2 = line_end;
    std::string kind = buf.substr(0, std::min(sp, line_end));
    if (sp < line_end) {
        const std::string target = buf.substr(sp + 1, sp2 - sp - 1);
        kind += " " + target.substr(0, target.find('?'));
    }
    std::string action;
    if (http_header_find(buf.substr(0, buf.find("\r\n\r\n") + 2), "soapaction", &action) != std::string::npos) {
        const size_t hash = action.rfind('#');
        action = action.substr(hash == std::string::npos ? 0 : hash + 1);
        action.erase(std::remove_if(action.begin(), action.end(), [](char ch) { return ch == '"' || ch == ' ' || ch == '\t'; }),
                     action.end());
        kind += "#" + action;
    }
    kind.resize(std::min(kind.size(), k_kind_max));
    return kind;
}

/* A whole request: a subscription goes to the eventing; a request of an
 * address that has its share at the stack (there, or waiting for it) is
 * answered 503; any other waits for a place at the stack (start_relay). */
void whole(const std::vector<Pending> &pending, Pending &c, size_t end, Clock::time_point now)
{
    if (hand_to_eventing(c))
        return;
    size_t own = g_working.held(c.peer);
    for (const Pending &o : pending)
        own += o.fd >= 0 && o.ready && o.peer == c.peer;
    if (own >= k_working_share) {
        refuse(c, k_busy, now);
        return;
    }
    c.ready = true;
    // Its request read, it has done the door's work: kept before those
    // still sending theirs.
    g_waiting.worked(c.place, true, now);
    c.kind = request_kind(c.buf.substr(0, end));
    c.end = end;
    c.deadline = now + milliseconds(k_ready_ms);
}

/* Relays a waiting whole request to the stack, or answers 503 when no
 * relay can be had. */
void start_relay(Pending &c, Clock::time_point now)
{
    c.ready = false;
    Ticket ticket = relay_take(c.peer, c.kind);
    if (!ticket) {
        refuse(c, k_busy, now);
        return;
    }
    c.buf.resize(c.end);
    if (c.continued)
        drop_expect(c.buf);
    try {
        std::thread(relay, c.fd, g_listeners[c.listener], std::move(c.buf), c.charged, ticket).detach();
        c.fd = -1;
        c.charged = 0;
    } catch (...) {
        relay_give(ticket);
        drop(c);
    }
}

/* What a kind of request is to the stack now: light (known to cost it
 * little, and none of it at the stack long now), not known yet, or heavy
 * (known to cost it much, or one of it at the stack long now: where the
 * stack takes long over a request, none of that kind may have ended yet
 * to tell). Under g_tickets_lock. */
enum class Weight { light, unknown, heavy };

Weight weight_of(const std::string &kind, const std::map<std::string, double> &slow, Clock::time_point now)
{
    if (slow.count(kind))
        return Weight::heavy;
    const double cost = cost_of(kind, now);
    return cost < 0 ? Weight::unknown : cost < k_light_ms ? Weight::light : Weight::heavy;
}

/* Gives the free places at the stack to waiting whole requests: light
 * kinds first, then kinds not known yet, then heavy ones, the cheapest
 * first and the oldest first among equals. Requests of kinds not known to
 * be light are at the stack k_unproven_at_stack at once at most, heavy
 * ones k_heavy_at_stack of them, one not known yet at a time: the stack
 * serves its requests in the order they came on the few workers it has
 * started, so a light request handed to it behind more slow ones than it
 * has workers would wait for them there, whatever the front's order. */
void dispatch(std::vector<Pending> &pending, Clock::time_point now)
{
    struct Candidate {
        Weight weight;
        double cost;
        size_t index;
    };
    std::vector<Candidate> ready;
    size_t unproven = 0;  /* at the stack, of kinds not known to be light */
    size_t heavy = 0;     /* of those, of heavy kinds */
    bool learning = false; /* one of a kind not known yet is at the stack */
    {
        std::lock_guard<std::mutex> lock(g_tickets_lock);
        std::map<std::string, double> slow; /* kinds at the stack long now, and how long */
        for (const auto &[place, t] : g_by_working) {
            const double ms = std::chrono::duration<double, std::milli>(now - t->taken).count();
            if (ms > k_light_ms)
                slow[t->kind] = std::max(slow[t->kind], ms);
        }
        for (const auto &[place, t] : g_by_working) {
            const Weight w = weight_of(t->kind, slow, now);
            unproven += w != Weight::light;
            heavy += w == Weight::heavy;
            learning = learning || w == Weight::unknown;
        }
        for (size_t i = 0; i < pending.size(); i++) {
            if (pending[i].fd < 0 || !pending[i].ready)
                continue;
            const Weight w = weight_of(pending[i].kind, slow, now);
            auto s = slow.find(pending[i].kind);
            const double cost = std::max(cost_of(pending[i].kind, now), s == slow.end() ? 0.0 : s->second);
            ready.push_back({w, cost, i});
        }
    }
    std::stable_sort(ready.begin(), ready.end(), [](const Candidate &a, const Candidate &b) {
        return a.weight != b.weight ? a.weight < b.weight : a.cost < b.cost;
    });
    for (const Candidate &r : ready) {
        if (g_working.stats().held >= k_max_relays)
            break;
        Pending &c = pending[r.index];
        if (r.weight != Weight::light &&
            (unproven >= k_unproven_at_stack || (r.weight == Weight::heavy && heavy >= k_heavy_at_stack) ||
             (r.weight == Weight::unknown && learning)))
            continue;
        if (g_working.held(c.peer) >= k_working_share)
            continue;
        start_relay(c, now);
        if (r.weight != Weight::light && c.fd < 0) {
            unproven++;
            heavy += r.weight == Weight::heavy;
            learning = learning || r.weight == Weight::unknown;
        }
    }
}

void front_loop()
{
    std::vector<Pending> pending; /* oldest first */
    std::vector<struct pollfd> pfds;
    char buf[8192];
    Clock::time_point accept_rest{};
    bool wait_failing = false;
    while (!g_stop.load()) {
        auto now = Clock::now();
        const bool accepting = now >= accept_rest;
        pfds.clear();
        pfds.push_back({g_wake, POLLIN, 0});
        for (const Listener &l : g_listeners)
            pfds.push_back({l.pub, static_cast<short>(accepting ? POLLIN : 0), 0});
        const size_t first = pfds.size();
        int timeout = accepting ? k_request_ms : k_accept_rest_ms;
        const int settle = render_memory_settle();
        if (settle >= 0)
            timeout = std::min(timeout, settle);
        for (const Pending &c : pending) {
            // A client that sent its request and shut its side waits on.
            pfds.push_back({c.fd, static_cast<short>(c.shut ? 0 : POLLIN), 0});
            auto left = std::chrono::duration_cast<milliseconds>(c.deadline - now).count();
            timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(0, left)));
            if (c.ready)
                timeout = std::min(timeout, k_ready_look_ms);
        }
        int r = poll(pfds.data(), pfds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            // Out of memory, or more to wait on than the process may
            // open, for the moment: the front rests and waits again.
            if (!wait_failing)
                std::fprintf(stderr, "HTTP front: wait failed: %s; trying again\n", std::strerror(errno));
            wait_failing = true;
            g_rested++;
            std::this_thread::sleep_for(milliseconds(k_accept_rest_ms));
            continue;
        }
        wait_failing = false;
        now = Clock::now();
        for (size_t i = 0; i < pending.size(); i++) {
            Pending &c = pending[i];
            if (c.fd >= 0 && r > 0 && pfds[first + i].revents) {
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n > 0 && (c.refused || c.ready)) {
                    // Dropped unread: the stack reads one request a
                    // connection.
                } else if (n > 0) {
                    if (!make_room(pending, c, static_cast<size_t>(n)))
                        continue;
                    c.buf.append(buf, static_cast<size_t>(n));
                    size_t end = 0;
                    FrontFrame f = render_front_frame(c.buf, c.scan, &end);
                    if (f == FrontFrame::whole)
                        whole(pending, c, end, now);
                    else if (f != FrontFrame::partial)
                        refuse(c, f == FrontFrame::too_large ? k_large : k_bad, now);
                    else
                        answer_expect(c);
                } else if (n == 0 && c.ready) {
                    c.shut = true;
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    drop(c);
                }
            }
            if (c.fd >= 0 && now >= c.deadline) {
                if (c.ready) {
                    // No place at the stack came free in time.
                    c.ready = false;
                    refuse(c, k_busy, now);
                } else {
                    drop(c);
                }
            }
        }
        dispatch(pending, now);
        for (Pending &c : pending)
            if (c.fd < 0)
                unseat(c);
        pending.erase(std::remove_if(pending.begin(), pending.end(), [](const Pending &c) { return c.fd < 0; }),
                      pending.end());
        for (size_t l = 0; r > 0 && l < g_listeners.size(); l++) {
            if (!pfds[1 + l].revents)
                continue;
            for (;;) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                int fd = accept4(g_listeners[l].pub, reinterpret_cast<sockaddr *>(&from), &from_len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS))
                    g_rested++;
                if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                    // Out of descriptors: the oldest waiting connection
                    // makes way, or accepting rests a moment.
                    if (pending.empty()) {
                        accept_rest = now + milliseconds(k_accept_rest_ms);
                        break;
                    }
                    drop(pending.front());
                    unseat(pending.front());
                    pending.erase(pending.begin());
                    continue;
                }
                if (fd < 0 && (errno == ENOMEM || errno == ENOBUFS))
                    accept_rest = now + milliseconds(k_accept_rest_ms);
                if (fd < 0)
                    break;
                const tq58::PeerKey peer = tq58::peer_key(from);
                auto seat = g_waiting.admit(peer, now);
                if (!seat.place) {
                    close(fd);
                    continue;
                }
                if (seat.displaced) {
                    auto old = std::find_if(pending.begin(), pending.end(),
                                            [&](const Pending &o) { return o.place == seat.displaced; });
                    if (old != pending.end()) {
                        drop(*old);
                        pending.erase(old);
                    }
                }
                Pending c{fd, l, now + milliseconds(k_request_ms), {}, {}, 0, false, false, peer, seat.place, false, 0, false, {}};
                pending.push_back(std::move(c));
            }
        }
    }
    for (Pending &c : pending) {
        drop(c);
        unseat(c);
    }
}

} // namespace

int render_front_start(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_thread.joinable())
        return 0;
    g_listeners.clear();
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return -1;
    std::vector<std::pair<int, int>> found;
    for (int fd : find_listeners(AF_INET, UpnpGetServerPort()))
        found.emplace_back(fd, AF_INET);
    std::vector<int> v6 = find_listeners(AF_INET6, UpnpGetServerPort6());
    for (int fd : v6)
        found.emplace_back(fd, AF_INET6);
    if (UpnpGetServerPort6() != 0 && v6.empty())
        std::fprintf(stderr, "HTTP front: no IPv6 listener of the stack's found on port %u\n",
                     UpnpGetServerPort6());
    for (auto [fd, family] : found) {
        Listener l;
        if (take_over(fd, family, &l))
            g_listeners.push_back(l);
        else
            std::fprintf(stderr, "HTTP front: %s listener %d not taken over: the stack accepts on it by itself\n",
                         family == AF_INET ? "IPv4" : "IPv6", fd);
    }

    if (g_listeners.empty()) {
        close(wake);
        return -1;
    }
    g_wake = wake;
    g_stop = false;
    try {
        g_thread = std::thread(front_loop);
    } catch (...) {
        // The stack accepts by itself again.
        for (Listener &l : g_listeners)
            give_back(l);
        g_listeners.clear();
        close(g_wake);
        g_wake = -1;
        return -1;
    }
    return 0;
}

void render_front_stop(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_thread.joinable())
        return;
    g_stop = true;
    uint64_t one = 1;
    ssize_t n = write(g_wake, &one, sizeof one);
    (void)n;
    g_thread.join();
    for (Listener &l : g_listeners)
        close(l.pub);
    g_listeners.clear();
    close(g_wake);
    g_wake = -1;
    // Relays see the stop within one look.
    for (int i = 0; i < 200 && g_relays_all.load() > 0; i++)
        std::this_thread::sleep_for(milliseconds(10));
}

render_front_stats render_front_state(void)
{
    render_front_stats st;
    auto w = g_working.stats(), a = g_all.stats(), p = g_waiting.stats();
    st.working = w.held;
    st.relays = a.held;
    st.waiting = p.held;
    st.displaced = w.displaced + a.displaced + p.displaced;
    st.rested = g_rested.load();
    return st;
}
