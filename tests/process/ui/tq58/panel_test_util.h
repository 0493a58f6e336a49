/*
 * panel_test_util.h - what the panel daemon's tests share: a queue inbox
 * that takes every message sent to one of the daemons' queues, the panel
 * as the viewer tool reads it back from the simulated board, and the board
 * files a panel needs under a box root.
 */
#ifndef TQ58_PANEL_TEST_UTIL_H
#define TQ58_PANEL_TEST_UTIL_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BoxRoot;

struct QueueMsg {
    int kind;
    std::string text;
};

/* Creates the named queue ("/player", "/ui") for messages of up to 256
 * bytes and keeps receiving from it until destroyed. */
class QueueInbox {
public:
    explicit QueueInbox(const char *name);
    ~QueueInbox();
    QueueInbox(const QueueInbox &) = delete;
    QueueInbox &operator=(const QueueInbox &) = delete;

    size_t size() const;
    std::vector<QueueMsg> since(size_t from) const;
    /* The texts of one kind since `from`. */
    std::vector<std::string> texts(int kind, size_t from = 0) const;
    size_t count(int kind, size_t from = 0) const;
    /* Waits until `n` messages of that kind have arrived since `from`. */
    bool wait_count(int kind, size_t n, size_t from, std::chrono::milliseconds timeout) const;

private:
    void run();
    std::string name_;
    mutable std::mutex lock_;
    std::vector<QueueMsg> msgs_;
    std::atomic<bool> stop_{false};
    int mq_ = -1;
    std::thread thread_;
};

/* The panel's seven cells as the viewer reads them from the simulated
 * board ("" when it cannot read them), and the icons part of its line. */
std::string panel_text();
std::string panel_icons();
/* A text as the viewer prints it: cells past the text blank, and the
 * look-alikes "O", "S", "I" as "0", "5", "1". */
std::string shown(const std::string &text);
/* Waits until the panel shows the text; false when it did not in time. */
bool wait_panel(const std::string &text, std::chrono::milliseconds timeout);

/* The board files the panel daemon opens and writes (panel, USB
 * controller, PHY, backlight, caches, firmware version). */
void lay_out_panel_board(const BoxRoot &box);

#endif
