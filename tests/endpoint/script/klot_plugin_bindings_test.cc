// klot.output, klot.volume and klot.transport against the maker's plugins
// in a running session, with a recording host whose volume and mute report
// back to the plugin as the player does; klot.source_selection and an
// output without optional slots with plugins of the test's own. Handlers
// run on a later turn of the session loop, never inside a plugin call.
#include <gtest/gtest.h>

#include <jansson.h>
#include <lua.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klot_plugins.h"
#include "klot_script.h"
#include "klot_session_harness.h"
#include "klot_session_internal.h"
#include "klot_status.h"
#include "klot_stream.h"
#include "wait_for.h"
#include "zuvo_plugins.h"

namespace {

// Recording end of the glue. The callbacks append to calls under m, while written is atomic so
// that a test can read it without the lock. The volume and glue pointers let the volume and mute
// callbacks report back into the plugin that called them.
struct Host {
    std::mutex m;
    std::vector<std::string> calls;
    std::atomic<size_t> written{0};
    KLOT__VolumePlugin *volume = nullptr;
    zuvo_yelto_glue *glue = nullptr;
};
// Most glue callbacks carry no user pointer, so they find the running fixture through this global.
// SetUp sets it before any plugin exists, and only one fixture may be alive at a time.
Host *g_host;

void record(const std::string &call)
{
    std::lock_guard<std::mutex> l(g_host->m);
    g_host->calls.push_back(call);
}

// Takes every byte offered and only counts it. The 2 ms sleep paces a caller that writes in a
// loop, which would otherwise spin and push the count up at once.
int h_write(const void *, int bytes)
{
    g_host->written += size_t(bytes);
    usleep(2000);
    return bytes;
}
int h_create(const char *, int rate, int bits, int channels, int, int, void *)
{
    record("create " + std::to_string(rate) + "/" + std::to_string(bits) + "/" +
           std::to_string(channels));
    return 0;
}
void h_play() { record("play"); }
void h_pause() { record("pause"); }
void h_stop() { record("stop"); }
// Reports the new volume back while the plugin's own set call is still on the stack, which is how
// a script's set_volume becomes a state change. record() has released its lock by then, so the
// report may lead to further recorded calls. The value is cut to a whole number: 30.0 is recorded
// as "set_volume 30".
void h_set_volume(double v)
{
    record("set_volume " + std::to_string(int(v)));
    KLOT__zuvo_volume_invoke(g_host->volume, int(v), g_host->glue->max_volume);
}
void h_set_mute(int m)
{
    record("set_mute " + std::to_string(m));
    KLOT__zuvo_volume_invoke_mute(g_host->volume, m != 0);
}
// A null loop is replaced before the concatenation, since building a string from a null pointer is
// undefined.
void h_play_mode(const char *loop, int shuffle)
{
    record(std::string("play_mode ") + (loop ? loop : "(null)") + " " + std::to_string(shuffle));
}
// Records whether data came and how long it is, not the bytes themselves. Cleared artwork
// therefore reads "artwork none (null) 0".
void h_artwork(const void *data, const char *mime, int length)
{
    record(std::string("artwork ") + (data ? "data" : "none") + " " + (mime ? mime : "(null)") +
           " " + std::to_string(length));
}

class ZuvoSession : public ::testing::Test {
protected:
    // The order matters: the glue is filled before the plugins receive its address, the plugins
    // are attached to the device before the session is made, and the session starts last. The
    // starting volume of 20 is what the script tables later show as 20.0.
    void SetUp() override
    {
        g_host = &host;
        host.glue = &glue;
        glue.max_volume = 100;
        glue.current_volume = 20;
        glue.audio_create = h_create;
        glue.audio_play = h_play;
        glue.audio_pause = h_pause;
        glue.audio_stop = h_stop;
        glue.audio_write = h_write;
        glue.set_volume = h_set_volume;
        glue.set_mute = h_set_mute;
        glue.update_play_mode = h_play_mode;
        glue.update_artwork = h_artwork;
        KLOT__Device *d = h.device();
        ASSERT_EQ(KLOT__zuvo_output_plugin_new(nullptr, d, nullptr, &output, &glue), 0);
        ASSERT_EQ(KLOT__zuvo_volume_plugin_new(nullptr, d, nullptr, &volume, &glue), 0);
        // h_set_volume and h_set_mute pass this pointer on, so it has to be set before a script
        // can change the volume.
        host.volume = volume;
        ASSERT_EQ(KLOT__zuvo_transport_plugin_new(nullptr, d, nullptr, &transport, &glue), 0);
        KLOT__device_set_output_plugin(d, output);
        KLOT__device_set_volume_plugin(d, volume);
        KLOT__device_set_transport_plugin(d, transport);
        ASSERT_TRUE(h.make_session());
        ASSERT_TRUE(h.start());
    }
    void TearDown() override
    {
        // The session first: its tables leave the plugins' listener lists.
        h.delete_session();
        KLOT__zuvo_output_plugin_delete(output);
        KLOT__zuvo_volume_plugin_delete(volume);
        KLOT__zuvo_transport_plugin_delete(transport);
    }
    // Polls for an exact match and takes the lock afresh on each pass, so callbacks can append in
    // between. The list is never cleared, so a call made earlier in the same test also satisfies
    // it.
    bool host_saw(const std::string &call)
    {
        return wait_for([&] {
            std::lock_guard<std::mutex> l(host.m);
            for (const auto &c : host.calls)
                if (c == call)
                    return true;
            return false;
        });
    }
    /* Runs the chunk and expects it to load and run. */
    void ok(const std::string &code)
    {
        std::string text;
        // A failed ASSERT here returns from this helper only. The calling test goes on, and its
        // next wait for a message is likely to fail as well.
        ASSERT_EQ(h.run(code, &text), 0) << text;
    }

