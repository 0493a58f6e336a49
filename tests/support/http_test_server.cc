/*
 * http_test_server.cc - the test's own HTTP server: one acceptor thread
 * and a thread per connection, which reads and keeps the request at once
 * and, when connections are served one at a time, answers only in its turn.
 * Every client socket is shut down when the server goes, so no answer it
 * holds back outlives the test.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Listens on a loopback port the system picks and answers each connection as the mode says. The
// constructor starts the acceptor, which records each socket and starts a worker for it; the
// worker reads up to the blank line, stores the head, wakes waiting tests and then replies. lock_
// guards the shared lists while the threads run, and turn_ puts replies in sequence when
// one_at_a_time is set. Recorded sockets are shut down before the threads are joined and closed
// only afterwards, so no worker is left with a reused descriptor.
void send_all(int c, const char *p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t w = send(c, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

/* Until the client closes its end (or the server shuts the socket down). */
void hold(int c)
{
    char b[256];
    while (recv(c, b, sizeof b, 0) > 0) {
    }
}

} // namespace

HttpTestServer::HttpTestServer(Mode mode, std::string body, Options options)
    : mode_(mode), body_(std::move(body)), options_(options)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address holds port 0, so bind picks a free one and getsockname reads it back; on a
    // failure port_ stays 0 and no acceptor runs.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer()
{
    stop_ = true;
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (int c : clients_)
            shutdown(c, SHUT_RDWR);
    }
    // Once the acceptor is joined nothing adds to workers_ or clients_, so the loops below need no
    // lock.
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &t : workers_)
        t.join();
    for (int c : clients_)
        close(c);
    if (fd_ >= 0)
        close(fd_);
}

std::string HttpTestServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + (path.rfind('/', 0) == 0 ? "" : "/") + path;
}

std::string HttpTestServer::request(size_t n, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(lock_);
    if (!got_.wait_for(lock, bound, [&] { return requests_.size() > n; }))
        return "";
    return requests_[n];
}

std::vector<std::string> HttpTestServer::requests()
{
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

size_t HttpTestServer::requests_with(const std::string &text)
{
    std::lock_guard<std::mutex> lock(lock_);
    size_t n = 0;
    for (const std::string &req : requests_)
        n += req.find(text) != std::string::npos;
    return n;
}

void HttpTestServer::accept_loop()
{
    while (!stop_) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        std::lock_guard<std::mutex> lock(lock_);
        // The destructor sets stop_ before it takes this lock, so a socket accepted late is closed
        // here rather than recorded after the shutdown pass, where its worker could block the
        // join.
        if (stop_) {
            close(c);
            return;
        }
        clients_.push_back(c);
        workers_.emplace_back([this, c] { answer(c); });
    }
}

void HttpTestServer::answer(int c)
{
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        req.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        const size_t end = req.find("\r\n\r\n");
        requests_.push_back(end == std::string::npos ? req : req.substr(0, end + 4));
    }
    got_.notify_all();
    // The turn is taken after the request is stored, so request() sees requests whose answers
    // still wait.
    std::unique_lock<std::mutex> turn(turn_, std::defer_lock);
    if (options_.one_at_a_time)
        turn.lock();
    switch (mode_) {
    case Mode::Silent:
        hold(c);
        break;
    case Mode::Redirect: {
        std::string r = "HTTP/1.1 302 Found\r\nLocation: " + body_ +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(c, r.data(), r.size());
        break;
    }
    case Mode::Reply:
        send_all(c, body_.data(), body_.size());
        break;
    default:
        send_file(c, req);
        break;
    }
    if (options_.one_at_a_time) {
        hold(c);
        return;
    }
    // Shutdown ends the reply for the client; the descriptor stays in clients_ for the destructor
    // to close.
    std::lock_guard<std::mutex> lock(lock_);
    shutdown(c, SHUT_RDWR);
}

void HttpTestServer::send_file(int c, const std::string &req)
{
    size_t from = 0;
    size_t at = req.find("Range: bytes=");
    // Skips the 13 characters of the search text, and stoul stops at the dash: with a 1000-byte
    // body, bytes=100- gives 100, a Content-Range of 100-999/1000 and a length of 900. The cap
    // keeps the later subtraction from wrapping.
    if (at != std::string::npos && mode_ == Mode::Serve)
        from = std::min<size_t>(std::stoul(req.substr(at + 13)), body_.size());
    std::string h = from ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                               "-" + std::to_string(body_.size() - 1) + "/" +
                               std::to_string(body_.size()) + "\r\n"
                         : "HTTP/1.1 200 OK\r\n";
    h += "Content-Length: " + std::to_string(body_.size() - from) + "\r\n";
    if (mode_ == Mode::Serve)
        h += "Accept-Ranges: bytes\r\n";
    h += "Content-Type: application/octet-stream\r\n";
    if (!options_.one_at_a_time)
        h += "Connection: close\r\n";
    h += "\r\n";
    send_all(c, h.data(), h.size());
    size_t n = body_.size() - from;
    // The head has already announced the full length, so the client of a larger body is left
    // waiting for the rest.
    if (mode_ == Mode::Stall)
        n = std::min<size_t>(n, 262144);
    send_all(c, body_.data() + from, n);
    if (mode_ == Mode::Stall)
        hold(c);
}
