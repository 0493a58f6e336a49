/*
 * run_argv.h - the short names of util's argument-vector runner (util.h)
 * that the Bluetooth modules use: a program run with its arguments as they
 * are, no shell, so an address, a quality or a path reaches it as one word
 * and is never parsed by sh. The program is found on PATH; its standard
 * input is /dev/null.
 */
#ifndef TQ58_RUN_ARGV_H
#define TQ58_RUN_ARGV_H

#include <cstddef>
#include <string>
#include <vector>

#include "util.h"

/* Runs args and waits for it: its wait status, or -1 when it cannot be
 * started. Its output is discarded. */
inline int argv_run(const std::vector<std::string> &args)
{
    return run_argv(args);
}

/* Runs args and hands every line of its standard output (line end removed,
 * at most max_line - 1 characters a piece) to fn until fn returns non-zero;
 * the rest is drained. Its wait status, or -1 when it cannot be started. */
inline int argv_read_lines(const std::vector<std::string> &args, size_t max_line,
                           int (*fn)(const char *line, void *arg), void *arg)
{
    return run_argv_read_lines(args, max_line, fn, arg);
}

/* Starts args without waiting (nothing is left to reap): 0, or -1 when it
 * cannot be started. */
inline int argv_start(const std::vector<std::string> &args)
{
    argv_opts opts;
    opts.background = true;
    return run_argv(args, opts);
}

#endif
