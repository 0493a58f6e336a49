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
 * the stack closes new connections unanswered). The stack adds a worker
 * when it is handed a request while all it has are busy, but a burst
 * lands in its queue before they start, in order, so which requests the
 * front hands it matters as much as how many: requests not known to cost
 * the stack little are at the stack three at once at most, one of them
 * known to cost it much when handed over and one not known yet (of an
 * address's requests of one kind, one at a time is known to cost little:
 * the next counts as not known yet), so that a control point asking for
 * its state finds a worker free whatever the others ask and however long
 * the stack takes over their answers. Slow requests hold those three
 * places for as long as the stack takes over them, which on a slow
 * processor (a GetMediaInfo of the longest metadata takes the stack's XML
 * printer seconds where its buffers are moved at each growth) is longer
 * than a request waits here: once all three are held by requests that
 * have shown themselves, two places more are kept for fresh addresses'
 * requests of kinds not known yet, one being learnt at a time. What a
 * request will cost is told
 * by its kind, and counts against its address: the kinds are the device's
 * own (its description and service descriptions, each action of its
 * services at its control URL) and one kind for everything else, so no
 * client can crowd them out with kinds of its own making; an address's
 * slow requests of a kind make its own requests of that kind heavy, not
 * every control point's, and its cheap ones make only its own light: one
 * that has sent none of a kind lately is judged by what the kind costs in
 * general (the middle of the addresses' records and of their requests of
 * it at the stack long now, never another address's worst), heavy where
 * that is slow, else not known yet and never held back by another
 * address's requests of the kind, so a crowd of fresh addresses gets one
 * request at a time to the stack as not known yet until the kind shows
 * itself slow for enough of them, and a control point that has just found
 * the renderer starts a track beside a neighbour's slow ones. The records
 * are kept for k_cost_peers addresses; beyond, the
 * one that has asked least lately goes, never a control point that keeps
 * asking for addresses seen once. A request's time at the stack
 * runs from the moment the stack has read it, not while it waits in the
 * stack's queue behind others. A whole request that finds no place at the
 * stack waits here, k_ready_ms at most (one whose client shuts its side
 * meanwhile is answered 503 and never handed over); the next place goes
 * to the waiting request of the address with the fewest at the stack and
 * waiting, then that has cost the stack least per request lately (the
 * oldest among equals).
 *
 * Before any of that, a request is judged by its shape, as soon as its
 * head is in: the body its kind can carry (a small one, but for the two
 * actions that take metadata, a DIDL-Lite text of some tens of KiB
 * escaped), and at the end the nodes the stack's parser makes of it:
 * elements, attributes, comments, processing instructions, CDATA sections
 * and runs of text. The parser takes time of the square of its nodes, for
 * an action it does not know too; a body beyond its kind's bounds is
 * answered at once, 413 or a SOAP fault, and never reaches the stack.
 * Within the bounds no body costs the parser more than a stated multiple
 * of its kind's ordinary body (measured by bench/upnp's shape bench over
 * every shape built there: many nodes of each sort, long texts of
 * character or entity references, long attributes and names, nesting and
 * namespaces at the bound): about 16 times, the cost growing with the
 * bytes, no longer with the square of anything. For the actions that take
 * metadata the worst (nesting at the bound with long names, one long name,
 * 256 KiB of plain text) takes the parser 3.7-4.2 ms against 0.26 ms for
 * 16 KiB of escaped DIDL-Lite (14-16 times), 256 CDATA sections of a KiB
 * 1.4 ms; for the others the worst takes 0.12-0.14 ms against 0.009 ms
 * for a GetTransportInfo (13-15 times; up to 27 in runs disturbed by a
 * loaded machine). The same 256 KiB as CDATA and text in turn, past the
 * bounds and answered here, would take it 1.5 s (3,700 times).
 *
 * A whole request of an address that has its share at the stack, or that
 * no place frees for in time, is answered 503 with Retry-After. A relay
 * holds up to k_answer_max of an answer, more than the largest answer the
 * stack makes, so the stack is never left waiting on a relay full for a
 * client that does not read: once it has written its answer the relay no
 * longer counts as one it works on.
 * The answers relays hold are bounded by k_answer_budget together, and
 * what one address's relays hold by its share of it (room taken before
 * the pages, so the bound holds however many relays grow at once); a
 * relay that finds the budget (or its address's share) spent while the
 * stack still writes to it has the relay holding the most of the address
 * holding the most (of its own address) cut off (itself, it may be),
 * rather than keep a worker of the stack waiting. Each relay's
 * first piece of answer (k_answer_first) is kept for it within the budget,
 * and a relay reads on into the room it already holds whatever the budget:
 * a control point's poll is answered at once however many unread answers
 * fill the rest.
 *
 * A connection that has not sent a whole request within k_request_ms is
 * dropped. Connections waiting for their requests are shared the same way
 * (k_max_pending, a quarter to one address while others wait too; at the
 * bound one gives way by the accounting's rule: one whose request is not
 * yet whole, the one waiting longest, before one whose request is read).
 * Everything waiting is charged to its address: the requests still
 * arriving, the whole ones waiting for the stack and those relays have
 * not yet passed on hold k_held_budget bytes at most together. Each
 * connection's first room (k_first_room, what its first read asks) is
 * kept for it within the budget, so a newcomer's first read always finds
 * room; beyond it an address holds its share at most (its own largest
 * waiting request giving way first), and at the budget's bound the
 * address holding the most gives way, its largest waiting request first,
 * a whole one waiting for the stack included (answered 503). When
 * descriptors run out, the oldest connection of the address holding the
 * most waiting ones goes. A relay lives k_relay_life_ms at most.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd_budget.h"
#include "http_head.h"
#include "local_peer.h"
#include "peer_table.h"
#include "refusal_log.h"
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
 * adds a worker when handed a request while all it has are busy, but a
 * burst lands in its queue, in order, before they start, so light
 * requests are the only ones it gets more than a few of
 * (k_unproven_at_stack). */
constexpr size_t k_max_relays = fd_budget::k_front_relays_at_stack;
/* Of those, the requests of kinds not known to cost the stack little
 * (k_light_ms), and of kinds known to cost it much. Of the places between
 * the two, one lets a kind not known yet be learnt while heavy ones wait,
 * and one keeps that so when what was being learnt has shown itself slow
 * (a fresh address's first request of a kind beside another address's
 * slow one): a newcomer of another kind is not shut out by two slow
 * requests of two addresses. This keeps places free for the light ones. */
constexpr size_t k_unproven_at_stack = 3;
constexpr size_t k_heavy_at_stack = 1;
/* Beyond those, once they are all taken, the places kept for fresh
 * addresses' requests of kinds not known yet (dispatch): slow requests
 * hold the others for as long as the stack takes over them, which no
 * bound of the front's sets. */
constexpr size_t k_newcomer_at_stack = 2;
/* Half the places at most: the rest are the light ones'. */
static_assert(k_unproven_at_stack + k_newcomer_at_stack <= k_max_relays / 2);
/* A kind of request (one of the device's own: its description, a service
 * description, an action at its control URL; or the one kind of
 * everything else) that held the stack this long or less on average
 * lately, for the asking address, is light, unless one of that address's
 * of that kind has been at the stack longer than this now; for an address
 * that has sent none of it lately, no kind is light. A
 * GetTransportInfo takes the stack a few ms, a GetMediaInfo of the
 * largest answer half a second and more on the box. What a request costs
 * counts against its address: one address's slow requests make its own
 * requests heavy, never a kind heavy for every control point. */
constexpr double k_light_ms = 200;
/* The half-life of that average, and the addresses it is kept for. */
constexpr double k_cost_half_life_ms = 60000;
constexpr size_t k_cost_peers = 64;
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
/* A relay's first piece of answer (a whole answer to a control point's
 * poll) is always its to take, kept for it within the budget: a poll never
 * waits for room that unread answers hold. The rest of the budget is what
 * relays hold beyond their first pieces together. */
constexpr size_t k_answer_first = 16 * 1024;
constexpr size_t k_answer_shared = k_answer_budget - k_max_relays_all * k_answer_first;
static_assert(k_answer_shared >= k_answer_budget / 2);
/* Of that, what one address's relays hold at most: above the largest
 * answer, so that a control point's own large answer is never cut. */
constexpr size_t k_answer_peer_share = k_answer_shared / k_peer_share_divisor;
static_assert(k_answer_peer_share >= k_answer_max);
/* A client takes its whole answer within this from its first byte. */
constexpr int k_answer_ms = 5000;
/* A request's head (request line and header lines) is at most this long. */
constexpr size_t k_max_head = 16384;
/* The framing a chunked body may add to what its kind can carry. */
constexpr size_t k_chunk_framing = 4096;
/* The bytes of a chunked request, its framing included, at most. */
constexpr size_t k_max_request = RENDER_MAX_CONTENT + k_max_head + 16384;
/* Request bytes held by all waiting connections (bodies being read and
 * whole requests waiting for the stack) and by relays that have not passed
 * theirs on yet, together. */
constexpr size_t k_held_budget = 4 * 1024 * 1024;
/* A connection's first room (its first read asks this much): always its
 * to take, kept for it within the budget, so a newcomer's first read (a
 * control point's whole poll) never waits for room that others hold. */
constexpr size_t k_first_room = 4096;
constexpr size_t k_held_firsts = (k_max_pending + k_max_relays_all) * k_first_room;
/* The rest of the budget: what requests hold beyond their first room,
 * together, and of that what one address holds at most. At the bound the
 * address holding the most beyond its first rooms gives way, its largest
 * waiting request first, whole ones included. */
constexpr size_t k_held_shared = k_held_budget - k_held_firsts;
constexpr size_t k_peer_held_share = k_held_shared / k_peer_share_divisor;
/* The room of a request that carries metadata at most. */
constexpr size_t k_big_room = k_max_head + RENDER_MAX_CONTENT + k_chunk_framing;
static_assert(k_held_firsts < k_held_budget / 2);
/* An address always has room for a request of the largest kind, and
 * never for all the shared room: big waiting requests of a few addresses
 * leave room for another's, whose room is made from theirs. */
static_assert(k_peer_held_share >= k_big_room);
static_assert(k_peer_held_share * 2 <= k_held_shared);
/* A control point's poll fits in its first room. */
static_assert(k_first_room >= 1024);
/* A relay ends this long after it began, whatever its traffic. */
constexpr int k_relay_life_ms = 60000;
/* How often a relay waiting for traffic looks whether the front stops. */
constexpr int k_relay_look_ms = 100;
/* How often at most a relay looks whether the stack has taken its request
 * (from every 2 ms, doubling while it waits in the stack's queue). */
constexpr int k_take_look_max_ms = 32;
/* A refused connection is read and its bytes dropped this long at most
 * before it is closed, so that the answer is not lost to a reset. */
constexpr int k_linger_ms = 1000;
/* After running out of descriptors or memory, accepting (and a failed
 * wait) rests this long. */
constexpr int k_accept_rest_ms = 100;
/* Connections taken from one listener in one pass of the loop. A client
 * that connects again as soon as one of its connections ends (and at the
 * bound each connection taken ends another of the same crowd) can keep
 * the listener's queue full for as long as the front takes them: without
 * a bound the front would accept on and never come back to read the
 * requests it holds or hand them to the stack. The rest wait in the
 * queue for the next pass. */
constexpr int k_accept_batch = static_cast<int>(k_max_pending / 4);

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
    size_t charged = 0;     /* buf's room, as counted in the held room */
    bool continued = false; /* 100 Continue sent */
    bool refused = false;   /* answered; what comes now is dropped */
    tq58::PeerKey peer;     /* the client's address */
    tq58::PeerTable::Place place = 0; /* its place among the waiting */
    bool ready = false;     /* whole, waiting for a place at the stack */
    size_t end = 0;         /* the request's length when ready */
    bool judged = false;    /* its head is in and `shape` told */
    FrontShape shape;       /* what it asks and what its body may hold */
};

