// The maker's output plugin through its slots, with a recording host: open
// formats and routes, tokens and states, the resync silence, a timed start,
// write failures, the config's formats and sync offsets, and the
// signal-path report.
#include <gtest/gtest.h>

#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kc_log.h"
#include "klot_status.h"
#include "klot_stream.h"
#include "thread_state.h"
#include "wait_for.h"
#include "zuvo_plugins.h"

namespace {

using namespace std::chrono_literals;

/* What the host was asked to do; its write paces the playback thread a
 * little (about ten times real time at 20 ms buffers). */
struct Host {
    // Guards calls, written, total and writes, which the playback thread changes through h_write
    // while the test thread reads them; cv is notified under the same lock after a recorded call
    // or a write.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<uint8_t> written; // the first bytes written
    // Goes on counting after written has stopped growing at kKeep, so it is the figure to use for
    // how much the host has taken.
    size_t total = 0;
    // Counts failed writes too and is not reset between setups. That is why a test that wants to
    // play again after a failure has to put fail_from back to -1: the index stays past the old
    // limit.
    int writes = 0;
    int fail_from = -1; // writes from this one on fail
    int dsd_mode = 0, device = 0, probe = 0;
};
Host *g_host;

// 8 MiB, which is about 23.8 s of 44.1 kHz output at 8 bytes a frame (352,800 bytes a second). The
// limit is tested before the append, so written may end up to one buffer above it.
constexpr size_t kKeep = 8 << 20;

// Calls are kept as plain text in the order they arrive, so that a test can compare both the
// arguments and the sequence with simple string checks.
void record(const std::string &call)
{
    std::lock_guard<std::mutex> l(g_host->m);
    g_host->calls.push_back(call);
    g_host->cv.notify_all();
}

// The index is taken before the count goes up, so fail_from = 10 lets writes 0 to 9 through and
// fails the eleventh call. A failed write stores nothing and returns at once, but still wakes the
// waiters.
int h_write(const void *buffer, int bytes)
{
    {
        std::lock_guard<std::mutex> l(g_host->m);
        int index = g_host->writes++;
        if (g_host->fail_from >= 0 && index >= g_host->fail_from) {
            g_host->cv.notify_all();
            return -1;
        }
        if (g_host->written.size() < kKeep) {
            auto *b = static_cast<const uint8_t *>(buffer);
            g_host->written.insert(g_host->written.end(), b, b + bytes);
        }
        g_host->total += size_t(bytes);
        g_host->cv.notify_all();
    }
    // The sleep stands outside the locked block; held under the lock, it would keep the waiting
    // test from reading the host for most of the playback time.
    usleep(2000);
    return bytes;
}
// The suffix " ctx" appears when the context pointer is not null. The expected strings in the
// tests lack it, so they also check that the plugin passes a null context.
int h_create(const char *source, int rate, int bits, int channels, int is_dsd, int mqa, void *ctx)
{
    record(std::string("create ") + source + " " + std::to_string(rate) + "/" +
           std::to_string(bits) + "/" + std::to_string(channels) + " dsd=" +
           std::to_string(is_dsd) + " mqa=" + std::to_string(mqa) + (ctx ? " ctx" : ""));
    return 0;
}
void h_play() { record("play"); }
void h_pause() { record("pause"); }
void h_stop() { record("stop"); }
// This and the two getters below return whatever the test has put in the host, so a test sets
// these fields before the setup that is meant to see them.
int h_dsd_mode() { return g_host->dsd_mode; }
int h_device() { return g_host->device; }
int h_probe() { return g_host->probe; }

/* The callbacks of one setup. */
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    // The -100 stands for "no callback yet": setup() waits for the status to change from it, so it
    // must not be a status the plugin can report.
    int status = -100, token = -1;
    size_t bytes_at_success = 0;
    std::vector<std::string> lost;
};

// Reads the host's total under the host's lock and lets go of it before taking the outcome's lock,
// so the two are not held together and no lock order arises between them.
void on_setup(void *user, int status, int token)
{
    auto *o = static_cast<Outcome *>(user);
    size_t bytes;
    {
        std::lock_guard<std::mutex> l(g_host->m);
        bytes = g_host->total;
    }
    std::lock_guard<std::mutex> l(o->m);
    o->status = status;
    o->token = token;
    o->bytes_at_success = bytes;
    o->cv.notify_all();
}

