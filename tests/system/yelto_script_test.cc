/*
 * A control script drives the endpoint inside the whole player daemon:
 * tunecore in the YELTO work mode on a fresh box root in the test's
 * namespaces, the test's Yelto core (tests/tools/yelto_core.py) in the peer
 * namespace of a veth link. The core finds the box, connects and loads a
 * script that connects back to the peer over TCP, reads with
 * read_start_noalloc into buffers, writes them into a stream, sets up
 * 44.1 kHz 16-bit stereo and starts at a local time, while a server in the
 * peer sends an FFmpeg-made sine paced in real time. The capture (the test
 * ALSA configuration's WAV file, paced) holds the sine widened to 32 bits
 * sample for sample. The same run carries the panel's volume keys,
 * the play mode to the panel, mute and unmute from the script, and the
 * loss of the output when the work mode changes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_compare.h"
#include "box_root.h"
#include "control_test_util.h"
#include "hex_text.h"
#include "mq_transport.h"
#include "run_command.h"
#include "tunecore_box.h"
#include "upnp_net.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

constexpr int k_yelto_mode = 6;
constexpr int k_rate = 44100;
constexpr int k_serve_port = 5858;

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

/* The session messages of a type in the core's event lines, in order. */
std::vector<std::string> messages(const std::string &events, int type)
{
    std::vector<std::string> out;
    const std::string key = "{\"event\": \"message\", \"type\": " + std::to_string(type) + ", \"hex\": \"";
    for (size_t at = events.find(key); at != std::string::npos; at = events.find(key, at + 1)) {
        size_t from = at + key.size();
        out.push_back(unhex(events.substr(from, events.find('"', from) - from)));
    }
    return out;
}

/* The capture's frames as 32-bit stereo, whatever width the output took. */
std::vector<Frame> capture_frames(const std::string &wav)
{
    std::vector<Frame> out;
    if (wav.size() < 44)
        return out;
    const auto *p = reinterpret_cast<const unsigned char *>(wav.data());
    const int bits = p[34] | p[35] << 8;
    const size_t bytes = wav.size() - 44;
    p += 44;
    if (bits == 32)
        return frames_of(wav.substr(44));
    const size_t width = size_t(bits / 8);
    for (size_t at = 0; at + 2 * width <= bytes; at += 2 * width) {
        uint32_t s[2] = {0, 0};
        for (int ch = 0; ch < 2; ch++)
            for (size_t b = 0; b < width; b++)
                s[ch] |= uint32_t(p[at + ch * width + b]) << (8 * (4 - width + b));
        out.push_back(Frame{s[0]} | Frame{s[1]} << 32);
    }
    return out;
}

bool loud(const std::vector<Frame> &f, size_t from, size_t to)
{
    for (size_t i = from; i < to && i < f.size(); i++)
        if (f[i] != 0)
            return true;
    return false;
}

/* The script the core loads. */
const char k_script[] = R"LUA(
local PEER, PORT = '198.51.100.1', 5858
local fmt = {sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}
local s = stream.new(fmt, 44100 * 32)
local acc = buffer.new()
local pos, token, start_time, tcp = 0, nil, nil, nil
local function send(t, text) klot.session.send_message(t, text) end

local function stats()
  local st = s:get_stats()
  return string.format('%d %d %d', st.dropout_count, st.samples_in, st.write_count)
end

local function receive(ctcp, on_end)
  ctcp:read_start_noalloc(function(err, ptr, n)
    if err then send(9, 'read error ' .. err) return end
    if not ptr then ctcp:close() on_end() return end
    local at = #acc
    acc:length(at + n)
    acc:set_string(at, ptr, n)
    local frames = #acc // 4
    if frames > 0 then
      local chunk = buffer.new(frames * 4)
      acc:copy(0, chunk, 0, frames * 4)
      s:write(pos, 0, 0, chunk, frames)
      pos = pos + frames
      local rest = #acc - frames * 4
      acc:copy(frames * 4, acc, 0, rest)
      acc:length(rest)
    end
  end)
end

local function connect(on_connected, on_end)
  local c = uv.new_tcp()
  c:connect(PEER, PORT, function(err)
    if err then send(9, 'connect error ' .. err) return end
    on_connected()
    receive(c, on_end)
  end)
