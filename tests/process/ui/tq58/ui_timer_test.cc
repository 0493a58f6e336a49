/*
 * The panel daemon's one-second timer service: the seven slots stepped pass
 * by pass (each pass is one second of the timer thread without its sleep),
 * and the thread itself firing a slot in real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ui_timer.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// Callbacks take no argument, so they report through this shared log. Its size shows how often
// slots fired and its order shows which came first. The stepped tests read it straight after a
// pass, as they expect a due callback to have run before that pass returns.
std::vector<std::string> g_fired;

void cb_a() { g_fired.push_back("a"); }
void cb_b() { g_fired.push_back("b"); }
void cb_2s() { g_fired.push_back("2s"); }
void cb_10s() { g_fired.push_back("10s"); }
// Arms the slot from inside its own callback, so the service has to accept an arm call while it is
// firing.
void rearm_own() { g_fired.push_back("again"); arm_timer_2s(rearm_own); }

using Arm = void (*)(ui_timer_callback_t);
// Indexed by slot number, so its order must match the slot constants and the lengths table of the
// slot test.
constexpr Arm k_arm[UI_TIMER_SLOTS] = {arm_timer_2s, arm_timer_10s, arm_timer_1m, arm_timer_2m,
                                      arm_timer_5m, arm_timer_10m, arm_timer_30m};

class UiTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is global and outlives each fixture, so labels of an earlier test would
        // otherwise be counted here.
        g_fired.clear();
        ASSERT_EQ(init_timer_stepped(), 0);
    }
    void TearDown() override { stop_timer(); }

    static void passes(int n)
    {
        for (int i = 0; i < n; i++)
            timer_run_pass();
    }
};

TEST_F(UiTimer, TheTickRestsAtOneWhileNoSlotIsArmed)
{
    passes(5);
    EXPECT_EQ(timer_current_tick(), 1);
    arm_timer_10s(cb_a);
    passes(3);
    // The tick goes from 1 to 2, 3 and 4 while a slot is armed; once nothing is armed, the next
    // pass puts it back to 1.
    EXPECT_EQ(timer_current_tick(), 4);
    disarm_timer_10s();
    passes(1);
    EXPECT_EQ(timer_current_tick(), 1);
}

TEST_F(UiTimer, EachSlotFiresOnceAfterItsLength)
{
    const int lengths[UI_TIMER_SLOTS] = {2, 10, 60, 120, 300, 600, 1800};
    for (int slot = 0; slot < UI_TIMER_SLOTS; slot++) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        EXPECT_EQ(timer_slot_length(slot), lengths[slot]);
        g_fired.clear();
        passes(1); // idle: tick 1
        k_arm[slot](cb_a);
        EXPECT_EQ(timer_slot_callback(slot), cb_a);
        // For the 2 s slot, armed at tick 1, this pass reaches tick 2 and nothing may fire; the
        // next reaches 3 and fires it.
        passes(lengths[slot] - 1);
        EXPECT_TRUE(g_fired.empty());
        EXPECT_TRUE(timer_slot_armed(slot));
        passes(1);
        EXPECT_EQ(g_fired, std::vector<std::string>{"a"});
        EXPECT_EQ(timer_current_tick(), 1 + lengths[slot]);
        EXPECT_FALSE(timer_slot_armed(slot));
        passes(lengths[slot] + 1);
        EXPECT_EQ(g_fired.size(), 1u) << "a one-shot slot fired again";
    }
}

TEST_F(UiTimer, ArmingAgainMovesTheTimeAndReplacesTheCallback)
{
    passes(1);
    arm_timer_2s(cb_a);
    passes(1);
    arm_timer_2s(cb_b);
    // Tick 3 is where the first arming would have fired. The second, made at tick 2, is due at 4.
    passes(1);
    EXPECT_TRUE(g_fired.empty());
    passes(1);
    EXPECT_EQ(g_fired, std::vector<std::string>{"b"});
}

TEST_F(UiTimer, ASlotArmedJustBeforeTheWrapFiresAtTickOne)
{
    {
        std::lock_guard<std::mutex> lock(g_ui_timer->lock);
        // Set directly under the service's lock to spare 65529 passes. Two ticks on lies beyond
        // the wrap, so the due tick has to wrap to 1 as well.
        g_ui_timer->tick = 65529;
    }
    arm_timer_2s(cb_a);
    passes(1);
    EXPECT_EQ(timer_current_tick(), UI_TIMER_WRAP);
    EXPECT_TRUE(g_fired.empty());
    passes(1);
    EXPECT_EQ(timer_current_tick(), 1);
    EXPECT_EQ(g_fired, std::vector<std::string>{"a"});
}

TEST_F(UiTimer, ThePanelTimeoutSlotsDisarmTogether)
{
    for (Arm arm : k_arm)
        arm(cb_a);
    disarm_lcd_timers();
    EXPECT_TRUE(timer_slot_armed(UI_TIMER_2S));
    EXPECT_TRUE(timer_slot_armed(UI_TIMER_10S));
    for (int slot = UI_TIMER_1M; slot <= UI_TIMER_30M; slot++)
        EXPECT_FALSE(timer_slot_armed(slot)) << slot;
}

TEST_F(UiTimer, ACallbackThatArmsItsOwnSlotRepeats)
{
    passes(1);
    arm_timer_2s(rearm_own);
    // From tick 1, six passes reach tick 7, so the slot fires at 3, 5 and 7.
    passes(6);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"again", "again", "again"}));
}

TEST_F(UiTimer, SlotsDueInOnePassFireInSlotOrder)
{
    passes(1);
    arm_timer_10s(cb_10s);
    passes(8);
    // Armed at tick 9, so it falls due at tick 11 together with the 10 s slot armed at tick 1. It
    // was armed later yet must fire first.
    arm_timer_2s(cb_2s);
    passes(2);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"2s", "10s"}));
}

TEST(UiTimerThread, FiresOnItsOwnThreadAfterTheSlotsTime)
{
    // Static, so that the lambda needs no capture and still converts to a plain callback pointer.
    static std::atomic<int> fired{0};
    static std::thread::id fired_on;
    ASSERT_EQ(init_timer(), 0);
    auto armed_at = std::chrono::steady_clock::now();
    arm_timer_2s([] {
        fired_on = std::this_thread::get_id();
        fired = 1;
    });
    wait_for([] { return fired.load() == 1; }, slow_bound(2s), 1ms);
    auto took = std::chrono::steady_clock::now() - armed_at;
    // Stopped before the assertion, which would otherwise return from a failed test with the timer
    // still running.
    stop_timer();
    ASSERT_EQ(fired.load(), 1);
    EXPECT_NE(fired_on, std::this_thread::get_id());
    // two passes of one second after arming, the first possibly cut short
    EXPECT_GE(took, 1s);
}

} // namespace
