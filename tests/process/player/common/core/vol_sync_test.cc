/*
 * The panel volume sync: the player asks the panel for its shown volume
 * every 2 s (kind 25) and, while the answer differs, sends its own volume
 * (kind 24) 2 s after the question and again every 3 s.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "engine_test_util.h"
#include "mq_transport.h"
#include "player_output.h"
#include "vol_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(VolumeSync, CorrectsThePanelUntilItAgrees)
{
    BoxRoot box;
    BoxLog log(box);
    UiQueue ui;
    ASSERT_EQ(init_player_output(), 0);
    set_work_mode(LOCALPLAYER);

    /* The panel shows 40; the stored volume 45 arrives at start-up. */
    set_ui_reported_volume(40);
    set_volume_callback(45);
    /* The announce and the sync thread's first question; the queue hands
     * out the higher kind first when both are waiting. */
    UiMsg a = ui.next(500), b = ui.next(500);
    auto t0 = Clock::now();
    if (a.kind == MQ_FLAG_VOLUME_QUERY)
        std::swap(a, b);
    EXPECT_EQ(a, (UiMsg{MQ_FLAG_VOLUME, "45"}));
    EXPECT_EQ(b, (UiMsg{MQ_FLAG_VOLUME_QUERY, "PLAYER_GET_VOL"}));

    EXPECT_EQ(ui.next(2500), (UiMsg{MQ_FLAG_VOLUME, "45"}));
    EXPECT_NEAR(seconds_since(t0), 2.0, 0.3);
    EXPECT_EQ(ui.next(1500), (UiMsg{MQ_FLAG_VOLUME_QUERY, "PLAYER_GET_VOL"}));
    EXPECT_NEAR(seconds_since(t0), 3.0, 0.3);
    /* Logged right after the correction was sent. */
    EXPECT_TRUE(log.has("SYNC: UI vol:40 to 45\n"));
    EXPECT_EQ(ui.next(2500), (UiMsg{MQ_FLAG_VOLUME, "45"}));
    EXPECT_NEAR(seconds_since(t0), 5.0, 0.3);

    /* The panel answers 45: only the questions go on. */
    set_ui_reported_volume(45);
    EXPECT_EQ(ui.next(1500), (UiMsg{MQ_FLAG_VOLUME_QUERY, "PLAYER_GET_VOL"}));
    EXPECT_EQ(ui.next(2500), (UiMsg{MQ_FLAG_VOLUME_QUERY, "PLAYER_GET_VOL"}));
    EXPECT_NEAR(seconds_since(t0), 8.0, 0.3);
    uninit_player_output();
}

} // namespace
