/*
 * run_argv.cc - the argument-vector runner: programs started with fork and
 * execvp, their arguments never seen by a shell.
 *
 * The child only does what is safe between fork and exec in a threaded
 * process (umask, open, fcntl, dup2, close_range, execvp, write, _exit). A failed
 * exec is reported back through a close-on-exec pipe, so the caller learns
 * errno as it would from posix_spawn.
 *
 * A helper handed a channel (run_argv_spawn_passing) is started often and
 * from a large process, so it is started by posix_spawn: the C library's
 * clone shares the caller's memory until the exec instead of copying its
 * page tables, and the caller's cost no longer grows with its size.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run_spawn.h"
#include "util.h"

namespace {

std::string log_text(const std::vector<std::string> &args, int hide_from)
{
    std::string text;
    for (size_t i = 0; i < args.size(); i++) {
        if (i)
            text += ' ';
        if (hide_from >= 0 && i >= static_cast<size_t>(hide_from))
            text += "<hidden>";
        else
            text += args[i];
    }
    return text;
}

[[noreturn]] void child_exec(char *const *argv, const argv_opts &opts, int out_fd, int err_pipe,
                             int pass_fd)
{
    if (opts.umask_bits >= 0)
        umask(static_cast<mode_t>(opts.umask_bits));
    int in_fd = open("/dev/null", O_RDONLY);
    if (in_fd >= 0 && in_fd != 0) {
        dup2(in_fd, 0);
        close(in_fd);
    }
    if (out_fd < 0)
        out_fd = open("/dev/null", O_WRONLY);
    if (out_fd >= 0 && out_fd != 1) {
        dup2(out_fd, 1);
        close(out_fd);
    }
    // only the three standard streams, the error pipe and the passed
    // descriptor go on
    int pass = pass_fd >= 0 ? fcntl(pass_fd, F_DUPFD_CLOEXEC, 5) : -1;
    int keep = err_pipe;
    if (keep != 3) {
        dup2(keep, 3);
        fcntl(3, F_SETFD, FD_CLOEXEC);
        keep = 3;
    }
    if (pass >= 0)
        dup2(pass, 4);
    close_range(pass >= 0 ? 5 : 4, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv);
    int e = errno;
    ssize_t w = write(keep, &e, sizeof e);
    (void)w;
    _exit(127);
}

/* Starts the program: its pid (the program's, or the short-lived parent of
 * a background program), or -1 with errno. With own_group the program leads
 * a process group of its own. */
