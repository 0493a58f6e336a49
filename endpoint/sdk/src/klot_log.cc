/*
 * klot_log.cc - the log ring. The log owns its ring buffer and callback
 * entries. Entries lie at 8-byte aligned offsets in the ring; each has a
 * 24-byte header whose link to the next entry is an offset into the ring,
 * so entries land and old ones are dropped at the same places on every
 * build. The ring never allocates once made.
 */
#include "klot_log.h"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kc_list.h"
#include "klot_log_internal.h"
#include "klot_status.h"

namespace {

// Stands for no entry. It cannot clash with a real offset, because KLOT__log_new refuses a
// capacity of this value.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Longest text with its NUL; vsnprintf cuts a longer line at 2047 characters.
constexpr size_t kLineBytes = 2048;
// Bounds for selected(): with a minimum at or above the first, sequence numbers below the second
// are taken to come from after the wrap to 0.
constexpr int32_t kSplitSequence = 0x40000000;
constexpr int32_t kWrappedBelow = 0x3FFFFFFF;

struct EntryHeader {
    uint32_t next; /* offset of the next (newer) entry, kNone for the tail */
    int32_t level;
    int32_t sequence;
    uint32_t text_len; /* with the NUL */
    int64_t time_us;
};
static_assert(sizeof(EntryHeader) == 24, "a ring entry's header is 24 bytes");

struct CallbackEntry {
    KLOT__LogCallback callback;
    void *user;
};

// Rounds up to a multiple of 8: 30 becomes 32, and 32 stays.
uint32_t align8(uint64_t n)
{
    return (uint32_t)((n + 7) & ~(uint64_t)7);
}

} // namespace

// The mutex guards the ring bytes, head, tail, next_sequence and callbacks. The other fields are
// set in KLOT__log_new and not changed after, so they are read without it.
struct KLOT__Log {
    const KC__Allocator *allocator;
    pthread_mutex_t mutex;
    uint32_t capacity;
    uint8_t *ring;
    uint32_t head; /* oldest */
    uint32_t tail; /* newest */
    int32_t next_sequence;
    int64_t created_us;
    KC__List callbacks;
};

namespace {

EntryHeader header_at(const KLOT__Log *log, uint32_t at)
{
    EntryHeader h;
    memcpy(&h, log->ring + at, sizeof h);
    return h;
}

void set_next(KLOT__Log *log, uint32_t at, uint32_t next)
{
    memcpy(log->ring + at + offsetof(EntryHeader, next), &next, sizeof next);
}

// A negative minimum takes everything. Numbers run to INT32_MAX and restart at 0, so with min
// 0x7FFFFFFE the entry 3 is newer and selected, while with min 10 it is older and is not.
bool selected(int32_t sequence, int32_t min)
{
    if (min < 0)
        return true;
    if (sequence >= min)
        return true;
    return min >= kSplitSequence && sequence < kWrappedBelow;
}

void free_callback(void *data, void *user)
{
    KC__allocator_free(static_cast<KLOT__Log *>(user)->allocator, data);
}

} // namespace

