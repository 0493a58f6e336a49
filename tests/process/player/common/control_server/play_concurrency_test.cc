/*
 * play_concurrency_test.cc - play control called at once from the three
 * threads that call it in the player (the command loop, the resume thread,
 * the sequencer): each call chooses, stops and starts as a whole, so the
 * log shows every start finished before the next call begins, and the
 * track left playing is the last one started, whole.
 */
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm_handler_interface.h"
#include "play_order.h"
#include "play_test_util.h"
#include "player_output.h"

namespace {

using PlayConcurrency = PlayTest;

TEST_F(PlayConcurrency, CallsFromThreeThreadsNeverOverlap)
{
    std::vector<std::string> files = songs(3, 0.3);
    set_list({{files[0]}, {files[1]}, {files[2]}});
    std::vector<std::thread> threads;
    for (int t = 1; t <= 3; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 2; i++)
                EXPECT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, t), 0);
        });
    for (std::thread &t : threads)
        t.join();

    /* Every call's start is logged before the next call's first line. */
    std::istringstream lines(log());
    std::string order;
    int last_idx = 0, started_idx = 0;
    for (std::string l; std::getline(lines, l);) {
        /* A record may follow a text that had no line end. */
        const size_t at = l.find("play_ctrl:2, idx=");
        if (at != std::string::npos) {
            order += 'c';
            last_idx = std::stoi(l.substr(at + 17));
        } else if (l.find("start_local ok") != std::string::npos) {
            order += 's';
            started_idx = last_idx;
        }
    }
    std::string expected;
    for (int i = 0; i < 6; i++)
        expected += "cs";
    EXPECT_EQ(order, expected);

    EXPECT_EQ(get_music_idx(), started_idx);
    ASSERT_TRUE(played());
    EXPECT_EQ(starts_with(files[static_cast<size_t>(started_idx - 1)]), "");
}

} // namespace