pid_t start(const std::vector<std::string> &args, const argv_opts &opts, int out_fd,
            bool own_group = false, int pass_fd = -1)
{
    if (args.empty() || args[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    log_debug("run %s\n", log_text(args, opts.hide_from).c_str());
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(err_pipe[0]);
        close(err_pipe[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        close(err_pipe[0]);
        if (own_group)
            setpgid(0, 0);
        if (opts.background) {
            // the program's parent ends at once, so nobody has to collect it
            setsid();
            pid_t grandchild = fork();
            if (grandchild != 0)
                _exit(grandchild < 0 ? 127 : 0);
        }
        child_exec(argv.data(), opts, out_fd, err_pipe[1], pass_fd);
    }
    if (own_group)
        setpgid(pid, pid); // also here: the caller may signal the group at once
    close(err_pipe[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(err_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = child_errno;
        return -1;
    }
    return pid;
}

/* start with the program's standard output in opts.out_path (created or
 * truncated, 0600) when one is named: its pid, or -1 with errno. */
pid_t start_to_file(const std::vector<std::string> &args, const argv_opts &opts, bool own_group)
{
    int out_fd = -1;
    if (opts.out_path) {
        out_fd = open(opts.out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0)
            return -1;
    }
    pid_t pid = start(args, opts, out_fd, own_group);
    int e = errno;
    if (out_fd >= 0)
        close(out_fd);
    errno = e;
    return pid;
}

/* start, waited for, with the program's standard output into a new pipe:
 * its pid with the pipe's reading end in *read_fd, or -1 with errno. */
pid_t start_piped(const std::vector<std::string> &args, const argv_opts &opts, int *read_fd,
                  bool own_group = false)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    argv_opts o = opts;
    o.background = false;
    o.out_path = nullptr;
    pid_t pid = start(args, o, fds[1], own_group);
    int e = errno;
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        errno = e;
        return -1;
    }
    *read_fd = fds[0];
    return pid;
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

int run_argv(const std::vector<std::string> &args, const argv_opts &opts)
{
    pid_t pid = start_to_file(args, opts, false);
    if (pid < 0)
        return -1;
    int status = wait_for(pid);
    return opts.background && status != -1 ? 0 : status;
}

int run_argv_read_lines(const std::vector<std::string> &args, size_t max_line,
                        int (*fn)(const char *line, void *arg), void *arg, const argv_opts &opts)
{
    if (max_line < 2) {
        errno = EINVAL;
        return -1;
    }
    int from = -1;
    pid_t pid = start_piped(args, opts, &from);
    if (pid < 0)
        return -1;
    FILE *out = fdopen(from, "r");
    if (!out) {
        close(from);
    } else {
        std::vector<char> line(max_line);
        bool stop = false;
        while (fgets(line.data(), static_cast<int>(max_line), out)) {
            if (stop)
                continue; // drained, so that the program never blocks on a full pipe
            size_t len = strlen(line.data());
            while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
                line[--len] = '\0';
            if (fn && fn(line.data(), arg))
                stop = true;
        }
        fclose(out);
    }
    return wait_for(pid);
}

int run_argv_output(const std::vector<std::string> &args, std::string *out, size_t max_bytes,
                    const argv_opts &opts)
{
    if (out)
        out->clear();
    int from = -1;
    pid_t pid = start_piped(args, opts, &from);
    if (pid < 0)
        return -1;
    char buf[1024];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out && out->size() < max_bytes)
            out->append(buf, std::min(static_cast<size_t>(n), max_bytes - out->size()));
    }
    close(from);
    return wait_for(pid);
}

pid_t run_argv_spawn(const std::vector<std::string> &args, const argv_opts &opts)
{
    argv_opts o = opts;
    o.background = false;
    return start_to_file(args, o, true);
}

pid_t run_argv_spawn_piped(const std::vector<std::string> &args, int *read_fd, const argv_opts &opts)
{
    return start_piped(args, opts, read_fd, true);
}

pid_t run_argv_spawn_passing(const std::vector<std::string> &args, int fd)
{
    if (args.empty() || args[0].empty() || fd < 0) {
        errno = EINVAL;
        return -1;
    }
    log_debug("run %s\n", log_text(args, -1).c_str());
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    /* The passed descriptor is copied above the ones the program gets
     * first, so that the copy to 4 never meets it (nor clears the
     * close-on-exec of what happens to be 4 already). */
    int pass = fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (pass < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int r = posix_spawn_file_actions_init(&actions);
    if (r != 0) {
        close(pass);
        errno = r;
        return -1;
    }
    r = posix_spawnattr_init(&attr);
    if (r != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(pass);
        errno = r;
        return -1;
    }
    /* standard input and output /dev/null, standard error as it is, the
     * channel as 4; nothing else goes on (3 too: a descriptor of the
     * caller's without close-on-exec there would) */
    sigset_t none, piped;
    sigemptyset(&none);
    sigemptyset(&piped);
    sigaddset(&piped, SIGPIPE);
    if ((r = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) == 0 &&
        (r = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) == 0 &&
        (r = posix_spawn_file_actions_adddup2(&actions, pass, 4)) == 0 &&
        (r = posix_spawn_file_actions_addclose(&actions, 3)) == 0 &&
        (r = posix_spawn_file_actions_addclosefrom_np(&actions, 5)) == 0 &&
        (r = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                 POSIX_SPAWN_SETSIGMASK)) == 0 &&
        (r = posix_spawnattr_setsigdefault(&attr, &piped)) == 0)
        r = posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    if (r == 0)
        r = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(pass);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return pid;
}

int run_argv_ok(int wait_status)
{
    return wait_status != -1 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 ? 1 : 0;
}
