/*
 * zuvo_link.cc - the phone link: the supervisor thread that waits for a
 * usable address and serves one phone at a time, the announcer thread, the
 * splitters that cut what the phone sends into command texts, and the reply
 * writer.
 *
 * Sockets are owned by the thread that opened them: the supervisor owns the
 * listening and the connected socket, the announcer its UDP socket. A stop
 * only shuts them down (which wakes a thread blocked in accept or read) and
 * wakes the sleeps; the owners close them on their way out, under the fd
 * lock, so a descriptor number is never closed twice or reused under a
 * blocked call.
 *
 * The listening socket outlives the phone it let in: it stays open from one
 * phone to the next while the address stays usable, so a phone that connects
 * while the last one is still linked, or just as it leaves (a phone app
 * reconnecting at once), waits in its queue and is served next instead of
 * being let in by the kernel and then reset as the listener closes.
 */
#include "zuvo_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cmd_text.h"
#include "fd_budget.h"
#include "local_peer.h"
#include "mq_transport.h"
#include "net_util.h"
#include "util.h"

namespace {

/* What the link holds, its share of the daemon's descriptors: the
 * listener, the one phone served (the supervisor accepts the next only
 * once that one has gone) and the announcer's socket. */
constexpr int k_link_descriptors = 3;
static_assert(k_link_descriptors <= fd_budget::k_phone_link, "the phone link within its share");

/* The codes a phone may send, in the order they are tested. */
const char *const k_accepted_codes[] = {
    "0401", "0105", "0411", "0450", "0451", "0452", "0453", "0402", "0416", "0460", "0461", "0462",
    "0412", "0403", "0410", "0470", "0471", "0472", "0473", "0413", "0474", "0404", "0417", "0480",
    "0481", "0414", "0405", "0418", "0419", "0420", "0421", "0422", "0415", "0465", "0495", "0496",
    "0497", "0498", "0425", "0435", "0445", "0406", "0426", "0407", "0408", "0490", "0491", "0409",
    "0501", "0511", "0502", "0503", "0201", "0100", "0101", "0102", "a102", "0103", "0104", "0202",
    "0203", "0599", "0622", "0621", "0690", "0675", "0626", "0627", "0677", "0628", "0678", "0639",
    "0607", "0657", "0629", "0630", "06a0", "06a1", "06a2", "06a3",
};

constexpr int k_listen_backlog = 8;
constexpr auto k_address_retry = std::chrono::seconds(2);
constexpr auto k_announce_period = std::chrono::seconds(2);
constexpr auto k_pause_after_link = std::chrono::seconds(1);
/* After an accept that failed for want of descriptors or memory. */
constexpr auto k_accept_rest = std::chrono::milliseconds(100);
/* A phone that stops reading must not hold a replying thread forever. */
constexpr int k_send_timeout_s = 2;
/* Returned by start_zuvo_link when the connection ended by a failure or by
 * the phone (the supervisor then starts over). */
constexpr int k_link_lost = 255;

using Clock = std::chrono::steady_clock;
/* Dropped input is logged at most this often per connection. */
constexpr auto k_drop_log_period = std::chrono::seconds(1);
/* How long a request waits for room among the waiting ones, and how often
 * it looks. */
constexpr auto k_room_wait = std::chrono::seconds(1);
constexpr auto k_room_poll = std::chrono::milliseconds(2);

std::mutex g_fd_lock;  // guards the three descriptors and every write
int g_socket_fd = -1;
int g_connetc_fd = -1;
int g_connetc_udp_fd = -1;

std::atomic<int> g_zuvo_link_status{0};
std::atomic<int> g_zuvo_link_exit{0};
std::atomic<int> g_zuvo_link_udp_running{0};
/* Address checks that found none usable (they fail also for want of
 * descriptors), and listening sockets and accepts that failed for want of
 * descriptors or memory: each tried again after a rest. */
std::atomic<int> g_passing_failures{0};

std::mutex g_life_lock;  // serialises init and uninit
std::thread g_supervisor;
bool g_zuvo_link_started = false;

std::mutex g_wait_lock;
std::condition_variable g_wait_cv;

/* Sleeps for d unless the stop condition comes first; true when it did. */
template <typename Pred>
bool sleep_unless(std::chrono::milliseconds d, Pred stop)
{
    std::unique_lock<std::mutex> lock(g_wait_lock);
    return g_wait_cv.wait_for(lock, d, stop);
}

void wake_sleepers()
{
    std::lock_guard<std::mutex> lock(g_wait_lock);
    g_wait_cv.notify_all();
}

/* Closes one of the descriptors (owner threads only). */
void close_fd(int &fd, const char *log_text)
{
    std::lock_guard<std::mutex> lock(g_fd_lock);
    if (fd < 0)
        return;
    if (log_text)
        log_info("%s", log_text);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    fd = -1;
}

/* Wakes whoever is blocked on the descriptor, without closing it. */
void shutdown_fd(int fd)
{
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

/* Up to ZUVO_LINK_LOG_CUT characters of what the phone sent, fit for a log
 * line: bytes outside printable ASCII become '.', so junk can neither end
 * the record early nor forge records of its own. */
std::string log_cut(const char *data, size_t len)
{
    std::string out(data, std::min(len, static_cast<size_t>(ZUVO_LINK_LOG_CUT)));
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '.';
    return out;
}

/* What one connection drops, logged sparingly: malformed input at most once
 * a period with the count held back since, and requests refused while too
 * many wait once per burst, with totals when the connection ends. */
class DropLog {
public:
    void malformed(const std::string &sample)
    {
        const auto now = Clock::now();
        if (logged_once_ && now - last_malformed_ < k_drop_log_period) {
            held_++;
            return;
        }
        if (held_ > 0)
            log_error("cmd invalid, cmd=%s (%d more not logged)\n", log_cut(sample.data(), sample.size()).c_str(),
                      held_);
        else
            log_error("cmd invalid, cmd=%s\n", log_cut(sample.data(), sample.size()).c_str());
        held_ = 0;
        logged_once_ = true;
        last_malformed_ = now;
    }

    /* A request refused: the first of a burst is logged. */
    void refused()
    {
        if (!dropping_)
            log_warn("%d phone requests wait and none is taken, further ones dropped\n",
                     ZUVO_LINK_MAX_WAITING);
        dropping_ = true;
        refused_++;
    }
    /* A request queued: a burst of refusals is over. */
    void room() { dropping_ = false; }
    bool dropping() const { return dropping_; }

    ~DropLog()
    {
        if (held_ > 0)
            log_error("%d more invalid inputs from the phone not logged\n", held_);
        if (refused_ > 0)
            log_warn("%d phone requests dropped on this link\n", refused_);
    }

private:
    bool logged_once_ = false;
    Clock::time_point last_malformed_{};
    int held_ = 0;
    int refused_ = 0;
    bool dropping_ = false;
};

/* Keepalive on the linked phone's socket, so that a phone that vanished
 * without closing (out of range, battery gone) frees the link. The user
 * timeout gives up as late as the probes would, also while a reply waits
 * unacknowledged (then no probe is sent at all). */
void watch_peer(int fd)
{
    int on = 1;
    int idle = ZUVO_LINK_KEEPALIVE_IDLE_S;
    int interval = ZUVO_LINK_KEEPALIVE_INTERVAL_S;
    int probes = ZUVO_LINK_KEEPALIVE_PROBES;
    unsigned int user_timeout_ms = (ZUVO_LINK_KEEPALIVE_IDLE_S +
                                    ZUVO_LINK_KEEPALIVE_INTERVAL_S * ZUVO_LINK_KEEPALIVE_PROBES) *
                                   1000u;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) != 0)
        log_error("keepalive on the phone link: %s\n", strerror(errno));
}

