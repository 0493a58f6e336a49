/*
 * script_host_main.cc - klot-script-host: one control session's script in
 * a process of its own. The daemon starts it with the channel on
 * descriptor 4; the host limits itself before it reads anything of the
 * session, makes the session's interpreter with its bindings, applies its
 * system-call filter and answers "ready"; then it runs the scripts and
 * messages the daemon sends and sends back what the script sends, logs,
 * the completions and a failure. The daemon trusts nothing it sends: the
 * host is as hostile as the script it runs. It ends when asked to, when
 * the channel closes, or by the daemon's kill.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_limits.h"
#include "host_plugins.h"
#include "host_run_frame.h"
#include "klot_device.h"
#include "klot_host_channel.h"
#include "klot_limits.h"
#include "klot_log.h"
#include "klot_script.h"
#include "klot_session.h"
#include "klot_session_host.h"

namespace {

using namespace klot::host;

const int k_channel = 4;

std::mutex write_mutex;

void send_frame(uint32_t kind, int32_t a, int32_t b, const void *data, size_t length)
{
    std::string f = frame(kind, a, b, data, length);
    std::lock_guard<std::mutex> lock(write_mutex);
    size_t done = 0;
    while (done < f.size()) {
        ssize_t n = send(k_channel, f.data() + done, f.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0); /* the daemon is gone */
        done += static_cast<size_t>(n);
    }
}

void send_text(uint32_t kind, int32_t a, int32_t b, const char *text)
{
    size_t n = text ? strnlen(text, k_max_text) : 0;
    send_frame(kind, a, b, text, n);
}

