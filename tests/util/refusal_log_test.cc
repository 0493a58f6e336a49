/*
 * refusal_log_test.cc - a door's counted log of refusals: the first line at
 * once, then at most one a second, each telling of the refusal that brought
 * it and carrying the number of the others refused since the line before;
 * from many threads no refusal is lost or counted twice. Time is the
 * test's own.
 */
#include "refusal_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using tq58::RefusalLog;
using std::chrono::milliseconds;

TEST(RefusalLog, AFloodIsOneLineASecondWithTheNumberRefusedSinceTheLineBefore)
{
    RefusalLog log;
    const RefusalLog::Clock::time_point t0{std::chrono::hours(1)};
    EXPECT_EQ(log.count(t0), std::optional<uint64_t>(0)) << "the first refusal is written at once, none before it";
    // 1,000 refusals a second for three seconds: one line each second.
    std::vector<uint64_t> lines;
    uint64_t refused = 1;
    for (int ms = 1; ms <= 3000; ms++) {
        refused++;
        if (std::optional<uint64_t> n = log.count(t0 + milliseconds(ms)))
            lines.push_back(*n);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], 999u) << "the refusals between the first line and the one a second later";
    // Each line's own refusal and the others it counts: every refusal once.
    EXPECT_EQ(4 + lines[0] + lines[1] + lines[2], refused);
    // After a quiet spell the next refusal is written at once, with the one
    // counted since the last line.
    EXPECT_EQ(log.count(t0 + milliseconds(3500)), std::nullopt);
    EXPECT_EQ(log.count(t0 + milliseconds(9000)), std::optional<uint64_t>(1));
    EXPECT_EQ(log.count(t0 + milliseconds(11000)), std::optional<uint64_t>(0)) << "none since the line before";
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
                if (std::optional<uint64_t> n = log.count())
                    reported += 1 + *n;
        });
    for (auto &t : threads)
        t.join();
    // What no line has carried yet goes into the next one.
    if (std::optional<uint64_t> n = log.count(RefusalLog::Clock::now() + std::chrono::seconds(2)))
        reported += 1 + *n;
    EXPECT_EQ(reported.load(), uint64_t{k_threads} * k_each + 1);
}

} // namespace
