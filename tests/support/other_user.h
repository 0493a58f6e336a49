/*
 * other_user.h - a child of the test that runs as another user (one of the
 * script hosts' users, which the test's namespaces map) and does what the
 * test asks of it, one request at a time: what code of another user on the
 * box could do beside the daemons.
 */
#ifndef TQ58_TESTS_OTHER_USER_H
#define TQ58_TESTS_OTHER_USER_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "wait_for.h"

class OtherUser {
public:
    /* `handle` runs in the child, as `uid` (group the same number, no
     * others), once for each request line; its result is the answer. */
    OtherUser(uid_t uid, std::function<std::string(const std::string &)> handle)
    {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0)
            return;
        if (pipe2(from, O_CLOEXEC) != 0) {
            close(to[0]);
            close(to[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(to[1]);
            close(from[0]);
            serve(to[0], from[1], uid, handle);
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        out_ = to[1];
        in_ = from[0];
        if (pid_ < 0)
            return;
        started_ = read_line() == "as " + std::to_string(uid);
    }
    ~OtherUser()
    {
        if (out_ >= 0)
            close(out_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (in_ >= 0)
            close(in_);
    }
    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    /* The child runs as the other user. */
    bool started() const { return started_; }
    /* The child's answer to one request; "" when it gave none. */
    std::string ask(const std::string &request)
    {
        std::string line = request + "\n";
        if (write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        return read_line();
    }

private:
    static void serve(int in, int out, uid_t uid, const std::function<std::string(const std::string &)> &handle)
    {
        signal(SIGPIPE, SIG_IGN);
        std::string hello = (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && getuid() == uid)
                                ? "as " + std::to_string(uid)
                                : "not as " + std::to_string(uid) + ": " + std::strerror(errno);
        if (!put(out, hello))
            return;
        std::string line;
        char c;
        while (read(in, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (!put(out, handle(line)))
                return;
            line.clear();
        }
    }
    static bool put(int fd, std::string line)
    {
        line += '\n';
        return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    std::string read_line()
    {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + k_event_bound;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{in_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (read(in_, &c, 1) != 1)
                return line;
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    bool started_ = false;
};

#endif
