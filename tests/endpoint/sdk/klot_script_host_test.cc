/*
 * Scripts run in the script host: hostile scripts loaded through the real
 * control connection (the core stand-in over loopback) against the control
 * server of this process, with the script host built beside the library.
 * Whatever a script does, this process lives, answers get_info from
 * another peer within a second of the script's connection closing, keeps
 * its memory and its children's within the script's cap and 16 MiB (and
 * what the kernel queues for the sockets within a session's bound), and
 * is left with no host process once the session is over. One test per
 * class of escape shows the wall that holds it: a crash by a signal, an
 * allocation past the cap, the descriptors, CPU in one C call, a wait in
 * the kernel.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <jansson.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_host_budget.h"
#include "klot_limits.h"
#include "klot_listeners.h"
#include "klot_plugin_relay.h"
#include "klot_stream.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_scripts.h"
#include "klot_session_host.h"
#include "process_memory.h"
#include "script_hosts.h"
#include "socket_memory.h"
#include "upnp_net.h"
#include "wait_for.h"
#include "yelto_control_client.h"

namespace {

/* This process and its script hosts, resident, in KiB. */
long tree_kib()
{
    long kib = program_resident_kib();
    for (pid_t pid : hosts()) {
        long k = program_resident_kib(pid);
        if (k > 0)
            kib += k;
    }
    return kib;
}

/* The host's limit of the kind as /proc shows it ("Max open files"). */
std::string limit_of(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0)
            return line;
    return "";
}

std::string big_list_script(const char *call)
{
    /* keys 1..8, then 16, 32, ... 2^61: the length operator answers 2^61 */
    std::string t = "local t = {'a','b','c','d','e','f','g','h'";
    for (int e = 4; e <= 61; e++)
        t += ", [" + std::to_string(1ull << e) + "] = 'x'";
    return t + "}\n" + call;
}

const std::string k_udp_send = "local u = uv.new_udp()\nu:send(t, '198.51.100.1', 9, function() end)\n";
const std::string k_heap_overflow = big_list_script(k_udp_send.c_str());

const char k_use_after_free[] = R"(
local b = buffer.new(4096)
local a
a = uv.new_async(function(copy)
  pcall(function() b:capacity(0) end)
  pcall(function() copy:write_string(string.rep('\255', 4096)) end)
  for i = 1, 100 do local x = buffer.new(4096) end
end)
a:send(b)
)";

const char k_random_out_of_memory[] = R"(
hog = {}
pcall(function() while true do hog[#hog + 1] = string.rep('x', 65536) .. #hog end end)
for i = 1, 4 do pcall(uv.random, 1048576, {}, function() end) end
)";

const char k_async_copies[] = R"(
local s = string.rep('x', 12 * 1024 * 1024)
handles = {}
for i = 1, 60 do
  local a = uv.new_async(function() end)
  handles[i] = a
  a:send(s, s)
end
)";

class ScriptHost : public klot_test::ControlServerTest {
protected:
    void SetUp() override { start_hosted_server(); }
    void TearDown() override { stop_hosted_server(); }
    /* One round through the server's queue: what this thread did before
     * is ordered before what the server's thread does after it, and the
     * other way round. */
    void server_round()
    {
        std::promise<void> seen;
        ASSERT_EQ(KLOT__server_post(KLOT__device_get_server(device_),
                                    [](KLOT__Server *, void *p) { static_cast<std::promise<void> *>(p)->set_value(); },
                                    &seen),
                  0);
        seen.get_future().wait();
    }
    /* Sets (a null value: removes) a variable of the environment the
     * server's thread spawns hosts with, between two of its spawns. */
    void set_environment(const char *name, const char *value)
    {
        server_round();
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        server_round();
    }
    /* A peer that has begun its exchange (its get_info answered), as a
     * control point does at once: the server closes a connection that
     * begins nothing within its bound, which a slow case could outlast. */
    void begin(Core &peer, uint32_t id)
    {
        peer.request(id, json_pack("{s:s}", "request", "get_info"));
        json_t *r = peer.reply(id, 5s);
        ASSERT_TRUE(r) << "get_info not answered";
        json_decref(r);
    }
    /* After the hostile peer closed: the other peer's get_info is answered
     * within a second, and no host is left but the other peer's. */
    void expect_endpoint_serves(Core &other, uint32_t id, pid_t other_host)
    {
        expect_answered(other, id);
        EXPECT_TRUE(wait_for([&] { return hosts() == std::vector<pid_t>{other_host}; }, 2s))
            << "a script host is left";
    }
    /* Just after the hostile peer closed: its host is ended within a
     * second (left names it when it is not), and the endpoint serves the
     * other peer. */
    void expect_ended_at_close(pid_t host, const char *left, Core &other, uint32_t id, pid_t other_host)
    {
        auto closed = steady_clock::now();
        EXPECT_TRUE(wait_for([&] { return kill(host, 0) != 0; }, 3s)) << left;
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - closed).count(), 1000);
        expect_endpoint_serves(other, id, other_host);
    }
};

