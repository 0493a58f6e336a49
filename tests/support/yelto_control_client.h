/*
 * yelto_control_client.h - the core stand-in (tests/tools/yelto_core.py
 * control) as a test drives it: one control connection to the endpoint's
 * server, requests in, events and replies out, the requests the tests
 * send most (load_script), a peer's session with its script host started,
 * and another peer's get_info answered in time. Header-only; YELTO_CORE
 * names the script.
 */
#ifndef TQ58_TESTS_YELTO_CONTROL_CLIENT_H
#define TQ58_TESTS_YELTO_CONTROL_CLIENT_H

#include <gtest/gtest.h>

#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "script_hosts.h"
#include "wait_for.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

/* One yelto_core.py control process: commands in, events out. */
class Core {
public:
    explicit Core(int port)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string p = std::to_string(port);
            execlp("python3", "python3", YELTO_CORE, "control", "127.0.0.1", p.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        json_t *e = next(k_event_bound);
        connected_ = e && event(e) == "connected";
        json_decref(e);
    }
    ~Core()
    {
        if (to_ >= 0)
            close(to_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0)
            close(from_);
    }
    bool connected() const { return connected_; }

    void send(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void request(uint32_t id, json_t *request)
    {
        char *text = json_dumps(request, JSON_COMPACT);
        json_decref(request);
        send("{\"op\": \"request\", \"id\": " + std::to_string(id) + ", \"json\": " + text + "}");
        free(text);
    }
    void raw(const std::string &hex, int split = 0)
    {
        send("{\"op\": \"raw\", \"hex\": \"" + hex + "\", \"split\": " + std::to_string(split) + "}");
    }

    /* The next event, or null after the bound. */
    json_t *next(milliseconds bound = k_event_bound)
    {
        auto until = steady_clock::now() + bound;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return json_loads(line.c_str(), 0, nullptr);
            }
            auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
            if (left <= 0)
                return nullptr;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                return nullptr;
            char chunk[65536];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                return nullptr;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    /* The next event of the kind (others skipped), or null. */
    json_t *next_of(const std::string &kind, milliseconds bound = k_event_bound)
    {
        auto until = steady_clock::now() + bound;
        for (;;) {
            auto left = duration_cast<milliseconds>(until - steady_clock::now());
            if (left.count() <= 0)
                return nullptr;
            json_t *e = next(left);
            if (!e || event(e) == kind)
                return e;
            json_decref(e);
        }
    }
    /* The reply body of the next reply, parsed; null when none came. */
    json_t *reply(uint32_t id, milliseconds bound = k_event_bound)
    {
        json_t *e = next_of("reply", bound);
        if (!e)
            return nullptr;
        EXPECT_EQ(json_integer_value(json_object_get(e, "id")), id);
        EXPECT_EQ(json_integer_value(json_object_get(e, "flags")), 1);
        json_t *body = json_loads(json_string_value(json_object_get(e, "text")), 0, nullptr);
        json_decref(e);
        return body;
    }
    static std::string event(json_t *e) { return json_string_value(json_object_get(e, "event")) ?: ""; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

std::string status_of(json_t *reply)
{
    const char *s = json_string_value(json_object_get(reply, "status"));
    return s ? s : "";
}

/* The status of the reply to one request; "" when none came. */
std::string ask(Core &core, uint32_t id, json_t *request)
{
    core.request(id, request);
    json_t *r = core.reply(id);
    std::string status = r ? status_of(r) : "";
    json_decref(r);
    return status;
}

json_t *load(const std::string &script, const char *module = nullptr)
{
    json_t *r = json_pack("{s:s, s:s, s:s}", "request", "load_script", "script", script.c_str(),
                          "name", "test.lua");
    if (module)
        json_object_set_new(r, "module", json_string(module));
    return r;
}

/* The peer's first script run (one that does nothing, which starts its
 * session's script host), and that host: one new beside those known. */
inline void start_host(Core &peer, uint32_t id, pid_t *host, const std::vector<pid_t> &known = {})
{
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(ask(peer, id, load("x = 1")), "Success");
    *host = new_host(known);
    ASSERT_NE(*host, 0);
}

/* Another peer's get_info, answered within a second. */
inline void expect_answered(Core &other, uint32_t id)
{
    auto asked = steady_clock::now();
    other.request(id, json_pack("{s:s}", "request", "get_info"));
    json_t *r = other.reply(id, 5s);
    auto answered = steady_clock::now() - asked;
    EXPECT_TRUE(r) << "get_info not answered";
    json_decref(r);
    EXPECT_LT(duration_cast<milliseconds>(answered).count(), 1000);
}

} // namespace

#endif
