/*
 * kc_log.cc - the process-wide log fan-out. Its list, mutex and start time
 * are made once, on first use, and live as long as the process.
 */
#include "kc_log.h"

#include <pthread.h>
#include <stdio.h>

#include "kc_alloc.h"
#include "kc_list.h"

namespace {

struct Entry {
    KC__LogCallback callback;
    void *user;
};

// The mutex guards entries and last_sequence. start_us is written once in fan_init and only read
// afterwards.
struct FanOut {
    KC__List entries;
    pthread_mutex_t mutex;
    int64_t start_us;
    int32_t last_sequence;
};

pthread_once_t g_once = PTHREAD_ONCE_INIT;
FanOut g_fan;

void fan_init()
{
    KC__list_init(&g_fan.entries, nullptr);
    pthread_mutex_init(&g_fan.mutex, nullptr);
    g_fan.start_us = KC__now_us();
    g_fan.last_sequence = 0;
}

// The public functions reach g_fan through here; pthread_once makes a second thread wait until the
// first has finished fan_init.
FanOut &fan()
{
    pthread_once(&g_once, fan_init);
    return g_fan;
}

// Longer texts are cut to 4095 characters and the terminator.
constexpr size_t kLineBytes = 4096;

} // namespace

extern "C" {

// Returns 0, or 2 without memory. A pair added twice is called twice for each record.
int KC__log_add_callback(KC__LogCallback callback, void *user)
{
    FanOut &f = fan();
    auto *entry = static_cast<Entry *>(KC__allocator_alloc(nullptr, sizeof(Entry)));
    if (!entry)
        return 2;
    entry->callback = callback;
    entry->user = user;
    pthread_mutex_lock(&f.mutex);
    int added = KC__list_push(&f.entries, entry);
    pthread_mutex_unlock(&f.mutex);
    if (!added) {
        KC__allocator_free(nullptr, entry);
        return 2;
    }
    return 0;
}

// Removes the first entry where both callback and user match. The result is 0 even when none does.
int KC__log_remove_callback(KC__LogCallback callback, void *user)
{
    FanOut &f = fan();
    pthread_mutex_lock(&f.mutex);
    for (KC__ListNode *node = f.entries.head; node; node = node->next) {
        auto *entry = static_cast<Entry *>(node->data);
        if (entry->callback == callback && entry->user == user) {
            KC__list_remove(&f.entries, node);
            KC__allocator_free(nullptr, entry);
            break;
        }
    }
    pthread_mutex_unlock(&f.mutex);
    return 0;
}

// Callbacks run with the mutex held, so they must not log or change the callbacks themselves. The
// record and its text live on this stack, so a callback that keeps them must copy them.
void KC__log_writev(int level, const char *format, va_list args)
{
    FanOut &f = fan();
    char text[kLineBytes];
    if (vsnprintf(text, sizeof text, format, args) < 0)
        text[0] = '\0';
    int64_t now = KC__now_us();
    pthread_mutex_lock(&f.mutex);
    KC__LogRecord record;
    // The first record gets 1. After INT32_MAX the number restarts at 0, avoiding signed overflow.
    f.last_sequence = f.last_sequence == INT32_MAX ? 0 : f.last_sequence + 1;
    record.sequence = f.last_sequence;
    record.level = level;
    record.time_us = now - f.start_us;
    record.text = text;
    for (KC__ListNode *node = f.entries.head; node; node = node->next) {
        auto *entry = static_cast<Entry *>(node->data);
        entry->callback(&record, entry->user);
    }
    pthread_mutex_unlock(&f.mutex);
}

void KC__log_writef(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    KC__log_writev(level, format, args);
    va_end(args);
}

} // extern "C"