/* Under the sanitizers the host's address space is theirs (shadow
 * reservations of terabytes): the limit set on it bounds nothing there. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_memory_bound_in_build = false;
#else
constexpr bool k_memory_bound_in_build = true;
#endif
/* Under the emulator (tests/run-emulated sets QEMU_LD_PREFIX) the emulator
 * reserves the guest's whole address space as it starts, so the limit
 * counts that reservation and bounds none of the guest's allocations: the
 * hostile scripts are still run there, their memory is not measured. */
const bool k_memory_bound = k_memory_bound_in_build && !std::getenv("QEMU_LD_PREFIX");

const long k_cap_kib = static_cast<long>(klot::limits().script_memory.load() / 1024);
const long k_over_kib = 16 * 1024;

struct Hostile {
    const char *name;
    std::string script;
};

std::vector<Hostile> hostile_scripts(int sink_port)
{
    return {
        {"a list whose length wraps the binding's allocation", k_heap_overflow},
        {"a buffer freed under an async copy", k_use_after_free},
        {"the random callback out of memory", k_random_out_of_memory},
        {"ephemerons the collector settles in one long call", klot_test::k_collector_script},
        {"async strings copied outside the cap", k_async_copies},
        {"stream rings outside the cap", klot_test::stream_rings_script(8)},
        {"write queues to a peer that never reads",
         klot_test::unread_writes_script(UpnpTestNet::k_peer_ip, sink_port)},
    };
}

/* How long a hostile script is left to run before its peer closes. */
constexpr auto k_hostile_run = 1500ms;

/* Each hostile script runs beside another peer's session: the endpoint
 * keeps serving that peer, and what the kernel queues for the hostile
 * session's sockets stays within a session's bound (this holds in every
 * build: it is the kernel's memory, not the process's). */
TEST_F(ScriptHost, HostileScriptsLeaveTheEndpointServing)
{
    UpnpTestNet net(false);
    ASSERT_TRUE(net.ok());
    int sink = -1;
    const int sink_port = net.peer_listener(&sink, 64);
    ASSERT_GT(sink_port, 0);
    /* What the kernel may hold for one session's sockets. */
    const long socket_bound = static_cast<long>(klot::session_socket_bytes(klot::limits().script_handles.load()));
    uint32_t id = 1;
    for (const Hostile &c : hostile_scripts(sink_port)) {
        SCOPED_TRACE(c.name);
        Core other(port_);
        /* (with the other peer's host running and set up) */
        pid_t other_host = 0;
        ASSERT_NO_FATAL_FAILURE(start_host(other, id++, &other_host));
        long queued = 0;
        {
            Core hostile(port_);
            ASSERT_TRUE(hostile.connected());
            hostile.request(id++, load(c.script));
            /* the script runs (or its host has already ended) */
            auto until = steady_clock::now() + k_hostile_run;
            while (steady_clock::now() < until) {
                queued = std::max(queued, tcp_queued_bytes());
                std::this_thread::sleep_for(20ms);
            }
        }
        printf("%s: %ld KiB queued in TCP sockets at most (bound %ld KiB)\n", c.name, queued / 1024,
               socket_bound / 1024);
        fflush(stdout);
        EXPECT_LE(queued, socket_bound);
        expect_endpoint_serves(other, id++, other_host);
    }
    close(sink);
}

/* While each hostile script runs, this process and its script hosts stay
 * within the script's cap and 16 MiB over what they held before it (its
 * host set up); once all have run, they are back within 16 MiB of their
 * rest. */
