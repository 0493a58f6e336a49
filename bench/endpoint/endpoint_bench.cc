/*
 * endpoint_bench.cc - the endpoint's control connection under load.
 *
 * LL framing: 16 KiB session-message frames written over loopback as fast
 * as the socket takes them, into a session whose handler does nothing, in
 * rounds of 4 MiB (well below the 16 MiB a connection may leave
 * undelivered); a round ends when the session has handled its last frame
 * (it answers one marked frame). Next to it, in the same run, a plain libuv read loop that
 * discards the same byte stream. Target: the framing path reaches at least
 * half the plain loop's byte rate. 200-byte frames give frames per second.
 * The second argument runs the session in the script host (1) or in this
 * process (0): the host adds the channel's copy of every message.
 *
 * Connection to first script: from the connect to the reply of a first
 * load_script, the session made in this process (0) or with its script
 * host started, limited and filtered (1).
 *
 * Between two connections of these (paused), the last session's host is
 * awaited gone and the budget of host starts is filled again: a peer that
 * closes and reconnects at once is refused a host (its starts are
 * budgeted per second) or a session (a host not yet reaped holds its
 * place), and each connection here is to start one host and time it.
 *
 * Connection to get_info: from the connect to the answer of a get_info,
 * in this process (0) or hosted (1).
 *
 * Connection to first audio: from the connect to the output holding the
 * first 10 ms a script queued and started it with (an output plugin that
 * takes the stream it is started with), in this process (0) or hosted (1).
 *
 * Playback chain on a session's stream: one second at 192 kHz, 32-bit
 * stereo, written by a script in this process (0) or in the script host
 * (1), as the output is handed it; the chain of the audio bench (drift-
 * corrected read, 32-bit gain, 20 ms reads) over it, next to a plain read
 * and copy of the same stream. Target: at most 3 times the plain read.
 *
 * Memory per idle session: VmRSS growth over 8 connected idle sessions,
 * divided by 8 (target: at most 256 KiB), next to the same for a bare Lua
 * state with the event-loop binding loaded.
 *
 *   build-bench/bench/endpoint/bench_endpoint
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <lua.hpp>
#include <luv/luv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_log.h"
#include "klot_plugins.h"
#include "klot_stream.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_session_host.h"
#include "loopback.h"
#include "playback_chain.h"
#include "script_hosts.h"

namespace {

long vm_rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::string be32(uint32_t v)
{
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

std::string frame(uint32_t type, const std::string &body)
{
    return be32(static_cast<uint32_t>(body.size() + 8)) + be32(type) + body;
}

void write_all(int fd, const std::string &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

/* Reads until `want` bytes have come; false on end of stream. */
bool read_bytes(int fd, size_t want)
{
    char buf[4096];
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

/* Reads exactly `want` bytes into out; false on end of stream. */
bool read_bytes_into(int fd, char *out, size_t want)
{
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, out + got, want - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

/* The endpoint's server in this process, serving on its own thread. */
struct Endpoint : klot_test::ControlServer {
    Endpoint() { start(); }
};

/* The body of the next message on the connection (after its header);
 * empty on end of stream. */
std::string read_message(int fd)
{
    char head[8];
    if (!read_bytes_into(fd, head, sizeof head))
        return "";
    uint32_t length;
    memcpy(&length, head, 4);
    length = ntohl(length);
    if (length < 8)
        return "";
    std::string body(length - 8, '\0');
    if (!read_bytes_into(fd, body.data(), body.size()))
        return "";
    return body;
}

/* A connection whose session ignores every message but type 1, which it
 * answers with an empty type-1 message; -1 when the script was not taken
 * (the reply, its id, flag and status, is not {"status": "Success"}). */
int framing_connection(int port)
{
    int fd = connect_loopback(port);
    std::string script = R"({"request":"load_script","script":"klot.session.message_handlers[1] = )"
                         R"(function(t) if t == 1 then klot.session.send_message(1, '') end end"})";
    write_all(fd, frame(0x80000001, be32(1) + script));
    if (read_message(fd).find(R"("status": "Success")") == std::string::npos) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The endpoint log's warnings and errors, one line each (what a failed
 * run says of why). */
std::string warnings_of(KLOT__Log *log)
{
    std::string out;
    KLOT__log_iterate(
        log, -1,
        [](const KLOT__LogRecord *r, void *user) {
            if (r->level <= KLOT__LOG_LEVEL_WARNING)
                *static_cast<std::string *>(user) += std::string(" | ") + r->text;
        },
        &out);
    return out;
}

/* Between two connections that each start a host (timing paused): the
 * last one's host gone (reaped, so that its place among the sessions is
 * free) and the start budget full again. False when a host stays 10 s. */
