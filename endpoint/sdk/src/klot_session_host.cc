/*
 * klot_session_host.cc - the daemon's side of a hosted session: it starts
 * the script host (at the session's first script) with one end of a socket
 * pair, sends it the session's
 * bounds, scripts and inbound messages, and hands what comes back to the
 * session's callbacks after checking it (a known kind, a length within the
 * kind's bound, a completion only for a script it was given, a status and
 * a log level from the allowed few, its log lines within their rate). A
 * host that reports it could not separate itself (its own user, no
 * capabilities, an empty root) is ended before its script runs, and so is
 * one that has not reported within limits().host_ready_ms of its start.
 * Anything else ends the host; its halt kills its process group.
 *
 * One thread per session starts the host (off the server's loop) and
 * serves the channel: it writes what is queued
 * (never blocking a caller: the server's loop only queues), reads and
 * checks the host's frames (a failed wait is retried after a rest), and at
 * the end asks the host to end, gives it k_host_grace_ms, kills it and
 * reaps it. A host that ends by itself, or breaks the protocol, ends its
 * session with one log line and the failure callback; the daemon and other
 * sessions go on.
 *
 * What waits for the host is bounded: the frames queued to it are counted
 * with their overhead against limits().host_backlog (the peer's messages,
 * whose bytes the server bounds per connection, against that and the
 * connection's bound), and a host that leaves more unread is ended (the
 * frame past the bound is not queued).
 * The queue is a list of frames, so a write costs what it sends, never
 * the backlog behind it. Messages count as undelivered (the server's bound
 * on a connection) until the host says it has handled them, and a host
 * can say so only of message bytes already written to it.
 */
#include "klot_session_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "klot_host_channel.h"
#include "klot_limits.h"
#include "klot_log.h"
#include "klot_plugin_relay.h"
#include "klot_server.h"
#include "klot_session_internal.h"
#include "klot_status.h"
#include "peer_table.h"
#include "run_spawn.h"

static_assert(klot::host::k_max_message_out == KLOT__LL_MAX_BODY,
              "a host's message is at most what one control frame carries to the peer");

namespace klot {

std::atomic<SweepForker> sweep_forker{fork};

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
    /* Frames not yet written, oldest first; `message` is the bytes of a
     * message frame's message (0 for other kinds). */
    struct Outgoing {
        std::string bytes;
        size_t message;
    };
    std::deque<Outgoing> out;
    size_t out_sent = 0; /* bytes of the first frame already written */
    /* The scripts and messages for the host, held here until it has said
     * it stands behind every wall (counted as queued). */
    std::deque<Outgoing> held;
    bool walls_judged = false;
    /* What the queue holds, as counted against the bounds: the peer's
     * messages apart, as the server already bounds their bytes by the
     * connection's (this bound adds their frames' overhead). */
    size_t out_cost = 0;
    size_t message_cost = 0;
    /* Message bytes written to the host that it has not said it handled. */
    size_t messages_written = 0;
    bool started = false; /* the session (its host comes with its first script) */
    bool launched = false; /* the host and its serving thread */
    bool launch_failed = false; /* the host could not be started: the session is over */
    bool end_asked = false;
    bool finished = false;
    pid_t pid = 0;
    int channel = -1;
    int host_end = -1; /* the host's end of the channel, until it is started */
    int wake[2] = {-1, -1};
    SessionTally *tally = nullptr;
    uint64_t place = 0; /* the peer's place the tally frees at the reap */
    void (*stopped)(void *user) = nullptr; /* told at the reap (hosted_stop) */
    void *stopped_user = nullptr;
    PluginRelay *relay = nullptr; /* the serving thread's */

    /* (the serving thread's) the host has said which walls it stands
     * behind; its log lines' allowance and those it lost */
    bool ready = false;
    /* (set at the start) the host is ended unless it has said so by then */
    std::chrono::steady_clock::time_point ready_due{};
    int ready_ms = 0;
    int user = -1; /* its user's number among the hosts' users */
    double log_allowance = 0;
    std::chrono::steady_clock::time_point log_filled{};
    unsigned log_dropped = 0;

