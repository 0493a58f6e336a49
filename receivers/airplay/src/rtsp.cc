/*
 * rtsp.cc - the RTSP server of the receiver: the listening sockets, one
 * thread per connection with its request reader and response writer, the
 * method handlers, and the hand-over of the player between connections.
 *
 * Owns: the connection table (the listen loop's, guarded by conns_lock
 * because manu_shutdown walks it from the engine's thread) and the player
 * owner (owner_lock with owner_wake). Every connection has an eventfd that
 * a stop request writes, so that its wait ends at once; the listen loop
 * has one of its own for the same reason.
 *
 * Idle connections cannot lock senders out: one that sends no whole
 * request within RTSP_FIRST_REQUEST_S of its accept, or none for
 * RTSP_IDLE_S while it does not hold the player, is closed. The cap is
 * shared among peers (a peer is one sender address, IPv6 whole) by the
 * accounting of peers: while others hold connections too, one peer holds
 * a quarter of it at most (more of its connections close its own
 * idlest); at the cap a newcomer from a peer
 * holding less takes the place of the idlest connection of the peer
 * holding the most or, among single connections, of the peer that
 * connected most often lately, and a peer whose connection was just taken
 * cannot take another's until its cool-down has passed. A connection
 * whose ANNOUNCE was accepted is kept before idle ones only until its
 * SETUP is due (RTSP_ANNOUNCE_HOLDS_S): an ANNOUNCE never followed up, or
 * repeated, with OPTIONS now and then, holds no place that a sender who
 * streams wants. No age shields a
 * connection: peers that keep their connections young (replacing them, or
 * coming back at once when dropped) would hold the cap with it. The
 * player's connection is never closed for idleness (a sender's control
 * connection is quiet between its SET_PARAMETERs) nor for room, and does
 * not count against the cap.
 *
 * Memory: what all readers hold at once is charged against one budget
 * (RTSP_BODY_BUDGET) as it arrives; the connection holding the most goes
 * when it is passed. Large contents live in mappings of their own
 * (rtsp_content), so their memory goes back to the system with them.
 */
#include "rtsp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "local_peer.h"
#include "peer_table.h"
#include "refusal_log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto.h"
#include "mdns.h"
#include "metadata.h"
#include "player.h"
#include "rtp.h"
#include "util.h"

/* ---- messages ---- */

int msg_add_header(rtsp_message *msg, const char *name, const char *value)
{
    if (msg->nheaders >= RTSP_MAX_HEADERS) {
        log_warn("too many headers?!\n");
        return 1;
    }
    msg->name[msg->nheaders] = name ? name : "";
    msg->value[msg->nheaders] = value ? value : "";
    msg->nheaders++;
    return 0;
}

const char *msg_get_header(rtsp_message *msg, const char *name)
{
    for (int i = 0; i < msg->nheaders; i++)
        if (strcasecmp(msg->name[i].c_str(), name) == 0)
            return msg->value[i].c_str();
    return nullptr;
}

void msg_free(rtsp_message *msg)
{
    delete msg;
}

std::string msg_response_text(rtsp_message *resp)
{
    char line[RTSP_MAX_RESPONSE];
    snprintf(line, sizeof line, "RTSP/1.0 %d %s\r\n", resp->respcode,
             resp->respcode == 200 ? "OK" : "Error");
    std::string out = line;
    for (int i = 0; i < resp->nheaders; i++) {
        const std::string h = resp->name[i] + ": " + resp->value[i] + "\r\n";
        if (out.size() + h.size() + 2 > RTSP_MAX_RESPONSE) {
            log_error("Attempted to write overlong RTSP packet\n");
            continue;
        }
        out += h;
    }
    out += "\r\n";
    return out;
}

/* ---- the request reader ---- */

namespace {

/* A buffer larger than this is given back once emptied. */
constexpr size_t k_kept_capacity = 16 * 1024;

void release_if_large(std::string &s)
{
    if (s.empty() && s.capacity() > k_kept_capacity)
        std::string().swap(s);
}

} // namespace

void rtsp_reader::feed(const uint8_t *data, size_t len)
{
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        release_if_large(buf_);
    } else if (pos_ > 4096) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(reinterpret_cast<const char *>(data), len);
}

bool rtsp_reader::take_line(std::string *line, bool *too_long)
{
    *too_long = false;
    if (skip_lf_ && pos_ < buf_.size()) {
        if (buf_[pos_] == '\n')
            pos_++;
        skip_lf_ = false;
    }
    size_t end = pos_;
    while (end < buf_.size() && buf_[end] != '\r' && buf_[end] != '\n')
        end++;
    if (end - pos_ > RTSP_MAX_LINE) {
        *too_long = true;
        return false;
    }
    if (end == buf_.size())
        return false;
    line->assign(buf_, pos_, end - pos_);
    if (buf_[end] == '\r') {
        if (end + 1 < buf_.size()) {
            if (buf_[end + 1] == '\n')
                end++;
        } else {
            skip_lf_ = true;
        }
    }
    pos_ = end + 1;
    return true;
}

