/*
 * db_concurrency_test.cc - the threads of the player daemon on the shared
 * connections at once: the scanner adding songs, the favourite toggle, the
 * position ticker moving the resume point, and the command loop reading
 * counts and settings. Run under ThreadSanitizer (label tsan).
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_manager.h"
#include "db_test_util.h"
#include "sysconfig.h"
#include "table_memory.h"
#include "table_my_love.h"
#include "table_song.h"

/* What SQLite itself reports of the errors it meets (a lock it could not
 * take, and what it was doing), kept to say why a call failed. */
std::mutex g_sqlite_said_lock;
std::string g_sqlite_said;

class DbConcurrencyTest : public DbTest {
protected:
    static void SetUpTestSuite()
    {
        sqlite3_shutdown();
        sqlite3_config(
            SQLITE_CONFIG_LOG,
            +[](void *, int code, const char *msg) {
                std::lock_guard<std::mutex> lock(g_sqlite_said_lock);
                g_sqlite_said += "(" + std::to_string(code) + ") " + msg + "\n";
            },
            nullptr);
        sqlite3_initialize();
    }
};

TEST_F(DbConcurrencyTest, ScannerTogglesTickerAndReadersShareTheConnections)
{
    install_dic();
    start();
    ASSERT_EQ(create_table_memory(), 0);

    constexpr int k_scanners = 2, k_batches = 15, k_batch = 8;
    constexpr int k_ticks = 300;
    std::atomic<bool> failed{false};
    std::mutex what_lock;
    std::string what; /* the calls that failed */
    auto fail = [&](const char *call) {
        std::lock_guard<std::mutex> lock(what_lock);
        what += std::string(what.empty() ? "" : ", ") + call;
        failed = true;
    };
    std::vector<std::thread> threads;

    for (int s = 0; s < k_scanners; s++)
        threads.emplace_back([s, &fail] {
            for (int b = 0; b < k_batches; b++) {
                auto songs = synthetic_songs("scan" + std::to_string(s) + "_" + std::to_string(b) + "_",
                                             k_batch);
                auto records = records_of(songs);
                if (add_song(records.data(), k_batch) != k_batch)
                    fail("add_song");
            }
        });
    for (int t = 0; t < 2; t++)
        threads.emplace_back([t, &fail] {
            auto songs = synthetic_songs("fav" + std::to_string(t) + "_", 4);
            auto records = records_of(songs);
            for (int round = 0; round < 40; round++) {
                decoder_info_t &r = records[static_cast<size_t>(round % 4)];
                if (check_is_in_my_love_table(r.path) > 0) {
                    if (delete_from_my_love_table(r.path) != 0)
                        fail("delete_from_my_love_table");
                } else if (add_my_love(&r, 1) != 1) {
                    fail("add_my_love");
                }
            }
        });
    threads.emplace_back([&fail] {
        for (int tick = 1; tick <= k_ticks; tick++) {
            if (tick % 50 == 0 && update_memory_song(tick, tick * 1000, 0, 0) != 0)
                fail("update_memory_song");
            if (update_memory_song_pos(tick * 1000) != 0)
                fail("update_memory_song_pos");
        }
    });
    threads.emplace_back([&fail] {
        char pak[SYS_CONF_PAK_LEN];
        for (int round = 0; round < 100; round++) {
            int id = 0, pos = 0, language = -1;
            get_memory_song(&id, &pos);
            get_song_count();
            get_artist_count();
            player_get_sys_conf_pak(pak);
            if (get_sys_conf_value("LANGUAGE", &language) != 0 || language != 0)
                fail("get_sys_conf_value");
            if (save_sys_conf_data(SYS_CONF_VOLUME, round) != 0)
                fail("save_sys_conf_data");
        }
    });
    for (auto &t : threads)
        t.join();

    EXPECT_FALSE(failed) << what << "\nSQLite said:\n" << g_sqlite_said;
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
