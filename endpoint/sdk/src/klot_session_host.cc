/*
 * klot_session_host.cc - the daemon's side of a hosted session: it starts
 * the script host (at the session's first script) with one end of a socket
 * pair, sends it the session's
 * bounds, scripts and inbound messages, and hands what comes back to the
 * session's callbacks after checking it (a known kind, a length within the
 * kind's bound, a completion only for a script it was given, a status and
 * a log level from the allowed few, its log lines within their rate). A
 * host that reports it could not separate itself (its own user, no
 * capabilities, an empty root) is ended before its script runs. Anything
 * else ends the host; its halt kills its process group.
 *
 * One thread per session serves the channel: it writes what is queued
 * (never blocking a caller: the server's loop only queues), reads and
 * checks the host's frames (a failed wait is retried after a rest), and at the end asks the host to end, gives it
 * k_host_grace_ms, kills it and reaps it. A host that ends by itself, or
 * breaks the protocol, ends its session with one log line and the failure
 * callback; the daemon and other sessions go on.
 */
#include "klot_session_host.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "klot_host_channel.h"
#include "klot_limits.h"
#include "klot_log.h"
#include "klot_plugin_relay.h"
#include "klot_session_internal.h"
#include "klot_status.h"
#include "run_spawn.h"

namespace klot {

struct HostedSession {
    KLOT__Session *owner;
    const KC__Allocator *allocator;
    KLOT__Device *device;
    KLOT__Log *log;
    sockaddr_storage peer;
    std::string display;
    std::string program;

    std::mutex gate; /* held while a callback runs */
    bool detached = false; /* (gate) no callback runs any more */

    std::mutex mutex; /* what follows */
    std::condition_variable changed;
    KLOT__SessionFailureCallback failure = nullptr;
    void *failure_user = nullptr;
    KLOT__SessionMessageCallback message = nullptr;
    void *message_user = nullptr;
    struct Run {
        KLOT__ScriptCompletion completion;
        void *user;
    };
    std::map<int32_t, Run> runs;
    int32_t next_run = 1;
    std::string out; /* frames not yet written */
    bool started = false; /* the session (its host comes with its first script) */
    bool launched = false; /* the host and its serving thread */
    bool launch_failed = false; /* the host could not be started: the session is over */
    bool end_asked = false;
    bool finished = false;
    pid_t pid = 0;
    int channel = -1;
    int wake[2] = {-1, -1};
    SessionTally *tally = nullptr;
    PluginRelay *relay = nullptr; /* the serving thread's */

    /* (the serving thread's) the host has said which walls it stands
     * behind; its log lines' allowance and those it lost */
    bool ready = false;
    int user = -1; /* its user's number among the hosts' users */
    double log_allowance = 0;
    std::chrono::steady_clock::time_point log_filled{};
    unsigned log_dropped = 0;