end

klot.volume.state_change_handlers.report = function(st)
  send(10, st.type .. ' ' .. string.format('%g', st.value) .. ' ' .. tostring(st.mute))
end
klot.transport.control_handlers.report = function(text) send(11, text) end
klot.session.shutdown_handlers.report = function()
  klot.log.info('shutdown handlers ran')
  send(13, 'shutdown')
end

klot.session.message_handlers.core = function(t, data)
  if t == 20 then
    klot.transport.update_status(data)
    send(14, 'status')
  elseif t == 21 then
    -- a second sine, placed ahead of what plays now
    connect(function()
      local now = klot.output.get_local_time(token)
      pos = (now - start_time) * 44100 // 1000000000 + 44100 // 2
      send(15, 'second')
    end, function() send(16, stats()) end)
  elseif t == 22 then
    klot.volume.set_mute(true)
    send(14, 'muted')
  elseif t == 23 then
    klot.volume.set_mute(false)
    send(14, 'unmuted')
  elseif t == 24 then
    -- the first sine, once the core has set the volume
    klot.output.setup(fmt, {
      on_setup = function(ok, value)
        if not ok then send(2, 'setup failed ' .. tostring(value)) return end
        token = value
        connect(function()
          start_time = klot.output.get_local_time(token) + 400000000
          klot.output.start(token, start_time, 0, s)
          send(2, 'started')
        end, function() send(3, stats()) end)
      end,
      on_output_lost = function(reason) send(12, tostring(reason)) end,
    })
  end
end

send(1, 'loaded')
)LUA";

/* The peer's sender: each connection gets the next file in 10 ms pieces,
 * paced in real time a second ahead of it (as a stream server keeps a
 * player's buffer filled), so that a moment without the processor on a
 * crowded machine does not starve the output. */
const char k_server[] = R"PY(
import socket, sys, time
files = sys.argv[2:]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('198.51.100.1', int(sys.argv[1])))
srv.listen(2)
for name in files:
    c, _ = srv.accept()
    data = open(name, 'rb').read()
    piece = 441 * 4
    t0 = time.monotonic()
    for i in range(0, len(data), piece):
        c.sendall(data[i:i + piece])
        wait = t0 + (i // piece + 1) * 0.01 - 1.0 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    c.close()
)PY";

} // namespace

