/*
 * uevent_listener.cc - the hot-plug listener thread and its list of bound
 * listeners.
 *
 * The thread waits on the uevent socket and on an eventfd together, so that
 * stop_uevent_listener ends it by a wake-up instead of cancelling it in the
 * middle of a callback.
 */
#include "uevent_listener.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "util.h"

uevent_listener_list *g_uevent_list = nullptr;

namespace {

/* The rest after a failed open or wait: k_rest_steps of k_rest_step_us. */
constexpr int k_rest_steps = 10;
constexpr useconds_t k_rest_step_us = 20000;

/* The uevent socket bound to every multicast group, or -1 (the failure
 * logged when `report`). */
int open_uevent_socket(bool report)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        if (report)
            log_error("uevent socket failed: %s\n", strerror(errno));
        return -1;
    }
    int size = UEVENT_SOCKET_RCVBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        log_warn("uevent socket buffer: %s\n", strerror(errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<uint32_t>(getpid());
    addr.nl_groups = 0xffffffffu;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (report)
            log_error("uevent socket bind failed: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void dispatch(uevent_listener_list *list, const uevent_record_t &rec)
{
    std::lock_guard<std::mutex> lock(list->lock);
    for (uevent_listener_node *n = list->head; n; n = n->next) {
        if (n->event != rec.event)
            continue;
        if (n->callback) {
            n->callback(rec.action);
        } else if (n->params_callback) {
            log_info("calling uevent callbacks....\n");
            n->params_callback(rec.action, rec.param1, rec.param2);
            log_info("uevent callbacks done\n");
        }
    }
}

std::atomic<int> g_passing_failures{0};

/* A moment's rest after a failed open or wait, cut short by a stop. */
void rest(uevent_listener_list *list)
{
    g_passing_failures++;
    for (int i = 0; i < k_rest_steps && !list->stop.load(); i++)
        usleep(k_rest_step_us);
}

void *uevent_listener(void *arg)
{
    auto *list = static_cast<uevent_listener_list *>(arg);
    /* The socket, the wait and the receive may fail for want of
     * descriptors or memory for a moment: each is reported once and tried
     * again after a rest, until the listener is stopped. */
    int fd = -1;
    bool failing = false;
    while (!list->stop.load() && (fd = open_uevent_socket(!failing)) < 0) {
        failing = true;
        rest(list);
    }
    if (fd < 0)
        return nullptr;
    failing = false;
    std::vector<char> buf(UEVENT_MSG_BUF_SIZE + 1);
    while (!list->stop.load()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {list->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            if (!failing)
                log_error("uevent poll failed: %s\n", strerror(errno));
            failing = true;
            rest(list);
            continue;
        }
        failing = false;
        if (list->stop.load())
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        // MSG_TRUNC gives a longer message's whole length, so that it is
        // dropped like one that fills the buffer exactly.
        ssize_t n = recv(fd, buf.data(), UEVENT_MSG_BUF_SIZE, MSG_TRUNC | MSG_DONTWAIT);
        if (n <= 0 || n >= UEVENT_MSG_BUF_SIZE)
            continue;
        buf[static_cast<size_t>(n)] = '\0';
        uevent_record_t rec;
        uevent_parse(buf.data(), static_cast<size_t>(n), &rec);
        log_info("event = %d, action = %d, param1 = %d, param2 = %d\n", rec.event, rec.action,
                 rec.param1, rec.param2);
        dispatch(list, rec);
    }
    close(fd);
    return nullptr;
}

/* Walks the chain to node under the lock held by the caller, logging every
 * node passed, and unlinks it when found. */
void unlink_locked(uevent_listener_list *list, uevent_listener_node *node)
{
    int count = 0;
    for (uevent_listener_node *n = list->head; n; n = n->next) {
        if (n == node) {
            *node->prev_next = node->next;
            if (node->next)
                node->next->prev_next = node->prev_next;
            node->next = nullptr;
            node->prev_next = nullptr;
            return;
        }
        log_info("next...%d\n", count++);
    }
}

void link_locked(uevent_listener_list *list, uevent_listener_node *node)
{
    node->next = list->head;
    if (list->head)
        list->head->prev_next = &node->next;
    list->head = node;
    node->prev_next = &list->head;
}

/* The common part of both bindings: 0 or -1 (messages under the caller's
 * name). */
int bind_node(int event, uevent_callback cb, uevent_params_callback pcb,
              uevent_listener_node **handle, const char *who)
{
    if (!handle) {
        log_error("%s: node is null\n", who);
        return -1;
    }
    uevent_listener_list *list = g_uevent_list;
    if (!list) {
        log_error("%s: no uevent listener\n", who);
        return -1;
    }
    auto *node = static_cast<uevent_listener_node *>(calloc(1, sizeof(uevent_listener_node)));
    *handle = node;
    if (!node) {
        log_error("%s: out of memory\n", who);
        return -1;
    }
    node->event = event;
    node->callback = cb;
    node->params_callback = pcb;
    std::lock_guard<std::mutex> lock(list->lock);
    link_locked(list, node);
    return 0;
}

} // namespace

int uevent_listener_passing_failures(void)
{
    return g_passing_failures.load();
}

int start_uevent_listener(void)
{
    if (g_uevent_list)
        return -1;
    auto *list = new (std::nothrow) uevent_listener_list();
    if (!list)
        return -1;
    list->head = nullptr;
    list->stop = 0;
    list->wake_fd = eventfd(0, EFD_CLOEXEC);
    if (list->wake_fd < 0) {
        log_error("uevent eventfd failed: %s\n", strerror(errno));
        delete list;
        return -1;
    }
    int rc = pthread_create(&list->thread, nullptr, uevent_listener, list);
    if (rc != 0) {
        close(list->wake_fd);
        delete list;
        return rc;
    }
    g_uevent_list = list;
    return 0;
}

void stop_uevent_listener(void)
{
    uevent_listener_list *list = g_uevent_list;
    if (!list)
        return;
    list->stop = 1;
    uint64_t one = 1;
    if (write(list->wake_fd, &one, sizeof one) < 0)
        log_error("uevent wake-up failed: %s\n", strerror(errno));
    pthread_join(list->thread, nullptr);
    {
        std::lock_guard<std::mutex> lock(list->lock);
        while (uevent_listener_node *n = list->head) {
            list->head = n->next;
            n->next = nullptr;
            n->prev_next = nullptr;
        }
    }
    close(list->wake_fd);
    g_uevent_list = nullptr;
    delete list;
}

int bind_listener(int event, uevent_callback callback, uevent_listener_node **handle)
{
    return bind_node(event, callback, nullptr, handle, "bind_listener");
}

int bind_listener_params(int event, uevent_params_callback callback,
                         uevent_listener_node **handle)
{
    return bind_node(event, nullptr, callback, handle, "bind_listener_params");
}

void unregister_listener(uevent_listener_node **handle)
{
    if (!handle || !*handle)
        return;
    if (uevent_listener_list *list = g_uevent_list) {
        std::lock_guard<std::mutex> lock(list->lock);
        unlink_locked(list, *handle);
    }
    free(*handle);
    *handle = nullptr;
}

void unlink_listener(uevent_listener_node *node)
{
    uevent_listener_list *list = g_uevent_list;
    if (!node || !list)
        return;
    std::lock_guard<std::mutex> lock(list->lock);
    unlink_locked(list, node);
}

void link_listener(uevent_listener_node *node)
{
    uevent_listener_list *list = g_uevent_list;
    if (!node || !list)
        return;
    std::lock_guard<std::mutex> lock(list->lock);
    link_locked(list, node);
}