bool settle_hosts()
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hosts().empty()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    klot::reset_host_starts();
    return true;
}

/* Sessions run in the built script host while it lives (arg 1, as the
 * box runs them), else in this process (arg 0); a run begins with no
 * host of an earlier run left and the start budget full. */
struct Hosted {
    explicit Hosted(bool on)
    {
        klot::set_scripts_in_process(!on);
        klot::set_script_host_program(KLOT_SCRIPT_HOST);
        settle_hosts();
    }
    ~Hosted() { klot::set_scripts_in_process(false); }
};

/* Runs first, before other runs leave freed memory in the heap. */
void BM_MemoryPerIdleSession(benchmark::State &state)
{
    /* (the interpreter's own memory, measured in this process) */
    Hosted in_process(false);
    for (auto _ : state) {
        Endpoint endpoint;
        /* one connection first, so that what every session shares is paid */
        int warm = framing_connection(endpoint.port_);
        long before = vm_rss_kib();
        std::vector<int> fds;
        for (int i = 0; i < 8; i++) {
            int fd = connect_loopback(endpoint.port_);
            write_all(fd, frame(0x80000001, be32(1) + R"({"request":"get_info"})"));
            char buf[4096];
            (void)!read(fd, buf, sizeof buf);
            fds.push_back(fd);
        }
        long after = vm_rss_kib();
        state.counters["session_kib"] = static_cast<double>(after - before) / 8.0;
        for (int fd : fds)
            close(fd);
        close(warm);

        std::vector<lua_State *> states;
        lua_State *first = luaL_newstate();
        luaL_openlibs(first);
        luaL_requiref(first, "luv", luaopen_luv, 0);
        before = vm_rss_kib();
        for (int i = 0; i < 8; i++) {
            lua_State *L = luaL_newstate();
            luaL_openlibs(L);
            luaL_requiref(L, "luv", luaopen_luv, 0);
            states.push_back(L);
        }
        after = vm_rss_kib();
        state.counters["bare_lua_luv_kib"] = static_cast<double>(after - before) / 8.0;
        for (lua_State *L : states)
            lua_close(L);
        lua_close(first);
    }
}
BENCHMARK(BM_MemoryPerIdleSession)->Iterations(1)->Unit(benchmark::kMillisecond);


void BM_LLFramingIntoSession(benchmark::State &state)
{
    Hosted hosted(state.range(1) != 0);
    Endpoint endpoint;
    int fd = framing_connection(endpoint.port_);
    if (fd < 0) {
        state.SkipWithError(("the script was not taken:" + warnings_of(endpoint.log_)).c_str());
        return;
    }
    const size_t body = static_cast<size_t>(state.range(0));
    const int frames = static_cast<int>((4u << 20) / (body + 8));
    std::string burst;
    for (int i = 0; i < 64; i++)
        burst += frame(2, std::string(body, 'x'));
    for (auto _ : state) {
        for (int sent = 0; sent < frames; sent += 64)
            write_all(fd, burst);
        write_all(fd, frame(1, ""));
        read_bytes(fd, 8);
    }
    int64_t total = static_cast<int64_t>(state.iterations()) * ((frames + 63) / 64 * 64);
    state.SetBytesProcessed(total * static_cast<int64_t>(body + 8));
    state.SetItemsProcessed(total);
    close(fd);
}
BENCHMARK(BM_LLFramingIntoSession)
    ->Args({16384, 0})->Args({200, 0})->Args({16384, 1})->Args({200, 1})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

/* From a control connection's connect to the reply of its first script:
 * the session, its interpreter (and its host, with arg 1) made. */
