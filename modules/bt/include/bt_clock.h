/*
 * bt_clock.h - the one clock of the Bluetooth stack's long waits: the
 * pauses of the stack restarts and of the peer registry's scans and
 * discovery. It is real time on the box; a test installs a clock of its own
 * and steps it, so that a minute of discovery passes at once.
 */
#ifndef TQ58_BT_CLOCK_H
#define TQ58_BT_CLOCK_H

typedef struct bt_clock {
    long long (*now_ms)(void *ctx);         /* a monotonic time */
    void (*sleep_ms)(void *ctx, long long ms);
    void *ctx;
} bt_clock;

/* Installs a clock (copied); null brings back real time. */
void bt_clock_set(const bt_clock *clock);
long long bt_clock_now_ms(void);
void bt_clock_sleep_ms(long long ms);

#endif