// An entry does not straddle the ring's end: one that does not fit behind the tail goes to offset
// 0. It must fit the ring on its own, since its size is not compared with the capacity again
// there.
void LOCKED_append_link(KLOT__Log *log, int32_t level, int32_t sequence, int64_t time_us,
                        const char *text, uint32_t text_len)
{
    const uint64_t size = sizeof(EntryHeader) + (uint64_t)text_len;
    uint32_t at = 0;
    bool wrapped = false;
    if (log->head != kNone) {
        EntryHeader tail = header_at(log, log->tail);
        // A tail at 0 with a text_len of 6 ends at 30, so the next entry starts at 32.
        at = align8((uint64_t)log->tail + sizeof(EntryHeader) + tail.text_len);
        if ((uint64_t)at + size > log->capacity) {
            at = 0;
            wrapped = true;
        }
    }
    const uint64_t end = at + size;
    /* Drop the oldest entries that the new one overlaps (touching counts).
     * Placed behind the tail, the new entry never overlaps the tail. */
    while (log->head != kNone && (wrapped || log->head != log->tail)) {
        // With end at 32, a head at 32 is dropped though it only touches; with end at 30 it stays
        // and the loop stops.
        EntryHeader head = header_at(log, log->head);
        uint64_t head_end = (uint64_t)log->head + sizeof(EntryHeader) + head.text_len;
        if (!(log->head <= end && head_end >= at))
            break;
        // Reached only after a wrap: the new entry runs over the last one left too, so the ring is
        // empty and there is no tail to link from.
        if (log->head == log->tail) {
            log->head = kNone;
            log->tail = kNone;
            break;
        }
        log->head = head.next;
    }
    // Written only now, because the loop above still reads headers that these bytes overwrite.
    EntryHeader h;
    memset(&h, 0, sizeof h);
    h.next = kNone;
    h.level = level;
    h.sequence = sequence;
    h.text_len = text_len;
    h.time_us = time_us;
    memcpy(log->ring + at, &h, sizeof h);
    memcpy(log->ring + at + sizeof h, text, text_len);
    if (log->tail != kNone)
        set_next(log, log->tail, at);
    log->tail = at;
    if (log->head == kNone)
        log->head = at;
}

namespace klot {

void log_set_next_sequence(KLOT__Log *log, int32_t sequence)
{
    pthread_mutex_lock(&log->mutex);
    log->next_sequence = sequence;
    pthread_mutex_unlock(&log->mutex);
}

uint32_t log_entry_offsets(KLOT__Log *log, uint32_t *offsets, uint32_t max)
{
    uint32_t n = 0;
    pthread_mutex_lock(&log->mutex);
    for (uint32_t at = log->head; at != kNone && n < max; at = header_at(log, at).next)
        offsets[n++] = at;
    pthread_mutex_unlock(&log->mutex);
    return n;
}

} // namespace klot

