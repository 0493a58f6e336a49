/*
 * socket_memory.h - what the kernel holds for sockets, for tests and
 * benchmarks that bound it:
 *   - tcp_queued_bytes(): the bytes queued in the TCP sockets of this
 *     network namespace, sent and not yet acknowledged plus received and
 *     not yet read (tx_queue and rx_queue of /proc/net/tcp and tcp6);
 *     a test in a namespace of its own sees only its own sockets;
 *   - sockstat_tcp_kib(): the kernel's TCP memory ("TCP: ... mem" of
 *     /proc/net/sockstat, pages), which on this kernel counts every
 *     namespace: a figure for benchmarks on a quiet machine.
 * Header-only.
 */
#ifndef TQ58_TESTS_SOCKET_MEMORY_H
#define TQ58_TESTS_SOCKET_MEMORY_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline long tcp_queued_bytes()
{
    long total = 0;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line); /* (the heading) */
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues))
                continue;
            size_t colon = queues.find(':');
            if (colon == std::string::npos)
                continue;
            total += strtol(queues.substr(0, colon).c_str(), nullptr, 16);
            total += strtol(queues.substr(colon + 1).c_str(), nullptr, 16);
        }
    }
    return total;
}

inline long sockstat_tcp_kib()
{
    std::ifstream in("/proc/net/sockstat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("TCP:", 0) != 0)
            continue;
        size_t at = line.find(" mem ");
        if (at == std::string::npos)
            return -1;
        return strtol(line.c_str() + at + 5, nullptr, 10) * (sysconf(_SC_PAGESIZE) / 1024);
    }
    return -1;
}

#endif
