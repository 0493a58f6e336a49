/*
 * The control server and its sessions, driven over loopback by the core
 * stand-in (yelto_core.py control): the four requests, scripts in the
 * sandbox, session messages both ways, keep-alive, framing and limits.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "descriptors_used_up.h"
#include "hex_text.h"
#include "klot_device.h"
#include "klot_limits.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_scripts.h"
#include "klot_session_host.h"
#include "klot_session_faults.h"
#include "klot_status.h"
#include "loopback.h"
#include "other_user.h"
#include "run_command.h"
#include "script_hosts.h"
#include "wait_for.h"
#include "yelto_control_client.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::string frame_bytes(uint32_t type, const std::string &body)
{
    std::string f(8, '\0');
    uint32_t len = htonl(static_cast<uint32_t>(body.size() + 8)), t = htonl(type);
    memcpy(f.data(), &len, 4);
    memcpy(f.data() + 4, &t, 4);
    return f + body;
}

std::string frame_hex(uint32_t type, const std::string &body)
{
    return hex_of(frame_bytes(type, body));
}

std::string request_body(uint32_t id, const std::string &json)
{
    std::string b(4, '\0');
    uint32_t n = htonl(id);
    memcpy(b.data(), &n, 4);
    return b + json;
}

uint32_t be32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

/* A control connection of the test's own from one address of loopback:
 * each address is a peer of its own to the server. */
class Peer {
public:
    Peer(int port, const char *from) : fd_(connect_loopback(port, from)) {}
    ~Peer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send_bytes(const std::string &bytes)
    {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /* Asks get_info: true when its answer came. */
    bool info(uint32_t id, milliseconds bound = k_event_bound)
    {
        return !ask(id, R"({"request":"get_info"})", bound).empty();
    }
    /* Sends a request: the text of its answer, "" when none came. */
    std::string ask(uint32_t id, const std::string &json, milliseconds bound = k_event_bound)
    {
        if (!send_bytes(frame_bytes(KLOT__LL_JSON_REQUEST, request_body(id, json))))
            return "";
        return answer(id, bound);
    }
    /* The text of the answer to request `id` sent before, "" when none
     * came. */
    std::string answer(uint32_t id, milliseconds bound = k_event_bound)
    {
        auto until = steady_clock::now() + bound;
        for (;;) {
            while (buffer_.size() >= 8 && buffer_.size() >= be32(buffer_.data())) {
                uint32_t length = be32(buffer_.data()), type = be32(buffer_.data() + 4);
                if (length < 8)
                    return "";
                std::string body = buffer_.substr(8, length - 8);
                buffer_.erase(0, length);
                if (type == KLOT__LL_JSON_RESPONSE && body.size() > 5 && be32(body.data()) == id)
                    return body.substr(5);
            }
            if (!fill(until))
                return "";
        }
    }
    bool keep_alive() { return send_bytes(frame_bytes(KLOT__LL_KEEPALIVE, "")); }
    /* Waits for the server to end the connection: true when it did. */
    bool ended(milliseconds bound = k_event_bound)
    {
        auto until = steady_clock::now() + bound;
        while (fill(until))
            buffer_.clear();
        return ended_;
    }

private:
    /* Reads what came; false at the end of the connection or the bound. */
    bool fill(steady_clock::time_point until)
    {
        auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
    bool ended_ = false;
};

class Server : public klot_test::ControlServerTest {
protected:
    void SetUp() override
    {
        klot::set_script_host_program(KLOT_SCRIPT_HOST);
        start_server();
    }
    void TearDown() override { stop_server(); }
    bool logged(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        for (const auto &l : lines_)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    /* Sessions at the bound (eight, the default), each with its get_info
     * answered. */
    void fill_sessions(std::vector<std::unique_ptr<Core>> *cores)
    {
        for (int i = 0; i < 8; i++) {
            cores->push_back(std::make_unique<Core>(port_));
            cores->back()->request(1, json_pack("{s:s}", "request", "get_info"));
            json_t *r = cores->back()->reply(1);
            ASSERT_TRUE(r);
            json_decref(r);
        }
    }
    /* Whether a get_info on a new connection is answered within 2 s. */
    bool answered_on_a_new_connection(uint32_t id)
    {
        Core core(port_);
        core.request(id, json_pack("{s:s}", "request", "get_info"));
        json_t *r = core.reply(id, 2s);
        bool ok = r != nullptr;
        json_decref(r);
        return ok;
    }
    /* The server's lines so far, one a line (for a failure's message). */
    std::string all_lines()
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        std::string out;
        for (const auto &l : lines_)
            out += l + "\n";
        return out;
    }
};

TEST_F(Server, GetInfoAndNotImplemented)
{
    Core core(port_);
    ASSERT_TRUE(core.connected());
    core.request(1, json_pack("{s:s}", "request", "get_info"));
    json_t *r = core.reply(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(r), "Success");
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(r, "info"), "klot_version")), "1.1.38");
    json_decref(r);
    for (json_t *q : {json_pack("{s:s}", "request", "nope"), json_object(), json_pack("{s:i}", "request", 5)}) {
        EXPECT_EQ(ask(core, 2, q), "NotImplemented");
    }
}

/* The stand-in's one-request commands, as a person uses them. A script's
 * top-level code runs before the load's reply: what it sends then is shown,
 * ahead of the reply. */
TEST_F(Server, OneRequestCommands)
{
    std::string where = "127.0.0.1 " + std::to_string(port_);
    char script[] = "/tmp/yelto_script_XXXXXX";
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    const char text[] = "klot.log.info('hello from a file')\n"
                        "klot.session.send_message(5, 'sent while it loads')\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    std::string core = std::string("python3 ") + YELTO_CORE + " ";
    EXPECT_NE(shell_output(core + "info " + where).find("\"klot_version\": \"1.1.38\""), std::string::npos);
    std::string loaded = shell_output(core + "load " + where + " " + script);
    size_t message = loaded.find("\"type\": 5, \"hex\": \"73656e74207768696c65206974206c6f616473\", "
                                 "\"text\": \"sent while it loads\"");
    EXPECT_NE(message, std::string::npos) << loaded;
    EXPECT_LT(message, loaded.find("\"Success\"")) << loaded;
    EXPECT_NE(shell_output(core + "log " + where).find("hello from a file"), std::string::npos);
    unlink(script);
}

