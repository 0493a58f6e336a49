/*
 * tunecore_bench.cc - how fast the player daemon tunecore comes up and what
 * it costs while idle, on the simulated box (board, sound card tree and
 * stand-in tools as the tests have them), with an empty library:
 *  - start to command loop: from the start of the process until it answers
 *    a settings request on "/player" (the loop's first message), on a fresh
 *    box root (the databases are created) and on one started before; the
 *    counter "inside_ms" is the time between the daemon's first and last
 *    start-up log lines;
 *  - idle: the share of one core that the daemon's threads use over 10 s
 *    after its start, from /proc ("cpu_percent"), and, for comparison, that
 *    of a bare loop sleeping 10 ms at a time on the same machine
 *    ("bare_sleep_loop_percent"), for scale.
 *
 * The benchmark runs itself in fresh namespaces (tests/run-isolated), so the
 * daemon's queues and sockets never meet the machine's.
 *
 *   build-bench/bench/tunecore/bench_tunecore
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <mqueue.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_cpu.h"
#include "isolation.h"
#include "box_root.h"
#include "player_daemon.h"
#include "mq_transport.h"
#include "util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


/* The box root with what the daemon reads at start. */
std::unique_ptr<BoxRoot> make_box()
{
    auto box = std::make_unique<BoxRoot>();
    box->lay_out_player();
    std::string tool = binary_path("tests/tools/input_tool");
    system((tool + " add tq58_key >/dev/null && " + tool + " add gpio_ir_recv >/dev/null").c_str());
    return box;
}

/* The daemon of one start, its log read from where that start began. */
struct Daemon {
    explicit Daemon(const BoxRoot &box) : process(box), from(read_file(process.log_path()).size()) {}
    ~Daemon()
    {
        process.kill_now();
        mq_unlink("/player");
    }
    std::string log() const { return read_file(process.log_path()).substr(from); }

    PlayerDaemon process;
    size_t from;
};

/* "/ui", created before the daemon starts so that nothing it sends is lost. */
struct Inbox {
    mqd_t mq;
    Inbox()
    {
        struct mq_attr attr {};
        attr.mq_maxmsg = MQ_MAX_MSG;
        attr.mq_msgsize = MQ_MSG_SIZE;
        mq_unlink("/ui");
        mq = mq_open("/ui", O_RDONLY | O_CREAT, 0600, &attr);
    }
    ~Inbox()
    {
        mq_close(mq);
        mq_unlink("/ui");
    }
    /* Waits for a message of that kind; false after the timeout. */
    bool wait(int kind, std::chrono::milliseconds timeout)
    {
        std::vector<char> buf(MQ_MSG_SIZE + 1);
        auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            const struct timespec ts = clock_after_ms(CLOCK_REALTIME, 1);
            unsigned prio = 0;
            if (mq_timedreceive(mq, buf.data(), MQ_MSG_SIZE, &prio, &ts) >= 0 &&
                static_cast<int>(prio) == kind)
                return true;
        }
        return false;
    }
};

/* Starts the daemon and returns the seconds until it answered a settings
 * request; negative when it did not. */
double start_to_loop(Daemon &d, Inbox &inbox)
{
    auto t0 = Clock::now();
    if (!d.process.spawn())
        return -1;
    for (;;) {
        mqd_t q = mq_open("/player", O_WRONLY);
        if (q != (mqd_t)-1) {
            mq_close(q);
            break;
        }
        if (Clock::now() - t0 > 10s)
            return -1;
        std::this_thread::sleep_for(200us);
    }
    if (send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_SETTINGS) != 0)
        return -1;
    if (!inbox.wait(MQ_FLAG_SETTINGS, 10s))
        return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/* Milliseconds between two log lines of the daemon ("MM-DD HH:MM:SS.mmm"
 * at the start of each record). */
double log_span_ms(const std::string &log, const char *first, const char *last)
{
    auto stamp = [&log](const char *needle) -> double {
        /* The record's level follows its 18-character time stamp. */
        size_t at = log.find(needle);
        size_t level = at == std::string::npos ? at : log.rfind(" INFO", at);
        if (level == std::string::npos || level < 18)
            return -1;
        int mo, dd, hh, mm, ss, ms;
        if (sscanf(log.c_str() + level - 18, "%d-%d %d:%d:%d.%d", &mo, &dd, &hh, &mm, &ss, &ms) != 6)
            return -1;
        return ((hh * 60.0 + mm) * 60.0 + ss) * 1000.0 + ms;
    };
    double a = stamp(first), b = stamp(last);
    return a < 0 || b < 0 ? -1 : b - a;
}

void BM_StartToCommandLoop(benchmark::State &state)
{
    const bool fresh = state.range(0) != 0;
    std::unique_ptr<BoxRoot> box;
    double inside = 0;
    int n = 0;
    for (auto _ : state) {
        if (fresh || !box) {
            state.PauseTiming();
            box.reset();
            box = make_box();
            if (!fresh) {
                /* A first start creates the databases. */
                Daemon d(*box);
                Inbox inbox;
                start_to_loop(d, inbox);
            }
            state.ResumeTiming();
        }
        Inbox inbox;
        Daemon d(*box);
        double s = start_to_loop(d, inbox);
        if (s < 0) {
            state.SkipWithError("tunecore did not answer");
            break;
        }
        state.SetIterationTime(s);
        inside += log_span_ms(d.log(), "start: db_manager_server_init",
                              "start: player_server_handle");
        n++;
    }
    if (n)
        state.counters["inside_ms"] = inside / n;
    state.SetLabel(fresh ? "fresh box root" : "databases exist");
}
BENCHMARK(BM_StartToCommandLoop)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

/* The CPU share of this thread sleeping 10 ms at a time for 5 s. */
double bare_sleep_loop_percent()
{
    auto read_self = [] {
        std::istringstream in(read_file("/proc/thread-self/schedstat"));
        unsigned long long ns = 0;
        in >> ns;
        return static_cast<double>(ns) / 1e9;
    };
    double c0 = read_self();
    auto t0 = Clock::now();
    while (Clock::now() - t0 < 5s)
        std::this_thread::sleep_for(10ms);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (read_self() - c0) / wall * 100.0;
}

void BM_Idle(benchmark::State &state)
{
    for (auto _ : state) {
        auto box = make_box();
        Inbox inbox;
        Daemon d(*box);
        if (start_to_loop(d, inbox) < 0) {
            state.SkipWithError("tunecore did not answer");
            break;
        }
        std::this_thread::sleep_for(1s);
        double c0 = threads_cpu_seconds(d.process.pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(10s);
        double c1 = threads_cpu_seconds(d.process.pid());
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = (c1 - c0) / wall * 100.0;
        state.counters["bare_sleep_loop_percent"] = bare_sleep_loop_percent();
    }
}
BENCHMARK(BM_Idle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    if (!in_own_namespaces(TQ58_RUN_ISOLATED, argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