    /* Bytes of messages sent for the script and not yet handled by it (the
     * host says what it has handled). */
    std::atomic<size_t> pending{0};
    std::atomic<int> holders{1};
};

namespace {

/* The rest after a failed wait of the serving thread. */
const useconds_t k_wait_retry_us = 100000;

/* How often the host hears its streams' figures (fill, dropouts) while it
 * has a stream, and the backlog to the host past which a round is left
 * out (a host that reads nothing makes the daemon hold no more). */
const int k_figures_ms = 20;
const size_t k_figures_backlog = 64 * 1024;

std::mutex program_mutex;
std::string program_path;
std::atomic<bool> in_process_flag{false};
std::atomic<bool> unseparated_allowed{false};
/* A kernel (or build) without the filter is said once per start. */
std::atomic<bool> unfiltered_said{false};

/* A host's log lines: a burst of this many, then this many a second; what
 * is past it is counted and said with the next line let through. */
const double k_log_burst = 32;
const double k_log_per_second = 8;

void drop(HostedSession *h)
{
    if (h->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (h->channel >= 0)
        close(h->channel);
    for (int fd : h->wake)
        if (fd >= 0)
            close(fd);
    delete h;
}

/* Queues a frame for the host (mutex held) and wakes the serving thread. */
void queue(HostedSession *h, uint32_t kind, int32_t a, int32_t b, const void *data,
           size_t length)
{
    h->out += host::frame(kind, a, b, data, length);
    if (h->wake[1] >= 0) {
        char c = 1;
        ssize_t w = write(h->wake[1], &c, 1);
        (void)w;
    }
}

void take_runs(HostedSession *h, std::vector<HostedSession::Run> *runs)
{
    std::lock_guard<std::mutex> lock(h->mutex);
    for (auto &r : h->runs)
        runs->push_back(r.second);
    h->runs.clear();
}

/* The script's client type, as the session's own. */
bool take_client_type(HostedSession *h, const char *payload, size_t length, std::string *why)
{
    host::Unpacker in(payload, length);
    bool present = false;
    std::string type = in.bytes(128, &present);
    if (!in.done() || type.find('\0') != std::string::npos) {
        *why = "sent a client type out of bounds";
        return false;
    }
    std::lock_guard<std::mutex> gate(h->gate);
    if (!h->detached)
        KLOT__session_set_client_type(h->owner, present ? type.c_str() : nullptr);
    return true;
}

/* The hosts' users: each running host has one no other has. */
std::mutex users_mutex;
std::vector<bool> users_taken;

int take_user()
{
    std::lock_guard<std::mutex> lock(users_mutex);
    size_t n = static_cast<size_t>(std::max(0, limits().script_users.load()));
    if (users_taken.size() < n)
        users_taken.resize(n, false);
    for (size_t i = 0; i < n; i++)
        if (!users_taken[i]) {
            users_taken[i] = true;
            return static_cast<int>(i);
        }
    return -1;
}

void give_back_user(int user)
{
    std::lock_guard<std::mutex> lock(users_mutex);
    if (user >= 0 && static_cast<size_t>(user) < users_taken.size())
        users_taken[static_cast<size_t>(user)] = false;
}

/* The host's report of its walls: a host that could not separate itself
 * is given no script. */
bool walls_hold(HostedSession *h, int32_t layers, std::string *why)
{
    if ((layers & host::k_walls_required) != host::k_walls_required && !unseparated_allowed.load()) {
        std::string missing;
        for (auto [bit, name] : {std::pair{host::k_user_separated, "user"},
                                 std::pair{host::k_caps_dropped, "capabilities"},
                                 std::pair{host::k_root_empty, "root"}})
            if (!(layers & bit))
                missing += (missing.empty() ? "" : ", ") + std::string(name);
        *why = "could not separate itself (" + missing + "): its scripts are refused";
        return false;
    }
    if (!(layers & host::k_filter_applied) && !unfiltered_said.exchange(true))
        KLOT__log_writef(h->log, KLOT__LOG_LEVEL_WARNING,
                         "[session] script hosts run without a system-call filter (none in this "
                         "kernel or build): their other walls hold them");
    h->ready = true;
    return true;
}

/* Whether the host's line fits its allowance (refilled with time). */
bool log_allowed(HostedSession *h)
{
    auto now = std::chrono::steady_clock::now();
    if (h->log_filled == std::chrono::steady_clock::time_point{}) {
        h->log_allowance = k_log_burst;
    } else {
        double s = std::chrono::duration<double>(now - h->log_filled).count();
        h->log_allowance = std::min(k_log_burst, h->log_allowance + s * k_log_per_second);
    }
    h->log_filled = now;
    if (h->log_allowance < 1) {
        h->log_dropped++;
        return false;
    }
    h->log_allowance -= 1;
    return true;
}

/* Hands a frame to the session's callbacks or the relay; false (and why)
 * when it breaks the protocol. */
bool take_frame(HostedSession *h, const host::Header &head, const char *payload, std::string *why,
                bool ending)
{
    if (ending && head.kind != host::k_log)
        return true; /* the session is over: only its last log lines count */
    if (head.kind == host::k_ready) {
        if (h->ready) {
            *why = "said it was ready twice";
            return false;
        }
        return walls_hold(h, head.a, why);
    }
    if (head.kind == host::k_call) {
        if (head.b == host::c_client_type)
            return take_client_type(h, payload, head.length, why);
        return relay_call(h->relay, head.a, head.b, payload, head.length, why);
    }
    if (head.kind == host::k_audio)
        return relay_audio(h->relay, head.a, head.b, payload, head.length, why);
    if (head.kind == host::k_taken) {
        size_t was = h->pending.load();
        do {
            if (head.a <= 0 || static_cast<size_t>(head.a) > was) {
                *why = "said it handled more messages than it was sent";
                return false;
            }
        } while (!h->pending.compare_exchange_weak(was, was - static_cast<size_t>(head.a)));
        return true;
    }
    *why = "sent a frame out of place (kind " + std::to_string(head.kind) + ")";
    std::string text(payload, head.length);
    switch (head.kind) {
    case host::k_log: {
        if (head.a < 0 || head.a > KLOT__LOG_LEVEL_INFO)
            return false;
        if (!log_allowed(h))
            return true;
        /* One line of the log: no control characters of the host's. */
        for (char &c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = ' ';
        /* (while the host ends, its shutdown handlers' lines still go to
         * the log: the server waits for the host before the log goes) */
        std::lock_guard<std::mutex> gate(h->gate);
        if (!h->detached || ending) {
            if (h->log_dropped) {
                KLOT__log_writef(h->log, KLOT__LOG_LEVEL_WARNING,
                                 "[session] [%s] script host: %u log lines dropped",
                                 h->display.c_str(), h->log_dropped);
                h->log_dropped = 0;
            }
            KLOT__log_writef(h->log, head.a, "%s", text.c_str());
        }
        return true;
    }
    case host::k_done: {
        HostedSession::Run run{};
        {
            std::lock_guard<std::mutex> lock(h->mutex);
            auto it = h->runs.find(head.a);
            if (it == h->runs.end())
                return h->end_asked; /* (answered as cancelled already) */
            run = it->second;
            h->runs.erase(it);
        }
        /* A script ran or it did not: the host names no other outcome. */
        int status = head.b == 0 ? 0 : KLOT__SESSION_STATUS_INVALID_SCRIPT;
        std::lock_guard<std::mutex> gate(h->gate);
        if (!h->detached)
            run.completion(h->owner, status, head.length ? text.c_str() : nullptr, run.user);
        return true;
    }
    case host::k_send: {
        KLOT__SessionMessage *m = nullptr;
        if (KLOT__session_message_new(h->allocator, head.a, payload, head.length, 0, &m) != 0)
            return true; /* dropped, as a message the daemon has no room for */
        std::lock_guard<std::mutex> gate(h->gate);
        KLOT__SessionMessageCallback cb;
        void *user;
        {
            std::lock_guard<std::mutex> lock(h->mutex);
            cb = h->message;
            user = h->message_user;
        }
        if (!h->detached && cb)
            cb(h->owner, m, user);
        else
            KLOT__session_message_delete(m);
        return true;
    }
    case host::k_failure: {
        std::lock_guard<std::mutex> gate(h->gate);
        KLOT__SessionFailureCallback cb;
        void *user;
        {
            std::lock_guard<std::mutex> lock(h->mutex);
            cb = h->failure;
            user = h->failure_user;
        }
        if (!h->detached && cb)
            cb(h->owner, user);
        return true;
    }
    default:
        return false;
    }
}

std::string ending_of(int status)
{
    char text[96];
    if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "killed by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    else
        snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    return text;
}

/* The host's halt: its process group (it leads one of its own, with
 * whatever it made), and the host itself should it not lead one yet. */
void kill_host(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

/* The host's end: within the deadline by itself, else by the kill. */
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    for (;;) {
        /* (left unreaped: while it is, its number names only its group) */
        siginfo_t info{};
        int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid)
            break;
        if (r < 0 && errno != EINTR)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        usleep(2000);
    }
    kill_host(pid);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void *serve(void *arg)
{
    HostedSession *h = static_cast<HostedSession *>(arg);
    using clock = std::chrono::steady_clock;
    std::string in;
    std::string broken; /* why the host is ended before it was asked to */
    bool host_gone = false;
    bool ending = false;
    clock::time_point deadline{};
    clock::time_point next_figures{};
    bool has_streams = false;
    char chunk[65536];
    for (;;) {
        if (h->relay && clock::now() >= next_figures) {
            bool room;
            {
                std::lock_guard<std::mutex> lock(h->mutex);
                room = h->out.size() < k_figures_backlog;
            }
            if (room)
                has_streams = relay_report_figures(h->relay);
            next_figures = clock::now() + std::chrono::milliseconds(k_figures_ms);
        }
        bool want_out;
        {
            std::lock_guard<std::mutex> lock(h->mutex);
            want_out = !h->out.empty();
            if (h->end_asked && !ending) {
                ending = true;
                deadline = clock::now() + std::chrono::milliseconds(k_host_grace_ms);
            }
        }
        if (ending && h->relay) {
            /* The session is over: nothing of it stays with the plugins. */
            relay_end(h->relay);
            h->relay = nullptr;
        }
        int timeout = -1;
        if (has_streams && h->relay) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_figures - clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        if (ending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0)
                break;
            timeout = timeout < 0 ? static_cast<int>(left.count())
                                  : std::min(timeout, static_cast<int>(left.count()));
        }
        pollfd fds[2] = {{h->channel, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                         {h->wake[0], POLLIN, 0}};
        int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            /* A passing failure (no memory, the process's descriptor limit
             * lowered for a moment) ends no session: rest, wait again. */
            usleep(k_wait_retry_us);
            continue;
        }
        if (n <= 0)
            continue;
        if (fds[1].revents & POLLIN)
            while (read(h->wake[0], chunk, sizeof chunk) > 0) {
            }
        if (fds[0].revents & POLLOUT) {
            std::lock_guard<std::mutex> lock(h->mutex);
            ssize_t w = send(h->channel, h->out.data(), h->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0)
                h->out.erase(0, static_cast<size_t>(w));
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(h->channel, chunk, sizeof chunk, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                host_gone = true;
                if (!ending)
                    break;
                /* (asked to end, it did: the reap below finds it gone) */
                deadline = std::min(deadline, clock::now() + std::chrono::milliseconds(k_host_grace_ms));
                break;
            }
            if (r > 0) {
                in.append(chunk, static_cast<size_t>(r));
                size_t at = 0;
                while (in.size() - at >= sizeof(host::Header)) {
                    host::Header head;
                    memcpy(&head, in.data() + at, sizeof head);
                    uint32_t bound = host::max_payload_to_daemon(head.kind);
                    if (bound == UINT32_MAX || head.length > bound) {
                        broken = "sent a frame out of bounds (kind " + std::to_string(head.kind) +
                                 ", " + std::to_string(head.length) + " bytes)";
                        break;
                    }
                    if (in.size() - at < sizeof head + head.length)
                        break;
                    std::string why;
                    if (!take_frame(h, head, in.data() + at + sizeof head, &why, ending)) {
                        broken = why;
                        break;
                    }
                    at += sizeof head + head.length;
                }
                in.erase(0, at);
                if (!broken.empty())
                    break;
            }
        }
    }
    if (h->relay) {
        relay_end(h->relay);
        h->relay = nullptr;
    }
    int status = reap(h->pid, ending ? deadline : clock::now());
    give_back_user(h->user);
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->pid = 0;
        h->user = -1;
    }
    if (!ending) {
        /* The host ended, or was ended, before its session: one line, the
         * scripts it owed answered as cancelled, and the failure. */
        std::vector<HostedSession::Run> runs;
        take_runs(h, &runs);
        std::lock_guard<std::mutex> gate(h->gate);
        if (!h->detached) {
            std::string why = !broken.empty() ? broken : ending_of(status);
            KLOT__log_writef(h->log, 1, "[session] [%s] script host %s", h->display.c_str(),
                             why.c_str());
            for (auto &run : runs)
                run.completion(h->owner, KC__STATUS_CANCELED, nullptr, run.user);
            KLOT__SessionFailureCallback cb;
            void *user;
            {
                std::lock_guard<std::mutex> lock(h->mutex);
                cb = h->failure;
                user = h->failure_user;
            }
            if (cb)
                cb(h->owner, user);
        }
    }
    (void)host_gone;
    SessionTally *tally;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->finished = true;
        tally = h->tally;
        h->changed.notify_all();
    }
    if (tally)
        tally_let_go(tally);
    drop(h);
    return nullptr;
}

} // namespace

