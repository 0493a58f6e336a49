/*
 * other_user_connection.h - what a door does with a connection whose socket
 * belongs to another user of the box (a script host's user): an OtherUser
 * handler that connects to "ADDR PORT" (IPv4 or IPv6), sends the bytes it
 * was made with and tells what came back.
 */
#ifndef TQ58_TESTS_OTHER_USER_CONNECTION_H
#define TQ58_TESTS_OTHER_USER_CONNECTION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "wait_for.h"

/* The handler's answers: "answered" (a byte came), "closed" (the door ended
 * the connection without a byte), "open" (neither within a third of the event bound),
 * "not connected". */
inline std::function<std::string(const std::string &)> other_user_connection(const std::string &bytes)
{
    return [bytes](const std::string &request) -> std::string {
        std::istringstream in(request);
        std::string addr;
        unsigned short port = 0;
        in >> addr >> port;
        sockaddr_storage a{};
        socklen_t len = 0;
        auto &v4 = reinterpret_cast<sockaddr_in &>(a);
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(a);
        if (inet_pton(AF_INET, addr.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            len = sizeof v4;
        } else if (inet_pton(AF_INET6, addr.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            len = sizeof v6;
        } else {
            return "not connected";
        }
        const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
            if (fd >= 0)
                close(fd);
            return "not connected";
        }
        // A door that closes at once may reset the connection before all
        // of it is sent: what it does shows in the reading.
        if (!bytes.empty()) {
            ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            (void)sent;
        }
        // Within the bound of the OtherUser's own wait for the answer.
        const auto end = std::chrono::steady_clock::now() + k_event_bound / 3;
        std::string out = "open";
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            char c = 0;
            out = recv(fd, &c, 1, 0) == 1 ? "answered" : "closed";
            break;
        }
        close(fd);
        return out;
    };
}

#endif
