/*
 * process_memory.h - the resident memory of a process (the test's own, or
 * a daemon it started), for tests that show a bound on what the code under
 * test keeps: the size now, and the highest size since the peak was last
 * reset.
 */
#ifndef TQ58_TEST_PROCESS_MEMORY_H
#define TQ58_TEST_PROCESS_MEMORY_H

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

/* The program's own resident memory, in KiB (-1 when unknown): what to
 * compare with a rest taken the same way when a test shows that memory is
 * given back. On the host it is resident_kib. Under the emulator
 * (tests/run-emulated sets QEMU_LD_PREFIX) the process also holds the
 * emulator's own memory, whose cache of translated code grows with every
 * path the program takes for the first time and is never given back; so
 * only the mappings inside the 32-bit program's address space count.
 * qemu-user places that space at the foot of the host's (a guest base of
 * 0): the program's libraries from the library root must be found there,
 * or the answer is -1. */
inline long program_resident_kib(pid_t pid = 0)
{
    const char *root = std::getenv("QEMU_LD_PREFIX");
    if (!root || !*root)
        return resident_kib(pid);
    std::ifstream in(process_memory_detail::proc_file(pid, "smaps"));
    const unsigned long long space = 1ULL << 32;
    bool inside = false, libraries_inside = false;
    long kib = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && line.find_first_not_of("0123456789abcdef") == dash) {
            inside = std::strtoull(line.c_str(), nullptr, 16) < space;
            if (inside && line.find(root) != std::string::npos)
                libraries_inside = true;
        } else if (inside && line.compare(0, 4, "Rss:") == 0) {
            kib += std::stol(line.substr(4));
        }
    }
    return libraries_inside ? kib : -1;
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

/* The highest resident memory of a process (pid 0: this one) held for
 * more than a moment, in KiB: sampled every millisecond from the
 * construction to stop(). What a fault keeps (a body never freed, no
 * budget at all) stays for seconds and is seen; the kernel's high-water
 * mark (peak_resident_kib) also keeps moments that no sample a millisecond
 * apart sees (threads' buffers allocated and freed within a moment, more of
 * them at once the more the machine delays their threads), so a bound on
 * it would measure the machine's load as much as the code. With
 * `program_only` it samples program_resident_kib (every `every_ms`: the
 * mappings are read whole each time), for a bound that holds under the
 * emulator too. */
class ResidentPeak {
public:
    explicit ResidentPeak(pid_t pid = 0, bool program_only = false, int every_ms = 1)
        : pid_(pid), program_only_(program_only), peak_(sample()), thread_([this, every_ms] {
              while (!stop_.load()) {
                  const long now = sample();
                  peak_.store(std::max(peak_.load(), now));
                  std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
              }
          })
    {
    }
    ResidentPeak(const ResidentPeak &) = delete;
    ResidentPeak &operator=(const ResidentPeak &) = delete;
    ~ResidentPeak() { stop(); }

    /* Ends the sampling (once a last sample is taken); the peak. */
    long stop()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            peak_.store(std::max(peak_.load(), sample()));
        }
        return peak_.load();
    }

private:
    long sample() const { return program_only_ ? program_resident_kib(pid_) : resident_kib(pid_); }

    pid_t pid_;
    bool program_only_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_;
    std::thread thread_;
};

#endif
