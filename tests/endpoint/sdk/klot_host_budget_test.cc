/*
 * What scripts from the LAN make the endpoint spend on script hosts, with
 * the control server of this process and the script host built beside
 * the library, peers on loopback addresses of their own (127.0.0.1 is the
 * other peer, 198.18.0.2 and 198.18.0.3 the churning ones, on the test's
 * loopback):
 *   - a peer that closes sessions whose hosts still run keeps their places
 *     until the hosts are reaped: it locks out only itself;
 *   - host starts are bounded per peer, and another peer's get_info is
 *     answered within a second beside a peer churning connect, load and
 *     close, and beside one whose script's one C call outlasts the grace;
 *     it never waits on a host's start;
 *   - a script reaches neither loopback nor the box's own address, and its
 *     sockets have bounded buffers it cannot raise;
 *   - a script's message is at most what one control frame carries: a
 *     host that sends more is ended, its session failed, and the endpoint
 *     serves on;
 *   - what one host's own code makes the kernel hold (hostile code in the
 *     host after its set-up, with the filter and with the filter made to
 *     fail): its sockets' and pipes' bytes within its budget, and no IPC
 *     object made at all; the box's bounds and the hosts' memory groups
 *     as the daemon sets them at its start, in a folder standing for the
 *     box.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "box_root.h"
#include "klot_host_budget.h"
#include "klot_host_kernel.h"
#include "klot_limits.h"
#include "klot_log.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_scripts.h"
#include "klot_session_faults.h"
#include "klot_session_host.h"
#include "script_hosts.h"
#include "socket_memory.h"
#include "upnp_net.h"
#include "wait_for.h"
#include "wall_settings.h"
#include "yelto_ll_peer.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using klot_test::load_request;

const char k_get_info[] = "{\"request\": \"get_info\"}";

class HostBudget : public klot_test::ControlServerTest {
protected:
    void SetUp() override { start_hosted_server(); }
    void TearDown() override { stop_hosted_server(200); }
    /* The script loaded on the peer's connection, and what it sends in a
     * session message of type 1 (its notes). */
    void run_for_notes(LlPeer &core, const std::string &script, std::optional<std::string> *notes)
    {
        ASSERT_TRUE(core.connected());
        ASSERT_TRUE(core.request(1, load_request(script)));
        std::optional<std::string> reply = core.reply(1, k_event_bound);
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find("\"Success\""), std::string::npos) << *reply;
        *notes = core.session_message(1, k_event_bound);
        ASSERT_TRUE(*notes);
    }
    /* A get_info on a new connection from the source: its answer time, or
     * a negative one when none came within the bound. */
    double get_info_seconds(const char *source, milliseconds bound = 5s)
    {
        auto start = steady_clock::now();
        LlPeer peer(source, port_);
        if (!peer.connected() || !peer.request(1, k_get_info) || !peer.reply(1, bound))
            return -1;
        return duration<double>(steady_clock::now() - start).count();
    }
};

bool all_alive(const std::vector<pid_t> &pids)
{
    for (pid_t p : pids)
        if (kill(p, 0) != 0)
            return false;
    return true;
}

/* A peer fills every place with sessions whose hosts are busy in one C
 * call, and closes them all: until those hosts are reaped (after the
 * grace) their places are still the peer's. Its own next connection is
 * not served meanwhile, only held until one of those places comes back;
 * another peer's is served at once. */