bool read_exact(void *to, size_t length)
{
    char *p = static_cast<char *>(to);
    while (length) {
        ssize_t n = read(k_channel, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/* The next frame from the daemon; false at the channel's end or on a
 * frame no daemon sends. */
bool next_frame(Header *h, std::vector<char> *payload)
{
    if (!read_exact(h, sizeof *h))
        return false;
    uint32_t bound = max_payload_to_host(h->kind);
    if (bound == k_not_taken || h->length > bound)
        return false;
    payload->resize(h->length);
    return h->length == 0 || read_exact(payload->data(), h->length);
}

void forward_log(const KLOT__LogRecord *record, void *)
{
    if (record->level <= KLOT__LOG_LEVEL_INFO)
        send_text(k_log, record->level, 0, record->text);
}

void on_failure(KLOT__Session *, void *)
{
    send_frame(k_failure, 0, 0, nullptr, 0);
}

void on_message(KLOT__Session *, KLOT__SessionMessage *m, void *)
{
    send_frame(k_send, m->type, 0, m->data, m->length);
    KLOT__session_message_delete(m);
}

void on_done(KLOT__Session *, int status, const char *message, void *user)
{
    send_text(k_done, static_cast<int32_t>(reinterpret_cast<intptr_t>(user)), status, message);
}

void run(KLOT__Session *session, const Header &h, const std::vector<char> &p)
{
    RunFrame f;
    if (!read_run_frame(p.data(), p.size(), &f))
        _exit(2);
    std::string name(f.name, f.name_length);
    std::string module(f.module, f.module_length);
    const char *source = f.source;
    uint32_t length = static_cast<uint32_t>(f.source_length);
    KLOT__Script *script = nullptr;
    void *id = reinterpret_cast<void *>(static_cast<intptr_t>(h.a));
    int r = KLOT__script_new(nullptr, (h.b & 1) ? name.c_str() : nullptr,
                             (h.b & 2) ? module.c_str() : nullptr, source, length, 0, &script);
    if (r != 0)
        on_done(nullptr, r, "script could not be made", id);
    else
        KLOT__session_run_script(session, script, on_done, id);
}

/* The daemon counts the messages it sent as undelivered until this host
 * says the script has handled them: posted behind each message on the
 * session's thread, this adds the message's bytes and says them when no
 * message is left waiting (or a good part of the daemon's bound is). */
std::atomic<int> messages_waiting{0};
size_t handled_unsaid = 0; /* (the session's thread only) */
const size_t k_say_handled_at = 256 * 1024;

void message_handled(KLOT__Session *, void *user)
{
    handled_unsaid += reinterpret_cast<uintptr_t>(user);
    if (messages_waiting.fetch_sub(1) == 1 || handled_unsaid >= k_say_handled_at) {
        if (handled_unsaid > 0)
            send_frame(k_taken, static_cast<int32_t>(handled_unsaid), 0, nullptr, 0);
        handled_unsaid = 0;
    }
}

/* What the reader thread hands the main thread: the session's frames in
 * order; an empty kind 0 at the channel's end. */
struct Work {
    Header head;
    std::vector<char> payload;
};
std::mutex work_mutex;
std::condition_variable work_changed;
std::deque<Work> work;

void push_work(const Header &h, std::vector<char> payload)
{
    std::lock_guard<std::mutex> lock(work_mutex);
    work.push_back({h, std::move(payload)});
    work_changed.notify_one();
}

/* Reads every frame after the device's: replies and events for the
 * plugins' stand-ins, the rest for the main thread. */
void read_channel()
{
    Header h;
    std::vector<char> payload;
    while (next_frame(&h, &payload)) {
        if (h.kind == k_reply)
            host_plugins::take_reply(h.a, h.b, payload.data(), payload.size());
        else if (h.kind == k_event)
            host_plugins::take_event(h.a, payload.data(), payload.size());
        else if (h.kind == k_figures)
            host_plugins::take_figures(h.a, payload.data(), payload.size());
        else
            push_work(h, std::move(payload));
    }
    host_plugins::channel_gone();
    push_work(Header{0, 0, 0, 0}, {});
}

void send_raw(uint32_t kind, int32_t a, int32_t b, const void *data, size_t length)
{
    send_frame(kind, a, b, data, length);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
/* Under the address sanitizer: its quarantine keeps freed blocks mapped,
 * and the host's address-space limit is sized for what it holds, not for
 * 256 MiB of freed messages; a small quarantine still catches a use soon
 * after a free. (ASAN_OPTIONS in the environment still wins.) */
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=4";
}
#endif

int main()
{
    signal(SIGPIPE, SIG_IGN);
    pid_t parent = getppid();
    /* The one session of this host runs its script here. */
    klot::set_scripts_in_process(true);
    std::string why;
    /* Separated: from the daemon's session and descriptors, ... */
    if (!leave_terminal(k_channel, &why)) {
        send_text(k_log, KLOT__LOG_LEVEL_ERROR, 0, ("[host] " + why).c_str());
        return 1;
    }
    const bool group_lowered = lower_group(&why);
    if (!group_lowered)
        send_text(k_log, KLOT__LOG_LEVEL_WARNING, 0, ("[host] " + why).c_str());
    Header h;
    std::vector<char> payload;
    if (!next_frame(&h, &payload) || h.kind != k_hello || payload.size() < sizeof(Hello))
        return 2;
    Hello hello;
    memcpy(&hello, payload.data(), sizeof hello);
    sockaddr_storage peer{};
    memcpy(&peer, payload.data() + sizeof hello,
           std::min(sizeof peer, payload.size() - sizeof hello));
    HostWalls asked{};
    if (payload.size() < sizeof hello + sizeof peer + sizeof asked)
        return 2;
    memcpy(&asked, payload.data() + sizeof hello + sizeof peer, sizeof asked);
    klot::limits().script_memory = static_cast<size_t>(hello.memory_cap);
    klot::limits().script_handles = hello.handles;
    if (!next_frame(&h, &payload) || h.kind != k_device ||
        !host_plugins::read_device(payload.data(), payload.size()))
        return 2;
    /* What the scripts' resolver reads from the file system, and the
     * randomness its query ids are drawn from, taken while there is one. */
    klot::resolver_take_system_config();
    keep_randomness();
    /* ... then from the system (user, capabilities, root, namespaces),
     * before any thread is made and before the session's first byte: what
     * runs from here on runs as the script would. */
    int32_t flags = separate({asked.uid, asked.gid, asked.processes}, parent, k_channel, &why) |
                    (group_lowered ? k_group_lowered : 0);
    /* Limited: every resource the kernel bounds for it. */
    std::string limit_why;
    if (!limit_process(asked.processes, &flags, &limit_why))
        why += (why.empty() ? "" : "; ") + limit_why;
    const bool walled = (flags & k_walls_required) == k_walls_required;
    if (!walled)
        send_text(k_log, KLOT__LOG_LEVEL_ERROR, 0,
                  ("[host] walls missing (" + missing_walls(flags) + "): " + why).c_str());

    KLOT__Log *log = nullptr;
    KLOT__Device *device = nullptr;
    KLOT__Session *session = nullptr;
    if (KLOT__log_new(nullptr, KLOT__LOG_MIN_CAPACITY, &log) != 0 ||
        KLOT__log_add_callback(log, forward_log, nullptr) != 0 ||
        KLOT__device_new(nullptr, log, &device) != 0 ||
        !host_plugins::install(device, send_raw) ||
        !(std::thread(read_channel).detach(), true) ||
        KLOT__session_new(nullptr, device, reinterpret_cast<sockaddr *>(&peer), &session) != 0 ||
        KLOT__session_set_failure_callback(session, on_failure, nullptr) != 0 ||
        KLOT__session_set_message_callback(session, on_message, nullptr) != 0 ||
        KLOT__session_start(session) != 0) {
        send_text(k_log, KLOT__LOG_LEVEL_ERROR, 0, "[host] the session could not be made");
        /* _exit: the channel's reader thread runs on, and exit's handlers
         * (static destructors) would run beside it */
        _exit(3);
    }
    /* The loop's pool thread (its one thread) made now, while threads may
     * still be made: after the seal the host makes none. */
    uv_loop_t warm;
    uv_work_t work_item;
    if (uv_loop_init(&warm) == 0) {
        if (uv_queue_work(&warm, &work_item, [](uv_work_t *) {}, [](uv_work_t *, int) {}) == 0)
            uv_run(&warm, UV_RUN_DEFAULT);
        uv_loop_close(&warm);
    }
    if (!limit_descriptors(hello.handles, &why) || !limit_memory(hello.memory_cap, &why) ||
        !seal_tasks(&why)) {
        send_text(k_log, KLOT__LOG_LEVEL_ERROR, 0, ("[host] " + why).c_str());
        _exit(4);
    }
    /* Filtered, where the kernel has a filter (a kernel without one is
     * the daemon's to say, once). */
    if (apply_filter(&why))
        flags |= k_filter_applied;
    send_frame(k_ready, flags, 0, nullptr, 0);
    /* A host lacking a wall runs nothing, whatever it is sent, until the
     * daemon ends it. */
    const bool runs = walled || asked.unwalled_allowed;

    for (;;) {
        Work w;
        {
            std::unique_lock<std::mutex> lock(work_mutex);
            work_changed.wait(lock, [] { return !work.empty(); });
            w = std::move(work.front());
            work.pop_front();
        }
        const Header &h = w.head;
        const std::vector<char> &payload = w.payload;
        if ((h.kind == k_run || h.kind == k_message) && !runs) {
            continue;
        } else if (h.kind == k_run) {
            run(session, h, payload);
        } else if (h.kind == k_message) {
            KLOT__SessionMessage *m = nullptr;
            if (KLOT__session_message_new(nullptr, h.a, payload.data(),
                                          static_cast<uint32_t>(payload.size()), 0, &m) == 0 &&
                KLOT__session_process_message(session, m) == 0) {
                messages_waiting++;
                if (KLOT__session_post(session, message_handled,
                                       reinterpret_cast<void *>(static_cast<uintptr_t>(payload.size()))) != 0)
                    messages_waiting--;
            }
        } else if (h.kind == k_end) {
            /* The events that came before the end (the output's loss, say)
             * are posted to the session before its stop, which gives them
             * their turn; the shutdown handlers get the grace the daemon
             * gives. */
            host_plugins::deliver_events_taken();
            KLOT__session_delete(session);
            _exit(0);
        } else {
            break;
        }
    }
    _exit(0);
}
