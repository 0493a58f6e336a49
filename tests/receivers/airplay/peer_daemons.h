/*
 * peer_daemons.h - real peers of the receiver's tests, run inside the
 * test's own namespaces: avahi-daemon on its own D-Bus system bus, and
 * PulseAudio as an AirPlay sender. The test launcher's namespaces are
 * required (they mount over /run, /etc/passwd and /etc/group).
 */
#ifndef TQ58_AIRPLAY_PEER_DAEMONS_H
#define TQ58_AIRPLAY_PEER_DAEMONS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

/* A program started by the test and ended (SIGTERM, then reaped) with the
 * object. */
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string> &argv, const std::string &log = "");
    ~Child();
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    bool running() const { return pid_ > 0; }
    void stop();

private:
    pid_t pid_ = -1;
};

/* A private system bus and avahi-daemon on loopback (IPv4 only), ready
 * once avahi-browse answers. */
class AvahiPeer {
public:
    AvahiPeer();
    ~AvahiPeer();
    /* "" when the daemon answers, else what failed. */
    const std::string &error() const { return error_; }
    /* Ends avahi-daemon and starts it again. */
    void restart();
    /* avahi-browse -rpt of the type: its resolved lines ("=;...") */
    std::vector<std::string> resolved(const std::string &type = "_raop._tcp");

private:
    bool start_avahi();
    std::string dir_;
    std::string error_;
    Child dbus_, avahi_;
};

/* PulseAudio 16 as root in user mode with a null sink, its own runtime
 * folder, and the RAOP sink module as the AirPlay sender. */
class PulsePeer {
public:
    PulsePeer();
    ~PulsePeer();
    const std::string &error() const { return error_; }
    /* pactl or paplay with the peer's server: standard output, *status. */
    std::string run(const std::vector<std::string> &argv, int *status = nullptr);
    /* Loads the RAOP sink for host:port (unencrypted ALAC over UDP); its
     * sink name, "" on failure. */
    std::string load_raop_sink(const std::string &server);
    /* What the daemon printed. */
    std::string log() const;

private:
    std::string dir_;
    std::string error_;
    std::vector<std::pair<std::string, std::string>> saved_env_; /* restored at the end */
    Child daemon_;
};

#endif
