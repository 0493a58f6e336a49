/*
 * renderer_test_util.h - driving the renderer's services in process: an
 * action request dispatched through libupnp's device callback exactly as
 * libupnp's SOAP worker would, the LastChange values a service publishes,
 * and a fixture that brings the services up over the recording engine
 * without a network.
 */
#ifndef TQ58_TEST_RENDERER_TEST_UTIL_H
#define TQ58_TEST_RENDERER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recording_engine.h"
#include "render_internal.h"

using Args = std::vector<std::pair<std::string, std::string>>;

struct ActionResult {
    int code = 0;
    std::string error;
    Args out;
    bool has_result = false;

    /* The output argument's text; "<missing>" when there is none. */
    std::string get(const std::string &name) const;
};

/* The service of the three by a short name: "avt", "rcs", "cm". */
render_service *service_named(const std::string &name);

ActionResult invoke(render_service *svc, const std::string &action, const Args &args,
                    render_device *dev = nullptr);
/* The same with InstanceID 0 first. */
ActionResult invoke0(render_service *svc, const std::string &action, const Args &args = {},
                     render_device *dev = nullptr);

/* The LastChange values of one service, in order. */
class LastChangeLog {
public:
    void attach(render_service *svc);
    void detach();
    ~LastChangeLog() { detach(); }
    std::vector<std::string> values();
    size_t count();
    void clear();
    /* Waits for a value containing every text: false after the timeout. */
    bool wait_for(const std::vector<std::string> &texts,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    static void on_change(void *user, int index, const char *name, const char *old_value,
                          const char *new_value);
    render_service *svc_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::string> values_;
};

/* The services up over the recording engine, no network. */
class RendererInProcess : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* A variable's current value. */
    std::string avt_var(int index);
    std::string rcs_var(int index);
    /* Waits until the AVTransport variable reads `value`. */
    bool wait_avt_var(int index, const std::string &value,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

    render_device dev_;
    LastChangeLog avt_log_;
    LastChangeLog rcs_log_;
};

/* Runs fn until it is true, or the timeout passes. */
bool eventually(const std::function<bool()> &fn,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

#endif
