/*
 * upnp_net.h - the network of a UPnP test. libupnp will not run on
 * loopback, so the test's namespace gets a veth pair: "eth1" with
 * 198.51.100.23/24 (and, unless asked otherwise, the default route via
 * 198.51.100.1) on the box's side, and its peer end "upnppeer" with
 * 198.51.100.1 in a second network namespace (a child of `unshare --net`,
 * entered with nsenter), where every UPnP peer of the test runs.
 *
 * IPv6 duplicate-address detection is off on both ends before they come
 * up: while the link-local address is tentative libupnp cannot start.
 * Only for tests that run isolated (their own network namespace).
 */
#ifndef TQ58_TEST_UPNP_NET_H
#define TQ58_TEST_UPNP_NET_H

#include <sys/types.h>

#include <string>
#include <vector>

class UpnpTestNet {
public:
    static constexpr const char *k_box_ip = "198.51.100.23";
    static constexpr const char *k_peer_ip = "198.51.100.1";
    static constexpr const char *k_box_iface = "eth1";
    static constexpr const char *k_peer_iface = "upnppeer";

    explicit UpnpTestNet(bool default_route = true);
    ~UpnpTestNet();
    UpnpTestNet(const UpnpTestNet &) = delete;
    UpnpTestNet &operator=(const UpnpTestNet &) = delete;

    /* True once both ends are up. */
    bool ok() const { return ok_; }
    /* The command line that runs `cmd` (a shell text) in the peer's
     * namespace. */
    std::string in_peer(const std::string &cmd) const;
    /* Runs a shell text in the peer's namespace: its exit status. */
    int run(const std::string &cmd) const;
    /* Its standard output (status through `status` when asked). */
    std::string output(const std::string &cmd, int *status = nullptr) const;
    /* The peer's network namespace, for a thread to enter (setns). */
    std::string ns_path() const;
    /* A TCP listener in the peer's namespace on a port of its own, with
     * the backlog (and SOCK_NONBLOCK when among the flags): its port, or 0
     * when none; its descriptor through fd, for the caller to close. */
    int peer_listener(int *fd, int backlog, int flags = 0) const;

private:
    pid_t peer_ = -1;
    bool ok_ = false;
};

/* A long-running program in the peer's namespace, its standard output
 * going to a file; ended (by its own pid) when the object goes. */
class PeerProcess {
public:
    PeerProcess(const UpnpTestNet &net, const std::string &cmd, const std::string &out_file);
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    /* What it has written so far. */
    std::string output() const;
    /* Waits until its output contains `text`: false after `timeout_ms`. */
    bool wait_for(const std::string &text, int timeout_ms = 20000) const;
    /* Ends it and waits for it. */
    void stop();

private:
    pid_t pid_ = -1;
    std::string out_;
};

#endif
