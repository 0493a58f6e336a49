/*
 * klot_session_faults.h - a session's thread refused to be made, for as
 * long as the object lives: the next `count` starts fail as pthread_create
 * fails when the process has no room for a thread. Header-only; the test
 * sees the endpoint SDK's sources (klot_session_internal.h).
 */
#ifndef TQ58_TESTS_KLOT_SESSION_FAULTS_H
#define TQ58_TESTS_KLOT_SESSION_FAULTS_H

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "klot_session_internal.h"

namespace klot_test {

class ThreadsRefused {
public:
    explicit ThreadsRefused(int count)
    {
        left() = count;
        klot::session_thread_starter = refuse;
    }
    ~ThreadsRefused() { klot::session_thread_starter = pthread_create; }
    ThreadsRefused(const ThreadsRefused &) = delete;
    ThreadsRefused &operator=(const ThreadsRefused &) = delete;
    /* The refusals still to come. */
    static int remaining() { return left().load(); }

private:
    static std::atomic<int> &left()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static int refuse(pthread_t *thread, const pthread_attr_t *attr, void *(*run)(void *), void *arg)
    {
        int n = left().load();
        while (n > 0 && !left().compare_exchange_weak(n, n - 1)) {
        }
        if (n > 0)
            return EAGAIN;
        return pthread_create(thread, attr, run, arg);
    }
};

} // namespace klot_test

#endif