    Host host;
    zuvo_yelto_glue glue = {};
    KLOT__OutputPlugin *output = nullptr;
    KLOT__VolumePlugin *volume = nullptr;
    KLOT__TransportPlugin *transport = nullptr;
    klot_test::SessionHarness h;
};

} // namespace

namespace {

// Lua helpers that every new session has to load again. report(kind) returns a handler that sends
// its arguments as one line of type 1; select('#') also counts nils, so report('x')(1, nil) sends
// "x 1 nil". try sends "ok" or the error with its "chunk:line: " prefix removed, and the and/or
// expression cuts gsub's two results down to one.
const char k_report[] = R"(
function report(kind)
  return function(...)
    local parts = {kind}
    for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
    klot.session.send_message(1, table.concat(parts, ' '))
  end
end
function try(f, ...)
  local ok, e = pcall(f, ...)
  klot.session.send_message(1, ok and 'ok' or tostring(e):gsub('^.-:%d+: ', ''))
end
)";

} // namespace

TEST_F(ZuvoSession, TablesDescribeThePlugins)
{
    ok(k_report);
    ok(R"(
      local o, v, t, s = klot.output, klot.volume, klot.transport, klot.source_selection
      local n = 0
      for _ in pairs(s) do n = n + 1 end
      report('tables')(o.is_supported, o.is_get_output_delay_supported, #o.supported_formats > 0,
        o.supported_formats[1].sample_type, o.supported_formats[1].sample_subtype,
        o.supported_formats[1].mqa_original_sample_rate, v.is_supported, v.state.type, v.state.value,
        v.state.mute, t.is_update_status_supported, t.is_update_artwork_supported, s.is_supported, n,
        getmetatable(o))
    )");
    // The fixture attaches no source selection plugin, so that table holds one entry, is_supported
    // = false. The last false comes from getmetatable: the metatable carries a __metatable field
    // of false, which hides it and makes setmetatable raise.
    EXPECT_EQ(h.next_message(), "tables true true true pcm none nil true number 20.0 false true true "
                                "false 1 false");
}

