/*
 * klot_scripts.h - scripts and requests that the endpoint's tests and its
 * benchmarks both send: a script as a load_script request, and the scripts
 * that make a host hold what the kernel and the box must bound (writes
 * queued to a peer that never reads, stream rings written until refused,
 * one long call of the collector).
 * Header-only, standard library only.
 */
#ifndef TQ58_TESTS_KLOT_SCRIPTS_H
#define TQ58_TESTS_KLOT_SCRIPTS_H

#include <string>

namespace klot_test {

/* The text as the inside of a JSON string: quotes and backslashes escaped,
 * line ends as \n. */
inline std::string json_quoted(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

/* A load_script request of the script, under the name. */
inline std::string load_request(const std::string &script, const std::string &name = "test.lua")
{
    return "{\"request\": \"load_script\", \"name\": \"" + json_quoted(name) + "\", \"script\": \"" +
           json_quoted(script) + "\"}";
}

/* Ephemerons in a chain: the collector settles it in N^2/4 visits of one C
 * call, which outlasts the grace a host has after its session is closed. */
inline const char k_collector_script[] = R"(
local t = setmetatable({}, {__mode = 'k'})
local prev = {}
first = prev
for i = 1, 200000 do local k = {} t[k] = prev prev = k end
last = prev
weak = t
collectgarbage()
)";

/* 60 connections to a peer on the link, 1 MiB writes queued on each, and
 * nothing read of what the peer sends: what the kernel holds for them is
 * what their buffers allow. */
inline std::string unread_writes_script(const std::string &peer_ip, int port)
{
    return "local PEER, PORT = '" + peer_ip + "', " + std::to_string(port) + R"(
conns = {}
local chunk = string.rep('y', 1024 * 1024)
for i = 1, 60 do
  local c = uv.new_tcp()
  conns[i] = c
  c:connect(PEER, PORT, function(err)
    if err then return end
    local function more() c:write(chunk, function(e) if not e then more() end end) end
    for j = 1, 2 do more() end
  end)
end
)";
}

/* `rings` stream rings of the largest capacity the binding takes, each
 * written 1 MiB at a time (never read) until a write is refused or 4 GiB
 * went in; the rings stay in `streams`, the bytes written in `written`,
 * the last refusal's text in `refusal`. */
inline std::string stream_rings_script(int rings)
{
    return "local RINGS = " + std::to_string(rings) + R"(
streams = {}
written, refusal = 0, 'never refused'
local piece = string.rep('z', 1024 * 1024)
for i = 1, RINGS do
  local ok, s = pcall(stream.new, {sample_type = 'pcm', bits_per_sample = 16, sample_rate = 44100,
                      channels = 2}, 2147483648 // 4)
  if not ok then refusal = 'no ring: ' .. tostring(s) break end
  streams[i] = s
  local position, this = 0, 0
  while this < 4096 * 1024 * 1024 do
    local wrote, err = pcall(s.write, s, position, 0, 0, piece, #piece // 4)
    if not wrote then refusal = tostring(err) break end
    this = this + #piece
    position = position + #piece // 4
  end
  written = written + this
end
)";
}

} // namespace klot_test

#endif