/* 0: go on, 1: the header block has ended, -1: the request fails. */
int rtsp_reader::handle_line(const std::string &line)
{
    if (!in_request_) {
        const size_t a = line.find(' ');
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos || line.compare(b + 1, std::string::npos, "RTSP/1.0") != 0 ||
            a == 0) {
            log_warn("no RTSP header received\n");
            return -1;
        }
        const size_t n = std::min<size_t>(a, sizeof msg_->method - 1);
        memcpy(msg_->method, line.data(), n);
        msg_->method[n] = '\0';
        in_request_ = true;
        return 0;
    }
    if (line.empty()) {
        const char *cl = msg_get_header(msg_, "Content-Length");
        content_length_ = 0;
        if (cl) {
            size_t v = 0;
            bool ok = *cl != '\0';
            for (const char *p = cl; ok && *p; p++) {
                if (*p < '0' || *p > '9' || v > RTSP_MAX_CONTENT)
                    ok = false;
                else
                    v = v * 10 + static_cast<size_t>(*p - '0');
            }
            if (!ok || v > RTSP_MAX_CONTENT) {
                log_error("bad Content-Length \"%.32s\": the connection ends\n", cl);
                return -1;
            }
            content_length_ = v;
        }
        return 1;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
        log_warn("bad header: >>%s<<\n", line.c_str());
        log_warn("no RTSP header received\n");
        return -1;
    }
    msg_add_header(msg_, line.substr(0, colon).c_str(), line.substr(colon + 2).c_str());
    return 0;
}

rtsp_reader::result rtsp_reader::next(rtsp_message *msg)
{
    msg_ = &partial_;
    while (!in_content_) {
        std::string line;
        bool too_long = false;
        if (!take_line(&line, &too_long)) {
            if (too_long) {
                log_error("RTSP line longer than %d bytes: the connection ends\n", RTSP_MAX_LINE);
                return failed;
            }
            return need_more;
        }
        if (!in_request_ && line.empty())
            continue; /* blank lines between requests */
        const int r = handle_line(line);
        if (r < 0)
            return failed;
        if (r == 1)
            in_content_ = true;
    }
    if (content_length_ > 0 && skip_lf_) {
        if (pos_ == buf_.size())
            return need_more;
        if (buf_[pos_] == '\n')
            pos_++;
        skip_lf_ = false;
    }
    rtsp_content &content = partial_.content;
    const size_t take = std::min(buf_.size() - pos_, content_length_ - content.size());
    /* Taken in one piece at its first byte: a large one is a mapping whose
     * pages count only once the body's bytes fill them, and it is never
     * copied while it grows. */
    if (take > 0 && content.capacity() < content_length_)
        content.reserve(content_length_);
    content.append(buf_.data() + pos_, take);
    pos_ += take;
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        release_if_large(buf_);
    }
    if (content.size() < content_length_)
        return need_more;
    partial_.contentlength = static_cast<int>(content_length_);
    *msg = std::move(partial_);
    partial_ = rtsp_message{};
    in_request_ = in_content_ = false;
    content_length_ = 0;
    return got_request;
}

/* ---- content helpers of the handlers ---- */

namespace {

/* The lines of a content, ending at CR LF, CR or LF; a last line without
 * an end counts too. */
std::vector<std::string> content_lines(std::string_view content)
{
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < content.size()) {
        size_t end = i;
        while (end < content.size() && content[end] != '\r' && content[end] != '\n')
            end++;
        lines.emplace_back(content, i, end - i);
        if (end < content.size() && content[end] == '\r' && end + 1 < content.size() &&
            content[end + 1] == '\n')
            end++;
        i = end + 1;
    }
    return lines;
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

/* A decimal port after key in value: 1..65535, else -1. */
int port_after(const char *value, const char *key)
{
    const char *p = strstr(value, key);
    if (!p)
        return -1;
    p += strlen(key);
    long v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 6) {
        v = v * 10 + (*p - '0');
        p++;
        digits++;
    }
    if (digits == 0 || (*p >= '0' && *p <= '9') || v < 1 || v > 65535)
        return -1;
    return static_cast<int>(v);
}

} // namespace

bool rtsp_transport_ports(const char *value, int *control_port, int *timing_port)
{
    if (!value)
        return false;
    const int c = port_after(value, "control_port=");
    const int t = port_after(value, "timing_port=");
    if (c < 0 || t < 0)
        return false;
    *control_port = c;
    *timing_port = t;
    return true;
}

void announce_scan(std::string_view content, announce_params *p)
{
    for (const std::string &line : content_lines(content)) {
        if (starts_with(line, "a=fmtp:")) {
            p->fmtp_text = line.substr(7);
            p->have_fmtp = true;
        } else if (starts_with(line, "a=aesiv:")) {
            p->aesiv = line.substr(8);
            p->have_aesiv = true;
        } else if (starts_with(line, "a=rsaaeskey:")) {
            p->rsaaeskey = line.substr(12);
            p->have_rsaaeskey = true;
        }
    }
}

