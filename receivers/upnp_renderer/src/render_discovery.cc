/*
 * render_discovery.cc - the renderer's answers to searches (M-SEARCH).
 *
 * The stack schedules each search answer MX seconds ahead on a timer list
 * that has no bound, whatever the MX: a flood of searches with a huge MX
 * holds memory for years. So, as the front does with the HTTP listeners,
 * the renderer takes the stack's discovery sockets (UDP port 1900, every
 * family) over: the stack's descriptor numbers name idle loopback sockets,
 * and the renderer reads every datagram itself and answers searches for
 * its device as the stack would (over IPv4: the device is registered for
 * IPv4 only, and IPv6 searches go unanswered as before). An MX above k_max_mx counts as k_max_mx,
 * so no answer waits longer. The answers owed to one searcher (address and
 * port) for one search target are one: a repeat while it waits neither
 * adds an answer nor postpones the one owed (one with a shorter MX brings
 * it forward); and one searcher is answered for one target once a window
 * (k_answer_window_ms), whatever the copies: anyone who saw a control
 * point's multicast search can send it again in its name, with any MX,
 * and the copies neither draw more answers onto it nor put its own
 * search's answer off past its MX (or the window, if longer). Answers
 * waiting at once are bounded in all (k_max_waiting) and shared among the
 * searchers' addresses by the accounting of peers: one address has
 * k_max_waiting_per_peer
 * waiting at most (more of its searches are dropped), and when all are
 * taken the oldest of the address holding the most gives way to the
 * newcomer. Sources cost nothing to make up, so among addresses holding as
 * many the oldest answer goes, not that of the searcher that asks most.
 * The answer datagrams sent to one address are bounded in rate
 * (k_answers_per_s, k_answer_burst): a search in another's name draws no
 * flood onto it. The stack still sends the announcements and byebyes from
 * sockets of its own.
 *
 * Taking a search costs far more than reading it (a place among the
 * waiting answers is chosen from all of them), and the kernel hands the
 * datagrams over in the order they came: a thread that took each one as
 * it read it would, under a flood faster than it takes them, read a
 * control point's search only after the whole receive queue ahead of it,
 * seconds later on a slow processor, long past its MX. So each turn the
 * thread reads its sockets dry into an inbox (k_max_unread datagrams,
 * k_max_unread_per_peer of one address, further copies of one already
 * there set aside), then takes from it one datagram of each address in
 * turn, for k_take_turn at most, and reads again: a searcher's datagram
 * waits behind one of each other address, never behind a flood's backlog,
 * whatever the speed. At the inbox's bound the oldest datagram of the
 * address holding the most gives way, or the newcomer's own when its
 * address holds as many.
 */
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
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

constexpr unsigned short k_ssdp_port = BOX_PORT_RENDERER_DISCOVERY;
/* The longest an answer is held: the protocol's largest MX. */
constexpr int k_max_mx = 5;
/* Answers (one per search) waiting at once, in all and for one address. */
constexpr size_t k_max_waiting = 256;
constexpr size_t k_max_waiting_per_peer = 8;
/* One searcher (address and port) is answered for one target at most
 * once in this long; the searchers and targets answered lately are
 * followed up to k_recent_answers at once (beyond, the one answered
 * longest ago is forgotten: it may be answered again, within the rate). */
constexpr int k_answer_window_ms = 1000;
constexpr size_t k_recent_answers = 1024;
/* After a failed wait (out of memory or descriptors), discovery rests this
 * long. */
constexpr int k_wait_rest_ms = 100;
/* Answer datagrams to one address: this many a second, and this many at
 * once after a quiet time (an "ssdp:all" search draws 6). */
constexpr double k_answers_per_s = 30;
constexpr double k_answer_burst = 60;
/* Addresses whose rate is followed at once; beyond, that of the address
 * quiet the longest is forgotten (its bucket has filled again most). */