void on_lost(void *user, json_t *reason)
{
    auto *o = static_cast<Outcome *>(user);
    // Sorted keys and compact form give one fixed text for a given object, which lets the tests
    // compare whole strings. The text belongs to the caller and is freed here; the reason itself
    // is only read, not released.
    char *text = json_dumps(reason, JSON_COMPACT | JSON_SORT_KEYS);
    std::lock_guard<std::mutex> l(o->m);
    o->lost.push_back(text ? text : "(null)");
    free(text);
    o->cv.notify_all();
}

std::vector<std::string> g_lines;
// Log lines can come from the playback thread as well as the test thread, so collecting, clearing
// and searching them all take this mutex.
std::mutex g_lines_mutex;
void collect_line(const KC__LogRecord *record, void *)
{
    std::lock_guard<std::mutex> l(g_lines_mutex);
    g_lines.push_back(record->text);
}

std::vector<std::string> g_messages;
void on_message(void *, json_t *message)
{
    char *text = json_dumps(message, JSON_COMPACT | JSON_SORT_KEYS);
    g_messages.push_back(text);
    free(text);
}

// Holds the host and the glue record by value, so both outlive the plugin that points to them.
// SetUp fills the glue but creates no plugin: a test calls make() itself, since the config differs
// from test to test.
struct OutputFixture : testing::Test {
    Host host;
    zuvo_yelto_glue glue = {};
    KLOT__OutputPlugin *plugin = nullptr;

    void SetUp() override
    {
        g_host = &host;
        glue.audio_write = h_write;
        glue.audio_create = h_create;
        glue.audio_play = h_play;
        glue.audio_pause = h_pause;
        glue.audio_stop = h_stop;
        glue.get_dsd_mode = h_dsd_mode;
        glue.get_output_device = h_device;
        glue.net_type_probe = h_probe;
        {
            std::lock_guard<std::mutex> l(g_lines_mutex);
            g_lines.clear();
        }
        g_messages.clear();
        KC__log_add_callback(collect_line, nullptr);
    }
    void TearDown() override
    {
        // The plugin goes first, while the host, the glue and the log callback it may still use
        // are in place. The pointer is null if no plugin was made, and the delete has to accept
        // that, as the config loops also rely on it.
        KLOT__zuvo_output_plugin_delete(plugin);
        KC__log_remove_callback(collect_line, nullptr);
        dsd_pcm_state_release(&glue.dsd);
    }
    // With no text the plugin gets a null config, which differs from the empty object "{}". Text
    // that does not parse fails the test with the text shown.
    void make(const char *config_text = nullptr)
    {
        json_t *config = config_text ? json_loads(config_text, 0, nullptr) : nullptr;
        if (config_text) {
            ASSERT_NE(config, nullptr) << config_text;
        }
        ASSERT_EQ(KLOT__zuvo_output_plugin_new(nullptr, nullptr, config, &plugin, &glue), 0);
        // The test gives up its reference as soon as the plugin exists, so anything the plugin
        // reads from the config later must be kept by a reference or copy of its own. json_decref
        // accepts null.
        json_decref(config);
        plugin->add_message_listener(plugin, on_message, nullptr);
    }
    /* A setup and its outcome: the status (the token in o). */
    int setup(const KLOT__StreamFormat &f, Outcome &o)
    {
        // The same outcome serves both callbacks, and the loss callback can come long after
        // setup() has returned, so o has to stay alive for as long as its session may be ended.
        plugin->setup(plugin, &f, on_setup, &o, on_lost, &o);
        std::unique_lock<std::mutex> l(o.m);
        // The predicate covers a callback that has run before the wait begins. If none comes
        // within 30 s the wait gives up and the method returns -100, which matches no expected
        // status.
        o.cv.wait_for(l, 30s, [&] { return o.status != -100; });
        return o.status;
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> l(host.m);
        return host.calls;
    }
    void clear_calls()
    {
        std::lock_guard<std::mutex> l(host.m);
        host.calls.clear();
    }
    /* Waits until the host holds at least that many bytes. */
    bool wait_bytes(size_t bytes)
    {
        std::unique_lock<std::mutex> l(host.m);
        return host.cv.wait_for(l, 30s, [&] { return host.written.size() >= bytes; });
    }
    bool has_line(const std::string &line)
    {
        std::lock_guard<std::mutex> l(g_lines_mutex);
        for (const std::string &s : g_lines)
            if (s == line)
                return true;
        return false;
    }
};