void BM_ConnectionToFirstScript(benchmark::State &state)
{
    Hosted hosted(state.range(0) != 0);
    Endpoint endpoint;
    for (auto _ : state) {
        int fd = framing_connection(endpoint.port_);
        state.PauseTiming();
        if (fd < 0) {
            state.SkipWithError(("the script was not taken:" + warnings_of(endpoint.log_)).c_str());
            break;
        }
        close(fd);
        if (!settle_hosts()) {
            state.SkipWithError("a script host did not end");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectionToFirstScript)->Arg(0)->Arg(1)->Iterations(40)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/* From a control connection's connect to the answer of its get_info, the
 * exchange a control point makes to see the endpoint, in this process (0)
 * or hosted (1). */
void BM_ConnectionToGetInfo(benchmark::State &state)
{
    Hosted hosted(state.range(0) != 0);
    Endpoint endpoint;
    for (auto _ : state) {
        int fd = connect_loopback(endpoint.port_);
        write_all(fd, frame(0x80000001, be32(1) + R"({"request":"get_info"})"));
        /* the reply's header: its length, then the rest of it */
        char head[8];
        if (!read_bytes_into(fd, head, sizeof head)) {
            state.SkipWithError("get_info not answered");
            close(fd);
            break;
        }
        uint32_t length;
        memcpy(&length, head, 4);
        read_bytes(fd, ntohl(length) - 8);
        state.PauseTiming();
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectionToGetInfo)->Arg(0)->Arg(1)->Iterations(40)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/* An output that takes the stream a session starts it with (one session
 * at a time) and gives it back at the teardown. */
struct Output {
    std::mutex mutex;
    KLOT__Stream *stream = nullptr;
    int teardowns = 0;
    KLOT__OutputPlugin plugin{};
};
Output *g_output = nullptr;

void install_output(KLOT__Device *device, Output *o)
{
    g_output = o;
    o->plugin.setup = [](KLOT__OutputPlugin *, const KLOT__StreamFormat *, KLOT__OutputSetupCallback cb,
                         void *user, KLOT__OutputLostCallback, void *) {
        cb(user, 0, 7);
        return 0;
    };
    o->plugin.start = [](KLOT__OutputPlugin *, int, int64_t, int64_t, KLOT__Stream *stream) {
        KLOT__stream_incref(stream);
        std::lock_guard<std::mutex> lock(g_output->mutex);
        g_output->stream = stream;
        return 0;
    };
    o->plugin.teardown = [](KLOT__OutputPlugin *, int) {
        KLOT__Stream *s;
        {
            std::lock_guard<std::mutex> lock(g_output->mutex);
            s = g_output->stream;
            g_output->stream = nullptr;
            g_output->teardowns++;
        }
        if (s)
            KLOT__stream_decref(s);
        return 0;
    };
    o->plugin.get_local_time = [](KLOT__OutputPlugin *, int, int64_t *out) {
        *out = 0;
        return 0;
    };
    KLOT__device_set_output_plugin(device, &o->plugin);
}

/* The output's stream once it holds `samples` (a reference of its own, or
 * null when 10 s pass). */
KLOT__Stream *output_holding(uint64_t samples)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(g_output->mutex);
            if (g_output->stream) {
                KLOT__StreamStats st{};
                KLOT__stream_get_stats(g_output->stream, &st);
                if (st.samples_in >= samples) {
                    KLOT__stream_incref(g_output->stream);
                    return g_output->stream;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return nullptr;
}

void wait_teardowns(int count)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(g_output->mutex);
            if (g_output->teardowns >= count)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/* A load_script request (not waited for) whose script queues `frames` of
 * the format in packets of `packet` frames and starts the output with
 * its stream. */
void play_script(int fd, const char *format, int bytes_per_frame, int frames, int packet)
{
    std::string script = std::string("local fmt = ") + format +
                         " local s = stream.new(fmt, " + std::to_string(frames) +
                         ") local b = buffer.new(" + std::to_string(packet * bytes_per_frame) +
                         ") for i = 0, " + std::to_string(packet * bytes_per_frame / 4 - 1) +
                         " do b:set_int32_le(i * 4, i * 7919) end for k = 0, " +
                         std::to_string(frames / packet - 1) + " do s:write(k * " + std::to_string(packet) +
                         ", 0, 0, b, " + std::to_string(packet) +
                         ") end klot.output.setup(fmt, {on_setup = function(ok, token) if ok then "
                         "klot.output.start(token, klot.output.get_local_time(token), 0, s) end end})";
    std::string request = R"({"request":"load_script","script":")" + script + R"("})";
    write_all(fd, frame(0x80000001, be32(1) + request));
}

/* From a control connection's connect to the output holding the first
 * 10 ms of the script's audio. */
void BM_ConnectionToFirstAudio(benchmark::State &state)
{
    Hosted hosted(state.range(0) != 0);
    Endpoint endpoint;
    Output output;
    install_output(endpoint.device_, &output);
    int ended = 0;
    for (auto _ : state) {
        int fd = connect_loopback(endpoint.port_);
        play_script(fd, "{sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}", 4,
                    441, 441);
        KLOT__Stream *stream = output_holding(441);
        state.PauseTiming();
        if (!stream) {
            state.SkipWithError(("no audio reached the output:" + warnings_of(endpoint.log_)).c_str());
            close(fd);
            break;
        }
        KLOT__stream_decref(stream);
        close(fd);
        wait_teardowns(++ended);
        if (!settle_hosts()) {
            state.SkipWithError("a script host did not end");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
    KLOT__device_set_output_plugin(endpoint.device_, nullptr);
}
BENCHMARK(BM_ConnectionToFirstAudio)->Arg(0)->Arg(1)->Iterations(40)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/* The output's stream of one second at 192 kHz, 32-bit stereo, as a
 * script in this process (0) or in the host (1) handed it over. */
template <typename Read>
void on_session_stream(benchmark::State &state, Read read)
{
    Hosted hosted(state.range(0) != 0);
    Endpoint endpoint;
    Output output;
    install_output(endpoint.device_, &output);
    int fd = connect_loopback(endpoint.port_);
    play_script(fd, "{sample_type = 'pcm', sample_rate = 192000, bits_per_sample = 32, channels = 2}", 8,
                192000, 9600);
    KLOT__Stream *stream = output_holding(192000);
    if (!stream) {
        state.SkipWithError("the script's second did not reach the output");
    } else {
        read(state, stream);
        state.SetItemsProcessed(state.iterations() * k_chain_frames);
        KLOT__stream_decref(stream);
    }
    close(fd);
    wait_teardowns(1);
    KLOT__device_set_output_plugin(endpoint.device_, nullptr);
}

/* Each loop goes in through a lambda of its own, so that it is compiled
 * into its own copy of on_session_stream (through one function pointer the
 * plain read ran at twice its time in about half the runs). */
void BM_ChainOnSessionStream(benchmark::State &state)
{
    on_session_stream(state, [](benchmark::State &st, KLOT__Stream *stream) { run_playback_chain(st, stream); });
}
BENCHMARK(BM_ChainOnSessionStream)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PlainReadOnSessionStream(benchmark::State &state)
{
    on_session_stream(state,
                      [](benchmark::State &st, KLOT__Stream *stream) { run_plain_read_and_copy(st, stream); });
}
BENCHMARK(BM_PlainReadOnSessionStream)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

/* The same byte stream into a libuv loop that reads and discards. */
void BM_PlainLibuvReadLoop(benchmark::State &state)
{
    struct Plain {
        uv_loop_t loop;
        uv_tcp_t server;
        uv_tcp_t client;
        std::atomic<size_t> got{0};
        char buffer[65536];
    } p;
    uv_loop_init(&p.loop);
    uv_tcp_init(&p.loop, &p.server);
    p.server.data = &p;
    sockaddr_in any{};
    uv_ip4_addr("127.0.0.1", 0, &any);
    uv_tcp_bind(&p.server, reinterpret_cast<sockaddr *>(&any), 0);
    uv_listen(reinterpret_cast<uv_stream_t *>(&p.server), 1, [](uv_stream_t *server, int) {
        Plain *pl = static_cast<Plain *>(server->data);
        uv_tcp_init(&pl->loop, &pl->client);
        pl->client.data = pl;
        uv_accept(server, reinterpret_cast<uv_stream_t *>(&pl->client));
        uv_read_start(
            reinterpret_cast<uv_stream_t *>(&pl->client),
            [](uv_handle_t *h, size_t, uv_buf_t *buf) {
                Plain *x = static_cast<Plain *>(h->data);
                *buf = uv_buf_init(x->buffer, sizeof x->buffer);
            },
            [](uv_stream_t *s, ssize_t n, const uv_buf_t *) {
                Plain *x = static_cast<Plain *>(s->data);
                if (n > 0)
                    x->got += static_cast<size_t>(n);
                else if (n < 0) {
                    uv_close(reinterpret_cast<uv_handle_t *>(s), nullptr);
                    uv_close(reinterpret_cast<uv_handle_t *>(&x->server), nullptr);
                }
            });
    });
    sockaddr_in bound{};
    int len = sizeof bound;
    uv_tcp_getsockname(&p.server, reinterpret_cast<sockaddr *>(&bound), &len);
    std::thread loop([&] { uv_run(&p.loop, UV_RUN_DEFAULT); });
    int fd = connect_loopback(ntohs(bound.sin_port));
    const size_t body = static_cast<size_t>(state.range(0));
    const int frames = static_cast<int>((4u << 20) / (body + 8));
    std::string burst;
    for (int i = 0; i < 64; i++)
        burst += frame(2, std::string(body, 'x'));
    size_t expected = 0;
    for (auto _ : state) {
        for (int sent = 0; sent < frames; sent += 64)
            write_all(fd, burst);
        expected += static_cast<size_t>((frames + 63) / 64 * 64) * (body + 8);
        while (p.got.load() < expected)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(expected));
    close(fd);
    loop.join();
    uv_loop_close(&p.loop);
}
BENCHMARK(BM_PlainLibuvReadLoop)->Arg(16384)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);


} // namespace

BENCHMARK_MAIN();
