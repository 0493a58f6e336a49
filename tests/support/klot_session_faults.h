/*
 * klot_session_faults.h - a session's thread refused to be made, for as
 * long as the object lives: the next `count` starts fail as pthread_create
 * fails when the process has no room for a thread; and script hosts'
 * starts held back until the test lets them go. Header-only; the test
 * sees the endpoint SDK's sources (klot_session_internal.h).
 */
#ifndef TQ58_TESTS_KLOT_SESSION_FAULTS_H
#define TQ58_TESTS_KLOT_SESSION_FAULTS_H

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "klot_session_internal.h"
#include "run_spawn.h"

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

/* While the object lives, each script host's start waits (on the thread
 * that starts it) until release(); held() counts the starts waiting. */
class HostStartsHeld {
public:
    HostStartsHeld()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().open = false;
        klot::host_spawner = hold;
    }
    ~HostStartsHeld()
    {
        release();
        klot::host_spawner = run_argv_spawn_passing;
    }
    HostStartsHeld(const HostStartsHeld &) = delete;
    HostStartsHeld &operator=(const HostStartsHeld &) = delete;
    void release()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().open = true;
        state().changed.notify_all();
    }
    int held()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().waiting;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = true;
        int waiting = 0;
    };
    static State &state()
    {
        static State s;
        return s;
    }
    static pid_t hold(const std::vector<std::string> &argv, int channel)
    {
        {
            std::unique_lock<std::mutex> lock(state().mutex);
            state().waiting++;
            state().changed.wait(lock, [] { return state().open; });
            state().waiting--;
        }
        return run_argv_spawn_passing(argv, channel);
    }
};

} // namespace klot_test

#endif