    /* Bytes of messages queued for the script or written to it and not
     * yet handled by it (the host says what it has handled); changed under
     * the mutex, read without it. */
    std::atomic<size_t> pending{0};
    /* A frame met the bound of what may wait for the host: it is ended. */
    std::atomic<bool> overflowed{false};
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
/* Likewise a box whose hosts have no memory group. */
std::atomic<bool> ungrouped_said{false};

/* A host's log lines: a burst of this many, then this many a second; what
 * is past it is counted and said with the next line let through. */
const double k_log_burst = 32;
const double k_log_per_second = 8;

/* The starts of script hosts: a bucket of starts per peer and one for all
 * peers, each refilled at its size per second (limits()). A start takes
 * one from both; a peer whose own bucket is full (it started none lately)
 * takes its start even when the common one is empty, down to a second
 * bucket's depth below it, so peers that start often use up the common
 * bucket and lock out only themselves, and fresh addresses by the many
 * are still bounded in all. The peers
 * kept are bounded: a peer forgotten comes back with a full bucket, which
 * is what it would hold by then. */
class StartBudget {
public:
    /* True when the peer may start a host now (the start is counted);
     * else *say tells whether to log the refusal (once in a while per
     * peer, so that a peer cannot fill the log with them). */
    bool take(const tq58::PeerKey &peer, bool *say)
    {
        using clock = std::chrono::steady_clock;
        const double per_peer = std::max(1, limits().peer_host_starts.load());
        const double all = std::max(1, limits().host_starts.load());
        std::lock_guard<std::mutex> lock(mutex_);
        const clock::time_point now = clock::now();
        refill(&all_, all, now);
        auto it = peers_.find(peer);
        if (it == peers_.end()) {
            if (peers_.size() >= k_peers_kept)
                forget_one();
            it = peers_.emplace(peer, Bucket{per_peer, now, {}}).first;
        }
        Bucket &own = it->second;
        refill(&own, per_peer, now);
        const bool fresh = own.tokens >= per_peer;
        /* A fresh peer may dip into a second bucket's depth below the
         * common one, no further: peers new by the many (fresh addresses)
         * are bounded in all too. */
        const double lowest = fresh ? 1 - all : 1;
        if (own.tokens < 1 || all_.tokens < lowest) {
            *say = now >= own.quiet_until;
            if (*say)
                own.quiet_until = now + std::chrono::seconds(10);
            return false;
        }
        own.tokens -= 1;
        all_.tokens -= 1;
        return true;
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peers_.clear();
        all_.tokens = 1e9;
    }

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
        std::chrono::steady_clock::time_point quiet_until{};
    };
    static constexpr size_t k_peers_kept = 256;

    static void refill(Bucket *b, double size, std::chrono::steady_clock::time_point now)
    {
        const double seconds = std::chrono::duration<double>(now - b->at).count();
        b->tokens = std::min(size, b->tokens + seconds * size);
        b->at = now;
    }
    /* The peer that started least lately goes. */
    void forget_one()
    {
        auto oldest = peers_.begin();
        for (auto it = peers_.begin(); it != peers_.end(); ++it)
            if (it->second.at < oldest->second.at)
                oldest = it;
        if (oldest != peers_.end())
            peers_.erase(oldest);
    }

    std::mutex mutex_;
    Bucket all_{1e9, std::chrono::steady_clock::now(), {}};
    std::map<tq58::PeerKey, Bucket> peers_;
};

StartBudget &start_budget()
{
    static StartBudget *budget = new StartBudget();
    return *budget;
}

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

/* What a queued frame holds beyond its bytes: its place in the queue and
 * its block's header. */
constexpr size_t k_frame_overhead = sizeof(HostedSession::Outgoing) + 2 * sizeof(void *);

/* The most frames one write hands the kernel. */
constexpr int k_write_frames = 64;

size_t cost_of(size_t frame_bytes)
{
    return frame_bytes + k_frame_overhead;
}

void wake_server(HostedSession *h)
{
    if (h->wake[1] >= 0) {
        char c = 1;
        ssize_t w = write(h->wake[1], &c, 1);
        (void)w;
    }
}

/* Queues a frame for the host (mutex held), waking the serving thread when
 * the queue was empty (else it waits to write already); false, and the
 * host marked for its end, when the frame would take what waits for the
 * host past its bound. A message frame names its message's bytes, which
 * then count as undelivered: such frames are bounded by the connection's
 * bound on those bytes and the host's bound together, the rest by the
 * host's bound. */
