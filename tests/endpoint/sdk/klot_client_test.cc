/*
 * The LL client: against a hand-written peer that shows the client's bytes
 * and answers as a test needs, and against the endpoint's own server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "klot_client.h"
#include "klot_device.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_session_host.h"
#include "klot_status.h"
#include "wait_for.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// One call of the reply callback. As the tests below show, bit 0 of the flags marks the final
// reply, bit 1 a request ended by loss of the connection, and bit 2 a value that parsed as JSON.
struct Reply {
    uint32_t flags;
    std::string json; /* compact text, "" without a value */
};

struct Events {
    // Replies and the disconnect share this one list, so a test can check their relative order and
    // not just that both came.
    std::vector<std::string> order;
    std::vector<Reply> replies;
    // Stays -1 until the connect callback has run; the tests wait for a value of 0 or more, which
    // covers failures as well as success.
    int connected_status = -1;
    std::vector<std::pair<uint32_t, std::string>> messages;
};

void on_connected(KLOT__Client *, int status, int, void *user)
{
    static_cast<Events *>(user)->connected_status = status;
}

void on_reply(KLOT__Client *, uint32_t flags, json_t *value, void *user)
{
    Events *e = static_cast<Events *>(user);
    std::string text;
    // The value is null when the reply carries no usable JSON. Otherwise this callback releases
    // two things: the dumped text, which comes from malloc, and its reference to the value.
    if (value) {
        char *t = json_dumps(value, JSON_COMPACT);
        text = t;
        free(t);
        json_decref(value);
    }
    e->replies.push_back({flags, text});
    e->order.push_back("reply" + std::to_string(flags));
}

void on_disconnected(KLOT__Client *, void *user)
{
    static_cast<Events *>(user)->order.push_back("disconnected");
}

// The body is counted, not terminated, so the string is built with its length and zero bytes
// survive.
void on_message(KLOT__Client *, uint32_t type, const uint8_t *body, uint32_t length, void *user)
{
    static_cast<Events *>(user)->messages.emplace_back(
        type, std::string(reinterpret_cast<const char *>(body), length));
}

std::string be32(uint32_t v)
{
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// The length field counts its own four bytes and the type's four as well as the body: an empty
// body gives 8, and a request with a 4-byte id and 22 bytes of text gives 34.
std::string frame(uint32_t type, const std::string &body)
{
    return be32(static_cast<uint32_t>(body.size() + 8)) + be32(type) + body;
}

class Client : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* (the endpoint's sessions run in the built script host) */
        klot::set_script_host_program(KLOT_SCRIPT_HOST);
        uv_loop_init(&loop_);
        ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log_), 0);
        ASSERT_EQ(KLOT__client_new(nullptr, log_, &loop_, &client_), 0);
        KLOT__client_set_disconnected_callback(client_, on_disconnected, &events_);
        KLOT__client_set_message_callback(client_, on_message, &events_);
    }
    // The client goes first because it uses both the loop and the log. Closing the loop reports
    // UV_EBUSY while handles are still open, so it is run for up to 100 turns to let their close
    // callbacks finish, and the log is deleted last.
    void TearDown() override
    {
        KLOT__client_delete(client_);
        if (peer_ >= 0)
            close(peer_);
        if (listener_ >= 0)
            close(listener_);
        for (int i = 0; i < 100 && uv_loop_close(&loop_) == UV_EBUSY; i++)
            uv_run(&loop_, UV_RUN_NOWAIT);
        KLOT__log_delete(log_);
    }
    template <typename Done>
    bool pump(Done done, milliseconds bound = k_event_bound)
    {
        return wait_for(
            [&] {
                uv_run(&loop_, UV_RUN_NOWAIT);
                return done();
            },
            bound, 1ms);
    }
    /* A hand-written peer: listens, the client connects, the peer accepts. */
    void connect_to_peer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        // The port was left at 0, so the kernel chose one at bind; this reads it back into the
        // address the client connects to.
        getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len);
        listen(listener_, 1);
        ASSERT_EQ(KLOT__client_connect(client_, reinterpret_cast<sockaddr *>(&sa), on_connected, &events_), 0);
        EXPECT_EQ(KLOT__client_get_state(client_), KLOT__CLIENT_CONNECTING);
        // The kernel completes the handshake from the listen backlog, so the client can become
        // connected before accept is called. That is what lets one thread play both sides.
        ASSERT_TRUE(pump([&] { return events_.connected_status >= 0; }));
        ASSERT_EQ(events_.connected_status, 0);
        peer_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
        // Without this, a read in peer_read with no data waiting would block the thread that also
        // has to run the client's loop.
        fcntl(peer_, F_SETFL, O_NONBLOCK);
    }
    /* What the peer has read so far, after pumping until `bytes` arrived. */
    std::string peer_read(size_t bytes)
    {
        pump([&] {
            char buf[4096];
            ssize_t n = read(peer_, buf, sizeof buf);
            if (n > 0)
                got_.append(buf, static_cast<size_t>(n));
            return got_.size() >= bytes;
        });
        // Several frames may arrive in one read. Only the bytes asked for are handed out and the
        // surplus stays in got_ for the next call; after a timeout the result is shorter, so the
        // caller's comparison fails.
        std::string out = got_.substr(0, std::min(bytes, got_.size()));
        got_.erase(0, out.size());
        return out;
    }
    void peer_write(const std::string &bytes)
    {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    uv_loop_t loop_;
    KLOT__Log *log_ = nullptr;
    KLOT__Client *client_ = nullptr;
    Events events_;
    int listener_ = -1, peer_ = -1;
    std::string got_;
};

