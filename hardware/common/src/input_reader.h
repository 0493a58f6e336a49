/*
 * input_reader.h - what the key and IR readers share: finding and opening
 * an input device by name and a thread that reads its 16-byte records and
 * hands each to the reader's filter.
 */
#ifndef TQ58_INPUT_READER_H
#define TQ58_INPUT_READER_H

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "input_event.h"

class InputReader {
public:
    using Filter = void (*)(const input_event32_t &ev);

    /* Finds the device whose name contains `name`, opens it and starts
     * `body` (the thread's start routine, which calls run()). 0 or -1. */
    int start(const char *name, void *(*body)(void *));
    /* Stop flag, wake-up, join, close: the close result, -1 when not started. */
    int stop();
    /* The thread body: names the thread, then reads until stopped or until
     * the device is gone. */
    void run(const char *thread_name, Filter filter);

private:
    void wait_a_little();

    std::mutex lock_;          /* start and stop */
    int fd_ = -1;
    int wake_fd_ = -1;
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<int> stop_{0};
    std::atomic<bool> ended_{false};
};

#endif