TEST_F(ScriptHost, HostileScriptsStayWithinTheirMemory)
{
    if (!k_memory_bound)
        GTEST_SKIP() << "the sanitizers' shadow memory, or the emulator's reservation, leaves the address-space "
                        "limit no bound: the hostile scripts' memory is not measured in this build";
    UpnpTestNet net(false);
    ASSERT_TRUE(net.ok());
    int sink = -1;
    const int sink_port = net.peer_listener(&sink, 64);
    ASSERT_GT(sink_port, 0);
    long at_rest = tree_kib();
    ASSERT_GT(at_rest, 0);
    uint32_t id = 1;
    for (const Hostile &c : hostile_scripts(sink_port)) {
        SCOPED_TRACE(c.name);
        long rest = 0;
        long peak = 0;
        {
            Core hostile(port_);
            ASSERT_TRUE(hostile.connected());
            /* (its host up and set up: the time below is the script's) */
            ASSERT_EQ(ask(hostile, id++, load("x = 1")), "Success");
            rest = tree_kib();
            hostile.request(id++, load(c.script));
            auto until = steady_clock::now() + k_hostile_run;
            while (steady_clock::now() < until) {
                peak = std::max(peak, tree_kib());
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_LE(peak - rest, k_cap_kib + k_over_kib) << "peak " << peak << " KiB, rest " << rest;
        EXPECT_TRUE(wait_for([&] { return hosts().empty(); })) << "the hostile script's host is left";
    }
    EXPECT_TRUE(wait_for([&] { return tree_kib() - at_rest < k_over_kib; }))
        << "not back at rest: " << tree_kib() << " KiB, rest " << at_rest;
    close(sink);
}

/* For its scope, hosts started under the address or thread sanitizer
 * leave the deadly signals to the kernel (the sanitizer reads its options
 * from the environment the host inherits). Nothing in other builds. */
#if defined(__SANITIZE_ADDRESS__)
#define KLOT_TEST_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif defined(__SANITIZE_THREAD__)
#define KLOT_TEST_SANITIZER_OPTIONS "TSAN_OPTIONS"
#endif
class SanitizerLeavesSignals {
public:
    SanitizerLeavesSignals()
    {
#if defined(KLOT_TEST_SANITIZER_OPTIONS)
        const char *old = std::getenv(KLOT_TEST_SANITIZER_OPTIONS);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        std::string options = had_ ? old_ + ":" : std::string();
        options += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
        setenv(KLOT_TEST_SANITIZER_OPTIONS, options.c_str(), 1);
#endif
    }
    ~SanitizerLeavesSignals()
    {
#if defined(KLOT_TEST_SANITIZER_OPTIONS)
        if (had_)
            setenv(KLOT_TEST_SANITIZER_OPTIONS, old_.c_str(), 1);
        else
            unsetenv(KLOT_TEST_SANITIZER_OPTIONS);
#endif
    }

#if defined(KLOT_TEST_SANITIZER_OPTIONS)
private:
    bool had_ = false;
    std::string old_;
#endif
};

/* A host that dies by a signal, whichever (the heap overflow of the list
 * writes ends in one of these, later or sooner), ends its session with
 * one line; the endpoint goes on. */
TEST_F(ScriptHost, ACrashEndsOnlyItsSession)
{
    /* The sanitizers turn a deadly signal into their report and an exit;
     * their hosts here leave the signals to the kernel, so that they die
     * by them as a host of the product does. */
    SanitizerLeavesSignals leave;
    /* (the hosts are spawned from the server's thread, which reads the
     * environment as it is: the change is ordered before its spawns) */
    server_round();
    Core other(port_);
    uint32_t id = 1;
    pid_t other_host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(other, id++, &other_host));
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        Core hostile(port_);
        ASSERT_TRUE(hostile.connected());
        EXPECT_EQ(ask(hostile, id++, load("x = 1")), "Success");
        pid_t host = new_host({other_host});
        ASSERT_NE(host, 0);
        ASSERT_EQ(kill(host, sig), 0);
        std::string line = "script host killed by signal " + std::to_string(sig) + " ";
        EXPECT_TRUE(wait_for([&] { return count(line) == 1; })) << "no line for the crash";
        expect_endpoint_serves(other, id++, other_host);
    }
    EXPECT_EQ(count("script host"), 7);
    server_round(); /* (before the environment is set back) */
}

/* Memory by any allocation path: the host's address space holds the cap
 * and a little room; the copies of async_send are made with malloc,
 * outside the interpreter's count. */
TEST_F(ScriptHost, MemoryOutsideTheCapIsBoundByTheKernel)
{
    if (!k_memory_bound)
        GTEST_SKIP() << "the sanitizers' shadow memory, or the emulator's reservation, leaves the address-space limit no bound";
    long rest = tree_kib();
    Core hostile(port_);
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(hostile, 1, &host));
    EXPECT_NE(limit_of(host, "Max address space").find("bytes"), std::string::npos);
    hostile.request(2, load(k_async_copies));
    long peak = 0;
    auto until = steady_clock::now() + 2s;
    while (steady_clock::now() < until) {
        peak = std::max(peak, tree_kib());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(peak - rest, k_cap_kib + k_over_kib) << "peak " << peak << " KiB, rest " << rest;
}

/* Descriptors: the host may hold its script's handles and a few of its
 * own, no more than its budget counts, whatever the binding counts. */
TEST_F(ScriptHost, DescriptorsAreBoundByTheKernel)
{
    Core hostile(port_);
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(hostile, 1, &host));
    std::string line = limit_of(host, "Max open files");
    ASSERT_FALSE(line.empty());
    long soft = strtol(line.c_str() + strlen("Max open files"), nullptr, 10);
    EXPECT_GT(soft, klot::limits().script_handles.load());
    EXPECT_LE(soft, klot::host_descriptors(klot::limits().script_handles.load()));
    EXPECT_EQ(limit_of(host, "Max core file size").find("unlimited"), std::string::npos);
}

/* No new privileges, and the system-call filter where the kernel applies
 * it to the host (under the emulator the kernel sees the emulator, whose
 * own calls a filter would stop: the host runs without and says so). */
