/*
 * run_spawn.h - util's argument-vector runner handing a started program one
 * descriptor beside its standard streams: a channel to a helper program
 * that the caller talks to, watches and ends itself.
 */
#ifndef TQ58_RUN_SPAWN_H
#define TQ58_RUN_SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

/* run_argv_spawn (a session of its own, so a process group of its own and
 * no controlling terminal; standard input and output /dev/null, collected
 * by the caller with waitpid) with fd as the
 * program's descriptor 4, started by posix_spawn: the caller's address
 * space is never copied, so a start costs the same from a large daemon.
 * Its pid, or -1 with errno (a program that cannot be executed too). */
pid_t run_argv_spawn_passing(const std::vector<std::string> &args, int fd);

#endif