constexpr size_t k_rate_peers = 1024;
/* The receive queue of each taken socket: under a flood a moment without
 * the CPU (a busy box) would otherwise overflow the default queue (a few
 * hundred datagrams), and the kernel drops whatever comes then, a control
 * point's search as readily as the flood's. About half a second of a
 * flood of 2,000 a second. */
constexpr int k_receive_queue = 1024 * 1024;
/* Datagrams read and not yet taken, in all and of one address. */
constexpr size_t k_max_unread = 256;
constexpr size_t k_max_unread_per_peer = 4;
/* The longest the thread takes datagrams before it reads its sockets
 * again and sends the answers due. */
constexpr milliseconds k_take_turn{10};
/* Datagrams read from one socket in one turn at most, so that a flood
 * faster than the reads still leaves the turn to the taking and the
 * answers. */
constexpr int k_reads_per_turn = 1024;

struct Taken {
    int stack_fd = -1;
    int pub = -1;
    int family = AF_INET;
};

enum class Target { all, root, uuid, device, service };

struct Waiting {
    Clock::time_point due;
    sockaddr_storage to;
    socklen_t to_len;
    Target target;
    std::string st; /* as searched */
    tq58::PeerTable::Place place = 0;
};

/* The rate of answers to one address. */
struct Bucket {
    double tokens = k_answer_burst;
    Clock::time_point filled;
};

struct DeviceFacts {
    std::string udn;
    std::string device_type;
    std::vector<std::string> service_types;
    int max_age = 100;
};

std::mutex g_lock;
std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_wake = -1;
std::vector<Taken> g_taken;
DeviceFacts g_facts;
std::string g_nls; /* the stack's boot id, once seen in its announcements */
/* The description's location, as the stack gives it when discovery starts:
 * the stack finishes before discovery stops, answers still come due
 * meanwhile, and a finished stack has no address to give. */
std::string g_location;
std::atomic<unsigned long> g_answered{0}, g_dropped{0};
std::atomic<size_t> g_waiting_now{0};
std::atomic<unsigned long> g_merged{0}, g_limited{0};
std::atomic<size_t> g_unread_now{0};
std::atomic<unsigned long> g_shed{0};
/* Waits and answering sockets that failed for want of room. */
std::atomic<unsigned long> g_rested{0};

/* The searchers' shares of the waiting answers (the discovery thread's).
 * A waiting answer does no work of its own: at the bound the one waiting
 * longest of the searcher holding the most gives way. */
tq58::PeerTable g_seats(tq58::PeerTable::shared(k_max_waiting, k_max_waiting_per_peer, false, true));
std::map<tq58::PeerKey, Bucket> g_buckets;
/* When each searcher was last answered for each target (the discovery
 * thread's), by searcher_target(). */
std::map<std::string, Clock::time_point> g_recent;

/* Datagrams read and not yet taken, kept by address and taken one of each
 * address in turn (the discovery thread's). */
class Inbox {
  public:
    struct Datagram {
        std::string text;
        sockaddr_storage from;
        socklen_t from_len;
        size_t taken; /* the socket it came on, by its index in g_taken */
    };

    /* Keeps the datagram, or sets it or another aside by the bounds. */
    void put(Datagram d)
    {
        const tq58::PeerKey peer = tq58::peer_key(d.from);
        auto it = by_peer_.find(peer);
        if (it != by_peer_.end()) {
            if (it->second.size() >= k_max_unread_per_peer ||
                std::any_of(it->second.begin(), it->second.end(), [&](const Datagram &o) {
                    return o.from_len == d.from_len && std::memcmp(&o.from, &d.from, d.from_len) == 0 &&
                           o.text == d.text;
                })) {
                g_shed++;
                return;
            }
        }
        if (count_ >= k_max_unread) {
            const size_t mine = it == by_peer_.end() ? 0 : it->second.size();
            auto most = by_peer_.end();
            for (auto p = by_peer_.begin(); p != by_peer_.end(); ++p)
                if (most == by_peer_.end() || p->second.size() > most->second.size())
                    most = p;
            g_shed++;
            if (most == by_peer_.end() || most->second.size() <= mine)
                return;
            most->second.pop_front();
            count_--;
            if (most->second.empty()) {
                turns_.erase(std::find(turns_.begin(), turns_.end(), most->first));
                by_peer_.erase(most);
            }
            it = by_peer_.find(peer);
        }
        if (it == by_peer_.end()) {
            it = by_peer_.emplace(peer, std::deque<Datagram>{}).first;
            turns_.push_back(peer);
        }
        it->second.push_back(std::move(d));
        count_++;
    }