TEST_F(ScriptHost, TheHostRunsFiltered)
{
    Core hostile(port_);
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(hostile, 1, &host));
    std::ifstream in("/proc/" + std::to_string(host) + "/status");
    std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (getenv("QEMU_LD_PREFIX"))
        GTEST_SKIP() << "under the emulator no filter applies to the emulated host";
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos);
    EXPECT_EQ(count("without a system-call filter"), 0);
}

/* CPU in one C call: the collector settling a chain of ephemerons cannot
 * be halted from inside; the close kills it within the grace. */
TEST_F(ScriptHost, CpuInOneCallEndsWithTheSession)
{
    Core other(port_);
    pid_t other_host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(other, 1, &other_host));
    pid_t host = 0;
    {
        Core hostile(port_);
        ASSERT_TRUE(hostile.connected());
        hostile.request(1, load(klot_test::k_collector_script));
        host = new_host({other_host});
        ASSERT_NE(host, 0);
        /* in the collector: the host burns its CPU and answers nothing */
        EXPECT_FALSE(hostile.reply(1, 1500ms)) << "the collector ended too soon to show the fault";
    }
    expect_ended_at_close(host, "the host still runs", other, 2, other_host);
}

/* A wait in the kernel: a host that cannot act (stopped here, as a host
 * blocked in a read would be) is killed at the close all the same. */
TEST_F(ScriptHost, AHostThatCannotActIsKilledAtTheClose)
{
    Core other(port_);
    pid_t other_host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(other, 1, &other_host));
    pid_t host = 0;
    {
        Core hostile(port_);
        ASSERT_NO_FATAL_FAILURE(start_host(hostile, 1, &host, {other_host}));
        ASSERT_EQ(kill(host, SIGSTOP), 0);
    }
    expect_ended_at_close(host, "the stopped host is left", other, 2, other_host);
}

/* The host starts with the session's first script. A connection that
 * only asks the daemon (get_info, the log, a message before any script)
 * has no host: the host of a session is started before its first request
 * is answered, so none by the answers means none at all. Its first script
 * starts one; the message sent before it reached no script. */
TEST_F(ScriptHost, TheHostStartsWithTheFirstScript)
{
    {
        Core core(port_);
        ASSERT_TRUE(core.connected());
        ASSERT_NO_FATAL_FAILURE(begin(core, 1));
        EXPECT_EQ(ask(core, 2, json_pack("{s:s}", "request", "get_log")), "Success");
        core.send(R"({"op": "message", "type": 5, "hex": "0102"})");
        ASSERT_NO_FATAL_FAILURE(begin(core, 3));
        EXPECT_TRUE(hosts().empty()) << "a script host runs for a session without a script";

        ASSERT_EQ(ask(core, 4, load("klot.session.message_handlers.echo = function(t, d) "
                                    "klot.session.send_message(t + 1, d) end")),
                  "Success");
        ASSERT_NE(new_host(), 0);
        core.send(R"({"op": "message", "type": 5, "hex": "0304"})");
        json_t *m = core.next_of("message");
        ASSERT_TRUE(m);
        EXPECT_EQ(json_string_value(json_object_get(m, "hex")), std::string("0304"));
        json_decref(m);
    }
    EXPECT_TRUE(wait_for([&] { return hosts().empty(); })) << "the host outlived its session";
}

/* The script's API is the same in the host: messages both ways, byte for
 * byte. */
TEST_F(ScriptHost, ScriptsAndMessagesRunInTheHost)
{
    Core core(port_);
    ASSERT_TRUE(core.connected());
    EXPECT_EQ(ask(core, 1, load("klot.session.message_handlers.echo = function(t, d) "
                                "klot.session.send_message(t + 1, d) end")),
              "Success");
    EXPECT_EQ(ask(core, 2, load("syntax error here")), "ScriptError");
    const std::string payloads[] = {"", "00", "0001020300ff00", std::string(400000, 'a')};
    for (const auto &hex : payloads) {
        core.send(R"({"op": "message", "type": 5, "hex": ")" + hex + "\"}");
        json_t *m = core.next_of("message");
        ASSERT_TRUE(m);
        EXPECT_EQ(json_integer_value(json_object_get(m, "type")), 6);
        EXPECT_EQ(json_string_value(json_object_get(m, "hex")), hex);
        json_decref(m);
    }
}

} // namespace