const KLOT__StreamFormat kPcm44 = {KLOT__SAMPLE_TYPE_PCM, 44100, 16, 2, 0, 0};
// 64 times 44,100 one-bit samples a second. Packed 32 to a word this is 2,822,400 / 32 = 88,200
// words per channel, the rate seen in the create calls for DSD.
const KLOT__StreamFormat kDsd64 = {KLOT__SAMPLE_TYPE_DSD, 2822400, 1, 2, 0, 0};

} // namespace

TEST_F(OutputFixture, PcmOpensThirtyTwoBitsAndReportsAfterTheResyncSilence)
{
    make();
    Outcome o;
    ASSERT_EQ(setup(kPcm44, o), 0);
    EXPECT_GT(o.token, 1);
    // 4,410 frames of 8 bytes are 35,280 bytes. The total was sampled inside the setup callback,
    // so this shows that success is reported after the silence has been written and not when the
    // device opens.
    EXPECT_GE(o.bytes_at_success, size_t(44100 / 10) * 8) << "0.1 s of 32-bit stereo first";
    std::vector<std::string> c = calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], "create YELTO 44100/32/2 dsd=0 mqa=0");
    EXPECT_EQ(c[1], "play");
    ASSERT_TRUE(wait_bytes(44100 / 10 * 8));
    // Holding the host's lock stops the playback thread from appending while the bytes are
    // examined; an append could move the vector's storage during the loop.
    std::lock_guard<std::mutex> l(host.m);
    for (size_t i = 0; i < 44100 / 10 * 8; ++i)
        ASSERT_EQ(host.written[i], 0) << i;
    // A buffer is 44,100 / 50 = 882 frames or 7,056 bytes, so the 0.1 s of silence is exactly five
    // buffers.
    EXPECT_EQ(host.written.size() % (882 * 8), 0u) << "whole 20 ms buffers";
}

// The three DSD modes open the device with the same arguments, and the route alone tells them
// apart: 5, 6 and 8. Plain 16-bit PCM is widened to 32 bits, while the MQA stream is opened with
// its 16 bits. Without an output device the create call still comes, with zeros, and setup reports
// 8003.
TEST_F(OutputFixture, OpenFormatsAndRoutes)
{
    struct Case {
        const char *what;
        KLOT__StreamFormat f;
        int dsd_mode, device;
        int status;
        std::string create;
        int route;
    } cases[] = {
        {"DSD in D2P on USB", kDsd64, 3, 3, 0, "create YELTO 88200/32/2 dsd=1 mqa=0", 5},
        {"DSD as DoP on S/PDIF", kDsd64, 2, 4, 0, "create YELTO 88200/32/2 dsd=1 mqa=0", 6},
        {"DSD native on I2S", kDsd64, 1, 6, 0, "create YELTO 88200/32/2 dsd=1 mqa=0", 8},
        {"PCM on the analogue output", {0, 96000, 32, 2, 0, 0}, 0, 0, 0,
         "create YELTO 96000/32/2 dsd=0 mqa=0", 0},
        {"MQA on S/PDIF keeps its bits", {0, 44100, 16, 2, 1, 352800}, 0, 4, 0,
         "create YELTO 44100/16/2 dsd=0 mqa=1", 0},
        {"no output device", kPcm44, 0, 7, 8003, "create YELTO 0/0/0 dsd=0 mqa=0", 10},
        {"24 bits are not offered", {0, 44100, 24, 2, 0, 0}, 0, 0, 8000, "", 0},
        {"DSD512 is not offered", {1, 22579200, 1, 2, 0, 0}, 1, 3, 8000, "", 4},
    };
    make();
    for (const Case &c : cases) {
        host.dsd_mode = c.dsd_mode;
        host.device = c.device;
        // Cleared for each case, so that a route left by the case before cannot satisfy the check.
        // The refused 24-bit case expects 0 for this reason, while the refused DSD512 case still
        // expects its route to be set to 4.
        glue.route = 0;
        clear_calls();
        Outcome o;
        EXPECT_EQ(setup(c.f, o), c.status) << c.what;
        std::vector<std::string> got = calls();
        if (c.create.empty()) {
            // rfind with position 0 tests for a prefix: a refused format must not reach the device
            // with any create call at all, whatever its arguments.
            for (const std::string &call : got)
                EXPECT_NE(call.rfind("create", 0), 0u) << c.what;
        } else {
            EXPECT_FALSE(got.empty()) << c.what;
            bool found = false;
            for (const std::string &call : got)
                found = found || call == c.create;
            EXPECT_TRUE(found) << c.what << ": " << (got.empty() ? "" : got.back());
        }
        EXPECT_EQ(glue.route, c.route) << c.what;
        // A failed setup leaves no session to tear down, so the token is used after a success
        // alone.
        if (c.status == 0) {
            EXPECT_EQ(plugin->teardown(plugin, o.token), 0) << c.what;
        }
    }
}