void set_script_host_program(const std::string &path)
{
    std::lock_guard<std::mutex> lock(program_mutex);
    program_path = path;
}

std::string script_host_program()
{
    {
        std::lock_guard<std::mutex> lock(program_mutex);
        if (!program_path.empty())
            return program_path;
    }
    /* Beside the file this code was loaded from (a link to the library
     * followed to the file itself). */
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&script_host_program), &info) || !info.dli_fname)
        return {};
    char *real = realpath(info.dli_fname, nullptr);
    if (!real)
        return {};
    std::string path = real;
    free(real);
    size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/klot-script-host";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

void set_unseparated_hosts_allowed(bool allowed)
{
    unseparated_allowed.store(allowed);
}

void set_scripts_in_process(bool in_process)
{
    in_process_flag.store(in_process);
}

bool scripts_in_process()
{
    return in_process_flag.load();
}

HostedSession *hosted_new(KLOT__Session *owner, const KC__Allocator *allocator,
                          KLOT__Device *device, KLOT__Log *log, const sockaddr_storage &peer,
                          const char *display, const std::string &program)
{
    HostedSession *h = new (std::nothrow) HostedSession();
    if (!h)
        return nullptr;
    h->owner = owner;
    h->allocator = allocator;
    h->device = device;
    h->log = log;
    h->peer = peer;
    h->display = display;
    h->program = program;
    return h;
}

