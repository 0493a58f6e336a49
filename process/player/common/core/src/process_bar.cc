/*
 * process_bar.cc - the position ticker: the thread
 * "player_process_bar_thread" counts the position of a playing local or
 * UPnP track one second a second, pushes it to the phone ("a103") and
 * stores it as the resume point.
 */
#include "process_bar.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <new>

#include "comm_handler_interface.h"
#include "table_memory.h"
#include "util.h"

namespace {

std::atomic<player_process_bar_t *> g_process_bar{nullptr};

constexpr auto k_tick = std::chrono::seconds(1);

void *player_process_bar_thread(void *arg)
{
    auto *bar = static_cast<player_process_bar_t *>(arg);
    prctl(PR_SET_NAME, "player_process_bar_thread");
    std::unique_lock<std::mutex> lock(bar->state_lock);
    while (!bar->exit) {
        int state = bar->state;
        if (state == PROCESS_BAR_PAUSED) {
            bar->wake.wait(lock);
            continue;
        }
        if (state == PROCESS_BAR_DONE) {
            bar->exit = 1;
            break;
        }
        /* Report the position reached, then count the second that comes. */
        int position = bar->position_ms;
        bar->position_ms += 1000;
        bar->second_ms += 1000;
        lock.unlock();
        comm_send_play_position(position);
        update_memory_song_pos(position);
        lock.lock();
        /* Only the end cuts the second short; a start or stop meanwhile is
         * seen at the next look at the state. */
        bar->wake.wait_for(lock, k_tick, [bar] { return bar->exit || bar->state == PROCESS_BAR_DONE; });
    }
    return nullptr;
}

/* Runs fn on the ticker with its state lock held; "not init" without one. */
template <typename Fn>
void with_bar(Fn fn)
{
    player_process_bar_t *bar = g_process_bar.load();
    if (!bar) {
        log_error("not init\n");
        return;
    }
    std::lock_guard<std::mutex> lock(bar->state_lock);
    fn(bar);
}

/* Ends the ticker's thread and releases it. */
void end_bar(player_process_bar_t *bar)
{
    {
        std::lock_guard<std::mutex> lock(bar->state_lock);
        bar->exit = 1;
        bar->state = PROCESS_BAR_DONE;
        bar->wake.notify_all();
    }
    pthread_join(bar->thread, nullptr);
    delete bar;
}

} // namespace

int init_player_process_bar(void)
{
    if (player_process_bar_t *old = g_process_bar.exchange(nullptr)) {
        log_error("prev not clean!\n");
        end_bar(old);
    }
    auto *bar = new (std::nothrow) player_process_bar_t();
    if (!bar) {
        log_error("malloc error!\n");
        return -1;
    }
    bar->exit = 0;
    bar->state = PROCESS_BAR_PAUSED;
    bar->position_ms = 0;
    bar->duration_ms = 0;
    bar->second_ms = 0;
    if (pthread_create(&bar->thread, nullptr, player_process_bar_thread, bar) != 0) {
        log_error("malloc error!\n");
        delete bar;
        return -1;
    }
    g_process_bar = bar;
    log_info("init player process bar\n");
    return 0;
}

void uninit_player_process_bar(void)
{
    player_process_bar_t *bar = g_process_bar.exchange(nullptr);
    if (!bar) {
        log_error("prev clean!\n");
        return;
    }
    end_bar(bar);
    log_info("uninit_player_process_bar");
}

void start_process_bar(void)
{
    with_bar([](player_process_bar_t *bar) {
        bar->state = PROCESS_BAR_RUNNING;
        bar->wake.notify_all();
    });
}

void stop_process_bar(void)
{
    log_debug("stop process bar\n");
    with_bar([](player_process_bar_t *bar) { bar->state = PROCESS_BAR_PAUSED; });
}

void reset_process_bar(int position_ms, int duration_ms, int second_ms)
{
    with_bar([=](player_process_bar_t *bar) {
        bar->position_ms = position_ms;
        bar->duration_ms = duration_ms;
        bar->second_ms = second_ms;
        bar->state = PROCESS_BAR_PAUSED;
    });
}

void reinit_process_bar(void)
{
    reset_process_bar(0, 0, 0);
}

void done_process_bar(void)
{
    with_bar([](player_process_bar_t *bar) {
        bar->exit = 1;
        bar->state = PROCESS_BAR_DONE;
        bar->wake.notify_all();
    });
}

int get_process_bar_pos_sec(void)
{
    player_process_bar_t *bar = g_process_bar.load();
    return bar ? bar->position_ms / 1000 : 0;
}

int get_process_bar_pos_ms(void)
{
    player_process_bar_t *bar = g_process_bar.load();
    return bar ? bar->position_ms.load() : 0;
}
