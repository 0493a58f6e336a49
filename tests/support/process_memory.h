/*
 * process_memory.h - the resident memory of the test's own process, for
 * tests that show a bound on what the code under test keeps: the size now,
 * and the highest size since the peak was last reset.
 */
#ifndef TQ58_TEST_PROCESS_MEMORY_H
#define TQ58_TEST_PROCESS_MEMORY_H

#include <fstream>
#include <string>

namespace process_memory_detail {
inline long status_kib(const char *key)
{
    std::ifstream in("/proc/self/status");
    const std::string k = key;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, k.size(), k) == 0)
            return std::stol(line.substr(k.size()));
    return -1;
}
} // namespace process_memory_detail

/* Resident memory now, in KiB (-1 when unknown). */
inline long resident_kib()
{
    return process_memory_detail::status_kib("VmRSS:");
}

/* The highest resident memory since reset_peak_resident, in KiB. */
inline long peak_resident_kib()
{
    return process_memory_detail::status_kib("VmHWM:");
}

/* The peak starts again from the resident memory of now. */
inline void reset_peak_resident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

#endif
