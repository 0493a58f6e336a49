/*
 * rtp.cc - the RTP receiver of the active stream: its UDP socket, the
 * thread "rtp_receiver" that hands audio payloads to the player, the
 * resend requests to the sender's control port, and a timing request to
 * the sender's timing port once a second. Senders such as PulseAudio pace
 * their stream by those requests and send it all at once without them;
 * their timing answers, like sync packets, are dropped. The thread takes
 * the datagrams in batches (recvmmsg), waking at most once per
 * RTP_GATHER_MS while they flow and the player is well ahead.
 */
#include "rtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <mutex>
#include <thread>

#include "net_util.h"
#include "player.h"
#include "util.h"

namespace {

constexpr uint8_t k_type_audio = 0x60;
constexpr uint8_t k_type_resent = 0x56;
constexpr uint8_t k_type_resend_request = 0xD5; /* 0x55 with the marker bit */
constexpr uint8_t k_type_timing_request = 0xD2; /* 0x52 with the marker bit */
constexpr uint32_t k_ntp_epoch_offset = 2208988800u; /* 1900 to 1970 in seconds */
constexpr int k_min_payload = 16;

struct rtp_state {
    std::mutex lock; /* serialises set-up and shut-down */
    int sock = -1;
    sockaddr_storage control_addr{}; /* the sender's control port */
    sockaddr_storage timing_addr{};  /* the sender's timing port */
    sockaddr_storage peer{};         /* the only address datagrams come from */
    std::thread thread;
    std::atomic<int> shutdown_request{0};
    std::atomic<int> active{0};
    std::atomic<uint64_t> foreign{0};
};

rtp_state g_rtp;

void set_port(sockaddr_storage *addr, int port)
{
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = p;
    else
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = p;
}

/* A socket bound to a free port of the family, with a 100 ms receive
 * timeout so that the thread sees a stop request; -1 when none. */
int bind_port(int family, int *port)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *info = nullptr;
    int rc = getaddrinfo(nullptr, "0", &hints, &info);
    if (rc != 0 || !info) {
        log_error("failed to get usable addrinfo?! %s\n", gai_strerror(rc));
        return -1;
    }
    int sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        freeaddrinfo(info);
        log_error("could not bind a UDP port!\n");
        return -1;
    }
    timeval tv{0, 100000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    rc = bind(sock, info->ai_addr, info->ai_addrlen);
    freeaddrinfo(info);
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    if (rc != 0 || getsockname(sock, reinterpret_cast<sockaddr *>(&own), &len) != 0) {
        log_error("could not bind a UDP port!\n");
        close(sock);
        return -1;
    }
    *port = ntohs(own.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(own).sin_port
                                            : reinterpret_cast<sockaddr_in6 &>(own).sin6_port);
    return sock;
}

/* A timing request (NTP-style, the send time filled in) to the sender's
 * timing port. */