TEST_F(Server, InvalidJsonNamesWhere)
{
    Core core(port_);
    core.send(R"({"op": "request", "id": 3, "text": "{\"request\": \n  oops"})");
    json_t *r = core.reply(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(r), "InvalidJson");
    EXPECT_EQ(json_integer_value(json_object_get(r, "line")), 2);
    EXPECT_GT(json_integer_value(json_object_get(r, "column")), 0);
    EXPECT_GT(json_integer_value(json_object_get(r, "position")), 10);
    EXPECT_TRUE(json_string_value(json_object_get(r, "text")));
    json_decref(r);
}

TEST_F(Server, BadBytesQuotedInAReplyKeepItJson)
{
    Core core(port_);
    core.raw(frame_hex(KLOT__LL_JSON_REQUEST, request_body(9, "{\"request\":\"get_\\\xce\xbd}")));
    json_t *r = core.reply(9);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(r), "InvalidJson");
    json_decref(r);
}

TEST_F(Server, LogFetchClearAndNoReplyId)
{
    for (int i = 0; i < 10; i++)
        KLOT__log_writef(log_, 3, "line %d", i);
    Core core(port_);
    core.request(1, json_pack("{s:s, s:i}", "request", "get_log", "min_seq", 5));
    json_t *r = core.reply(1);
    ASSERT_TRUE(r);
    json_t *entries = json_object_get(r, "entries");
    ASSERT_GT(json_array_size(entries), 0u);
    for (size_t i = 0; i < json_array_size(entries); i++) {
        json_t *e = json_array_get(entries, i);
        EXPECT_GE(json_integer_value(json_object_get(e, "seq")), 5);
        EXPECT_TRUE(json_string_value(json_object_get(e, "level")));
        EXPECT_TRUE(json_is_integer(json_object_get(e, "time")));
    }
    json_decref(r);
    core.request(2, json_pack("{s:s}", "request", "get_log"));
    r = core.reply(2);
    ASSERT_TRUE(r);
    json_t *first = json_array_get(json_object_get(r, "entries"), 0);
    EXPECT_LT(json_integer_value(json_object_get(first, "seq")), 5);
    EXPECT_GE(json_array_size(json_object_get(r, "entries")), 10u);
    json_decref(r);
    // cleared without a reply; the next request is the next reply
    core.request(0xFFFFFFFFu, json_pack("{s:s}", "request", "clear_log"));
    core.request(4, json_pack("{s:s}", "request", "get_log", "min_seq", 0));
    r = core.reply(4);
    ASSERT_TRUE(r);
    for (size_t i = 0; i < json_array_size(json_object_get(r, "entries")); i++) {
        const char *text = json_string_value(
            json_object_get(json_array_get(json_object_get(r, "entries"), i), "text"));
        EXPECT_EQ(std::string(text).find("line "), std::string::npos) << text;
    }
    json_decref(r);
    // the log's callbacks go on after a clear
    KLOT__log_writef(log_, 3, "after the clear");
    EXPECT_TRUE(logged("after the clear"));
}

TEST_F(Server, LoadScript)
{
    Core core(port_);
    EXPECT_EQ(ask(core, 1, load("x = 1")), "Success");

    core.request(2, load("this is not lua"));
    json_t *r = core.reply(2);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(r), "ScriptError");
    EXPECT_TRUE(json_string_value(json_object_get(r, "message")));
    json_decref(r);

    EXPECT_EQ(ask(core, 3, load("error('boom')")), "ScriptError");
    EXPECT_TRUE(wait_for([&] { return logged("script error: ") && logged("boom"); }));
    EXPECT_TRUE(logged("stack traceback:"));

    EXPECT_EQ(ask(core, 4, json_pack("{s:s}", "request", "load_script")), "NotFound");

    // a module runs only when required
    EXPECT_EQ(ask(core, 5, load("klot.log.info('module ran') return {answer = 42}", "answer")),
              "Success");
    EXPECT_FALSE(logged("module ran"));
    EXPECT_EQ(ask(core, 6, load("klot.log.info('got', require('answer').answer)")), "Success");
    EXPECT_TRUE(logged("module ran"));
    EXPECT_TRUE(logged("  got 42"));
}

TEST_F(Server, SessionMessagesBothWaysByteForByte)
{
    Core core(port_);
    EXPECT_EQ(ask(core, 1, load("klot.session.message_handlers.echo = function(t, d) "
                                "klot.session.send_message(t + 1, d) end")),
              "Success");
    const std::string payloads[] = {"", "00", "0001020300ff00", std::string(40000, 'a')};
    for (const auto &hex : payloads) {
        core.send(R"({"op": "message", "type": 5, "hex": ")" + hex + "\"}");
        json_t *m = core.next_of("message");
        ASSERT_TRUE(m);
        EXPECT_EQ(json_integer_value(json_object_get(m, "type")), 6);
        EXPECT_EQ(json_string_value(json_object_get(m, "hex")), hex);
        json_decref(m);
    }
}

/* A failed wait of the thread that serves a session's script host (here
 * the process's descriptor limit below the two it waits on) is retried:
 * the session goes on once the wait works again, and what its host sent
 * meanwhile arrives. */
