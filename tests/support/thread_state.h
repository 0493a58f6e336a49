/*
 * thread_state.h - whether a thread of this process sleeps, and where: a
 * test that checks a wake-up first waits until the thread waits, so that
 * what it sends next must wake it rather than find it running.
 */
#ifndef TQ58_TEST_THREAD_STATE_H
#define TQ58_TEST_THREAD_STATE_H

#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>

/* The calling thread's id, as /proc/self/task names it. */
inline int current_thread_id()
{
    return static_cast<int>(syscall(SYS_gettid));
}

/* True while the thread is asleep (state S: in a wait or a blocking call). */
inline bool thread_asleep(int tid)
{
    if (tid <= 0)
        return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

/* The kernel function the thread sleeps in, as /proc names it
 * ("hrtimer_nanosleep", a "futex_..." wait, "do_sys_poll", ...); "" or "0"
 * while it runs. */
inline std::string thread_wait_channel(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    return channel;
}

/* True while the thread sleeps on a futex (a condition variable's wait), not
 * in a timed sleep, a poll or a read. */
inline bool thread_in_futex_wait(int tid)
{
    return thread_asleep(tid) && thread_wait_channel(tid).rfind("futex", 0) == 0;
}

/* The ids of this process's threads named `name` (as the kernel keeps it:
 * at most 15 characters). */
inline std::set<int> threads_named(const std::string &name)
{
    const std::string comm = name.substr(0, 15);
    std::set<int> found;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            if (e->d_name[0] != '.' && std::getline(in, line) && line == comm)
                found.insert(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return found;
}

/* The id of this process's thread named `name`; 0 when there is none. */
inline int thread_named(const std::string &name)
{
    const std::set<int> found = threads_named(name);
    return found.empty() ? 0 : *found.rbegin();
}

/* The ids of this process's threads now. */
inline std::set<int> thread_ids()
{
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

/* How many of this process's threads were not there in `before`. A thread
 * of an earlier case that is still leaving (a joined thread lingers in the
 * task list for a moment, longer under the emulator) is in `before` and
 * counts for nothing, whether it has gone by now or not. */
inline size_t threads_not_in(const std::set<int> &before)
{
    size_t n = 0;
    for (int id : thread_ids())
        n += before.count(id) == 0;
    return n;
}

/* What each thread of this process has waited on a run queue so far (ns,
 * from /proc/self/task/TID/schedstat): time it was ready but not running. */
inline std::map<int, long long> threads_run_delay()
{
    std::map<int, long long> delays;
    for (int id : thread_ids()) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
        long long on_cpu = 0, waited = 0;
        if (in >> on_cpu >> waited)
            delays[id] = waited;
    }
    return delays;
}

/* How long this process's threads, together, have waited on a run queue
 * since `before` (threads born since count whole): a time the product's
 * threads could not run, which a crowded machine adds to any delay measured
 * between two of their events. Never less than what a thread that took part
 * waited, so a bound checked after taking it off cannot fail for load. */
inline std::chrono::nanoseconds run_delay_since(const std::map<int, long long> &before)
{
    long long sum = 0;
    for (const auto &[id, waited] : threads_run_delay()) {
        auto was = before.find(id);
        sum += waited - (was == before.end() ? 0 : was->second);
    }
    return std::chrono::nanoseconds(sum);
}

#endif
