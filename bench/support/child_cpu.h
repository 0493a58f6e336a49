/*
 * child_cpu.h - what a benchmark's child program costs: it runs argv (looked
 * up on PATH) with its standard output, and by choice its standard error,
 * into /dev/null, and returns the child's user plus system CPU seconds as
 * wait4 reports them, or -1 when it could not start or did not exit 0;
 * and what a running process's threads have cost.
 */
#ifndef TQ58_BENCH_CHILD_CPU_H
#define TQ58_BENCH_CHILD_CPU_H

#include <sys/types.h>

#include <string>
#include <vector>

double run_child(const std::vector<std::string> &args, bool quiet_stderr = true);

/* The time all threads of a running process have spent on a CPU, in
 * seconds: the scheduler's own account in /proc/PID/task/T/schedstat, exact
 * to the nanosecond (the tick-sampled utime and stime misjudge a thread
 * that wakes every few milliseconds). */
double threads_cpu_seconds(pid_t pid);

#endif
