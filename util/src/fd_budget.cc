/*
 * fd_budget.cc - sets the player daemon's soft limit of descriptors to the
 * one its budget is made for.
 */
#include "fd_budget.h"

#include <sys/resource.h>

namespace fd_budget {

int apply_soft_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return -1;
    rlim_t want = static_cast<rlim_t>(k_soft_limit);
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want)
        want = r.rlim_max;
    if (r.rlim_cur != want) {
        r.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            return -1;
    }
    return static_cast<int>(want);
}

} // namespace fd_budget
