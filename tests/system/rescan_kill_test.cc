/*
 * A crash or a power loss in the middle of a rescan: tunecore is killed
 * (SIGKILL) at random moments of the rescan of a disk of 5,000 files and
 * started again each time. After each restart the library must converge to
 * the whole disk without a request from the phone, and song.db must stay
 * sound, its group summary in step with SONG.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "box_root.h"
#include "control_test_util.h"
#include "tunecore_box.h"
#include "wait_for.h"
#include "run_command.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int k_files = 5000;
constexpr int k_kills = 10;

class RescanKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_.add_disk();
        // one short tone, copied: every file its own, as on a real disk
        const std::string tone = root_.path("/tmp/tone.wav");
        ASSERT_EQ(run_shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:"
                          "duration=0.05 -ac 1 -c:a pcm_s16le " +
                          shell_quote(tone)),
                  0);
        for (int i = 0; i < k_files; i++) {
            fs::path to = root_.path("/tmp/udisk0/d" + std::to_string(i / 100) + "/t" + std::to_string(i) + ".wav");
            if (i % 100 == 0)
                fs::create_directories(to.parent_path());
            fs::copy_file(tone, to);
        }
    }

    void TearDown() override
    {
        const std::string l = box_.log();
        EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
        EXPECT_EQ(l.find("runtime error"), std::string::npos);
        if (HasFailure() && getenv("TQ58_SHOW_LOG"))
            std::cerr << l;
    }

    std::string sql(const std::string &query) const
    {
        std::string out = shell_output("sqlite3 -cmd '.timeout 5000' " + shell_quote(box_.song_db()) + " " +
                                       shell_quote(query) + " 2>&1");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    /* Rows in which the group summary of the pages and SONG grouped on
     * the spot differ, either way ("0" when they agree). */
    std::string summary_mismatches() const
    {
        return sql("WITH S AS (SELECT 0, ARTIST_CODE, ARTIST, COUNT(*) FROM SONG GROUP BY 2, 3 "
                   "UNION ALL SELECT 1, ALBUM_CODE, ALBUM, COUNT(*) FROM SONG GROUP BY 2, 3 "
                   "UNION ALL SELECT 2, GENRE_CODE, GENRE, COUNT(*) FROM SONG GROUP BY 2, 3), "
                   "G AS (SELECT KIND, CODE, NAME, SONGS FROM SONG_GROUP_SUMMARY) "
                   "SELECT (SELECT COUNT(*) FROM (SELECT * FROM S EXCEPT SELECT * FROM G)) + "
                   "(SELECT COUNT(*) FROM (SELECT * FROM G EXCEPT SELECT * FROM S))");
    }

    BoxRoot root_;
    TunecoreBox box_{root_};
};

TEST_F(RescanKill, TheLibraryConvergesToTheWholeDiskAfterEachKill)
{
    ASSERT_TRUE(box_.start()) << box_.log();
    ASSERT_TRUE(box_.open_local()) << box_.log();
    PhoneClient phone;
    ASSERT_TRUE(phone.connect(k_event_bound));
    size_t from = box_.log_size();
    ASSERT_TRUE(phone.send(request_text("0622", {0})));

    // the phone leaves at once: from here on every stored song shows in the
    // log as a count push that finds no phone
    ASSERT_TRUE(box_.wait_log("start scan udisk: ", 1, from, k_event_bound));
    phone.close();

    std::mt19937 rng(std::random_device{}());
    int kills = 0;
    for (int round = 0; kills < k_kills && round < 4 * k_kills; round++) {
        // the rescan runs: the phone asked for it, or a restart resumed it
        ASSERT_TRUE(box_.wait_log("start scan udisk: ", 1, from, k_event_bound)) << "round " << round;
        // a random moment: anywhere from the first stored batch to the last
        // (the scan takes as long as the machine lets it: only a scan that
        // stops storing songs ends the wait)
        const size_t target = std::uniform_int_distribution<size_t>(1, k_files - 100)(rng);
        EXPECT_TRUE(box_.wait_log_progressing("link not connect", target, from, "link not connect",
                                              k_event_bound))
            << "round " << round << ": the rescan stopped storing songs";
        box_.kill_now();
        /* What the box will do at its restart follows from its marker: a
         * kill just after the scan marked its end (its log line may not be
         * written yet) leaves nothing to finish. */
        const bool ended = root_.read("/usr/data/zuvo/db/rescan_state") == "end\n";
        if (!ended)
            kills++;
        EXPECT_EQ(sql("PRAGMA integrity_check"), "ok") << "round " << round;
        EXPECT_EQ(summary_mismatches(), "0") << "round " << round;
        std::cerr << "round " << round << ": killed after " << target << " songs were reported, "
                  << sql("SELECT COUNT(*) FROM SONG") << " stored" << (ended ? " (after its end)" : "")
                  << "\n";
        from = box_.log_size();
        ASSERT_TRUE(box_.start()) << box_.log();
        if (ended) {
            // the scan ended before the kill: nothing to finish, the phone asks again
            ASSERT_TRUE(box_.open_local()) << box_.log();
            ASSERT_TRUE(phone.connect(k_event_bound));
            ASSERT_TRUE(phone.send(request_text("0622", {0})));
            ASSERT_TRUE(box_.wait_log("start scan udisk: ", 1, from, k_event_bound));
            phone.close();
            continue;
        }
        EXPECT_TRUE(box_.wait_log("the last rescan was cut short, rescanning", 1, from, k_event_bound));
    }
    EXPECT_EQ(kills, k_kills);

    // the last restart's scan runs to its end on its own
    ASSERT_TRUE(box_.wait_log_progressing("scan_udisk_song end", 1, from, "link not connect", k_event_bound))
        << "the resumed rescan never ended";
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(summary_mismatches(), "0");
    EXPECT_EQ(sql("SELECT COUNT(*), COUNT(DISTINCT PATH) FROM SONG"),
              std::to_string(k_files) + "|" + std::to_string(k_files));
    EXPECT_EQ(root_.read("/usr/data/zuvo/db/rescan_state"), "end\n");

    // and a further start finds nothing to finish
    box_.kill_now();
    from = box_.log_size();
    ASSERT_TRUE(box_.start());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(box_.log().find("start scan udisk: ", from), std::string::npos);
}

} // namespace