    /* The oldest datagram of the address whose turn it is. */
    bool next(Datagram *d)
    {
        if (turns_.empty())
            return false;
        const tq58::PeerKey peer = turns_.front();
        turns_.pop_front();
        auto it = by_peer_.find(peer);
        *d = std::move(it->second.front());
        it->second.pop_front();
        count_--;
        if (it->second.empty())
            by_peer_.erase(it);
        else
            turns_.push_back(peer);
        return true;
    }

    size_t size() const { return count_; }
    void clear()
    {
        by_peer_.clear();
        turns_.clear();
        count_ = 0;
    }

  private:
    std::map<tq58::PeerKey, std::deque<Datagram>> by_peer_;
    std::deque<tq58::PeerKey> turns_; /* each address holding datagrams, once */
    size_t count_ = 0;
};

std::string searcher_target(const sockaddr_storage &to, socklen_t to_len, const std::string &st)
{
    return std::string(reinterpret_cast<const char *>(&to), to_len) + st;
}

void answered_now(const Waiting &w, Clock::time_point now)
{
    if (g_recent.size() >= k_recent_answers) {
        for (auto it = g_recent.begin(); it != g_recent.end();)
            it = now - it->second >= milliseconds(k_answer_window_ms) ? g_recent.erase(it) : std::next(it);
        if (g_recent.size() >= k_recent_answers)
            g_recent.erase(std::min_element(g_recent.begin(), g_recent.end(), [](const auto &a, const auto &b) {
                return a.second < b.second;
            }));
    }
    g_recent[searcher_target(w.to, w.to_len, w.st)] = now;
}

/* When an answer to this searcher for this target may go, at the earliest. */
Clock::time_point window_opens(const sockaddr_storage &to, socklen_t to_len, const std::string &st)
{
    auto it = g_recent.find(searcher_target(to, to_len, st));
    return it == g_recent.end() ? Clock::time_point{} : it->second + milliseconds(k_answer_window_ms);
}

/* True when one more answer datagram may go to `to` now. */
bool rate_allows(const sockaddr_storage &to, Clock::time_point now)
{
    const tq58::PeerKey key = tq58::peer_key(to);
    auto it = g_buckets.find(key);
    if (it == g_buckets.end()) {
        if (g_buckets.size() >= k_rate_peers) {
            auto quietest = g_buckets.begin();
            for (auto b = g_buckets.begin(); b != g_buckets.end(); ++b)
                if (b->second.filled < quietest->second.filled)
                    quietest = b;
            g_buckets.erase(quietest);
        }
        it = g_buckets.emplace(key, Bucket{k_answer_burst, now}).first;
    }
    Bucket &b = it->second;
    double s = std::chrono::duration<double>(now - b.filled).count();
    b.tokens = std::min(k_answer_burst, b.tokens + s * k_answers_per_s);
    b.filled = now;
    if (b.tokens < 1) {
        g_limited++;
        return false;
    }
    b.tokens -= 1;
    return true;
}

/* Puts an idle loopback socket under the stack's number; the stack's
 * reader, if it waits on the old socket now, is woken by two empty
 * datagrams it reads as nothing. */