TEST_F(ZuvoSession, SetupOutcomesArriveOnALaterTurn)
{
    ok(k_report);
    // A format the plugin does not offer: the answer comes after setup returned.
    ok(R"(
      klot.output.setup({sample_type = 'pcm', sample_rate = 12345, bits_per_sample = 16, channels = 2},
                        {on_setup = report('on_setup')})
      klot.session.send_message(1, 'setup returned')
    )");
    EXPECT_EQ(h.next_message(), "setup returned");
    EXPECT_EQ(h.next_message(), "on_setup false KLOT__OUTPUT_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED");

    // A good one: true and the token, only after the resync silence went out
    // (0.1 s of 44.1 kHz 32-bit stereo).
    size_t at_answer = 0;
    // The handler keeps the token in a global because the later chunks of this test need it. The
    // paths handler sends with type 2, which lets the C++ side tell signal-path reports from the
    // answers of type 1.
    ok(R"(
      klot.output.message_handlers.paths = function(text)
        -- get_local_time from a message handler during a setup returns
        if token then pcall(klot.output.get_local_time, token) end
        klot.session.send_message(2, text)
      end
      klot.output.setup({sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2},
                        {on_setup = function(ok, v)
                           token = v
                           klot.session.send_message(1, 'on_setup ' .. tostring(ok) .. ' ' .. math.type(v))
                         end,
                         on_output_lost = report('lost')})
      klot.session.send_message(1, 'setup returned')
    )");
    EXPECT_EQ(h.next_message(), "setup returned");
    int32_t type = 0;
    std::string m = h.next_message(&type);
    if (type == 2) { // the signal-path report may come first
        EXPECT_NE(m.find("signal_path"), std::string::npos) << m;
        m = h.next_message(&type);
    }
    // Read after the answer has arrived, while the plugin may still be writing, so the count can
    // only serve as a lower bound.
    at_answer = host.written.load();
    EXPECT_EQ(m, "on_setup true integer");
    // 0.1 s is 4410 frames of 8 bytes (4 bytes for each of 2 channels), or 35280 bytes. The check
    // asks for nine tenths of that, 31752, to leave some slack.
    EXPECT_GE(at_answer, size_t(44100 / 10 * 8 * 9 / 10));

    // A stale token raises and keeps the current setup.
    ok("try(klot.output.teardown, token + 100)");
    EXPECT_EQ(h.next_message(), "KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN");
    ok("try(klot.output.get_local_time, token)");
    EXPECT_EQ(h.next_message(), "ok");
    ok("try(klot.output.get_output_delay, token)");
    EXPECT_EQ(h.next_message(), "ok");

    // Losing the output: the handler, then the teardown with the token.
    KLOT__zuvo_output_plugin_invoke_audio_focus_loss(output);
    // Signal-path reports of type 2 may be queued ahead of the loss, so they are skipped until a
    // message of another type comes.
    std::string lost;
    do
        lost = h.next_message(&type);
    while (type == 2);
    EXPECT_EQ(lost, R"(lost {"reason":"source_deselected"})");
    ok("try(klot.output.get_local_time, token)");
    EXPECT_EQ(h.next_message(), "KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN");
    EXPECT_EQ(h.seen().failures.load(), 0);
}

/* A session that ends while its output is still getting ready (a core that
 * loads a script and disconnects): the output, once ready, is ended rather
 * than left playing silence for no one, and its late answer touches
 * nothing of the session that is gone. */
