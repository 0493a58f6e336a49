/*
 * process_bar.h - the position ticker: while a local or UPnP track plays,
 * one thread adds a second to the position every second, pushes it to the
 * phone app ("a103") and stores it as the local player's resume point. The
 * track operations start, pause and reset it; readers take the position
 * without a lock.
 */
#ifndef TQ58_PROCESS_BAR_H
#define TQ58_PROCESS_BAR_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

enum process_bar_state {
    PROCESS_BAR_RUNNING = 0, /* ticking */
    PROCESS_BAR_PAUSED = 1,  /* waiting for a start */
    PROCESS_BAR_DONE = 2,    /* the thread ends */
};

typedef struct player_process_bar {
    std::atomic<int> exit;        /* 1 asks the thread to end, and stays */
    std::atomic<int> state;       /* process_bar_state */
    std::atomic<int> position_ms;
    std::atomic<int> duration_ms; /* as last reset */
    std::atomic<int> second_ms;   /* advanced with the position; set by reset */
    pthread_t thread;
    /* Every change of state, position and duration is made under it; the
     * thread tests the state and waits under it, so no start is lost. */
    std::mutex state_lock;
    std::condition_variable wake; /* a start, or the end */
} player_process_bar_t;

/* Creates the ticker (paused at 0) and its thread: 0, or -1. */
int init_player_process_bar(void);
/* Ends the thread and releases the ticker. */
void uninit_player_process_bar(void);

void start_process_bar(void);
void stop_process_bar(void);
void reset_process_bar(int position_ms, int duration_ms, int second_ms);
void reinit_process_bar(void);
void done_process_bar(void);

/* The position (0 without a ticker). */
int get_process_bar_pos_sec(void);
int get_process_bar_pos_ms(void);

#endif
