/*
 * db_concurrency_test.cc - the threads of the player daemon on the shared
 * connections at once: the scanner adding songs, the favourite toggle, the
 * position ticker moving the resume point, and the command loop reading
 * counts and settings. Run under ThreadSanitizer (label tsan).
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db_manager.h"
#include "db_test_util.h"
#include "sysconfig.h"
#include "table_memory.h"
#include "table_my_love.h"
#include "table_song.h"

class DbConcurrencyTest : public DbTest {};

TEST_F(DbConcurrencyTest, ScannerTogglesTickerAndReadersShareTheConnections)
{
    install_dic();
    start();
    ASSERT_EQ(create_table_memory(), 0);

    constexpr int k_scanners = 2, k_batches = 15, k_batch = 8;
    constexpr int k_ticks = 300;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;

    for (int s = 0; s < k_scanners; s++)
        threads.emplace_back([s, &failed] {
            for (int b = 0; b < k_batches; b++) {
                auto songs = synthetic_songs("scan" + std::to_string(s) + "_" + std::to_string(b) + "_",
                                             k_batch);
                auto records = records_of(songs);
                if (add_song(records.data(), k_batch) != k_batch)
                    failed = true;
            }
        });
    for (int t = 0; t < 2; t++)
        threads.emplace_back([t, &failed] {
            auto songs = synthetic_songs("fav" + std::to_string(t) + "_", 4);
            auto records = records_of(songs);
            for (int round = 0; round < 40; round++) {
                decoder_info_t &r = records[static_cast<size_t>(round % 4)];
                if (check_is_in_my_love_table(r.path) > 0) {
                    if (delete_from_my_love_table(r.path) != 0)
                        failed = true;
                } else if (add_my_love(&r, 1) != 1) {
                    failed = true;
                }
            }
        });
    threads.emplace_back([&failed] {
        for (int tick = 1; tick <= k_ticks; tick++) {
            if (tick % 50 == 0 && update_memory_song(tick, tick * 1000, 0, 0) != 0)
                failed = true;
            if (update_memory_song_pos(tick * 1000) != 0)
                failed = true;
        }
    });
    threads.emplace_back([&failed] {
        char pak[SYS_CONF_PAK_LEN];
        for (int round = 0; round < 100; round++) {
            int id = 0, pos = 0, language = -1;
            get_memory_song(&id, &pos);
            get_song_count();
            get_artist_count();
            player_get_sys_conf_pak(pak);
            if (get_sys_conf_value("LANGUAGE", &language) != 0 || language != 0)
                failed = true;
            if (save_sys_conf_data(SYS_CONF_VOLUME, round) != 0)
                failed = true;
        }
    });
    for (auto &t : threads)
        t.join();

    EXPECT_FALSE(failed);
    EXPECT_EQ(get_song_count(), k_scanners * k_batches * k_batch);
    /* Each toggler added and removed its four songs five times over. */
    EXPECT_EQ(get_list_my_love_count(), 0);
    int id = 0, pos = 0;
    get_memory_song(&id, &pos);
    EXPECT_EQ(id, k_ticks);
    EXPECT_EQ(pos, k_ticks * 1000);
    EXPECT_EQ(shell("sysconfig.db", "SELECT VOLUME FROM SYSCONFIG"), "99");
    for (int index : {DB_SONG, DB_DIC, DB_SYSCONFIG})
        EXPECT_NE(sqlite3_get_autocommit(g_db.handle[index]), 0) << index;
}
