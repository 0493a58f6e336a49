/*
 * bt_sink_server.cc - the Bluetooth A2DP sink: restarts the stack in sink
 * mode, polls the audio daemon for a phone's stream, takes it at the fifth
 * sighting in a row (creates the track "BTSINK", opens the capture, starts
 * the capture thread), drops it when it is no longer listed, and watches
 * the Bluetooth state file for the panel and discoverability.
 *
 * Owns the state record and its three threads. Link changes and the track's
 * create and stop calls, from the sink thread, the output changes and the
 * close, run under one mutex; the calls into the track (the capture's
 * writes among them) under a second one taken inside it; the flags the
 * threads poll are atomics. The
 * status thread sleeps in poll() on the state file's inotify descriptor and
 * an eventfd through which the close wakes it; it makes both itself, and
 * publishes the eventfd under the wait mutex, so that a start at the
 * descriptor limit still ends with a watching thread.
 */
#include "bt_sink_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "box.h"
#include "bt_sink_control.h"
#include "bt_sink_internal.h"
#include "run_argv.h"
#include "util.h"
#include "work_mode_ops.h"

namespace {

constexpr int k_poll_ms = 500;
constexpr int k_client_retry_ms = 2000;
constexpr int k_sightings_before_link = 4;

std::mutex g_sink_lock;                /* link changes, create and stop */
bt_sink_state *g_state = nullptr;      /* under g_sink_lock */
std::atomic<int> g_track_created{0};

std::mutex g_wait_lock;
std::condition_variable g_wait_cv;
int g_status_wake = -1;                /* eventfd of the status thread; under g_wait_lock */
std::atomic<int> g_passing_failures{0};

/* Waits ms, or less when the module is being closed. */
void pause_sink(bt_sink_state *s, int ms)
{
    std::unique_lock<std::mutex> lock(g_wait_lock);
    g_wait_cv.wait_for(lock, std::chrono::milliseconds(ms), [s] { return !s->running; });
}

/* The create slot with the stream's parameters; with g_sink_lock held. */
void create_track_locked(bt_sink_state *s)
{
    btsink_player_ops *ops = s->ops;
    if (!ops || !ops->create)
        return;
    std::lock_guard<std::mutex> io(bt_track_lock());
    if (ops->create("BTSINK", s->rate, s->bits, s->channels, 0, 0, &s->codec) < 0) {
        log_error("audio_track_create failed!\n");
        g_track_created = 0;
    } else {
        g_track_created = 1;
    }
}

void stop_track_locked(bt_sink_state *s)
{
    if (!s->ops || !s->ops->stop)
        return;
    std::lock_guard<std::mutex> io(bt_track_lock());
    s->ops->stop();
}

/* The stream went away (or its capture ended): everything of the link is
 * undone. With g_sink_lock held. */
void unlink_locked(bt_sink_state *s)
{
    log_info("\n\nBT_UNLINK, try to close blue_recv thread!\n");
    stop_sink_read(s);
    close_bt_sink_alsa(s);
    stop_track_locked(s);
    s->link_state = BT_UNLINK;
    g_track_created = 0;
    run_system_cmd("hciconfig hci0 class 0x200414");
    log_info("\n\nclose blue_recv thread ok!\n");
}

void take_stream_locked(bt_sink_state *s, const char *path)
{
    s->link_state = BT_LINK;
    log_info("\n\n BT_LINK, open blue_recv thread!\n");
    get_sink_param(s, path);
    get_bt_dev_id(s);
    log_info("bits=%d, channel=%d, rate=%d\n", s->bits, s->channels, s->rate);
    log_info("codec=%d, dev_id=%s\n", s->codec, s->dev_id);
    if (!g_track_created)
        create_track_locked(s);
    init_bt_sink_alsa(s);
    start_sink_read(s);
}

void *bt_sink_thread(void *arg)
{
    auto *s = static_cast<bt_sink_state *>(arg);
    prctl(PR_SET_NAME, "bt_sink_thread");
    log_warn("start bt_sink_thread\n");
    bt_restart_sink_stack();
    s->link_state = BT_UNLINK;
    int sightings = 0;
    while (s->running) {
        char line[256];
        char path[BT_PCM_PATH_MAX + 1];
        if (bt_first_pcm_line(line, sizeof line) < 0) {
            log_error("run bluealsa-cli list-pcms failed!\n");
            pause_sink(s, k_client_retry_ms);
            continue;
        }
        /* A line that is no valid stream path is no stream. */
        bool listed = bt_parse_pcm_line(line, path, nullptr) == 0;
        {
            std::lock_guard<std::mutex> lock(g_sink_lock);
            if (!s->running)
                break;
            int link = s->link_state;
            if (!listed) {
                if (link != BT_UNLINK)
                    unlink_locked(s);
                sightings = 0;
            } else if (link == BT_UNLINK) {
                if (sightings < k_sightings_before_link) {
                    sightings++;
                    log_info("link_time=%d, now BT_UNLINK, reckeck BT_LINK is exist!\n",
                             sightings);
                } else {
                    sightings = 0;
                    take_stream_locked(s, path);
                }
            } else if (link == BT_READ_EXIT) {
                log_info("\n\n BT_READ_EXIT, reopen!\n");
                stop_sink_read(s);
                close_bt_sink_alsa(s);
                stop_track_locked(s);
                g_track_created = 0;
                s->link_state = BT_UNLINK;
                sightings = 0;
            }
        }
        pause_sink(s, k_poll_ms);
    }
    return nullptr;
}

/* Creates the state file when missing (mode 666) and resets it to 0:
 * false when it cannot be opened. */
bool reset_state_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        log_error("open %s failed!\n", path.c_str());
        return false;
    }
    fchmod(fd, 0666);
    if (write(fd, "0", 1) != 1)
        log_error("write %s failed!\n", path.c_str());
    close(fd);
    return true;
}