std::mutex g_lock; /* start and stop */
std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_wake = -1;
std::vector<Listener> g_listeners;
std::atomic<int> g_relays_all{0}; /* every relay thread */
std::atomic<size_t> g_answer_held{0};
std::atomic<size_t> g_answer_peak{0};
/* Answer bytes relays hold beyond their first pieces, in all and by
 * address: room is taken here before the pages are, so however many
 * relays grow at once the budget holds. */
std::mutex g_answer_lock;
size_t g_answer_over = 0;
std::map<tq58::PeerKey, size_t> g_answer_of;

/* The request bytes held, beyond each connection's first room, in all and
 * by address. */
std::mutex g_held_lock;
size_t g_held_over = 0;
std::map<tq58::PeerKey, size_t> g_held_of;

size_t beyond_first(size_t room)
{
    return room > k_first_room ? room - k_first_room : 0;
}

/* A connection of `peer` holding `charged` bytes of room now holds `to`. */
void recharge(const tq58::PeerKey &peer, size_t &charged, size_t to)
{
    const size_t before = beyond_first(charged), after = beyond_first(to);
    charged = to;
    if (before == after)
        return;
    std::lock_guard<std::mutex> lock(g_held_lock);
    g_held_over = g_held_over - before + after;
    size_t &mine = g_held_of[peer];
    mine = mine - before + after;
    if (mine == 0)
        g_held_of.erase(peer);
}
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
    int kick = render_inner_peer_socket(family, SOCK_STREAM | SOCK_NONBLOCK);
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
        if (http_header_named(buf, at, "content-length")) {
            lengths++;
            length = trimmed(buf, colon + 1, eol);
        } else if (http_header_named(buf, at, "transfer-encoding")) {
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
    /* When the stack took the request (read it whole), as nanoseconds of
     * the steady clock; 0 while it waits in the stack's queue. */
    std::atomic<long long> taken{0};
    tq58::PeerTable::Place working = 0;
    tq58::PeerTable::Place all = 0;
    /* Went in on a place kept for a fresh address's request (dispatch). */
    bool newcomer = false;
    std::atomic<bool> cut{false};
    std::atomic<size_t> held{0}; /* answer bytes it holds */
};
using Ticket = std::shared_ptr<RelayTicket>;

