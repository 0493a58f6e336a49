/*
 * player_daemon.h - the player daemon of the build, run by a test or a
 * benchmark as the panel daemon runs it: started with its output appended
 * to the box's /tmp/tunecore.log, waited for until its command loop takes
 * messages, and ended with SIGKILL (as the panel daemon's watchdog ends it).
 */
#ifndef TQ58_TEST_PLAYER_DAEMON_H
#define TQ58_TEST_PLAYER_DAEMON_H

#include <sys/types.h>

#include <chrono>
#include <string>

#include "box_root.h"
#include "wait_for.h"

class PlayerDaemon {
public:
    explicit PlayerDaemon(const BoxRoot &box);
    /* Ends a daemon still running. */
    ~PlayerDaemon();
    PlayerDaemon(const PlayerDaemon &) = delete;
    PlayerDaemon &operator=(const PlayerDaemon &) = delete;

    /* Starts the daemon and waits until its command loop runs: its start
     * line logged since this start and its inbox ("/player") open. "" then;
     * otherwise what failed, and a daemon that did start is ended. */
    std::string start(std::chrono::milliseconds bound = k_event_bound);
    /* Only starts it (a benchmark times the rest itself); false when it
     * cannot start or runs already. */
    bool spawn();
    /* Ends the daemon at once (as a crash or a power loss does: its inbox
     * stays) and reaps it; nothing when none runs. */
    void kill_now();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    /* The host path of the daemon's output. */
    const std::string &log_path() const { return log_path_; }

private:
    std::string log_path_;
    pid_t pid_ = -1;
};

#endif