TEST_F(OutputFixture, ASecondSetupKicksTheFirstOff)
{
    make();
    Outcome first, second;
    ASSERT_EQ(setup(kPcm44, first), 0);
    KLOT__Stream *stream;
    ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &kPcm44, 44100, &stream), 0);
    ASSERT_EQ(plugin->start(plugin, first.token, 0, 0, stream), 0);
    // Drops the first session's own create and play, so that the list below begins with what the
    // second setup does.
    clear_calls();
    ASSERT_EQ(setup(kPcm44, second), 0);
    {
        std::lock_guard<std::mutex> l(first.m);
        // The loss is already recorded when the second setup has reported, so the first owner
        // hears of it before the new session counts as open.
        ASSERT_EQ(first.lost.size(), 1u);
        EXPECT_EQ(first.lost[0], "{\"reason\":\"setup\"}");
    }
    std::vector<std::string> c = calls();
    ASSERT_GE(c.size(), 3u);
    // The old output is paused and stopped before the new one is created, so the host does not
    // have two outputs open at once.
    EXPECT_EQ(c[0], "pause");
    EXPECT_EQ(c[1], "stop");
    EXPECT_EQ(c[2], "create YELTO 44100/32/2 dsd=0 mqa=0");
    EXPECT_NE(second.token, first.token);

    int64_t value;
    const int old = first.token;
    // The token is checked before the state. The second session has not been started, so a stop
    // with its own token would give 8002; the old token gives 8001 all the same.
    EXPECT_EQ(plugin->start(plugin, old, 0, 0, stream), 8001);
    EXPECT_EQ(plugin->stop(plugin, old), 8001);
    EXPECT_EQ(plugin->get_local_time(plugin, old, &value), 8001);
    EXPECT_EQ(plugin->set_remote_time(plugin, old, 0, true), 8001);
    EXPECT_EQ(plugin->get_output_delay(plugin, old, &value), 8001);
    EXPECT_EQ(plugin->teardown(plugin, old), 8001);
    // The refused calls, a teardown among them, have left the second session open.
    EXPECT_EQ(plugin->get_output_delay(plugin, second.token, &value), 0);
    KLOT__stream_decref(stream);
}

TEST_F(OutputFixture, StatesAndStaleTokens)
{
    make();
    Outcome o;
    ASSERT_EQ(setup(kPcm44, o), 0);
    KLOT__Stream *stream;
    ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &kPcm44, 44100, &stream), 0);
    EXPECT_EQ(plugin->stop(plugin, o.token), 8002) << "not started";
    ASSERT_EQ(plugin->start(plugin, o.token, 0, 0, stream), 0);
    EXPECT_EQ(plugin->start(plugin, o.token, 0, 0, stream), 8002) << "already started";
    EXPECT_EQ(plugin->stop(plugin, o.token), 0);
    EXPECT_EQ(plugin->stop(plugin, o.token), 8002);
    // One below the current token is a token that is not in force. The teardown must be refused
    // and leave the running session alone, which the wait for one more buffer of 7,056 bytes then
    // proves.
    EXPECT_EQ(plugin->teardown(plugin, o.token - 1), 8001);
    size_t before;
    {
        std::lock_guard<std::mutex> l(host.m);
        before = host.written.size();
    }
    EXPECT_TRUE(wait_bytes(before + 882 * 8)) << "still playing after a stale teardown";
    EXPECT_EQ(plugin->teardown(plugin, o.token), 0);
    int64_t value;
    // After its own teardown the token is as stale as a foreign one: 8001, not the wrong-state
    // 8002.
    EXPECT_EQ(plugin->get_local_time(plugin, o.token, &value), 8001);
    KLOT__stream_decref(stream);
}

