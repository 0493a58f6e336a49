/*
 * panel_box.h - the simulated box of the whole-daemon panel tests: a fresh
 * box root with the board, the sound card tree and the input devices,
 * tunepanel started under a reaper process of its own, and the player
 * daemon it starts found at the box path /usr/bin/tunecore (the built
 * tunecore, or a stand-in script a test writes there).
 *
 * Runs only in the test's own namespaces (PID namespace included): the
 * stand-in killall is given the effect of really ending the named
 * processes, which can only reach this test's own processes there.
 */
#ifndef TQ58_PANEL_BOX_H
#define TQ58_PANEL_BOX_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "box_log.h"
#include "box_root.h"
#include "wait_for.h"

/* The bound of a wait for the whole box: two daemons that start, talk over
 * their queues, run the product's own timers and the network manager's polls
 * of stand-in commands (some seconds on a quiet machine, each command a
 * process start that a crowded machine makes slow); only a box that never
 * gets there reaches it. */
inline constexpr auto k_box_bound = slow_bound(std::chrono::seconds(10));

class PanelBox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Holds the stand-in "killall -9 tunecore" until the box log shows n
     * stop requests heard by the player (at most k_box_bound). The panel
     * sends its stop request and kills the player a moment later; a crowded
     * machine may not run the player in that moment, and then the request
     * dies with it. Held, the kill comes after the player heard it, and a
     * panel that sends none still gets its kill, late. */
    void hold_player_kill_until_heard(size_t n);
    /* /usr/bin/tunecore as a stand-in script (a bash script body). */
    void use_standin_tunecore(const std::string &script);
    /* Starts tunepanel; its output and that of every process it starts go
     * to the box log. */
    void start();
    /* Ends tunepanel and everything it started. */
    void stop();

    /* PHY register 17 of PHY 5 as the simulated board answers it (bit 10:
     * the Ethernet cable has a link). */
    void write_phy(int value);

    /* The box log: log records and printed lines of both daemons. */
    std::string log() const;
    size_t count(const std::string &needle) const;
    bool wait_count(const std::string &needle, size_t n, std::chrono::milliseconds timeout) const;
    /* The command lines the stand-in tools logged. */
    std::string commands() const { return box_.command_log(); }
    /* The ids of the running processes named tunecore (a daemon's own fork
     * before its exec is not counted). */
    std::vector<pid_t> tunecore_pids() const;
    bool wait_tunecore(size_t n, std::chrono::milliseconds timeout) const;

    BoxRoot box_;

private:
    pid_t reaper_ = -1;
};

#endif