TEST_F(ZuvoSession, AnOutputReadyAfterItsSessionEndedIsTornDown)
{
    // an output that answers a second after its setup
    h.delete_session();
    // The session went first because it uses this plugin. The device keeps the old pointer until
    // the new plugin is set below, so no session may be made in between. The replacement is stored
    // in the same member, and TearDown deletes it like the first one.
    KLOT__zuvo_output_plugin_delete(output);
    json_t *config = json_pack("{s:f}", "resync_delay", 1.0);
    ASSERT_EQ(KLOT__zuvo_output_plugin_new(nullptr, h.device(), config, &output, &glue), 0);
    json_decref(config);
    KLOT__device_set_output_plugin(h.device(), output);
    ASSERT_TRUE(h.make_session());
    ASSERT_TRUE(h.start());
    ok(k_report);
    ok("klot.output.setup({sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}, "
       "{on_setup = report('on_setup'), on_output_lost = report('lost')})");
    // Waits until the plugin has really started playing. Deleting the session any earlier might
    // end the setup before the output was opened, and the late answer would not be tested.
    ASSERT_TRUE(host_saw("play"));
    h.delete_session();
    // This relies on the one second resync_delay: the session has to be gone before the second is
    // over, or the teardown could already be in the log.
    EXPECT_FALSE(h.logged("[zuvo] teardown")) << "nothing to end before the output answers";
    EXPECT_TRUE(host_saw("stop"));
    EXPECT_TRUE(wait_for([&] { return h.logged("[zuvo] teardown"); }));
    // a new session sets up the output afresh: nothing was left to displace
    ASSERT_TRUE(h.make_session());
    ASSERT_TRUE(h.start());
    ok(k_report);
    ok("klot.output.setup({sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}, "
       "{on_setup = report('on_setup')})");
    int32_t type = 0;
    std::string m;
    do
        m = h.next_message(&type);
    while (type == 2);
    // Only the start is compared, because the token that follows is not fixed.
    EXPECT_EQ(m.rfind("on_setup true", 0), 0u) << m;
    EXPECT_FALSE(h.logged("kicking off old output"));
}

TEST_F(ZuvoSession, OutputArgumentErrors)
{
    ok(k_report);
    // Each call sends exactly one message through try, and the text is searched for because Lua
    // wraps argument errors in more words. The cases also fix the order of the checks: NaN, 1e300
    // and minus infinity fail on range before the token is looked at, while 12.5 passes and fails
    // on token 1. A token of 1 << 40 must be refused and not cut to 32 bits, where it would become
    // 0.
    struct {
        const char *call, *error;
    } cases[] = {
        {"try(klot.output.send_message)", "invalid argument count"},
        {"try(klot.output.send_message, '{}', 1)", "invalid argument count"},
        {"try(klot.output.send_message, {})", "String argument expected"},
        {"try(klot.output.send_message, '{')", "Invalid JSON"},
        {"try(klot.output.send_message, '{\"x\":1}')", "ok"},
        {"try(klot.output.force_teardown, 'nope')", "Invalid JSON"},
        {"try(klot.output.force_teardown, '{\"reason\":\"test\"}')", "ok"},
        {"try(klot.output.force_teardown, 5)", "ok"},
        {"try(klot.output.set_remote_time, 1, 0/0, true)", "remote_time out of range"},
        {"try(klot.output.set_remote_time, 1, 1e300, true)", "remote_time out of range"},
        {"try(klot.output.set_remote_time, 1, -1/0, true)", "remote_time out of range"},
        {"try(klot.output.set_remote_time, 1, 12.5, true)", "KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN"},
        {"try(klot.output.set_remote_time, 1, 'x', true)", "number expected"},
        {"try(klot.output.teardown, 1 << 40)", "KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN"},
        {"try(klot.output.stop, -5)", "KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN"},
        {"try(klot.output.start, 1, 2, 3, {})", "KLOT__Stream expected"},
        {"try(klot.output.setup, {sample_type = 'PCM'}, {})", "Invalid sample type"},
        {"try(klot.output.setup, 'x', {})", "table expected"},
        {"try(klot.output.get_local_time, 'x')", "number expected"},
        {"try(klot.output.refresh_supported_formats)", "ok"},
    };
    for (const auto &c : cases) {
        ok(c.call);
        EXPECT_NE(h.next_message().find(c.error), std::string::npos) << c.call;
    }
    // Counted after the refresh in the last case, so a refresh that appended to the list instead
    // of rebuilding it would show here.
    ok("report('formats')(#klot.output.supported_formats)");
    EXPECT_EQ(h.next_message(), "formats 38");
}

