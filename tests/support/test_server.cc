/*
 * test_server.cc - the tests' own server programs.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "wait_for.h"

using namespace std::chrono_literals;

// Runs a server program as a child process and ends it by its pid. The constructor forks and
// executes the program, then polls port_answers until a TCP connection succeeds or 20 seconds
// pass; stop, which the destructor also calls, kills and reaps the child.
bool port_answers(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::vector<std::string> TestServer::http_dir(const std::string &dir, const char *ip, int port)
{
    return {"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", ip, "--directory", dir};
}

TestServer::TestServer(const std::vector<std::string> &argv, const char *ip, int port)
{
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    // execv finds the end of the arguments by this null. The array is built before the fork, so
    // the child allocates nothing.
    a.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        execv(a[0], a.data());
        _exit(127);
    }
    if (pid_ > 0)
        ok_ = wait_for([ip, port] { return port_answers(ip, port); }, 20s, 50ms);
}

void TestServer::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Lets the destructor run after an explicit stop without signalling a pid that may be
        // reused.
        pid_ = -1;
    }
}