bool queue(HostedSession *h, uint32_t kind, int32_t a, int32_t b, const void *data, size_t length,
           size_t message = 0)
{
    if (h->overflowed.load())
        return false;
    size_t cost = cost_of(sizeof(host::Header) + length);
    size_t *held = message ? &h->message_cost : &h->out_cost;
    size_t bound = limits().host_backlog.load() +
                   (message ? limits().connection_backlog.load() : 0);
    if (*held + cost > bound) {
        h->overflowed = true;
        wake_server(h);
        return false;
    }
    if (!h->walls_judged && (kind == host::k_run || kind == host::k_message)) {
        h->held.push_back({host::frame(kind, a, b, data, length), message});
        *held += cost;
        h->pending += message;
        return true;
    }
    bool was_empty = h->out.empty();
    h->out.push_back({host::frame(kind, a, b, data, length), message});
    *held += cost;
    h->pending += message;
    if (was_empty)
        wake_server(h);
    return true;
}

/* Writes what the kernel takes of the queue's first frames (mutex held):
 * the cost is the frames written, whatever waits behind them. A message
 * whose frame is written whole becomes one the host may say it handled. */
void write_queued(HostedSession *h)
{
    iovec parts[k_write_frames];
    int n = 0;
    size_t skip = h->out_sent;
    for (auto it = h->out.begin(); it != h->out.end() && n < k_write_frames; ++it, skip = 0)
        parts[n++] = {const_cast<char *>(it->bytes.data()) + skip, it->bytes.size() - skip};
    if (n == 0)
        return;
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(n);
    ssize_t w = sendmsg(h->channel, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w <= 0)
        return;
    size_t left = static_cast<size_t>(w);
    while (left > 0) {
        HostedSession::Outgoing &f = h->out.front();
        size_t rest = f.bytes.size() - h->out_sent;
        if (left < rest) {
            h->out_sent += left;
            break;
        }
        left -= rest;
        h->out_sent = 0;
        h->messages_written += f.message;
        (f.message ? h->message_cost : h->out_cost) -= cost_of(f.bytes.size());
        h->out.pop_front();
    }
}

/* Runs fn with the gate held, unless the session has let go of its
 * callbacks; whether it ran. */
template <typename Fn> bool gated(HostedSession *h, Fn &&fn)
{
    std::lock_guard<std::mutex> gate(h->gate);
    if (h->detached)
        return false;
    fn();
    return true;
}

/* The session's failure callback, if it has one (gate held). */
void report_failure(HostedSession *h)
{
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

/* Hands a message for the peer to the message callback (gate held); false
 * when there is none (the message is then the caller's). */
bool hand_message(HostedSession *h, KLOT__SessionMessage *m)
{
    KLOT__SessionMessageCallback cb;
    void *user;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        cb = h->message;
        user = h->message_user;
    }
    if (!cb)
        return false;
    cb(h->owner, m, user);
    return true;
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
    gated(h, [&] { KLOT__session_set_client_type(h->owner, present ? type.c_str() : nullptr); });
    return true;
}

/* The hosts' users: each running host has one no other has, and a user
 * is handed out again only once no process of it lives. */
enum UserState : uint8_t {
    k_user_free,
    k_user_taken,    /* a host of this process runs as it */
    k_user_sweeping, /* its processes are to be ended */
    k_user_kept_out, /* a process of it lived on after the last sweep */
    k_user_in_sweep, /* one sweep is ending its processes: no other takes it */
};
/* (never destroyed: a host's watcher thread gives its user back at its
 * end, which may come while the process exits) */
std::mutex &users_mutex = *new std::mutex;
std::vector<uint8_t> &users = *new std::vector<uint8_t>;

/* (users_mutex held) */
void size_users()
{
    size_t n = static_cast<size_t>(std::max(0, limits().script_users.load()));
    if (users.size() < n)
        users.resize(n, k_user_free);
}

uint32_t uid_of(size_t user)
{
    return limits().script_uid.load() + static_cast<uint32_t>(user);
}

/* Which of the users have a process that lives (a zombie runs nothing and
 * is its parent's to reap), as /proc shows them: real or saved user, what
 * the sweep's signal reaches. */
std::vector<bool> processes_living(const std::vector<uint32_t> &uids)
{
    std::vector<bool> living(uids.size(), false);
    DIR *d = opendir("/proc");
    if (!d)
        return living;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string path = std::string("/proc/") + e->d_name + "/status";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[2048];
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        if (const char *state = strstr(text, "\nState:")) {
            const char *at = state + 7;
            while (*at == ' ' || *at == '\t')
                at++;
            if (*at == 'Z' || *at == 'X')
                continue;
        }
        const char *ids = strstr(text, "\nUid:");
        unsigned long real = 0, effective = 0, saved = 0;
        if (!ids || sscanf(ids + 5, "%lu %lu %lu", &real, &effective, &saved) != 3)
            continue;
        for (size_t i = 0; i < uids.size(); i++)
            if (real == uids[i] || saved == uids[i])
                living[i] = true;
    }
    closedir(d);
    return living;
}

