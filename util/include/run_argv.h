/*
 * run_argv.h - running a program with an argument vector, no shell: for
 * commands that carry outside text (an address, a quality, a path), which
 * then reaches the program as one word and is never parsed by sh.
 *
 * The program is found on PATH; its standard input is /dev/null.
 */
#ifndef TQ58_RUN_ARGV_H
#define TQ58_RUN_ARGV_H

#include <cstddef>
#include <string>
#include <vector>

/* Runs args and waits for it: its wait status, or -1 when it cannot be
 * started. Its output goes where the caller's goes. */
int argv_run(const std::vector<std::string> &args);

/* Runs args and hands every line of its standard output (line end removed,
 * at most max_line - 1 characters a piece) to fn until fn returns non-zero;
 * the rest is drained. Its wait status, or -1 when it cannot be started. */
int argv_read_lines(const std::vector<std::string> &args, size_t max_line,
                    int (*fn)(const char *line, void *arg), void *arg);

/* Starts args without waiting; a thread of its own reaps it when it ends.
 * Its process id, or -1 when it cannot be started. */
int argv_start(const std::vector<std::string> &args);

#endif