TEST_F(OutputFixture, ALateStartWritesSilenceThenTheStreamFromItsSample)
{
    /* The output keeps the host's clock, as a device does: a machine too
     * busy to feed it in time may miss the start. A run whose output is
     * wrong is made once more, and the test says so in its output. */
    for (int attempt = 0;; attempt++) {
        make();
        Outcome o;
        ASSERT_EQ(setup(kPcm44, o), 0);
        // One second of a ramp: left = position, right = -position.
        KLOT__Stream *stream;
        ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &kPcm44, 2 * 44100, &stream), 0);
        std::vector<int16_t> ramp(2 * 44100);
        for (int i = 0; i < 44100; ++i) {
            // The mask keeps the value within 0 to 32,767, and it first wraps to 0 at i = 27,768.
            // The 20,000 frames compared below run from 5,000 to 24,999, so none of them has a
            // zero on the left and the first non-zero left sample marks the start of the stream.
            ramp[size_t(2 * i)] = int16_t((5000 + i) & 0x7FFF);
            ramp[size_t(2 * i + 1)] = int16_t(-((5000 + i) & 0x7FFF));
        }
        // The ramp lies at position 5000, the same sample the start below asks for, so the first
        // frame heard must be the first of the ramp.
        ASSERT_EQ(KLOT__stream_write(stream, 5000, 0, 0, ramp.data(), 44100), 0);
        // The output writes silence from the setup on: a second of output
        // from the start's own time holds the stream's first 20,000 frames
        // however long the stream took to make.
        size_t before;
        {
            std::lock_guard<std::mutex> l(host.m);
            before = host.written.size();
        }
        int64_t now;
        ASSERT_EQ(plugin->get_local_time(plugin, o.token, &now), 0);
        // The start is set 0.2 s ahead on the output's own clock. The second waited for below then
        // has room for 8,820 frames of silence and the 20,000 compared, with 15,280 to spare for
        // buffering.
        ASSERT_EQ(plugin->start(plugin, o.token, now + 200000000, 5000, stream), 0);
        ASSERT_TRUE(wait_bytes(before + size_t(44100) * 8));

        std::string wrong;
        {
            std::lock_guard<std::mutex> l(host.m);
            const auto *frames = reinterpret_cast<const int32_t *>(host.written.data());
            const size_t count = host.written.size() / 8;
            // Counts from the beginning of the record, so the resync silence is included: 4,410 +
            // 8,820 frames less three buffers of slack (2,646) means that a stream beginning
            // before frame 10,584 is too early. There is no upper limit here.
            size_t first = 0;
            while (first < count && frames[2 * first] == 0)
                ++first;
            // Silence of about 0.2 s after the resync silence, then the stream.
            if (first == count)
                wrong = "only silence in " + std::to_string(count) + " frames";
            else if (first < size_t(44100 / 10 + 44100 / 5 - 3 * 882))
                wrong = "the stream began at frame " + std::to_string(first);
            // The 16-bit samples sit in the upper half of the 32-bit words: the first frame is
            // 5000 << 16 = 327,680,000 on the left and its negative on the right. The shift is
            // done unsigned, as shifting a negative value is not portable. The loop ends at the
            // first difference, so the message names the earliest bad frame.
            for (size_t i = 0; wrong.empty() && i < 20000 && first + i < count; ++i) {
                if (frames[2 * (first + i)] != int32_t(uint32_t((5000 + i) & 0x7FFF) << 16) ||
                    frames[2 * (first + i) + 1] != int32_t(uint32_t(-((5000 + int(i)) & 0x7FFF)) << 16))
                    wrong = "frame " + std::to_string(i) + " of the stream differs";
            }
        }
        KLOT__stream_decref(stream);
        // A second wrong run counts as the result, so a fault that repeats still fails the test;
        // only the first is put down to a busy machine.
        if (wrong.empty() || attempt == 1) {
            EXPECT_EQ(wrong, "");
            return;
        }
        std::cout << "[ RETRY    ] the late start once more, the first output: " << wrong << "\n";
        // The plugin is deleted while this round's outcome is still in scope and before the record
        // is cleared. The next round counts frames from the start of written, so no old output may
        // be left in it.
        KLOT__zuvo_output_plugin_delete(plugin);
        plugin = nullptr;
        std::lock_guard<std::mutex> l(host.m);
        host.written.clear();
        host.calls.clear();
    }
}