/* Queues one request of the phone for the command loop. While too many
 * wait, the reader waits for the loop to take one (the phone's further
 * texts then wait in the socket, and TCP holds the phone back); a loop that
 * takes none for k_room_wait makes the link drop requests, at once while
 * that lasts (the phone then gets no answer, as for any request the box
 * cannot serve). */
void queue_request(const std::string &text, DropLog &drops, int index)
{
    const int len = static_cast<int>(text.size());
    int rc = g_mq_push_capped(text.c_str(), MQ_FLAG_CMD_TEXT, len, ZUVO_LINK_MAX_WAITING);
    if (rc == -2 && !drops.dropping()) {
        const auto until = Clock::now() + k_room_wait;
        while (rc == -2 && Clock::now() < until && !g_zuvo_link_exit.load()) {
            std::this_thread::sleep_for(k_room_poll);
            rc = g_mq_push_capped(text.c_str(), MQ_FLAG_CMD_TEXT, len, ZUVO_LINK_MAX_WAITING);
        }
    }
    if (rc == -2) {
        drops.refused();
        return;
    }
    drops.room();
    if (rc == 0)
        log_debug("insert data[%d] len=%d data=%s\n", index, len, log_cut(text.data(), text.size()).c_str());
}

void zuvo_link_udp_thread()
{
    const char *product = PRODUCT_NAME;
    char payload[20] = {0};
    if (cut_product_name_from_defconfig(payload, product) != 0)
        return;  // logged by the cut; the server still runs
    prctl(PR_SET_NAME, "zuvo_link_udp_thread");

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("socket");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_fd_lock);
        g_connetc_udp_fd = fd;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(ZUVO_LINK_UDP_PORT);
    inet_pton(AF_INET, ZUVO_LINK_UDP_GROUP, &dst.sin_addr);
    size_t payload_len = strlen(payload);

    while (g_zuvo_link_udp_running.load() && !g_zuvo_link_exit.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 2000) > 0 && (p.revents & POLLOUT) && g_zuvo_link_status.load() == 0)
            sendto(fd, payload, payload_len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&dst),
                   sizeof dst);
        sleep_unless(k_announce_period,
                     [] { return !g_zuvo_link_udp_running.load() || g_zuvo_link_exit.load(); });
    }
    close_fd(g_connetc_udp_fd, nullptr);
}

