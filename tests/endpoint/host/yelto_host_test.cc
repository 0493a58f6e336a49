// The host entry points: a run started and stopped in this process on a
// fresh box root, its identity from the device-config files, the entry
// points while it runs and while it does not, the stop of a run whose
// session is busy, and the shipped config files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <jansson.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "box_root.h"
#include "klot_info.h"
#include "klot_server.h"
#include "klot_session_host.h"
#include "klot_stream.h"
#include "run_command.h"
#include "wait_for.h"
#include "yelto_host.h"
#include "yelto_run.h"
#include "zuvo_plugins.h"

namespace {

std::atomic<int> g_writes{0};
// Reports every byte as taken, so no write is ever partial. The 2 ms sleep paces the calling
// thread, which would otherwise spin through its audio.
int h_write(const void *, int bytes)
{
    g_writes++;
    usleep(2000);
    return bytes;
}
int h_create(const char *, int, int, int, int, int, void *)
{
    return 0;
}
void h_control() {}
int h_zero()
{
    return 0;
}

// Members not set here stay zero or null. The volume of 25 and the mute state are read back from
// the running instance later, so changing them here means changing those checks.
yelto_host_ops host_record(int firmware)
{
    yelto_host_ops h = {};
    h.audio_write = h_write;
    h.audio_create = h_create;
    h.audio_stop = h_control;
    h.audio_play = h_control;
    h.audio_pause = h_control;
    h.get_dsd_mode = h_zero;
    h.get_output_device = h_zero;
    h.max_volume = 100;
    h.current_volume = 25;
    h.mute_state = 0x100; // only the low byte counts: not muted
    h.firmware_version = firmware;
    return h;
}

// The run gets a pointer to host, so this must outlive the thread. The result starts at -1 to tell
// a run that never returned from one that ended with 0.
struct RunArgs {
    std::string config;
    yelto_host_ops host;
    int result = -1;
};

// The run has a thread of its own because the test goes on using it and then stops it. The result
// may be read only after pthread_join.
void *run_thread(void *arg)
{
    auto *r = static_cast<RunArgs *>(arg);
    r->result = start_yelto(r->config.c_str(), &r->host);
    return nullptr;
}

// The call gives 1 with no run and 0 during one, so 0 marks the start. It is polled every 10 ms,
// 3000 times, for at least 30 s. A true result doesn't mean that the server has bound its port.
bool wait_running()
{
    for (int i = 0; i < 3000; ++i) {
        if (get_yelto_next_allowed() == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// Needs a run in progress, as zuvoYelto is dereferenced unchecked. "(absent)" keeps a missing key
// apart from an empty value: the serial must be present and empty.
std::string info_value(const char *key)
{
    char value[128];
    KLOT__Info *info = KLOT__device_get_info(zuvoYelto->device);
    return KLOT__info_try_get_value(info, key, value) ? value : "(absent)";
}

// The names themselves select the expected rates in ShippedDeviceConfigs, so a new name needs a
// matching branch there.
const char *const kConfigs[] = {"configure_null",    "configure_48",      "configure_96",
                                "configure_192_dop", "configure_192_d2p", "configure_384_dop",
                                "configure_384_d2p", "configure_768_dop", "configure_768_d2p"};

} // namespace

// With no run the pointer is null, and each call has to return without using it. The three queries
// answer 1, and a stop with nothing to stop still succeeds. The first check also shows that
// earlier tests in this process left no run behind.
TEST(YeltoHost, EntryPointsDoNothingWhileNotRunning)
{
    EXPECT_EQ(zuvoYelto, nullptr);
    EXPECT_EQ(get_yelto_previous_allowed(), 1);
    EXPECT_EQ(get_yelto_next_allowed(), 1);
    EXPECT_EQ(get_yelto_seek_allowed(), 1);
    yelto_transport_next();
    yelto_transport_previous();
    yelto_transport_shuffle();
    yelto_transport_loop();
    yelto_transport_seek(10);
    yelto_update_volume(3, 100);
    yelto_update_volume_mute(1);
    yelto_update_volume_en(1);
    yelto_update_route(7, 1);
    yelto_teardown_output();
    EXPECT_EQ(stop_yelto(), 0);
}

TEST(YeltoHost, RunsWithTheConfigsIdentityAndStops)
{
    BoxRoot box;
    // The address becomes part of unique_id, without the file's newline.
    box.write("/sys/class/net/wlan0/address", "00:11:22:aa:bb:cc\n");
    box.yelto_configs();
    EXPECT_TRUE(box.exists("/usr/bin/libyelto.so"));
    EXPECT_TRUE(box.exists("/usr/bin/klot-script-host"));
    /* (this binary holds the endpoint itself: its sessions run in the
     * built script host) */
    klot::set_script_host_program(KLOT_SCRIPT_HOST);
    // Three runs follow one another in one process, so a start after a stop is covered too. A
    // readable config supplies vendor and model, a broken one gives the fallback pair. The version
    // is the firmware number in decimal, sign included: -45 gives "-45".
    struct Case {
        std::string config;
        int firmware;
        const char *vendor, *model, *version;
    } cases[] = {
        {box.path("/usr/project/config/yelto/configure_96"), 123, "Zuvo", "TQ58", "123"},
        {box.path("/tmp/broken.json"), -45, "Zuvo", "Null Device Sample", "-45"},
        {box.path("/tmp/other.json"), 7, "Elsewhere", "Model Nine", "7"},
    };
    // The text ends where a value is due, so parsing fails and the run must start all the same.
    box.write("/tmp/broken.json", "{\"vendor\": ");
    box.write("/tmp/other.json", R"({"vendor": "Elsewhere", "model": "Model Nine", "output": {}})");
    for (const Case &c : cases) {
        RunArgs run{c.config, host_record(c.firmware)};
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, run_thread, &run), 0);
        ASSERT_TRUE(wait_running()) << c.config;
        EXPECT_EQ(info_value("vendor"), c.vendor);
        EXPECT_EQ(info_value("model"), c.model);
        EXPECT_EQ(info_value("serial"), "");
        EXPECT_EQ(info_value("version"), c.version);
        // The "Zuvo:" prefix stays even when the config names another vendor, as the third case
        // shows.
        EXPECT_EQ(info_value("unique_id"), "Zuvo:00:11:22:aa:bb:cc");
        // What the core's get_info sees, once the device's server listens
        // (the run is seen before its server has bound on a slow machine).
        int port = 0;
        // The pointers are tested first because the port query needs the device's server; the last
        // term also fills in port.
        ASSERT_TRUE(wait_for([&] {
            return zuvoYelto && zuvoYelto->device &&
                   KLOT__server_get_bound_port(KLOT__device_get_server(zuvoYelto->device), &port) == 0;
        }));
        // Asks over a real connection, so the identity is checked as a client gets it and not just
        // in the info object.
        std::string answer = shell_output("python3 " + shell_quote(YELTO_CORE) + " info 127.0.0.1 " +
                                          std::to_string(port));
        for (const std::string &part :
             {std::string("\"vendor\": \"") + c.vendor + "\"", std::string("\"model\": \"") + c.model + "\"",
              std::string("\"unique_id\": \"Zuvo:00:11:22:aa:bb:cc\""),
              std::string("\"version\": \"") + c.version + "\""})
            EXPECT_NE(answer.find(part), std::string::npos) << part << " in " << answer;
        // The opposite of the answers given with no run.
        EXPECT_EQ(get_yelto_previous_allowed(), 0);
        EXPECT_EQ(get_yelto_seek_allowed(), 0);
        EXPECT_EQ(zuvoYelto->current_volume, 25);
        EXPECT_EQ(zuvoYelto->mute, 0);

        KLOT__VolumePlugin *volume = KLOT__device_get_volume_plugin(zuvoYelto->device);
        ASSERT_NE(volume, nullptr);
        // A change from the host's side must show in the state the volume plugin reports to the
        // core.
        yelto_update_volume(30, 100);
        KLOT__VolumeState state;
        ASSERT_EQ(volume->get_state(volume, &state), 0);
        EXPECT_EQ(state.value, 30);
        yelto_update_volume_mute(1);
        ASSERT_EQ(volume->get_state(volume, &state), 0);
        EXPECT_TRUE(state.mute);

        // The route table through yelto_update_route.
        yelto_update_route(7, 0);
        // Input 7 selects 10 and input 3 selects 0. The order matters: coming after 10, the 0 can
        // only be the second call's work.
        EXPECT_EQ(zuvoYelto->route, 10);
        yelto_update_route(3, 0);
        EXPECT_EQ(zuvoYelto->route, 0);

        EXPECT_EQ(stop_yelto(), 0);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
        EXPECT_EQ(run.result, 0);
        // Were the old run still visible here, wait_running would return at once in the next pass,
        // before the new run had started.
        EXPECT_EQ(zuvoYelto, nullptr);
        EXPECT_EQ(get_yelto_next_allowed(), 1);
    }
}

namespace {

/* The core's script: its output's loss and its shutdown each say so; a
 * message keeps its session's thread busy for 300 ms. */
const char k_stop_script[] = R"LUA(
local function send(t, text) klot.session.send_message(t, text) end
klot.session.shutdown_handlers.report = function() send(13, 'shutdown') end
klot.session.message_handlers.core = function(t)
  if t == 24 then
    klot.output.setup({sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}, {
      on_setup = function(ok, value) send(2, ok and 'set up' or ('setup failed ' .. tostring(value))) end,
      on_output_lost = function(reason) send(12, tostring(reason)) end,
    })
  elseif t == 25 then
    send(17, 'busy')
    local from = uv.hrtime()
    while uv.hrtime() - from < 300000000 do end
  end
end
send(1, 'loaded')
)LUA";

/* The order of the session messages of these types in the core's events
 * (the types absent left out). */
std::vector<int> message_order(const std::string &events, const std::vector<int> &types)
{
    std::vector<std::pair<size_t, int>> at;
    for (int type : types) {
        // The comma after the number keeps type 1 from matching 12 or 13. Only the first message
        // of each type is found.
        size_t p = events.find("\"event\": \"message\", \"type\": " + std::to_string(type) + ",");
        if (p != std::string::npos)
            at.push_back({p, type});
    }
    // Pairs sort by position in the text first: type 12 at 900 and type 13 at 400 give {13, 12}.
    std::sort(at.begin(), at.end());
    std::vector<int> order;
    for (const auto &a : at)
        order.push_back(a.second);
    return order;
}

} // namespace