int hosted_set_failure_callback(HostedSession *h, KLOT__SessionFailureCallback cb, void *user)
{
    std::lock_guard<std::mutex> lock(h->mutex);
    h->failure = cb;
    h->failure_user = user;
    return 0;
}

int hosted_set_message_callback(HostedSession *h, KLOT__SessionMessageCallback cb, void *user)
{
    std::lock_guard<std::mutex> lock(h->mutex);
    h->message = cb;
    h->message_user = user;
    return 0;
}

namespace {

/* Starts the host and its serving thread with the relay made for it
 * (mutex held); a status and one line when it cannot, the relay then
 * left to the caller to end. */
int launch(HostedSession *h, PluginRelay *relay)
{
    if (!relay) {
        KLOT__log_writef(h->log, 1, "[session] [%s] no memory for the script host's calls",
                         h->display.c_str());
        return KC__STATUS_OUT_OF_MEMORY;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        KLOT__log_writef(h->log, 1, "[session] [%s] no channel for the script host: %s",
                         h->display.c_str(), strerror(errno));
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    if (pipe2(h->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int e = errno;
        close(pair[0]);
        close(pair[1]);
        KLOT__log_writef(h->log, 1, "[session] [%s] no wake-up for the script host: %s",
                         h->display.c_str(), strerror(e));
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    int user = take_user();
    if (user < 0) {
        close(pair[0]);
        close(pair[1]);
        KLOT__log_writef(h->log, 1, "[session] [%s] no user left for a script host (%d hosts run)",
                         h->display.c_str(), limits().script_users.load());
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    pid_t pid = run_argv_spawn_passing({h->program}, pair[1]);
    int e = errno;
    close(pair[1]);
    if (pid < 0) {
        give_back_user(user);
        close(pair[0]);
        KLOT__log_writef(h->log, 1, "[session] [%s] script host %s not started: %s",
                         h->display.c_str(), h->program.c_str(), strerror(e));
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    h->pid = pid;
    h->user = user;
    h->channel = pair[0];
    std::vector<char> hello(sizeof(host::Hello) + sizeof h->peer + sizeof(host::HostWalls));
    host::Hello bounds{static_cast<uint64_t>(limits().script_memory.load()),
                       limits().script_handles.load(), 0};
    host::HostWalls walls{limits().script_uid.load() + static_cast<uint32_t>(user),
                          limits().script_gid.load(), host::k_host_threads, 0};
    memcpy(hello.data(), &bounds, sizeof bounds);
    memcpy(hello.data() + sizeof bounds, &h->peer, sizeof h->peer);
    memcpy(hello.data() + sizeof bounds + sizeof h->peer, &walls, sizeof walls);
    queue(h, host::k_hello, 0, 0, hello.data(), hello.size());
    h->relay = relay;
    std::string device = relay_device_frame(h->relay);
    queue(h, host::k_device, 0, 0, device.data(), device.size());
    h->holders.fetch_add(1);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int r = session_thread_starter.load()(&thread, &attr, serve, h);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        h->holders.fetch_sub(1);
        kill_host(pid);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        h->pid = 0;
        give_back_user(user);
        h->user = -1;
        h->relay = nullptr;
        KLOT__log_writef(h->log, 1, "[session] [%s] error creating thread: %s", h->display.c_str(),
                         strerror(r));
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    h->launched = true;
    return 0;
}

} // namespace

int hosted_start(HostedSession *h)
{
    std::lock_guard<std::mutex> lock(h->mutex);
    if (!h->message)
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    if (h->started)
        return KLOT__SESSION_STATUS_ALREADY_RUNNING;
    /* The host itself starts with the session's first script: a session
     * that only asks the daemon (get_info and the like) costs no process. */
    h->started = true;
    return 0;
}

int hosted_run_script(HostedSession *h, KLOT__Script *script, KLOT__ScriptCompletion completion,
                      void *user)
{
    std::string body(2 * sizeof(uint32_t), '\0');
    uint32_t lengths[2] = {script->name ? static_cast<uint32_t>(strlen(script->name)) : 0,
                           script->module ? static_cast<uint32_t>(strlen(script->module)) : 0};
    memcpy(body.data(), lengths, sizeof lengths);
    if (script->name)
        body += script->name;
    if (script->module)
        body += script->module;
    body.append(script->source, script->length);
    int32_t which = (script->name ? 1 : 0) | (script->module ? 2 : 0);
    KLOT__script_delete(script);
    if (body.size() > host::k_max_payload)
        return KC__STATUS_INVALID_ARGUMENT;
    bool first;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (!h->started || h->end_asked || h->launch_failed)
            return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
        first = !h->launched;
    }
    /* The relay is made before the session's lock is taken: the relays'
     * own lock is held while a relay sends, which takes a session's. */
    PluginRelay *relay = nullptr;
    if (first)
        relay = relay_new(h->device, h->log,
                          [h](uint32_t kind, int32_t a, int32_t b, const std::string &payload) {
                              std::lock_guard<std::mutex> lock(h->mutex);
                              queue(h, kind, a, b, payload.data(), payload.size());
                          });
    int failed = 0;
    bool refused = false, taken = false;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (!h->started || h->end_asked || h->launch_failed) {
            refused = true; /* (ended meanwhile) */
        } else if (!h->launched) {
            failed = launch(h, relay);
            h->launch_failed = failed != 0;
            taken = failed == 0;
        }
        if (!refused && !failed) {
            int32_t id = h->next_run++;
            if (h->next_run <= 0)
                h->next_run = 1;
            h->runs[id] = {completion, user};
            queue(h, host::k_run, id, which, body.data(), body.size());
        }
    }
    if (relay && !taken)
        relay_end(relay);
    if (refused)
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    if (!failed)
        return 0;
    /* No host for the script: the session ends (its line is written), as
     * it does when its host ends. */
    std::lock_guard<std::mutex> gate(h->gate);
    KLOT__SessionFailureCallback cb;
    void *cb_user;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        cb = h->failure;
        cb_user = h->failure_user;
    }
    if (!h->detached && cb)
        cb(h->owner, cb_user);
    return failed;
}

int hosted_process_message(HostedSession *h, KLOT__SessionMessage *m)
{
    int r = 0;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (!h->started || h->end_asked || h->launch_failed)
            r = KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
        else if (m->length > host::k_max_payload)
            r = KC__STATUS_INVALID_ARGUMENT;
        else if (!h->launched) {
            /* No script yet, so no handler: the message reaches nobody, as
             * in a session whose script has not registered one. */
        } else {
            h->pending += m->length;
            queue(h, host::k_message, m->type, 0, m->data, m->length);
        }
    }
    KLOT__session_message_delete(m);
    return r;
}

int hosted_send_message(HostedSession *h, KLOT__SessionMessage *m)
{
    std::lock_guard<std::mutex> gate(h->gate);
    KLOT__SessionMessageCallback cb;
    void *user;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        cb = h->detached ? nullptr : h->message;
        user = h->message_user;
    }
    if (!cb) {
        KLOT__session_message_delete(m);
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    }
    cb(h->owner, m, user);
    return 0;
}