/* Creates, binds and listens; the socket, or -1. */
int socket_init(const char *addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // The supervisor starts over after its pause.
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
            g_passing_failures++;
        log_error("socket failed");
        log_error("socket_init socket fail");
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ZUVO_LINK_TCP_PORT);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        log_error("bind sockfd failed!");
        close(fd);
        log_error("socket_init socket fail");
        return -1;
    }
    if (listen(fd, k_listen_backlog) != 0) {
        log_error("listen sockfd failed!");
        close(fd);
        log_error("socket_init socket fail");
        return -1;
    }
    return fd;
}

/* What a serve ends with: lost (start over) unless a stop was asked for. */
int serve_end()
{
    return g_zuvo_link_exit.load() ? 0 : k_link_lost;
}

/* Serves one phone on the listener kept from the last one, or on a new one.
 * The listener is left open when the phone goes (the supervisor closes it
 * on a stop or when the address is no longer usable); it is closed here
 * only when its accept failed. */
int start_zuvo_link(const char *addr)
{
    int lfd;
    {
        std::lock_guard<std::mutex> lock(g_fd_lock);
        lfd = g_socket_fd;
    }
    if (lfd < 0) {
        lfd = socket_init(addr);
        if (lfd < 0)
            return k_link_lost;
        std::lock_guard<std::mutex> lock(g_fd_lock);
        g_socket_fd = lfd;
    }
    if (g_zuvo_link_exit.load())
        return 0;

    /* Out of descriptors or memory for the moment, the listener stays open
     * (a phone waiting in its queue keeps its connection) and the accept is
     * tried again after a rest. */
    int cfd;
    bool short_of_room = false;
    for (;;) {
        cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0 && tq58::peer_is_local_script(cfd)) {
            // A script host of this box is no phone.
            close(cfd);
            continue;
        }
        if (cfd >= 0 || g_zuvo_link_exit.load())
            break;
        if (errno == EINTR)
            continue;
        if (errno != EMFILE && errno != ENFILE && errno != ENOMEM && errno != ENOBUFS)
            break;
        if (!short_of_room)
            log_error("phone not accepted: %s; trying again", strerror(errno));
        short_of_room = true;
        g_passing_failures++;
        sleep_unless(k_accept_rest, [] { return g_zuvo_link_exit.load() != 0; });
    }
    if (cfd < 0) {
        log_error("connected_fd failed!,ret=%d", cfd);
        close_fd(g_socket_fd, nullptr);
        return serve_end();
    }
    timeval tv{k_send_timeout_s, 0};
    setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    /* Every reply is written whole in one call: holding back a small one
     * until the phone acknowledges the last (which phones delay by up to
     * 40 ms) only slows the phone down, most while pushes stream during a
     * scan. */
    int nodelay = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    watch_peer(cfd);
    {
        std::lock_guard<std::mutex> lock(g_fd_lock);
        g_connetc_fd = cfd;
    }
    if (g_zuvo_link_exit.load()) {
        close_fd(g_socket_fd, nullptr);
        return 0;
    }
    log_info("link ok!");
    g_zuvo_link_status.store(1);
    log_debug("start read socket");

    /* A phone app sends its first request at once; a connection that
     * stays silent would hold the only link for as long as it stays open. */
    const auto first_request_by = Clock::now() + std::chrono::seconds(ZUVO_LINK_FIRST_REQUEST_S);
    bool requested = false;
    int index = 0;
    DropLog drops;
    ZuvoLinkSplitter splitter;
    char buf[ZUVO_LINK_READ_SIZE + 1];
    for (;;) {
        if (!requested) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first_request_by -
                                                                              Clock::now());
            pollfd p{cfd, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0 && errno == EINTR && !g_zuvo_link_exit.load())
                continue;
            if (ready == 0) {
                log_warn("no request within %d s of the connection, link closed\n",
                         ZUVO_LINK_FIRST_REQUEST_S);
                log_info("link down");
                return serve_end();
            }
        }
        memset(buf, 0, sizeof buf);
        ssize_t n = read(cfd, buf, ZUVO_LINK_READ_SIZE);
        if (n < 0 && errno == EINTR && !g_zuvo_link_exit.load())
            continue;
        if (n <= 0) {
            /* A phone that closes the link is the normal end of a session. */
            if (n == 0)
                log_info("the phone closed the link");
            else
                log_error("read connected_fd failed: %s", strerror(errno));
            log_info("link down");
            return serve_end();
        }
        ZuvoLinkSplitter::Result r =
            splitter.feed(buf, static_cast<size_t>(n),
                          [&](const std::string &text) { queue_request(text, drops, index++); });
        if (r.texts > 0)
            requested = true;
        if (r.dropped > 0)
            drops.malformed(r.sample);
        if (g_zuvo_link_status.load() != 1) {
            log_info("link down");
            return g_zuvo_link_exit.load() ? 0 : static_cast<int>(n);
        }
    }
}

