/*
 * dacp.cc - the remote-control client: the sender's record (from the RTSP
 * connection that owns the player, its port from the mDNS browse), one
 * request at a time on a fresh TCP connection, the senders of the player
 * daemon and the engine, and the monitor thread that polls the sender and
 * starts the browse.
 *
 * The player daemon's commands (play, pause, next, the volume) are handed
 * to a thread of their own, in order, so that the daemon's command thread
 * never waits on the sender nor on a conversation of the monitor's; one
 * conversation lasts k_conversation_ms at most, so a sender that drips its
 * answer holds the next command back no longer than that.
 *
 * Owns: the record (dacp_server, under server_lock), the conversation lock
 * (one request at a time; only the command thread and the monitor, whose
 * work is talking to the sender, ever wait on it), the command queue and
 * its thread (started at the first command, for the process), the monitor
 * thread. Both locks are
 * error-checking and live for the process: the senders are called from the
 * engine's threads at any time, also before the receiver starts and after
 * it stopped. Every request works on a copy of the record, so a SETUP that
 * changes the sender meanwhile cannot tear it. Nothing is ever cancelled:
 * the socket, the lookup result and the body are released on every path.
 */
#include "dacp.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

#include "airplay.h"
#include "http.h"
#include "mdns.h"
#include "util.h"

namespace {

struct dacp_server_t {
    char dacp_id[256] = {};
    uint16_t port = 0;
    int family = 0;
    uint32_t scope_id = 0;
    char ip[INET6_ADDRSTRLEN] = {};
    std::string active_remote;
};

dacp_server_t dacp_server;
pthread_mutex_t server_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
pthread_mutex_t conversation_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

/* The monitor: its thread, the flag it runs on and the wake of its sleep. */
std::mutex monitor_lock;
std::condition_variable monitor_wake;
bool monitor_running = false;
bool monitor_started = false;
std::thread monitor_thread;

class locked {
public:
    explicit locked(pthread_mutex_t *m) : m_(m), ok_(pthread_mutex_lock(m) == 0) {}
    ~locked()
    {
        if (ok_ && pthread_mutex_unlock(m_) != 0)
            log_error("Error releasing mutex.\n");
    }
    bool ok() const { return ok_; }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    pthread_mutex_t *m_;
    bool ok_;
};

struct addrinfo_owner {
    void operator()(addrinfo *a) const { freeaddrinfo(a); }
};

class socket_owner {
public:
    explicit socket_owner(int fd) : fd_(fd) {}
    ~socket_owner()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    socket_owner(const socket_owner &) = delete;
    socket_owner &operator=(const socket_owner &) = delete;

private:
    int fd_;
};

/* The collector of one response, released on every way out unless its
 * body was handed over. */
class response_owner {
public:
    response_owner() : r_{nullptr, 0, 0, 0, 0} {}
    ~response_owner() { free(r_.body); }
    dacp_response *get() { return &r_; }
    char *release()
    {
        char *b = r_.body;
        r_.body = nullptr;
        r_.size = r_.body_size = 0;
        return b;
    }
    void drop()
    {
        free(r_.body);
        r_.body = nullptr;
        r_.size = r_.body_size = 0;
    }
    response_owner(const response_owner &) = delete;
    response_owner &operator=(const response_owner &) = delete;

private:
    dacp_response r_;
};

class parser_owner {
public:
    parser_owner(http_callbacks cb, void *opaque) { http_response_init(&p_, cb, opaque); }
    ~parser_owner() { http_response_free(&p_); }
    http_response_parser *get() { return &p_; }
    parser_owner(const parser_owner &) = delete;
    parser_owner &operator=(const parser_owner &) = delete;

private:
    http_response_parser p_;
};

/* One conversation with the sender, from connecting to the answer's end,
 * lasts this long at most. */
constexpr int k_conversation_ms = 2000;
/* Commands waiting for the command thread at most; beyond, the oldest is
 * dropped (a sender that takes none is not kept waiting for stale ones). */
constexpr size_t k_commands_max = 16;

void set_timeout(int fd, int option, const char *what, long usec = 500000)
{
    timeval tv{usec / 1000000, usec % 1000000};
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        log_error("dacp_send_command: error %d setting %s timeout.\n", errno, what);
}

/* Close abortively (RST) so that a broken exchange leaves nothing behind. */
void abort_on_close(int fd, const char *why)
{
    linger so{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &so, sizeof so) != 0)
        log_error("Could not set the dacp socket to abort due to a %s error on closing.\n", why);
}

const char *skip_zeros(const char *s)
{
    while (*s == '0')
        s++;
    return s;
}

