/*
 * panel_test_util.h - what the panel daemon's tests share: the queue inbox
 * of the control server's tests, the panel as the viewer tool reads it back
 * from the simulated board, and the board files a panel needs under a box
 * root.
 */
#ifndef TQ58_PANEL_TEST_UTIL_H
#define TQ58_PANEL_TEST_UTIL_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_test_util.h"

class BoxRoot;

/* The panel's seven cells as the viewer reads them from the simulated
 * board ("" when it cannot read them), and the icons part of its line. */
std::string panel_text();
std::string panel_icons();
/* A text as the viewer prints it: cells past the text blank, and the
 * look-alikes "O", "S", "I" as "0", "5", "1". */
std::string shown(const std::string &text);
/* Waits until the panel shows the text; false when it did not in time. */
bool wait_panel(const std::string &text, std::chrono::milliseconds timeout);
/* Waits until the panel has shown the text at some moment since the board
 * began: the texts come from the simulated controller's trace of requests,
 * so that one shown only for a moment (or while a busy machine kept the
 * test from looking) is not missed. False when it was not shown in time. */
bool wait_shown(const std::string &text, std::chrono::milliseconds timeout);

/* The board files the panel daemon opens and writes (panel, USB
 * controller, PHY, backlight, caches, firmware version). */
void lay_out_panel_board(const BoxRoot &box);

#endif