bool take_discovery_socket(int fd, int family, Taken *out)
{
    sockaddr_storage a{};
    socklen_t len = 0;
    int idle = render_loopback_socket(family, SOCK_DGRAM, &a, &len);
    if (idle < 0)
        return false;
    out->pub = render_take_socket_number(fd, idle);
    if (out->pub < 0) {
        close(idle);
        return false;
    }
    fcntl(out->pub, F_SETFL, fcntl(out->pub, F_GETFL) | O_NONBLOCK);
    // The stack made the port joinable by any user of the box (SO_REUSEADDR,
    // which on a datagram socket shares even a bound port): from here on no
    // one binds it beside the renderer to read its searches.
    int off = 0;
    setsockopt(out->pub, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    // Beyond the system's ceiling for sockets where the daemon may; else
    // as far as the ceiling goes.
    if (setsockopt(out->pub, SOL_SOCKET, SO_RCVBUFFORCE, &k_receive_queue, sizeof k_receive_queue) != 0)
        setsockopt(out->pub, SOL_SOCKET, SO_RCVBUF, &k_receive_queue, sizeof k_receive_queue);
    out->stack_fd = fd;
    out->family = family;
    int kick = render_inner_peer_socket(family, SOCK_DGRAM);
    if (kick >= 0) {
        for (int i = 0; i < 2; i++) {
            ssize_t n = sendto(kick, "", 0, 0, reinterpret_cast<sockaddr *>(&a), len);
            (void)n;
        }
        close(kick);
    }
    return true;
}

/* "urn:...:type:N" searched and "urn:...:type:M" offered: the same type
 * with N <= M. */
bool type_matches(const std::string &searched, const std::string &offered)
{
    size_t a = searched.rfind(':'), b = offered.rfind(':');
    if (a == std::string::npos || b == std::string::npos || searched.compare(0, a, offered, 0, b) != 0)
        return false;
    std::string v = searched.substr(a + 1);
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::atoi(v.c_str()) <= std::atoi(offered.c_str() + b + 1);
}

bool search_target(const std::string &st, Target *t)
{
    if (st == "ssdp:all")
        *t = Target::all;
    else if (st == "upnp:rootdevice")
        *t = Target::root;
    else if (st == g_facts.udn)
        *t = Target::uuid;
    else if (type_matches(st, g_facts.device_type))
        *t = Target::device;
    else if (std::any_of(g_facts.service_types.begin(), g_facts.service_types.end(),
                         [&](const std::string &s) { return type_matches(st, s); }))
        *t = Target::service;
    else
        return false;
    return true;
}

void send_answer(int out, const Waiting &w, const std::string &st, const std::string &usn)
{
    if (g_location.empty() || !rate_allows(w.to, Clock::now()))
        return;
    std::string text = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(g_facts.max_age) +
                       "\r\nDATE: " + render_http_date() + "\r\nEXT:\r\nLOCATION: " + g_location +
                       "\r\nOPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n" +
                       (g_nls.empty() ? std::string() : "01-NLS: " + g_nls + "\r\n") + "SERVER: " + render_server_text() +
                       "\r\nX-User-Agent: redsonic\r\nST: " + st + "\r\nUSN: " + usn + "\r\n\r\n";
    if (sendto(out, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&w.to), w.to_len) > 0)
        g_answered++;
}

/* The answers to one search, as the stack gives them. */
void answer(int out, const Waiting &w)
{
    int fd = out;
    const std::string &udn = g_facts.udn;
    switch (w.target) {
    case Target::all:
        send_answer(fd, w, "upnp:rootdevice", udn + "::upnp:rootdevice");
        send_answer(fd, w, udn, udn);
        send_answer(fd, w, g_facts.device_type, udn + "::" + g_facts.device_type);
        for (const std::string &s : g_facts.service_types)
            send_answer(fd, w, s, udn + "::" + s);
        break;
    case Target::root: send_answer(fd, w, "upnp:rootdevice", udn + "::upnp:rootdevice"); break;
    case Target::uuid: send_answer(fd, w, udn, udn); break;
    case Target::device:
    case Target::service: send_answer(fd, w, w.st, udn + "::" + w.st); break;
    }
}

/* The stack's boot id, from its own announcements: only those come from
 * an address of the box (the kernel drops any other datagram that claims
 * one). */
void learn_from_announcement(const std::string &text, const sockaddr_storage &from)
{
    std::string usn, value;
    if (!render_header(text, "USN", &usn) || usn.compare(0, g_facts.udn.size(), g_facts.udn) != 0 ||
        !render_header(text, "01-NLS", &value) || value.size() >= 128 || !render_own_address(from))
        return;
    g_nls = value;
}