bool address_usable(char *ip)
{
    memset(ip, 0, IP_TEXT_LEN);
    if (get_default_route_ip(ip) != 0)
        return false;
    return is_ip_text_usable(ip) == 1;
}

void zuvo_link_thread()
{
    prctl(PR_SET_NAME, "zuvo_link_thread");
    while (!g_zuvo_link_exit.load()) {
        g_zuvo_link_status.store(0);
        g_zuvo_link_udp_running.store(0);
        log_notice("zuvo link reconnect!");

        char ip[IP_TEXT_LEN];
        bool usable = false;
        while (!g_zuvo_link_exit.load()) {
            if ((usable = address_usable(ip)))
                break;
            // nothing listens while the box has no usable address
            close_fd(g_socket_fd, nullptr);
            g_passing_failures++;
            sleep_unless(k_address_retry, [] { return g_zuvo_link_exit.load() != 0; });
        }
        if (!usable)
            break;
        log_debug("reconnect ip:%s!", ip);

        g_zuvo_link_udp_running.store(1);
        std::thread announcer(zuvo_link_udp_thread);

        int r = start_zuvo_link("0.0.0.0");
        if (r == k_link_lost)
            log_warn("link reconnect!");
        g_zuvo_link_udp_running.store(0);
        /* The connection goes before the status says so: a writer that finds
         * the link down must not still reach the old connection. */
        close_fd(g_connetc_fd, r == k_link_lost ? "shutdown g_connetc_fd!" : nullptr);
        g_zuvo_link_status.store(0);
        wake_sleepers();
        /* The listener stays for the next phone (one may already wait in
         * its queue) unless the link stops. */
        if (r != k_link_lost)
            close_fd(g_socket_fd, nullptr);
        announcer.join();
        if (r != k_link_lost)
            break;
        sleep_unless(k_pause_after_link, [] { return g_zuvo_link_exit.load() != 0; });
    }
    close_fd(g_socket_fd, nullptr);
}

}  // namespace