size_t hosted_pending_inbound(HostedSession *h)
{
    return h->pending.load();
}

pid_t hosted_pid(HostedSession *h)
{
    std::lock_guard<std::mutex> lock(h->mutex);
    return h->pid;
}

void hosted_release(HostedSession *h, SessionTally *tally)
{
    {
        std::lock_guard<std::mutex> gate(h->gate);
        h->detached = true;
    }
    std::vector<HostedSession::Run> runs;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        for (auto &r : h->runs)
            runs.push_back(r.second);
        h->runs.clear();
        if (h->launched && !h->finished) {
            h->end_asked = true;
            queue(h, host::k_end, 0, 0, nullptr, 0);
            if (tally) {
                tally_hold(tally);
                h->tally = tally;
            }
        }
    }
    for (auto &run : runs)
        run.completion(h->owner, KC__STATUS_CANCELED, nullptr, run.user);
    drop(h);
}

void hosted_delete(HostedSession *h)
{
    h->holders.fetch_add(1);
    hosted_release(h, nullptr);
    {
        std::unique_lock<std::mutex> lock(h->mutex);
        /* (the serving thread ends the host within its grace; the bound
         * only keeps a host the kernel cannot reap from holding this) */
        h->changed.wait_for(lock, std::chrono::seconds(5),
                            [&] { return h->finished || !h->launched; });
    }
    drop(h);
}

} // namespace klot
