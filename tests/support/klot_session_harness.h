/*
 * klot_session_harness.h - one started endpoint session for tests: a log, a
 * device (whose plugin slots the test may fill before start), the session
 * with an IPv4 peer, and a record of what the scripts send, the log lines,
 * failures and script completions. Header-only: the tests that use it link
 * the endpoint SDK themselves.
 */
#ifndef TQ58_TESTS_KLOT_SESSION_HARNESS_H
#define TQ58_TESTS_KLOT_SESSION_HARNESS_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "klot_device.h"
#include "klot_log.h"
#include "klot_session.h"
#include "klot_session_host.h"
#include "wait_for.h"

namespace klot_test {

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> messages;
    std::atomic<int> failures{0};
    std::vector<std::pair<int, std::string>> completions;
    std::vector<std::string> lines;
};

class SessionHarness {
public:
    /* The log and the device; the session comes with make_session, so
     * that plugins set on the device first reach its tables. */
    SessionHarness()
    {
        /* (tests of the engine itself: the script runs in this process) */
        klot::set_scripts_in_process(true);
        KLOT__log_new(nullptr, 262144, &log_);
        KLOT__log_add_callback(
            log_,
            [](const KLOT__LogRecord *r, void *user) {
                Seen *s = static_cast<Seen *>(user);
                std::lock_guard<std::mutex> lock(s->mutex);
                s->lines.push_back(r->text);
            },
            &seen_);
        KLOT__device_new(nullptr, log_, &device_);
    }
    ~SessionHarness()
    {
        KLOT__session_delete(session_);
        KLOT__device_delete(device_);
        KLOT__log_delete(log_);
    }
    SessionHarness(const SessionHarness &) = delete;
    SessionHarness &operator=(const SessionHarness &) = delete;

    bool make_session(const char *ip = "192.0.2.7", uint16_t port = 40404)
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        inet_pton(AF_INET, ip, &peer.sin_addr);
        return KLOT__session_new(nullptr, device_, reinterpret_cast<sockaddr *>(&peer),
                                 &session_) == 0;
    }
    /* Ends the session now (before the plugins it uses go). */
    void delete_session()
    {
        KLOT__session_delete(session_);
        session_ = nullptr;
    }
    /* The session, no longer the harness's to delete. */
    KLOT__Session *take_session()
    {
        KLOT__Session *s = session_;
        session_ = nullptr;
        return s;
    }
    bool start()
    {
        return KLOT__session_set_failure_callback(session_, on_failure, &seen_) == 0 &&
               KLOT__session_set_message_callback(session_, on_message, &seen_) == 0 &&
               KLOT__session_start(session_) == 0;
    }
    /* Runs a script and waits for its completion: the status (and the
     * completion's text). */
    int run(const std::string &source, std::string *text = nullptr, const char *module = nullptr)
    {
        KLOT__Script *script = nullptr;
        if (KLOT__script_new(nullptr, "t.lua", module, source.data(),
                             static_cast<uint32_t>(source.size()), 0, &script) != 0)
            return -1;
        size_t before;
        {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            before = seen_.completions.size();
        }
        if (KLOT__session_run_script(session_, script, on_done, &seen_) != 0)
            return -1;
        if (!wait_for([&] {
                std::lock_guard<std::mutex> lock(seen_.mutex);
                return seen_.completions.size() > before;
            }))
            return -1;
        std::lock_guard<std::mutex> lock(seen_.mutex);
        if (text)
            *text = seen_.completions.back().second;
        return seen_.completions.back().first;
    }
    /* The data of the next message the scripts send ("<none>" when none
     * comes in time). */
    std::string next_message(int32_t *type = nullptr)
    {
        std::string out = "<none>";
        wait_for([&] {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            if (seen_.messages.empty())
                return false;
            out = seen_.messages.front().second;
            if (type)
                *type = seen_.messages.front().first;
            seen_.messages.erase(seen_.messages.begin());
            return true;
        });
        return out;
    }
    bool logged(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        for (const auto &l : seen_.lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }

    KLOT__Log *log() { return log_; }
    KLOT__Device *device() { return device_; }
    KLOT__Session *session() { return session_; }
    Seen &seen() { return seen_; }

private:
    static void on_message(KLOT__Session *, KLOT__SessionMessage *m, void *user)
    {
        Seen *s = static_cast<Seen *>(user);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->messages.emplace_back(m->type,
                                     std::string(reinterpret_cast<char *>(m->data), m->length));
        }
        KLOT__session_message_delete(m);
    }
    static void on_failure(KLOT__Session *, void *user) { static_cast<Seen *>(user)->failures++; }
    static void on_done(KLOT__Session *, int status, const char *text, void *user)
    {
        Seen *s = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->completions.emplace_back(status, text ? text : "");
    }

    KLOT__Log *log_ = nullptr;
    KLOT__Device *device_ = nullptr;
    KLOT__Session *session_ = nullptr;
    Seen seen_;
};

} // namespace klot_test

#endif