/* The state file's number: its first three characters; 0 for an empty
 * file, -1 when it cannot be read. */
int read_state_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error("open %s failed!\n", path.c_str());
        return -1;
    }
    char buf[4] = {0};
    ssize_t n = read(fd, buf, 3);
    close(fd);
    if (n <= 0)
        return 0;
    return atoi(buf);
}

void report_state(bt_sink_state *s, int state)
{
    log_notice("bt status change %d\n", state);
    if (state == 1)
        argv_run({"bluetoothctl", "discoverable", "off"});
    else if (state == 0)
        argv_run({"bluetoothctl", "discoverable", "on"});
    btsink_player_ops *ops = s->ops;
    if (!ops || !ops->status_change)
        return;
    char line[256];
    bt_stream_params p{};
    char path[BT_PCM_PATH_MAX + 1];
    if (bt_first_pcm_line(line, sizeof line) >= 0 && bt_parse_pcm_line(line, path, nullptr) == 0)
        bt_query_stream_params(path, &p);
    ops->status_change(state, p.codec);
}

/* The status thread's wake-up, made and published unless the module is
 * being closed: false when it cannot be made now. */
bool make_status_wake(bt_sink_state *s)
{
    std::lock_guard<std::mutex> lock(g_wait_lock);
    if (g_status_wake >= 0 || !s->running)
        return true;
    g_status_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return g_status_wake >= 0;
}

/* The state file reset and watched: the inotify descriptor, or -1 when
 * something of it cannot be made now (what was made is let go). */
int watch_state_file(const std::string &path, const char **failed)
{
    if (!reset_state_file(path)) {
        *failed = "bt state file cannot be reset";
        return -1;
    }
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) {
        *failed = "inotify init failed!";
        return -1;
    }
    if (inotify_add_watch(in, path.c_str(), IN_MODIFY) < 0) {
        *failed = "inotify add watch failed!";
        close(in);
        return -1;
    }
    return in;
}