namespace {

/* The device's plugins as the tests see them: what the script's calls
 * reached, and the listeners the session left registered. */
struct FakePlugins {
    std::mutex mutex;
    KLOT__OutputSetupCallback setup_cb = nullptr;
    void *setup_user = nullptr;
    KLOT__Stream *stream = nullptr;
    std::vector<int> torn_down;
    std::vector<double> volumes;
    std::vector<std::string> statuses;
    int calls = 0;
    KLOT__OutputMessageListeners output_listeners;
    KLOT__VolumeStateListeners volume_listeners;
    KLOT__TransportControlListeners transport_listeners;
    KLOT__OutputPlugin output{};
    KLOT__VolumePlugin volume{};
    KLOT__TransportPlugin transport{};
};

FakePlugins *g_fake = nullptr;

void install_fakes(KLOT__Device *device, FakePlugins *f)
{
    g_fake = f;
    KLOT__output_message_listeners_init(&f->output_listeners, nullptr);
    KLOT__volume_state_listeners_init(&f->volume_listeners, nullptr);
    KLOT__transport_control_listeners_init(&f->transport_listeners, nullptr);
    f->output.get_info = [](KLOT__OutputPlugin *, json_t **out) {
        *out = json_pack("{s:s}", "name", "fake");
        return 0;
    };
    f->output.setup = [](KLOT__OutputPlugin *, const KLOT__StreamFormat *,
                         KLOT__OutputSetupCallback cb, void *user, KLOT__OutputLostCallback, void *) {
        {
            std::lock_guard<std::mutex> lock(g_fake->mutex);
            g_fake->calls++;
        }
        cb(user, 0, 7);
        return 0;
    };
    f->output.start = [](KLOT__OutputPlugin *, int token, int64_t, int64_t, KLOT__Stream *stream) {
        if (token != 7)
            return 8001;
        KLOT__stream_incref(stream);
        std::lock_guard<std::mutex> lock(g_fake->mutex);
        g_fake->stream = stream;
        return 0;
    };
    f->output.teardown = [](KLOT__OutputPlugin *, int token) {
        KLOT__Stream *s;
        {
            std::lock_guard<std::mutex> lock(g_fake->mutex);
            g_fake->torn_down.push_back(token);
            s = g_fake->stream;
            g_fake->stream = nullptr;
        }
        KLOT__stream_decref(s);
        return 0;
    };
    f->output.get_local_time = [](KLOT__OutputPlugin *, int, int64_t *out) {
        *out = 123456789;
        return 0;
    };
    f->output.add_message_listener = [](KLOT__OutputPlugin *, KLOT__OutputMessageListener cb, void *u) {
        return KLOT__output_message_listeners_add(&g_fake->output_listeners, cb, u);
    };
    f->output.remove_message_listener = [](KLOT__OutputPlugin *, KLOT__OutputMessageListener cb, void *u) {
        return KLOT__output_message_listeners_remove(&g_fake->output_listeners, cb, u);
    };
    f->volume.get_state = [](KLOT__VolumePlugin *, KLOT__VolumeState *out) {
        memset(out, 0, sizeof *out);
        out->type = 1;
        out->max = 1;
        out->value = 0.25;
        return 0;
    };
    f->volume.set_volume = [](KLOT__VolumePlugin *, double v) {
        std::lock_guard<std::mutex> lock(g_fake->mutex);
        g_fake->volumes.push_back(v);
        return 0;
    };
    f->volume.add_state_listener = [](KLOT__VolumePlugin *, KLOT__VolumeStateListener cb, void *u) {
        return KLOT__volume_state_listeners_add(&g_fake->volume_listeners, cb, u);
    };
    f->volume.remove_state_listener = [](KLOT__VolumePlugin *, KLOT__VolumeStateListener cb, void *u) {
        return KLOT__volume_state_listeners_remove(&g_fake->volume_listeners, cb, u);
    };
    f->transport.update_status = [](KLOT__TransportPlugin *, json_t *status) {
        char *t = json_dumps(status, JSON_COMPACT | JSON_ENCODE_ANY);
        std::lock_guard<std::mutex> lock(g_fake->mutex);
        g_fake->statuses.push_back(t ? t : "");
        free(t);
        return 0;
    };
    f->transport.update_artwork = [](KLOT__TransportPlugin *, const char *, const void *, int) { return 0; };
    f->transport.add_control_listener = [](KLOT__TransportPlugin *, KLOT__TransportControlListener cb,
                                           void *u) {
        return KLOT__transport_control_listeners_add(&g_fake->transport_listeners, cb, u);
    };
    f->transport.remove_control_listener = [](KLOT__TransportPlugin *, KLOT__TransportControlListener cb,
                                              void *u) {
        return KLOT__transport_control_listeners_remove(&g_fake->transport_listeners, cb, u);
    };
    KLOT__device_set_output_plugin(device, &f->output);
    KLOT__device_set_volume_plugin(device, &f->volume);
    KLOT__device_set_transport_plugin(device, &f->transport);
}

/* The listeners a list holds, read under its lock (the session's thread
 * removes them at the end). */
unsigned listeners_in(KLOT__ListenerList &list)
{
    pthread_mutex_lock(&list.mutex);
    unsigned n = list.entries.count;
    pthread_mutex_unlock(&list.mutex);
    return n;
}

/* Once every session is over: the lists are destroyed after the last
 * listener has left (taken under each list's lock, after the session
 * threads that removed theirs). */
void remove_fakes(KLOT__Device *device, FakePlugins *f)
{
    KLOT__device_set_output_plugin(device, nullptr);
    KLOT__device_set_volume_plugin(device, nullptr);
    KLOT__device_set_transport_plugin(device, nullptr);
    EXPECT_TRUE(wait_for([&] {
        return listeners_in(f->output_listeners) + listeners_in(f->volume_listeners) +
                   listeners_in(f->transport_listeners) == 0;
    })) << "listeners left on the plugins";
    KLOT__output_message_listeners_destroy(&f->output_listeners);
    KLOT__volume_state_listeners_destroy(&f->volume_listeners);
    KLOT__transport_control_listeners_destroy(&f->transport_listeners);
    g_fake = nullptr;
}

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

/* The text of the next session message of the type. */
std::string message_of(Core &core, int type)
{
    for (;;) {
        json_t *m = core.next_of("message");
        if (!m)
            return "(none)";
        int t = static_cast<int>(json_integer_value(json_object_get(m, "type")));
        std::string text = unhex(json_string_value(json_object_get(m, "hex")) ?: "");
        json_decref(m);
        if (t == type)
            return text;
        if (t == 9)
            return "error: " + text;
    }
}

/* A ramp of stereo 16-bit frames from a first frame on: left the frame's
 * number, right its negation (both modulo 30000). */
const char k_player_script[] = R"(
local fmt = {sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}
local s = stream.new(fmt, 44100)
local function ramp(from, n)
  local b = buffer.new(n * 4)
  for i = 0, n - 1 do
    b:set_int16_le(i * 4, (from + i) % 30000)
    b:set_int16_le(i * 4 + 2, -((from + i) % 30000))
  end
  return b
end
s:write(0, 0, 0, ramp(0, 1000), 1000)
klot.volume.state_change_handlers.t = function(st) klot.session.send_message(3, string.format('%g', st.value)) end
klot.transport.control_handlers.t = function(text) klot.session.send_message(4, text) end
klot.output.setup(fmt, {on_setup = function(ok, token)
  if not ok then klot.session.send_message(9, tostring(token)) return end
  klot.output.start(token, klot.output.get_local_time(token), 0, s)
  s:write(1000, 0, 0, ramp(1000, 3000), 3000)
  local left = buffer.new(1000)
  for i = 0, 499 do left:set_int16_le(i * 2, 7) end
  s:write_chmap(4000, 0, 0, left, 500, 1)
  klot.volume.set_volume(0.5)
  klot.transport.update_status('{"state":"playing"}')
  klot.session.send_message(1, klot.output.info .. ' ' .. string.format('%g', klot.volume.state.value) ..
                            ' ' .. tostring(klot.source_selection.is_supported))
end})
)";

} // namespace

