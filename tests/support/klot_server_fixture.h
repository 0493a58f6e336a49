/*
 * klot_server_fixture.h - the endpoint's control server in this process,
 * for the tests and benchmarks that drive it over loopback: a log whose
 * lines are kept, a device (discovery off unless asked), the port its
 * server bound, and the thread that serves it.
 *
 * ControlServer is the plain object (no GoogleTest: the benchmarks take
 * it too): start() makes and serves in one step; a test that sets the
 * device up before it serves calls make(), then serve(). Whatever was made
 * is stopped and deleted when the object goes, or by end().
 * ControlServerTest is the GoogleTest fixture over it: a test's fixture
 * derives from it, calls start_server() in its SetUp and stop_server() in
 * its TearDown, with its own settings around them (start_hosted_server()
 * and stop_hosted_server() where the sessions run in the built script
 * host). LimitForTest sets one of the endpoint's limits for a test.
 * Header-only: the tests that use it link the endpoint SDK themselves.
 */
#ifndef TQ58_TESTS_KLOT_SERVER_FIXTURE_H
#define TQ58_TESTS_KLOT_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_log.h"
#include "klot_server.h"
#ifdef KLOT_SCRIPT_HOST
#include "klot_session_host.h"
#endif

namespace klot_test {

/* One of the endpoint's limits set for a test, and given its value back
 * at the test's end. */
class LimitForTest {
public:
    LimitForTest(std::atomic<int> &limit, int value) : limit_(limit), saved_(limit.exchange(value)) {}
    ~LimitForTest() { limit_ = saved_; }
    LimitForTest(const LimitForTest &) = delete;
    LimitForTest &operator=(const LimitForTest &) = delete;

private:
    std::atomic<int> &limit_;
    const int saved_;
};

class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer() { end(); }
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    /* The log and the device, not yet serving; false when either could
     * not be made (failed_step() says which). */
    bool make(bool discovery = false)
    {
        if (KLOT__log_new(nullptr, 262144, &log_) != 0)
            return fail("KLOT__log_new");
        KLOT__log_add_callback(
            log_,
            [](const KLOT__LogRecord *r, void *user) {
                auto *self = static_cast<ControlServer *>(user);
                std::lock_guard<std::mutex> lock(self->lines_mutex_);
                self->lines_.push_back(r->text);
            },
            this);
        if (KLOT__device_new(nullptr, log_, &device_) != 0)
            return fail("KLOT__device_new");
        if (!discovery)
            KLOT__device_disable_discovery(device_);
        return true;
    }
    /* The device made serves: its server bound (port_) and its thread
     * running. */
    bool serve()
    {
        if (KLOT__device_run_phase0(device_) != 0)
            return fail("KLOT__device_run_phase0");
        if (KLOT__server_get_bound_port(KLOT__device_get_server(device_), &port_) != 0)
            return fail("KLOT__server_get_bound_port");
        thread_ = std::thread([this] { KLOT__device_run_phase1(device_); });
        return true;
    }
    bool start(bool discovery = false) { return make(discovery) && serve(); }
    bool serving() const { return thread_.joinable(); }
    /* Stops serving and joins the thread: KLOT__device_stop's status (0
     * when it was not serving). */
    int stop()
    {
        if (!thread_.joinable())
            return 0;
        const int status = KLOT__device_stop(device_);
        thread_.join();
        return status;
    }
    /* Stops, and deletes the device and the log (whatever of them was
     * made, after a set-up that failed half-way too). */
    void end()
    {
        stop();
        if (device_)
            KLOT__device_delete(device_);
        if (log_)
            KLOT__log_delete(log_);
        device_ = nullptr;
        log_ = nullptr;
    }
    const std::string &failed_step() const { return failed_step_; }

    /* How many of the log's lines so far hold the part. */
    int count(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        int n = 0;
        for (const auto &l : lines_)
            n += l.find(part) != std::string::npos;
        return n;
    }
    /* The log's last lines (at most `most`) on stderr. */
    void print_log(size_t most = SIZE_MAX)
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        size_t from = lines_.size() > most ? lines_.size() - most : 0;
        for (size_t i = from; i < lines_.size(); i++)
            fprintf(stderr, "log: %s\n", lines_[i].c_str());
    }

    KLOT__Log *log_ = nullptr;
    KLOT__Device *device_ = nullptr;
    std::thread thread_;
    int port_ = 0;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;

private:
    bool fail(const char *step)
    {
        failed_step_ = step;
        return false;
    }
    std::string failed_step_;
};

class ControlServerTest : public ::testing::Test, public ControlServer {
protected:
    /* The log, the device and its server, serving on its own thread. */
    void start_server(bool discovery = false) { ASSERT_TRUE(start(discovery)) << failed_step() << " failed"; }
    /* Stops the server, joins its thread, and deletes the device and the
     * log. */
    void stop_server()
    {
        EXPECT_EQ(stop(), 0);
        end();
    }
    /* When the test has failed: the log's last lines (at most `most`) on
     * stderr, to see why. */
    void print_log_if_failed(size_t most = SIZE_MAX)
    {
        if (HasFailure())
            print_log(most);
    }
#ifdef KLOT_SCRIPT_HOST
    /* (tests that use the built script host: tq58_script_host_user)
     * start_server() with the sessions' scripts in that host, its starts
     * counted from none. */
    void start_hosted_server()
    {
        klot::set_script_host_program(KLOT_SCRIPT_HOST);
        klot::reset_host_starts();
        start_server();
    }
    /* print_log_if_failed(most), stop_server(), and no script host set. */
    void stop_hosted_server(size_t most = SIZE_MAX)
    {
        print_log_if_failed(most);
        stop_server();
        klot::set_script_host_program("");
    }
#endif
};

} // namespace klot_test

#endif