void *bt_status_check_thread(void *arg)
{
    auto *s = static_cast<bt_sink_state *>(arg);
    std::string path = box_path(BT_STATE_FILE);
    /* The wake-up, the reset, the watch, the wait and the state's read may
     * each fail for want of descriptors or memory for a moment: each is
     * reported once and tried again after a pause, until the module is
     * closed. */
    int in = -1;
    bool failing = false;
    while (s->running) {
        const char *failed = "bt status wake-up cannot be made";
        if (make_status_wake(s) && (in = watch_state_file(path, &failed)) >= 0)
            break;
        if (!failing)
            log_error("%s; trying again\n", failed);
        failing = true;
        g_passing_failures++;
        pause_sink(s, k_poll_ms);
    }
    if (in < 0)
        return nullptr;
    int wake;
    {
        std::lock_guard<std::mutex> lock(g_wait_lock);
        wake = g_status_wake;
    }
    failing = false;
    int last = 0;
    /* A change was seen whose state could not be read: read again at the
     * next round rather than wait for a change that may not come. */
    bool unread = false;
    while (s->running) {
        pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
        int n = poll(fds, 2, unread ? k_poll_ms : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (!failing)
                log_error("bt status wait failed: %s; trying again\n", strerror(errno));
            failing = true;
            g_passing_failures++;
            pause_sink(s, k_poll_ms);
            continue;
        }
        failing = false;
        if (fds[1].revents & POLLIN)
            break;
        bool modified = false;
        if (fds[0].revents & POLLIN) {
            alignas(inotify_event) char events[1024];
            ssize_t got;
            while ((got = read(in, events, sizeof events)) > 0) {
                for (ssize_t off = 0; off < got;) {
                    auto *ev = reinterpret_cast<inotify_event *>(events + off);
                    if (ev->mask & IN_MODIFY)
                        modified = true;
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        }
        if (!modified && !unread)
            continue;
        int state = read_state_file(path);
        unread = state < 0;
        if (unread)
            g_passing_failures++;
        if (state < 0 || state == last)
            continue;
        last = state;
        report_state(s, state);
    }
    close(in);
    return nullptr;
}

} // namespace

std::mutex &bt_track_lock()
{
    static std::mutex lock;
    return lock;
}

bt_sink_state *bt_sink_current(void)
{
    std::lock_guard<std::mutex> lock(g_sink_lock);
    return g_state;
}

int bt_sink_passing_failures(void)
{
    return g_passing_failures.load();
}

int init_bt_sink(btsink_player_ops *ops)
{
    {
        std::lock_guard<std::mutex> lock(g_sink_lock);
        if (g_state) {
            /* One sink at a time: a second start would leave the first
             * one's threads without an owner. */
            log_error("bt sink already running\n");
            return 0;
        }
    }
    auto *s = new (std::nothrow) bt_sink_state();
    if (!s)
        return 0;
    s->link_state = BT_UNLINK;
    s->running = 1;
    s->reading = 0;
    s->ops = ops;
    g_track_created = 0;
    {
        std::lock_guard<std::mutex> lock(g_sink_lock);
        g_state = s;
    }
    s->status_started = pthread_create(&s->status_thread, nullptr, bt_status_check_thread, s) == 0;
    s->sink_started = pthread_create(&s->sink_thread, nullptr, bt_sink_thread, s) == 0;
    return 0;
}

void close_bt_sink(void)
{
    log_warn("start close_bt_sink\n");
    bt_sink_state *s;
    {
        std::lock_guard<std::mutex> lock(g_sink_lock);
        s = g_state;
    }
    if (s) {
        {
            std::lock_guard<std::mutex> lock(g_wait_lock);
            s->running = 0;
            uint64_t one = 1;
            if (g_status_wake >= 0 && write(g_status_wake, &one, sizeof one) < 0)
                log_error("wake status thread failed\n");
        }
        g_wait_cv.notify_all();
        if (s->status_started)
            pthread_join(s->status_thread, nullptr);
        if (s->sink_started)
            pthread_join(s->sink_thread, nullptr);
        std::lock_guard<std::mutex> lock(g_sink_lock);
        int link = s->link_state;
        stop_sink_read(s);
        close_bt_sink_alsa(s);
        if (link != BT_UNLINK || g_track_created)
            stop_track_locked(s);
        g_track_created = 0;
        s->ops = nullptr;
        g_state = nullptr;
        delete s;
        std::lock_guard<std::mutex> wake(g_wait_lock);
        if (g_status_wake >= 0)
            close(g_status_wake);
        g_status_wake = -1;
    }
    log_warn("end close_bt_sink\n");
}

void start_bt_sink_read_thread(void)
{
    log_info("enter start_bt_sink_read_thread\n");
    std::lock_guard<std::mutex> lock(g_sink_lock);
    bt_sink_state *s = g_state;
    if (g_track_created) {
        log_notice("audio track create is ok!\n");
    } else if (s && s->rate && s->bits && s->codec) {
        create_track_locked(s);
    }
    log_info("exit start_bt_sink_read_thread\n");
}

void stop_bt_sink_read_thread(void)
{
    log_info("enter stop_bt_sink_read_thread\n");
    std::lock_guard<std::mutex> lock(g_sink_lock);
    bt_sink_state *s = g_state;
    if (s && s->link_state == BT_LINK) {
        stop_track_locked(s);
        g_track_created = 0;
    }
    log_info("exit stop_bt_sink_read_thread\n");
}