extern "C" {

const char *const KLOT__LogLevelString[6] = {"CRITICAL", "ERROR", "WARNING",
                                             "INFO",     "TRACE", "DEBUG"};
const char *const KC__LogLevelString[6] = {"CRITICAL", "ERROR", "WARNING",
                                           "INFO",     "TRACE", "DEBUG"};

// The log keeps the allocator pointer for its whole life, so the allocator must outlive it.
// *out_log stays null on failure.
int KLOT__log_new(const KC__Allocator *allocator, uint32_t capacity, KLOT__Log **out_log)
{
    *out_log = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    KLOT__static_init();
    if (capacity < KLOT__LOG_MIN_CAPACITY || capacity == kNone)
        return KC__STATUS_INVALID_ARGUMENT;
    auto *log = static_cast<KLOT__Log *>(KC__allocator_alloc0(allocator, sizeof(KLOT__Log)));
    if (!log)
        return KC__STATUS_OUT_OF_MEMORY;
    log->ring = static_cast<uint8_t *>(KC__allocator_alloc0(allocator, capacity));
    if (!log->ring) {
        KC__allocator_free(allocator, log);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    log->allocator = allocator;
    pthread_mutex_init(&log->mutex, nullptr);
    log->capacity = capacity;
    log->head = kNone;
    log->tail = kNone;
    log->next_sequence = 0;
    log->created_us = KC__now_us();
    KC__list_init(&log->callbacks, allocator);
    *out_log = log;
    return 0;
}

// Nobody may use the log any more. Its own block goes last, because free_callback still reads the
// allocator from it.
void KLOT__log_delete(KLOT__Log *log)
{
    if (!log)
        return;
    pthread_mutex_destroy(&log->mutex);
    KC__list_foreach_destroy(&log->callbacks, free_callback, log);
    const KC__Allocator *allocator = log->allocator;
    KC__allocator_free(allocator, log->ring);
    KC__allocator_free(allocator, log);
}

int KLOT__log_add_callback(KLOT__Log *log, KLOT__LogCallback callback, void *user)
{
    auto *entry =
        static_cast<CallbackEntry *>(KC__allocator_alloc(log->allocator, sizeof(CallbackEntry)));
    if (!entry)
        return KC__STATUS_OUT_OF_MEMORY;
    entry->callback = callback;
    entry->user = user;
    pthread_mutex_lock(&log->mutex);
    int added = KC__list_push(&log->callbacks, entry);
    pthread_mutex_unlock(&log->mutex);
    if (!added) {
        KC__allocator_free(log->allocator, entry);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    return 0;
}

int KLOT__log_remove_callback(KLOT__Log *log, KLOT__LogCallback callback, void *user)
{
    pthread_mutex_lock(&log->mutex);
    for (KC__ListNode *node = log->callbacks.head; node; node = node->next) {
        auto *entry = static_cast<CallbackEntry *>(node->data);
        if (entry->callback == callback && entry->user == user) {
            KC__list_remove(&log->callbacks, node);
            KC__allocator_free(log->allocator, entry);
            break;
        }
    }
    pthread_mutex_unlock(&log->mutex);
    return 0;
}

// Levels past KLOT__LOG_LEVEL_INFO are dropped before anything is formatted; without a log the
// line goes to KC__log_writev.
void KLOT__log_writef(KLOT__Log *log, int level, const char *format, ...)
{
    if (level < KLOT__LOG_LEVEL_CRITICAL || level > KLOT__LOG_LEVEL_INFO)
        return;
    va_list args;
    va_start(args, format);
    if (!log) {
        KC__log_writev(level, format, args);
        va_end(args);
        return;
    }
    char text[kLineBytes];
    if (vsnprintf(text, sizeof text, format, args) < 0)
        text[0] = '\0';
    va_end(args);
    uint32_t text_len = (uint32_t)strlen(text) + 1;
    // Taken before the lock, so with two threads writing at once the times may not follow the
    // sequence numbers.
    int64_t time_us = KC__now_us() - log->created_us;

    pthread_mutex_lock(&log->mutex);
    int32_t sequence = log->next_sequence;
    // Goes from INT32_MAX to 0 and not below zero; selected() relies on that.
    log->next_sequence = sequence == INT32_MAX ? 0 : sequence + 1;
    LOCKED_append_link(log, level, sequence, time_us, text, text_len);
    KLOT__LogRecord record;
    record.sequence = sequence;
    record.level = level;
    record.time_us = time_us;
    record.text = text;
    // Callbacks run under the mutex: one that writes to, iterates or clears this log would wait
    // for itself. record.text is this call's stack buffer, so a callback must copy what it keeps.
    for (KC__ListNode *node = log->callbacks.head; node; node = node->next) {
        auto *entry = static_cast<CallbackEntry *>(node->data);
        entry->callback(&record, entry->user);
    }
    pthread_mutex_unlock(&log->mutex);
}

// func runs with the mutex held and must not call back into the log. The text it gets lies in the
// ring, where a later write may overwrite it, so it must be copied to be kept.
void KLOT__log_iterate(KLOT__Log *log, int32_t min_sequence, KLOT__LogCallback func, void *user)
{
    pthread_mutex_lock(&log->mutex);
    for (uint32_t at = log->head; at != kNone;) {
        EntryHeader h = header_at(log, at);
        if (selected(h.sequence, min_sequence)) {
            KLOT__LogRecord record;
            record.sequence = h.sequence;
            record.level = h.level;
            record.time_us = h.time_us;
            record.text = reinterpret_cast<const char *>(log->ring + at + sizeof h);
            func(&record, user);
        }
        at = h.next;
    }
    pthread_mutex_unlock(&log->mutex);
}

// Just the offsets are reset; the numbering goes on, and the next entry lands at 0.
void KLOT__log_clear(KLOT__Log *log)
{
    pthread_mutex_lock(&log->mutex);
    log->head = kNone;
    log->tail = kNone;
    pthread_mutex_unlock(&log->mutex);
}

} // extern "C"