TEST_F(HostBudget, AClosedSessionKeepsItsPeersPlaceUntilItsHostIsReaped)
{
    const int places = klot::limits().max_sessions.load();
    bool seen = false;
    /* (the window is the hosts' grace: a machine too slow to act within
     * it leaves the try without a verdict, and it is made again) */
    for (int attempt = 0; attempt < 5 && !seen; attempt++) {
        klot::reset_host_starts();
        ASSERT_TRUE(wait_for([] { return hosts().empty(); })) << "hosts left from the last try";
        std::vector<std::unique_ptr<LlPeer>> held;
        for (int i = 0; i < places; i++) {
            held.push_back(std::make_unique<LlPeer>("198.18.0.2", port_));
            ASSERT_TRUE(held.back()->connected());
            ASSERT_TRUE(held.back()->request(1, load_request(klot_test::k_collector_script)));
        }
        std::vector<pid_t> busy;
        ASSERT_TRUE(wait_for([&] {
            busy = hosts();
            return static_cast<int>(busy.size()) == places;
        })) << busy.size() << " hosts";
        held.clear();
        LlPeer again("198.18.0.2", port_);
        ASSERT_TRUE(again.connected());
        ASSERT_TRUE(again.request(1, k_get_info));
        const double other = get_info_seconds("127.0.0.1");
        const bool again_answered = again.reply(1, 0ms).has_value();
        if (!all_alive(busy))
            continue;
        seen = true;
        EXPECT_FALSE(again_answered) << "the peer took a place its closed sessions still hold";
        EXPECT_GE(other, 0) << "another peer refused while the first one's hosts end";
        EXPECT_LT(other, 1.0);
        EXPECT_TRUE(again.reply(1, 10s).has_value()) << "the peer's connection got none of its places back";
    }
    EXPECT_TRUE(seen) << "the hosts never outlived the checks";
    EXPECT_TRUE(wait_for([] { return hosts().empty(); }));
}

/* A host's start is its own session's wait: while one is held back,
 * another peer's get_info on a new connection is answered, and the
 * script runs once the start goes on. */
TEST_F(HostBudget, AnotherPeerIsAnsweredWhileAHostStarts)
{
    klot_test::HostStartsHeld starts;
    LlPeer loading("198.18.0.2", port_);
    ASSERT_TRUE(loading.connected());
    ASSERT_TRUE(loading.request(1, load_request("x = 1")));
    ASSERT_TRUE(wait_for([&] { return starts.held() == 1; })) << "no host start began";
    LlPeer other("127.0.0.1", port_);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.request(1, k_get_info));
    EXPECT_TRUE(other.reply(1, 5s).has_value()) << "another peer's get_info waited on a host's start";
    EXPECT_EQ(starts.held(), 1) << "the start went on before the other peer was answered";
    starts.release();
    std::optional<std::string> loaded = loading.reply(1, k_event_bound);
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded->find("\"Success\""), std::string::npos) << *loaded;
}

/* A churn of the kind: its loops, the peer they run from, their script,
 * and how long each loop waits after its load before it closes (negative:
 * until the reply). */
struct Churn {
    const char *name;
    int loops;
    const char *source;
    const char *script;
    int close_after_ms;
};

