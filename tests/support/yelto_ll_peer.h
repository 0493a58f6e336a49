/*
 * yelto_ll_peer.h - a bare control connection to the endpoint's server,
 * written from the wire description (LL frames: a 32-bit big-endian length
 * that counts the 8-byte header, a 32-bit type, the body; a JSON request's
 * body is its 32-bit id and the text, a reply's the id, one flag byte and
 * the text). For tests that need many peers, many connections a second,
 * or a peer address of their own on the test's loopback (198.18.0.2 and so
 * on: every 127/8 address is the box itself, one peer), which
 * the core stand-in (yelto_control_client.h, a Python process per
 * connection) cannot give. Header-only.
 */
#ifndef TQ58_TESTS_YELTO_LL_PEER_H
#define TQ58_TESTS_YELTO_LL_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <utility>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

class LlPeer {
public:
    /* Connects from `source` (any port) to the server at 127.0.0.1:port. */
    LlPeer(const char *source, int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~LlPeer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    LlPeer(const LlPeer &) = delete;
    LlPeer &operator=(const LlPeer &) = delete;

    bool connected() const { return fd_ >= 0; }

    bool request(uint32_t id, const std::string &json)
    {
        std::string body(4, '\0');
        put32(&body[0], id);
        body += json;
        return frame(0x80000001u, body);
    }
    /* A session message of the type (below 2^31). */
    bool message(uint32_t type, const std::string &data) { return frame(type, data); }

    /* The text of the reply to the request, or nothing when the connection
     * ends or the bound passes first. */
    std::optional<std::string> reply(uint32_t id, std::chrono::milliseconds bound)
    {
        return next([id](uint32_t type, const std::string &body) {
            return type == 0x80000002u && body.size() >= 5 && get32(body.data()) == id;
        }, bound, 5);
    }
    /* The next session message of the type the script sent, likewise. */
    std::optional<std::string> session_message(uint32_t type, std::chrono::milliseconds bound)
    {
        return next([type](uint32_t t, const std::string &) { return t == type; }, bound, 0);
    }

private:
    static void put32(char *p, uint32_t v)
    {
        uint32_t be = htonl(v);
        memcpy(p, &be, 4);
    }
    static uint32_t get32(const char *p)
    {
        uint32_t be;
        memcpy(&be, p, 4);
        return ntohl(be);
    }
    bool frame(uint32_t type, const std::string &body)
    {
        if (fd_ < 0)
            return false;
        std::string out(8, '\0');
        put32(&out[0], static_cast<uint32_t>(body.size() + 8));
        put32(&out[4], type);
        out += body;
        size_t at = 0;
        while (at < out.size()) {
            ssize_t n = send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    /* The body (less its first `skip` bytes) of the first frame, kept or
     * arriving, that `wanted` takes; the others are kept for later. */
    template <typename Wanted>
    std::optional<std::string> next(Wanted wanted, std::chrono::milliseconds bound, size_t skip)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            for (auto it = kept_.begin(); it != kept_.end(); ++it)
                if (wanted(it->first, it->second)) {
                    std::string body = it->second.substr(skip);
                    kept_.erase(it);
                    return body;
                }
            bool more = false;
            while (in_.size() >= 8) {
                uint32_t length = get32(in_.data()), type = get32(in_.data() + 4);
                if (length < 8 || in_.size() < length)
                    break;
                kept_.emplace_back(type, in_.substr(8, length - 8));
                in_.erase(0, length);
                more = true;
            }
            if (more)
                continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[16384];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            in_.append(chunk, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    std::string in_;
    std::deque<std::pair<uint32_t, std::string>> kept_;
};

#endif
