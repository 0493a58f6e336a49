/*
 * kc_netstatus.cc - the network-status watcher, socket-address texts and the
 * (empty) ARP host list.
 *
 * The watcher owns a netlink route socket, a wake-up pipe and a thread that
 * waits on both; on the caller's loop it owns a one-shot timer and an async
 * handle. The thread only reads the socket and sends the async wake-up; the
 * loop's handles are touched only on the loop's thread, which also frees the
 * record once both handles are closed.
 */
#include "kc_netstatus.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "kc_netlink_walk.h"

struct KC__NetworkStatusWatch {
    const KC__Allocator *allocator;
    int sock;
    int pipe_read;
    int pipe_write;
    pthread_t thread;
    uv_loop_t *loop;
    uv_timer_t timer;
    uv_async_t async;
    void (*callback)(void *user);
    void *user;
    std::atomic<bool> ending;
    /* Held while the callback runs, so that a watch ended from another
     * thread never returns while its callback is still running (recursive:
     * the callback itself may end the watch). */
    std::recursive_mutex calling;
    /* Set, under its mutex, by end_watch once it no longer touches the
     * record but for its last wake-up; only then may the loop's thread
     * close the handles and free the record. A change the thread reported
     * after the watch began to end finds `ending` alone and leaves it be. */
    std::mutex releasing;
    bool released = false;
    bool closing;    /* loop thread only */
    int handles_open; /* loop thread only */
};

namespace {

constexpr size_t kDatagramBytes = 4096;
/* After a failed wait the watch rests this long before it waits again. */
constexpr useconds_t kWaitRestUs = 100000;
constexpr uint64_t kSettleMs = 5000;
/* Link changes and IPv4 address changes. */
constexpr uint32_t kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;

uint32_t read_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint16_t read_u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void *watch_thread(void *arg)
{
    auto *w = static_cast<KC__NetworkStatusWatch *>(arg);
    uint8_t datagram[kDatagramBytes];
    bool failing = false;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(w->sock, &readable);
        FD_SET(w->pipe_read, &readable);
        int top = w->sock > w->pipe_read ? w->sock : w->pipe_read;
        int n = select(top + 1, &readable, nullptr, nullptr, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Out of memory for the moment: reported once, waited out;
            // only the end of the watch ends the thread.
            if (!failing)
                fprintf(stderr, "network watch: wait failed: %s; trying again\n", strerror(errno));
            failing = true;
            usleep(kWaitRestUs);
            continue;
        }
        failing = false;
        if (FD_ISSET(w->pipe_read, &readable))
            break;
        if (!FD_ISSET(w->sock, &readable))
            continue;
        ssize_t got = recv(w->sock, datagram, sizeof datagram, 0);
        if (got < 0 && errno == ENOBUFS) {
            // The kernel dropped messages this socket had no room for: a
            // change may be among them, so the state is to be read anew.
            uv_async_send(&w->async);
            continue;
        }
        if (got <= 0)
            continue;
        if (kc::netlink_datagram_wakes(datagram, (size_t)got))
            uv_async_send(&w->async);
    }
    return nullptr;
}

void handle_closed(uv_handle_t *handle)
{
    auto *w = static_cast<KC__NetworkStatusWatch *>(handle->data);
    if (--w->handles_open == 0) {
        const KC__Allocator *allocator = w->allocator;
        w->~KC__NetworkStatusWatch();
        KC__allocator_free(allocator, w);
    }
}

void close_handles(KC__NetworkStatusWatch *w)
{
    if (w->closing)
        return;
    w->closing = true;
    uv_close(reinterpret_cast<uv_handle_t *>(&w->timer), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t *>(&w->async), handle_closed);
}

void on_timer(uv_timer_t *timer)
{
    auto *w = static_cast<KC__NetworkStatusWatch *>(timer->data);
    std::lock_guard<std::recursive_mutex> lock(w->calling);
    if (!w->ending.load())
        w->callback(w->user);
}