long set_user(uint32_t real_and_effective, uint32_t saved)
{
#ifdef SYS_setresuid32
    return syscall(SYS_setresuid32, real_and_effective, real_and_effective, saved);
#else
    return syscall(SYS_setresuid, real_and_effective, real_and_effective, saved);
#endif
}

/* A sweep's rounds (each a kill and a look) and the rest between them:
 * a process killed takes a moment to be gone. */
const int k_sweep_rounds = 50;
const useconds_t k_sweep_rest_us = 10000;
/* What a sweep's child may take: a few system calls a user. One that has
 * not ended by then is killed and its round counts as not done (an
 * emulator that runs a fork of a process with threads can leave the
 * child stuck on a lock of its own that another thread held). */
const auto k_sweep_child_bound = std::chrono::seconds(5);

/* The sweep's child ended, or killed at its bound, and reaped. `ends` is
 * the read end of a pipe whose write end the child holds (and only what
 * was forked while it was open, which is as short-lived): its close at
 * the child's exit wakes the wait, with no looks at the child between. */
void reap_sweep_child(pid_t child, int ends)
{
    const auto due = std::chrono::steady_clock::now() + k_sweep_child_bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            break;
        }
        pollfd p{ends, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n > 0)
            break;
        if (n < 0 && errno != EINTR) {
            /* (no wait on the pipe to be had: a look at the child now and
             * then, up to the same bound) */
            if (waitpid(child, nullptr, WNOHANG) == child)
                return;
            usleep(k_sweep_rest_us);
        }
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

/* Ends every process of the given users and empties their keyrings; which
 * of them still have a process that lives after every round. A child of
 * this process takes each user in turn (real and effective; its saved
 * user stays root's, to take the next one) and sends SIGKILL to every
 * process it may signal: exactly the processes whose real or saved user
 * that user is. Only a process started as root can; never root or this
 * process's own user. */