int zuvo_link_code_accepted(const char *code)
{
    if (!code)
        return 0;
    for (const char *c : k_accepted_codes)
        if (strncmp(code, c, 4) == 0)
            return 1;
    return 0;
}

int zuvo_link_text_max_len(const char *code)
{
    int type = code ? get_cmd_type(code) : -1;
    if (type < 0)
        return 16 + get_cmd_max_len(2);
    return 8 + 4 * type + get_cmd_max_len(type);
}

namespace {

/* 1 when the first n (< 4) characters can begin an accepted code. */
bool code_may_begin(const char *p, size_t n)
{
    for (const char *c : k_accepted_codes)
        if (strncmp(p, c, n) == 0)
            return true;
    return false;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool all_hex(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (hex_digit(p[i]) < 0)
            return false;
    return true;
}

} // namespace

ZuvoLinkSplitter::Result ZuvoLinkSplitter::feed(const char *data, size_t len, const Sink &sink)
{
    Result r;
    if (data && len > 0)
        tail_.append(data, len);
    /* A text known to be incomplete is not looked at again until enough has
     * come for it: a phone that trickles a long text byte by byte costs no
     * more than one that sends it whole. */
    if (tail_.size() < held_len_)
        return r;
    held_len_ = 0;
    size_t pos = 0;
    auto drop_rest = [&] {
        r.dropped += static_cast<int>(tail_.size() - pos);
        if (r.sample.empty())
            r.sample = tail_.substr(pos, ZUVO_LINK_LOG_CUT);
        pos = tail_.size();
    };
    while (pos < tail_.size()) {
        const size_t rest = tail_.size() - pos;
        const char *p = tail_.data() + pos;
        if (rest < 4) {
            if (!code_may_begin(p, rest))
                drop_rest();
            break;
        }
        const std::string code(p, 4);
        if (!zuvo_link_code_accepted(code.c_str()) || !all_hex(p + 4, std::min<size_t>(rest - 4, 4))) {
            drop_rest();
            break;
        }
        if (rest < 8)
            break;
        size_t declared = 0;
        for (int i = 4; i < 8; i++)
            declared = declared * 16 + static_cast<size_t>(hex_digit(p[i]));
        if (declared == 0) {
            sink(std::string(p, rest));
            r.texts++;
            pos = tail_.size();
            break;
        }
        if (declared == 1) {
            pos = tail_.size();
            break;
        }
        if (declared < 8 || declared > static_cast<size_t>(zuvo_link_text_max_len(code.c_str()))) {
            drop_rest();
            break;
        }
        if (declared > rest) {
            held_len_ = declared;
            break;
        }
        sink(std::string(p, declared));
        r.texts++;
        pos += declared;
    }
    tail_.erase(0, pos);
    return r;
}

int update_zuvo_link_tcp_data(const char *data, int len)
{
    if (!data || len <= 0)
        return 0;
    int pos = 0;
    int index = 0;
    int pushed = 0;
    char piece[ZUVO_LINK_PIECE_SIZE];
    while (pos < len) {
        memset(piece, 0, sizeof piece);
        int rest = len - pos;
        char code[5] = {0};
        memcpy(code, data + pos, rest < 4 ? static_cast<size_t>(rest) : 4);
        if (rest < 4 || !zuvo_link_code_accepted(code)) {
            log_error("cmd invalid, cmd=%s", log_cut(data, static_cast<size_t>(len)).c_str());
            break;
        }
        char len_field[5] = {0};
        if (rest > 4)
            memcpy(len_field, data + pos + 4, rest - 4 < 4 ? static_cast<size_t>(rest - 4) : 4);
        int declared = hex_str_to_int(len_field);
        if (declared == rest || declared == 0) {
            std::string text(data + pos, static_cast<size_t>(rest));
            g_mq_push(text.c_str(), MQ_FLAG_CMD_TEXT, rest);
            pushed++;
            break;
        }
        if (declared == 1)
            break;
        if (declared > rest) {
            log_error("cmd %s len %d past the read (%d left), dropped", code, declared, rest);
            break;
        }
        if (declared >= ZUVO_LINK_PIECE_SIZE) {
            log_error("cmd %s len %d too long, dropped", code, declared);
            break;
        }
        memcpy(piece, data + pos, static_cast<size_t>(declared));
        piece[declared] = '\0';
        g_mq_push(piece, MQ_FLAG_CMD_TEXT, declared);
        pushed++;
        log_debug("insert data[%d] len=%d data=%s", index, declared, piece);
        pos += declared;
        index++;
    }
    return pushed;
}

int init_zuvo_link(void)
{
    std::lock_guard<std::mutex> lock(g_life_lock);
    if (g_zuvo_link_started)
        return 0;
    g_zuvo_link_exit.store(0);
    g_supervisor = std::thread(zuvo_link_thread);
    g_zuvo_link_started = true;
    return 0;
}

void uninit_zuvo_link(void)
{
    std::lock_guard<std::mutex> lock(g_life_lock);
    log_info("uninit_zuvo_link enter!");
    if (!g_zuvo_link_started) {
        log_info("zuvo_link is down!");
        return;
    }
    g_zuvo_link_exit.store(1);
    g_zuvo_link_status.store(0);
    g_zuvo_link_udp_running.store(0);
    wake_sleepers();
    {
        std::lock_guard<std::mutex> fds(g_fd_lock);
        log_debug("shutdown UDP");
        shutdown_fd(g_connetc_udp_fd);
        log_debug("shutdown socket");
        shutdown_fd(g_socket_fd);
        log_debug("shutdown TCP");
        shutdown_fd(g_connetc_fd);
    }
    log_debug("join TCP");
    if (g_supervisor.joinable())
        g_supervisor.join();
    g_zuvo_link_started = false;
    log_info("uninit_zuvo_link exit!");
}

int zuvo_link_passing_failures(void)
{
    return g_passing_failures.load();
}

int get_zuvo_link_status(void)
{
    return g_zuvo_link_status.load();
}

int zuvo_link_write(const void *buf, int len)
{
    if (!buf || len < 0)
        return -1;
    std::lock_guard<std::mutex> lock(g_fd_lock);
    if (g_connetc_fd < 0)
        return -1;
    const char *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < len) {
        ssize_t n = send(g_connetc_fd, p + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Part of a reply already sent would shift every later reply
            // the phone reads, and a phone that has taken nothing for the
            // whole send timeout would hold every later reply (and the
            // command loop with it) as long: end the connection, the phone
            // reconnects.
            if (done > 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                shutdown(g_connetc_fd, SHUT_RDWR);
            return -1;
        }
        done += static_cast<int>(n);
    }
    return done;
}