void send_now(const char *command)
{
    char *body = nullptr;
    int len = 0;
    dacp_send_command(command, &body, &len);
    free(body);
}

/* The commands on their way to the sender, for the process's life (never
 * destroyed: the command thread may wait on it at exit). */
struct Commands {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool thread = false;
};

Commands &commands()
{
    static Commands *c = new Commands;
    return *c;
}

void command_thread_code()
{
    prctl(PR_SET_NAME, "dacp_commands", 0, 0, 0);
    Commands &c = commands();
    std::unique_lock<std::mutex> lock(c.m);
    for (;;) {
        c.cv.wait(lock, [&] { return !c.queue.empty(); });
        const std::string command = std::move(c.queue.front());
        c.queue.pop_front();
        lock.unlock();
        send_now(command.c_str());
        lock.lock();
    }
}

/* Hands the command to the command thread, in order; the caller does not
 * wait for the sender. */
void send_and_forget(const char *command)
{
    log_info("sending command: %s\n", command);
    Commands &c = commands();
    {
        std::lock_guard<std::mutex> lock(c.m);
        if (!c.thread) {
            try {
                std::thread(command_thread_code).detach();
                c.thread = true;
            } catch (...) {
                // No thread for now: this command goes out from here.
            }
        }
        if (c.thread) {
            if (c.queue.size() >= k_commands_max) {
                log_error("dacp: the sender takes no commands; dropping \"%s\".\n", c.queue.front().c_str());
                c.queue.pop_front();
            }
            c.queue.emplace_back(command);
            c.cv.notify_one();
            return;
        }
    }
    send_now(command);
}

void dacp_monitor_thread_code()
{
    prctl(PR_SET_NAME, "dacp_monitor_thread_code", 0, 0, 0);
    std::unique_lock<std::mutex> lock(monitor_lock);
    while (monitor_running) {
        lock.unlock();
        const int result = dacp_get_client_volume();
        if (result == DACP_NO_PORT) {
            char id[sizeof dacp_server.dacp_id] = {};
            {
                locked s(&server_lock);
                memcpy(id, dacp_server.dacp_id, sizeof id);
            }
            if (id[0])
                mdns_dacp_monitor_set_id(id);
        }
        lock.lock();
        monitor_wake.wait_for(lock, std::chrono::seconds(2), [] { return !monitor_running; });
    }
    log_debug("DACP monitor thread exiting!\n");
}

} // namespace

/* ---- the collector ---- */

void *response_realloc(void *, void *ptr, int size)
{
    if (size <= 0) {
        free(ptr);
        return nullptr;
    }
    void *p = realloc(ptr, static_cast<size_t>(size));
    if (!p)
        log_error("Response realloc of size %d failed!\n", size);
    return p;
}

void response_body(void *opaque, const char *data, int size)
{
    auto *r = static_cast<dacp_response *>(opaque);
    if (size <= 0 || r->overflow)
        return;
    if (size > DACP_MAX_BODY - r->body_size) {
        r->overflow = 1;
        return;
    }
    const int room = r->size - r->body_size;
    if (room < size) {
        long grown = static_cast<long>(r->size) + (size - room) + 16384;
        if (grown > DACP_MAX_BODY)
            grown = DACP_MAX_BODY;
        char *p = static_cast<char *>(realloc(r->body, static_cast<size_t>(grown)));
        if (!p) {
            log_error("dacp: can't allocate any more space for parser.\n");
            return;
        }
        r->body = p;
        r->size = static_cast<int>(grown);
    }
    memcpy(r->body + r->body_size, data, static_cast<size_t>(size));
    r->body_size += size;
}

void response_header(void *, const char *, int, const char *, int)
{
}

void response_code(void *opaque, int code)
{
    static_cast<dacp_response *>(opaque)->code = code;
}

/* ---- ids ---- */

const char *dacp_service_id(const char *service_name)
{
    if (!service_name)
        return nullptr;
    const char *p = strstr(service_name, "iTunes_Ctrl_");
    return p ? p + 12 : nullptr;
}

bool dacp_ids_equal(const char *a, const char *b)
{
    if (!a || !b)
        return false;
    return strcmp(skip_zeros(a), skip_zeros(b)) == 0;
}

/* ---- the sender's record ---- */

