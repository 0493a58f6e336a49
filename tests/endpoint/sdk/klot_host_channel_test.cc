/*
 * What a script host can make the daemon hold: the frames queued to it,
 * what its claims of handled messages free, and the audio of its streams.
 * A test program stands in the host's place and floods the daemon's side
 * of the channel as hostile code inside a real host could; the device's
 * output here answers get_info with about 2 KB, as the player's does.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <jansson.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "klot_device.h"
#include "klot_host_channel.h"
#include "klot_limits.h"
#include "klot_plugin_relay.h"
#include "klot_server_fixture.h"
#include "klot_session.h"
#include "klot_session_host.h"
#include "klot_session_internal.h"
#include "klot_stream.h"
#include "klot_stream_internal.h"
#include "process_memory.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

/* Under the sanitizers freed blocks stay in their quarantine and shadow
 * memory grows with every allocation: the resident size there measures
 * the sanitizer, not what the daemon holds. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_memory_measured = false;
#else
constexpr bool k_memory_measured = true;
#endif

/* The output's information, about 2 KB of JSON. */
json_t *big_info()
{
    return json_pack("{s:s, s:s}", "name", "output", "detail", std::string(2000, 'x').c_str());
}

/* The device of the control server's fixture, never served: its sessions
 * are made here. */
class HostChannel : public klot_test::ControlServerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(make()) << failed_step() << " failed";
        output_.get_info = [](KLOT__OutputPlugin *, json_t **out) {
            *out = big_info();
            return 0;
        };
        output_.start = [](KLOT__OutputPlugin *, int, int64_t, int64_t, KLOT__Stream *) { return 0; };
        KLOT__device_set_output_plugin(device_, &output_);
        klot::set_script_host_program(CHANNEL_FLOOD_HOST);
        /* (the flooding stand-in sets up no walls: what is tested here is
         * the daemon's side of the channel) */
        klot::set_unseparated_hosts_allowed(true);
    }
    void TearDown() override
    {
        if (session_)
            KLOT__session_delete(session_);
        print_log_if_failed();
        if (device_)
            KLOT__device_set_output_plugin(device_, nullptr);
        end();
        klot::set_script_host_program("");
        klot::set_unseparated_hosts_allowed(false);
        unsetenv("KLOT_FLOOD_CASE");
    }
    /* A session whose first script starts the host of the case. */
    void start(const char *which)
    {
        setenv("KLOT_FLOOD_CASE", which, 1);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(KLOT__session_new(nullptr, device_, reinterpret_cast<sockaddr *>(&peer), &session_), 0);
        KLOT__session_set_message_callback(
            session_, [](KLOT__Session *, KLOT__SessionMessage *m, void *) { KLOT__session_message_delete(m); },
            nullptr);
        KLOT__session_set_failure_callback(
            session_, [](KLOT__Session *, void *user) { static_cast<HostChannel *>(user)->failed_ = true; },
            this);
        ASSERT_EQ(KLOT__session_start(session_), 0);
        KLOT__Script *script = nullptr;
        const char source[] = "x = 1";
        ASSERT_EQ(KLOT__script_new(nullptr, "s", nullptr, source, sizeof source - 1, 0, &script), 0);
        ASSERT_EQ(KLOT__session_run_script(session_, script, [](KLOT__Session *, int, const char *, void *) {},
                                           nullptr),
                  0);
    }

    KLOT__Session *session_ = nullptr;
    KLOT__OutputPlugin output_{};
    std::atomic<bool> failed_{false};
};

/* 400,000 calls of 16 bytes that each want a 2 KB reply, from a host that
 * reads nothing and from one that reads on: the replies waiting for the
 * host stay within its bound, the host is ended with one line, and this
 * process stays within 16 MiB of its rest. */
