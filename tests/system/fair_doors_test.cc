/*
 * fair_doors_test.cc - the doors of the whole daemon against a neighbour
 * who makes up source addresses, one table of doors on one fixture: the
 * AirPlay receiver, the endpoint's control server, the renderer's eventing
 * and the front of its HTTP port, tunecore on a fresh box root with the
 * box's link (a UpnpTestNet: the renderer needs one). The test's own
 * namespace routes 10.0.0.0/8 and 2001:db8:1::/48 to itself, so any
 * address in them is a source of its own (a neighbour on a home network
 * has a whole /64, and answers for the free addresses of the subnet).
 *
 * For each door the legitimate peer does the door's normal work (a sender:
 * OPTIONS to RECORD, 30 ms between steps; a core: connect, get_info, a
 * script, keep-alive; a control point: SUBSCRIBE with its NOTIFYs taken,
 * GetTransportInfo polls; at the front, a request 20 ms after its
 * connection) and must get its place and keep it in at least 9 of 10 tries
 * beside pools of 200 and 100,000 fresh addresses at 1 and 10 connections
 * a second that first took every place, and beside the reaction (all
 * places but one held, and a connection from a spare address 0.1 s after
 * each of the peer's).
 *
 * A place is kept for work that goes on, not for one exchange long ago:
 * sessions begun by one get_info, ANNOUNCEs never followed by a SETUP and
 * single subscriptions that fill a door give way to a core, a sender and
 * a control point that work, once the door's lapse has passed; and
 * copies of a control point's search sent in its name do not cost it its
 * answers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "fd_budget.h"
#include "raop_sender.h"
#include "renderer_net_util.h"
#include "process_list.h"
#include "run_command.h"
#include "tunecore_box.h"
#include "upnp_net.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int k_dlna_mode = 4;
constexpr int k_mix_mode = 11; /* the endpoint and AirPlay side by side */

/* A made-up source of the neighbour (n < 16 million) in the family. */
std::string made_up(uint32_t n, int family)
{
    char text[64];
    if (family == AF_INET6)
        std::snprintf(text, sizeof text, "2001:db8:1::%x:%x", (n >> 16) + 1, n & 0xffff);
    else
        std::snprintf(text, sizeof text, "10.%u.%u.%u", 1 + n / 62500, n / 250 % 250, 1 + n % 250);
    return text;
}

/* The legitimate peer's own address. */
std::string own_address(int family)
{
    return family == AF_INET6 ? "2001:db8:1:ff::1" : "10.250.0.1";
}

