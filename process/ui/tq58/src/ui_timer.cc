/*
 * ui_timer.cc - the one-second timer service of the panel daemon: the
 * record, its thread and the arming of the seven one-shot slots.
 *
 * The record's lock is held while the tick moves and while a pass decides
 * whether a slot fires, never while a callback runs: callbacks arm slots
 * themselves, and they take the panel's state lock, which is taken before
 * this one everywhere else.
 */
#include "ui_timer.h"

#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <new>

// Seven one-shot slots measure time on one shared tick counter. Arming a slot stores its callback
// and the current tick; a pass moves the counter on by one and then runs the callback of a slot
// whose elapsed ticks have reached its length. A thread makes one pass a second after init_timer,
// while after init_timer_stepped the caller makes them with timer_run_pass. Until one of the two
// has set this pointer, arming does nothing.
ui_timer_t *g_ui_timer = nullptr;

namespace {

// In ticks, which are seconds only while the thread makes the passes. Both tables are indexed by
// the slot constants.
constexpr int k_slot_length[UI_TIMER_SLOTS] = {2, 10, 60, 120, 300, 600, 1800};
constexpr const char *k_slot_label[UI_TIMER_SLOTS] = {"2s", "10s", "1m", "2m", "5m", "10m", "30m"};

ui_timer_t *new_timer(void)
{
    ui_timer_t *t = new (std::nothrow) ui_timer_t();
    if (!t) {
        printf("%s %d:error\n", "init_timer", 157);
        return nullptr;
    }
    t->stop.store(0);
    t->tick = 0;
    for (int i = 0; i < UI_TIMER_SLOTS; i++) {
        t->armed[i] = 0;
        t->start[i] = 0;
        t->callback[i] = nullptr;
    }
    return t;
}

void advance_tick(ui_timer_t *t)
{
    std::lock_guard<std::mutex> lock(t->lock);
    // With no slot armed there is no stored start to compare with, so the counter can go back to
    // 1. Otherwise it runs from 1 to UI_TIMER_WRAP and starts over at 1.
    bool any = false;
    for (int armed : t->armed)
        any = any || armed;
    if (!any)
        t->tick = 1;
    else
        t->tick = t->tick >= UI_TIMER_WRAP ? 1 : t->tick + 1;
}

/* Ticks since the slot was armed, counted across the wrap. */
int elapsed(const ui_timer_t *t, int slot)
{
    // With a start of UI_TIMER_WRAP - 1 and a tick of 1 the difference is 2 - UI_TIMER_WRAP;
    // adding the wrap gives 2, the steps really taken.
    int e = t->tick - t->start[slot];
    if (t->tick < t->start[slot])
        e += UI_TIMER_WRAP;
    return e;
}

void fire_due_slots(ui_timer_t *t)
{
    for (int slot = 0; slot < UI_TIMER_SLOTS; slot++) {
        ui_timer_callback_t cb = nullptr;
        {
            std::lock_guard<std::mutex> lock(t->lock);
            if (!t->armed[slot] || elapsed(t, slot) < k_slot_length[slot])
                continue;
            // Cleared before the callback runs, so a callback that arms its own slot again is not
            // undone. Once the callback is copied here, a disarm from another thread no longer
            // stops it.
            t->armed[slot] = 0;
            cb = t->callback[slot];
        }
        printf("%s\n", k_slot_label[slot]);
        if (cb)
            cb();
    }
}

void timer_thread(ui_timer_t *t)
{
    prctl(PR_SET_NAME, "timer_thread");
    while (!t->stop.load()) {
        advance_tick(t);
        {
            std::unique_lock<std::mutex> lock(t->lock);
            // The predicate keeps a spurious wakeup from shortening the second. As the tick moves
            // before this wait and slots are checked after it, a 2s slot armed in mid-wait fires
            // two to three seconds later, callback time aside.
            t->wake.wait_for(lock, std::chrono::seconds(1), [t] { return t->stop.load() != 0; });
        }
        if (t->stop.load())
            break;
        fire_due_slots(t);
    }
}

void arm(int slot, ui_timer_callback_t cb)
{
    ui_timer_t *t = g_ui_timer;
    if (!t)
        return;
    std::lock_guard<std::mutex> lock(t->lock);
    t->armed[slot] = 1;
    t->callback[slot] = cb;
    t->start[slot] = t->tick;
}

void disarm(int slot)
{
    ui_timer_t *t = g_ui_timer;
    if (!t)
        return;
    std::lock_guard<std::mutex> lock(t->lock);
    t->armed[slot] = 0;
    t->start[slot] = 0;
}

} // namespace