TEST_F(HostChannel, ACallFloodEndsTheHostWithinTheBound)
{
    const long rest = program_resident_kib();
    long worst = 0;
    for (const char *which : {"calls", "calls-reading"}) {
        SCOPED_TRACE(which);
        int before = count("of what was sent to it unread");
        failed_ = false;
        ResidentPeak peak;
        start(which);
        EXPECT_TRUE(wait_for([&] { return failed_.load(); })) << "the host was not ended";
        EXPECT_EQ(count("of what was sent to it unread"), before + 1);
        KLOT__session_delete(session_);
        session_ = nullptr;
        long grown = peak.stop() - rest;
        fprintf(stderr, "%s: the host ended, this process at most %ld KiB over its rest\n", which, grown);
        worst = std::max(worst, grown);
        /* What the case freed goes back to the system before the next
         * one: the allocator keeps each thread's freed blocks for that
         * thread's arena, and the next case's serving thread may be given
         * another one. What stays resident after the trim is what the
         * case left held, and counts against the next. */
        malloc_trim(0);
    }
    if (!k_memory_measured)
        GTEST_SKIP() << "the sanitizers' quarantine and shadow memory: resident size not measured";
    /* (tests/run-emulated sets QEMU_LD_PREFIX: the emulator's translated
     * code is in the resident size too, and grows as new paths run) */
    if (std::getenv("QEMU_LD_PREFIX"))
        GTEST_SKIP() << "under the emulator the resident size is the emulator's too: not measured";
    EXPECT_LE(worst, 16 * 1024) << "KiB over the rest while the host flooded";
}

/* Messages the host was never written (they wait in the daemon behind a
 * full socket) cannot be claimed as handled: the claim frees nothing of
 * the undelivered count the server bounds a connection by, and the host
 * is ended for it. */