TEST_F(Client, BeginsKeepAliveAndNumbersRequestsFromOne)
{
    connect_to_peer();
    EXPECT_EQ(KLOT__client_get_state(client_), KLOT__CLIENT_CONNECTED);
    // The two numbers in the body are 0x7D0 = 2000 and 0x2710 = 10000 milliseconds: the keep-alive
    // interval and the silence allowed.
    EXPECT_EQ(peer_read(16), frame(KLOT__LL_BEGIN_KEEPALIVE, std::string("\x00\x00\x07\xD0\x00\x00\x27\x10", 8)));
    json_t *q = json_pack("{s:s}", "request", "get_info");
    ASSERT_EQ(KLOT__client_request(client_, q, on_reply, &events_), 0);
    // A forgotten request goes out under id 0xFFFFFFFF and uses up no number, so the next ordinary
    // request is 2, not 3.
    ASSERT_EQ(KLOT__client_request_forget(client_, q), 0);
    ASSERT_EQ(KLOT__client_request(client_, q, on_reply, &events_), 0);
    json_decref(q);
    std::string text = R"({"request":"get_info"})";
    EXPECT_EQ(peer_read(8 + 4 + text.size()), frame(KLOT__LL_JSON_REQUEST, be32(1) + text));
    EXPECT_EQ(peer_read(8 + 4 + text.size()), frame(KLOT__LL_JSON_REQUEST, be32(0xFFFFFFFF) + text));
    EXPECT_EQ(peer_read(8 + 4 + text.size()), frame(KLOT__LL_JSON_REQUEST, be32(2) + text));
    // a flag byte 0 keeps the request pending; bit 0 ends it; an unknown id is ignored
    peer_write(frame(KLOT__LL_JSON_RESPONSE, be32(1) + std::string(1, '\0') + R"({"a":1})"));
    peer_write(frame(KLOT__LL_JSON_RESPONSE, be32(77) + std::string(1, '\1') + R"({"x":1})"));
    // the forgotten request left nothing that a reply could reach
    peer_write(frame(KLOT__LL_JSON_RESPONSE, be32(0xFFFFFFFF) + std::string(1, '\1') + R"({"y":1})"));
    // The final bit ends request 1 although its text does not parse, so the callback gets flags 1
    // and no value. The next frame for the same id then finds nothing pending.
    peer_write(frame(KLOT__LL_JSON_RESPONSE, be32(1) + std::string(1, '\1') + "not json"));
    peer_write(frame(KLOT__LL_JSON_RESPONSE, be32(1) + std::string(1, '\1') + R"({"late":1})"));
    peer_write(frame(5, std::string("a\0b", 3)));
    // Frames are handled in order, so once this last one has arrived all the replies before it
    // have been dealt with, and the count of two is conclusive.
    ASSERT_TRUE(pump([&] { return events_.messages.size() == 1; }));
    ASSERT_EQ(events_.replies.size(), 2u);
    // The flag byte was 0; the client added 4 because the value parsed.
    EXPECT_EQ(events_.replies[0].flags, 4u);
    EXPECT_EQ(events_.replies[0].json, R"({"a":1})");
    EXPECT_EQ(events_.replies[1].flags, 1u) << "unparsable: no bit 2";
    EXPECT_EQ(events_.replies[1].json, "");
    EXPECT_EQ(events_.messages[0].first, 5u);
    EXPECT_EQ(events_.messages[0].second, std::string("a\0b", 3));
}

TEST_F(Client, LosingTheConnectionEndsPendingRequestsFirst)
{
    connect_to_peer();
    json_t *q = json_pack("{s:s}", "request", "get_info");
    KLOT__client_request(client_, q, on_reply, &events_);
    KLOT__client_request(client_, q, on_reply, &events_);
    json_decref(q);
    // 16 bytes of the opening frame plus two requests of 12 + 22 bytes, 84 in all. Reading them
    // first proves both requests were sent, and leaves no unread data that would turn the close
    // into a reset.
    peer_read(16 + 2 * (12 + 22));
    close(peer_);
    // Keeps TearDown from closing the same descriptor number again.
    peer_ = -1;
    ASSERT_TRUE(pump([&] { return events_.order.size() == 3; }));
    EXPECT_EQ(events_.order, (std::vector<std::string>{"reply2", "reply2", "disconnected"}));
    EXPECT_EQ(KLOT__client_get_state(client_), KLOT__CLIENT_DISCONNECTED);
    EXPECT_EQ(KLOT__client_disconnect(client_), KLOT__CLIENT_STATUS_INVALID_STATE);
}

