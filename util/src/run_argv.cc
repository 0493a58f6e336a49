/*
 * run_argv.cc - the argument-vector runners: posix_spawnp with standard
 * input from /dev/null, output through a pipe when it is read.
 */
#include "run_argv.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char **environ;

namespace {

/* Starts args with stdin from /dev/null and, when out_fd >= 0, stdout on
 * it: the child's pid or -1. */
pid_t spawn(const std::vector<std::string> &args, int out_fd, int close_fd)
{
    if (args.empty() || args[0].empty())
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (close_fd >= 0)
        posix_spawn_file_actions_addclose(&actions, close_fd);
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

int argv_run(const std::vector<std::string> &args)
{
    pid_t pid = spawn(args, -1, -1);
    return pid < 0 ? -1 : wait_child(pid);
}

int argv_read_lines(const std::vector<std::string> &args, size_t max_line,
                    int (*fn)(const char *line, void *arg), void *arg)
{
    if (max_line < 2)
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = spawn(args, fds[1], fds[0]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    FILE *out = fdopen(fds[0], "r");
    if (!out) {
        close(fds[0]);
    } else {
        std::vector<char> line(max_line);
        bool stop = false;
        while (fgets(line.data(), static_cast<int>(max_line), out)) {
            if (stop)
                continue; /* drain, so that the child never blocks on a full pipe */
            size_t len = strlen(line.data());
            while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
                line[--len] = '\0';
            if (fn && fn(line.data(), arg))
                stop = true;
        }
        fclose(out);
    }
    return wait_child(pid);
}

int argv_start(const std::vector<std::string> &args)
{
    pid_t pid = spawn(args, -1, -1);
    if (pid < 0)
        return -1;
    try {
        std::thread([pid] { wait_child(pid); }).detach();
    } catch (...) {
        /* No thread: the child is left to the process's own reaping. */
    }
    return static_cast<int>(pid);
}