std::vector<bool> end_processes_of(const std::vector<uint32_t> &uids)
{
    /* (root or this process's own user is no host's: a host given it
     * could not separate itself and was refused) */
    std::vector<uint32_t> targets;
    for (uint32_t uid : uids)
        if (uid != 0 && uid != getuid() && uid != geteuid())
            targets.push_back(uid);
    if (geteuid() != 0)
        targets.clear();
    std::vector<bool> living;
    for (int round = 0; round < k_sweep_rounds && !targets.empty(); round++) {
        if (round > 0)
            usleep(k_sweep_rest_us);
        /* (a round without its pipe counts as not done) */
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            continue;
        pid_t child = sweep_forker.load()();
        if (child == 0) {
            /* (the child of a process with threads: system calls only) */
            for (uint32_t uid : targets) {
                if (set_user(uid, 0) != 0)
                    _exit(1);
                kill(-1, SIGKILL);
                syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_USER_KEYRING);
                syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_USER_SESSION_KEYRING);
                if (set_user(0, 0) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        close(ends[1]);
        if (child > 0)
            reap_sweep_child(child, ends[0]);
        close(ends[0]);
        living = processes_living(targets);
        std::vector<uint32_t> left;
        for (size_t i = 0; i < targets.size(); i++)
            if (living[i])
                left.push_back(targets[i]);
        targets.swap(left);
    }
    std::vector<bool> out(uids.size(), false);
    std::vector<bool> left = processes_living(targets);
    for (size_t t = 0; t < targets.size(); t++)
        for (size_t i = 0; i < uids.size(); i++)
            if (uids[i] == targets[t] && left[t])
                out[i] = true;
    return out;
}

/* Sweeps the users marked k_user_sweeping (and those kept out, once more)
 * and hands out again those of which nothing lives; the users kept out.
 * Hosts are reaped on their own threads, so sweeps overlap: each takes
 * the users it sweeps for itself, and another leaves them alone. (A user
 * handed out while a second sweep still had it would be given twice, or
 * its new host killed by that sweep, or its threads refused for the
 * sweep's child counted against the user's processes.) */
std::vector<uint32_t> sweep_marked()
{
    std::vector<size_t> marked;
    {
        std::lock_guard<std::mutex> lock(users_mutex);
        for (size_t i = 0; i < users.size(); i++)
            if (users[i] == k_user_sweeping || users[i] == k_user_kept_out) {
                users[i] = k_user_in_sweep;
                marked.push_back(i);
            }
    }
    std::vector<uint32_t> uids;
    for (size_t i : marked)
        uids.push_back(uid_of(i));
    std::vector<bool> living = end_processes_of(uids);
    std::vector<uint32_t> kept;
    std::lock_guard<std::mutex> lock(users_mutex);
    for (size_t k = 0; k < marked.size(); k++) {
        users[marked[k]] = living[k] ? k_user_kept_out : k_user_free;
        if (living[k])
            kept.push_back(uids[k]);
    }
    return kept;
}

int take_user()
{
    std::lock_guard<std::mutex> lock(users_mutex);
    size_users();
    for (size_t i = 0; i < users.size(); i++)
        if (users[i] == k_user_free) {
            users[i] = k_user_taken;
            return static_cast<int>(i);
        }
    return -1;
}

/* A user no process of which was made (the host was not started). */
void give_back_unused_user(int user)
{
    std::lock_guard<std::mutex> lock(users_mutex);
    if (user >= 0 && static_cast<size_t>(user) < users.size())
        users[static_cast<size_t>(user)] = k_user_free;
}

/* Users kept out by a sweep at a session's end and not yet said: said by
 * the next start of a host, whose session's log is sure to be there. */
std::atomic<int> kept_out_unsaid{0};

/* The user of a host that was started, once the host is reaped: handed
 * out again once no process of it lives. */
void give_back_user(int user)
{
    {
        std::lock_guard<std::mutex> lock(users_mutex);
        if (user < 0 || static_cast<size_t>(user) >= users.size())
            return;
        users[static_cast<size_t>(user)] = k_user_sweeping;
    }
    std::vector<uint32_t> kept = sweep_marked();
    if (std::find(kept.begin(), kept.end(), uid_of(static_cast<size_t>(user))) != kept.end())
        kept_out_unsaid++;
}

/* The host's report of its walls: a host that lacks one is given no
 * script and no message (they were held back until now) and is ended;
 * else what was held goes to it. */
bool walls_hold(HostedSession *h, int32_t layers, std::string *why)
{
    if ((layers & host::k_walls_required) != host::k_walls_required && !unseparated_allowed.load()) {
        *why = "could not separate itself (" + host::missing_walls(layers) +
               "): its scripts are refused";
        return false;
    }
    if (!(layers & host::k_filter_applied) && !unfiltered_said.exchange(true))
        KLOT__log_writef(h->log, KLOT__LOG_LEVEL_WARNING,
                         "[session] script hosts run without a system-call filter (none in this "
                         "kernel or build): their other walls hold them");
    if (!(layers & host::k_memory_grouped) && !ungrouped_said.exchange(true))
        KLOT__log_writef(h->log, KLOT__LOG_LEVEL_WARNING,
                         "[session] script hosts run outside a memory group of their own (none "
                         "made at the start): their sockets' TCP memory is bounded by the box's "
                         "settings only");
    h->ready = true;
    std::lock_guard<std::mutex> lock(h->mutex);
    h->walls_judged = true;
    if (!h->held.empty()) {
        bool was_empty = h->out.empty();
        for (auto &f : h->held)
            h->out.push_back(std::move(f));
        h->held.clear();
        if (was_empty)
            wake_server(h);
    }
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
    if (ending) {
        /* The session stops: its last messages, completions and log lines
         * still count; its plugins are no longer its own, so a call is
         * answered as cancelled (its script is not left waiting on it). */
        if (head.kind == host::k_call && head.b != host::c_client_type) {
            std::lock_guard<std::mutex> lock(h->mutex);
            queue(h, host::k_reply, head.a, KC__STATUS_CANCELED, nullptr, 0);
        }
        if (head.kind != host::k_log && head.kind != host::k_send && head.kind != host::k_done)
            return true;
    }
    if (head.kind == host::k_ready) {
        if (h->ready) {
            *why = "said it was ready twice";
            return false;
        }
        return walls_hold(h, head.a, why);
    }
    /* (what only a script makes: the host was given none before) */
    if (!h->ready && (head.kind == host::k_done || head.kind == host::k_send ||
                      head.kind == host::k_audio)) {
        *why = "sent a script's frame before its walls were judged (kind " +
               std::to_string(head.kind) + ")";
        return false;
    }
    if (head.kind == host::k_call) {
        if (head.b == host::c_client_type)
            return take_client_type(h, payload, head.length, why);
        return relay_call(h->relay, head.a, head.b, payload, head.length, why);
    }
    if (head.kind == host::k_audio)
        return relay_audio(h->relay, head.a, head.b, payload, head.length, why);
    if (head.kind == host::k_taken) {
        /* Only what was written to it: a claim on bytes still queued here
         * would let the peer's messages pile up past the server's bound. */
        std::lock_guard<std::mutex> lock(h->mutex);
        if (head.a <= 0 || static_cast<size_t>(head.a) > h->messages_written) {
            *why = "said it handled more messages than it was sent";
            return false;
        }
        h->messages_written -= static_cast<size_t>(head.a);
        h->pending -= static_cast<size_t>(head.a);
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
        gated(h, [&] { run.completion(h->owner, status, head.length ? text.c_str() : nullptr, run.user); });
        return true;
    }
    case host::k_send: {
        KLOT__SessionMessage *m = nullptr;
        if (KLOT__session_message_new(h->allocator, head.a, payload, head.length, 0, &m) != 0)
            return true; /* dropped, as a message the daemon has no room for */
        bool handed = false;
        gated(h, [&] { handed = hand_message(h, m); });
        if (!handed)
            KLOT__session_message_delete(m);
        return true;
    }
    case host::k_failure:
        gated(h, [&] { report_failure(h); });
        return true;
    default:
        return false;
    }
}

