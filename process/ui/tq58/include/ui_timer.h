/*
 * ui_timer.h - the panel daemon's one-second timer service: one thread that
 * counts seconds and seven one-shot slots of fixed length (2 s, 10 s, 1, 2,
 * 5, 10 and 30 min). Arming a slot stores a callback; once the slot's time
 * has passed, the timer thread disarms it and calls the callback on its own
 * thread, where the callback may arm any slot again, its own included.
 *
 * The screens return from a message through the 2 s slot, the status light
 * goes off through the 10 s slot and the panel timeout uses one of the
 * minute slots.
 */
#ifndef TQ58_UI_TIMER_H
#define TQ58_UI_TIMER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#define UI_TIMER_SLOTS 7
/* The tick runs 1 .. UI_TIMER_WRAP and then starts again at 1. */
#define UI_TIMER_WRAP 65530

enum ui_timer_slot {
    UI_TIMER_2S = 0,
    UI_TIMER_10S,
    UI_TIMER_1M,
    UI_TIMER_2M,
    UI_TIMER_5M,
    UI_TIMER_10M,
    UI_TIMER_30M,
};

typedef void (*ui_timer_callback_t)(void);

typedef struct ui_timer {
    std::atomic<int> stop;  /* 1 asks the timer thread to end */
    std::thread thread;     /* not running in a stepped service */
    std::mutex lock;        /* guards tick and the slots */
    std::condition_variable wake; /* cuts the one-second sleep short on stop */
    int tick;               /* 1 .. UI_TIMER_WRAP */
    int armed[UI_TIMER_SLOTS];
    int start[UI_TIMER_SLOTS]; /* the tick when armed; 0 after a disarm */
    ui_timer_callback_t callback[UI_TIMER_SLOTS];
} ui_timer_t;

extern ui_timer_t *g_ui_timer;

/* Creates the service and starts its thread "timer_thread": 0, or -1 when
 * the record cannot be allocated. A second call while the service exists
 * changes nothing and returns 0. */
int init_timer(void);
/* Stops the thread and frees the service. */
void stop_timer(void);

/* The service without its thread: passes are made by timer_run_pass, so a
 * caller can step the slots second by second. 0 or -1 as init_timer. */
int init_timer_stepped(void);
/* One pass of the timer thread without its one-second sleep: the tick moves
 * on (or rests at 1 while no slot is armed), then every slot that is due is
 * disarmed and its callback called, in slot order. Nothing without a
 * service. */
void timer_run_pass(void);

/* Length of a slot in ticks; 0 for a number outside the slots. */
int timer_slot_length(int slot);

/* Armed = 1, the callback stored, start = the current tick; arming an armed
 * slot starts it again with the new callback. Nothing without a service. */
void arm_timer_2s(ui_timer_callback_t cb);
void arm_timer_10s(ui_timer_callback_t cb);
void arm_timer_1m(ui_timer_callback_t cb);
void arm_timer_2m(ui_timer_callback_t cb);
void arm_timer_5m(ui_timer_callback_t cb);
void arm_timer_10m(ui_timer_callback_t cb);
void arm_timer_30m(ui_timer_callback_t cb);

/* Armed = 0, start = 0. */
void disarm_timer_2s(void);
void disarm_timer_10s(void);
void disarm_timer_1m(void);
void disarm_timer_2m(void);
void disarm_timer_5m(void);
void disarm_timer_10m(void);
void disarm_timer_30m(void);

/* Disarms the panel-timeout slots (1 to 30 min); 2 s and 10 s stay. */
void disarm_lcd_timers(void);

/* 1 while the slot is armed (0 without a service or outside the slots). */
int timer_slot_armed(int slot);
/* The callback an armed slot will call; null when the slot is disarmed. */
ui_timer_callback_t timer_slot_callback(int slot);
/* The current tick (0 without a service). */
int timer_current_tick(void);

#endif