TEST_F(Server, AFailedWaitForTheScriptHostEndsNoSession)
{
    Core core(port_);
    ASSERT_EQ(ask(core, 1, load("klot.session.message_handlers.echo = function(t, d) "
                                "klot.session.send_message(t + 1, d) end")),
              "Success");
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit one = saved;
    one.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
    // (the message wakes the serving thread, whose next waits fail)
    core.send(R"({"op": "message", "type": 5, "hex": "0102"})");
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const char *hex : {"0102", "0304"}) {
        if (std::string(hex) == "0304")
            core.send(R"({"op": "message", "type": 5, "hex": "0304"})");
        json_t *m = core.next_of("message");
        ASSERT_TRUE(m) << all_lines();
        EXPECT_EQ(json_string_value(json_object_get(m, "hex")), std::string(hex));
        json_decref(m);
    }
    EXPECT_FALSE(logged("script host")) << all_lines();
}

TEST_F(Server, FramesSplitAndJoined)
{
    Core core(port_);
    std::string frames = frame_hex(KLOT__LL_JSON_REQUEST, request_body(7, R"({"request":"get_info"})")) +
                         frame_hex(KLOT__LL_KEEPALIVE, "") +
                         frame_hex(KLOT__LL_JSON_REQUEST, request_body(8, R"({"request":"x"})"));
    core.raw(frames, 1);
    json_t *r = core.reply(7);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(r), "Success");
    json_decref(r);
    r = core.reply(8);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(r), "NotImplemented");
    json_decref(r);
    core.raw(frames);
    for (uint32_t id : {7u, 8u}) {
        r = core.reply(id);
        ASSERT_TRUE(r);
        json_decref(r);
    }
}

TEST_F(Server, BadLengthsEndTheConnection)
{
    for (const char *header : {"0000000780000003", "0040000900000001", "0000000980000001"}) {
        SCOPED_TRACE(header);
        Core core(port_);
        ASSERT_TRUE(core.connected());
        core.raw(std::string(header) + "00");
        json_t *e = core.next_of("closed");
        ASSERT_TRUE(e);
        json_decref(e);
    }
    EXPECT_TRUE(logged("exceeds max length"));
}

TEST_F(Server, KeepAlive)
{
    Core core(port_);
    core.send(R"({"op": "keepalive", "interval": 1000, "timeout": 3000})");
    auto begun = steady_clock::now();
    json_t *e = core.next_of("keepalive", k_event_bound);
    ASSERT_TRUE(e);
    json_decref(e);
    e = core.next_of("closed");
    ASSERT_TRUE(e);
    json_decref(e);
    auto took = steady_clock::now() - begun;
    EXPECT_GE(took, 2500ms);
    EXPECT_TRUE(logged("client timed out"));

    // a peer that keeps sending stays connected past the time-out
    Core alive(port_);
    alive.send(R"({"op": "keepalive", "interval": 1000, "timeout": 3000, "send_every": 300})");
    e = alive.next_of("closed", 5s);
    EXPECT_EQ(e, nullptr);
    json_decref(e);
    alive.request(1, json_pack("{s:s}", "request", "get_info"));
    json_t *r = alive.reply(1);
    ASSERT_TRUE(r);
    json_decref(r);
}

/* Code of a script host's user reaches the box's own addresses and
 * loopback like any process of the box: the control server takes none of
 * its connections, whatever local address it comes from, and still
 * serves everyone else there. */
TEST_F(Server, AScriptHostOfThisBoxIsRefused)
{
    const int port = port_;
    OtherUser host(klot::limits().script_uid.load() + 3, [port](const std::string &from) -> std::string {
        Peer peer(port, from.c_str());
        if (!peer.connected())
            return "not connected";
        if (peer.info(1))
            return "answered";
        return peer.ended() ? "refused" : "neither";
    });
    ASSERT_TRUE(host.started());
    for (const char *from : {"127.0.0.1", "127.9.9.9", "198.18.0.7"})
        EXPECT_EQ(host.ask(from), "refused") << from;
    EXPECT_TRUE(wait_for([&] { return logged("a script host of this box"); }));
    Core core(port_);
    core.request(1, json_pack("{s:s}", "request", "get_info"));
    json_t *r = core.reply(1);
    EXPECT_TRUE(r);
    json_decref(r);
}

TEST_F(Server, TheNinthConnectionIsRefused)
{
    std::vector<std::unique_ptr<Core>> cores;
    ASSERT_NO_FATAL_FAILURE(fill_sessions(&cores));
    Core ninth(port_);
    json_t *e = ninth.next_of("closed");
    ASSERT_TRUE(e);
    json_decref(e);
    EXPECT_TRUE(logged("too many sessions, refusing 127.0.0.1:"));
    cores.pop_back();
    EXPECT_TRUE(wait_for([&] { return answered_on_a_new_connection(1); }));
}

/* The refusal lines of a flood of connections at the bound: written at
 * most once a second, each telling of its own refusal with the number of
 * the others since the line before, and every refusal counted in one of
 * them once a refusal comes a second after the last line. */
