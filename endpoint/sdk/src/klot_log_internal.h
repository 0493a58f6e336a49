/*
 * klot_log_internal.h - what the log keeps to itself: the ring append, which
 * needs the log's mutex held, and the setting of the next sequence number
 * that tests use to reach the wrap.
 */
#ifndef KLOT_LOG_INTERNAL_H
#define KLOT_LOG_INTERNAL_H

#include <stdint.h>

#include "klot_log.h"

/* Appends one entry of text_len bytes (the NUL included), dropping the
 * oldest entries it overlaps. The caller holds the log's mutex. */
void LOCKED_append_link(KLOT__Log *log, int32_t level, int32_t sequence, int64_t time_us,
                        const char *text, uint32_t text_len);

namespace klot {

void log_set_next_sequence(KLOT__Log *log, int32_t sequence);
/* Where the kept entries lie in the ring, oldest first. */
uint32_t log_entry_offsets(KLOT__Log *log, uint32_t *offsets, uint32_t max);

} // namespace klot

#endif