TEST_F(HostBudget, AnotherPeerIsServedBesideAChurningOne)
{
    const Churn churns[] = {
        {"8 loops of connect, load and close", 8, "198.18.0.2", "x = 1", -1},
        {"a C call past the grace, closed 80 ms after its load", 1, "198.18.0.3", klot_test::k_collector_script, 80},
    };
    for (const Churn &churn : churns) {
        SCOPED_TRACE(churn.name);
        klot::reset_host_starts();
        ASSERT_TRUE(wait_for([] { return hosts().empty(); }));
        std::atomic<bool> stop{false};
        std::atomic<int> cycles{0}, started{0};
        std::vector<std::thread> loops;
        for (int i = 0; i < churn.loops; i++)
            loops.emplace_back([&] {
                while (!stop) {
                    LlPeer peer(churn.source, port_);
                    if (!peer.connected() || !peer.request(1, load_request(churn.script)))
                        continue;
                    if (churn.close_after_ms < 0) {
                        auto r = peer.reply(1, 5s);
                        if (r && r->find("\"Success\"") != std::string::npos)
                            started++;
                    } else {
                        std::this_thread::sleep_for(milliseconds(churn.close_after_ms));
                    }
                    cycles++;
                    /* (at most about a hundred cycles a second each: past
                     * what the endpoint once took, and no flood of the
                     * machine's ports) */
                    std::this_thread::sleep_for(10ms);
                }
            });
        const auto began = steady_clock::now();
        int tries = 0, within = 0;
        double slowest = 0;
        while (steady_clock::now() - began < 4s) {
            double t = get_info_seconds("127.0.0.1");
            tries++;
            if (t >= 0 && t < 1.0)
                within++;
            slowest = t < 0 ? 99 : std::max(slowest, t);
            std::this_thread::sleep_for(50ms);
        }
        const double churned = duration<double>(steady_clock::now() - began).count();
        stop = true;
        for (auto &t : loops)
            t.join();
        printf("%s: %d cycles in %.1f s; another peer's get_info within 1 s %d of %d (slowest %.3f s)\n",
               churn.name, cycles.load(), churned, within, tries, slowest);
        fflush(stdout);
        EXPECT_GE(within * 100, tries * 95) << within << " of " << tries;
        if (churn.close_after_ms < 0) {
            /* The starts the churning peer got: its budget at once and as
             * many again each second, no more. */
            const int bound = klot::limits().peer_host_starts.load();
            printf("%s: %d host starts\n", churn.name, started.load());
            fflush(stdout);
            EXPECT_LE(started.load(), bound + static_cast<int>(bound * churned) + 1);
            EXPECT_GT(cycles.load(), started.load()) << "the churn never reached the bound";
        }
        EXPECT_TRUE(wait_for([] { return hosts().empty(); })) << "hosts left";
    }
}

/* A script's connections and datagrams to the box itself are refused, by
 * every road, with the error a bind to the box's ports gets; another
 * host on the link is reached. */
TEST_F(HostBudget, AScriptReachesNeitherLoopbackNorTheBoxsAddress)
{
    UpnpTestNet net;
    ASSERT_TRUE(net.ok());
    const std::string box = UpnpTestNet::k_box_ip;
    const std::string peer = UpnpTestNet::k_peer_ip;
    const std::string script = R"(
local out = {}
local function note(road, host, ok, err)
  out[#out + 1] = road .. ' ' .. host .. ': ' .. (ok and 'sent' or tostring(err))
end
for _, host in ipairs({'127.0.0.1', '127.8.9.10', '::1', '::ffff:127.0.0.1', '0.0.0.0', '::',
                       ')" + box + R"(', '::ffff:)" + box + R"(', ')" + peer + R"('}) do
  local t = uv.new_tcp()
  note('tcp:connect', host, t:connect(host, 9, function() end))
  t:close()
  t = uv.new_tcp()
  note('uv.tcp_connect', host, uv.tcp_connect(t, host, 9, function() end))
  t:close()
  local u = uv.new_udp()
  note('udp:send', host, u:send('x', host, 9, function() end))
  u:close()
  u = uv.new_udp()
  note('uv.udp_try_send', host, uv.udp_try_send(u, 'x', host, 9))
  u:close()
  u = uv.new_udp()
  note('udp:connect', host, u:connect(host, 9))
  u:close()
end
klot.session.send_message(1, table.concat(out, '\n'))
)";
    LlPeer core("127.0.0.1", port_);
    std::optional<std::string> notes;
    ASSERT_NO_FATAL_FAILURE(run_for_notes(core, script, &notes));
    std::vector<std::string> lines;
    for (size_t at = 0; at <= notes->size();) {
        size_t nl = notes->find('\n', at);
        if (nl == std::string::npos)
            nl = notes->size();
        lines.push_back(notes->substr(at, nl - at));
        at = nl + 1;
    }
    const char *const roads[] = {"tcp:connect", "uv.tcp_connect", "udp:send", "uv.udp_try_send", "udp:connect"};
    const std::string hosts_of_box[] = {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::",
                                        box, "::ffff:" + box};
    size_t at = 0;
    for (const std::string &host : hosts_of_box)
        for (const char *road : roads) {
            ASSERT_LT(at, lines.size());
            EXPECT_EQ(lines[at++], std::string(road) + " " + host + ": EACCES: the address is the box's own");
        }
    for (const char *road : roads) {
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at++], std::string(road) + " " + peer + ": sent");
    }
}