TEST(YeltoScript, AScriptFromTheCorePlaysAStreamAndFollowsTheBox)
{
    BoxRoot box;
    UpnpTestNet net;
    ASSERT_TRUE(net.ok());
    UiInbox ui;
    box.write("/sys/class/net/eth1/address", "00:11:22:33:44:58\n");
    box.yelto_configs();
    setenv("TQ58_PCM_PACE", "1", 1);
    TunecoreBox daemon{box, false};
    daemon.store_work_mode(k_yelto_mode);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(daemon.open_mode("YELTO")) << daemon.log();
    unsetenv("TQ58_PCM_PACE");

    // The sines and the peer's sender.
    int st = 0;
    const std::string tone = box.path("/tmp/tone.wav");
    shell_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                 "sine=frequency=1000:sample_rate=44100:duration=3 -ac 2 -c:a pcm_s16le " +
                     shell_quote(tone) + " && ffmpeg -nostdin -loglevel error -y -i " + shell_quote(tone) +
                     " -f s16le " + shell_quote(box.path("/tmp/tone.raw")) +
                     " && ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                     "sine=frequency=500:sample_rate=44100:duration=30 -ac 2 -f s16le " +
                     shell_quote(box.path("/tmp/long.raw")),
                 &st);
    ASSERT_EQ(st, 0);
    box.write("/tmp/serve.py", k_server);
    box.write("/tmp/script.lua", k_script);
    PeerProcess server(net,
                       "python3 " + shell_quote(box.path("/tmp/serve.py")) + " " +
                           std::to_string(k_serve_port) + " " + shell_quote(box.path("/tmp/tone.raw")) +
                           " " + shell_quote(box.path("/tmp/long.raw")),
                       box.path("/tmp/serve.out"));

    // The core finds the box by discovery and takes its control port.
    std::string found;
    int port = 0;
    ASSERT_TRUE(wait_for([&] {
        found = net.output("python3 " + shell_quote(YELTO_CORE) + " find --to " + UpnpTestNet::k_box_ip +
                           " --timeout 1");
        size_t at = found.find("\"tcp_port\": \"");
        if (at == std::string::npos)
            return false;
        port = std::stoi(found.substr(at + 13));
        return port > 0;
    })) << found << daemon.log();

    // The core connects and loads the script.
    const std::string fifo = box.path("/tmp/core.in");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PeerProcess core(net,
                     "python3 " + shell_quote(YELTO_CORE) + " control " + UpnpTestNet::k_box_ip + " " +
                         std::to_string(port) + " < " + shell_quote(fifo),
                     box.path("/tmp/core.out"));
    int in = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(in, 0);
    auto to_core = [&](const std::string &line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(in, l.data(), l.size()), ssize_t(l.size()));
    };
    auto events = [&] { return core.output(); };
    /* The daemon's log without the output's dropout lines. */
    auto quiet_log = [&] {
        std::istringstream in(daemon.log());
        std::string line, out;
        while (std::getline(in, line))
            if (line.find("dropout of") == std::string::npos)
                out += line + "\n";
        return out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    };
    auto wait_message = [&](int type, size_t count = 1) {
        return wait_for([&] { return messages(events(), type).size() >= count; });
    };
    auto message_to_script = [&](int type, const std::string &data) {
        to_core("{\"op\": \"message\", \"type\": " + std::to_string(type) + ", \"hex\": \"" + hex_of(data) +
                "\"}");
    };

    to_core("{\"op\": \"request\", \"id\": 1, \"json\": {\"request\": \"load_script\", \"name\": "
            "\"e2e.lua\", \"script\": " +
            json_string(k_script) + "}}");
    ASSERT_TRUE(wait_message(1)) << events() << daemon.log();
    // The panel's volume keys: a step down reaches the handlers with the
    // new step, then the maximum (the sine below plays at full scale).
    // (The phone's own volume request sets the engine's step without telling
    // the network source, by the volume module's design.)
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_VOLUME_DOWN), 0);
    std::string stepped;
    ASSERT_TRUE(wait_for([&] {
        std::vector<std::string> v = messages(events(), 10);
        if (v.empty())
            return false;
        stepped = v.back();
        return true;
    })) << events() << daemon.log();
    EXPECT_EQ(stepped.substr(0, 7), "number ") << stepped;
    // The panel's announcement travels its own queue: it may come after the
    // handlers have the step.
    std::vector<std::string> announced;
    ASSERT_TRUE(wait_for([&] {
        announced = ui.texts(MQ_FLAG_VOLUME);
        return !announced.empty();
    })) << "no volume reached the panel; the handlers had " << stepped;
    EXPECT_EQ(stepped, "number " + announced.back() + " false");
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_VOLUME_MAX), 0);
    ASSERT_TRUE(wait_for([&] {
        for (const auto &m : messages(events(), 10))
            if (m == "number 100 false")
                return true;
        return false;
    })) << events();
    // The handlers hear of a step before the output's gain is set; the
    // panel's announcement comes after it. Only then does the sine start,
    // so that all of it plays at full scale however slowly the keys went.
    ASSERT_TRUE(wait_for([&] {
        announced = ui.texts(MQ_FLAG_VOLUME);
        return !announced.empty() && announced.back() == "100";
    })) << "the panel never heard the maximum";
    message_to_script(24, "");

    // The sine, whole, after the resync silence and the start offset.
    ASSERT_TRUE(wait_message(2)) << events() << daemon.log();
    ASSERT_EQ(messages(events(), 2)[0], "started") << daemon.log();
    ASSERT_TRUE(wait_message(3)) << events() << daemon.log();
    std::vector<std::string> eof = messages(events(), 3);
    EXPECT_EQ(eof[0].substr(0, 2), "0 ") << "no dropout before the sine's end: " << eof[0];
    EXPECT_EQ(eof[0].substr(0, eof[0].find(' ', 2)), "0 132300");
    std::string wav_path;
    for (const auto &e : std::filesystem::directory_iterator(box.path("/tmp")))
        if (e.path().filename().string().rfind("hw-", 0) == 0)
            wav_path = e.path().string();
    ASSERT_FALSE(wav_path.empty()) << daemon.log();
    std::this_thread::sleep_for(1500ms); // the queued 0.4 s and the output's own
    std::vector<Frame> first = capture_frames(read_file(wav_path));
    const std::vector<Frame> sine = ffmpeg_frames(tone, 2);
    size_t lead = 0;
    EXPECT_EQ(expect_zero_padded(first, sine, &lead), "");
    EXPECT_GE(lead, size_t(k_rate / 10 * 4 / 10)) << "the resync silence and the start offset come first";

    // The play mode through the transport, to the panel.
    const size_t ui_from = ui.size();
    message_to_script(20, R"({"is_next_allowed":true,"loop":"loop","shuffle":true})");
    ASSERT_TRUE(wait_message(14)) << events();
    EXPECT_TRUE(wait_for([&] {
        for (const auto &m : ui.since(ui_from))
            if (m.text == "a102000C0005")
                return true;
        return false;
    })) << "the play mode on /ui";
    // (The phone's next key reaches the endpoint only over the phone link,
    // which serves in the local player mode alone; the transport plugin's
    // buttons reach control_handlers in the binding's own tests.)

    // A second sine: muted from the script, then heard again. It lasts 30 s,
    // so that it still plays when the unmute comes on a crowded machine.
    const size_t before_second = capture_frames(read_file(wav_path)).size();
    message_to_script(21, "");
    ASSERT_TRUE(wait_message(15)) << events();
    ASSERT_TRUE(wait_for([&] {
        std::vector<Frame> f = capture_frames(read_file(wav_path));
        return loud(f, before_second, f.size());
    })) << daemon.log();
    message_to_script(22, "");
    ASSERT_TRUE(wait_message(14, 2)) << events();
    EXPECT_EQ(messages(events(), 14)[1], "muted");
    const size_t at_mute = capture_frames(read_file(wav_path)).size();
    ASSERT_TRUE(wait_for([&] { return capture_frames(read_file(wav_path)).size() > at_mute + k_rate; }));
    {
        std::vector<Frame> f = capture_frames(read_file(wav_path));
        EXPECT_FALSE(loud(f, at_mute + k_rate / 2, at_mute + k_rate)) << "silent while muted";
    }
    message_to_script(23, "");
    ASSERT_TRUE(wait_message(14, 3)) << events();
    EXPECT_EQ(messages(events(), 14)[2], "unmuted");
    const size_t at_unmute = capture_frames(read_file(wav_path)).size();
    EXPECT_TRUE(wait_for([&] {
        std::vector<Frame> f = capture_frames(read_file(wav_path));
        return loud(f, at_unmute, f.size());
    })) << "the sine is back; the unmute came "
        << [&] {
               std::vector<Frame> f = capture_frames(read_file(wav_path));
               size_t start = before_second;
               while (start < f.size() && f[start] == 0)
                   start++;
               return std::to_string((static_cast<double>(at_unmute) - static_cast<double>(start)) / k_rate);
           }()
        << " s after the second sine began";
    ASSERT_TRUE(wait_message(16)) << events();
    // Another work mode: the output is lost with its reason, and that
    // message reaches the core, then the shutdown handlers' own.
    // The panel stores the mode, is asked for a restart, and stops the
    // running mode's service first, as its restart routine does.
    const size_t restart_from = ui.size();
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_MODE_LOCAL), 0);
    ASSERT_GE(ui.wait_for(MQ_FLAG_RESTART, restart_from, k_event_bound), 0);
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_STOP_SERVICE), 0);
    ASSERT_TRUE(wait_message(12)) << events() << quiet_log();
    EXPECT_EQ(messages(events(), 12)[0], R"({"reason":"source_deselected"})");
    EXPECT_TRUE(daemon.wait_log("shutdown handlers ran", 1, 0, k_event_bound)) << quiet_log();
    ASSERT_TRUE(wait_message(13)) << events() << quiet_log();
    EXPECT_EQ(messages(events(), 13)[0], "shutdown");
    const std::string ev = events();
    EXPECT_LT(ev.find("\"type\": 12,"), ev.find("\"type\": 13,"));
    const std::string log = daemon.log();
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos) << log;
    close(in);
    core.stop();
    server.stop();
}
