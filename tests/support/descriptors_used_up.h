/*
 * descriptors_used_up.h - the test process's descriptors used up but a
 * few, for as long as the object lives (the soft limit lowered first, so
 * the filling stays short; the fillers close on exec, so a child the test
 * starts meanwhile has its own). Header-only.
 */
#ifndef TQ58_TESTS_DESCRIPTORS_USED_UP_H
#define TQ58_TESTS_DESCRIPTORS_USED_UP_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "wait_for.h"

namespace descriptors {

/* The descriptors open in this process (below 4096). */
inline int open_count()
{
    int n = 0;
    for (int fd = 0; fd < 4096; fd++)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

/* The count once the process has settled (threads of sessions let go
 * close their descriptors on their own): unchanged for a second; -1 when
 * it never settles. */
inline int settled_count()
{
    int rest = -1;
    bool settled = wait_for([&] {
        rest = open_count();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return open_count() == rest;
    });
    return settled ? rest : -1;
}

class UsedUp {
public:
    explicit UsedUp(int left)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open_count() + 256);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;)
            held_.push_back(fd);
        for (int i = 0; i < left && !held_.empty(); i++) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~UsedUp()
    {
        for (int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    UsedUp(const UsedUp &) = delete;
    UsedUp &operator=(const UsedUp &) = delete;

private:
    rlimit saved_{};
    std::vector<int> held_;
};

} // namespace descriptors

#endif