TEST_F(ZuvoSession, VolumeHandlersRunAfterTheCallReturns)
{
    ok(k_report);
    // The argument count is checked before the plugin's slot: toggle_mute without arguments
    // reports that it is not implemented, but with one argument it reports the count.
    struct {
        const char *call, *error;
    } cases[] = {
        {"try(klot.volume.increment_volume, 'up')", "increment_volume is not implemented"},
        {"try(klot.volume.toggle_mute)", "toggle_mute is not implemented"},
        {"try(klot.volume.toggle_mute, 1)", "invalid argument count"},
        {"try(klot.volume.set_volume, 1, 2)", "invalid argument count"},
        {"try(klot.volume.set_volume)", "invalid argument count"},
        {"try(klot.volume.set_volume, 'x')", "number expected"},
        {"try(klot.volume.set_mute)", "invalid argument count"},
    };
    for (const auto &c : cases) {
        ok(c.call);
        EXPECT_NE(h.next_message().find(c.error), std::string::npos) << c.call;
    }
    // set_volume (30): the handler runs on a later turn; a handler that
    // sets the volume itself returns and its change comes as one more turn.
    ok(R"(
      klot.volume.state_change_handlers.a = function(s)
        klot.session.send_message(1, string.format('state %s %g %g %s %s', s.type, s.min, s.value,
          tostring(s.mute), tostring(klot.volume.state.value == s.value)))
        if s.value == 30 then klot.volume.set_volume(40) end
      end
      klot.volume.set_volume(30)
      klot.session.send_message(1, 'set_volume returned')
    )");
    EXPECT_EQ(h.next_message(), "set_volume returned");
    // The trailing true shows that klot.volume.state already holds the new value when the handler
    // runs. For 30 the handler sets 40, which queues the next message; 40 does not match its
    // condition, so the chain ends there.
    EXPECT_EQ(h.next_message(), "state number 0 30 false true");
    EXPECT_EQ(h.next_message(), "state number 0 40 false true");
    EXPECT_TRUE(host_saw("set_volume 40"));
    // A change made on the box, from another thread.
    std::thread([&] { KLOT__zuvo_volume_invoke(volume, 55, 100); }).join();
    EXPECT_EQ(h.next_message(), "state number 0 55 false true");
    ok("klot.volume.set_mute(true)");
    // Mute and volume share one state: muting fires the same handler and keeps the 55 set from the
    // other thread.
    EXPECT_EQ(h.next_message(), "state number 0 55 true true");
    EXPECT_TRUE(host_saw("set_mute 1"));
    EXPECT_EQ(h.seen().failures.load(), 0);
}

TEST_F(ZuvoSession, TransportStatusArtworkAndButtons)
{
    ok(k_report);
    // Two layers refuse here. '{' does not parse and is stopped as invalid JSON, while '[1]'
    // parses and comes back with a status name. The results are compared whole, unlike in the
    // output and volume tables.
    struct {
        const char *call, *result;
    } cases[] = {
        {"try(klot.transport.update_status, '{')", "invalid JSON"},
        {"try(klot.transport.update_status, '{}', '{}')", "invalid argument count"},
        {"try(klot.transport.update_status, 5)", "invalid argument to update_status"},
        {"try(klot.transport.update_status, '[1]')", "KC__STATUS_INVALID_ARGUMENT"},
        {"try(klot.transport.update_status, '{\"loop\":\"loop\",\"shuffle\":true,\"is_next_allowed\":true}')",
         "ok"},
        {"try(klot.transport.update_artwork, 'image/jpeg')", "invalid argument count"},
        {"try(klot.transport.update_artwork, 'image/jpeg', 5)", "invalid argument to update_artwork"},
        {"try(klot.transport.update_artwork, 'image/jpeg', '\\255\\216\\0\\0xy')", "ok"},
        {"try(klot.transport.update_artwork, nil)", "ok"},
    };
    for (const auto &c : cases) {
        ok(c.call);
        EXPECT_EQ(h.next_message(), c.result) << c.call;
    }
    EXPECT_TRUE(host_saw("play_mode loop 1"));
    // The doubled backslashes reach Lua as decimal escapes, giving the bytes 255, 216, 0, 0, x and
    // y. A length of 6 shows that the zero bytes did not cut the data short.
    EXPECT_TRUE(host_saw("artwork data image/jpeg 6"));
    EXPECT_TRUE(host_saw("artwork none (null) 0"));
    ok("klot.transport.control_handlers[1] = report('control') "
       "klot.transport.control_handlers.two = report('control2')");
    std::thread([&] { KLOT__transport_invoke_next(transport); }).join();
    std::vector<std::string> got = {h.next_message(), h.next_message()};
    // The test does not depend on which handler runs first. Sorting puts "control {" ahead of
    // "control2" because a space sorts before the digit 2.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], R"(control {"button":"next"})");
    EXPECT_EQ(got[1], R"(control2 {"button":"next"})");
}

