/*
 * klot_log.h - the endpoint log: the library's recent lines in a fixed ring
 * in memory, handed to registered callbacks as they are written, read back
 * by a control peer. Only levels 0 to 3 are kept; once made, the log never
 * allocates. Callbacks run on the writing thread under the log's mutex and
 * must not write to the same log.
 */
#ifndef KLOT_LOG_H
#define KLOT_LOG_H

#include <stdint.h>

#include "kc_alloc.h"
#include "kc_log.h"

KC_EXTERN_C_BEGIN

enum {
    KLOT__LOG_LEVEL_CRITICAL = 0,
    KLOT__LOG_LEVEL_ERROR = 1,
    KLOT__LOG_LEVEL_WARNING = 2,
    KLOT__LOG_LEVEL_INFO = 3,
    KLOT__LOG_LEVEL_TRACE = 4,
    KLOT__LOG_LEVEL_DEBUG = 5,
};

/* "CRITICAL", "ERROR", "WARNING", "INFO", "TRACE", "DEBUG". */
KC_API extern const char *const KLOT__LogLevelString[6];
KC_API extern const char *const KC__LogLevelString[6];

/* A line as callbacks and iterations see it (the same record as the common
 * fan-out's); the text is valid only during the call. */
typedef KC__LogRecord KLOT__LogRecord;
typedef KC__LogCallback KLOT__LogCallback;

typedef struct KLOT__Log KLOT__Log;

/* The largest ring entry: a 24-byte header and a 2,048-byte line. */
#define KLOT__LOG_MIN_CAPACITY 2072

/* 0; 2 when memory runs out; 5 when the capacity cannot hold the largest
 * entry. Nothing is kept on failure. */
KC_API int KLOT__log_new(const KC__Allocator *allocator, uint32_t capacity, KLOT__Log **out_log);
KC_API void KLOT__log_delete(KLOT__Log *log);
/* 0, or 2 when the entry cannot be had. */
KC_API int KLOT__log_add_callback(KLOT__Log *log, KLOT__LogCallback callback, void *user);
/* Removes the first matching pair; 0. */
KC_API int KLOT__log_remove_callback(KLOT__Log *log, KLOT__LogCallback callback, void *user);
/* Levels 0-3 only; at most 2,047 characters. A null log hands the line to
 * the common fan-out. */
KC_API void KLOT__log_writef(KLOT__Log *log, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* The kept lines, oldest first: every one for a negative minimum; those
 * numbered from the minimum on; and for a minimum from 0x40000000 on also
 * those below 0x3FFFFFFF (numbered after a wrap). */
KC_API void KLOT__log_iterate(KLOT__Log *log, int32_t min_sequence, KLOT__LogCallback func,
                              void *user);
/* Empties the ring; the callbacks stay. */
KC_API void KLOT__log_clear(KLOT__Log *log);

KC_EXTERN_C_END

#endif
