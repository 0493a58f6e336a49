/*
 * process_list.h - the processes /proc shows a test, each as its stat
 * line tells it.
 */
#ifndef TQ58_TESTS_PROCESS_LIST_H
#define TQ58_TESTS_PROCESS_LIST_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

struct ProcessStat {
    pid_t pid = 0;
    std::string name; /* its command name, as the kernel keeps it */
    char state = 0;   /* 'R', 'S', 'Z', ... */
    pid_t parent = 0;
    pid_t group = 0; /* its process group */
};

/* Every process /proc shows; none when it cannot be read (*readable then
 * false, where asked). */
inline std::vector<ProcessStat> process_list(bool *readable = nullptr)
{
    std::vector<ProcessStat> out;
    /* Opened with open(), which the thread sanitizer takes as the making
     * of the descriptor here: the event loop's library closes its sockets
     * by a raw system call the sanitizer does not see, so a number the
     * loop thread's accept had, reused by opendir, would still count as
     * that thread's at the closedir. */
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (readable)
        *readable = d != nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return out;
    }
    while (dirent *e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const size_t open_at = line.find('(');
        const size_t close_at = line.rfind(')');
        if (open_at == std::string::npos || close_at == std::string::npos || close_at < open_at)
            continue;
        ProcessStat p;
        p.pid = pid;
        p.name = line.substr(open_at + 1, close_at - open_at - 1);
        int parent = 0, group = 0;
        if (sscanf(line.c_str() + close_at + 1, " %c %d %d", &p.state, &parent, &group) != 3)
            continue;
        p.parent = static_cast<pid_t>(parent);
        p.group = static_cast<pid_t>(group);
        out.push_back(std::move(p));
    }
    closedir(d);
    return out;
}

/* The processor time the process has used so far, its own and the
 * kernel's for it, in seconds; -1 when it cannot be read. */
inline double process_cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    const size_t close_at = line.rfind(')');
    unsigned long user = 0, system = 0;
    /* (after the name: state, parent, group, session, terminal, its group,
     * flags, four counts of faults, then the two times in clock ticks) */
    if (close_at == std::string::npos ||
        sscanf(line.c_str() + close_at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
               &system) != 2)
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

#endif