/* A connection from `source` to host:port, within a second; -1 if none. */
int connect_from(const std::string &source, const std::string &host, int port)
{
    const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    sockaddr_storage from{}, to{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto &f = reinterpret_cast<sockaddr_in6 &>(from);
        auto &t = reinterpret_cast<sockaddr_in6 &>(to);
        f.sin6_family = t.sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
        inet_pton(AF_INET6, host.c_str(), &t.sin6_addr);
        t.sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        auto &f = reinterpret_cast<sockaddr_in &>(from);
        auto &t = reinterpret_cast<sockaddr_in &>(to);
        f.sin_family = t.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &f.sin_addr);
        inet_pton(AF_INET, host.c_str(), &t.sin_addr);
        t.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t err_len = sizeof err;
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), len) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&to), len) != 0 && errno != EINPROGRESS) ||
        poll(&p, 1, 1000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool send_text(int fd, const std::string &text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

/* Reads until `done` says the bytes are whole, the peer closes or the
 * bound passes. */
std::string read_until(int fd, const std::function<bool(const std::string &)> &done, milliseconds bound)
{
    std::string got;
    const auto until = Clock::now() + bound;
    while (!done(got)) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

/* An HTTP answer's head and Content-Length body whole. */
bool http_whole(const std::string &s)
{
    const size_t head = s.find("\r\n\r\n");
    if (head == std::string::npos)
        return false;
    size_t at = s.find("ontent-Length:");
    if (at == std::string::npos)
        at = s.find("ONTENT-LENGTH:");
    if (at == std::string::npos || at > head)
        return true;
    return s.size() >= head + 4 + std::strtoul(s.c_str() + at + 14, nullptr, 10);
}

int http_status(const std::string &s)
{
    return s.size() > 12 && (s.compare(0, 9, "HTTP/1.1 ") == 0 || s.compare(0, 9, "HTTP/1.0 ") == 0)
               ? std::atoi(s.c_str() + 9)
               : 0;
}

/* ---- the endpoint's wire: LL frames (length with the header, type,
 * body), JSON requests (id, text) and replies (id, flags, text) ---- */

constexpr uint32_t k_ll_json_request = 0x80000001u;
constexpr uint32_t k_ll_json_response = 0x80000002u;
constexpr uint32_t k_ll_keepalive = 0x80000003u;
constexpr uint32_t k_ll_begin_keepalive = 0x80000004u;

void put32(std::string &s, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t get32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::string ll_frame(uint32_t type, const std::string &body)
{
    std::string f;
    put32(f, static_cast<uint32_t>(body.size() + 8));
    put32(f, type);
    return f + body;
}

std::string json_request(uint32_t id, const std::string &json)
{
    std::string body;
    put32(body, id);
    return ll_frame(k_ll_json_request, body + json);
}

/* The text of the reply to request `id`, or "" when none came. */
std::string reply_to(int fd, uint32_t id, milliseconds bound)
{
    std::string text;
    read_until(fd, [&](const std::string &s) {
        for (size_t at = 0; at + 8 <= s.size();) {
            const uint32_t len = get32(s, at), type = get32(s, at + 4);
            if (len < 8 || at + len > s.size())
                return false;
            if (type == k_ll_json_response && len >= 13 && get32(s, at + 8) == id) {
                text = s.substr(at + 13, len - 13);
                return true;
            }
            at += len;
        }
        return false;
    }, bound);
    return text;
}

/* ---- the doors ---- */

struct Door {
    const char *name;
    int mode;
    const char *mode_name;
    int family;       /* of the neighbour's and the peer's sources */
    size_t places;    /* the door's bound */
    size_t fill;      /* the places a pool takes before the first try */
    /* What one connection of the neighbour does: the descriptor it holds
     * (-1: none). */
    std::function<int(const std::string &source)> hold;
    /* One try of the legitimate peer from its address; `connected` is
     * called as soon as it has its connection. True when it got its place
     * and kept it to the end of its work. */
    std::function<bool(const std::string &source, const std::function<void()> &connected)> peer;
    /* The peer leaves for good (after the tries beside one neighbour). */
    std::function<void(const std::string &source)> leave;
};

/* The fixture's daemon and where its doors are. */
struct Box {
    UpnpTestNet net;
    BoxRoot root;
    PeerTools tools{net, root.path("/tmp")};
    TunecoreBox daemon{root, false};
    int mode = -1;
    int endpoint_port = 0;
    std::string box_ip = UpnpTestNet::k_box_ip;
};

Box *g_box = nullptr;

int airplay_hold(const std::string &source)
{
    const int fd = connect_from(source, "::1", 5000);
    if (fd >= 0)
        send_text(fd, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    return fd;
}

/* A sender: OPTIONS, ANNOUNCE, SETUP and RECORD 30 ms apart, then a
 * second later it still has its connection (its GET_PARAMETER answered). */
bool airplay_sender(const std::string &source, const std::function<void()> &connected)
{
    raop::RtpSender rtp(raop::RtpOptions{});
    raop::RtspClient c("::1", 5000, source);
    if (!c.error().empty())
        return false;
    connected();
    auto step = [&](const char *method, const std::vector<std::pair<std::string, std::string>> &headers,
                    const std::string &content) {
        std::this_thread::sleep_for(30ms);
        return c.request(method, headers, content).code == 200;
    };
    const std::string transport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                                  std::to_string(rtp.control_port()) +
                                  ";timing_port=" + std::to_string(rtp.control_port());
    bool ok = c.request("OPTIONS").code == 200 &&
              step("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()) &&
              step("SETUP", {{"Transport", transport}}, "") && step("RECORD", {}, "");
    if (!ok)
        return false;
    std::this_thread::sleep_for(1s);
    ok = c.request("GET_PARAMETER", {{"Content-Type", "text/parameters"}}, "volume\r\n").code == 200;
    c.request("TEARDOWN");
    return ok;
}

int endpoint_hold(const std::string &source)
{
    const int fd = connect_from(source, "127.0.0.1", g_box->endpoint_port);
    if (fd >= 0)
        send_text(fd, ll_frame(k_ll_keepalive, ""));
    return fd;
}

/* A core: get_info, a script, keep-alive, and get_info again a second
 * later on the same connection. */
bool endpoint_core(const std::string &source, const std::function<void()> &connected)
{
    const int fd = connect_from(source, "127.0.0.1", g_box->endpoint_port);
    if (fd < 0)
        return false;
    connected();
    std::string begin;
    put32(begin, 500);
    put32(begin, 5000);
    bool ok = send_text(fd, json_request(1, R"({"request":"get_info"})")) &&
              !reply_to(fd, 1, 5s).empty() &&
              send_text(fd, json_request(2, R"({"request":"load_script","script":"x = 1"})")) &&
              reply_to(fd, 2, 10s).find("\"Success\"") != std::string::npos &&
              send_text(fd, ll_frame(k_ll_begin_keepalive, begin));
    const auto until = Clock::now() + 1s;
    while (ok && Clock::now() < until) {
        std::this_thread::sleep_for(250ms);
        ok = send_text(fd, ll_frame(k_ll_keepalive, ""));
    }
    ok = ok && send_text(fd, json_request(3, R"({"request":"get_info"})")) && !reply_to(fd, 3, 5s).empty();
    close(fd);
    return ok;
}

std::string subscribe_text(const std::string &callback, const std::string &sid = "",
                           const ServiceUrls &service = k_avt_urls)
{
    std::string head = "SUBSCRIBE " + std::string(service.event) + " HTTP/1.1\r\nHOST: " + g_box->box_ip + ":49494\r\n";
    if (sid.empty())
        head += "CALLBACK: <" + callback + ">\r\nNT: upnp:event\r\n";
    else
        head += "SID: " + sid + "\r\n";
    return head + "TIMEOUT: Second-300\r\nContent-Length: 0\r\n\r\n";
}

/* One request through the front from `source`, sent `delay` after the
 * connection: the answer ("" when none). */
std::string front_request(const std::string &source, const std::string &text, milliseconds delay,
                          const std::function<void()> &connected = {})
{
    const int fd = connect_from(source, g_box->box_ip, 49494);
    if (fd < 0)
        return "";
    if (connected)
        connected();
    std::this_thread::sleep_for(delay);
    std::string answer = send_text(fd, text) ? read_until(fd, http_whole, 5s) : "";
    close(fd);
    return answer;
}

std::string transport_info_text()
{
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
        "</u:GetTransportInfo></s:Body></s:Envelope>\r\n";
    return "POST " + std::string(k_avt_urls.control) + " HTTP/1.1\r\nHOST: " + g_box->box_ip +
           ":49494\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
           "\"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/* A listener on the control point's own address that answers each NOTIFY
 * with 200: how many it took. */
class NotifyListener {
public:
    explicit NotifyListener(const std::string &ip)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                const std::string got = read_until(c, http_whole, 2s);
                if (got.rfind("NOTIFY ", 0) == 0) {
                    send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                    size_t at = got.find("\r\nSID: ");
                    if (at != std::string::npos) {
                        at += 7;
                        std::lock_guard<std::mutex> lock(lock_);
                        by_sid_[got.substr(at, got.find("\r\n", at) - at)]++;
                    }
                    taken_++;
                }
                close(c);
            }
        });
    }
    ~NotifyListener()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int taken() const { return taken_.load(); }
    /* Those of one subscription. */
    int taken(const std::string &sid)
    {
        std::lock_guard<std::mutex> lock(lock_);
        return by_sid_[sid];
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::map<std::string, int> by_sid_;
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

std::string header_of(const std::string &answer, const std::string &name)
{
    size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

/* The neighbour's subscribers take their NOTIFYs (on any of its
 * addresses): they do the door's work. */
NotifyListener *g_neighbour_events = nullptr;

/* The neighbour's subscriptions (its source, the SID), so that each case
 * begins without those of the last. */
std::mutex g_neighbour_lock;
std::vector<std::pair<std::string, std::string>> g_neighbour_sids;

int eventing_hold(const std::string &source)
{
    const std::string got = front_request(
        source, subscribe_text("http://" + source + ":" + std::to_string(g_neighbour_events->port()) + "/ev"), 0ms);
    if (http_status(got) == 200) {
        std::lock_guard<std::mutex> lock(g_neighbour_lock);
        g_neighbour_sids.emplace_back(source, header_of(got, "SID"));
    }
    return -1;
}

/* The control point's subscription, kept from one try to the next. */
struct Subscriber {
    std::unique_ptr<NotifyListener> listener;
    std::string sid;
};
Subscriber g_subscriber;

void unsubscribe_one(const std::string &source, const std::string &sid)
{
    front_request(source,
                  "UNSUBSCRIBE " + std::string(k_avt_urls.event) + " HTTP/1.1\r\nHOST: " + g_box->box_ip +
                      ":49494\r\nSID: " + sid + "\r\nContent-Length: 0\r\n\r\n",
                  0ms);
}

/* The control point leaves, and the neighbour's subscriptions go too. */
void unsubscribe(const std::string &source)
{
    if (!g_subscriber.sid.empty())
        unsubscribe_one(source, g_subscriber.sid);
    g_subscriber.sid.clear();
    std::lock_guard<std::mutex> lock(g_neighbour_lock);
    for (const auto &[from, sid] : g_neighbour_sids)
        unsubscribe_one(from, sid);
    g_neighbour_sids.clear();
}

/* A control point: subscribed (its first NOTIFY taken; SUBSCRIBE again
 * when it has no subscription), GetTransportInfo polled four times 250 ms
 * apart, and its subscription still there at the end (a renewal
 * granted). */
bool control_point(const std::string &source, const std::function<void()> &connected)
{
    Subscriber &me = g_subscriber;
    if (!me.listener)
        me.listener = std::make_unique<NotifyListener>(source);
    if (!me.listener->port())
        return false;
    if (me.sid.empty()) {
        const int before = me.listener->taken();
        const std::string sub = front_request(
            source, subscribe_text("http://" + source + ":" + std::to_string(me.listener->port()) + "/ev"), 0ms,
            connected);
        if (http_status(sub) != 200 || header_of(sub, "SID").empty())
            return false;
        me.sid = header_of(sub, "SID");
        if (!wait_for([&] { return me.listener->taken() > before; }))
            return false;
    }
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(250ms);
        if (http_status(front_request(source, transport_info_text(), 0ms)) != 200)
            return false;
    }
    if (http_status(front_request(source, subscribe_text("", me.sid), 0ms)) != 200) {
        me.sid.clear();
        return false;
    }
    return true;
}

int front_hold(const std::string &source)
{
    return connect_from(source, g_box->box_ip, 49494);
}

/* A control point whose request comes 20 ms after its connection. */
bool front_poll(const std::string &source, const std::function<void()> &connected)
{
    return http_status(front_request(source, transport_info_text(), 20ms, connected)) == 200;
}

const std::vector<Door> &doors()
{
    static const std::vector<Door> table = {
        {"AirPlay", k_mix_mode, "MIX", AF_INET6, fd_budget::k_airplay_connections - 1,
         fd_budget::k_airplay_connections - 1, airplay_hold, airplay_sender, nullptr},
        {"control server", k_mix_mode, "MIX", AF_INET, static_cast<size_t>(fd_budget::k_endpoint_sessions),
         static_cast<size_t>(fd_budget::k_endpoint_sessions), endpoint_hold, endpoint_core, nullptr},
        // Subscribers that take their NOTIFYs in every place would leave
        // none: the door would be full (its busy answer is right then).
        // They take all but one, and the control point keeps its own.
        {"eventing", k_dlna_mode, "DLNA", AF_INET, fd_budget::k_event_subscriptions,
         fd_budget::k_event_subscriptions - 1, eventing_hold, control_point, unsubscribe},
        {"front", k_dlna_mode, "DLNA", AF_INET, fd_budget::k_front_pending, fd_budget::k_front_pending, front_hold,
         front_poll, nullptr},
    };
    return table;
}

/* ---- the neighbour ---- */

struct Attack {
    const char *what;
    uint32_t pool; /* fresh addresses used in turn (0: the reaction) */
    int rate;      /* connections a second */
};

const Attack k_attacks[] = {
    {"200 addresses at 1/s", 200, 1},         {"200 addresses at 10/s", 200, 10},
    {"100,000 addresses at 1/s", 100000, 1}, {"100,000 addresses at 10/s", 100000, 10},
    {"the reaction", 0, 0},
};

/* First takes the door's places (the reaction: all but one), then, from
 * the peer's first connection on (the first a period after it), opens
 * connections at its rate from the next addresses of its pool, or one
 * from a spare address (twelve in turn) 0.1 s after each of the peer's.
 * It keeps what it opened, the most recent 1,000. */
class Neighbour {
public:
    Neighbour(const Door &door, const Attack &attack, uint32_t first) : door_(door), attack_(attack), next_(first)
    {
        const size_t fill = attack.pool ? door.fill : door.places - 1;
        for (size_t i = 0; i < fill; i++)
            open(next_++);
        thread_ = std::thread([this] { run(); });
    }
    ~Neighbour()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    void peer_connected()
    {
        std::lock_guard<std::mutex> lock(lock_);
        flowing_ = true;
        if (!attack_.pool)
            due_.push_back(Clock::now() + 100ms);
    }
    uint32_t used() const { return next_; }

private:
    void open(uint32_t n)
    {
        const int fd = door_.hold(made_up(n, door_.family));
        if (fd < 0)
            return;
        fds_.push_back(fd);
        if (fds_.size() > 1000) {
            close(fds_.front());
            fds_.pop_front();
        }
    }
    void run()
    {
        Clock::time_point next{};
        uint32_t spare = 0;
        const uint32_t start = next_;
        while (!stop_.load()) {
            const auto now = Clock::now();
            if (next == Clock::time_point{} && flowing_.load())
                next = now + milliseconds(1000 / std::max(1, attack_.rate));
            if (attack_.pool && next != Clock::time_point{} && now >= next) {
                open(start + (next_++ - start) % attack_.pool);
                next += milliseconds(1000 / attack_.rate);
                continue;
            }
            bool react = false;
            {
                std::lock_guard<std::mutex> lock(lock_);
                if (!due_.empty() && due_.front() <= now) {
                    due_.pop_front();
                    react = true;
                }
            }
            if (react) {
                open(16000000 - 1 - spare++ % 12);
                continue;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    const Door &door_;
    const Attack attack_;
    std::atomic<uint32_t> next_;
    std::deque<int> fds_;
    std::mutex lock_;
    std::deque<Clock::time_point> due_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flowing_{false};
    std::thread thread_;
};

class DaemonDoors : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The neighbour's addresses, and the peer's, are this namespace's.
        static const int routed = run_shell("/sbin/ip route replace local 10.0.0.0/8 dev lo && "
                                         "/sbin/ip -6 route replace local 2001:db8:1::/48 dev lo && "
                                         "/sbin/sysctl -qw net.ipv6.ip_nonlocal_bind=1");
        ASSERT_EQ(routed, 0);
        g_box = new Box;
        ASSERT_TRUE(g_box->net.ok());
        g_neighbour_events = new NotifyListener("0.0.0.0");
        ASSERT_NE(g_neighbour_events->port(), 0);
        install_icons(g_box->root);
        g_box->root.yelto_configs();
    }
    static void TearDownTestSuite()
    {
        if (g_box)
            g_box->daemon.kill_now();
        g_subscriber = Subscriber();
        delete g_neighbour_events;
        g_neighbour_events = nullptr;
        delete g_box;
        g_box = nullptr;
    }

    /* The daemon in the door's work mode. */
    void open(const Door &d)
    {
        Box &b = *g_box;
        if (b.mode == d.mode)
            return;
        if (b.mode >= 0)
            b.daemon.kill_now();
        b.mode = -1;
        b.daemon.store_work_mode(d.mode);
        const size_t from = b.daemon.log_size();
        ASSERT_TRUE(b.daemon.start()) << b.daemon.log();
        ASSERT_TRUE(b.daemon.open_mode(d.mode_name)) << b.daemon.log();
        if (d.mode == k_dlna_mode) {
            ASSERT_TRUE(b.tools.wait_renderer_up()) << b.daemon.log();
        } else {
            ASSERT_TRUE(b.daemon.wait_log("[server] listening on port ", 1, from, 30s)) << b.daemon.log();
            const std::string log = b.daemon.log();
            const size_t at = log.rfind("[server] listening on port ");
            b.endpoint_port = std::atoi(log.c_str() + at + 27);
            ASSERT_TRUE(wait_for([] {
                raop::RtspClient c("::1", 5000);
                return c.error().empty();
            }));
        }
        b.mode = d.mode;
    }
    void open(const char *door)
    {
        for (const Door &d : doors())
            if (std::string(d.name) == door)
                open(d);
    }
};

class FairDoors : public DaemonDoors, public ::testing::WithParamInterface<size_t> {};

TEST_P(FairDoors, TheWorkingPeerGetsItsPlaceAndKeepsItBesideFreshAddresses)
{
    const Door &d = doors()[GetParam()];
    open(d);
    if (HasFatalFailure())
        return;
    const int tries = 10;
    uint32_t first = 0;
    std::string figures;
    for (const Attack &a : k_attacks) {
        int kept = 0;
        {
            Neighbour n(d, a, first);
            for (int i = 0; i < tries; i++) {
                kept += d.peer(own_address(d.family), [&] { n.peer_connected(); });
                std::this_thread::sleep_for(200ms);
            }
            first = n.used() + a.pool;
        }
        if (d.leave)
            d.leave(own_address(d.family));
        figures += std::string("  ") + a.what + ": " + std::to_string(kept) + " of " + std::to_string(tries) + "\n";
        EXPECT_GE(kept, tries * 9 / 10) << d.name << " beside " << a.what;
        // What the neighbour held goes before the next case.
        std::this_thread::sleep_for(500ms);
    }
    std::printf("%s: the peer got its place and kept it in\n%s", d.name, figures.c_str());
    std::fflush(stdout);
}

/* ---- the front's shapes and room on the whole daemon ---- */

/* A SOAP request of the transport's action whose last argument holds
 * `fill` (the metadata of the two actions that take it, else an extra
 * argument). */
std::string transport_action(const std::string &action, const std::string &fill)
{
    const bool meta = action == "SetAVTransportURI" || action == "SetNextAVTransportURI";
    const std::string prefix = action == "SetNextAVTransportURI" ? "Next" : "Current";
    std::string inner = "<InstanceID>0</InstanceID>";
    if (meta)
        inner += "<" + prefix + "URI>http://198.51.100.1:8000/b.flac</" + prefix + "URI><" + prefix + "URIMetaData>" +
                 fill + "</" + prefix + "URIMetaData>";
    else
        inner += "<Extra>" + fill + "</Extra>";
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" + inner + "</u:" + action +
        "></s:Body></s:Envelope>";
    return "POST " + std::string(k_avt_urls.control) + " HTTP/1.1\r\nHOST: " + g_box->box_ip +
           ":49494\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
           "\"urn:schemas-upnp-org:service:AVTransport:1#" +
           action + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

/* The body shapes: CDATA sections and text in turn, or text and comments
 * (the parser's time grows with the square of their count), filling the
 * action's body; or those within the nodes the action carries: CDATA
 * sections of equal size between texts, and one CDATA section. */
enum class BodyShape { pairs, text_comment, many_cdata, one_cdata };

std::string shaped(const std::string &action, BodyShape shape)
{
    const bool meta = action == "SetAVTransportURI" || action == "SetNextAVTransportURI";
    const std::string empty = transport_action(action, "");
    // For the actions that take metadata the whole request is 262,100
    // bytes: sixteen of them leave less of the front's 4 MiB of waiting
    // requests than a first read asks (the length's digits, 3 with none,
    // are 6 then).
    const size_t room =
        meta ? 262100 - empty.size() - 3 : 8 * 1024 - 200 - (empty.size() - empty.find("\r\n\r\n") - 4);
    std::string fill;
    switch (shape) {
    case BodyShape::pairs:
        while (fill.size() + 14 <= room)
            fill += "<![CDATA[x]]>y";
        break;
    case BodyShape::text_comment:
        while (fill.size() + 8 <= room)
            fill += "y<!---->";
        break;
    case BodyShape::many_cdata: {
        const size_t count = (meta ? 256 : 64) / 2 - 16;
        const std::string one = "<![CDATA[" + std::string(room / count - 13, 'x') + "]]>y";
        for (size_t i = 0; i < count; i++)
            fill += one;
        break;
    }
    case BodyShape::one_cdata:
        fill = "<![CDATA[" + std::string(room - 12, 'x') + "]]>";
        break;
    }
    fill.append(room - std::min(room, fill.size()), 'y');
    return transport_action(action, fill);
}

/* Sends `request` from `source` on connections of its own, one after
 * another, until stopped: the statuses of the answers (0: cut off while
 * sending). */
class Sender {
public:
    Sender(const std::string &source, const std::string &request)
        : thread_([this, source, request] {
              while (!stop_.load()) {
                  const std::string got = front_request(source, request, 0ms);
                  {
                      std::lock_guard<std::mutex> lock(lock_);
                      statuses_[http_status(got)]++;
                      sent_++;
                  }
                  // Cut off: it comes back a moment later, as a client
                  // whose connection failed does.
                  if (got.empty())
                      std::this_thread::sleep_for(50ms);
              }
          })
    {
    }
    ~Sender()
    {
        stop_ = true;
        thread_.join();
    }
    int sent() const { return sent_.load(); }
    std::map<int, int> statuses() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return statuses_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    mutable std::mutex lock_;
    std::map<int, int> statuses_;
    std::thread thread_;
};

std::string statuses_text(const std::map<int, int> &m)
{
    std::string t;
    for (const auto &[status, n] : m)
        t += " " + std::to_string(status) + ": " + std::to_string(n);
    return t;
}

class FrontShapes : public FairDoors {};

/* A neighbour sends SetNextAVTransportURI requests of 262,100 bytes made
 * of a CDATA section and a byte of text in turn (the stack's parser would
 * take seconds over each, and sixteen whole of them waiting for the stack
 * would fill the front's room of waiting bytes) from six addresses, four
 * connections at once from each, one request after another on each; a
 * control point polling GetTransportInfo from an address of its own is
 * answered 200 within 1 s in 19 of 20 tries, 0.1 s apart. */
TEST_F(FrontShapes, CdataRequestsFromSixAddressesLeaveAControlPointItsPolls)
{
    open(doors()[3]);
    if (HasFatalFailure())
        return;
    const std::string own = own_address(AF_INET);
    // Its polls are known light, as on a box in use.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(http_status(front_request(own, transport_info_text(), 0ms)), 200);
    const std::string request = shaped("SetNextAVTransportURI", BodyShape::pairs);
    ASSERT_EQ(request.size(), 262100u);
    std::vector<std::unique_ptr<Sender>> neighbour;
    for (int i = 0; i < 24; i++)
        neighbour.push_back(std::make_unique<Sender>(made_up(static_cast<uint32_t>(500 + i % 6), AF_INET), request));
    // Long enough for sixteen of them to be whole here when the stack
    // takes seconds over each.
    std::this_thread::sleep_for(3s);
    int fast = 0;
    std::string times;
    for (int i = 0; i < 20; i++) {
        const auto t0 = Clock::now();
        const std::string got = front_request(own, transport_info_text(), 0ms);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        times += " " + std::to_string(http_status(got)) + "/" + std::to_string(s).substr(0, 5);
        fast += http_status(got) == 200 && s < 1.0;
        std::this_thread::sleep_for(100ms);
    }
    std::map<int, int> seen;
    for (auto &n : neighbour)
        for (const auto &[status, count] : n->statuses())
            seen[status] += count;
    neighbour.clear();
    std::printf("beside SetNextAVTransportURI of CDATA and text from 6 addresses, 4 at once from each (answered%s; "
                "0: cut off while sending): GetTransportInfo within 1 s in %d of 20:%s\n",
                statuses_text(seen).c_str(), fast, times.c_str());
    std::fflush(stdout);
    EXPECT_GE(fast, 19) << times;
}

/* The worst bodies of CDATA and text each action can be sent, from one
 * address: those past the nodes the action carries are answered at once
 * with a SOAP fault, without the stack's parse; those within its bounds
 * (CDATA sections of equal size between texts up to the count of nodes,
 * or one CDATA section, filling the body) are answered within the cost
 * the front states: each well under 1 s of the daemon's processor. */
TEST_F(FrontShapes, TheWorstCdataAndTextBodiesAreAnsweredAtOnce)
{
    open(doors()[3]);
    if (HasFatalFailure())
        return;
    const struct {
        BodyShape shape;
        const char *name;
        bool within; /* within the action's bounds */
    } shapes[] = {
        {BodyShape::pairs, "CDATA and text in turn", false},
        {BodyShape::text_comment, "text and comments in turn", false},
        {BodyShape::many_cdata, "CDATA sections up to the nodes", true},
        {BodyShape::one_cdata, "one CDATA section", true},
    };
    const std::string own = own_address(AF_INET);
    for (const char *action : {"GetTransportInfo", "SetAVTransportURI", "SetNextAVTransportURI"})
        for (const auto &sh : shapes) {
            const std::string request = shaped(action, sh.shape);
            const double cpu0 = process_cpu_seconds(g_box->daemon.pid());
            const auto t0 = Clock::now();
            const std::string got = front_request(own, request, 0ms);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            const double cpu = process_cpu_seconds(g_box->daemon.pid()) - cpu0;
            std::printf("%s, %s (%zu bytes): %d in %.3f s, the daemon's processor %.3f s\n", action, sh.name,
                        request.size(), http_status(got), s, cpu);
            EXPECT_GT(http_status(got), 0) << action << ", " << sh.name;
            // What the body costs is the processor time the daemon spends
            // on it, which a crowded machine stretches in time only.
            ASSERT_GE(cpu0, 0) << "the daemon's processor time cannot be read";
            EXPECT_LT(cpu, 1.0) << action << ", " << sh.name;
            if (!sh.within) {
                EXPECT_NE(got.find("<errorCode>402</errorCode>"), std::string::npos) << action << ", " << sh.name;
            }
        }
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Doors, FairDoors, ::testing::Range<size_t>(0, 4), [](const auto &info) {
    std::string name = doors()[info.param].name;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

/* ---- places kept for work that goes on ---- */

/* The daemon's lapses: a session's first request marks it for 10 s, an
 * accepted ANNOUNCE for 5 s. */
constexpr auto k_session_lapse = 10s;
constexpr auto k_announce_hold = 5s;

class WorkingPlaces : public DaemonDoors {};

/* A get_info answered on a new connection from `source` within `bound`:
 * the connection, or -1. */
int answered_session(const std::string &source, milliseconds bound)
{
    const int fd = connect_from(source, "127.0.0.1", g_box->endpoint_port);
    if (fd >= 0 && (!send_text(fd, json_request(1, R"({"request":"get_info"})")) || reply_to(fd, 1, bound).empty())) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sessions that send keep-alives only, every 500 ms. */
class KeptAlive {
public:
    KeptAlive()
        : thread_([this] {
              while (!stop_.load()) {
                  {
                      std::lock_guard<std::mutex> lock(lock_);
                      for (int fd : fds_)
                          send_text(fd, ll_frame(k_ll_keepalive, ""));
                  }
                  std::this_thread::sleep_for(500ms);
              }
          })
    {
    }
    ~KeptAlive()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    void add(int fd)
    {
        std::lock_guard<std::mutex> lock(lock_);
        fds_.push_back(fd);
    }

private:
    std::mutex lock_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* Sessions of the neighbour, each of an address of its own, begun by one
 * get_info and nothing since but keep-alives. */
void begin_sessions(KeptAlive &idle, uint32_t first, int count)
{
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); i++) {
        const int fd = answered_session(made_up(first + i, AF_INET), 5s);
        ASSERT_GE(fd, 0) << i;
        idle.add(fd);
    }
}

/* The session's script loaded (its script host started first, a second
 * or more on a slow processor): true when it was. */
bool script_loaded(int fd)
{
    return send_text(fd, json_request(2, R"({"request":"load_script","script":"x = 1"})")) &&
           reply_to(fd, 2, 10s).find("\"Success\"") != std::string::npos;
}

/* A core's session with its script loaded: the connection, or -1. */
int working_core(milliseconds bound)
{
    const int core = answered_session(own_address(AF_INET), bound);
    if (core >= 0 && !script_loaded(core)) {
        close(core);
        return -1;
    }
    return core;
}

/* Eight addresses, each with one session begun by one get_info and
 * nothing since but keep-alives, hold every place of the endpoint: once
 * that exchange is long past, a core has its place, its get_info
 * answered within 1 s of its connection, and then loads its script. */
TEST_F(WorkingPlaces, SessionsBegunOnceGiveWayToACore)
{
    open("control server");
    if (HasFatalFailure())
        return;
    KeptAlive idle;
    begin_sessions(idle, 700000, fd_budget::k_endpoint_sessions);
    if (HasFatalFailure())
        return;
    std::this_thread::sleep_for(k_session_lapse + 1s);
    const auto began = Clock::now();
    const int core = answered_session(own_address(AF_INET), 5s);
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
    const bool loaded = core >= 0 && script_loaded(core);
    std::printf("a core beside 8 sessions begun once: %s in %lld ms, its script %s\n",
                core >= 0 ? "answered" : "refused", static_cast<long long>(ms), loaded ? "loaded" : "not loaded");
    std::fflush(stdout);
    ASSERT_GE(core, 0) << "no place for a core beside sessions begun once, long ago";
    EXPECT_LE(ms, 1000);
    EXPECT_TRUE(loaded);
    close(core);
}

/* A core runs its script beside seven such sessions; its connection drops
 * while an eighth address keeps asking, and it is back within a few
 * seconds. */
TEST_F(WorkingPlaces, ACoreWhoseConnectionDropsIsBackBesideSessionsBegunOnce)
{
    open("control server");
    if (HasFatalFailure())
        return;
    KeptAlive idle;
    begin_sessions(idle, 710000, fd_budget::k_endpoint_sessions - 1);
    if (HasFatalFailure())
        return;
    int core = working_core(5s);
    ASSERT_GE(core, 0);
    std::this_thread::sleep_for(k_session_lapse + 1s);
    // An eighth address asks on and on; once in, it keeps its session.
    std::atomic<bool> stop{false};
    std::atomic<int> asker{-1};
    std::thread asking([&] {
        while (!stop.load() && asker.load() < 0) {
            const int fd = answered_session(made_up(710100, AF_INET), 1s);
            if (fd >= 0)
                asker = fd;
            else
                std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    close(core);
    const auto began = Clock::now();
    core = -1;
    while (core < 0 && Clock::now() - began < 30s) {
        core = answered_session(own_address(AF_INET), 1s);
        if (core < 0)
            std::this_thread::sleep_for(200ms);
    }
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
    stop = true;
    asking.join();
    if (asker.load() >= 0)
        close(asker.load());
    std::printf("a core whose connection dropped beside 7 sessions begun once and an eighth address asking: %s in "
                "%lld ms\n",
                core >= 0 ? "back" : "not back", static_cast<long long>(ms));
    std::fflush(stdout);
    EXPECT_GE(core, 0) << "the core never got back in";
    EXPECT_LE(ms, 3000);
    if (core >= 0)
        close(core);
}

/* 32 addresses, each one connection whose ANNOUNCE was accepted and no
 * SETUP followed, hold every place of the AirPlay receiver: once their
 * SETUPs are long overdue, a new sender is streaming within 2 s. */
TEST_F(WorkingPlaces, AnnouncesNeverSetUpGiveWayToASenderThatStreams)
{
    open("AirPlay");
    if (HasFatalFailure())
        return;
    std::vector<std::unique_ptr<raop::RtspClient>> held;
    for (uint32_t i = 0; i < static_cast<uint32_t>(fd_budget::k_airplay_connections - 1); i++) {
        held.push_back(std::make_unique<raop::RtspClient>("::1", 5000, made_up(800000 + i, AF_INET6)));
        ASSERT_TRUE(held.back()->error().empty()) << i;
        ASSERT_EQ(held.back()->request("OPTIONS").code, 200) << i;
        ASSERT_EQ(held.back()->request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code,
                  200)
            << i;
    }
    std::this_thread::sleep_for(k_announce_hold + 1s);
    // They ask OPTIONS now and then, and announce again.
    for (auto &c : held) {
        c->request("OPTIONS");
        c->request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp());
    }
    raop::RtpSender rtp(raop::RtpOptions{});
    const auto began = Clock::now();
    raop::RtspClient c("::1", 5000, own_address(AF_INET6));
    ASSERT_TRUE(c.error().empty());
    const std::string transport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                                  std::to_string(rtp.control_port()) +
                                  ";timing_port=" + std::to_string(rtp.control_port());
    const bool started = c.request("OPTIONS").code == 200 &&
                         c.request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code == 200 &&
                         c.request("SETUP", {{"Transport", transport}}).code == 200 && c.request("RECORD").code == 200;
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
    std::printf("a sender beside 32 ANNOUNCEs never set up: %s in %lld ms\n", started ? "streaming" : "refused",
                static_cast<long long>(ms));
    std::fflush(stdout);
    EXPECT_TRUE(started);
    EXPECT_LE(ms, 2000);
    c.request("TEARDOWN");
}

/* A control point holds AVTransport and RenderingControl subscriptions;
 * 64 addresses then subscribe once each, taking their events, and 64 more
 * after them: the control point keeps both subscriptions (renewed) and
 * takes the events of each. */
TEST_F(WorkingPlaces, AControlPointKeepsASubscriptionForEachServiceBesideSingleSubscribers)
{
    open("eventing");
    if (HasFatalFailure())
        return;
    const std::string me = own_address(AF_INET);
    NotifyListener events(me);
    ASSERT_NE(events.port(), 0);
    const std::string callback = "http://" + me + ":" + std::to_string(events.port()) + "/ev";
    std::string sid[2];
    const ServiceUrls *services[2] = {&k_avt_urls, &k_rcs_urls};
    for (int i = 0; i < 2; i++) {
        const std::string got = front_request(me, subscribe_text(callback, "", *services[i]), 0ms);
        ASSERT_EQ(http_status(got), 200) << got;
        sid[i] = header_of(got, "SID");
        ASSERT_TRUE(wait_for([&] { return events.taken(sid[i]) > 0; })) << i;
    }
    for (uint32_t round = 0; round < 2; round++) {
        for (uint32_t i = 0; i < 64; i++)
            eventing_hold(made_up(900000 + 100 * round + i, AF_INET));
        // They take their first events.
        std::this_thread::sleep_for(1s);
    }
    int renewed = 0;
    for (int i = 0; i < 2; i++)
        renewed += http_status(front_request(me, subscribe_text("", sid[i], *services[i]), 0ms)) == 200;
    const int avt = events.taken(sid[0]), rcs = events.taken(sid[1]);
    EXPECT_EQ(g_box->tools
                  .soap(k_avt_urls, "SetNextAVTransportURI",
                        {{"InstanceID", "0"}, {"NextURI", "http://198.51.100.1:8000/b.flac"}, {"NextURIMetaData", ""}})
                  .http,
              200);
    EXPECT_EQ(g_box->tools.soap(k_rcs_urls, "SetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "31"}})
                  .http,
              200);
    const bool avt_event = wait_for([&] { return events.taken(sid[0]) > avt; });
    const bool rcs_event = wait_for([&] { return events.taken(sid[1]) > rcs; });
    std::printf("beside 128 single subscribers: the control point's 2 subscriptions renewed: %d; events after: "
                "AVTransport %s, RenderingControl %s\n",
                renewed, avt_event ? "yes" : "no", rcs_event ? "yes" : "no");
    std::fflush(stdout);
    EXPECT_EQ(renewed, 2);
    EXPECT_TRUE(avt_event);
    EXPECT_TRUE(rcs_event);
    for (int i = 0; i < 2; i++)
        front_request(me,
                      "UNSUBSCRIBE " + std::string(services[i]->event) + " HTTP/1.1\r\nHOST: " + g_box->box_ip +
                          ":49494\r\nSID: " + sid[i] + "\r\nContent-Length: 0\r\n\r\n",
                      0ms);
    unsubscribe(me);
}

/* A control point searches every 4 s (three copies, MX 1) while 80
 * searches a second for the same target are sent in its name (its address
 * and port), with the largest MX or with its own: every one of its
 * searches is answered within 2 s. */
TEST_F(WorkingPlaces, SearchesSentInAControlPointsNameCostItNoAnswer)
{
    open("eventing");
    if (HasFatalFailure())
        return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in me{}, box{};
    me.sin_family = box.sin_family = AF_INET;
    inet_pton(AF_INET, own_address(AF_INET).c_str(), &me.sin_addr);
    inet_pton(AF_INET, g_box->box_ip.c_str(), &box.sin_addr);
    box.sin_port = htons(1900);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    auto search = [](int mx) {
        return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " +
               std::to_string(mx) + "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
    };
    auto send_search = [&](const std::string &text) {
        return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&box), sizeof box) > 0;
    };
    for (const int forged_mx : {5, 1}) {
        SCOPED_TRACE("copies with MX " + std::to_string(forged_mx));
        std::atomic<bool> stop{false};
        std::atomic<long> forged{0};
        std::thread forger([&] {
            const std::string copy = search(forged_mx);
            auto next = Clock::now();
            while (!stop.load()) {
                forged += send_search(copy);
                next += 12500us;
                std::this_thread::sleep_until(next);
            }
        });
        std::this_thread::sleep_for(2s);
        const int searches = 15;
        int answered = 0;
        std::string firsts;
        for (int i = 0; i < searches; i++) {
            char buf[4096];
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            const auto sent = Clock::now();
            for (int copy = 0; copy < 3; copy++)
                send_search(search(1));
            long first = -1;
            for (;;) {
                const auto left = 2000 - std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
                pollfd p{fd, POLLIN, 0};
                if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
                    break;
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200 OK", 0) == 0) {
                    first = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
                    break;
                }
            }
            answered += first >= 0;
            firsts += " " + std::to_string(first);
            std::this_thread::sleep_until(sent + 4s);
        }
        stop = true;
        forger.join();
        std::printf("searches answered beside %ld copies with MX %d in the searcher's name: %d of %d "
                    "(first answer, ms:%s)\n",
                    forged.load(), forged_mx, answered, searches, firsts.c_str());
        std::fflush(stdout);
        EXPECT_EQ(answered, searches);
    }
    close(fd);
}

} // namespace