// The work mode changes while the session's thread is busy: the output's
// loss is posted to the session, the stop follows 200 ms later. The stop
// gives the loss its turn, then the shutdown handlers, and what both send
// reaches the core before its connection ends.
TEST(YeltoHost, TheStopRunsWhatWasPostedAndTheLastMessagesReachTheCore)
{
    BoxRoot box;
    box.write("/sys/class/net/wlan0/address", "00:11:22:aa:bb:cc\n");
    box.yelto_configs();
    klot::set_script_host_program(KLOT_SCRIPT_HOST);
    box.write("/tmp/stop.lua", k_stop_script);
    RunArgs run{box.path("/usr/project/config/yelto/configure_96"), host_record(1)};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, run_thread, &run), 0);
    ASSERT_TRUE(wait_running());
    int port = 0;
    // The core below is started with this port, so the server must be listening first.
    ASSERT_TRUE(wait_for([&] {
        return zuvoYelto && zuvoYelto->device &&
               KLOT__server_get_bound_port(KLOT__device_get_server(zuvoYelto->device), &port) == 0;
    }));

    const std::string fifo = box.path("/tmp/core.in");
    const std::string out = box.path("/tmp/core.out");
    // A fifo lets the test send the core one command at a time. It must exist before the core
    // starts, because the shell opens it as standard input.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // With exec, python takes the shell's place and keeps its pid, so the pid returned is the
    // core's own.
    pid_t core = spawn_shell("exec python3 " + shell_quote(YELTO_CORE) + " control 127.0.0.1 " +
                                 std::to_string(port) + " < " + shell_quote(fifo),
                             out);
    ASSERT_GT(core, 0);
    // Opening for writing blocks until the core's side has opened the fifo to read. The descriptor
    // stays open to the end, as closing it would give the core end of input.
    int in = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(in, 0);
    // One JSON object a line. A failed ASSERT leaves only this lambda, not the test.
    auto to_core = [&](const std::string &line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(in, l.data(), l.size()), ssize_t(l.size()));
    };
    // The file grows while the core runs, so each look reads it afresh.
    auto events = [&] { return read_file(out); };
    auto has = [&](const std::string &part) {
        return wait_for([&] { return events().find(part) != std::string::npos; });
    };
    // Building the request with jansson escapes the script's line breaks and quotes, which keeps
    // the whole command on one line.
    json_t *request = json_pack("{s:s,s:i,s:{s:s,s:s,s:s}}", "op", "request", "id", 1, "json", "request",
                                "load_script", "name", "stop.lua", "script", k_stop_script);
    char *text = json_dumps(request, JSON_COMPACT);
    to_core(text);
    free(text);
    json_decref(request);
    // The script sends type 1 as its last statement, so by then its handlers are in place.
    ASSERT_TRUE(has("\"type\": 1,")) << events();
    to_core(R"({"op": "message", "type": 24, "hex": ""})");
    // The output has to be set up before the stop, or there would be no loss to report.
    ASSERT_TRUE(has("\"text\": \"set up\"")) << events();

    // Busy: the loss comes while the handler runs, the stop 200 ms later.
    to_core(R"({"op": "message", "type": 25, "hex": ""})");
    // Type 17 is sent just before the 300 ms loop, so the stop begins while the handler still
    // holds the thread. With the loss posted first and the stop 200 ms behind it, both wait for
    // the handler if this message is seen promptly.
    ASSERT_TRUE(has("\"type\": 17,")) << events();
    EXPECT_EQ(stop_yelto(), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(run.result, 0);
    // Waiting for the close first makes the text read next complete, with the last messages in it.
    EXPECT_TRUE(has("\"event\": \"closed\"")) << events();
    const std::string ev = events();
    // The reason is itself JSON, so its quotes appear escaped within the event's text.
    EXPECT_NE(ev.find(R"("text": "{\"reason\":\"source_deselected\"}")"), std::string::npos) << ev;
    // The loss handler sends 12 and the shutdown handler 13. A missing message fails this as well,
    // since absent types are left out of the result.
    EXPECT_EQ(message_order(ev, {12, 13}), (std::vector<int>{12, 13})) << ev;
    close(in);
    // The negative pid signals the core's process group; waitpid then reaps the core so that no
    // zombie remains.
    kill(-core, SIGKILL);
    waitpid(core, nullptr, 0);
}

TEST(YeltoHost, ANetworkTypeFromTheDefaultRoute)
{
    // The namespace the test runs in has no default route.
    EXPECT_EQ(yelto_check_net_type(), -1);
}

TEST(YeltoHost, ShippedDeviceConfigs)
{
    for (const char *name : kConfigs) {
        std::string path = source_path(std::string("rootfs/usr/project/config/yelto/") + name);
        json_error_t error;
        json_t *config = json_load_file(path.c_str(), 0, &error);
        ASSERT_NE(config, nullptr) << name << ": " << error.text;
        // A missing key yields a null string, which EXPECT_STREQ reports as a failure instead of
        // crashing.
        EXPECT_STREQ(json_string_value(json_object_get(config, "vendor")), "Zuvo");
        EXPECT_STREQ(json_string_value(json_object_get(config, "model")), "TQ58");
        json_t *output = json_object_get(config, "output");
        EXPECT_EQ(json_number_value(json_object_get(output, "resync_delay")), 0.1);
        EXPECT_TRUE(json_is_object(json_object_get(config, "volume")));
        EXPECT_TRUE(json_is_object(json_object_get(config, "transport")));

        KLOT__OutputPlugin *plugin;
        // The plugin is built from the file's own output section, so the rates below test what the
        // shipped file really enables.
        ASSERT_EQ(KLOT__zuvo_output_plugin_new(nullptr, nullptr, output, &plugin, nullptr), 0);
        int count = 0;
        KLOT__StreamFormat *formats = nullptr;
        ASSERT_EQ(plugin->get_supported_formats(plugin, nullptr, &count, &formats), 0) << name;
        // Both start at 0, so a config that lists no DSD format leaves max_dsd at 0, the value
        // wanted for null, 48 and 96.
        int max_pcm = 0, max_dsd = 0;
        bool d2p_pcm = false;
        for (int i = 0; i < count; ++i) {
            if (formats[i].sample_type == 0)
                max_pcm = std::max(max_pcm, formats[i].sample_rate);
            else
                max_dsd = std::max(max_dsd, formats[i].sample_rate);
            // 88.2 kHz 16-bit stereo is what ConvertDSDtoPCM produces from DSD64, so a d2p config
            // must offer it.
            if (formats[i].sample_type == 0 && formats[i].bits_per_sample == 16 &&
                formats[i].sample_rate == 88200 && formats[i].channels == 2)
                d2p_pcm = true;
        }
        std::string n = name;
        // The last branch takes every name not matched above, so an unknown one would be held to
        // 768000.
        int want_pcm = n == "configure_null" || n == "configure_48" ? 48000
                       : n == "configure_96"                         ? 96000
                       : n.find("192") != std::string::npos          ? 192000
                       : n.find("384") != std::string::npos          ? 384000
                                                                     : 768000;
        // These are 64, 128 and 256 times 44100. DoP carries 16 DSD bits per sample, so 2822400
        // needs a PCM rate of 176400, which fits under the 192000 of the same config; 5644800
        // needs 352800 and 11289600 needs 705600.
        int want_dsd = n.find("192") != std::string::npos   ? 2822400
                       : n.find("384") != std::string::npos ? 5644800
                       : n.find("768") != std::string::npos ? 11289600
                                                            : 0;
        EXPECT_EQ(max_pcm, want_pcm) << name;
        EXPECT_EQ(max_dsd, want_dsd) << name;
        if (n.find("d2p") != std::string::npos) {
            EXPECT_TRUE(d2p_pcm) << name;
        }
        // The format array is the caller's to free. The config goes last because output is a
        // borrowed reference into it and was handed to the plugin.
        free(formats);
        KLOT__zuvo_output_plugin_delete(plugin);
        json_decref(config);
    }
}
