/*
 * kc_log.h - the process-wide log fan-out of the common runtime: what the
 * endpoint library logs when no log ring is given goes to every callback
 * registered here, in the order of registration, on the writing thread and
 * under the fan-out's mutex (a callback must not add or remove callbacks).
 */
#ifndef KC_LOG_H
#define KC_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "kc_api.h"

KC_EXTERN_C_BEGIN

/* One log line as callbacks and iterations see it; the text is valid only
 * during the call. */
typedef struct KC__LogRecord {
    int32_t sequence;
    int32_t level;
    int64_t time_us; /* since the log (or the fan-out) began */
    const char *text;
} KC__LogRecord;

typedef void (*KC__LogCallback)(const KC__LogRecord *record, void *user);

/* 0, or 2 when the entry cannot be had. */
KC_API int KC__log_add_callback(KC__LogCallback callback, void *user);
/* Removes the first matching pair; 0. */
KC_API int KC__log_remove_callback(KC__LogCallback callback, void *user);
/* Formats one record (at most 4,095 characters; numbered from 1, every level
 * passed on) and hands it to every callback. */
KC_API void KC__log_writev(int level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
KC_API void KC__log_writef(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

KC_EXTERN_C_END

#endif