void send_timing_request(int sock)
{
    uint8_t req[32] = {0x80, k_type_timing_request, 0x00, 0x07};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint32_t secs = static_cast<uint32_t>(ts.tv_sec + k_ntp_epoch_offset);
    const uint32_t frac = static_cast<uint32_t>((static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000u);
    for (int i = 0; i < 4; i++) {
        req[24 + i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
        req[28 + i] = static_cast<uint8_t>(frac >> (24 - 8 * i));
    }
    sendto(sock, req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&g_rtp.timing_addr),
           sizeof g_rtp.timing_addr);
}

void rtp_receiver()
{
    prctl(PR_SET_NAME, "rtp_receiver", 0, 0, 0);
    const int sock = g_rtp.sock;
    /* One wake takes every datagram that has arrived (up to a batch), and
     * while the player is well ahead the next wake comes RTP_GATHER_MS
     * after it at the earliest, so a stream of 125 packets a second costs
     * some 25 wakes, not 125. */
    uint8_t packets[RTP_BATCH][PLAYER_MAX_PACKET];
    sockaddr_storage from[RTP_BATCH];
    iovec iov[RTP_BATCH];
    mmsghdr msgs[RTP_BATCH];
    auto next_timing = std::chrono::steady_clock::now();
    while (!g_rtp.shutdown_request.load()) {
        if (std::chrono::steady_clock::now() >= next_timing) {
            send_timing_request(sock);
            next_timing = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        for (int i = 0; i < RTP_BATCH; i++) {
            iov[i] = {packets[i], sizeof packets[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        /* Waits (at most the socket's 100 ms) for the first, then takes
         * what else is there without waiting. */
        const int n = recvmmsg(sock, msgs, RTP_BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0)
            continue;
        const auto woke = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            if (!same_ip_address(&from[i], &g_rtp.peer)) {
                g_rtp.foreign++;
                continue;
            }
            rtp_handle_datagram(packets[i], static_cast<int>(msgs[i].msg_len));
        }
        /* Only a player that is well ahead lets the datagrams gather: while
         * it fills (or refills) its buffer each one is stored at once, so
         * playback starts when it did, and a late datagram still comes in
         * time for its turn. */
        if (n < RTP_BATCH && !g_rtp.shutdown_request.load() &&
            player_buffered_ms() >= 2 * RTP_GATHER_MS)
            std::this_thread::sleep_until(woke + std::chrono::milliseconds(RTP_GATHER_MS));
    }
    log_notice("RTP thread interrupted. terminating.\n");
    close(sock);
}

} // namespace

void rtp_handle_datagram(const uint8_t *buf, int len)
{
    if (!buf || len < 2)
        return;
    const uint8_t type = buf[1] & 0x7f;
    int seq_at, payload_at;
    if (type == k_type_audio) {
        seq_at = 2;
        payload_at = 12;
    } else if (type == k_type_resent) {
        seq_at = 6;
        payload_at = 16;
    } else {
        return; /* sync and everything else */
    }
    const uint16_t seq =
        len >= seq_at + 2 ? static_cast<uint16_t>(buf[seq_at] << 8 | buf[seq_at + 1]) : 0;
    const int payload_len = len > payload_at ? len - payload_at : 0;
    if (payload_len >= k_min_payload) {
        player_store_packet(seq, buf + payload_at, payload_len);
        return;
    }
    if (type == k_type_resent && seq == 0)
        return;
    log_debug("Unknown RTP packet of type 0x%02X length %d seqno %d\n", type, len, seq);
}

uint64_t rtp_foreign_datagrams(void)
{
    return g_rtp.foreign.load();
}

int rtp_setup(const sockaddr_storage *remote, int control_port, int timing_port)
{
    std::lock_guard<std::mutex> lock(g_rtp.lock);
    if (g_rtp.active.load()) {
        log_error("rtp_setup called with active stream!\n");
        return -1;
    }
    log_debug("rtp_setup: cport=%d tport=%d\n", control_port, timing_port);
    if (!remote || (remote->ss_family != AF_INET && remote->ss_family != AF_INET6))
        return -1;
    g_rtp.peer = *remote;
    g_rtp.control_addr = *remote;
    set_port(&g_rtp.control_addr, control_port);
    g_rtp.timing_addr = *remote;
    set_port(&g_rtp.timing_addr, timing_port);

    int port = 0;
    int sock = bind_port(remote->ss_family, &port);
    if (sock < 0)
        return -1;
    log_debug("rtp listening on port %d\n", port);
    g_rtp.sock = sock;
    g_rtp.shutdown_request = 0;
    g_rtp.active = 1;
    g_rtp.thread = std::thread(rtp_receiver);
    return port;
}

void rtp_shutdown(void)
{
    log_info("enter rtp_shutdown\n");
    std::lock_guard<std::mutex> lock(g_rtp.lock);
    if (!g_rtp.active.load()) {
        log_warn("rtp_shutdown called without active stream!\n");
        return;
    }
    log_warn("shutting down RTP thread\n");
    g_rtp.shutdown_request = 1;
    if (g_rtp.thread.joinable())
        g_rtp.thread.join();
    g_rtp.sock = -1; /* closed by the thread */
    g_rtp.active = 0;
    log_info("exit rtp_shutdown\n");
}

void rtp_request_resend(uint16_t first, uint16_t last)
{
    if (!g_rtp.active.load()) {
        log_warn("rtp_request_resend called without active stream!\n");
        return;
    }
    const uint16_t count = static_cast<uint16_t>(last - first + 1);
    const uint8_t req[8] = {
        0x80,
        k_type_resend_request,
        static_cast<uint8_t>(first >> 8),
        static_cast<uint8_t>(first),
        static_cast<uint8_t>(first >> 8),
        static_cast<uint8_t>(first),
        static_cast<uint8_t>(count >> 8),
        static_cast<uint8_t>(count),
    };
    sendto(g_rtp.sock, req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&g_rtp.control_addr),
           sizeof g_rtp.control_addr);
}