// ---- plugins of the test's own ----

namespace {

// State behind the source selection slots. request_status steers ss_request: 0 answers inside the
// call, a negative value keeps the callback in pending for the test to call, and a positive one is
// returned as a refusal.
struct OwnSource {
    KLOT__SourceSelectionPlugin slots = {};
    std::mutex m;
    KLOT__SourceSelectionStateCallback listener = nullptr;
    void *listener_user = nullptr;
    KLOT__SourceSelectionRequestCallback pending = nullptr;
    void *pending_user = nullptr;
    std::atomic<int> request_status{0};
};
// Gives the slot functions their way to the fixture's source; SetUp sets it before the session can
// call them.
OwnSource *g_source;

int ss_add(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionStateCallback cb, void *user)
{
    std::lock_guard<std::mutex> l(g_source->m);
    g_source->listener = cb;
    g_source->listener_user = user;
    return 0;
}
// Clears the function pointer but not listener_user. A listener that is not null therefore means
// that no removal has taken place, which the abandoned session test relies on.
int ss_remove(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionStateCallback, void *)
{
    std::lock_guard<std::mutex> l(g_source->m);
    g_source->listener = nullptr;
    return 0;
}
int ss_state(KLOT__SourceSelectionPlugin *, int *status)
{
    *status = 1;
    return 0;
}
// json_pack makes a new reference and it is handed out through out; nothing here releases it.
int ss_info(KLOT__SourceSelectionPlugin *, json_t **out)
{
    *out = json_pack("{s:s}", "kind", "test");
    return 0;
}
/* Answers at once when the status says so, else keeps the request. */
int ss_request(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionRequestCallback cb, void *user)
{
    // Calls back before the request itself has returned, the hardest case for the rule that
    // handlers run on a later turn. The result is released right after the callback, so a receiver
    // that needs it longer must hold its own reference or copy.
    if (g_source->request_status == 0) {
        json_t *result = json_pack("{s:b}", "done", 1);
        cb(user, 0, result);
        json_decref(result);
        return 0;
    }
    if (g_source->request_status < 0) {
        g_source->pending = cb;
        g_source->pending_user = user;
        return 0;
    }
    return g_source->request_status;
}

// Apart from get_supported_formats, which SetUp fills in, every slot stays null.
struct OwnOutput {
    KLOT__OutputPlugin slots;
};

// The array comes from the caller's allocator, or the default one when none is given, so that the
// caller can free it the same way.
int oo_formats(KLOT__OutputPlugin *, const KC__Allocator *allocator, int *count,
               KLOT__StreamFormat **formats)
{
    auto *f = static_cast<KLOT__StreamFormat *>(
        KC__allocator_alloc0(KC__ALLOCATOR_OR_DEFAULT(allocator), sizeof(KLOT__StreamFormat)));
    *f = {KLOT__SAMPLE_TYPE_PCM, 48000, 24, 2, KLOT__SAMPLE_SUBTYPE_MQA, 192000};
    *formats = f;
    *count = 1;
    return 0;
}

// Sets only source selection and output, so the volume and transport tables report that they are
// not supported. SetUp loads the report helpers too, and the tests can use them directly.
class OwnPlugins : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_source = &source;
        source.slots.get_info = ss_info;
        source.slots.add_state_listener = ss_add;
        source.slots.remove_state_listener = ss_remove;
        source.slots.get_state = ss_state;
        source.slots.request_source = ss_request;
        out.slots.get_supported_formats = oo_formats;
        KLOT__device_set_source_selection_plugin(h.device(), &source.slots);
        KLOT__device_set_output_plugin(h.device(), &out.slots);
        ASSERT_TRUE(h.make_session());
        ASSERT_TRUE(h.start());
        std::string text;
        ASSERT_EQ(h.run(k_report, &text), 0) << text;
    }
    void ok(const std::string &code)
    {
        std::string text;
        ASSERT_EQ(h.run(code, &text), 0) << text;
    }
    OwnSource source;
    OwnOutput out = {};
    // Declared last and so destroyed first, while source and out, whose slots the device points
    // to, still exist.
    klot_test::SessionHarness h;
};

} // namespace