/* A hosted script plays through the daemon's output: the packets queued
 * before the start, the writes after it and a channel-mapped write reach
 * the stream the output reads, sample for sample; its calls reach the
 * volume and transport, their events reach its handlers, and at the end
 * nothing of it stays with the plugins. */
TEST_F(ScriptHost, ThePlayersPluginsAnswerTheHostedScript)
{
    FakePlugins fake;
    install_fakes(device_, &fake);
    {
        Core core(port_);
        ASSERT_TRUE(core.connected());
        ASSERT_EQ(ask(core, 1, load(k_player_script)), "Success");
        ASSERT_EQ(message_of(core, 1), "{\"name\":\"fake\"} 0.25 false");

        std::vector<int16_t> got(4500 * 2);
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            ASSERT_TRUE(fake.stream) << "the output was not started";
            ASSERT_EQ(KLOT__stream_read(fake.stream, 0, got.data(), 4500, nullptr, nullptr), 0);
            EXPECT_EQ(fake.volumes, std::vector<double>{0.5});
            EXPECT_EQ(fake.statuses, std::vector<std::string>{"{\"state\":\"playing\"}"});
        }
        int wrong = 0;
        for (int i = 0; i < 4500; i++) {
            int16_t l = i < 4000 ? int16_t(i % 30000) : 7;
            int16_t r = i < 4000 ? int16_t(-(i % 30000)) : 0;
            wrong += got[2 * i] != l || got[2 * i + 1] != r;
        }
        EXPECT_EQ(wrong, 0) << "frames that differ from what the script wrote";

        KLOT__VolumeState state{};
        state.type = 1;
        state.max = 1;
        state.value = 0.75;
        KLOT__volume_state_listeners_invoke(&fake.volume_listeners, &state);
        EXPECT_EQ(message_of(core, 3), "0.75");
        json_t *event = json_string("next");
        KLOT__transport_control_listeners_invoke(&fake.transport_listeners, event);
        json_decref(event);
        EXPECT_EQ(message_of(core, 4), "\"next\"");
        EXPECT_EQ(listeners_in(fake.output_listeners), 1u);
        EXPECT_EQ(listeners_in(fake.volume_listeners), 1u);
    }
    /* The connection closed: the output torn down, the listeners gone, the
     * audio given back. */
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.torn_down == std::vector<int>{7};
    })) << "the output the session set up was not torn down";
    EXPECT_TRUE(wait_for([&] {
        return listeners_in(fake.output_listeners) + listeners_in(fake.volume_listeners) +
                   listeners_in(fake.transport_listeners) == 0;
    })) << "listeners left on the plugins";
    EXPECT_TRUE(wait_for([] { return klot::relay_audio_bytes() == 0; }));
    EXPECT_TRUE(wait_for([&] { return hosts().empty(); }));
    remove_fakes(device_, &fake);
}