TEST_F(HostChannel, AClaimOnMessagesNeverWrittenFreesNothing)
{
    char dir[] = "/tmp/klot_channel_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string go = std::string(dir) + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    /* 7 MiB of messages, within what may wait for a host; the kernel
     * takes a few hundred KiB of them while the host reads nothing. */
    const size_t each = 64 * 1024, count_of = 112, total = each * count_of;
    setenv("KLOT_FLOOD_GO", go.c_str(), 1);
    setenv("KLOT_FLOOD_CLAIM", std::to_string(total).c_str(), 1);
    start("claim");
    std::string body(each, 'm');
    for (size_t i = 0; i < count_of; i++) {
        KLOT__SessionMessage *m = nullptr;
        ASSERT_EQ(KLOT__session_message_new(nullptr, 1, body.data(), static_cast<uint32_t>(each), 0, &m), 0);
        ASSERT_EQ(KLOT__session_process_message(session_, m), 0);
    }
    ASSERT_EQ(klot::session_pending_inbound(session_), total);
    int fd = -1;
    ASSERT_TRUE(wait_for([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "the host never opened its FIFO";
    ASSERT_EQ(write(fd, "g", 1), 1);
    close(fd);
    EXPECT_TRUE(wait_for([&] { return failed_.load(); })) << "the host was not ended for its claim";
    EXPECT_EQ(count("said it handled more messages than it was sent"), 1);
    EXPECT_EQ(klot::session_pending_inbound(session_), total) << "the claim freed what was never written";
    unlink(go.c_str());
    rmdir(dir);
    unsetenv("KLOT_FLOOD_GO");
    unsetenv("KLOT_FLOOD_CLAIM");
}

/* A hosted stream costs the audio budget what it may hold with each
 * packet at its cost, and one-frame writes past that are refused: the
 * budget is what the stream keeps. */
TEST_F(HostChannel, AHostedStreamCountsItsPacketsAtTheirCost)
{
    std::vector<int32_t> statuses;
    klot::host::StreamFigures figures{};
    klot::PluginRelay *relay = klot::relay_new(
        device_, log_, [&](uint32_t kind, int32_t, int32_t b, const std::string &payload) {
            if (kind == klot::host::k_reply)
                statuses.push_back(b);
            else if (kind == klot::host::k_figures && payload.size() == sizeof figures)
                memcpy(&figures, payload.data(), sizeof figures);
        });
    ASSERT_TRUE(relay);
    const KLOT__StreamFormat f = {KLOT__SAMPLE_TYPE_PCM, 44100, 16, 2, 0, 0};
    const int64_t capacity = 44100;
    klot::host::Packer open;
    open.i32(1).i32(f.sample_type).i32(f.sample_rate).i32(f.bits_per_sample).i32(f.channels)
        .i32(0).i32(0).i64(capacity);
    std::string why;
    ASSERT_TRUE(klot::relay_call(relay, 1, klot::host::c_stream_open, open.out.data(), open.out.size(), &why))
        << why;
    ASSERT_EQ(statuses, std::vector<int32_t>{0});
    const int64_t bound = klot::stream_memory_bound(&f, capacity);
    EXPECT_EQ(klot::relay_audio_bytes(), bound);

    /* A ring's worth of one-frame writes: what the stream takes, at what
     * each packet costs, stays within the budget counted; the rest is
     * refused and counted as overrun, said once. */
    for (int64_t position = 0; position < capacity; position++) {
        klot::host::Packer w;
        w.i64(position).f64(0).f64(0).i32(1).i32(int32_t(position));
        ASSERT_TRUE(klot::relay_audio(relay, 1, klot::host::a_write, w.out.data(), w.out.size(), &why)) << why;
    }
    klot::relay_report_figures(relay);
    const int64_t kept = int64_t(figures.fill_samples);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, capacity) << "one-frame writes were never refused";
    EXPECT_LE(kept * (4 + klot::stream_packet_overhead()), bound);
    EXPECT_EQ(int64_t(figures.overrun_count), capacity - kept);
    EXPECT_EQ(count("buffer full of small packets"), 1);
    klot::relay_end(relay);
    EXPECT_EQ(klot::relay_audio_bytes(), 0);
}

} // namespace

namespace {

/* Each kind of frame a host sends is bounded by what a host may send of
 * it: a header at its kind's bound waits for its payload; one byte more
 * ends the host, before a byte of the payload is read, with the one line
 * that names the kind and the length. */
TEST(HostChannelBounds, EachKindIsBoundedByWhatAHostMaySend)
{
    using namespace klot::host;
    struct Case {
        const char *name;
        uint32_t kind;
        uint32_t bound;
    };
    const Case cases[] = {
        {"a message: one control frame's body", k_send, 4u << 20},
        {"a call: the artwork's bytes after its type and their lengths", k_call, (8u << 20) + 4 + 255 + 4},
        {"audio: one piece after its position, a, b and count", k_audio, (1u << 20) + 8 + 8 + 8 + 4},
        {"a log line", k_log, 4096},
        {"a completion's text", k_done, 4096},
    };
    klot_test::ControlServer endpoint;
    ASSERT_TRUE(endpoint.make()) << endpoint.failed_step() << " failed";
    KLOT__Log *log = endpoint.log_;
    KLOT__Device *device = endpoint.device_;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t length : {c.bound, c.bound + 1}) {
            klot::ChannelProbe *probe = klot::channel_probe_new(device, log, 0);
            ASSERT_TRUE(probe);
            const Header head{c.kind, 1, 0, length};
            std::string why;
            const bool taken = klot::channel_probe_feed(probe, &head, sizeof head, &why);
            if (length == c.bound) {
                EXPECT_TRUE(taken) << why;
            } else {
                EXPECT_FALSE(taken) << "a frame past the bound was waited for";
                EXPECT_EQ(why, "sent a frame out of bounds (kind " + std::to_string(c.kind) + ", " +
                                   std::to_string(length) + " bytes)");
            }
            klot::channel_probe_delete(probe);
        }
    }
}

} // namespace