bool announce_fmtp(const std::string &text, int fmtp[12])
{
    int out[12] = {};
    int field = 0;
    size_t i = 0;
    while (true) {
        if (field == 12)
            return false;
        long long v = 0;
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + (text[i] - '0');
            if (v > INT_MAX)
                return false;
            i++;
        }
        if (i == start)
            return false;
        out[field++] = static_cast<int>(v);
        if (i == text.size())
            break;
        if (text[i] != ' ' && text[i] != '\t')
            return false;
        i++;
    }
    if (field != 12)
        return false;
    memcpy(fmtp, out, sizeof out);
    return true;
}

void rtsp_apply_parameters(std::string_view content, int *new_item, const char *last_title,
                           const char *last_artist, const char *last_album)
{
    for (const std::string &line : content_lines(content)) {
        if (starts_with(line, "volume: ")) {
            const char *text = line.c_str() + 8;
            char *end = nullptr;
            const double v = strtod(text, &end);
            if (end == text || !std::isfinite(v))
                continue;
            const float f = static_cast<float>(v);
            if (std::isfinite(f))
                player_set_airplay_volume(f);
        } else if (starts_with(line, "progress: ")) {
            long long n[3];
            const char *p = line.c_str() + 10;
            int count = 0;
            while (count < 3) {
                char *end = nullptr;
                errno = 0;
                n[count] = strtoll(p, &end, 10);
                if (end == p)
                    break;
                count++;
                p = end;
                if (*p != '/')
                    break;
                p++;
            }
            if (count < 3)
                continue;
            /* A span beyond the 64-bit range is held at its end: its
             * seconds then lie far outside an int either way, so the
             * duration clamps and compares as the exact one would. */
            int64_t span = 0;
            if (__builtin_sub_overflow(n[2], n[0], &span))
                span = n[2] < n[0] ? INT64_MIN : INT64_MAX;
            const int64_t duration_s = span / 44100;
            const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(n[1]) -
                                                      static_cast<uint32_t>(n[0]));
            const int64_t position_ms = std::llabs(static_cast<int64_t>(diff)) / 44100 * 1000;
            int64_t duration_ms = duration_s * 1000;
            if (duration_ms > INT_MAX)
                duration_ms = INT_MAX;
            if (duration_ms < INT_MIN)
                duration_ms = INT_MIN;
            /* The duration known before this line, in the same unit and
             * with the same floor as the store keeps it. */
            const int previous_ms = get_airplay_duration();
            set_airplay_progress(static_cast<int>(position_ms), static_cast<int>(duration_ms));
            set_airplay_progress_valid();
            const bool titled = last_title && strlen(last_title) >= 2;
            if (new_item && *new_item) {
                *new_item = 0;
                if (titled)
                    player_push_track_info(last_title, last_artist, last_album);
            } else if (std::max<int64_t>(duration_ms, 0) != previous_ms && titled) {
                /* The sender moved on to another length: the same title
                 * with a new duration is news to the panel. */
                player_push_track_info(last_title, last_artist, last_album);
            }
        }
    }
}

void rtsp_apply_metadata(std::string_view content, char title[256], char last_title[256],
                         char last_artist[256], char last_album[256], int *new_item)
{
    if (content.size() >= 9)
        metadata_apply_dmap(reinterpret_cast<const uint8_t *>(content.data()), content.size(), title,
                            new_item);
    if (title[0] == '\0' || strncmp(title, last_title, 256) == 0)
        return;
    std::string artist, album;
    metadata_artist_album(&artist, &album);
    log_debug("now:title=%s, artist=%s, album=%s\n", title, artist.c_str(), album.c_str());
    snprintf(last_title, 256, "%s", title);
    snprintf(last_artist, 256, "%s", artist.c_str());
    snprintf(last_album, 256, "%s", album.c_str());
    if (strlen(last_title) >= 2)
        player_push_track_info(last_title, last_artist, last_album);
}

/* ---- the server ---- */

