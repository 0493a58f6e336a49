/*
 * process_memory.h - the resident memory of a process (the test's own, or
 * a daemon it started), for tests that show a bound on what the code under
 * test keeps: the size now, and the highest size since the peak was last
 * reset.
 */
#ifndef TQ58_TEST_PROCESS_MEMORY_H
#define TQ58_TEST_PROCESS_MEMORY_H

#include <sys/types.h>

#include <fstream>
#include <string>

namespace process_memory_detail {
inline std::string proc_file(pid_t pid, const char *name)
{
    return (pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/" + name;
}
inline long status_kib(pid_t pid, const char *key)
{
    std::ifstream in(proc_file(pid, "status"));
    const std::string k = key;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, k.size(), k) == 0)
            return std::stol(line.substr(k.size()));
    return -1;
}
} // namespace process_memory_detail

/* Resident memory now, in KiB (-1 when unknown); pid 0 is this process. */
inline long resident_kib(pid_t pid = 0)
{
    return process_memory_detail::status_kib(pid, "VmRSS:");
}

/* The highest resident memory since reset_peak_resident, in KiB. */
inline long peak_resident_kib(pid_t pid = 0)
{
    return process_memory_detail::status_kib(pid, "VmHWM:");
}

/* The peak starts again from the resident memory of now. */
inline void reset_peak_resident(pid_t pid = 0)
{
    std::ofstream(process_memory_detail::proc_file(pid, "clear_refs")) << "5";
}

#endif
