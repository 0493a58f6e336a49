/*
 * input_event.h - the input event record as the box's kernel delivers it
 * (a 32-bit little-endian system): 16 bytes, read whole. On a host the same
 * bytes arrive through a FIFO, so the record is decoded from its bytes and
 * never read through this machine's struct input_event.
 */
#ifndef TQ58_INPUT_EVENT_H
#define TQ58_INPUT_EVENT_H

#include <stdint.h>

#define INPUT_EVENT_SIZE 16
#define EV_TYPE_SYN 0
#define EV_TYPE_KEY 1   /* value: 0 release, 1 press, 2 repeat */
#define EV_TYPE_MSC 4   /* value: the scan code */

typedef struct input_event32 {
    uint32_t sec;   /* offset 0 */
    uint32_t usec;  /* offset 4 */
    uint16_t type;  /* offset 8 */
    uint16_t code;  /* offset 10 */
    int32_t value;  /* offset 12 */
} input_event32_t;

#ifdef __cplusplus
static_assert(sizeof(input_event32_t) == INPUT_EVENT_SIZE, "the box's input record is 16 bytes");
#endif

/* The record held in 16 little-endian bytes. */
input_event32_t decode_input_event(const uint8_t bytes[INPUT_EVENT_SIZE]);
/* Waits of the input readers that failed (out of memory, or the process at
 * its descriptor limit) and were tried again after a pause, since the
 * process began. */
int input_readers_passing_failures(void);

#endif