TEST_F(Client, ASilentServerTimesOut)
{
    connect_to_peer();
    auto begun = steady_clock::now();
    ASSERT_TRUE(pump([&] { return !events_.order.empty(); }, slow_bound(10s)));
    // A second less than the 10 s limit, since the client's timer may have started before this
    // clock was read.
    EXPECT_GE(steady_clock::now() - begun, 9s);
    EXPECT_EQ(events_.order.back(), "disconnected");
    // Keep-alive frames went out every 2 s meanwhile, and the silence ended
    // the connection after 10 s: four of them before it. Both are timers of
    // the same loop, so a loaded machine that makes one late makes the other
    // late too; the count stays (one may slip past the end).
    std::string all;
    // Reads until end of file, without running the loop: the client's socket must already be
    // closed by now.
    ASSERT_TRUE(wait_for([&] {
        char buf[4096];
        ssize_t n = read(peer_, buf, sizeof buf);
        if (n > 0)
            all.append(buf, static_cast<size_t>(n));
        return n == 0;
    }));
    // Guards the unsigned subtractions below. With four keep-alives the total is 16 + 4 * 8 = 48
    // bytes.
    ASSERT_GE(all.size(), 16u);
    ASSERT_EQ((all.size() - 16) % 8, 0u) << "whole frames";
    size_t keepalives = (all.size() - 16) / 8;
    for (size_t i = 0; i < keepalives; i++)
        EXPECT_EQ(all.substr(16 + 8 * i, 8), frame(KLOT__LL_KEEPALIVE, "")) << i;
    EXPECT_GE(keepalives, 3u) << "keep-alive frames too seldom";
    EXPECT_LE(keepalives, 5u) << "the silence was borne too long";
}

TEST_F(Client, StatesAndCancel)
{
    json_t *q = json_object();
    EXPECT_EQ(KLOT__client_request(client_, q, nullptr, nullptr), KLOT__CLIENT_STATUS_INVALID_STATE);
    json_decref(q);
    EXPECT_EQ(KLOT__client_disconnect(client_), KLOT__CLIENT_STATUS_INVALID_STATE);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1);
    sa.sin_addr.s_addr = htonl(0xC6336401); /* 198.51.100.1: nothing answers in this namespace */
    int r = KLOT__client_connect(client_, reinterpret_cast<sockaddr *>(&sa), on_connected, &events_);
    // Without a route the connect may fail at once; otherwise it stays pending, and a second
    // connect is refused while a disconnect cancels it through the connect callback.
    if (r == 0) {
        EXPECT_EQ(KLOT__client_connect(client_, reinterpret_cast<sockaddr *>(&sa), on_connected, &events_),
                  KLOT__CLIENT_STATUS_INVALID_STATE);
        EXPECT_EQ(KLOT__client_disconnect(client_), 0);
        ASSERT_TRUE(pump([&] { return events_.connected_status >= 0; }));
        EXPECT_EQ(events_.connected_status, KLOT__CLIENT_STATUS_CANCELED);
    } else {
        EXPECT_EQ(r, KLOT__CLIENT_STATUS_NETWORK_ERROR);
    }
    EXPECT_EQ(KLOT__client_get_state(client_), KLOT__CLIENT_DISCONNECTED);
}

TEST_F(Client, AgainstTheEndpointsOwnServer)
{
    klot_test::ControlServer server;
    ASSERT_TRUE(server.start()) << server.failed_step() << " failed";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server.port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(KLOT__client_connect(client_, reinterpret_cast<sockaddr *>(&sa), on_connected, &events_), 0);
    // Only the client's loop is pumped here, so the server has to make progress on its own.
    ASSERT_TRUE(pump([&] { return events_.connected_status == 0; }));
    json_t *q = json_pack("{s:s, s:s}", "request", "load_script", "script",
                          "klot.session.message_handlers[1] = function(t, d) "
                          "klot.session.send_message(t, d .. d) end");
    KLOT__client_request(client_, q, on_reply, &events_);
    json_decref(q);
    ASSERT_TRUE(pump([&] { return events_.replies.size() == 1; }));
    // 5 is the final bit 1 plus 4 for a parsed value.
    EXPECT_EQ(events_.replies[0].flags, 5u);
    EXPECT_EQ(events_.replies[0].json, R"({"status":"Success"})");
    KLOT__client_disconnect(client_);
    // Nothing pumps the loop in between, so disconnecting an established connection must call the
    // callback before it returns.
    EXPECT_EQ(events_.order.back(), "disconnected");
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