/* Takes one datagram: a search for this device is scheduled. */
void take_datagram(std::vector<Waiting> &waiting, size_t taken, const std::string &text, const sockaddr_storage &from,
                   socklen_t from_len, Clock::time_point now)
{
    if (text.compare(0, 9, "NOTIFY * ") == 0) {
        learn_from_announcement(text, from);
        return;
    }
    // The device is registered for IPv4 only: the stack answers no IPv6
    // search, and neither does the renderer.
    if (text.compare(0, 21, "M-SEARCH * HTTP/1.1\r\n") != 0 || g_taken[taken].family != AF_INET)
        return;
    std::string man, st, mx;
    if (!render_header(text, "MAN", &man) || man != "\"ssdp:discover\"" || !render_header(text, "ST", &st) ||
        !render_header(text, "MX", &mx))
        return;
    Target target;
    if (mx.empty() || mx.find_first_not_of("0123456789") != std::string::npos || !search_target(st, &target))
        return;
    int wait_s = 0;
    for (char c : mx)
        wait_s = std::min(wait_s * 10 + (c - '0'), k_max_mx);
    unsigned int r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
        r = static_cast<unsigned int>(now.time_since_epoch().count());
    long delay_ms = wait_s > 0 ? static_cast<long>(r % (static_cast<unsigned int>(wait_s) * 1000u)) : 0;
    const Clock::time_point due = std::max(now + milliseconds(delay_ms), window_opens(from, from_len, st));
    // Owed already: the one answer waiting goes no later than this search
    // wants it.
    for (Waiting &w : waiting)
        if (w.to_len == from_len && std::memcmp(&w.to, &from, from_len) == 0 && w.st == st) {
            w.due = std::min(w.due, due);
            g_merged++;
            return;
        }
    auto seat = g_seats.admit(tq58::peer_key(from), now);
    if (!seat.place) {
        g_dropped++;
        static tq58::RefusalLog refusals;
        if (const auto n = refusals.count())
            std::fprintf(stderr, "discovery: no place for a search, dropped; %llu refused since the last such line\n",
                         static_cast<unsigned long long>(*n));
        return;
    }
    if (seat.displaced) {
        auto gone = std::find_if(waiting.begin(), waiting.end(),
                                 [&](const Waiting &w) { return w.place == seat.displaced; });
        if (gone != waiting.end())
            waiting.erase(gone);
        g_dropped++;
    }
    waiting.push_back({due, from, from_len, target, st, seat.place});
}

