/*
 * The panel daemon keeps the player daemon alive: a tunecore killed while
 * the system is open is restarted once and the new process serves the
 * keep-alives; a restart the player asks for after a work-mode change runs
 * once and the watchdog does not add another.
 */
#include <signal.h>

#include <thread>

#include "mq_transport.h"
#include "panel_box.h"
#include "panel_test_util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

class TunepanelRestart : public PanelBox {
protected:
    /* Started, configured, and the player's mode opened by a keep-alive. */
    void start_box()
    {
        start();
        ASSERT_TRUE(wait_count("SYS_INIT_OK! MIX\n", 1, k_box_bound)) << log();
        ASSERT_EQ(tunecore_pids().size(), 1u);
    }
};

TEST_F(TunepanelRestart, AKilledPlayerIsRestartedOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_box());
    const pid_t old = tunecore_pids()[0];
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(wait_count("tunecore is down\n", 1, k_event_bound));
    // the new process opens its mode at the first keep-alive it gets
    ASSERT_TRUE(wait_count("SYS_INIT_OK! MIX\n", 2, k_box_bound)) << log();
    auto pids = tunecore_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(pids[0], old);
    // the restart ran its steps once: stop request, kill, start
    EXPECT_EQ(count_of(commands(), "killall -9 tunecore\n"), 1u);
    EXPECT_EQ(count_of(commands(), "killall -9 avahi-publish-service\n"), 1u);
    EXPECT_EQ(count("[PLAYER RECV]:flag=39"), 0u) << "the killed player cannot hear it";

    // and nothing more follows while the new one lives
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count("tunecore is down\n"), 1u);
    EXPECT_EQ(count("start: player_server_handle\n"), 2u);
    EXPECT_EQ(tunecore_pids(), pids);
}

TEST_F(TunepanelRestart, AWorkModeChangeRestartsThePlayerOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_box());
    const pid_t old = tunecore_pids()[0];
    hold_player_kill_until_heard(1);
    int rc = -1;
    wait_for([&] { return (rc = send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_MODE_LOCAL)) == 0; });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(wait_count("PLAYER_NEED_REOPEN\n", 1, k_event_bound)) << log();
    // the old player hears the stop request before it is killed, and the new
    // one loads the stored mode and opens it at a keep-alive
    EXPECT_TRUE(wait_count("[PLAYER RECV]:flag=39", 1, k_box_bound)) << log();
    ASSERT_TRUE(wait_count("SYS_INIT_OK! LOCALPLAYER\n", 1, k_box_bound)) << log();
    EXPECT_EQ(count("[PLAYER RECV]:flag=39"), 1u);
    EXPECT_EQ(count("colume: WORK_MODE = 1\n"), 1u);
    auto pids = tunecore_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(pids[0], old);

    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count("start: player_server_handle\n"), 2u);
    EXPECT_EQ(count("tunecore is down\n"), 0u);
    EXPECT_EQ(count_of(commands(), "killall -9 tunecore\n"), 1u);
    EXPECT_EQ(tunecore_pids(), pids);
}

} // namespace
