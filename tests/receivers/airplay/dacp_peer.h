/*
 * dacp_peer.h - an AirPlay sender's remote-control (DACP) server for tests:
 * tests/tools/dacp_peer.py on a port of loopback, logging each request and
 * answering by a mode the test sets, and its "_dacp._tcp" service
 * published by avahi-publish-service on the test's avahi-daemon.
 */
#ifndef TQ58_AIRPLAY_DACP_PEER_H
#define TQ58_AIRPLAY_DACP_PEER_H

#include <string>
#include <vector>

#include "peer_daemons.h"

class DacpPeer {
public:
    /* Starts the server on port (0: any free one). */
    explicit DacpPeer(int port = 0);
    ~DacpPeer();
    DacpPeer(const DacpPeer &) = delete;
    DacpPeer &operator=(const DacpPeer &) = delete;

    /* "" once the server listens, else what failed. */
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    /* "length", "chunked", "close", "204", "silence", "big", "slow", "drip". */
    void set_mode(const std::string &mode);
    /* Publishes "_dacp._tcp" under that name on the server's port. */
    void publish(const std::string &service_name);
    /* Ends the server (its port then refuses), or starts it again on the
     * same port. */
    void stop();
    void restart();
    /* The requests so far, each its request line and headers joined by
     * "\n" (the peer's "inflight" line left out). */
    std::vector<std::string> requests() const;
    /* The most requests served at once. */
    int most_at_once() const;
    /* How many requests began with this request line. */
    size_t count(const std::string &request_line) const;

private:
    void start();
    std::string dir_;
    std::string error_;
    int port_ = 0;
    Child server_;
    Child publisher_;
};

#endif
