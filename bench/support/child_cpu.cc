/*
 * child_cpu.cc - a child program's CPU seconds, for the benchmarks.
 */
#include "child_cpu.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

// Measures CPU time in two ways: from the kernel's usage record when a spawned child is reaped,
// and from per-thread counters while a process runs. The two share no state. The first reports
// failure as -1; the second skips what it cannot read.
extern char **environ;

double run_child(const std::vector<std::string> &args, bool quiet_stderr)
{
    if (args.empty())
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (quiet_stderr)
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    // The pointers borrow the strings of args, so args must stay unchanged until the spawn
    // returns.
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    auto secs = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double threads_cpu_seconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty range, hence 0, not an exception.
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "schedstat");
        unsigned long long ns = 0;
        // A thread that has exited adds nothing, so a later total can be lower.
        if (in >> ns)
            total += static_cast<double>(ns) / 1e9;
    }
    return total;
}