TEST_F(Server, RefusalsAreLoggedOnceASecondWithTheirCount)
{
    std::vector<std::unique_ptr<Core>> cores;
    ASSERT_NO_FATAL_FAILURE(fill_sessions(&cores));
    // A connection the server closes unanswered: true once it has.
    auto refused_one = [this] {
        const int fd = connect_loopback(port_);
        if (fd < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        char b[64];
        const bool ended = poll(&p, 1, 10000) == 1 && read(fd, b, sizeof b) <= 0;
        close(fd);
        return ended;
    };
    auto counts = [this] {
        std::vector<long> out;
        std::lock_guard<std::mutex> lock(lines_mutex_);
        for (const auto &l : lines_) {
            const size_t at = l.find("too many sessions, refusing");
            const size_t open = l.find(" (", at);
            if (at != std::string::npos)
                out.push_back(1 + (open == std::string::npos ? 0 : std::atol(l.c_str() + open + 2)));
        }
        return out;
    };
    const auto began = steady_clock::now();
    long refused = 0;
    for (int i = 0; i < 300; i++)
        refused += refused_one();
    // One more refusal at a time until a line carries what no line has yet.
    const size_t lines_then = counts().size();
    ASSERT_TRUE(wait_for([&] {
        refused += refused_one();
        return counts().size() > lines_then;
    }, 20s, 50ms));
    const double seconds = duration<double>(steady_clock::now() - began).count();
    const std::vector<long> lines = counts();
    long counted = 0;
    for (long n : lines)
        counted += n;
    std::printf("%ld refused in %.1f s: %zu lines\n", refused, seconds, lines.size());
    EXPECT_GE(refused, 300);
    EXPECT_LE(static_cast<double>(lines.size()), 1 + seconds);
    EXPECT_EQ(counted, refused) << all_lines();
}

/* Eight connections of one peer that asked once and went quiet hold every
 * place: another peer is answered each time, the first time in the place
 * of the one peer's idlest connection, and the others stay. */
TEST_F(Server, AnotherPeerIsAnsweredBesideEightIdleConnectionsOfOne)
{
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 8; i++) {
        idle.push_back(std::make_unique<Peer>(port_, "127.0.0.1"));
        ASSERT_TRUE(idle.back()->info(1));
    }
    const size_t idlest = 2;
    for (size_t i = 0; i < idle.size(); i++) {
        if (i != idlest) {
            ASSERT_TRUE(idle[i]->info(2));
        }
    }
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        {
            Peer other(port_, "198.18.0.2");
            ASSERT_TRUE(other.connected());
            ASSERT_TRUE(other.info(1));
            if (round == 0) {
                ASSERT_TRUE(idle[idlest]->ended());
                for (size_t i = 0; i < idle.size(); i++) {
                    if (i != idlest) {
                        EXPECT_TRUE(idle[i]->info(3)) << i;
                    }
                }
                EXPECT_TRUE(logged("gives its place to 198.18.0.2:"));
            }
        }
        // the one peer takes every place again once the other has gone
        ASSERT_TRUE(wait_for([&] {
            auto again = std::make_unique<Peer>(port_, "127.0.0.1");
            if (!again->info(1, 2s))
                return false;
            idle.push_back(std::move(again));
            return true;
        }));
    }
}

/* Sessions that asked for the device's facts once and since sent only
 * keep-alives, and a core running a script, hold every place: once the
 * first ones' work has lapsed a newcomer is answered at once, in the place
 * of the one whose work lapsed longest ago, and so on for as many as come;
 * the core keeps its session all along, however long past the lapse. */
TEST_F(Server, ASessionThatOnlyAskedGivesWayOnceItsWorkLapsed)
{
    klot_test::LimitForTest lapse(klot::limits().work_lapse_ms, 300);
    std::vector<std::unique_ptr<Peer>> asked;
    for (int i = 0; i < 7; i++) {
        asked.push_back(std::make_unique<Peer>(port_, ("198.18.11." + std::to_string(1 + i)).c_str()));
        ASSERT_TRUE(asked.back()->info(1));
    }
    Peer core(port_, "198.18.13.1");
    ASSERT_TRUE(core.info(1));
    ASSERT_NE(core.ask(2, R"({"request":"load_script","script":"x = 1"})").find("\"Success\""), std::string::npos);
    auto keep_alive = [&] {
        for (auto &p : asked)
            p->keep_alive();
        core.keep_alive();
    };
    for (int i = 0; i < 6; i++) {
        std::this_thread::sleep_for(100ms);
        keep_alive();
    }
    std::vector<std::unique_ptr<Peer>> newcomers;
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        newcomers.push_back(std::make_unique<Peer>(port_, ("198.18.12." + std::to_string(1 + i)).c_str()));
        const auto began = steady_clock::now();
        ASSERT_TRUE(newcomers.back()->info(1, 1s)) << all_lines();
        EXPECT_LE(steady_clock::now() - began, 1s);
        // The one whose work lapsed longest ago gave way.
        EXPECT_TRUE(asked[static_cast<size_t>(i)]->ended());
        EXPECT_TRUE(core.info(static_cast<uint32_t>(10 + i))) << "the core lost its place";
        keep_alive();
    }
    // Long past the lapse, newcomers take the places of those whose work
    // lapsed, never the core's.
    std::this_thread::sleep_for(600ms);
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        Peer newcomer(port_, ("198.18.14." + std::to_string(1 + i)).c_str());
        EXPECT_TRUE(newcomer.info(1, 1s));
        EXPECT_TRUE(core.info(static_cast<uint32_t>(20 + i))) << "the core lost its place";
    }
}

/* A peer that holds every place keeps half of them while another asks for
 * more: the other's fifth connection and the first peer's newcomer are
 * refused. */
TEST_F(Server, NoPeerKeepsMoreThanHalfWhileAnotherWaits)
{
    std::vector<std::unique_ptr<Peer>> first, second;
    for (int i = 0; i < 8; i++) {
        first.push_back(std::make_unique<Peer>(port_, "127.0.0.1"));
        ASSERT_TRUE(first.back()->info(1));
    }
    for (int i = 0; i < 4; i++) {
        second.push_back(std::make_unique<Peer>(port_, "198.18.0.3"));
        ASSERT_TRUE(second.back()->info(1)) << i;
    }
    Peer fifth(port_, "198.18.0.3");
    EXPECT_TRUE(fifth.ended());
    Peer newcomer(port_, "127.0.0.1");
    EXPECT_TRUE(newcomer.ended());
    int kept = 0;
    for (auto &p : first)
        kept += p->info(2, 5s);
    EXPECT_EQ(kept, 4);
    for (auto &p : second)
        EXPECT_TRUE(p->info(2));
}

/* A connection that gave its place to another peer holds none while it
 * stops: one peer's sessions, whose script hosts are busy in one C call,
 * hold every place; a second peer takes the place of one of them, which
 * stops until its host's grace is over, and goes; a third peer then finds
 * that place free and is answered. */