TEST_F(OutputFixture, AWriteFailureLosesTheOutputAndEndsTheThread)
{
    // Taken before make(), so that any thread the plugin starts counts as new.
    const std::set<int> before = thread_ids();
    make();
    // The resync silence needs five writes, so ten good ones let the setup succeed first, and the
    // failure then hits a session that is already open.
    host.fail_from = 10;
    Outcome o;
    ASSERT_EQ(setup(kPcm44, o), 0);
    {
        std::unique_lock<std::mutex> l(o.m);
        ASSERT_TRUE(o.cv.wait_for(l, 30s, [&] { return !o.lost.empty(); }));
        EXPECT_EQ(o.lost[0], "{\"reason\":\"device_not_available\"}");
    }
    // No teardown or delete has been called yet: the thread has to end by itself after the loss.
    EXPECT_TRUE(wait_for([&] { return threads_not_in(before) == 0; }))
        << "the playback thread stays: " << threads_not_in(before) << " new threads";
    int64_t value;
    EXPECT_EQ(plugin->get_output_delay(plugin, o.token, &value), 8001);
    // The next setup joins the ended thread and plays again.
    host.fail_from = -1;
    Outcome again;
    ASSERT_EQ(setup(kPcm44, again), 0);
    EXPECT_EQ(plugin->teardown(plugin, again.token), 0);
    // (a joined thread may stay in the task list a moment longer: under
    // the emulator it leaves after its join has returned)
    EXPECT_TRUE(wait_for([&] { return threads_not_in(before) == 0; }))
        << threads_not_in(before) << " new threads";
}

// The error texts are compared as whole lines, including their differing prefixes such as
// [output/alsa] and [output/null]. An object where the array should be is reported as a missing
// array, while a config without the key gives the 38 built-in formats.
TEST_F(OutputFixture, SupportedFormatsFromTheConfig)
{
    struct Case {
        const char *config;
        int status, count;
        const char *line;
    } cases[] = {
        {R"({"supported_formats":[{"sample_type":"pcm","sample_rate":48000,"bits_per_sample":16,"channels":2},
                                  {"sample_type":"dsd","sample_rate":2822400,"bits_per_sample":1,"channels":2}]})",
         0, 2, "[zuvo] max dsd rate=256"},
        {R"({"supported_formats":{}})", 8005, 0,
         "[output/zuvo] config was missing required array element 'supported_formats'"},
        {R"({"supported_formats":[{"sample_rate":48000,"bits_per_sample":16,"channels":2}]})", 8005, 0,
         "[output/alsa] while parsing supported_formats, missing required field 'sample_type'"},
        {R"({"supported_formats":[{"sample_type":"pcm","bits_per_sample":16,"channels":2}]})", 8005, 0,
         "[output/alsa] while parsing supported_formats, missing required field 'sample_rate'"},
        {R"({"supported_formats":[{"sample_type":"wav","sample_rate":1,"bits_per_sample":16,"channels":2}]})",
         8005, 0, "[output/null] while parsing supported_formats, got invalid sample type 'wav'"},
        {R"({"supported_formats":[{"sample_type":"pcm","sample_rate":48000,"bits_per_sample":0,"channels":2}]})",
         8005, 0, "[output/zuvo] while parsing supported_formats, got invalid bits_per_sample"},
        {R"({"supported_formats":[{"sample_type":"pcm","sample_rate":48000,"bits_per_sample":16,"channels":0}]})",
         8005, 0, "[output/zuvo] while parsing supported_formats, got invalid channels"},
        {R"({})", 0, 38, "[zuvo] clock rate=1.000000"},
    };
    for (const Case &c : cases) {
        // The old plugin is deleted before the lines are cleared, so that nothing it logs can pass
        // for a line of the next case.
        KLOT__zuvo_output_plugin_delete(plugin);
        plugin = nullptr;
        {
            std::lock_guard<std::mutex> l(g_lines_mutex);
            g_lines.clear();
        }
        make(c.config);
        // Starts at -1 so that the 0 expected on failure shows that the plugin has set it. The
        // array belongs to the caller, and free() accepts the null it starts as.
        int count = -1;
        KLOT__StreamFormat *formats = nullptr;
        EXPECT_EQ(plugin->get_supported_formats(plugin, nullptr, &count, &formats), c.status)
            << c.config;
        EXPECT_EQ(count, c.count) << c.config;
        EXPECT_TRUE(has_line(c.line)) << c.line;
        free(formats);
        if (c.status != 0) {
            Outcome o;
            EXPECT_EQ(setup(kPcm44, o), c.status) << "setup fails the same way";
        }
    }
}

