/*
 * The position ticker: one second a second while playing, pushed to the
 * phone ("a103") and stored as the resume point in song.db; paused,
 * resumed, reset, and never losing a start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db_manager.h"
#include "engine_test_util.h"
#include "neighbour_standins.h"
#include "process_bar.h"
#include "table_memory.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Ticker : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_manager_server_init();
        ASSERT_EQ(create_table_memory(), 0);
        ASSERT_EQ(init_player_process_bar(), 0);
        standin_calls_clear();
    }
    void TearDown() override
    {
        uninit_player_process_bar();
        close_db_server();
    }

    static std::vector<std::string> pushes() { return standin_calls_named("comm_send_play_position"); }

    /* When the ticker made each push, as its own thread made it. */
    static std::vector<Clock::time_point> push_times()
    {
        std::vector<Clock::time_point> out;
        for (const auto &c : standin_calls())
            if (c.name == "comm_send_play_position")
                out.push_back(c.at);
        return out;
    }

    /* The shortest gap between consecutive pushes, in seconds. */
    static double shortest_gap(const std::vector<Clock::time_point> &t)
    {
        double best = 1e9;
        for (size_t i = 1; i < t.size(); i++)
            best = std::min(best, std::chrono::duration<double>(t[i] - t[i - 1]).count());
        return best;
    }

    /* Waits for the n-th push; its text, or "" when none came within the bound. */
    static std::string wait_push(size_t n, std::chrono::milliseconds timeout)
    {
        auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            auto p = pushes();
            if (p.size() >= n)
                return p[n - 1];
            std::this_thread::sleep_for(5ms);
        }
        return "";
    }

    /* The resume point once it reached the value (it is written right
     * after the push), or what it holds after a wait. */
    static int stored_position(int expected)
    {
        int id = 0, pos = -1;
        for (int i = 0; i < 60; i++) {
            get_memory_song(&id, &pos);
            if (pos == expected)
                break;
            std::this_thread::sleep_for(5ms);
        }
        return pos;
    }

    BoxRoot box_;
    BoxLog log_{box_};
};

TEST_F(Ticker, CountsASecondASecondWhilePlaying)
{
    reset_process_bar(5000, 200000, 5000);
    EXPECT_EQ(get_process_bar_pos_ms(), 5000);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(pushes().empty()) << "paused after a reset";

    start_process_bar();
    EXPECT_EQ(wait_push(1, k_event_bound), "comm_send_play_position(5000)");
    EXPECT_EQ(stored_position(5000), 5000);
    EXPECT_EQ(wait_push(2, k_event_bound), "comm_send_play_position(6000)");
    EXPECT_EQ(stored_position(6000), 6000);
    ASSERT_NE(wait_push(5, k_event_bound), "");
    stop_process_bar();
    auto links = standin_calls_named("phone_link");
    ASSERT_GE(links.size(), 2u);
    EXPECT_EQ(links[0], "phone_link(a103001000001388)");
    EXPECT_EQ(links[1], "phone_link(a103001000001770)");

    /* A second a second, measured between the ticker's own pushes: a
     * loaded machine can only make a gap longer, and not every one of
     * four by half a second, so the shortest gap is the tick itself. */
    auto times = push_times();
    ASSERT_GE(times.size(), 5u);
    times.resize(5);
    double gap = shortest_gap(times);
    EXPECT_GE(gap, 0.95) << "a tick came early";
    EXPECT_LT(gap, 1.5) << "the ticker counts slower than a second a second";
}

TEST_F(Ticker, PauseKeepsThePositionAndStartGoesOn)
{
    reset_process_bar(1000, 200000, 1000);
    start_process_bar();
    ASSERT_EQ(wait_push(1, k_event_bound), "comm_send_play_position(1000)");
    stop_process_bar();
    EXPECT_TRUE(log_.has("stop process bar\n"));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(pushes().size(), 1u);
    EXPECT_EQ(get_process_bar_pos_ms(), 2000);
    start_process_bar();
    EXPECT_EQ(wait_push(2, k_event_bound), "comm_send_play_position(2000)");
    stop_process_bar();
}

TEST_F(Ticker, ResetsAndReadings)
{
    reset_process_bar(1999, 3000, 1999);
    EXPECT_EQ(get_process_bar_pos_sec(), 1);
    EXPECT_EQ(get_process_bar_pos_ms(), 1999);
    reinit_process_bar();
    EXPECT_EQ(get_process_bar_pos_ms(), 0);

    /* A seek while playing: reset, then start again from the target. */
    start_process_bar();
    ASSERT_EQ(wait_push(1, k_event_bound), "comm_send_play_position(0)");
    reset_process_bar(90000, 200000, 90000);
    start_process_bar();
    EXPECT_EQ(wait_push(2, k_event_bound), "comm_send_play_position(90000)");
}

TEST_F(Ticker, NoStartIsLostAmongManyStopsAndStarts)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&go] {
            while (!go) {
            }
            for (int i = 0; i < 2000; i++) {
                stop_process_bar();
                start_process_bar();
            }
        });
    go = true;
    for (auto &th : threads)
        th.join();
    /* Every thread ended with a start: the ticker must be running. */
    size_t before = pushes().size();
    EXPECT_NE(wait_push(before + 1, k_event_bound), "");
    stop_process_bar();
}

TEST_F(Ticker, EndsPromptlyWhileWaitingOrTicking)
{
    /* Prompt means the ticker is gone before its next tick was due: the end
     * must not wait out the second. Measured from the push the ticker just
     * made; a look that came too late to tell is made again at the next. */
    start_process_bar();
    bool measured = false;
    for (size_t n = 1; n <= 5 && !measured; n++) {
        ASSERT_NE(wait_push(n, k_event_bound), "");
        auto pushed = push_times()[n - 1];
        if (Clock::now() - pushed > 300ms)
            continue;
        uninit_player_process_bar();
        auto ended = Clock::now();
        EXPECT_LT(ended, pushed + 1s) << "the end waited for the tick";
        measured = true;
    }
    ASSERT_TRUE(measured) << "never saw a push in time to measure";
    EXPECT_TRUE(log_.has("uninit_player_process_bar"));

    /* Without a ticker. */
    start_process_bar();
    EXPECT_TRUE(log_.has("not init\n"));
    EXPECT_EQ(get_process_bar_pos_ms(), 0);
    uninit_player_process_bar();
    EXPECT_TRUE(log_.has("prev clean!\n"));
    ASSERT_EQ(init_player_process_bar(), 0);
    EXPECT_EQ(init_player_process_bar(), 0);
    EXPECT_TRUE(log_.has("prev not clean!\n"));
}

} // namespace