TEST_F(OwnPlugins, SourceSelectionStateAndRequests)
{
    ok("local s = klot.source_selection report('ss')(s.is_supported, s.is_standby_supported, s.info, "
       "s.state.status)");
    EXPECT_EQ(h.next_message(), R"(ss true false {"kind":"test"} not_selected)");
    // The final comparison is expected to be false: the handler gets a table of its own, not the
    // one stored as state.
    ok("klot.source_selection.state_change_handlers.a = function(t) "
       "report('state')(t.status, klot.source_selection.state.status, t == klot.source_selection.state) end");
    std::thread([&] {
        // The lock is held across the callback, so the listener must not add or remove listeners
        // on this thread: the mutex is not recursive. The status lies on this thread's stack and
        // has to be read before the callback returns.
        std::lock_guard<std::mutex> l(source.m);
        int standby = 3;
        source.listener(source.listener_user, &standby);
    }).join();
    EXPECT_EQ(h.next_message(), "state standby standby false");

    ok("klot.source_selection.request_source(report('result')) klot.session.send_message(1, 'returned')");
    // ss_request has already answered inside the call, yet "returned" comes first, because the
    // result handler waits for a later turn.
    EXPECT_EQ(h.next_message(), "returned");
    EXPECT_EQ(h.next_message(), R"(result true nil {"done":true})");

    source.request_status = -1; // kept, answered later from another thread
    ok("klot.source_selection.request_source(report('later'))");
    // The request ran inside the chunk that ok() waited for, so pending is filled by now. The null
    // result reaches the script as nil.
    std::thread([&] { source.pending(source.pending_user, KC__STATUS_NOT_SUPPORTED, nullptr); }).join();
    EXPECT_EQ(h.next_message(), "later false KC__STATUS_NOT_SUPPORTED nil");

    source.request_status = KC__STATUS_CANCELED; // refused at once
    // A refusal is raised as an error by the call itself; the next message is that error and not
    // one from the handler.
    ok("try(klot.source_selection.request_source, report('never'))");
    EXPECT_EQ(h.next_message(), "KC__STATUS_CANCELED");
    ok("try(klot.source_selection.request_standby, report('never'))");
    EXPECT_EQ(h.next_message(), "KC__STATUS_NOT_IMPLEMENTED");
    ok("try(klot.source_selection.request_source, 5)");
    EXPECT_NE(h.next_message().find("function expected"), std::string::npos);
}

TEST_F(OwnPlugins, AnOutputWithoutOptionalSlots)
{
    // A missing delay slot gives nil without raising, whereas get_local_time below raises
    // KC__STATUS_NOT_IMPLEMENTED for its missing slot.
    ok("report('delay')(klot.output.get_output_delay(1), klot.output.info)");
    EXPECT_EQ(h.next_message(), "delay nil nil");
    ok("local f = klot.output.supported_formats[1] report('format')(f.sample_type, f.sample_rate, "
       "f.bits_per_sample, f.channels, f.sample_subtype, f.mqa_original_sample_rate)");
    EXPECT_EQ(h.next_message(), "format pcm 48000 24 2 mqa 192000");
    ok("try(klot.output.send_message, '{}')"); // no slot: nothing happens
    EXPECT_EQ(h.next_message(), "ok");
    ok("try(klot.output.get_local_time, 1)");
    EXPECT_EQ(h.next_message(), "KC__STATUS_NOT_IMPLEMENTED");
    ok("report('volume')(klot.volume.is_supported, klot.transport.is_supported)");
    EXPECT_EQ(h.next_message(), "volume false false");
}

