/*
 * control_test_util.h - the two peers of the player daemon's control server
 * in tests: the panel daemon's inbox "/ui" (a thread that takes every
 * message the daemon sends) and a phone on the phone link (a veth link
 * named eth1 carrying the default route, and a TCP client that reads the
 * replies frame by frame). Both live in the test's own namespaces.
 */
#ifndef TQ58_CONTROL_TEST_UTIL_H
#define TQ58_CONTROL_TEST_UTIL_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct QueueMsg {
    int kind;
    std::string text;
};
using UiMsg = QueueMsg;

/* Creates the named queue ("/ui", "/player") for messages of up to
 * msg_size bytes and keeps receiving from it until destroyed; removes it
 * then when asked to. */
class QueueInbox {
public:
    explicit QueueInbox(const char *name, long msg_size = 256, bool unlink_at_end = true);
    ~QueueInbox();
    QueueInbox(const QueueInbox &) = delete;
    QueueInbox &operator=(const QueueInbox &) = delete;

    size_t size() const;
    std::vector<QueueMsg> since(size_t from) const;
    /* The texts of one kind since `from`. */
    std::vector<std::string> texts(int kind, size_t from = 0) const;
    size_t count(int kind, size_t from = 0) const;
    /* Waits until a message of that kind arrives at or after `from`; its
     * index, or -1 when none came in time. */
    long wait_for(int kind, size_t from, std::chrono::milliseconds timeout) const;
    /* Waits until `n` messages of that kind have arrived since `from`. */
    bool wait_count(int kind, size_t n, size_t from, std::chrono::milliseconds timeout) const;

private:
    void run();
    std::string name_;
    long msg_size_;
    bool unlink_at_end_;
    mutable std::mutex lock_;
    std::vector<QueueMsg> msgs_;
    std::atomic<bool> stop_{false};
    int mq_ = -1;
    std::thread thread_;
};

/* The panel daemon's inbox "/ui" with the box's message size, left in place
 * at the end. */
class UiInbox : public QueueInbox {
public:
    UiInbox();
};

/* eth1 (one end of a veth pair) with 198.51.100.2/24 and the default route
 * through it: the phone link serves only on a network. Removes an eth1 left
 * from before. */
void give_box_network();
void take_box_network();

/* The phone app's side of the phone link. */
class PhoneClient {
public:
    ~PhoneClient();
    /* Connects to 127.0.0.1:12100, trying for up to `timeout`. */
    bool connect(std::chrono::milliseconds timeout);
    void close();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &text);
    /* The next whole frame (code, 4-digit hexadecimal total length, the
     * rest; an empty page with the "[]" it carries past its length), or ""
     * when none is complete within the timeout. */
    std::string frame(std::chrono::milliseconds timeout);
    /* Every frame that arrives within the window. */
    std::vector<std::string> frames(std::chrono::milliseconds window);
    /* The raw bytes read so far and not yet taken as frames. */
    const std::string &pending() const { return buf_; }
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string buf_;
};

/* The total length a frame's header announces; -1 when the header is not
 * hexadecimal. */
long frame_length(const std::string &data);

#endif