/* A change seen by the thread, or the request to close from end_watch. */
void on_async(uv_async_t *async)
{
    auto *w = static_cast<KC__NetworkStatusWatch *>(async->data);
    bool released = false;
    {
        std::lock_guard<std::mutex> lock(w->releasing);
        released = w->released;
    }
    if (released)
        close_handles(w);
    else if (!w->ending.load())
        uv_timer_start(&w->timer, on_timer, kSettleMs, 0);
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

namespace kc {

bool netlink_datagram_wakes(const uint8_t *data, size_t length)
{
    const size_t header = sizeof(struct nlmsghdr);
    if (length < header)
        return false;
    uint32_t first_len = read_u32(data);
    if (first_len < header || first_len > length || read_u16(data + 4) == NLMSG_DONE)
        return false;
    bool wake = false;
    size_t at = 0;
    while (length - at >= header) {
        uint32_t len = read_u32(data + at);
        uint16_t type = read_u16(data + at + 4);
        if (len < header || len > length - at || type == NLMSG_DONE)
            break;
        if (type == RTM_NEWLINK || type == RTM_DELLINK || type == RTM_NEWADDR ||
            type == RTM_DELADDR)
            wake = true;
        size_t step = ((size_t)len + 3) & ~(size_t)3;
        if (step >= length - at)
            break;
        at += step;
    }
    return wake;
}

} // namespace kc

extern "C" {

KC__NetworkStatusWatch *KC__networkstatus_begin_watch(const KC__Allocator *allocator,
                                                      uv_loop_t *loop,
                                                      void (*callback)(void *user), void *user)
{
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return nullptr;
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct sockaddr_nl local;
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;
    local.nl_groups = kGroups;
    void *block = nullptr;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        !(block = KC__allocator_alloc0(allocator, sizeof(KC__NetworkStatusWatch)))) {
        if (sock >= 0)
            close(sock);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return nullptr;
    }
    auto *w = new (block) KC__NetworkStatusWatch();
    w->allocator = allocator;
    w->sock = sock;
    w->pipe_read = pipe_ends[0];
    w->pipe_write = pipe_ends[1];
    w->loop = loop;
    w->callback = callback;
    w->user = user;
    uv_timer_init(loop, &w->timer);
    w->timer.data = w;
    uv_async_init(loop, &w->async, on_async);
    w->async.data = w;
    w->handles_open = 2;
    if (pthread_create(&w->thread, nullptr, watch_thread, w) != 0) {
        close_fd(w->sock);
        close_fd(w->pipe_read);
        close_fd(w->pipe_write);
        w->ending.store(true);
        close_handles(w);
        return nullptr;
    }
    return w;
}

void KC__networkstatus_end_watch(KC__NetworkStatusWatch *watch)
{
    if (!watch)
        return;
    watch->ending.store(true);
    /* A callback already running finishes before this returns. */
    watch->calling.lock();
    watch->calling.unlock();
    ssize_t ignored = write(watch->pipe_write, "x", 1);
    (void)ignored;
    pthread_join(watch->thread, nullptr);
    close_fd(watch->sock);
    close_fd(watch->pipe_read);
    close_fd(watch->pipe_write);
    /* The loop's thread closes its handles and frees the record: not before
     * this wake-up is sent, which it cannot see released without. */
    std::lock_guard<std::mutex> lock(watch->releasing);
    watch->released = true;
    uv_async_send(&watch->async);
}

void KC__sockaddr_to_string(const struct sockaddr *address, char *text)
{
    char ip[128];
    int port;
    if (address && address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(address);
        if (uv_ip4_name(in, ip, sizeof ip) != 0)
            ip[0] = '\0';
        port = ntohs(in->sin_port);
    } else if (address && address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        if (uv_ip6_name(in6, ip, sizeof ip) != 0)
            ip[0] = '\0';
        port = ntohs(in6->sin6_port);
    } else {
        snprintf(text, KC__SOCKADDR_STRING_SIZE, "unknown");
        return;
    }
    snprintf(text, KC__SOCKADDR_STRING_SIZE, "%s:%d", ip, port);
}

int KC__get_arp_ips(const KC__Allocator *, struct sockaddr_in **out_ips, int *out_count)
{
    if (out_ips)
        *out_ips = nullptr;
    if (out_count)
        *out_count = 0;
    return 0;
}

} // extern "C"
