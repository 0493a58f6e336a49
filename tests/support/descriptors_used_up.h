/*
 * descriptors_used_up.h - the test process's descriptors used up but a
 * few, for as long as the object lives (the soft limit lowered first, so
 * the filling stays short; the fillers close on exec, so a child the test
 * starts meanwhile has its own); or the soft limit held below what is
 * open. Header-only.
 */
#ifndef TQ58_TESTS_DESCRIPTORS_USED_UP_H
#define TQ58_TESTS_DESCRIPTORS_USED_UP_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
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

/* What other threads let go of while the descriptors are used up, taken
 * at once at each take(), as by the rest of a process at its limit; closed
 * with the object (made after the UsedUp, so it goes first). */
class FreedTaken {
public:
    FreedTaken() = default;
    ~FreedTaken()
    {
        for (int fd : held_)
            close(fd);
    }
    FreedTaken(const FreedTaken &) = delete;
    FreedTaken &operator=(const FreedTaken &) = delete;

    void take()
    {
        for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;)
            held_.push_back(fd);
    }

private:
    std::vector<int> held_;
};

/* The process at its descriptor limit for as long as the object lives: the
 * soft limit lowered to `limit` (at most what is open), so that no
 * descriptor can be opened and no wait on more than `limit` descriptors
 * made; a thread of the process meets EMFILE (and poll EINVAL) as it would
 * beside a full table. */
class LimitHeld {
public:
    explicit LimitHeld(rlim_t limit = 0)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LimitHeld() { setrlimit(RLIMIT_NOFILE, &saved_); }
    LimitHeld(const LimitHeld &) = delete;
    LimitHeld &operator=(const LimitHeld &) = delete;

private:
    rlimit saved_{};
};

/* The descriptors of this process open on a file of that name (as
 * /proc/self/fd links it: a queue by its name); read without opening a
 * descriptor, so also while a LimitHeld lives. */
inline int open_on(const std::string &target)
{
    int n = 0;
    char link[64];
    char to[256];
    for (int fd = 0; fd < 4096; fd++) {
        if (fcntl(fd, F_GETFD) == -1)
            continue;
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, to, sizeof to - 1);
        n += len >= 0 && std::string(to, static_cast<size_t>(len)) == target;
    }
    return n;
}

} // namespace descriptors

#endif