namespace {

struct rtsp_connection {
    rtsp_conn stream;              /* what the player reads of the stream */
    int wake_fd = -1;              /* written by a stop request */
    std::atomic<int> stop_request{0};
    std::atomic<int> running{0};
    std::thread thread;
    int connection_number = 0;
    int options_seen = 0;
    int announced = 0;             /* an accepted ANNOUNCE holds the stream */
    std::string nonce;
    char title[256] = {};
    char last_title[256] = {}, last_artist[256] = {}, last_album[256] = {};
    int new_item = 0;
    /* steady milliseconds of the accept, then of the last whole request */
    std::atomic<int64_t> idle_since_ms{0};
    int64_t accepted_ms = 0;
    std::atomic<int> requested{0}; /* a whole request has come */
    bool announce_marked = false;  /* its first accepted ANNOUNCE marked its place */
    tq58::PeerTable::Place place = 0; /* its place under the cap */
    size_t charged = 0;            /* bytes its reader holds (under budget_lock) */
};

std::mutex conns_lock;
std::vector<rtsp_connection *> conns;
int connection_counter = 1;
std::atomic<int> please_shutdown{0};

std::mutex owner_lock;
std::condition_variable owner_wake;
rtsp_connection *owner = nullptr;

std::atomic<int> first_request_bound_ms{RTSP_FIRST_REQUEST_S * 1000};
std::atomic<int> idle_bound_ms{RTSP_IDLE_S * 1000};
std::atomic<int> announce_hold_ms{RTSP_ANNOUNCE_HOLDS_S * 1000};
/* The peers' shares of the cap. A connection does the door's work from
 * its first accepted ANNOUNCE until its SETUP is due, and is touched at
 * each whole request; streaming, it holds the player and is not counted. */
tq58::PeerTable places(tq58::PeerTable::shared(RTSP_MAX_CONNECTIONS, RTSP_MAX_CONNECTIONS / 4, true));

/* The bytes all readers hold (taken after conns_lock when both are). */
std::mutex budget_lock;
size_t bytes_held = 0;
std::condition_variable budget_freed; /* some connection holds less */

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int listener_wake_fd()
{
    static int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void wake(int fd)
{
    if (fd >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
    }
}

void drain(int fd)
{
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

void request_stop(rtsp_connection *c)
{
    c->stop_request = 1;
    wake(c->wake_fd);
}

/* Waiters on the owner look at their own stop request again. */
void notify_owner_waiters()
{
    { std::lock_guard<std::mutex> lock(owner_lock); }
    owner_wake.notify_all();
}

bool rtsp_playing(rtsp_connection *c)
{
    std::lock_guard<std::mutex> lock(owner_lock);
    return owner == c;
}

/* The player for c: waits until the owner has ended; false when c itself
 * was asked to end meanwhile. */
bool take_player(rtsp_connection *c)
{
    std::unique_lock<std::mutex> lock(owner_lock);
    while (owner && owner != c && !c->stop_request.load()) {
        log_debug("rtsp_take_player set please_shutdown = 1\n");
        request_stop(owner);
        owner_wake.wait(lock);
    }
    if (c->stop_request.load() && owner != c)
        return false;
    owner = c;
    places.pin(c->place, true);
    return true;
}

/* c's reader holds `held` bytes now: false when c must end. Past the
 * budget, the connection holding the most is asked to end (never the
 * player's: alone it holds at most one body, half the budget); while only
 * the ones asked already keep it past, still giving theirs back, c waits
 * for them rather than read on. */
bool charge(rtsp_connection *c, size_t held)
{
    if (held == c->charged)
        return true; /* written by c's own thread only */
    {
        std::lock_guard<std::mutex> lock(budget_lock);
        const size_t before = c->charged;
        bytes_held = bytes_held - before + held;
        c->charged = held;
        if (held < before) {
            budget_freed.notify_all();
            return true;
        }
        if (bytes_held <= RTSP_BODY_BUDGET)
            return true;
    }
    while (true) {
        rtsp_connection *holder;
        {
            std::lock_guard<std::mutex> owner_guard(owner_lock);
            holder = owner;
        }
        std::unique_lock<std::mutex> conns_guard(conns_lock);
        std::unique_lock<std::mutex> lock(budget_lock);
        if (bytes_held <= RTSP_BODY_BUDGET)
            return true;
        if (c->stop_request.load())
            return false;
        size_t counted = 0;
        rtsp_connection *largest = nullptr;
        for (rtsp_connection *o : conns) {
            if (o->stop_request.load())
                continue;
            counted += o->charged;
            if (o != holder && (!largest || o->charged > largest->charged))
                largest = o;
        }
        if (largest && largest->charged > 0 && counted > RTSP_BODY_BUDGET) {
            log_warn("Connection %d: %zu bytes of requests held at once, over the budget of %d: "
                     "the connection holding the most (%zu) is closed\n",
                     c->connection_number, counted, RTSP_BODY_BUDGET, largest->charged);
            if (largest == c)
                return false;
            request_stop(largest);
            continue;
        }
        conns_guard.unlock();
        budget_freed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

/* ---- method handlers ---- */

void forget_stream(rtsp_connection *c)
{
    c->announced = 0;
    c->stream.encrypted = 0;
    memset(c->stream.fmtp, 0, sizeof c->stream.fmtp);
    OPENSSL_cleanse(c->stream.aeskey, sizeof c->stream.aeskey);
    OPENSSL_cleanse(c->stream.aesiv, sizeof c->stream.aesiv);
}

void handle_options(rtsp_connection *c, rtsp_message *, rtsp_message *resp)
{
    resp->respcode = 200;
    msg_add_header(resp, "Public",
                   "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
                   "SET_PARAMETER");
    c->options_seen = 1;
}

void handle_announce(rtsp_connection *c, rtsp_message *req, rtsp_message *resp)
{
    forget_stream(c);
    if (req->content.empty()) {
        log_warn("required params missing from announce\n");
        return;
    }
    announce_params p;
    announce_scan(req->content, &p);
    if (!p.have_fmtp || p.have_aesiv != p.have_rsaaeskey) {
        log_warn("required params missing from announce\n");
        return;
    }
    int fmtp[12];
    if (!announce_fmtp(p.fmtp_text, fmtp) || !player_fmtp_playable(fmtp)) {
        log_warn("announced stream format \"%.64s\" refused\n", p.fmtp_text.c_str());
        return;
    }
    if (p.have_aesiv) {
        int len = 0;
        uint8_t *iv = base64_dec(p.aesiv.c_str(), &len);
        if (len != 16) {
            log_warn("client announced aeskey of %d bytes, wanted 16\n", len);
            free(iv);
            return;
        }
        int klen = 0;
        uint8_t *key_enc = base64_dec(p.rsaaeskey.c_str(), &klen);
        int aeskey_len = -1;
        uint8_t *key = key_enc && klen > 0 ? rsa_apply(key_enc, klen, &aeskey_len, RSA_MODE_KEY)
                                           : nullptr;
        free(key_enc);
        if (aeskey_len != 16) {
            log_warn("client announced rsaaeskey of %d bytes, wanted 16\n", aeskey_len);
            if (key)
                OPENSSL_cleanse(key, 256);
            free(key);
            free(iv);
            return;
        }
        memcpy(c->stream.aesiv, iv, 16);
        memcpy(c->stream.aeskey, key, 16);
        OPENSSL_cleanse(key, 256);
        free(key);
        free(iv);
        c->stream.encrypted = 1;
    }
    memcpy(c->stream.fmtp, fmtp, sizeof fmtp);
    c->announced = 1;
    resp->respcode = 200;
}

void store_id(rtsp_connection *c, rtsp_message *req, const char *header, std::string *field)
{
    const char *v = msg_get_header(req, header);
    if (v && *v) {
        log_debug("Connection %d: SETUP: %s string seen: \"%s\".\n", c->connection_number, header, v);
        *field = v;
    } else {
        log_debug("Connection %d: SETUP: No %s string seen.\n", c->connection_number, header);
        field->clear();
    }
}

void handle_setup(rtsp_connection *c, rtsp_message *req, rtsp_message *resp)
{
    if (!c->announced) {
        log_warn("SETUP without an accepted ANNOUNCE\n");
        return;
    }
    store_id(c, req, "Active-Remote", &c->stream.dacp_active_remote);
    store_id(c, req, "DACP-ID", &c->stream.dacp_id);
    int control_port = 0, timing_port = 0;
    if (!rtsp_transport_ports(msg_get_header(req, "Transport"), &control_port, &timing_port))
        return;
    if (!take_player(c))
        return;
    const int port = rtp_setup(&c->stream.remote, control_port, timing_port);
    if (port <= 0)
        return;
    if (player_play(&c->stream) != 0) {
        rtp_shutdown();
        return;
    }
    char transport[160];
    snprintf(transport, sizeof transport,
             "RTP/AVP/UDP;unicast;mode=record;server_port=%d;control_port=%d;timing_port=%d", port,
             port, port);
    msg_add_header(resp, "Transport", transport);
    msg_add_header(resp, "Session", "1");
    resp->respcode = 200;
}

void handle_flush(rtsp_connection *c, rtsp_message *req, rtsp_message *resp)
{
    if (!rtsp_playing(c))
        return;
    /* "RTP-Info: seq=N;rtptime=T": N is where the next stream begins. */
    const char *info = msg_get_header(req, "RTP-Info");
    const char *seq = info ? std::strstr(info, "seq=") : nullptr;
    char *end = nullptr;
    unsigned long n = 0;
    if (seq && std::isdigit(static_cast<unsigned char>(seq[4])))
        n = std::strtoul(seq + 4, &end, 10);
    if (end && (*end == ';' || *end == '\0' || *end == ' ') && n <= 0xFFFF) {
        log_info("FLUSH before seq %lu\n", n);
        player_flush_before(static_cast<uint16_t>(n));
    } else {
        log_info("FLUSH\n");
        player_flush();
    }
    resp->respcode = 200;
}

void handle_teardown(rtsp_connection *c, rtsp_message *, rtsp_message *resp)
{
    if (!rtsp_playing(c)) {
        log_info("PLAYING! ignore teardown\n");
        return;
    }
    log_info("TEARDOWN\n");
    resp->respcode = 200;
    msg_add_header(resp, "Connection", "close");
    request_stop(c);
}

void handle_ignore(rtsp_connection *, rtsp_message *, rtsp_message *resp)
{
    resp->respcode = 200;
}

void handle_set_parameter(rtsp_connection *c, rtsp_message *req, rtsp_message *resp)
{
    const char *type = msg_get_header(req, "Content-Type");
    if (type && strncmp(type, "application/x-dmap-tagged", 25) == 0)
        rtsp_apply_metadata(req->content, c->title, c->last_title, c->last_artist, c->last_album,
                            &c->new_item);
    else if (type && (strncmp(type, "image/jpeg", 10) == 0 || strncmp(type, "image/png", 9) == 0 ||
                      strncmp(type, "image/none", 10) == 0))
        cover_store_picture(type, req->content.data(), static_cast<int>(req->content.size()));
    else if (type && strncmp(type, "text/parameters", 15) == 0)
        rtsp_apply_parameters(req->content, &c->new_item, c->last_title, c->last_artist,
                              c->last_album);
    resp->respcode = 200;
}

struct rtsp_method_entry {
    const char *method;
    void (*handler)(rtsp_connection *, rtsp_message *, rtsp_message *);
};

const rtsp_method_entry method_handlers[] = {
    {"OPTIONS", handle_options},
    {"ANNOUNCE", handle_announce},
    {"FLUSH", handle_flush},
    {"TEARDOWN", handle_teardown},
    {"SETUP", handle_setup},
    {"GET_PARAMETER", handle_ignore},
    {"SET_PARAMETER", handle_set_parameter},
    {"RECORD", handle_ignore},
    {nullptr, nullptr},
};

/* ---- one connection ---- */

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void serve_request(rtsp_connection *c, rtsp_message *req)
{
    rtsp_message resp;
    apple_challenge(&c->stream.local, req, &resp);
    const char *cseq = msg_get_header(req, "CSeq");
    if (cseq && *cseq)
        msg_add_header(&resp, "CSeq", cseq);
    msg_add_header(&resp, "Audio-Jack-Status", "connected; type=analog");
    if (rtsp_auth(&c->nonce, req->method, req, &resp)) {
        for (const rtsp_method_entry *m = method_handlers; m->method; m++)
            if (strcmp(m->method, req->method) == 0) {
                m->handler(c, req, &resp);
                break;
            }
    }
    // A sender whose ANNOUNCE is accepted keeps its place before idle ones
    // while its SETUP may come; only its first ANNOUNCE counts, so that
    // announcing again and again holds nothing. Marked before the answer
    // goes out: a sender holding its answer already holds its place,
    // however late this thread runs on.
    if (c->announced && !c->announce_marked) {
        c->announce_marked = true;
        places.worked_for(c->place, std::chrono::milliseconds(announce_hold_ms.load()));
    } else {
        places.touch(c->place);
    }
    if (!write_all(c->stream.fd, msg_response_text(&resp)))
        log_warn("Connection %d: the response could not be written\n", c->connection_number);
}

/* Waits and accepts of the listen loop, and waits of the connections,
 * that failed for a passing want of descriptors or memory, since the
 * process began. */
std::atomic<int> passing_failures{0};
std::atomic<int> connection_passing_failures{0};

void conversation(rtsp_connection *c)
{
    prctl(PR_SET_NAME, "rtsp_conversation", 0, 0, 0);
    int wait_period = 3;
    bool wait_failing = false;
    rtsp_reader reader;
    uint8_t buf[4096];
    while (true) {
        if (c->stop_request.load()) {
            log_info("RTSP shutdown requested\n");
            break;
        }
        rtsp_message req;
        const rtsp_reader::result r = reader.next(&req);
        if (!charge(c, reader.held() + req.content.size()))
            break;
        if (r == rtsp_reader::failed) {
            log_error("rtsp_read_request failed!\n");
            break;
        }
        if (r == rtsp_reader::got_request) {
            c->idle_since_ms = steady_ms();
            c->requested = 1;
            serve_request(c, &req);
            if (c->options_seen) {
                c->options_seen = 0;
                wait_period = config.rtsp_wait_period;
            }
            continue;
        }
        int timeout_ms = wait_period * 1000;
        if (!rtsp_playing(c)) {
            const bool requested = c->requested.load();
            const int64_t bound = requested ? idle_bound_ms.load() : first_request_bound_ms.load();
            const int64_t idle = steady_ms() - c->idle_since_ms.load();
            if (idle >= bound) {
                log_info("Connection %d: %s for %lld ms, closing it\n", c->connection_number,
                         requested ? "idle" : "no request", static_cast<long long>(idle));
                break;
            }
            timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, bound - idle));
        }
        pollfd fds[2] = {{c->stream.fd, POLLIN, 0}, {c->wake_fd, POLLIN, 0}};
        const int n = poll(fds, 2, timeout_ms);
        if (n == 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0) {
            /* Out of memory, or more to wait on than the process may open,
             * for the moment: the connection rests and waits again; it
             * ends with its peer, its idleness bound or a stop. */
            if (!wait_failing)
                log_info("select: %s; trying again\n", strerror(errno));
            wait_failing = true;
            connection_passing_failures++;
            for (int i = 0; i < 5 && !c->stop_request.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        wait_failing = false;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t got = recv(c->stream.fd, buf, sizeof buf, 0);
        if (got == 0) {
            log_error("RTSP connection closed by client\n");
            log_error("rtsp_read_request failed!\n");
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == ETIMEDOUT)
                log_error("ETIMEDOUT -- keepalive timeout.\n");
            log_error("read failure, errno=%d\n", errno);
            log_error("rtsp_read_request failed!\n");
            break;
        }
        reader.feed(buf, static_cast<size_t>(got));
    }

    log_info("start to close RTSP connection\n");
    if (c->stream.fd > 0) {
        close(c->stream.fd);
        c->stream.fd = -1;
    }
    if (rtsp_playing(c)) {
        log_warn("rtsp is playing, so stop play now!\n");
        clear_airplay_progress_valid();
        rtp_shutdown();
        airplay_player_stop();
        {
            std::lock_guard<std::mutex> lock(owner_lock);
            owner = nullptr;
        }
        owner_wake.notify_all();
        log_warn("rtsp is playing, stop ok!\n");
    }
    forget_stream(c);
    c->nonce.clear();
    reader = rtsp_reader{};
    charge(c, 0);
    places.release(c->place);
    log_info("end of close RTSP connection\n");
    c->running = 0;
}

void release_connection(rtsp_connection *c)
{
    if (c->thread.joinable())
        c->thread.join();
    if (c->wake_fd >= 0)
        close(c->wake_fd);
    delete c;
}

/* Joins and frees every connection that has ended. */
void reap_connections()
{
    std::vector<rtsp_connection *> done;
    {
        std::lock_guard<std::mutex> lock(conns_lock);
        for (size_t i = 0; i < conns.size();) {
            if (!conns[i]->running.load()) {
                log_info("try to join thread %zu\n", i);
                done.push_back(conns[i]);
                conns[i] = conns.back();
                conns.pop_back();
            } else {
                i++;
            }
        }
    }
    for (rtsp_connection *c : done) {
        release_connection(c);
        log_info("one joined\n");
    }
}

void describe(rtsp_connection *c)
{
    rtsp_conn &s = c->stream;
    socklen_t len = sizeof s.local;
    if (getsockname(s.fd, reinterpret_cast<sockaddr *>(&s.local), &len) != 0) {
        memset(&s.local, 0, sizeof s.local);
        return;
    }
    s.family = s.local.ss_family;
    if (s.family == AF_INET6) {
        auto *l = reinterpret_cast<sockaddr_in6 *>(&s.local);
        auto *r = reinterpret_cast<sockaddr_in6 *>(&s.remote);
        s.local_scope_id = l->sin6_scope_id;
        s.local_port = ntohs(l->sin6_port);
        s.remote_port = ntohs(r->sin6_port);
        inet_ntop(AF_INET6, &l->sin6_addr, s.local_ip, sizeof s.local_ip);
        inet_ntop(AF_INET6, &r->sin6_addr, s.remote_ip, sizeof s.remote_ip);
    } else {
        auto *l = reinterpret_cast<sockaddr_in *>(&s.local);
        auto *r = reinterpret_cast<sockaddr_in *>(&s.remote);
        s.local_port = ntohs(l->sin_port);
        s.remote_port = ntohs(r->sin_port);
        inet_ntop(AF_INET, &l->sin_addr, s.local_ip, sizeof s.local_ip);
        inet_ntop(AF_INET, &r->sin_addr, s.remote_ip, sizeof s.remote_ip);
    }
    log_debug("Connection %d: New connection from %s:%u to self at %s:%u.\n", c->connection_number,
              s.remote_ip, s.remote_port, s.local_ip, s.local_port);
}

/* A place under the cap for a connection from `remote`: 0 when refused.
 * The connection whose place it took, if any, is asked to end. */
tq58::PeerTable::Place make_room(const sockaddr_storage &remote)
{
    const auto seat = places.admit(tq58::peer_key(remote));
    if (!seat.displaced)
        return seat.place;
    std::lock_guard<std::mutex> lock(conns_lock);
    for (rtsp_connection *c : conns)
        if (c->place == seat.displaced) {
            if (seat.own)
                log_info("Connection %d: the idlest of %s, making room for another of its own, closing it\n",
                         c->connection_number, c->stream.remote_ip);
            else
                log_info("Connection %d: idle %lld ms, of %s, gives its place at the connection limit to a "
                         "newcomer, closing it\n",
                         c->connection_number, static_cast<long long>(steady_ms() - c->idle_since_ms.load()),
                         c->stream.remote_ip);
            request_stop(c);
            break;
        }
    return seat.place;
}

/* Accepts one connection: false when the process is out of descriptors or
 * memory for the moment (logged once until a connection is accepted
 * again), so that the caller rests before it tries again. */
bool accept_one(int listen_fd)
{
    static bool short_of_room = false;
    reap_connections();
    sockaddr_storage remote{};
    socklen_t len = sizeof remote;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&remote), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        const bool passing = err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
        if (!passing || !short_of_room)
            log_error("failed to accept connection: %s\n", strerror(err));
        short_of_room = short_of_room || passing;
        return !passing;
    }
    short_of_room = false;
    if (tq58::peer_is_local_script(fd)) {
        static tq58::RefusalLog script_refusals;
        if (const auto n = script_refusals.count())
            log_error("Connection of a script host of this box: %llu refused since the last such line\n",
                      static_cast<unsigned long long>(*n));
        close(fd);
        return true;
    }
    const tq58::PeerTable::Place place = make_room(remote);
    if (!place) {
        static tq58::RefusalLog refusals;
        if (const auto n = refusals.count())
            log_error("Too many connections: %llu refused since the last such line\n",
                      static_cast<unsigned long long>(*n));
        static const char refusal[] = "Too many connections\n";
        ssize_t n = send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        close(fd);
        return true;
    }
    auto *c = new rtsp_connection;
    c->place = place;
    c->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->stream.fd = fd;
    c->stream.remote = remote;
    c->connection_number = connection_counter++;
    c->idle_since_ms = steady_ms();
    c->accepted_ms = c->idle_since_ms.load();
    log_info("new RTSP connection, connect number=%d\n", c->connection_number);
    describe(c);
    c->running = 1;
    if (please_shutdown.load())
        c->stop_request = 1;
    {
        std::lock_guard<std::mutex> lock(conns_lock);
        conns.push_back(c);
        log_debug("[conns]: add running=%d\n", c->running.load());
    }
    c->thread = std::thread(conversation, c);
    return true;
}

std::vector<int> open_listeners()
{
    std::vector<int> socks;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *info = nullptr;
    const std::string port = std::to_string(config.port);
    const int rc = getaddrinfo(nullptr, port.c_str(), &hints, &info);
    if (rc != 0) {
        log_error("getaddrinfo failed: %s\n", gai_strerror(rc));
        return socks;
    }
    // One listener for each family, as many as AirPlay's share of the
    // daemon's descriptors has room for.
    for (addrinfo *p = info; p && socks.size() < static_cast<size_t>(fd_budget::k_airplay_listeners);
         p = p->ai_next) {
        const int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0)
            continue;
        const char *family = p->ai_family == AF_INET6 ? "IPv6" : "IPv4";
        int one = 1;
        int ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
        timeval tv{6, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            log_error("Error %d setting send timeout for rtsp writeback.\n", errno);
        if (ok && p->ai_family == AF_INET6)
            ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
        if (ok)
            ok = bind(fd, p->ai_addr, p->ai_addrlen) == 0 && listen(fd, 255) == 0;
        if (!ok) {
            log_error("unable to listen on %s port %d. The error is: \"%s\".\n", family, config.port,
                      strerror(errno));
            close(fd);
            continue;
        }
        socks.push_back(fd);
    }
    freeaddrinfo(info);
    return socks;
}

/* A moment's rest of the listen loop after a failed wait or accept, cut
 * short when the receiver stops. */
void rest_unless_stopped()
{
    passing_failures++;
    for (int i = 0; i < 5 && receiver_running.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

int rtsp_passing_failures(void)
{
    return passing_failures.load();
}

int rtsp_connection_passing_failures(void)
{
    return connection_passing_failures.load();
}

void rtsp_listen_loop(void)
{
    std::vector<int> socks = open_listeners();
    if (socks.empty())
        log_error("could not bind any listen sockets!\n");
    please_shutdown = 0;
    // A new server: every connection of the last one has ended.
    places.clear();
    drain(listener_wake_fd());
    mdns_register();
    metadata_refresh_start();
    log_info("Listening for connections.\n");

    bool wait_failing = false;
    while (receiver_running.load()) {
        std::vector<pollfd> fds;
        for (int s : socks)
            fds.push_back({s, POLLIN, 0});
        fds.push_back({listener_wake_fd(), POLLIN, 0});
        const int n = poll(fds.data(), fds.size(), 3000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            /* Out of memory, or more to wait on than the process may
             * open, for the moment: the loop rests and waits again. */
            if (!wait_failing)
                log_error("select error ret %d: %s\n", n, strerror(errno));
            wait_failing = true;
            rest_unless_stopped();
            continue;
        }
        wait_failing = false;
        if (n == 0)
            continue;
        if (fds.back().revents & POLLIN)
            drain(listener_wake_fd());
        for (size_t i = 0; i < socks.size(); i++)
            if (fds[i].revents & POLLIN) {
                if (!accept_one(socks[i]))
                    rest_unless_stopped();
                break;
            }
        log_debug("destory RTSP\n");
    }

    connection_counter = 1;
    for (int s : socks)
        close(s);
    /* The server ends: whatever is still open is asked to end, also when
     * the loop left on its own. */
    std::vector<rtsp_connection *> left;
    {
        std::lock_guard<std::mutex> lock(conns_lock);
        left.swap(conns);
    }
    for (rtsp_connection *c : left)
        request_stop(c);
    notify_owner_waiters();
    for (size_t i = 0; i < left.size(); i++) {
        log_info("wait thread %zu stop\n", i);
        release_connection(left[i]);
    }
    metadata_refresh_stop();
    log_info("end fell out of the RTSP select loop\n");
}

void rtsp_take_player(void)
{
    std::unique_lock<std::mutex> lock(owner_lock);
    while (owner) {
        log_debug("rtsp_take_player set please_shutdown = 1\n");
        request_stop(owner);
        owner_wake.wait(lock);
    }
}

void manu_shutdown(void)
{
    please_shutdown = 1;
    {
        std::lock_guard<std::mutex> lock(conns_lock);
        for (rtsp_connection *c : conns)
            request_stop(c);
    }
    notify_owner_waiters();
    log_debug("set please_shutdown=1\n");
}

void rtsp_wake_listener(void)
{
    wake(listener_wake_fd());
}

void rtsp_set_idle_bounds(int first_request_ms, int idle_ms)
{
    first_request_bound_ms = first_request_ms;
    idle_bound_ms = idle_ms;
}

void rtsp_set_announce_hold(int ms)
{
    announce_hold_ms = ms;
}

size_t rtsp_bytes_held(void)
{
    std::lock_guard<std::mutex> lock(budget_lock);
    return bytes_held;
}

int rtsp_connection_count(void)
{
    std::lock_guard<std::mutex> lock(conns_lock);
    int n = 0;
    for (rtsp_connection *c : conns)
        n += c->running.load();
    return n;
}