/* A script that starts the output on its stream, writes 4000 frames in
 * packets of 1000 (a read lets a packet go once past its end) and
 * answers a message of type 5 with its stream's fill and dropouts. */
const char k_fill_script[] = R"(
local fmt = {sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}
local s = stream.new(fmt, 44100)
klot.session.message_handlers.stats = function(t)
  if t ~= 5 then return end
  local st = s:get_stats()
  klot.session.send_message(6, string.format('%d %d', st.fill_samples, st.dropout_count))
end
klot.output.setup(fmt, {on_setup = function(ok, token)
  if not ok then klot.session.send_message(9, tostring(token)) return end
  klot.output.start(token, klot.output.get_local_time(token), 0, s)
  for i = 0, 3 do s:write(i * 1000, 0, 0, buffer.new(1000 * 4), 1000) end
  klot.session.send_message(1, 'started')
end})
)";

/* The audio of a hosted script is held in the daemon: the script's stats
 * of its stream follow what the daemon's stream holds after the output's
 * reads (fill down, a dropout counted), not the host's empty queue. */
TEST_F(ScriptHost, AHostedStreamsStatsFollowTheDaemonsStream)
{
    FakePlugins fake;
    install_fakes(device_, &fake);
    {
        Core core(port_);
        ASSERT_TRUE(core.connected());
        ASSERT_EQ(ask(core, 1, load(k_fill_script)), "Success");
        ASSERT_EQ(message_of(core, 1), "started");
        KLOT__Stream *stream;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            stream = fake.stream;
            ASSERT_TRUE(stream) << "the output was not started";
            KLOT__stream_incref(stream);
        }
        auto held = [&] {
            KLOT__StreamStats st;
            KLOT__stream_get_stats(stream, &st);
            return st.fill_samples;
        };
        ASSERT_TRUE(wait_for([&] { return held() == 4000; })) << "the writes did not reach the daemon";
        std::string seen;
        auto script_sees = [&](const std::string &want) {
            return wait_for([&] {
                core.send(R"({"op": "message", "type": 5, "hex": ""})");
                seen = message_of(core, 6);
                return seen == want;
            });
        };
        std::vector<int16_t> got(3500 * 2);
        EXPECT_TRUE(script_sees("4000 0")) << "the script saw " << seen;
        ASSERT_EQ(KLOT__stream_read(stream, 0, got.data(), 1000, nullptr, nullptr), 0);
        EXPECT_TRUE(script_sees("3000 0")) << "the script saw " << seen;
        /* 3000 frames left, 3500 read: one dropout and an empty stream. */
        ASSERT_EQ(KLOT__stream_read(stream, 1000, got.data(), 3500, nullptr, nullptr), 0);
        EXPECT_TRUE(script_sees("0 1")) << "the script saw " << seen;
        KLOT__stream_decref(stream);
    }
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.torn_down == std::vector<int>{7};
    }));
    EXPECT_TRUE(wait_for([] { return klot::relay_audio_bytes() == 0; }));
    EXPECT_TRUE(wait_for([&] { return hosts().empty(); }));
    remove_fakes(device_, &fake);
}

/* The living processes of the process group. */
std::vector<pid_t> group_members(pid_t group)
{
    std::vector<pid_t> out;
    for (const ProcessStat &p : process_list())
        if (p.group == group && p.state != 'Z')
            out.push_back(p.pid);
    return out;
}

/* A host stuck in its start (a test program that never says it is ready,
 * with a child of its own): at the bound of a host's start it is ended
 * with all it made, its session fails with one line, the endpoint ends
 * the peer's connection, and the only place serves the next connection's
 * script. */
