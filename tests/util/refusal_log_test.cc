/*
 * refusal_log_test.cc - a door's counted log of refusals: the first line at
 * once, then at most one a second, each carrying every refusal since the
 * line before; from many threads no refusal is lost or counted twice.
 * Time is the test's own.
 */
#include "refusal_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using tq58::RefusalLog;
using std::chrono::milliseconds;

TEST(RefusalLog, AFloodIsOneLineASecondWithItsCount)
{
    RefusalLog log;
    const RefusalLog::Clock::time_point t0{std::chrono::hours(1)};
    EXPECT_EQ(log.count(t0), 1u) << "the first refusal is written at once";
    // 1,000 refusals a second for three seconds: one line each second.
    std::vector<uint64_t> lines;
    uint64_t refused = 1;
    for (int ms = 1; ms <= 3000; ms++) {
        refused++;
        if (uint64_t n = log.count(t0 + milliseconds(ms)))
            lines.push_back(n);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], 1000u) << "the refusals of the second after the first line";
    EXPECT_EQ(1 + lines[0] + lines[1] + lines[2], refused);
    // After a quiet spell the next refusal is written at once, with those
    // counted since the last line.
    EXPECT_EQ(log.count(t0 + milliseconds(3500)), 0u);
    EXPECT_EQ(log.count(t0 + milliseconds(9000)), 2u);
}

TEST(RefusalLog, RefusalsFromManyThreadsAreEachCountedOnce)
{
    RefusalLog log;
    std::atomic<uint64_t> reported{0};
    constexpr int k_threads = 4, k_each = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < k_each; i++)
                reported += log.count();
        });
    for (auto &t : threads)
        t.join();
    // What no line has carried yet goes into the next one.
    reported += log.count(RefusalLog::Clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(reported.load(), uint64_t{k_threads} * k_each + 1);
}

} // namespace