// A probe of 1 picks the eth entry, 0 the wlan entry and -1 neither. A list is searched by sample
// rate, but an invalid entry at index 0 makes the offset 0 even though the next entry would match.
// An MQA stream takes the entry marked mqa, 11, although a plain one for the same rate comes
// before it.
TEST_F(OutputFixture, SyncOffsets)
{
    struct Case {
        const char *config;
        int probe;
        KLOT__StreamFormat f;
        int64_t offset;
    } cases[] = {
        {R"({"eth_sync_offset_ns":5000000})", 1, kPcm44, 5000000},
        {R"({"eth_sync_offset_ns":5000000})", 0, kPcm44, 0},
        {R"({"wlan_sync_offset_ns":-3000})", 0, kPcm44, -3000},
        {R"({"wlan_sync_offset_ns":-3000})", -1, kPcm44, 0},
        {R"({"eth_sync_offset_ns":[{"sample_rate":48000,"offset":7},{"sample_rate":44100,"offset":9}]})",
         1, kPcm44, 9},
        {R"({"eth_sync_offset_ns":[{"sample_rate":"x","offset":7},{"sample_rate":44100,"offset":9}]})",
         1, kPcm44, 0},
        {R"({"eth_sync_offset_ns":[{"sample_rate":44100,"offset":9},{"sample_rate":44100,"offset":11,"sample_subtype":"mqa"}]})",
         1, {0, 44100, 16, 2, 1, 88200}, 11},
    };
    for (const Case &c : cases) {
        KLOT__zuvo_output_plugin_delete(plugin);
        plugin = nullptr;
        make(c.config);
        // Set after the plugin is made, so a probe made at creation would see the value of the
        // case before; the network type has to be asked for later than that.
        host.probe = c.probe;
        Outcome o;
        ASSERT_EQ(setup(c.f, o), 0) << c.config;
        int64_t delay = 0;
        ASSERT_EQ(plugin->get_output_delay(plugin, o.token, &delay), 0);
        // The delay is 20 ms plus the offset: -3000 ns gives 19,997,000 and 5,000,000 gives
        // 25,000,000.
        EXPECT_EQ(delay, 20000000 + c.offset) << c.config << " probe " << c.probe;
        ASSERT_EQ(plugin->teardown(plugin, o.token), 0);
    }
    // The lines are not cleared between the cases, so both can be looked for once after the loop.
    EXPECT_TRUE(has_line("[zuvo] invalid config entry for sync_offset_ns at index 0"));
    EXPECT_TRUE(has_line("[zuvo] using configured eth sync adjustment 9 ns for 44100hz"));
}