TEST_F(ScriptHost, AHostStuckInItsStartIsEndedAtTheBound)
{
    const int bound_ms = 2000;
    const klot_test::LimitForTest one(klot::limits().max_sessions, 1);
    const klot_test::LimitForTest bound(klot::limits().host_ready_ms, bound_ms);
    set_environment("KLOT_HOSTILE_CASE", "never-ready");
    klot::set_script_host_program(HOSTILE_SCRIPT_HOST);
    uint32_t id = 1;
    {
        Core stuck(port_);
        ASSERT_TRUE(stuck.connected());
        const auto asked = steady_clock::now();
        stuck.request(id++, load("x = 1"));
        const pid_t host = new_host();
        klot::set_script_host_program(KLOT_SCRIPT_HOST);
        ASSERT_NE(host, 0);
        /* (it leads a process group of its own, its child in it) */
        pid_t child = 0;
        EXPECT_TRUE(wait_for([&] {
            for (pid_t p : group_members(host))
                if (p != host)
                    child = p;
            return child != 0;
        }));
        bool loaded = false, closed = false;
        while (json_t *e = stuck.next(slow_bound(milliseconds(bound_ms)))) {
            const std::string event = Core::event(e);
            const char *text = json_string_value(json_object_get(e, "text"));
            loaded = loaded || (event == "reply" && text && strstr(text, "\"Success\""));
            closed = event == "closed";
            json_decref(e);
            if (closed)
                break;
        }
        ASSERT_TRUE(closed) << "the stuck host's session still holds its connection";
        EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - asked).count(), bound_ms);
        EXPECT_FALSE(loaded) << "a script was said to have run in a host that never was ready";
        EXPECT_EQ(count("script host did not say it was ready within " + std::to_string(bound_ms) + " ms"), 1);
        EXPECT_TRUE(wait_for([&] { return group_members(host).empty(); }))
            << group_members(host).size() << " processes of the host's group live on";
        /* (its orphan comes to this process, the first of the test's PID
         * namespace: reaped here, it is no host of the server) */
        if (child > 0) {
            EXPECT_TRUE(wait_for([&] {
                pid_t r = waitpid(child, nullptr, WNOHANG);
                return r == child || (r < 0 && errno == ECHILD);
            }));
        }
        EXPECT_TRUE(hosts().empty());
    }
    set_environment("KLOT_HOSTILE_CASE", nullptr);
    Core next(port_);
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(ask(next, id++, load("x = 1")), "Success");
    ASSERT_NE(new_host(), 0);
}

/* A host that breaks the protocol (a test program in its place): each bad
 * request ends that host with one line and reaches no plugin; the daemon
 * and another peer's session go on. Calls after the end are not taken. */
TEST_F(ScriptHost, AHostileHostIsEndedAndReachesNoPlugin)
{
    FakePlugins fake;
    install_fakes(device_, &fake);
    std::optional<Core> other_core(std::in_place, port_);
    Core &other = *other_core;
    uint32_t id = 1;
    pid_t other_host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(other, id++, &other_host));
    const char *cases[] = {"unknown-slot",   "missing-slot",        "bad-format",
                           "nan-volume",     "long-json",           "long-artwork",
                           "short-arguments", "audio-unopened",     "audio-length",
                           "audio-past-capacity"};
    int lines = 0;
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        set_environment("KLOT_HOSTILE_CASE", c);
        klot::set_script_host_program(HOSTILE_SCRIPT_HOST);
        {
            Core hostile(port_);
            ASSERT_TRUE(hostile.connected());
            hostile.request(id++, load("x = 1"));
            EXPECT_TRUE(wait_for([&] { return count("script host sent") == lines + 1; }))
                << "the host was not ended for its frame";
            /* (ended for its frame, with its peer still connected: not by
             * the peer's close below) */
            EXPECT_TRUE(wait_for([&] { return hosts() == std::vector<pid_t>{other_host}; }))
                << "the host was left running after its frame";
            lines++;
            klot::set_script_host_program(KLOT_SCRIPT_HOST);
        }
        expect_endpoint_serves(other, id++, other_host);
    }
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        EXPECT_TRUE(fake.volumes.empty());
        EXPECT_EQ(fake.calls, 0);
        EXPECT_TRUE(fake.statuses.empty());
    }
    EXPECT_TRUE(wait_for([] { return klot::relay_audio_bytes() == 0; }));

    set_environment("KLOT_HOSTILE_CASE", "after-end");
    klot::set_script_host_program(HOSTILE_SCRIPT_HOST);
    {
        Core hostile(port_);
        ASSERT_TRUE(hostile.connected());
        /* (its host says the script ran, waits for the end, then only
         * calls: the answer shows it set up and waiting) */
        EXPECT_EQ(ask(hostile, id++, load("x = 1")), "Success");
        ASSERT_NE(new_host({other_host}), 0);
        klot::set_script_host_program(KLOT_SCRIPT_HOST);
    }
    expect_endpoint_serves(other, id++, other_host);
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        EXPECT_TRUE(fake.volumes.empty()) << "a call after the end reached the plugin";
    }
    set_environment("KLOT_HOSTILE_CASE", nullptr);
    other_core.reset();
    EXPECT_TRUE(wait_for([&] { return hosts().empty(); }));
    remove_fakes(device_, &fake);
}
