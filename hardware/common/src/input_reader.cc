/*
 * input_reader.cc - the reader thread of one input device. It waits in
 * poll() on the device and on a wake-up descriptor, so that a stop needs no
 * thread cancellation; a failing or empty read is paced instead of retried
 * at once, and the reader ends when the device is gone.
 */
#include "input_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "box.h"
#include "util.h"

namespace {
/* Pause after a read that brought nothing, or a failed wait. */
constexpr int k_retry_ms = 100;

std::atomic<int> g_passing_failures{0};
}

int input_readers_passing_failures(void)
{
    return g_passing_failures.load();
}

input_event32_t decode_input_event(const uint8_t b[INPUT_EVENT_SIZE])
{
    auto u16 = [b](int at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [b](int at) {
        return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
               static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    };
    input_event32_t ev;
    ev.sec = u32(0);
    ev.usec = u32(4);
    ev.type = u16(8);
    ev.code = u16(10);
    ev.value = static_cast<int32_t>(u32(12));
    return ev;
}

int InputReader::start(const char *name, void *(*body)(void *))
{
    std::lock_guard<std::mutex> lock(lock_);
    if (started_ && !ended_.load()) {
        log_error("input reader for %s already runs\n", name ? name : "");
        return -1;
    }
    if (started_) {
        /* The last reader ended by itself (its device went away). */
        pthread_join(thread_, nullptr);
        close(wake_fd_);
        close(fd_);
        started_ = false;
        fd_ = wake_fd_ = -1;
    }
    int n = get_input_event(name);
    if (n < 0) {
        log_error("no inout dev %s\n", name ? name : "");
        return -1;
    }
    std::string path = "/dev/input/event" + std::to_string(n);
    fd_ = open(box_path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        log_error("open %s failed!\n", path.c_str());
        return -1;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    stop_.store(0);
    ended_.store(false);
    if (wake_fd_ < 0 || pthread_create(&thread_, nullptr, body, nullptr) != 0) {
        log_error("start reader of %s failed\n", path.c_str());
        if (wake_fd_ >= 0)
            close(wake_fd_);
        close(fd_);
        fd_ = wake_fd_ = -1;
        return -1;
    }
    started_ = true;
    return 0;
}

int InputReader::stop()
{
    std::lock_guard<std::mutex> lock(lock_);
    if (!started_)
        return -1;
    stop_.store(1);
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0)
        log_error("wake input reader failed: %s\n", strerror(errno));
    pthread_join(thread_, nullptr);
    close(wake_fd_);
    int ret = close(fd_);
    fd_ = wake_fd_ = -1;
    started_ = false;
    return ret;
}

void InputReader::wait_a_little()
{
    struct pollfd wake = {wake_fd_, POLLIN, 0};
    // A wait that cannot be made (the process at its descriptor limit) is
    // a plain pause, not a spin.
    if (poll(&wake, 1, k_retry_ms) < 0 && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(k_retry_ms));
}

void InputReader::run(const char *thread_name, Filter filter)
{
    prctl(PR_SET_NAME, thread_name);
    uint8_t rec[INPUT_EVENT_SIZE];
    size_t have = 0;
    while (!stop_.load()) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                g_passing_failures++;
                wait_a_little();
            }
            continue;
        }
        if (stop_.load())
            break;
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(fd_, rec + have, sizeof rec - have);
            if (n > 0) {
                have += static_cast<size_t>(n);
                if (have == sizeof rec) {
                    filter(decode_input_event(rec));
                    have = 0;
                }
                continue;
            }
            if (n < 0 && errno == ENODEV)
                break;
            if (n < 0 && errno == EINTR)
                continue;
            wait_a_little();
            continue;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            break;
    }
    if (!stop_.load())
        log_error("%s: input device gone, reader ends\n", thread_name);
    ended_.store(true);
}