void set_dacp_server_information(rtsp_conn *conn)
{
    locked s(&server_lock);
    const std::string &id = conn->dacp_id;
    const bool same = !id.empty() && strncmp(id.c_str(), dacp_server.dacp_id,
                                              sizeof dacp_server.dacp_id - 1) == 0 &&
                      id.size() < sizeof dacp_server.dacp_id;
    if (!same) {
        snprintf(dacp_server.dacp_id, sizeof dacp_server.dacp_id, "%s", id.c_str());
        dacp_server.port = 0;
        dacp_server.family = conn->family;
        dacp_server.scope_id = conn->local_scope_id;
        snprintf(dacp_server.ip, sizeof dacp_server.ip, "%s", conn->remote_ip);
        log_debug("set_dacp_server_information set IP to \"%s\" and DACP id to \"%s\".\n",
                  dacp_server.ip, dacp_server.dacp_id);
    }
    dacp_server.active_remote = conn->dacp_active_remote;
    log_debug("set_dacp_server_information set active-remote id to %s.\n",
              conn->dacp_active_remote.empty() ? "(none)" : conn->dacp_active_remote.c_str());
}

void dacp_monitor_port_update_callback(const char *dacp_id, int port)
{
    locked s(&server_lock);
    log_debug("dacp_monitor_port_update_callback with Remote ID \"%s\", target ID \"%s\" and port "
              "number %d.\n",
              dacp_id ? dacp_id : "(null)", dacp_server.dacp_id, port);
    if (!dacp_id || dacp_server.dacp_id[0] == '\0')
        log_info("dacp_id or dacp_server.dacp_id NULL detected\n");
    else if (dacp_ids_equal(dacp_id, dacp_server.dacp_id) && port > 0 && port <= 65535)
        dacp_server.port = static_cast<uint16_t>(port);
    else
        log_error("dacp port monitor reporting on an out-of-use remote.\n");
}

int dacp_server_port(void)
{
    locked s(&server_lock);
    return dacp_server.port;
}

/* ---- requests ---- */

int dacp_prepare_request(const char *command, std::string *address, std::string *port,
                         std::string *request)
{
    dacp_server_t copy;
    {
        locked s(&server_lock);
        copy = dacp_server;
    }
    if (copy.port == 0)
        return DACP_NO_PORT;
    char text[INET6_ADDRSTRLEN + 16];
    if (copy.family == AF_INET6)
        snprintf(text, sizeof text, "%s%%%u", copy.ip, copy.scope_id);
    else
        snprintf(text, sizeof text, "%s", copy.ip);
    *address = text;
    *port = std::to_string(copy.port);
    char req[1024];
    const int n = snprintf(req, sizeof req,
                           "GET /ctrl-int/1/%s HTTP/1.1\r\nHost: %s:%u\r\nActive-Remote: %s\r\n\r\n",
                           command, copy.ip, copy.port, copy.active_remote.c_str());
    if (n < 0 || n >= static_cast<int>(sizeof req))
        return DACP_SEND_FAILED;
    *request = req;
    return 0;
}

int dacp_send_command(const char *command, char **body, int *body_len)
{
    std::string address, port, request;
    const int prepared = dacp_prepare_request(command, &address, &port, &request);
    if (prepared == DACP_NO_PORT)
        return DACP_NO_PORT;
    if (body)
        *body = nullptr;
    if (body_len)
        *body_len = 0;
    if (prepared != 0)
        return prepared;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(address.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return DACP_LOOKUP_FAILED;
    std::unique_ptr<addrinfo, addrinfo_owner> res(found);

    locked conversation(&conversation_lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_conversation_ms);
    if (!conversation.ok()) {
        log_error("dacp_send_command: could not acquire a lock on the dacp transmit/receive section "
                  "when attempting to send the command \"%s\". Possible timeout?\n",
                  command);
        return DACP_LOCK_FAILED;
    }
    socket_owner sock(socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
    if (sock.get() < 0)
        return DACP_NO_SOCKET;
    set_timeout(sock.get(), SO_RCVTIMEO, "receive");
    set_timeout(sock.get(), SO_SNDTIMEO, "send");
    if (connect(sock.get(), res->ai_addr, res->ai_addrlen) != 0)
        return errno == ECONNREFUSED ? DACP_REFUSED : DACP_CONNECT_FAILED;

    const ssize_t sent = send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        const int err = errno;
        log_error("dacp_send_command: write error %d: \"%s\".\n", err, strerror(err));
        abort_on_close(sock.get(), "write");
        return DACP_SEND_FAILED;
    }
    if (static_cast<size_t>(sent) != request.size())
        return DACP_SEND_FAILED;

    response_owner response;
    dacp_response *r = response.get();
    r->body = static_cast<char *>(malloc(2048));
    r->size = r->body ? 2048 : 0;
    parser_owner parser(http_callbacks{response_realloc, response_body, response_header,
                                       response_code},
                        r);
    static thread_local char buf[8192];
    bool more = true;
    while (more) {
        const long left_us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now()).count());
        if (left_us <= 0) {
            log_error("dacp_send_command: no whole answer to \"%s\" within %d ms.\n", command, k_conversation_ms);
            abort_on_close(sock.get(), "read");
            return DACP_BROKEN;
        }
        set_timeout(sock.get(), SO_RCVTIMEO, "receive", std::min(500000L, left_us));
        const ssize_t got = recv(sock.get(), buf, sizeof buf, 0);
        if (got <= 0) {
            if (got < 0 && std::chrono::steady_clock::now() >= until) {
                log_error("dacp_send_command: no whole answer to \"%s\" within %d ms.\n", command,
                          k_conversation_ms);
                abort_on_close(sock.get(), "read");
            } else if (got < 0) {
                const int err = errno;
                log_error("dacp_send_command: receiving error %d: \"%s\".\n", err, strerror(err));
                abort_on_close(sock.get(), "read");
            }
            return DACP_BROKEN;
        }
        int used = 0;
        more = http_response_feed(parser.get(), buf, static_cast<int>(got), &used) != 0;
        if (r->overflow) {
            log_error("dacp_send_command: a response body of more than %d bytes.\n", DACP_MAX_BODY);
            abort_on_close(sock.get(), "read");
            return DACP_BROKEN;
        }
    }
    if (http_response_failed(parser.get())) {
        log_error("dacp_send_command: error parsing data.\n");
        response.drop();
    }
    const int code = r->code;
    const int len = r->body_size;
    char *b = response.release();
    if (body) {
        *body = b;
        if (body_len)
            *body_len = b ? len : 0;
    } else {
        free(b);
    }
    return code;
}