TEST_F(Server, AConnectionStoppingAfterGivingItsPlaceHoldsNone)
{
    bool seen = false;
    /* (the window is the stopping host's grace: a machine too slow to act
     * within it leaves the try without a verdict, and it is made again) */
    for (int attempt = 0; attempt < 5 && !seen; attempt++) {
        klot::reset_host_starts();
        ASSERT_TRUE(wait_for([] { return hosts().empty(); })) << "hosts left from the last try";
        std::vector<std::unique_ptr<Peer>> busy;
        for (int i = 0; i < 8; i++) {
            busy.push_back(std::make_unique<Peer>(port_, "198.18.0.2"));
            ASSERT_TRUE(busy.back()->info(1));
            ASSERT_TRUE(busy.back()->send_bytes(frame_bytes(
                KLOT__LL_JSON_REQUEST, request_body(2, klot_test::load_request(klot_test::k_collector_script)))));
        }
        std::vector<pid_t> running;
        ASSERT_TRUE(wait_for([&] {
            running = hosts();
            return running.size() == 8;
        })) << running.size() << " hosts";
        {
            Peer second(port_, "198.18.0.3");
            ASSERT_TRUE(second.info(1)) << all_lines();
            // a frame the server ends the connection for: it closes at once
            ASSERT_TRUE(second.send_bytes(frame_bytes(KLOT__LL_BEGIN_KEEPALIVE, "x")));
            ASSERT_TRUE(second.ended());
        }
        Peer third(port_, "198.18.0.4");
        const bool answered = third.info(1, 2s);
        if (!std::all_of(running.begin(), running.end(), [](pid_t h) { return kill(h, 0) == 0; }))
            continue;
        seen = true;
        EXPECT_TRUE(answered) << "a stopping connection held the place it had given away\n" << all_lines();
    }
    EXPECT_TRUE(seen) << "the hosts never outlived the checks";
}

/* Seven peers' sessions running scripts and a core's hold every place.
 * The core's connection drops (it goes silent past its keep-alive
 * time-out) while its script host is busy in one C call, so that its
 * place comes back only once the host's grace is over, and it is back at
 * once: refused for that place alone, its new connection is held, unread,
 * until the place comes back, and takes it; meanwhile another peer still
 * finds no place. Of two of its connections back, the newer is held and
 * the older refused; one held past its first exchange time is refused.
 * The seven keep their sessions all along. */
