/*
 * http_test_server.h - a small HTTP server of the test's own on loopback,
 * for what a real server would not do on demand: every request gets the
 * answer of the server's mode (a file with or without byte ranges, a raw
 * reply, a redirect, nothing at all), connections are served side by side
 * or one at a time, and the requests are kept for the test to read.
 */
#ifndef TQ58_TEST_HTTP_TEST_SERVER_H
#define TQ58_TEST_HTTP_TEST_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpTestServer {
public:
    enum class Mode {
        Serve,    /* the body as a file, from the offset a Range asks for (206) */
        NoRanges, /* the body as a file, whole (200) whatever the Range */
        Stall,    /* the head and the first 256 KiB of the body, then nothing */
        Reply,    /* the body as the raw reply; an empty body closes unanswered */
        Silent,   /* takes the request and answers nothing */
        Redirect, /* 302 to the body as Location */
    };
    struct Options {
        /* Answers the next connection only once the client has closed this
         * one (as a server busy with a stream that stays open); its request
         * is read and kept at once all the same. Otherwise each connection
         * is answered and closed as it comes. */
        bool one_at_a_time = false;
    };

    HttpTestServer(Mode mode, std::string body) : HttpTestServer(mode, std::move(body), Options()) {}
    HttpTestServer(Mode mode, std::string body, Options options);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    /* 0 when the server could not listen. */
    int port() const { return port_; }
    /* http://127.0.0.1:port/path ("/" added before a path without it). */
    std::string url(const std::string &path) const;
    /* The head of the n-th request (from 0) once it is in; "" when it has
     * not come within the bound. */
    std::string request(size_t n = 0,
                        std::chrono::milliseconds bound = std::chrono::seconds(20));
    /* The heads of the requests in so far. */
    std::vector<std::string> requests();
    /* How many of them hold `text`. */
    size_t requests_with(const std::string &text);

private:
    void accept_loop();
    /* Reads, keeps and answers one connection. */
    void answer(int c);
    void send_file(int c, const std::string &req);

    Mode mode_;
    std::string body_;
    Options options_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::mutex turn_; /* held by the connection being answered, one at a time */
    std::condition_variable got_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
};

#endif