std::string overflow_line()
{
    return "left more than " + std::to_string(limits().host_backlog.load()) +
           " bytes of what was sent to it unread";
}

/* Checks and takes the whole frames at the front of what the host sent,
 * leaving a partial one; false, and why, once the host broke the protocol
 * or what waits for it met its bound. */
bool take_frames(HostedSession *h, std::string *in, bool ending, std::string *broken)
{
    size_t at = 0;
    while (in->size() - at >= sizeof(host::Header)) {
        host::Header head;
        memcpy(&head, in->data() + at, sizeof head);
        uint32_t bound = host::max_payload_to_daemon(head.kind);
        if (bound == host::k_not_taken || head.length > bound) {
            *broken = "sent a frame out of bounds (kind " + std::to_string(head.kind) + ", " +
                      std::to_string(head.length) + " bytes)";
            break;
        }
        if (in->size() - at < sizeof head + head.length)
            break;
        std::string why;
        if (!take_frame(h, head, in->data() + at + sizeof head, &why, ending)) {
            *broken = why;
            break;
        }
        at += sizeof head + head.length;
        /* (what its calls made wait for it met the bound: the rest of its
         * calls are not made) */
        if (!ending && h->overflowed.load()) {
            *broken = overflow_line();
            break;
        }
    }
    in->erase(0, at);
    return broken->empty();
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

/* Starts the host on its serving thread: a start (a process made, which
 * takes a while on a small processor) is its own session's wait, never
 * the server's loop, whose every other peer's exchange would wait behind
 * it. False when it was not started: *ending when its session ended
 * first, else *why says why. */
bool start_host(HostedSession *h, bool *ending, std::string *why)
{
    int end;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        end = h->host_end;
        h->host_end = -1;
        *ending = h->end_asked;
    }
    if (*ending) {
        close(end);
        return false;
    }
    pid_t pid = host_spawner.load()({h->program}, end);
    int e = errno;
    close(end);
    if (pid < 0) {
        *why = h->program + " not started: " + strerror(e);
        return false;
    }
    std::lock_guard<std::mutex> lock(h->mutex);
    h->pid = pid;
    h->ready_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(h->ready_ms);
    return true;
}