int send_simple_dacp_command(const char *command)
{
    log_info("sending command: %s\n", command);
    char *body = nullptr;
    int len = 0;
    const int result = dacp_send_command(command, &body, &len);
    free(body);
    return result;
}

void dacp_send_play(void)
{
    airplay_playing = 1;
    send_and_forget("play");
}

void dacp_send_pause(void)
{
    airplay_playing = 0;
    send_and_forget("pause");
}

void dacp_send_nextitem(void)
{
    send_and_forget("nextitem");
}

void dacp_send_previtem(void)
{
    send_and_forget("previtem");
}

void dacp_set_device_volume(int step)
{
    if (step < 0)
        step = 0;
    if (step > 100)
        step = 100;
    const float value = static_cast<float>((100 - step) * -0.3);
    char command[64];
    snprintf(command, sizeof command, "setproperty?dmcp.device-volume=%f", static_cast<double>(value));
    send_and_forget(command);
}

int dacp_get_client_volume(void)
{
    char *body = nullptr;
    int len = 0;
    int result = dacp_send_command("getproperty?properties=dmcp.volume", &body, &len);
    if (result != 200) {
        if (result != DACP_NO_PORT)
            free(body);
        return result;
    }
    if (!body || len < 8)
        log_error("Too short a response from getproperty?properties=dmcp.volume\n");
    else if (memcmp(body, "cmgt", 4) != 0)
        log_error("Unexpected payload response from getproperty?properties=dmcp.volume\n");
    free(body);
    body = nullptr;
    len = 0;
    result = dacp_send_command("getspeakers", &body, &len);
    if (result != 200) {
        if (result != DACP_NO_PORT && body) {
            log_error("Freeing response memory.\n");
            free(body);
        }
        return result;
    }
    if (!body || len < 8)
        log_error("Can't find any content in dacp speakers request\n");
    else if (memcmp(body, "casp", 4) != 0)
        log_error("Speaker array not found.\n");
    free(body);
    return 200;
}

/* ---- the monitor ---- */

void dacp_monitor_start(void)
{
    dacp_monitor_stop();
    {
        locked s(&server_lock);
        dacp_server = dacp_server_t{};
    }
    std::lock_guard<std::mutex> lock(monitor_lock);
    monitor_running = true;
    monitor_thread = std::thread(dacp_monitor_thread_code);
    monitor_started = true;
}

void dacp_monitor_stop(void)
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(monitor_lock);
        if (!monitor_started)
            return;
        log_info("enter dacp_monitor_stop\n");
        monitor_running = false;
        monitor_started = false;
        t = std::move(monitor_thread);
    }
    monitor_wake.notify_all();
    if (t.joinable())
        t.join();
    {
        locked s(&server_lock);
        dacp_server.active_remote.clear();
    }
    log_info("exit dacp_monitor_stop\n");
}