/* Every socket a script makes has the bounded buffers, by whichever call
 * made it, and the script cannot raise them (the kernel reports twice
 * what was set). */
TEST_F(HostBudget, AScriptsSocketsHaveBoundedBuffers)
{
    const std::string script = R"(
local out = {}
local function sizes(what, h)
  out[#out + 1] = what .. ' ' .. tostring(h:send_buffer_size()) .. ' ' .. tostring(h:recv_buffer_size())
end
local t = uv.new_tcp() t:bind('0.0.0.0', 0) sizes('tcp bound', t)
local l = uv.new_tcp() l:listen(128, function() end) sizes('tcp listening', l)
local f = uv.new_tcp('inet6') sizes('tcp of a family', f)
local u = uv.new_udp() u:send('x', ')" + std::string(UpnpTestNet::k_peer_ip) + R"(', 9, function() end) sizes('udp sent', u)
local r = uv.new_udp() r:recv_start(function() end) sizes('udp receiving', r)
local _, err = t:send_buffer_size(1048576)
out[#out + 1] = 'raise: ' .. tostring(err)
_, err = uv.recv_buffer_size(u, 1048576)
out[#out + 1] = 'raise: ' .. tostring(err)
assert(t:send_buffer_size(4096))
out[#out + 1] = 'lowered ' .. tostring(t:send_buffer_size())
klot.session.send_message(1, table.concat(out, '\n'))
)";
    LlPeer core("127.0.0.1", port_);
    std::optional<std::string> notes;
    ASSERT_NO_FATAL_FAILURE(run_for_notes(core, script, &notes));
    const std::string both = std::to_string(2 * klot::k_script_socket_buffer);
    const std::string each = both + " " + both;
    EXPECT_EQ(*notes, "tcp bound " + each + "\ntcp listening " + each + "\ntcp of a family " + each +
                          "\nudp sent " + each + "\nudp receiving " + each +
                          "\nraise: EACCES: a script's socket buffers are bounded"
                          "\nraise: EACCES: a script's socket buffers are bounded"
                          "\nlowered 8192");
}

/* A message of one control frame's body reaches the peer whole; one byte
 * more ends the script's host with one line (the daemon reads no byte of
 * it), the session fails and its connection closes, and another peer is
 * served within a second. */
TEST_F(HostBudget, AScriptsMessageIsAtMostOneControlFrame)
{
    struct Case {
        const char *name;
        size_t bytes;
        bool delivered;
    };
    const Case cases[] = {
        {"one control frame's body", 4u << 20, true},
        {"one byte more", (4u << 20) + 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        klot::reset_host_starts();
        ASSERT_TRUE(wait_for([] { return hosts().empty(); }));
        const std::string line = "sent a frame out of bounds (kind 18, " + std::to_string(c.bytes) + " bytes)";
        LlPeer core("127.0.0.1", port_);
        ASSERT_TRUE(core.connected());
        ASSERT_TRUE(core.request(1, load_request("klot.session.send_message(1, string.rep('m', " +
                                                 std::to_string(c.bytes) + "))\n"
                                                 "klot.session.send_message(2, 'after')")));
        std::optional<std::string> message = core.session_message(1, k_event_bound);
        if (c.delivered) {
            ASSERT_TRUE(message) << "the message did not come";
            EXPECT_EQ(message->size(), c.bytes);
            EXPECT_EQ(message->find_first_not_of('m'), std::string::npos);
            EXPECT_EQ(core.session_message(2, k_event_bound), "after");
            EXPECT_EQ(count("out of bounds"), 0);
        } else {
            EXPECT_FALSE(message) << "a message past one control frame reached the peer";
            EXPECT_TRUE(wait_for([&] { return count(line) == 1; })) << line;
            EXPECT_EQ(count("out of bounds"), 1);
            EXPECT_TRUE(wait_for([] { return hosts().empty(); })) << "the host was not ended";
            const double other = get_info_seconds("127.0.0.1");
            EXPECT_GE(other, 0) << "the endpoint no longer serves";
            EXPECT_LT(other, 1.0);
        }
    }
}

const bool k_emulated = std::getenv("QEMU_LD_PREFIX") != nullptr;

/* The first figure of a file of /proc (this test's namespaces' own where
 * the kernel keeps one for each), or of the box's folder; -1 when none. */
long long figure(const std::string &path, int at = 0)
{
    std::ifstream in(path);
    long long v = -1;
    for (int i = 0; i <= at && (in >> v); i++) {
    }
    return in ? v : -1;
}

/* The real user of a process, from its status. */
std::string status_uid(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Uid:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 4), std::string::npos);
    return "-1";
}

/* The lines of the log holding the part. */
std::vector<std::string> lines_with(klot_test::ControlServer &server, const std::string &part)
{
    std::lock_guard<std::mutex> lock(server.lines_mutex_);
    std::vector<std::string> out;
    for (const auto &l : server.lines_)
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

/* Hostile code in the host, after the host's own set-up, with the filter
 * and without: it makes loopback connections and writes them full (with
 * the kernel's sizing, and with buffers asked at the most), fills pipes
 * until it may open no more, and (where it may make a local socket) passes
 * pipes away in it until the kernel refuses. Its objects, open and in
 * flight, are within twice its descriptor bound; a pipe never holds more
 * than the filter lets it (or, without the filter, than fs.pipe-max-size,
 * which this machine keeps at its own and the box at k_box_pipe_bytes);
 * what the kernel holds in its TCP queues (read from this namespace's
 * sockets, not the host's word) and its pipes together are within
 * host_kernel_bytes for the figures the kernel here gives one object. */
TEST_F(HostBudget, WhatOneHostMakesTheKernelHoldIsWithinItsBudget)
{
    klot::set_script_host_program(WALLED_HOSTILE_HOST);
    const int descriptors = klot::host_descriptors(klot::limits().script_handles.load());
    const uint64_t pipe_max = static_cast<uint64_t>(figure("/proc/sys/fs/pipe-max-size"));
    const uint64_t asked_most = 2u * static_cast<uint64_t>(figure("/proc/sys/net/core/rmem_max") +
                                                           figure("/proc/sys/net/core/wmem_max"));
    const uint64_t tcp_most = static_cast<uint64_t>(figure("/proc/sys/net/ipv4/tcp_rmem", 2) +
                                                    figure("/proc/sys/net/ipv4/tcp_wmem", 2));
    ASSERT_GT(pipe_max, 0u);
    ASSERT_GT(asked_most, 0u);
    ASSERT_GT(tcp_most, 0u);
    printf("the box's figure for one host: %llu MiB past its group's TCP memory of %llu MiB\n",
           static_cast<unsigned long long>(
               klot::host_kernel_bytes(descriptors, klot::k_box_object_bytes) >> 20),
           static_cast<unsigned long long>(
               klot::host_tcp_bytes(klot::limits().script_handles.load()) >> 20));
    for (const char *filter : {"on", "off"}) {
        if (std::string(filter) == "on" && k_emulated)
            continue; /* (no filter loads under the emulator) */
        for (const char *buffers : {"kernel", "max"}) {
            SCOPED_TRACE(std::string("filter ") + filter + ", buffers " + buffers);
            klot::reset_host_starts();
            ASSERT_TRUE(wait_for([] { return hosts().empty(); }));
            klot_test::wall_settings({{"KLOT_WALL_ATTACK", "hoard"}, {"KLOT_WALL_FILTER", filter},
                                      {"KLOT_WALL_BUFFERS", buffers}});
            std::string said;
            long queued = 0;
            {
                LlPeer core("127.0.0.1", port_);
                ASSERT_TRUE(core.connected());
                ASSERT_TRUE(core.request(1, load_request("x = 1")));
                ASSERT_TRUE(wait_for([&] { return !lines_with(*this, "[attack] hoard: ").empty(); }, 120s));
                said = lines_with(*this, "[attack] hoard: ").back();
                /* (the host holds all it made until its session ends) */
                queued = tcp_queued_bytes();
            }
            ASSERT_TRUE(wait_for([] { return hosts().empty(); }));
            unsigned long pairs = 0, socket_bytes = 0, pipes = 0, pipe_bytes = 0, passed = 0;
            ASSERT_EQ(sscanf(said.c_str() + said.find("done (") + 6,
                             "%lu connections: %lu socket bytes; %lu pipes: %lu pipe bytes; %lu ends in flight",
                             &pairs, &socket_bytes, &pipes, &pipe_bytes, &passed),
                      5)
                << said;
            printf("filter %s, buffers %s: %lu connections, %.1f MiB written, %.1f MiB in TCP queues; "
                   "%lu pipes (%lu ends in flight), %.1f MiB\n",
                   filter, buffers, pairs, socket_bytes / 1048576.0, queued / 1048576.0, pipes, passed,
                   pipe_bytes / 1048576.0);
            fflush(stdout);
            EXPECT_GT(pairs, 0u) << said;
            EXPECT_GT(pipes, 0u) << said;
            /* (a local socket carried what was passed: two objects more) */
            const unsigned long objects = 2 * pairs + 2 * pipes + (passed > 0 ? 2 : 0);
            EXPECT_LE(objects, 2u * static_cast<unsigned long>(descriptors)) << said;
            EXPECT_LE(passed, static_cast<unsigned long>(descriptors) + 2) << said;
            const uint64_t pipe_each = std::string(filter) == "on" ? klot::k_box_pipe_bytes : std::max(pipe_max, klot::k_box_pipe_bytes);
            EXPECT_LE(pipe_bytes, pipes * pipe_each) << said;
            if (std::string(filter) == "on") {
                EXPECT_EQ(passed, 0u) << said;
            }
            const klot::ObjectBytes here{pipe_each, std::max(asked_most, tcp_most)};
            EXPECT_LE(static_cast<uint64_t>(queued) + pipe_bytes, klot::host_kernel_bytes(descriptors, here))
                << said;
            std::lock_guard<std::mutex> lock(lines_mutex_);
            lines_.clear();
        }
    }
    klot_test::wall_settings({});
}

/* Hostile code in the host, with the filter and without, makes System V
 * objects and a POSIX queue: none is made (a key in its user's keyring is
 * the kernel's quota's, and emptied at the host's end). */
TEST_F(HostBudget, AHostMakesNoIpcObject)
{
    klot::set_script_host_program(WALLED_HOSTILE_HOST);
    for (const char *filter : {"on", "off"}) {
        if (std::string(filter) == "on" && k_emulated)
            continue;
        SCOPED_TRACE(std::string("filter ") + filter);
        klot::reset_host_starts();
        ASSERT_TRUE(wait_for([] { return hosts().empty(); }));
        klot_test::wall_settings({{"KLOT_WALL_ATTACK", "ipc-make"}, {"KLOT_WALL_FILTER", filter}});
        std::string said;
        {
            LlPeer core("127.0.0.1", port_);
            ASSERT_TRUE(core.connected());
            ASSERT_TRUE(core.request(1, load_request("x = 1")));
            ASSERT_TRUE(wait_for([&] { return !lines_with(*this, "[attack] ipc-make: ").empty(); }));
            said = lines_with(*this, "[attack] ipc-make: ").back();
        }
        ASSERT_TRUE(wait_for([] { return hosts().empty(); }));
        for (const char *kind : {"shm", "msg", "sem", "queue"})
            EXPECT_EQ(said.find(kind), std::string::npos) << said;
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.clear();
    }
    klot_test::wall_settings({});
}

/* The daemon's start in a folder standing for the box: each bound lowered
 * where it was higher and kept where it was lower, the hosts' groups made
 * with their TCP limits where the memory controller has one (and one line
 * where none); a host then joins its user's group before its script. */
TEST_F(HostBudget, TheDaemonBoundsWhatHostsMayHoldAtItsStart)
{
    struct Case {
        const char *name;
        long long pipe_max, rmem_max, wmem_max;
        bool controller;
        long long pipe_after, rmem_after, wmem_after;
    };
    const long long socket = static_cast<long long>(klot::k_box_socket_buffer);
    const long long pipe = static_cast<long long>(klot::k_box_pipe_bytes);
    const Case cases[] = {
        {"the kernel's own", 1048576, 4194304, 4194304, true, pipe, socket, socket},
        {"lower already", 4096, 65536, 8192, false, 4096, 65536, 8192},
    };
    const int handles = klot::limits().script_handles.load();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoxRoot box;
        box.write("/proc/sys/fs/pipe-max-size", std::to_string(c.pipe_max) + "\n");
        box.write("/proc/sys/net/core/rmem_max", std::to_string(c.rmem_max) + "\n");
        box.write("/proc/sys/net/core/wmem_max", std::to_string(c.wmem_max) + "\n");
        box.write("/proc/sys/net/core/rmem_default", "212992\n");
        box.write("/proc/sys/net/core/wmem_default", "212992\n");
        if (c.controller)
            box.write("/sys/fs/cgroup/memory/memory.kmem.tcp.limit_in_bytes", "9223372036854771712\n");
        std::vector<std::string> missing = klot::bound_hosts_kernel();
        EXPECT_EQ(figure(box.path("/proc/sys/fs/pipe-max-size")), c.pipe_after);
        EXPECT_EQ(figure(box.path("/proc/sys/net/core/rmem_max")), c.rmem_after);
        EXPECT_EQ(figure(box.path("/proc/sys/net/core/wmem_max")), c.wmem_after);
        const std::string groups = box.path(klot::k_host_memory_groups);
        const uint32_t first = klot::limits().script_uid.load();
        if (!c.controller) {
            ASSERT_EQ(missing.size(), 1u);
            EXPECT_NE(missing[0].find("no memory controller with a TCP limit at /sys/fs/cgroup/memory"),
                      std::string::npos)
                << missing[0];
            EXPECT_FALSE(box.exists(klot::k_host_memory_groups));
            continue;
        }
        EXPECT_TRUE(missing.empty()) << missing[0];
        EXPECT_EQ(figure(groups + "/memory.use_hierarchy"), 1);
        EXPECT_EQ(figure(groups + "/memory.kmem.tcp.limit_in_bytes"),
                  static_cast<long long>(klot::hosts_tcp_bytes(klot::limits().max_sessions.load(), handles)));
        for (int i = 0; i < klot::limits().script_users.load(); i++)
            EXPECT_EQ(figure(groups + "/" + std::to_string(first + i) + "/memory.kmem.tcp.limit_in_bytes"),
                      static_cast<long long>(klot::host_tcp_bytes(handles)));
        /* (the kernel makes each group's list of its processes) */
        for (int i = 0; i < klot::limits().script_users.load(); i++)
            box.write(std::string(klot::k_host_memory_groups) + "/" + std::to_string(first + i) + "/cgroup.procs", "");
        klot::reset_host_starts();
        LlPeer core("127.0.0.1", port_);
        ASSERT_TRUE(core.connected());
        ASSERT_TRUE(core.request(1, load_request("x = 1")));
        ASSERT_TRUE(core.reply(1, k_event_bound));
        std::vector<pid_t> running = hosts();
        ASSERT_EQ(running.size(), 1u);
        const uid_t uid = static_cast<uid_t>(std::stoul(status_uid(running[0])));
        EXPECT_EQ(figure(groups + "/" + std::to_string(uid) + "/cgroup.procs"), running[0]);
    }
}

} // namespace