void *serve(void *arg)
{
    HostedSession *h = static_cast<HostedSession *>(arg);
    using clock = std::chrono::steady_clock;
    std::string in;
    std::string broken; /* why the host is ended before it was asked to */
    bool ending = false;
    clock::time_point deadline{};
    clock::time_point next_figures{};
    bool has_streams = false;
    char chunk[65536];
    const bool started = start_host(h, &ending, &broken);
    while (started) {
        if (h->relay && clock::now() >= next_figures) {
            bool room;
            {
                std::lock_guard<std::mutex> lock(h->mutex);
                room = h->out_cost + h->message_cost < k_figures_backlog;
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
        if (!ending && h->overflowed.load()) {
            broken = overflow_line();
            break;
        }
        /* A host stuck in its start holds its peer's place and a user: at
         * the bound it is ended as one that broke the protocol. */
        const bool awaited = !ending && !h->ready;
        if (awaited && clock::now() >= h->ready_due) {
            broken = "did not say it was ready within " + std::to_string(h->ready_ms) + " ms of its start";
            break;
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
        if (ending || awaited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>((ending ? deadline : h->ready_due) -
                                                                              clock::now());
            if (ending && left.count() <= 0)
                break;
            /* (rounded up: a wake-up just short of the bound would wait
             * again for nothing) */
            int wait = static_cast<int>(std::max<long long>(0, left.count())) + 1;
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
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
            write_queued(h);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(h->channel, chunk, sizeof chunk, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                if (!ending)
                    break;
                /* (asked to end, it did: the reap below finds it gone) */
                deadline = std::min(deadline, clock::now() + std::chrono::milliseconds(k_host_grace_ms));
                break;
            }
            if (r > 0) {
                in.append(chunk, static_cast<size_t>(r));
                if (!take_frames(h, &in, ending, &broken))
                    break;
                /* A long frame's room is not kept for the session's life. */
                if (in.empty() && in.capacity() > sizeof chunk)
                    std::string().swap(in);
            }
        }
    }
    if (h->relay) {
        relay_end(h->relay);
        h->relay = nullptr;
    }
    int status = started ? reap(h->pid, ending ? deadline : clock::now()) : 0;
    int user;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->pid = 0;
        user = h->user;
        h->user = -1;
    }
    if (!ending) {
        /* The host ended, or was ended, before its session: one line, the
         * scripts it owed answered as cancelled, and the failure. */
        std::vector<HostedSession::Run> runs;
        take_runs(h, &runs);
        gated(h, [&] {
            std::string why = !broken.empty() ? broken : ending_of(status);
            KLOT__log_writef(h->log, 1, "[session] [%s] script host %s", h->display.c_str(),
                             why.c_str());
            for (auto &run : runs)
                run.completion(h->owner, KC__STATUS_CANCELED, nullptr, run.user);
            report_failure(h);
        });
    }
    SessionTally *tally;
    uint64_t place;
    void (*stopped)(void *);
    void *stopped_user;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->finished = true;
        tally = h->tally;
        place = h->place;
        stopped = h->stopped;
        stopped_user = h->stopped_user;
        h->stopped = nullptr;
        h->changed.notify_all();
    }
    if (stopped)
        gated(h, [&] { stopped(stopped_user); });
    if (tally)
        tally_let_go(tally, place);
    /* (the peer's place is free once the host is reaped; its user only
     * once nothing of it lives) */
    if (started)
        give_back_user(user);
    else
        give_back_unused_user(user);
    drop(h);
    return nullptr;
}

} // namespace

std::atomic<HostSpawner> host_spawner{run_argv_spawn_passing};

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

std::vector<uint32_t> end_script_users()
{
    {
        std::lock_guard<std::mutex> lock(users_mutex);
        size_users();
        for (auto &u : users)
            if (u != k_user_taken && u != k_user_in_sweep)
                u = k_user_sweeping;
    }
    return sweep_marked();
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

/* What launch answers when the peer, or all peers together, started
 * hosts more often than the budget allows: the session goes on without a
 * host and may ask again later. */
const int k_starts_over_bound = -1;

/* Starts the host and its serving thread with the relay made for it
 * (mutex held); a status and one line when it cannot, the relay then
 * left to the caller to end. */
int launch(HostedSession *h, PluginRelay *relay)
{
    bool say = false;
    if (!start_budget().take(tq58::peer_key(h->peer), &say)) {
        if (say)
            KLOT__log_writef(h->log, 2, "[session] [%s] script hosts started too often: script refused",
                             h->display.c_str());
        return k_starts_over_bound;
    }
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
    if (int kept = kept_out_unsaid.exchange(0))
        KLOT__log_writef(h->log, KLOT__LOG_LEVEL_WARNING,
                         "[session] %d script host user(s) not handed out: a process of theirs "
                         "lived on after its session",
                         kept);
    int user = take_user();
    if (user < 0) {
        close(pair[0]);
        close(pair[1]);
        KLOT__log_writef(h->log, 1, "[session] [%s] no user left for a script host (%d hosts run)",
                         h->display.c_str(), limits().script_users.load());
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    /* (the host itself is started by the serving thread) */
    h->user = user;
    h->channel = pair[0];
    h->host_end = pair[1];
    h->ready_ms = std::max(1, limits().host_ready_ms.load());
    std::vector<char> hello(sizeof(host::Hello) + sizeof h->peer + sizeof(host::HostWalls));
    host::Hello bounds;
    memset(&bounds, 0, sizeof bounds);
    bounds.memory_cap = static_cast<uint64_t>(limits().script_memory.load());
    bounds.handles = limits().script_handles.load();
    host::HostWalls walls;
    memset(&walls, 0, sizeof walls);
    walls.uid = limits().script_uid.load() + static_cast<uint32_t>(user);
    walls.gid = limits().script_gid.load();
    walls.processes = host::k_host_threads;
    walls.unwalled_allowed = unseparated_allowed.load() ? 1 : 0;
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
        close(h->host_end);
        h->host_end = -1;
        give_back_unused_user(user);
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
            if (failed == k_starts_over_bound) {
                refused = true; /* (no host now; the session goes on) */
                failed = 0;
            }
            h->launch_failed = failed != 0;
            taken = !refused && failed == 0;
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
    gated(h, [&] { report_failure(h); });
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
        } else if (!queue(h, host::k_message, m->type, 0, m->data, m->length, m->length)) {
            r = KC__STATUS_OUT_OF_MEMORY; /* (its host is being ended) */
        }
    }
    KLOT__session_message_delete(m);
    return r;
}