void discovery_loop()
{
    std::vector<Waiting> waiting;
    Inbox inbox;
    std::vector<pollfd> pfds;
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string buf(2048, '\0');
    bool wait_failing = false;
    while (!g_stop.load()) {
        // A socket that could not be had (out of descriptors for the
        // moment) is asked for again before the next answers go; the
        // answers due meanwhile wait for it, in their places.
        if (out < 0 && (out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0)
            g_rested++;
        auto now = Clock::now();
        for (size_t i = 0; out >= 0 && i < waiting.size();) {
            if (waiting[i].due <= now) {
                answer(out, waiting[i]);
                answered_now(waiting[i], now);
                g_seats.release(waiting[i].place);
                waiting.erase(waiting.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
        g_waiting_now = waiting.size();
        g_unread_now = inbox.size();
        // Without a socket the answers due wait for the next try, not their
        // times; datagrams in the inbox are taken after a look at the sockets.
        int timeout = inbox.size() > 0 ? 0 : out < 0 ? k_wait_rest_ms : 1000;
        for (size_t i = 0; out >= 0 && i < waiting.size(); i++)
            timeout = std::min<int>(
                timeout, static_cast<int>(std::max<long long>(
                             0, std::chrono::duration_cast<milliseconds>(waiting[i].due - now).count() + 1)));
        pfds.clear();
        pfds.push_back({g_wake, POLLIN, 0});
        for (const Taken &t : g_taken)
            pfds.push_back({t.pub, POLLIN, 0});
        int r = poll(pfds.data(), pfds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            // Out of memory, or more to wait on than the process may open,
            // for the moment: discovery rests and waits again.
            if (!wait_failing)
                std::fprintf(stderr, "discovery: wait failed: %s; trying again\n", std::strerror(errno));
            wait_failing = true;
            g_rested++;
            std::this_thread::sleep_for(milliseconds(k_wait_rest_ms));
            continue;
        }
        wait_failing = false;
        for (size_t i = 0; r > 0 && i < g_taken.size(); i++) {
            if (!pfds[i + 1].revents)
                continue;
            for (int n = 0; n < k_reads_per_turn; n++) {
                Inbox::Datagram d{};
                d.from_len = sizeof d.from;
                ssize_t got = recvfrom(g_taken[i].pub, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr *>(&d.from), &d.from_len);
                if (got < 0)
                    break;
                d.text.assign(buf.data(), static_cast<size_t>(got));
                d.taken = i;
                inbox.put(std::move(d));
            }
        }
        const auto turn_ends = Clock::now() + k_take_turn;
        Inbox::Datagram d;
        while (Clock::now() < turn_ends && inbox.next(&d))
            take_datagram(waiting, d.taken, d.text, d.from, d.from_len, Clock::now());
    }
    if (out >= 0)
        close(out);
    inbox.clear();
    g_unread_now = 0;
    g_seats.clear();
    g_buckets.clear();
    g_recent.clear();
}

} // namespace

int render_discovery_start(const render_device_desc *desc, int max_age)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_thread.joinable())
        return 0;
    g_facts = DeviceFacts{desc->udn, desc->device_type, {}, max_age};
    for (render_service *const *s = desc->services; *s; s++)
        g_facts.service_types.emplace_back((*s)->service_type);
    g_nls.clear();
    const char *ip = UpnpGetServerIpAddress();
    g_location = ip ? std::string("http://") + ip + ":" + std::to_string(UpnpGetServerPort()) + "/description.xml"
                    : std::string();
    g_taken.clear();
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return -1;
    for (int family : {AF_INET, AF_INET6})
        for (int fd : render_stack_sockets(SOCK_DGRAM, family, k_ssdp_port, false)) {
            Taken t;
            // The share of the daemon's descriptors that discovery has
            // bounds what it takes over.
            if (g_taken.size() < static_cast<size_t>(fd_budget::k_discovery_taken) &&
                take_discovery_socket(fd, family, &t))
                g_taken.push_back(t);
            else
                std::fprintf(stderr, "Discovery socket %d left to the stack\n", fd);
        }
    if (g_taken.empty()) {
        close(wake);
        return -1;
    }
    g_wake = wake;
    g_stop = false;
    try {
        g_thread = std::thread(discovery_loop);
    } catch (...) {
        // The stack reads its sockets again.
        for (Taken &t : g_taken) {
            dup2(t.pub, t.stack_fd);
            close(t.pub);
        }
        g_taken.clear();
        close(g_wake);
        g_wake = -1;
        return -1;
    }
    return 0;
}

void render_discovery_stop(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_thread.joinable())
        return;
    g_stop = true;
    uint64_t one = 1;
    ssize_t n = write(g_wake, &one, sizeof one);
    (void)n;
    g_thread.join();
    for (Taken &t : g_taken)
        close(t.pub);
    g_taken.clear();
    close(g_wake);
    g_wake = -1;
}

render_discovery_stats render_discovery_state(void)
{
    render_discovery_stats st;
    std::lock_guard<std::mutex> lock(g_lock);
    st.sockets = g_taken.size();
    st.waiting = g_waiting_now.load();
    st.answered = g_answered.load();
    st.dropped = g_dropped.load();
    st.merged = g_merged.load();
    st.unread = g_unread_now.load();
    st.shed = g_shed.load();
    st.limited = g_limited.load();
    st.rested = g_rested.load();
    return st;
}
