/*
 * script_hosts.h - the script hosts a test's endpoint started: the
 * children of this process whose program is the built host or one of the
 * tests' hostile stand-ins for it, and the wait for a new one.
 */
#ifndef TQ58_TESTS_SCRIPT_HOSTS_H
#define TQ58_TESTS_SCRIPT_HOSTS_H

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "process_list.h"
#include "wait_for.h"

/* The children of this process that are script hosts (the built one, or
 * the test's hostile one). */
inline std::vector<pid_t> hosts()
{
    std::vector<pid_t> out;
    const pid_t self = getpid();
    for (const ProcessStat &p : process_list())
        if (p.parent == self && (p.name.rfind("klot-script-hos", 0) == 0 || p.name.rfind("hostile_script_", 0) == 0 ||
                                 p.name.rfind("walled_hostile_", 0) == 0))
            out.push_back(p.pid);
    return out;
}

/* Waits until a host runs beside those known; its pid (0 when none came
 * within the wait's bound). */
inline pid_t new_host(const std::vector<pid_t> &known = {})
{
    pid_t pid = 0;
    wait_for([&] {
        for (pid_t h : hosts())
            if (std::find(known.begin(), known.end(), h) == known.end())
                pid = h;
        return pid != 0;
    });
    return pid;
}

#endif