int hosted_send_message(HostedSession *h, KLOT__SessionMessage *m)
{
    bool handed = false;
    gated(h, [&] { handed = hand_message(h, m); });
    if (!handed) {
        KLOT__session_message_delete(m);
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    }
    return 0;
}

size_t hosted_pending_inbound(HostedSession *h)
{
    return h->pending.load();
}

void reset_host_starts()
{
    start_budget().reset();
}

pid_t hosted_pid(HostedSession *h)
{
    std::lock_guard<std::mutex> lock(h->mutex);
    return h->pid;
}

void hosted_stop(HostedSession *h, void (*stopped)(void *user), void *user)
{
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        const bool runs = h->launched && !h->finished;
        if (runs && !h->end_asked) {
            queue(h, host::k_end, 0, 0, nullptr, 0);
            wake_server(h); /* (its grace starts now, whatever waits) */
        }
        /* (a session without a host starts none from now on) */
        h->end_asked = true;
        if (runs) {
            h->stopped = stopped;
            h->stopped_user = user;
            return;
        }
    }
    gated(h, [&] { stopped(user); });
}

bool hosted_release(HostedSession *h, SessionTally *tally, uint64_t place)
{
    bool held = false;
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
        h->stopped = nullptr;
        if (h->launched && !h->finished) {
            if (!h->end_asked) {
                h->end_asked = true;
                queue(h, host::k_end, 0, 0, nullptr, 0);
                wake_server(h); /* (its grace starts now, whatever waits) */
            }
            if (tally) {
                tally_hold(tally);
                h->tally = tally;
                h->place = place;
                held = true;
            }
        }
    }
    for (auto &run : runs)
        run.completion(h->owner, KC__STATUS_CANCELED, nullptr, run.user);
    drop(h);
    return held;
}

struct ChannelProbe {
    HostedSession *h;
    std::string in;
};

ChannelProbe *channel_probe_new(KLOT__Device *device, KLOT__Log *log, size_t message)
{
    sockaddr_storage peer{};
    HostedSession *h = hosted_new(nullptr, nullptr, device, log, peer, "probe", std::string());
    if (!h)
        return nullptr;
    h->detached = true;
    h->started = true;
    h->launched = true;
    h->walls_judged = true;
    h->relay = relay_new(device, log, [h](uint32_t kind, int32_t a, int32_t b, const std::string &payload) {
        std::lock_guard<std::mutex> lock(h->mutex);
        queue(h, kind, a, b, payload.data(), payload.size());
    });
    auto *p = new (std::nothrow) ChannelProbe{h, {}};
    if (!h->relay || !p) {
        if (h->relay)
            relay_end(h->relay);
        delete p;
        drop(h);
        return nullptr;
    }
    if (message) {
        std::string bytes(message, 'm');
        std::lock_guard<std::mutex> lock(h->mutex);
        queue(h, host::k_message, 1, 0, bytes.data(), bytes.size(), bytes.size());
    }
    return p;
}

bool channel_probe_feed(ChannelProbe *p, const void *data, size_t length, std::string *why)
{
    HostedSession *h = p->h;
    p->in.append(static_cast<const char *>(data), length);
    bool ok = take_frames(h, &p->in, false, why);
    std::lock_guard<std::mutex> lock(h->mutex);
    for (const auto &f : h->out)
        h->messages_written += f.message;
    h->out.clear();
    h->out_sent = 0;
    h->out_cost = 0;
    h->message_cost = 0;
    return ok;
}

size_t channel_probe_pending(ChannelProbe *p)
{
    return p->h->pending.load();
}

void channel_probe_delete(ChannelProbe *p)
{
    relay_end(p->h->relay);
    p->h->relay = nullptr;
    drop(p->h);
    delete p;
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