TEST_F(OwnPlugins, SessionMessagesTakeBuffersAndStringsWhole)
{
    ok("local b = buffer.new(8) b:set_string(0, 'a\\0b') b:length(3) klot.session.send_message(7, b)");
    int32_t type = 0;
    // The buffer has room for 8 bytes but its length is set to 3, and just those 3 are sent. The
    // expected string is given its length because the constructor would otherwise stop at the zero
    // byte.
    EXPECT_EQ(h.next_message(&type), std::string("a\0b", 3));
    EXPECT_EQ(type, 7);
    ok("klot.session.send_message(8, 'x\\0y\\0')");
    EXPECT_EQ(h.next_message(&type), std::string("x\0y\0", 4));
    ok("try(klot.session.send_message, 1, {})");
    EXPECT_NE(h.next_message().find("string expected"), std::string::npos);
    ok("report('globals')(type(buffer), type(stream), require('buffer') == buffer, "
       "require('stream') == stream, klot.session.remote_address.family)");
    EXPECT_EQ(h.next_message(), "globals table table true true inet");
}

/* A session its server stopped waiting for (held in a C call of the test's
 * own that ignores the halt) calls none of the device's plugins when its
 * interpreter finally closes: the device and its plugins may be gone by
 * then. Its source listener is left registered, not removed. */
TEST_F(OwnPlugins, AnAbandonedSessionLeavesThePluginsAlone)
{
    KLOT__Session *s = h.session();
    // The function is registered from a posted call because the Lua state belongs to the session
    // loop and must not be touched from the test's thread.
    ASSERT_EQ(KLOT__session_post(
                  s,
                  [](KLOT__Session *session, void *) {
                      lua_State *L = klot::session_lua(session);
                      // Sleeping in C keeps control away from the interpreter, so a halt cannot
                      // take effect until the 2 seconds are over.
                      lua_pushcfunction(L, [](lua_State *) -> int {
                          std::this_thread::sleep_for(std::chrono::seconds(2));
                          return 0;
                      });
                      lua_setglobal(L, "hold");
                  },
                  nullptr),
              0);
    // Confirms that the posted registration has run before the script below depends on hold.
    ok("klot.session.send_message(1, type(hold))");
    EXPECT_EQ(h.next_message(), "function");
    KLOT__Script *script = nullptr;
    const char src[] = "klot.session.send_message(1, 'holding') hold()";
    ASSERT_EQ(KLOT__script_new(nullptr, "h", nullptr, src, sizeof src - 1, 0, &script), 0);
    // Started without ok(), which would wait for the script to finish. The "holding" message tells
    // the test that the script is about to enter hold().
    ASSERT_EQ(KLOT__session_run_script(s, script, [](KLOT__Session *, int, const char *, void *) {}, nullptr), 0);
    EXPECT_EQ(h.next_message(), "holding");
    {
        // The listener has to be registered beforehand, or the last check would prove nothing. The
        // lock ends with this block because ss_remove takes the same mutex and would block if the
        // session called it.
        std::lock_guard<std::mutex> l(source.m);
        ASSERT_NE(source.listener, nullptr);
    }
    klot::SessionTally *tally = klot::session_tally_new();
    // take_session moves the session out of the harness, so that the harness does not delete it as
    // well. The tally is abandoned while hold() still sleeps.
    klot::session_release(h.take_session(), tally);
    klot::session_tally_abandon(tally);
    // Waits for the count of running sessions to reach 0 before the tally is deleted and the
    // listener is checked; an earlier look could miss a removal made while the interpreter closes.
    EXPECT_TRUE(wait_for([&] { return klot::session_tally_running(tally) == 0; }));
    klot::session_tally_delete(tally);
    std::lock_guard<std::mutex> l(source.m);
    EXPECT_NE(source.listener, nullptr);
}
