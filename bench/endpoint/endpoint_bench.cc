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
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_server.h"
#include "klot_session_host.h"
#include "loopback.h"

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

struct Endpoint {
    KLOT__Log *log = nullptr;
    KLOT__Device *device = nullptr;
    std::thread loop;
    int port = 0;
    Endpoint()
    {
        KLOT__log_new(nullptr, 262144, &log);
        KLOT__device_new(nullptr, log, &device);
        KLOT__device_disable_discovery(device);
        KLOT__device_run_phase0(device);
        KLOT__server_get_bound_port(KLOT__device_get_server(device), &port);
        loop = std::thread([this] { KLOT__device_run_phase1(device); });
    }
    ~Endpoint()
    {
        KLOT__device_stop(device);
        loop.join();
        KLOT__device_delete(device);
        KLOT__log_delete(log);
    }
};

/* A connection whose session ignores every message but type 1, which it
 * answers with an empty type-1 message. */
int framing_connection(int port)
{
    int fd = connect_loopback(port);
    std::string script = R"({"request":"load_script","script":"klot.session.message_handlers[1] = )"
                         R"(function(t) if t == 1 then klot.session.send_message(1, '') end end"})";
    write_all(fd, frame(0x80000001, be32(1) + script));
    /* the reply: header, id, flag and {"status": "Success"} */
    read_bytes(fd, 8 + 5 + 21);
    return fd;
}

/* Runs first, before other runs leave freed memory in the heap. */
void BM_MemoryPerIdleSession(benchmark::State &state)
{
    for (auto _ : state) {
        Endpoint endpoint;
        /* one connection first, so that what every session shares is paid */
        int warm = framing_connection(endpoint.port);
        long before = vm_rss_kib();
        std::vector<int> fds;
        for (int i = 0; i < 8; i++) {
            int fd = connect_loopback(endpoint.port);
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

/* Sessions run in the script host while it lives (arg 1), else in this
 * process (arg 0). */
struct Hosted {
    explicit Hosted(bool on)
    {
        klot::set_scripts_in_process(!on);
        klot::set_script_host_program(on ? KLOT_SCRIPT_HOST : "");
    }
    ~Hosted()
    {
        klot::set_scripts_in_process(false);
        klot::set_script_host_program("");
    }
};

void BM_LLFramingIntoSession(benchmark::State &state)
{
    Hosted hosted(state.range(1) != 0);
    Endpoint endpoint;
    int fd = framing_connection(endpoint.port);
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
        int fd = framing_connection(endpoint.port);
        state.PauseTiming();
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectionToFirstScript)->Arg(0)->Arg(1)->Iterations(40)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
