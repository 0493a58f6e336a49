/*
 * test_server.h - a server program of the test's own (python3's http.server
 * over a folder, or a script that misbehaves on purpose) on an address of
 * the test's network: started, waited for until its port answers, and ended
 * by its pid when the object goes.
 */
#ifndef TQ58_TEST_TEST_SERVER_H
#define TQ58_TEST_TEST_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

/* True when a TCP connection to ip:port is accepted. */
bool port_answers(const char *ip, int port);

class TestServer {
public:
    /* Runs argv (a path, not looked up; standard error to /dev/null) and
     * waits up to 20 s for ip:port to answer. */
    TestServer(const std::vector<std::string> &argv, const char *ip, int port);
    /* python3's http.server serving dir on ip:port. */
    static std::vector<std::string> http_dir(const std::string &dir, const char *ip, int port);
    ~TestServer() { stop(); }
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    void stop();
    /* The port answered in time. */
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

#endif
