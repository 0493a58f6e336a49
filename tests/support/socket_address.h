/*
 * socket_address.h - an IPv4 or IPv6 address written as text, with a port,
 * as the socket address a test binds, connects or sends to.
 */
#ifndef TQ58_TEST_SOCKET_ADDRESS_H
#define TQ58_TEST_SOCKET_ADDRESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

/* `text` (dotted IPv4, or IPv6) and `port` as a socket address, its length
 * in *len; of no family (and *len untouched) when `text` is neither. */
inline sockaddr_storage socket_address(const std::string &text, uint16_t port, socklen_t *len)
{
    sockaddr_storage a{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(a);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(a);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        *len = sizeof v4;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        *len = sizeof v6;
    }
    return a;
}

#endif