/* The relays by their places (the front's thread adds, relays remove). */
std::mutex g_tickets_lock;
std::map<tq58::PeerTable::Place, Ticket> g_by_working, g_by_all;

/* What requests have cost the stack lately, by address and kind (under
 * g_tickets_lock). */
FrontCosts g_costs(k_cost_peers, k_cost_half_life_ms);

Clock::time_point time_of(long long ns)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

long long ns_of(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

/* The stack is done with the relay's request: what it cost counts against
 * its address, from the moment the stack took it (a request waiting in
 * the stack's queue behind others costs nothing of its own). */
void cost_note(const RelayTicket &t, Clock::time_point now)
{
    const long long taken = t.taken.load();
    const double ms =
        taken ? std::max(0.0, std::chrono::duration<double, std::milli>(now - time_of(taken)).count()) : 0.0;
    std::lock_guard<std::mutex> lock(g_tickets_lock);
    g_costs.note(t.peer, t.kind, ms, now);
}

/* The average time at the stack of that address's requests of that kind
 * lately, or, when it has sent none, what the kind costs in general (other
 * addresses' requests of it at the stack long now counted in);
 * negative when none is known (under g_tickets_lock). */
FrontCosts::Judged cost_of(const tq58::PeerKey &peer, const std::string &kind, Clock::time_point now,
                           const std::map<tq58::PeerKey, double> *slow_now)
{
    return g_costs.cost(peer, kind, now, slow_now);
}

void cut_relay(std::map<tq58::PeerTable::Place, Ticket> &by, tq58::PeerTable::Place place)
{
    auto it = by.find(place);
    if (place && it != by.end())
        it->second->cut = true;
}

/* A relay for a request: none when the client's address has its share of
 * the relays, or every relay is taken by addresses holding no more. */
Ticket relay_take(const tq58::PeerKey &peer, const std::string &kind, bool newcomer)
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
    t->newcomer = newcomer;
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

/* The answer budget (or, with `peer`, that address's share of it) is
 * spent while the stack still writes to a relay: the relay holding the
 * most of the address holding the most answer bytes (of that address) is
 * cut off. */
void budget_spent(const tq58::PeerKey *peer)
{
    std::lock_guard<std::mutex> lock(g_tickets_lock);
    std::map<tq58::PeerKey, size_t> of_peer;
    for (const auto &[place, t] : g_by_all) {
        if (peer && t->peer != *peer)
            continue;
        // One already cut gives its room back within a look.
        if (t->cut.load())
            return;
        of_peer[t->peer] += t->held.load();
    }
    const tq58::PeerKey *top = nullptr;
    size_t most = 0;
    for (const auto &[p, held] : of_peer)
        if (held > most) {
            most = held;
            top = &p;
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

/* The kernel's socket diagnostics, asked whether the stack has read a
 * relay's request: one socket for the process, opened at the first
 * question and asked under its lock (the kernel answers at once; no peer
 * is awaited). */
std::mutex g_diag_lock;
int g_diag = -1;
bool g_diag_tried = false;

/* The unread bytes of the far end of the connection from `local` to
 * `remote` (the stack's end of a relay's inner connection): -1 when they
 * cannot be told (no such socket any more, or no diagnostics). */
long stack_unread(const sockaddr_storage &local, const sockaddr_storage &remote)
{
    std::lock_guard<std::mutex> lock(g_diag_lock);
    if (!g_diag_tried) {
        g_diag_tried = true;
        g_diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (g_diag < 0)
            std::fprintf(stderr, "HTTP front: no socket diagnostics (%s): a request's time at the stack counts "
                                 "from its sending\n", std::strerror(errno));
    }
    if (g_diag < 0)
        return -1;
    tq58::FarEnd far;
    return tq58::far_end_of(g_diag, local, remote, &far) == 1 ? static_cast<long>(far.unread) : -1;
}

/* Watches for the stack taking a relay's request: a worker of the stack
 * has read it whole once its end holds no unread byte (the end of the
 * request, which the relay sends right after it, is counted as one). A
 * request waits in the stack's queue first when the stack's workers are
 * busy; that wait is not the request's cost. */
class TakeWatch {
public:
    TakeWatch(int inner, RelayTicket &ticket) : ticket_(ticket), since_(Clock::now())
    {
        socklen_t len = sizeof local_;
        socklen_t rlen = sizeof remote_;
        usable_ = getsockname(inner, reinterpret_cast<sockaddr *>(&local_), &len) == 0 &&
                  getpeername(inner, reinterpret_cast<sockaddr *>(&remote_), &rlen) == 0;
    }
    bool pending() const { return ticket_.taken.load() == 0; }
    /* How long until the next look, growing while the request waits. */
    int next_ms() const { return step_ms_; }
    /* Looks once; `done` when the stack has answered or closed (it took
     * the request at some time since the last look that saw it waiting). */
    void look(bool done)
    {
        if (!pending())
            return;
        const auto now = Clock::now();
        const long unread = usable_ && !done ? stack_unread(local_, remote_) : -1;
        if (unread > 1) {
            since_ = now;
            step_ms_ = std::min(step_ms_ * 2, k_take_look_max_ms);
            return;
        }
        // Taken, or gone (the stack answered): no later than now, no
        // earlier than the last look that saw it waiting.
        ticket_.taken.store(ns_of(unread >= 0 ? now : since_));
    }

private:
    RelayTicket &ticket_;
    sockaddr_storage local_{}, remote_{};
    bool usable_ = false;
    Clock::time_point since_;
    int step_ms_ = 2;
};

/* Closes a connection with a reset: what the peer has not taken is not
 * kept for it by the kernel either. */
void reset_close(int fd)
{
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

/* Why an answer could not grow. */
enum class Starved { no, peer, all };

/* Takes `more` answer bytes beyond the first piece for `peer` within its
 * share and the budget's shared part (or gives `more` back, with
 * give): what stopped it, or Starved::no when taken. */
Starved answer_reserve(const tq58::PeerKey &peer, size_t more)
{
    std::lock_guard<std::mutex> lock(g_answer_lock);
    size_t &mine = g_answer_of[peer];
    if (mine + more > k_answer_peer_share) {
        if (mine == 0)
            g_answer_of.erase(peer);
        return Starved::peer;
    }
    if (g_answer_over + more > k_answer_shared) {
        if (mine == 0)
            g_answer_of.erase(peer);
        return Starved::all;
    }
    mine += more;
    g_answer_over += more;
    return Starved::no;
}

void answer_give(const tq58::PeerKey &peer, size_t less)
{
    if (less == 0)
        return;
    std::lock_guard<std::mutex> lock(g_answer_lock);
    g_answer_over -= less;
    auto it = g_answer_of.find(peer);
    if (it != g_answer_of.end() && (it->second -= less) == 0)
        g_answer_of.erase(it);
}

/* An answer on its way from the stack to the client, in pages of its
 * own grown in steps: they go back to the system with the relay (the
 * allocator would keep them in the relay thread's arena). */
struct Answer {
    char *data = nullptr;
    size_t size = 0;
    size_t cap = 0; /* as counted in g_answer_held */
    const tq58::PeerKey *peer = nullptr;
    std::atomic<size_t> *held = nullptr; /* the relay's own count of it */
    size_t sent = 0;
    size_t total = 0; /* every byte taken */
    Starved starved = Starved::no; /* why the last room asked for was short */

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
        if (peer)
            answer_give(*peer, cap > k_answer_first ? cap - k_answer_first : 0);
        render_memory_note(total);
        if (held)
            held->fetch_sub(cap);
        size = sent = cap = total = 0;
    }
    bool pending() const { return sent < size; }
    /* Room for up to `most` more bytes, made now: none beyond this
     * relay's part; its first piece always; beyond it, pages the
     * relay's address and all relays together have room for; else what
     * is free in the pages it holds. The bytes that fit (0 when no
     * memory could be had). */
    size_t room(size_t most)
    {
        starved = Starved::no;
        const size_t unsent = size - sent;
        if (unsent >= k_answer_max)
            return 0;
        if (sent > 0 && (sent >= size / 2 || size + most > cap)) {
            std::memmove(data, data + sent, unsent);
            size = unsent;
            sent = 0;
        }
        if (cap - size >= most)
            return most;
        const size_t want = cap == 0 ? k_answer_first
                                     : (size + most + k_answer_step - 1) / k_answer_step * k_answer_step;
        const size_t more = cap == 0 ? 0 : want - cap;
        if (more > 0 && (starved = answer_reserve(*peer, more)) != Starved::no)
            return cap - size;
        void *m = data ? mremap(data, cap, want, MREMAP_MAYMOVE)
                       : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            answer_give(*peer, more);
            return cap - size;
        }
        data = static_cast<char *>(m);
        const size_t now_held = g_answer_held.fetch_add(want - cap) + want - cap;
        size_t peak = g_answer_peak.load();
        while (now_held > peak && !g_answer_peak.compare_exchange_weak(peak, now_held)) {
        }
        if (held)
            held->fetch_add(want - cap);
        cap = want;
        return std::min(most, cap - size);
    }
    /* Takes n bytes into the room made. */
    void take(const char *p, size_t n)
    {
        std::memcpy(data + size, p, n);
        size += n;
        total += n;
    }
};

/* Carries one connection's request to the stack and its answer back, for
 * k_relay_life_ms at most in all. */
void relay(int client, Listener target, std::string request, size_t charged, Ticket ticket)
{
    auto end = Clock::now() + milliseconds(k_relay_life_ms);
    int inner = render_inner_peer_socket(target.inner.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
    bool ok = inner >= 0;
    if (ok && connect(inner, reinterpret_cast<sockaddr *>(&target.inner), target.inner_len) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = errno == EINPROGRESS && wait_ready(inner, POLLOUT, end) &&
             getsockopt(inner, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ok = ok && send_all(inner, request.data(), request.size(), end);
    TakeWatch take(inner, *ticket);
    // Nothing more is coming: the stack's next read ends at once, however
    // it framed the request.
    ok = ok && shutdown(inner, SHUT_WR) == 0;
    // The stack parses the request after this: what its parser took is
    // owed back once the stack is done (cost_note's caller notes it).
    const size_t request_size = request.size();
    std::string().swap(request);
    recharge(ticket->peer, charged, 0);
    char buf[16384];
    Answer answer;
    answer.peer = &ticket->peer;
    answer.held = &ticket->held;
    bool stack_open = ok;     /* the stack's answer is still coming */
    bool client_reads = true; /* the client's end not seen yet */
    bool client_gone = false;
    bool began = false;
    while (!client_gone && (stack_open || answer.pending()) && !g_stop.load() && !ticket->cut.load()) {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        // The stack writes on and the budget (or the address's share of
        // it) is spent: an answer of the address holding the most goes,
        // not a worker of the stack.
        const size_t room = stack_open ? answer.room(sizeof buf) : 0;
        if (stack_open && room == 0 && answer.starved != Starved::no)
            budget_spent(answer.starved == Starved::peer ? &ticket->peer : nullptr);
        if (stack_open)
            take.look(false);
        const int look = stack_open && take.pending() ? take.next_ms() : k_relay_look_ms;
        short want = static_cast<short>((client_reads ? POLLIN : 0) | (answer.pending() ? POLLOUT : 0));
        // A descriptor with nothing to wait for is left out: its error or
        // hang-up would end every wait at once.
        struct pollfd p[2] = {{stack_open && room > 0 ? inner : -1, POLLIN, 0}, {want ? client : -1, want, 0}};
        int r = poll(p, 2, static_cast<int>(std::min<long long>(left, look)));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (p[0].revents) {
            ssize_t n = recv(inner, buf, room, 0);
            if (n > 0) {
                if (!began) {
                    began = true;
                    take.look(true);
                    end = std::min(end, Clock::now() + milliseconds(k_answer_ms));
                }
                answer.take(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The stack is done: its place goes to the next request.
                stack_open = false;
                take.look(true);
                cost_note(*ticket, Clock::now());
                render_memory_note(request_size);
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
            take.look(false);
            struct pollfd p = {inner, POLLIN, 0};
            int r = poll(&p, 1, take.pending() ? take.next_ms() : k_relay_look_ms);
            if (r < 0 && errno != EINTR)
                break;
            if (r <= 0)
                continue;
            ssize_t n = recv(inner, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                stack_open = false;
                take.look(true);
                cost_note(*ticket, Clock::now());
                render_memory_note(request_size);
            }
        }
    }
    if (inner >= 0)
        close(inner);
    // Its answer's room goes back before its place does.
    answer.release();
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
    recharge(c.peer, c.charged, 0);
    std::string().swap(c.buf);
}

const char k_bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char k_large[] = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
/* A SOAP request whose body holds more than its action can carry: the
 * fault the stack gives for arguments it cannot take. */
std::string soap_fault_text()
{
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>402</errorCode>"
        "<errorDescription>Invalid Args</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
const std::string k_fault = soap_fault_text();
const char k_busy[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/* Counts a connection or request the front turns away; a line at most
 * once a second carries the count. */
void note_refused(const char *what)
{
    static tq58::RefusalLog refusals;
    if (const auto n = refusals.count())
        std::fprintf(stderr, "HTTP front: %s; %llu refused since the last such line\n", what,
                     static_cast<unsigned long long>(*n));
}

/* Answers a request the front does not pass on with `text`; the
 * connection ends once the client has closed its side or after
 * k_linger_ms. */
void refuse(Pending &c, const char *text, Clock::time_point now)
{
    note_refused(text == k_busy ? "request answered 503" : "request refused");
    ssize_t n = send(c.fd, text, std::strlen(text), MSG_NOSIGNAL);
    (void)n;
    shutdown(c.fd, SHUT_WR);
    recharge(c.peer, c.charged, 0);
    std::string().swap(c.buf);
    c.refused = true;
    c.deadline = std::min(c.deadline, now + milliseconds(k_linger_ms));
}

/* The waiting request that gives way when c needs `want` bytes of room
 * (c's own counted at `want`), by what addresses hold beyond their first
 * rooms (waiting requests, whole ones included, and relays' requests not
 * yet passed on): when c's address would pass its share, the largest of
 * its own; else the largest of the address holding the most (among
 * addresses holding as much, another than c's) that has a request
 * waiting here. That may be c itself. A control point's poll holds
 * nothing beyond its first room: it is never the one to go. Null when
 * nothing can give way. */
Pending *room_victim(std::vector<Pending> &pending, Pending &c, size_t want, bool own_share)
{
    std::map<tq58::PeerKey, size_t> held;
    {
        std::lock_guard<std::mutex> lock(g_held_lock);
        held = g_held_of;
    }
    held[c.peer] += beyond_first(want) - beyond_first(c.charged);
    std::map<tq58::PeerKey, Pending *> largest;
    for (Pending &o : pending) {
        const size_t bytes = beyond_first(&o == &c ? want : o.charged);
        if (o.fd < 0 || o.refused || bytes == 0)
            continue;
        Pending *&l = largest[o.peer];
        if (!l || bytes > beyond_first(l == &c ? want : l->charged))
            l = &o;
    }
    if (own_share) {
        auto it = largest.find(c.peer);
        return it == largest.end() ? nullptr : it->second;
    }
    const tq58::PeerKey *top = nullptr;
    size_t most = 0;
    for (const auto &[peer, bytes] : held) {
        if (!largest.count(peer))
            continue;
        const bool own = peer == c.peer;
        if (!top || bytes > most || (bytes == most && *top == c.peer && !own)) {
            top = &peer;
            most = bytes;
        }
    }
    return top ? largest[*top] : nullptr;
}

/* A waiting request gives way: one still arriving is dropped, a whole one
 * waiting for the stack answered 503. */
void give_way(Pending &o, Clock::time_point now)
{
    if (o.ready) {
        o.ready = false;
        refuse(o, k_busy, now);
    } else {
        drop(o);
    }
}

/* Makes room in c's buffer for n more bytes within its address's share
 * and the budget, waiting requests giving way as room_victim says: false
 * when c itself went (dropped, or answered 503 when no room could be
 * made). */
bool make_room(std::vector<Pending> &pending, Pending &c, size_t n, Clock::time_point now)
{
    size_t need = c.buf.size() + n;
    if (need <= c.buf.capacity())
        return true;
    size_t want = std::max<size_t>({need, 2 * c.buf.capacity(), k_first_room});
    // A body of known length is taken in one piece.
    if (c.scan.body && !c.scan.chunked)
        want = std::max(need, c.scan.body + c.scan.length);
    // No more than the request's kind can carry, once its head told it.
    const size_t most = !c.scan.body ? k_max_head
                                     : c.scan.body + c.shape.body_max + (c.scan.chunked ? k_chunk_framing : 0);
    want = std::min(want, std::max(need, most));
    const size_t more = beyond_first(want) - beyond_first(c.charged);
    auto over = [&](bool own) {
        if (more == 0)
            return false;
        std::lock_guard<std::mutex> lock(g_held_lock);
        if (own) {
            auto it = g_held_of.find(c.peer);
            return (it == g_held_of.end() ? 0 : it->second) + more > k_peer_held_share;
        }
        return g_held_over + more > k_held_shared;
    };
    for (bool own : {true, false}) {
        while (over(own)) {
            Pending *victim = room_victim(pending, c, want, own);
            if (!victim || victim == &c)
                break;
            give_way(*victim, now);
        }
        if (over(own)) {
            refuse(c, k_busy, now);
            return false;
        }
    }
    // Exactly the room counted: a string grown in place may take double.
    std::string grown;
    grown.reserve(want);
    grown.append(c.buf);
    c.buf.swap(grown);
    recharge(c.peer, c.charged, c.buf.capacity());
    return true;
}

/* A SUBSCRIBE or UNSUBSCRIBE is the renderer's own eventing's to answer,
 * never the stack's: true when it took the connection. */
bool hand_to_eventing(Pending &c)
{
    if (!render_events_take(c.fd, c.buf))
        return false;
    c.fd = -1;
    recharge(c.peer, c.charged, 0);
    std::string().swap(c.buf);
    return true;
}

/* The body of a whole request, its chunks' data joined. */
std::string body_of(const Pending &c, size_t end)
{
    if (!c.scan.chunked)
        return c.buf.substr(c.scan.body, end - c.scan.body);
    std::string body;
    for (size_t at = c.scan.body; at < end;) {
        const size_t eol = c.buf.find("\r\n", at);
        const size_t size = std::strtoul(c.buf.substr(at, eol - at).c_str(), nullptr, 16);
        if (size == 0)
            break;
        body.append(c.buf, eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return body;
}

/* A whole request: a subscription goes to the eventing; one whose body
 * holds more markup than its kind can carry is answered at once (the
 * stack's parser takes time of the square of it); a request of an
 * address that has its share at the stack (there, or waiting for it) is
 * answered 503; any other waits for a place at the stack (start_relay). */
void whole(const std::vector<Pending> &pending, Pending &c, size_t end, Clock::time_point now)
{
    if (hand_to_eventing(c))
        return;
    if (end > c.scan.body) {
        const std::string body = body_of(c, end);
        const long nodes = render_front_nodes(body.data(), body.size(), c.shape.nodes_max);
        if (nodes < 0 || static_cast<size_t>(nodes) > c.shape.nodes_max) {
            refuse(c, c.shape.soap ? k_fault.c_str() : k_bad, now);
            return;
        }
    }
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
    c.end = end;
    c.deadline = now + milliseconds(k_ready_ms);
}

/* Relays a waiting whole request to the stack (on the place kept for a
 * fresh address's, with `newcomer`), or answers 503 when no relay can be
 * had. */
void start_relay(Pending &c, bool newcomer, Clock::time_point now)
{
    c.ready = false;
    Ticket ticket = relay_take(c.peer, c.shape.kind, newcomer);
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

/* What an address's request of a kind is to the stack now: light (known
 * to cost it little, and none of the address's of that kind at the stack
 * long now), not known yet, or heavy (known to cost it much, or one of
 * the address's of that kind at the stack long now: where the stack
 * takes long over a request, none of that kind may have ended yet to
 * tell). Only an address's own requests make its kind light for it, and
 * its own slow ones heavy: one that has sent none of the kind lately is
 * judged by what the kind costs in general, the middle of the addresses'
 * records and of their requests of it at the stack long now, never by
 * another address's worst or best alone. Where that is slow it is heavy;
 * else it is not known yet, and the kind's cost in general orders it
 * among those. So a crowd of fresh addresses gets one request at a time
 * to the stack as not known yet until the kind has shown itself slow
 * for enough of them, and a control point that has just found the
 * renderer starts its track beside a neighbour's slow requests of the
 * same kind. Under g_tickets_lock. */
enum class Weight { light, unknown, heavy };
using Asker = std::pair<tq58::PeerKey, std::string>;
/* Addresses' kinds at the stack long now (since the stack took them), and
 * how long: by address and kind, and by kind. */
struct SlowNow {
    std::map<Asker, double> of_asker;
    std::map<std::string, std::map<tq58::PeerKey, double>> of_kind;
};

struct Judgement {
    Weight weight;
    double cost; /* what it is known to cost, for the order; -1: nothing */
};

Judgement judge(const tq58::PeerKey &peer, const std::string &kind, const SlowNow &slow, Clock::time_point now)
{
    const auto of_kind = slow.of_kind.find(kind);
    const FrontCosts::Judged known =
        cost_of(peer, kind, now, of_kind == slow.of_kind.end() ? nullptr : &of_kind->second);
    const double cost = known.ms;
    if (auto s = slow.of_asker.find({peer, kind}); s != slow.of_asker.end())
        return {Weight::heavy, std::max(cost, s->second)};
    if (known.own || cost >= k_light_ms)
        return {cost < k_light_ms ? Weight::light : Weight::heavy, cost};
    return {Weight::unknown, cost};
}

/* Gives the free places at the stack to waiting whole requests: light
 * kinds first, then kinds not known yet, then heavy ones; among those of
 * one weight the addresses with the fewest requests at the stack and
 * waiting first (a crowd's many stand behind a control point's one), then
 * the cheapest, then the oldest. Requests of kinds not known to be light
 * are at the stack k_unproven_at_stack at once at most, heavy ones
 * k_heavy_at_stack of them, one not known yet at a time: a light request
 * needs a place left, and the stack, handed a burst, serves it in the
 * order it came on the workers it has started, so a light request handed
 * to it behind slow ones waits for them there, whatever the front's order.
 * Those places are held by requests that have shown themselves slow for
 * as long as the stack takes over them, which has no bound the front
 * sets: on a slow processor longer than a request waits here. So, once
 * they are all taken by requests that have shown themselves (none is
 * still being learnt), k_newcomer_at_stack places more are kept for a
 * fresh address's request: of a kind it has no record of, not slow in
 * general and none of whose requests is at the stack long now, from an
 * address none of whose requests holds a place for those not known
 * light; one such not known yet at a time, as above. By the time a
 * neighbour's slow requests of one kind hold the first places, from as
 * many addresses, the kind is slow in general and its fresh addresses'
 * requests of it are heavy; of several slow kinds, one that is slow
 * there now takes none of the kept places: to fill them too a neighbour
 * needs as many more kinds slow at once.
 * An address's record makes one of its requests of a kind light at a
 * time: while one is at the stack, the next of the same address and kind
 * is not known yet, since what the stack makes of the one there is not
 * told until it ends or has been there long. A light record says what
 * the kind cost that address on average, not what this request will (a
 * Seek refused at once is cheap, one that waits in the engine is not),
 * and a burst of them handed to the stack before the first shows itself
 * slow would fill its workers and leave the rest in its queue. */
void dispatch(std::vector<Pending> &pending, Clock::time_point now)
{
    struct Candidate {
        Weight weight;
        bool fresh;  /* not known yet for want of the address's own record,
                      * of a kind none has at the stack long now */
        size_t load; /* its address's requests at the stack and waiting */
        double cost;
        size_t index;
    };
    std::vector<Candidate> ready;
    std::map<tq58::PeerKey, size_t> load;
    size_t unproven = 0;  /* at the stack, of kinds not known to be light */
    size_t heavy = 0;     /* of those, of heavy kinds */
    bool learning = false; /* one of a kind not known yet is at the stack */
    size_t newcomers = 0;  /* at the stack on the places kept for fresh addresses */
    bool newcomer_learning = false; /* one of those not known yet */
    std::set<tq58::PeerKey> unproven_of; /* addresses with one not known light there */
    std::set<Asker> light; /* addresses' kinds with a light one at the stack */
    {
        std::lock_guard<std::mutex> lock(g_tickets_lock);
        SlowNow slow;
        for (const auto &[place, t] : g_by_working) {
            load[t->peer]++;
            const long long taken = t->taken.load();
            const double ms = taken ? std::chrono::duration<double, std::milli>(now - time_of(taken)).count() : 0;
            if (ms > k_light_ms) {
                double &most = slow.of_asker[{t->peer, t->kind}];
                most = std::max(most, ms);
                double &of_kind = slow.of_kind[t->kind][t->peer];
                of_kind = std::max(of_kind, ms);
            }
        }
        for (const auto &[place, t] : g_by_working) {
            Weight w = judge(t->peer, t->kind, slow, now).weight;
            if (w == Weight::light && !light.insert({t->peer, t->kind}).second)
                w = Weight::unknown;
            if (w == Weight::light)
                continue;
            unproven_of.insert(t->peer);
            if (t->newcomer) {
                newcomers++;
                newcomer_learning = newcomer_learning || w == Weight::unknown;
                continue;
            }
            unproven++;
            heavy += w == Weight::heavy;
            learning = learning || w == Weight::unknown;
        }
        for (const Pending &c : pending)
            load[c.peer] += c.fd >= 0 && c.ready;
        for (size_t i = 0; i < pending.size(); i++) {
            if (pending[i].fd < 0 || !pending[i].ready)
                continue;
            const Pending &c = pending[i];
            const Judgement j = judge(c.peer, c.shape.kind, slow, now);
            const bool second = j.weight == Weight::light && light.count({c.peer, c.shape.kind});
            const bool fresh = j.weight == Weight::unknown && !slow.of_kind.count(c.shape.kind);
            ready.push_back({second ? Weight::unknown : j.weight, fresh, load[c.peer], j.cost, i});
        }
    }
    std::stable_sort(ready.begin(), ready.end(), [](const Candidate &a, const Candidate &b) {
        if (a.weight != b.weight)
            return a.weight < b.weight;
        return a.load != b.load ? a.load < b.load : a.cost < b.cost;
    });
    for (const Candidate &r : ready) {
        if (g_working.stats().held >= k_max_relays)
            break;
        Pending &c = pending[r.index];
        const Asker asker{c.peer, c.shape.kind};
        const Weight w = r.weight == Weight::light && light.count(asker) ? Weight::unknown : r.weight;
        bool newcomer = false;
        if (w != Weight::light &&
            (unproven >= k_unproven_at_stack || (w == Weight::heavy && heavy >= k_heavy_at_stack) ||
             (w == Weight::unknown && learning))) {
            newcomer = w == Weight::unknown && r.fresh && unproven >= k_unproven_at_stack && !learning &&
                       newcomers < k_newcomer_at_stack && !newcomer_learning && !unproven_of.count(c.peer);
            if (!newcomer)
                continue;
        }
        if (g_working.held(c.peer) >= k_working_share)
            continue;
        start_relay(c, newcomer, now);
        if (c.fd >= 0)
            continue;
        if (w == Weight::light) {
            light.insert(asker);
        } else if (newcomer) {
            unproven_of.insert(c.peer);
            newcomers++;
            newcomer_learning = true;
        } else {
            unproven_of.insert(c.peer);
            unproven++;
            heavy += w == Weight::heavy;
            learning = learning || w == Weight::unknown;
        }
    }
}

/* The client of a whole request waiting for its place at the stack has
 * shut its side: the stack's work would most likely be read by no one,
 * and no place there is given for it. Told busy, a client that only half
 * closed may ask again. */
void shut_while_waiting(Pending &c, Clock::time_point now)
{
    c.ready = false;
    refuse(c, k_busy, now);
}

/* The oldest connection still sending its request of the address
 * holding the most such connections, when it holds more than one. */
std::vector<Pending>::iterator crowded_oldest(std::vector<Pending> &pending)
{
    std::map<tq58::PeerKey, size_t> count;
    for (const Pending &o : pending)
        count[o.peer] += o.fd >= 0 && !o.ready && !o.refused;
    const tq58::PeerKey *top = nullptr;
    size_t most = 1;
    for (const auto &[peer, n] : count)
        if (n > most) {
            most = n;
            top = &peer;
        }
    if (!top)
        return pending.end();
    return std::find_if(pending.begin(), pending.end(),
                        [&](const Pending &o) { return o.fd >= 0 && !o.ready && !o.refused && o.peer == *top; });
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
            pfds.push_back({c.fd, POLLIN, 0});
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
                    if (!make_room(pending, c, static_cast<size_t>(n), now))
                        continue;
                    c.buf.append(buf, static_cast<size_t>(n));
                    size_t end = 0;
                    FrontFrame f = render_front_frame(c.buf, c.scan, &end);
                    if (f != FrontFrame::bad && f != FrontFrame::too_large && c.scan.body && !c.judged) {
                        c.shape = render_front_shape(c.buf.substr(0, c.scan.body));
                        c.judged = true;
                    }
                    // A body beyond what its kind can carry is refused
                    // as soon as its length (or its chunks so far) says
                    // so; chunks may add their framing.
                    if ((f == FrontFrame::whole || f == FrontFrame::partial) && c.judged &&
                        (c.scan.chunked ? c.buf.size() - c.scan.body > c.shape.body_max + k_chunk_framing
                                        : c.scan.length > c.shape.body_max))
                        f = FrontFrame::too_large;
                    if (f == FrontFrame::whole) {
                        whole(pending, c, end, now);
                        // Its end may have come with it.
                        char next;
                        if (c.ready && recv(c.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                            shut_while_waiting(c, now);
                    } else if (f != FrontFrame::partial)
                        refuse(c, f == FrontFrame::too_large ? k_large : k_bad, now);
                    else
                        answer_expect(c);
                } else if (n == 0 && c.ready) {
                    shut_while_waiting(c, now);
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
            for (int taken = 0; taken < k_accept_batch; taken++) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                int fd = accept4(g_listeners[l].pub, reinterpret_cast<sockaddr *>(&from), &from_len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS))
                    g_rested++;
                if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                    // Out of descriptors: the oldest connection of the
                    // address holding the most (more than one) makes way,
                    // or accepting rests a moment.
                    auto victim = crowded_oldest(pending);
                    if (victim == pending.end()) {
                        accept_rest = now + milliseconds(k_accept_rest_ms);
                        break;
                    }
                    drop(*victim);
                    unseat(*victim);
                    pending.erase(victim);
                    continue;
                }
                if (fd < 0 && (errno == ENOMEM || errno == ENOBUFS))
                    accept_rest = now + milliseconds(k_accept_rest_ms);
                if (fd < 0)
                    break;
                if (tq58::peer_is_local_script(fd)) {
                    note_refused("connection of a script host closed at accept");
                    close(fd);
                    continue;
                }
                const tq58::PeerKey peer = tq58::peer_key(from);
                auto seat = g_waiting.admit(peer, now);
                if (!seat.place) {
                    note_refused("connection closed at accept");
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
    st.answer_peak = g_answer_peak.load();
    return st;
}

long render_peer_unread(int fd)
{
    sockaddr_storage local{}, remote{};
    socklen_t len = sizeof local, rlen = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &rlen) != 0)
        return -1;
    return stack_unread(local, remote);
}
