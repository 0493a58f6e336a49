/*
 * tq58_watchdog.cc - the panel daemon's hold on the player daemon: the
 * watchdog thread that starts tunecore, asks it for its settings until they
 * arrive and then keeps it alive, the restart routine every change of the
 * audio path goes through, the stop routine of power-off, and the writer of
 * the open-state file the player daemon reads.
 *
 * Every path of the box in a command goes through box_path() and is quoted
 * for the shell. The entry of a vanished process is looked up in the host's
 * own /proc: process ids are the running system's, not files of the box.
 */
#include "tq58_control.h"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "box.h"
#include "maint_util.h"
#include "mq_transport.h"
#include "util.h"

std::atomic<int> g_closing_music{0};

namespace {

using std::chrono::milliseconds;

/* Restart runs: one at a time; a request that arrives while one runs waits
 * for its end and is served by it. */
std::mutex g_run_lock;
std::condition_variable g_run_done;
bool g_run_busy = false;     /* a restart or a stop routine runs */
bool g_run_restart = false;  /* the one that runs is a restart */
unsigned long g_restart_count = 0;

/* Waits until no routine runs and claims the turn; false when a restart
 * ran meanwhile that serves a restart request. */
bool claim_turn(std::unique_lock<std::mutex> &lock, bool restart)
{
    while (g_run_busy) {
        if (restart && g_run_restart) {
            const unsigned long seen = g_restart_count;
            g_run_done.wait(lock, [seen] { return g_restart_count != seen; });
            return false;
        }
        g_run_done.wait(lock);
    }
    g_run_busy = true;
    g_run_restart = restart;
    return true;
}

void end_turn(std::unique_lock<std::mutex> &lock)
{
    lock.lock();
    if (g_run_restart)
        g_restart_count++;
    g_run_busy = false;
    g_run_restart = false;
    lock.unlock();
    g_run_done.notify_all();
}

/* How long the watchdog waits for a restart that another thread runs. */
constexpr auto k_closing_poll = milliseconds(200);
/* Settings requests without an answer before the device is rebooted. */
constexpr int k_max_unanswered = 5;

void pause_for(milliseconds ms)
{
    std::this_thread::sleep_for(ms);
}

void run(const std::string &cmd)
{
    run_system_cmd(cmd.c_str());
}

std::string box_word(const char *abs_path)
{
    return shell_quote(box_path(abs_path));
}

bool proc_entry_exists(int pid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", pid);
    struct stat st;
    return stat(path, &st) == 0;
}

int sys_open(void)
{
    Tq58Lock lock;
    tq58_view_t *v = get_tq58_view();
    return v ? v->sys_open : 0;
}

/* Steps of both routines: stop request, kill, Bluetooth stack down. */
void stop_player_steps(void)
{
    send_stop_player();
    pause_for(milliseconds(200));
    run("killall -9 tunecore");
    run("killall -9 avahi-publish-service");
    if (check_process_running("brcm_patchram_plus")) {
        run("hciconfig hci0 down");
        run("killall -9 zuvo_bluetoothctl");
        run("killall -9 bluealsa");
        run("killall -9 bluetoothd");
        run("killall -9 brcm_patchram_plus");
        run("echo 0 > " + box_word("/sys/class/rfkill/rfkill0/state"));
    }
}

void restart_steps(void)
{
    g_closing_music.store(1);
    stop_player_steps();
    drop_caches(3);
    pause_for(milliseconds(1000));
    char *state = nullptr;
    get_avahi_state(&state);
    if (state) {
        size_t n = strlen(state);
        while (n && (state[n - 1] == '\n' || state[n - 1] == '\r'))
            state[--n] = '\0';
        if (strcmp(state, "registering") == 0) {
            run(box_word("/etc/init.d/S50avahi-daemon") + " stop");
            run(box_word("/etc/init.d/S50avahi-daemon") + " start");
            log_error("avahi registering! restart avahi-daemon");
        }
        free(state);
    }
    start_tunecore();
    pause_for(milliseconds(1000));
    g_closing_music.store(0);
}

void tq58_init_thread(void)
{
    prctl(PR_SET_NAME, "tq58_init_thread");
    pause_for(milliseconds(500));
    int last_pid = 0;
    int unanswered = 0;
    for (;;) {
        int pid = 0;
        if (get_process_pid(TUNECORE_NAME, &pid)) {
            last_pid = pid;
            if (g_project_init.load()) {
                send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_KEEP_ALIVE);
                unanswered = 0;
                pause_for(milliseconds(2000));
            } else {
                send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_SETTINGS);
                if (unanswered == k_max_unanswered) {
                    unanswered = 0;
                    run("reboot -f");
                } else {
                    unanswered++;
                }
                pause_for(milliseconds(1000));
                pause_for(milliseconds(g_project_init.load() ? 2000 : 500));
            }
            continue;
        }
        if (last_pid && proc_entry_exists(last_pid)) {
            // still on its way out
            pause_for(milliseconds(2000));
            continue;
        }
        if (!g_project_init.load()) {
            start_tunecore();
            pause_for(milliseconds(g_project_init.load() ? 2000 : 500));
        } else if (g_closing_music.load()) {
            // the restart that runs starts the daemon itself
            pause_for(k_closing_poll);
        } else if (sys_open() == 1) {
            log_debug("tunecore is down\n");
            close_zuvo_music();
            last_pid = 0;
            pause_for(milliseconds(2000));
        } else {
            // a closed system: power-off starts the daemon itself
            pause_for(milliseconds(2000));
        }
    }
}

} // namespace

int start_tq58_init_thread(void)
{
    try {
        std::thread(tq58_init_thread).detach();
    } catch (const std::system_error &e) {
        log_error("start tq58_init_thread failed: %s\n", e.what());
        return e.code().value();
    }
    return 0;
}

void close_zuvo_music(void)
{
    std::unique_lock<std::mutex> lock(g_run_lock);
    if (!claim_turn(lock, true))
        return;
    lock.unlock();
    restart_steps();
    end_turn(lock);
}

void reopen_tunecore(int restart)
{
    if (restart) {
        close_zuvo_music();
        return;
    }
    std::unique_lock<std::mutex> lock(g_run_lock);
    claim_turn(lock, false);
    lock.unlock();
    stop_player_steps();
    end_turn(lock);
}

void start_tunecore(void)
{
    run(box_word(TUNECORE_BIN) + " &");
}

void send_stop_player(void)
{
    send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_STOP_SERVICE);
}

void write_ui_open_flag(int open)
{
    const std::string path = box_path(UI_OPEN_FLAG_FILE);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        run("touch " + shell_quote(path));
    run("echo " + std::to_string(open) + " > " + shell_quote(path));
}
