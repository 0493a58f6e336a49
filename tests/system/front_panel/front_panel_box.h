/*
 * front_panel_box.h - the simulated box of the front-panel tests: the panel
 * daemon's whole-daemon box (PanelBox) started on the local player, with
 * key and remote inputs played into the player's input devices, the
 * commands the player receives (its log lines) and row 1 of SYSCONFIG read
 * with the sqlite3 shell.
 */
#ifndef TQ58_FRONT_PANEL_BOX_H
#define TQ58_FRONT_PANEL_BOX_H

#include <chrono>
#include <map>
#include <string>

#include "panel_box.h"

/* Front-panel key codes. */
constexpr int POWER = 143;
constexpr int PRESS = 249;
constexpr int NEXT = 250;
constexpr int PREV = 251;
constexpr int RESET = 252;
constexpr int LONG = 253;
constexpr int POWER_LONG = 254;

extern const char k_backlight[];

using Row = std::map<std::string, std::string>;

/* A front-panel key press or a user-remote key. */
struct Input {
    bool ir;
    int code;
};
inline Input K(int code) { return {false, code}; }
inline Input I(int command) { return {true, command}; }

/* The player's log line for a command it received. */
std::string received(int kind, const std::string &text);

class FrontPanel : public PanelBox {
protected:
    void TearDown() override;

    /* The box on the local player (a setting stored before the first start,
     * as a person would have chosen it), started and opened. */
    void start_local_box();
    /* One input into the player's devices, retried while no player reads
     * them (it is being restarted). */
    void input(const Input &in);
    /* The same input `times` times in one write, as a hand presses a key
     * quickly: the daemons receive them together, whatever the load of the
     * machine, within the panel's windows for repeated keys. */
    void inputs(const Input &in, int times);
    /* Waits until the panel has taken every message sent to it so far: a
     * marker sent behind them, of the lowest kind (taken last of all that
     * wait), is in its log. */
    void panel_caught_up();
    /* Waits until the player's volume check can put no message on the
     * screen for the volume as it stands: its thread has blocked three
     * times more (so it compared with an answer it asked for after now, or
     * sent its message and asked again), and the panel has taken what it
     * sent. A message shown then is cleared by the panel's own 2 s timer. */
    void settle_volume_check();
    /* Row 1 of SYSCONFIG as the sqlite3 shell reads it. */
    Row row() const;
    bool wait_row(const Row &expected, std::chrono::milliseconds timeout) const;
    bool wait_file(const char *path, const std::string &content,
                   std::chrono::milliseconds timeout) const;
};

#endif
