/*
 * klot_server_fixture.h - the endpoint's control server in this process,
 * for the tests that drive it over loopback: a log whose lines are kept
 * for the test, a device with discovery off, the port its server bound,
 * and the thread that serves it. A test's fixture derives from it, calls
 * start_server() in its SetUp and stop_server() in its TearDown, with its
 * own settings around them. Header-only: the tests that use it link the
 * endpoint SDK themselves.
 */
#ifndef TQ58_TESTS_KLOT_SERVER_FIXTURE_H
#define TQ58_TESTS_KLOT_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_log.h"
#include "klot_server.h"

namespace klot_test {

class ControlServerTest : public ::testing::Test {
protected:
    /* The log, the device and its server, serving on its own thread. */
    void start_server()
    {
        ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log_), 0);
        KLOT__log_add_callback(
            log_,
            [](const KLOT__LogRecord *r, void *user) {
                auto *self = static_cast<ControlServerTest *>(user);
                std::lock_guard<std::mutex> lock(self->lines_mutex_);
                self->lines_.push_back(r->text);
            },
            this);
        ASSERT_EQ(KLOT__device_new(nullptr, log_, &device_), 0);
        KLOT__device_disable_discovery(device_);
        ASSERT_EQ(KLOT__device_run_phase0(device_), 0);
        ASSERT_EQ(KLOT__server_get_bound_port(KLOT__device_get_server(device_), &port_), 0);
        thread_ = std::thread([this] { KLOT__device_run_phase1(device_); });
    }
    /* Stops the server, joins its thread, and deletes the device and the
     * log. */
    void stop_server()
    {
        // (after a set-up that failed half-way too)
        if (thread_.joinable()) {
            EXPECT_EQ(KLOT__device_stop(device_), 0);
            thread_.join();
        }
        if (device_)
            KLOT__device_delete(device_);
        if (log_)
            KLOT__log_delete(log_);
        device_ = nullptr;
        log_ = nullptr;
    }
    /* When the test has failed: the log's last lines (at most `most`) on
     * stderr, to see why. */
    void print_log_if_failed(size_t most = SIZE_MAX)
    {
        if (!HasFailure())
            return;
        std::lock_guard<std::mutex> lock(lines_mutex_);
        size_t from = lines_.size() > most ? lines_.size() - most : 0;
        for (size_t i = from; i < lines_.size(); i++)
            fprintf(stderr, "log: %s\n", lines_[i].c_str());
    }

    /* How many of the log's lines so far hold the part. */
    int count(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        int n = 0;
        for (const auto &l : lines_)
            n += l.find(part) != std::string::npos;
        return n;
    }

    KLOT__Log *log_ = nullptr;
    KLOT__Device *device_ = nullptr;
    std::thread thread_;
    int port_ = 0;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

} // namespace klot_test

#endif