TEST_F(OutputFixture, SignalPathReports)
{
    make();
    // make() has already added this listener. Added twice and removed once, it must get exactly
    // one message, so equal registrations are held separately and a removal takes away one of
    // them.
    plugin->add_message_listener(plugin, on_message, nullptr);
    plugin->remove_message_listener(plugin, on_message, nullptr);
    KLOT__zuvo_output_plugin_invoke_signal_paths(plugin);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0],
              R"({"signal_path":[{"method":"headphones","quality":"lossless","type":"output"}]})");

    struct Case {
        KLOT__StreamFormat f;
        int dsd_mode, device;
        const char *report;
    } cases[] = {
        {{0, 96000, 32, 2, 0, 0}, 0, 0,
         R"({"signal_path":[{"method":"headphones","quality":"lossless","type":"output"}]})"},
        {kDsd64, 2, 4,
         R"({"signal_path":[{"method":"dop","quality":"lossless","type":"dsd_encapsulate"},{"method":"digital","quality":"lossless","type":"output"}]})"},
        {kDsd64, 3, 6,
         R"({"signal_path":[{"from_sample_rate":2822400,"quality":"high","to_sample_rate":88200,"type":"dsd_to_pcm"},{"method":"analog_digital","quality":"lossless","type":"output"}]})"},
        {kDsd64, 1, 3,
         R"({"signal_path":[{"method":"usb","quality":"lossless","type":"output"}]})"},
    };
    for (const Case &c : cases) {
        host.dsd_mode = c.dsd_mode;
        host.device = c.device;
        // Setup sends a report by itself, so the list is emptied before it and must hold one
        // message afterwards.
        g_messages.clear();
        Outcome o;
        ASSERT_EQ(setup(c.f, o), 0);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], c.report);
        ASSERT_EQ(plugin->teardown(plugin, o.token), 0);
    }

    g_messages.clear();
    KLOT__zuvo_output_plugin_invoke_mqa(plugin, 352800, 2);
    ASSERT_EQ(g_messages.size(), 1u);
    // A substring search, as the report may hold other elements around the two MQA ones. Their
    // rate is a string in the JSON, while the conversion rates elsewhere are numbers.
    EXPECT_NE(g_messages[0].find(
                  R"({"light_state":"valid","original_sample_rate":"352800","quality":"enhanced","sub_type":"core_decoder","type":"mqa"},{"light_state":"valid","original_sample_rate":"352800","quality":"enhanced","sub_type":"renderer","type":"mqa"})"),
              std::string::npos)
        << g_messages[0];
    KLOT__zuvo_output_plugin_invoke_alltodsd(plugin, 44100);
    EXPECT_NE(g_messages.back().find(
                  R"({"from_sample_rate":44100,"quality":"enhanced","to_sample_rate":2822400,"type":"pcm_to_dsd"})"),
              std::string::npos);
    Outcome o;
    ASSERT_EQ(setup(kPcm44, o), 0);
    // The stop is refused because nothing was started, yet the conversion fields must be back at 0
    // and -1 after it.
    EXPECT_EQ(plugin->stop(plugin, o.token), 8002);
    EXPECT_EQ(glue.conversion_mode, 0) << "stop resets the extra conversion";
    EXPECT_EQ(glue.conversion_rate, -1);
}

// A condition holds when all its fields match. Before a setup the format is all zero, so mono
// matches on sample_rate 0 but not on channels 1 and is left out. The condition is not copied into
// the report, and no output element is added to a configured path.
TEST_F(OutputFixture, ConfiguredSignalPathWithConditions)
{
    make(R"({"signal_path":[{"type":"eq"},{"type":"upsample","condition":{"sample_rate":44100}},
                            {"type":"mono","condition":{"channels":1,"sample_rate":0}}]})");
    KLOT__zuvo_output_plugin_invoke_signal_paths(plugin);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], R"({"signal_path":[{"type":"eq"}]})") << "a zero format before any setup";
    for (int rate : {44100, 48000}) {
        g_messages.clear();
        Outcome o;
        ASSERT_EQ(setup({0, rate, 16, 2, 0, 0}, o), 0);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], rate == 44100
                                     ? R"({"signal_path":[{"type":"eq"},{"type":"upsample"}]})"
                                     : R"({"signal_path":[{"type":"eq"}]})");
        ASSERT_EQ(plugin->teardown(plugin, o.token), 0);
    }
}

TEST_F(OutputFixture, ForcedTeardownsReportTheirReasons)
{
    make();
    struct Case {
        void (*invoke)(KLOT__OutputPlugin *);
        const char *reason;
    } cases[] = {
        {KLOT__zuvo_output_plugin_invoke_audio_focus_loss, R"({"reason":"source_deselected"})"},
        {KLOT__zuvo_output_plugin_invoke_route_changed, R"({"resume":true,"route_changed":"lost"})"},
    };
    for (const Case &c : cases) {
        Outcome o;
        ASSERT_EQ(setup(kPcm44, o), 0);
        clear_calls();
        c.invoke(plugin);
        // Checked straight after the call with no wait, so the loss callback must have run before
        // invoke returns.
        ASSERT_EQ(o.lost.size(), 1u);
        EXPECT_EQ(o.lost[0], c.reason);
        EXPECT_EQ(calls(), std::vector<std::string>{"stop"});
        int64_t value;
        EXPECT_EQ(plugin->get_output_delay(plugin, o.token, &value), 8001);
        c.invoke(plugin); // nothing runs: no callback
        EXPECT_EQ(o.lost.size(), 1u);
    }
}
