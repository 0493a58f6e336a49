/*
 * host_start_bench.cc - what one start of the script host costs the
 * daemon that starts it, by the daemon's size.
 *
 * The starting process first holds N MiB of touched memory (0, 64, 256: a
 * daemon's heap, decoders and rings), then starts klot-script-host with
 * one end of a socket pair as its channel and the other end closed, so the
 * host reads the end of its channel at once and exits; it is reaped before
 * the next start. Two ways in the same run: a plain fork and exec (the
 * child copies the starter's page tables and faults its written pages
 * until the exec) and util's spawn runner (posix_spawn: the child shares
 * the starter's memory until the exec).
 *
 * Counters per start: parent_cpu_ms (the starter's own CPU, user and
 * system, from getrusage(RUSAGE_SELF)), child_cpu_ms (the reaped host's,
 * RUSAGE_CHILDREN: its start, its exit and the copy's faults), total_cpu_ms
 * (both) and wall time.
 *
 *   build-bench/bench/endpoint/bench_host_start
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "run_spawn.h"

namespace {

double cpu_ms(int who)
{
    rusage r{};
    getrusage(who, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

/* The start as a daemon made it with fork: the child puts the channel at
 * 4, closes the rest and execs. */
pid_t fork_start(const std::string &program, int fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDWR);
        dup2(in, 0);
        dup2(in, 1);
        dup2(fd, 4);
        close_range(5, ~0U, 0);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

void BM_HostStart(benchmark::State &state)
{
    const size_t mib = static_cast<size_t>(state.range(0));
    const bool spawned = state.range(1) != 0;
    const std::string program = KLOT_SCRIPT_HOST;
    /* (touched page by page, so that every page is mapped and resident) */
    std::vector<char> held(mib << 20);
    for (size_t i = 0; i < held.size(); i += 4096)
        held[i] = static_cast<char>(i);
    benchmark::DoNotOptimize(held.data());

    double parent = 0, child = 0;
    for (auto _ : state) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        double p0 = cpu_ms(RUSAGE_SELF), c0 = cpu_ms(RUSAGE_CHILDREN);
        pid_t pid = spawned ? run_argv_spawn_passing({program}, pair[1]) : fork_start(program, pair[1]);
        close(pair[1]);
        double p1 = cpu_ms(RUSAGE_SELF);
        close(pair[0]);
        if (pid < 0) {
            state.SkipWithError(strerror(errno));
            return;
        }
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        parent += p1 - p0;
        child += cpu_ms(RUSAGE_CHILDREN) - c0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["parent_cpu_ms"] = parent / n;
    state.counters["child_cpu_ms"] = child / n;
    state.counters["total_cpu_ms"] = (parent + child) / n;
    state.SetLabel(spawned ? "spawn runner" : "fork and exec");
}

} // namespace

BENCHMARK(BM_HostStart)
    ->ArgNames({"MiB", "spawn"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
