/*
 * thread_state.h - whether a thread of this process sleeps: a test that
 * checks a wake-up first waits until the thread waits, so that what it
 * sends next must wake it rather than find it running.
 */
#ifndef TQ58_TEST_THREAD_STATE_H
#define TQ58_TEST_THREAD_STATE_H

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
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

#endif