TEST_F(Server, ACoreBackAtOnceIsHeldUntilItsOwnPlaceComesBack)
{
    const std::string loaded = R"({"request":"load_script","script":"x = 1"})";
    std::vector<std::unique_ptr<Peer>> working;
    for (int i = 0; i < 7; i++) {
        working.push_back(std::make_unique<Peer>(port_, ("198.18.15." + std::to_string(1 + i)).c_str()));
        ASSERT_TRUE(working.back()->info(1));
        ASSERT_NE(working.back()->ask(2, loaded).find("\"Success\""), std::string::npos) << i;
    }
    const char *const core_address = "198.18.16.1";
    const std::string info = frame_bytes(KLOT__LL_JSON_REQUEST, request_body(1, R"({"request":"get_info"})"));
    std::string keep_alive(8, '\0');
    const uint32_t interval = htonl(100), time_out = htonl(200);
    memcpy(keep_alive.data(), &interval, 4);
    memcpy(keep_alive.data() + 4, &time_out, 4);
    const struct {
        const char *what;
        int first_exchange_ms;
        int back;     /* its connections back, one after the other */
        int answered; /* which of them is answered; -1: none */
    } rows[] = {
        {"one connection back", 10000, 1, 0},
        {"two connections back", 10000, 2, 1},
        {"one connection back past its first exchange time", 200, 1, -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const klot_test::LimitForTest first_exchange(klot::limits().first_exchange_ms, row.first_exchange_ms);
        const int dropped = count("client timed out after");
        // (the last row's session of the core may still be on its way out)
        std::unique_ptr<Peer> core;
        ASSERT_TRUE(wait_for([&] {
            core = std::make_unique<Peer>(port_, core_address);
            return core->info(1, 2s);
        })) << all_lines();
        ASSERT_NE(core->ask(2, loaded).find("\"Success\""), std::string::npos) << all_lines();
        ASSERT_TRUE(core->send_bytes(
            frame_bytes(KLOT__LL_JSON_REQUEST, request_body(3, klot_test::load_request(klot_test::k_collector_script)))));
        ASSERT_TRUE(core->send_bytes(frame_bytes(KLOT__LL_BEGIN_KEEPALIVE, keep_alive)));
        ASSERT_TRUE(wait_for([&] { return count("client timed out after") > dropped; }));
        std::vector<std::unique_ptr<Peer>> back;
        for (int i = 0; i < row.back; i++) {
            back.push_back(std::make_unique<Peer>(port_, core_address));
            ASSERT_TRUE(back.back()->send_bytes(info));
        }
        if (row.answered >= 0) {
            Peer other(port_, "198.18.17.1");
            EXPECT_TRUE(other.ended()) << "a connection held for its peer's place made room for another peer";
        }
        for (int i = 0; i < row.back; i++) {
            if (i == row.answered) {
                EXPECT_FALSE(back[static_cast<size_t>(i)]->answer(1).empty()) << i << "\n" << all_lines();
            } else {
                EXPECT_TRUE(back[static_cast<size_t>(i)]->ended()) << i;
            }
        }
        for (size_t i = 0; i < working.size(); i++)
            EXPECT_TRUE(working[i]->info(static_cast<uint32_t>(10 + i))) << "working session " << i << " lost its place";
    }
}

/* Connections that send no whole frame within the first exchange time
 * are closed; one whose first frame came stays. */
TEST_F(Server, ASilentConnectionIsClosedAfterTheFirstExchangeTime)
{
    const klot_test::LimitForTest short_time(klot::limits().first_exchange_ms, 1000);
    const std::string whole = frame_bytes(KLOT__LL_JSON_REQUEST, request_body(1, R"({"request":"get_info"})"));
    const struct {
        const char *what;
        std::string sent;
    } rows[] = {
        {"nothing", ""},
        {"half a frame header", whole.substr(0, 4)},
        {"a frame but its last byte", whole.substr(0, whole.size() - 1)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto began = steady_clock::now();
        Peer silent(port_, "198.18.0.4");
        ASSERT_TRUE(silent.connected());
        if (!row.sent.empty()) {
            ASSERT_TRUE(silent.send_bytes(row.sent));
        }
        ASSERT_TRUE(silent.ended());
        EXPECT_GE(steady_clock::now() - began, 900ms);
    }
    EXPECT_TRUE(logged("began no exchange within 1000ms"));
    Peer speaking(port_, "198.18.0.4");
    ASSERT_TRUE(speaking.info(1));
    EXPECT_FALSE(speaking.ended(2500ms));
    EXPECT_TRUE(speaking.info(2));
}

TEST_F(Server, SandboxAsATable)
{
    Core core(port_);
    const char *script = R"(
      local removed = {
        {'_G', {'dofile', 'loadfile', 'io'}},
        {'package', {'loadlib', 'searchpath', 'path', 'cpath'}},
        {'os', {'execute', 'exit', 'getenv', 'remove', 'rename', 'setlocale', 'tmpname'}},
        {'debug', {'getinfo', 'sethook', 'getregistry', 'setupvalue'}},
        {'uv', {'spawn', 'kill', 'fs_open', 'fs_stat', 'new_pipe', 'new_tty', 'new_signal',
                'new_thread', 'new_work', 'os_getenv', 'os_environ', 'chdir', 'setuid',
                'walk', 'loop_close', 'sleep', 'tcp_open', 'udp_open', 'new_fs_event'}},
      }
      local found = {}
      for _, t in ipairs(removed) do
        local tbl = t[1] == '_G' and _G or _G[t[1]]
        for _, n in ipairs(t[2]) do
          if tbl[n] ~= nil then found[#found + 1] = t[1] .. '.' .. n end
        end
      end
      if os.time == nil or debug.traceback == nil or uv.new_timer == nil then
        found[#found + 1] = 'kept names missing'
      end
      local tcp = uv.new_tcp()
      if tcp.open ~= nil then found[#found + 1] = 'tcp:open' end
      tcp:close()
      local udp = uv.new_udp()
      if udp.open ~= nil then found[#found + 1] = 'udp:open' end
      udp:close()
      if #package.searchers ~= 1 then found[#found + 1] = 'searchers' end
      if pcall(require, 'socket') then found[#found + 1] = 'require socket' end
      if pcall(require, 'io') then found[#found + 1] = 'require io' end
      local f, err = load(string.dump(function() return 1 end))
      if f ~= nil then found[#found + 1] = 'binary chunk loaded' end
      if load('return 2')() ~= 2 then found[#found + 1] = 'text chunk' end
      klot.session.send_message(1, table.concat(found, ','))
    )";
    core.request(1, load(script));
    json_t *m = core.next_of("message");
    ASSERT_TRUE(m);
    EXPECT_EQ(json_string_value(json_object_get(m, "hex")), std::string()) << "some names stayed";
    json_decref(m);
    json_t *r = core.reply(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(r), "Success");
    json_decref(r);
    // a binary chunk sent as a script is a script error
    EXPECT_EQ(ask(core, 2, load("\x1bLua")), "ScriptError");
}

TEST_F(Server, AnErrorInATimerCallbackEndsOnlyItsConnection)
{
    Core victim(port_), other(port_);
    victim.request(1, load("local t = uv.new_timer() t:start(10, 0, function() error('in timer') end)"));
    json_t *r = victim.reply(1);
    ASSERT_TRUE(r);
    json_decref(r);
    json_t *e = victim.next_of("closed");
    ASSERT_TRUE(e);
    json_decref(e);
    EXPECT_TRUE(logged("in timer"));
    other.request(2, json_pack("{s:s}", "request", "get_info"));
    r = other.reply(2);
    ASSERT_TRUE(r);
    json_decref(r);
}

/* A connection the server ends (its script failed) carries what the
 * script's shutdown handler sends before it closes; a handler that then
 * never returns is ended at the stop's bound and the connection closed. */
TEST_F(Server, AnEndedConnectionCarriesTheShutdownHandlersMessages)
{
    for (const char *tail : {"", " while true do end"}) {
        SCOPED_TRACE(std::string("handler: send") + tail);
        Core core(port_);
        core.request(1, load(std::string("klot.session.shutdown_handlers.s = function() "
                                         "klot.session.send_message(13, 'shutdown')") +
                             tail +
                             " end local t = uv.new_timer() "
                             "t:start(10, 0, function() error('in timer') end)"));
        json_t *r = core.reply(1);
        ASSERT_TRUE(r);
        json_decref(r);
        json_t *m = core.next_of("message");
        ASSERT_TRUE(m);
        EXPECT_EQ(json_integer_value(json_object_get(m, "type")), 13);
        EXPECT_STREQ(json_string_value(json_object_get(m, "text")), "shutdown");
        json_decref(m);
        json_t *e = core.next_of("closed");
        EXPECT_TRUE(e);
        json_decref(e);
    }
}

TEST_F(Server, ARunawayScriptDoesNotHoldTheEndpoint)
{
    /* One session at a time: a stopped session still running keeps the
     * only place, so the server takes a new connection only once the
     * runaway has been halted and its thread has ended. */
    const klot_test::LimitForTest one(klot::limits().max_sessions, 1);
    {
        Core core(port_);
        core.request(1, load("while true do end"));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(wait_for([&] { return answered_on_a_new_connection(2); }))
        << "the runaway still holds its place";
}

TEST_F(Server, ScriptMemoryIsCapped)
{
    Core core(port_);
    EXPECT_EQ(ask(core, 1, load("local t = {} while true do t[#t + 1] = string.rep('x', 4096) .. #t end")),
              "ScriptError");
    // the session lives on
    EXPECT_EQ(ask(core, 2, load("x = 1")), "Success");
}

} // namespace

namespace {

/* True when the server ends the connection within the bound (what it
 * sends meanwhile is read, and kept in got when one is given). */
bool ended(int fd, milliseconds bound = k_event_bound, std::string *got = nullptr)
{
    auto until = steady_clock::now() + bound;
    char buf[65536];
    size_t total = 0;
    while (steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return true;
        total += static_cast<size_t>(n);
        if (got)
            got->append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "still open after reading " << total << " bytes";
    return false;
}

TEST_F(Server, TooMuchUndeliveredInboundEndsTheConnection)
{
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // Each message holds the session thread for one to two seconds of wall
    // time (os.clock counts the CPU time of every thread of the process,
    // which the server's reading thread and this test's writer ran ahead of
    // the wall clock under the sanitizer, so that the handler kept pace with
    // the traffic), and the backlog fills behind the first message.
    std::string script = R"({"request":"load_script","script":"klot.session.message_handlers[1] = )"
                         R"(function() local t = os.time() while os.time() - t < 2 do end end"})";
    std::string request = std::string(4, '\0') + script;
    request[3] = 1;
    std::string out = frame_bytes(KLOT__LL_JSON_REQUEST, request);
    for (int i = 0; i < 20; i++)
        out += frame_bytes(1, std::string(1 << 20, 'm'));
    std::thread writer([&] {
        size_t at = 0;
        while (at < out.size()) {
            ssize_t n = write(fd, out.data() + at, out.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
    });
    EXPECT_TRUE(ended(fd));
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    EXPECT_TRUE(logged("too much undelivered traffic")) << all_lines();
}

TEST_F(Server, TooMuchUnsentOutboundEndsTheConnection)
{
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string script = R"({"request":"load_script","script":"local s = string.rep('x', 1 << 20) )"
                         R"(for i = 1, 40 do klot.session.send_message(1, s) end"})";
    std::string request = std::string(4, '\0') + script;
    request[3] = 1;
    std::string out = frame_bytes(KLOT__LL_JSON_REQUEST, request);
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    // nothing is read until the server has given up on this peer
    EXPECT_TRUE(wait_for([&] { return logged("too much unsent traffic"); }));
    EXPECT_TRUE(ended(fd));
    close(fd);
}

/* A connection that cannot be taken (no descriptor to accept it), or a
 * session whose script host cannot be started at its first script (no
 * descriptor for the channel to it), ends only that connection, its
 * load_script answered: the server goes on and serves the next once
 * descriptors are free again. */
TEST_F(Server, ASessionThatCannotBeMadeRefusesItsConnection)
{
    // (no reserve: the connection is let through to the session's making)
    const klot_test::LimitForTest no_reserve(klot::limits().descriptor_reserve, 0);
    // Each case starts from what the process holds once the sessions of
    // the tests before have ended, so that no descriptor is freed while
    // the process's are used up.
    const int rest = descriptors::settled_count();
    ASSERT_GT(rest, 0);
    for (int left : {1, 0}) {
        SCOPED_TRACE(std::to_string(left) + " descriptors left");
        ASSERT_TRUE(wait_for([&] { return descriptors::open_count() <= rest; })) << descriptors::open_count();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string got;
        {
            descriptors::UsedUp used(left);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            if (left > 0) {
                std::string load = frame_bytes(KLOT__LL_JSON_REQUEST,
                                               request_body(1, R"({"request":"load_script","script":"x = 1"})"));
                ASSERT_EQ(write(fd, load.data(), load.size()), static_cast<ssize_t>(load.size()));
            }
            EXPECT_TRUE(ended(fd, k_event_bound, &got));
        }
        close(fd);
        if (left > 0) {
            EXPECT_TRUE(logged("no channel for the script host")) << all_lines();
            EXPECT_TRUE(logged("KLOT__run_script failed")) << all_lines();
            EXPECT_NE(got.find("UnexpectedError"), std::string::npos) << "the load was not answered";
        }
        Core core(port_);
        ASSERT_TRUE(core.connected());
        EXPECT_EQ(ask(core, 1, load("x = 1")), "Success");
    }
}

/* A session whose first script finds no memory for its interpreter, or no
 * thread to serve its host: the load is answered with an error and the
 * connection closed with one line; the next one is served. */
TEST_F(Server, ASessionWithoutMemoryOrThreadRefusesItsConnection)
{
    const size_t memory = klot::limits().script_memory.load();
    for (const char *fault : {"memory", "thread"}) {
        SCOPED_TRACE(fault);
        {
            std::unique_ptr<klot_test::ThreadsRefused> refused;
            if (std::string(fault) == "thread")
                refused = std::make_unique<klot_test::ThreadsRefused>(1);
            else
                klot::limits().script_memory = 0;
            Core core(port_);
            ASSERT_TRUE(core.connected());
            EXPECT_EQ(ask(core, 1, load("x = 1")), "UnexpectedError");
            json_t *e = core.next_of("closed");
            EXPECT_TRUE(e);
            json_decref(e);
            klot::limits().script_memory = memory;
        }
        // (the host that cannot make its interpreter ends its session)
        EXPECT_TRUE(logged(std::string(fault) == "thread" ? "error creating thread"
                                                          : "script host exited with status"))
            << all_lines();
        Core core(port_);
        ASSERT_TRUE(core.connected());
        EXPECT_EQ(ask(core, 1, load("x = 1")), "Success");
    }
}

/* The sessions together leave the process its reserve of descriptors:
 * with room for two sessions' shares above the reserve, a third
 * connection is refused while two are served. A hosted session's share is
 * what it holds here (its connection, its channel and the channel's
 * wake-up, with room to spare): its script's handles are its host's. */
TEST_F(Server, SessionsLeaveTheReserveOfDescriptors)
{
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int each = 6;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(klot::limits().descriptor_reserve.load() + 2 * each + each / 2);
    ASSERT_LT(descriptors::open_count() + 16, static_cast<int>(low.rlim_cur));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        Core first(port_), second(port_);
        EXPECT_EQ(ask(first, 1, load("x = 1")), "Success");
        EXPECT_EQ(ask(second, 1, load("x = 1")), "Success");
        Core third(port_);
        json_t *e = third.next_of("closed");
        EXPECT_TRUE(e);
        json_decref(e);
        EXPECT_TRUE(logged("too many sessions, refusing 127.0.0.1:"));
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

/* A crowd that holds the places and connects again the moment a
 * connection of it ends: each of its threads a client of its own address
 * with a blocking connect, its connection saying only keep-alive (no
 * work, so each newcomer displaces one of the crowd, whose client comes
 * back at once). How many connections of it ended. */
class Crowd {
public:
    Crowd(int port, int clients) : port_(port)
    {
        for (int i = 0; i < clients; i++)
            threads_.emplace_back([this, i] { run("198.18.2." + std::to_string(1 + i)); });
    }
    ~Crowd()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
    }
    long ended() const { return ended_.load(); }

private:
    void run(const std::string &source)
    {
        const std::string keepalive = frame_bytes(KLOT__LL_KEEPALIVE, "");
        while (!stop_.load()) {
            const int fd = connect_loopback(port_, source.c_str());
            if (fd < 0)
                continue;
            send(fd, keepalive.data(), keepalive.size(), MSG_NOSIGNAL);
            while (!stop_.load()) {
                pollfd p{fd, POLLIN, 0};
                char b[256];
                if (poll(&p, 1, 50) == 1 && recv(fd, b, sizeof b, 0) <= 0) {
                    ended_++;
                    break;
                }
            }
            close(fd);
        }
    }

    int port_;
    std::atomic<bool> stop_{false};
    std::atomic<long> ended_{0};
    std::vector<std::thread> threads_;
};

/* A core whose session is under way is answered within a second in at
 * least 9 of 10 tries while a crowd of reconnecting clients keeps the
 * listener's queue full: taking connections does not starve the
 * sessions' reads. */
TEST_F(Server, ACoreIsAnsweredBesideACrowdThatConnectsAgainAtOnce)
{
    Peer core(port_, "127.0.0.1");
    ASSERT_TRUE(core.info(1));
    Crowd crowd(port_, 48);
    // the crowd cycles: its connections end as fast as it makes them
    ASSERT_TRUE(wait_for([&] { return crowd.ended() > 2000; }, slow_bound(5s)));
    const int tries = 10;
    int answered = 0;
    long slowest = 0;
    std::string took;
    for (int i = 0; i < tries; i++) {
        const auto began = steady_clock::now();
        const bool got = core.info(static_cast<uint32_t>(2 + i), 1s);
        answered += got;
        const long ms = duration_cast<milliseconds>(steady_clock::now() - began).count();
        slowest = std::max(slowest, ms);
        took += " " + std::to_string(ms);
        if (!got) {
            ASSERT_TRUE(core.info(static_cast<uint32_t>(100 + i))) << "the core lost its session";
        }
    }
    std::printf("answered within 1 s: %d of %d (slowest %ld ms;%s), %ld of the crowd's connections ended\n",
                answered, tries, slowest, took.c_str(), crowd.ended());
    EXPECT_GE(answered, tries * 9 / 10);
}

} // namespace

namespace {

TEST(ServerStates, StartRebindPostStop)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    KLOT__Server *s = nullptr;
    ASSERT_EQ(KLOT__server_new(nullptr, nullptr, &loop, &s), 0);
    int port = 0;
    EXPECT_EQ(KLOT__server_get_bound_port(s, &port), KLOT__SERVER_GET_BOUND_PORT_STATUS_NOT_STARTED);
    EXPECT_EQ(KLOT__server_stop(s), KLOT__SERVER_STOP_STATUS_NOT_RUNNING);
    EXPECT_EQ(KLOT__server_rebind(s), KLOT__SERVER_REBIND_STATUS_NOT_RUNNING);
    ASSERT_EQ(KLOT__server_start(s), 0);
    EXPECT_EQ(KLOT__server_start(s), KLOT__SERVER_START_STATUS_ALREADY_RUNNING);
    ASSERT_EQ(KLOT__server_get_bound_port(s, &port), 0);
    EXPECT_GT(port, 0);
    ASSERT_EQ(KLOT__server_rebind(s), 0);
    int again = 0;
    ASSERT_EQ(KLOT__server_get_bound_port(s, &again), 0);
    EXPECT_GT(again, 0);
    // posted from another thread, run on the loop's thread in order
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 3; i++)
            KLOT__server_post(
                s, [](KLOT__Server *, void *user) { static_cast<std::vector<int> *>(user)->push_back(1); },
                &order);
    });
    poster.join();
    EXPECT_TRUE(wait_for([&] {
        uv_run(&loop, UV_RUN_NOWAIT);
        return order.size() == 3;
    }));
    EXPECT_EQ(KLOT__server_stop(s), 0);
    EXPECT_EQ(KLOT__server_post(s, [](KLOT__Server *, void *) {}, nullptr),
              KLOT__SERVER_STOP_STATUS_NOT_RUNNING);
    int closed = UV_EBUSY;
    for (int i = 0; i < 100 && (closed = uv_loop_close(&loop)) == UV_EBUSY; i++)
        uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(closed, 0);
    KLOT__server_delete(s);
}

} // namespace
