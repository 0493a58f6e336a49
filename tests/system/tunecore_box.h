/*
 * tunecore_box.h - the player daemon tunecore on a fresh box root in the
 * test's own namespaces, for the scenarios that start, kill and restart it:
 * the files it needs, the local player mode stored, a USB disk in the mount
 * table when asked for, the box's network, and its log.
 */
#ifndef TQ58_TEST_TUNECORE_BOX_H
#define TQ58_TEST_TUNECORE_BOX_H

#include <sys/types.h>

#include <chrono>
#include <string>

#include "box_log.h"
#include "box_root.h"
#include "player_daemon.h"
#include "run_command.h"

class TunecoreBox {
public:
    /* With `own_network` false the test gives the box its network itself
     * (a UpnpTestNet) instead of the phone link's eth1. */
    explicit TunecoreBox(const BoxRoot &box, bool own_network = true);
    ~TunecoreBox();
    TunecoreBox(const TunecoreBox &) = delete;
    TunecoreBox &operator=(const TunecoreBox &) = delete;

    /* /tmp/udisk0 as a mounted USB partition (its node and its line in the
     * mount table); the files are the caller's. */
    void add_disk() const;

    /* Starts the daemon and waits until its command loop runs; false when
     * it never does (the event bound). */
    bool start();
    /* Opens the stored local player mode as the panel daemon does (the
     * open flag, then a keep-alive); false when it does not open. */
    bool open_local();
    /* Stores another work mode (before start) and opens it the same way,
     * waiting for its name in the start-up line. */
    void store_work_mode(int mode) const;
    bool open_mode(const std::string &name);
    /* Ends the daemon at once (SIGKILL), as a crash or a power loss does. */
    void kill_now();
    pid_t pid() const { return daemon_.pid(); }

    /* Everything the daemon wrote, over every start. */
    std::string log() const;
    size_t log_size() const;
    /* Waits until the log holds the text at least `count` times after
     * `from` (a log size). Each look reads only what was added since the
     * last one, so that a long log costs the daemon no CPU time. */
    bool wait_log(const std::string &needle, size_t count, size_t from,
                  std::chrono::milliseconds timeout) const;
    /* The same for an event at the end of a long stretch of work that the
     * log shows line by line (`progress`): false only when no new progress
     * line came for `stall`, however long the whole takes. */
    bool wait_log_progressing(const std::string &needle, size_t count, size_t from,
                              const std::string &progress, std::chrono::milliseconds stall) const;
    /* The daemon's resident memory in KiB, under the emulator the emulated
     * program's alone (-1 when it cannot be read). */
    long rss_kib() const;

    /* The host path of song.db. */
    std::string song_db() const;

private:
    const BoxRoot &box_;
    PlayerDaemon daemon_;
    bool own_network_;
};

/* A command text: code, total length and the arguments, 4 hexadecimal
 * digits each, then the body. */
std::string request_text(const std::string &code, std::initializer_list<unsigned> args,
                         const std::string &body = "");

#endif