int init_timer(void)
{
    if (g_ui_timer)
        return 0;
    if (init_timer_stepped() != 0)
        return -1;
    g_ui_timer->thread = std::thread(timer_thread, g_ui_timer);
    return 0;
}

int init_timer_stepped(void)
{
    if (g_ui_timer)
        return 0;
    ui_timer_t *t = new_timer();
    if (!t)
        return -1;
    g_ui_timer = t;
    return 0;
}

void stop_timer(void)
{
    ui_timer_t *t = g_ui_timer;
    if (!t)
        return;
    {
        // Setting the mark under the lock keeps it from falling between the thread's test of it
        // and its sleep, where the wakeup would be lost.
        std::lock_guard<std::mutex> lock(t->lock);
        t->stop.store(1);
    }
    t->wake.notify_all();
    if (t->thread.joinable()) {
        // a callback that ends the service cannot wait for its own thread
        if (t->thread.get_id() == std::this_thread::get_id())
            t->thread.detach();
        else
            t->thread.join();
    }
    g_ui_timer = nullptr;
    delete t;
}

void timer_run_pass(void)
{
    // There is no waiting here: a 2s slot armed on a fresh record at tick 0 fires in the second
    // call.
    ui_timer_t *t = g_ui_timer;
    if (!t)
        return;
    advance_tick(t);
    fire_due_slots(t);
}

int timer_slot_length(int slot)
{
    return slot >= 0 && slot < UI_TIMER_SLOTS ? k_slot_length[slot] : 0;
}

void arm_timer_2s(ui_timer_callback_t cb) { arm(UI_TIMER_2S, cb); }
void arm_timer_10s(ui_timer_callback_t cb) { arm(UI_TIMER_10S, cb); }
void arm_timer_1m(ui_timer_callback_t cb) { arm(UI_TIMER_1M, cb); }
void arm_timer_2m(ui_timer_callback_t cb) { arm(UI_TIMER_2M, cb); }
void arm_timer_5m(ui_timer_callback_t cb) { arm(UI_TIMER_5M, cb); }
void arm_timer_10m(ui_timer_callback_t cb) { arm(UI_TIMER_10M, cb); }
void arm_timer_30m(ui_timer_callback_t cb) { arm(UI_TIMER_30M, cb); }

void disarm_timer_2s(void) { disarm(UI_TIMER_2S); }
void disarm_timer_10s(void) { disarm(UI_TIMER_10S); }
void disarm_timer_1m(void) { disarm(UI_TIMER_1M); }
void disarm_timer_2m(void) { disarm(UI_TIMER_2M); }
void disarm_timer_5m(void) { disarm(UI_TIMER_5M); }
void disarm_timer_10m(void) { disarm(UI_TIMER_10M); }
void disarm_timer_30m(void) { disarm(UI_TIMER_30M); }

void disarm_lcd_timers(void)
{
    // Relies on consecutive slot constants from 1m to 30m; the 2s and 10s slots stay as they are.
    for (int slot = UI_TIMER_1M; slot <= UI_TIMER_30M; slot++)
        disarm(slot);
}

int timer_slot_armed(int slot)
{
    ui_timer_t *t = g_ui_timer;
    if (!t || slot < 0 || slot >= UI_TIMER_SLOTS)
        return 0;
    std::lock_guard<std::mutex> lock(t->lock);
    return t->armed[slot];
}

ui_timer_callback_t timer_slot_callback(int slot)
{
    ui_timer_t *t = g_ui_timer;
    if (!t || slot < 0 || slot >= UI_TIMER_SLOTS)
        return nullptr;
    std::lock_guard<std::mutex> lock(t->lock);
    return t->armed[slot] ? t->callback[slot] : nullptr;
}

int timer_current_tick(void)
{
    ui_timer_t *t = g_ui_timer;
    if (!t)
        return 0;
    std::lock_guard<std::mutex> lock(t->lock);
    return t->tick;
}
