/*
 * script_hosts.h - the script hosts a test's endpoint started: the
 * children of this process whose program is the built host or one of the
 * tests' hostile stand-ins for it, and the wait for a new one.
 */
#ifndef TQ58_TESTS_SCRIPT_HOSTS_H
#define TQ58_TESTS_SCRIPT_HOSTS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "wait_for.h"

/* The children of this process that are script hosts (the built one, or
 * the test's hostile one). */
inline std::vector<pid_t> hosts()
{
    std::vector<pid_t> out;
    /* Opened with open(), which the thread sanitizer takes as the making
     * of the descriptor here: the event loop's library closes its sockets
     * by a raw system call the sanitizer does not see, so a number the
     * loop thread's accept had, reused by opendir, would still count as
     * that thread's at the closedir. */
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return out;
    }
    pid_t self = getpid();
    while (dirent *e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
            continue;
        if (ppid == self && (comm.rfind("klot-script-hos", 0) == 0 || comm.rfind("hostile_script_", 0) == 0 ||
                            comm.rfind("walled_hostile_", 0) == 0))
            out.push_back(pid);
    }
    closedir(d);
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
