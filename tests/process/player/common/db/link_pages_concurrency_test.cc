/*
 * link_pages_concurrency_test.cc - the phone's pages read on the command
 * loop while the scanner adds songs and the sequencer rebuilds the
 * now-playing list and its random order, all on the one song.db
 * connection. Run under ThreadSanitizer (label tsan).
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db_manager.h"
#include "db_test_util.h"
#include "link_pages.h"
#include "table_list_song.h"
#include "table_song.h"

class LinkPagesConcurrencyTest : public DbTest {};

TEST_F(LinkPagesConcurrencyTest, PagesReadWhileTheLibraryAndTheListsChange)
{
    start();
    constexpr int k_batches = 20, k_batch = 10, k_rounds = 40;
    std::atomic<bool> scanning{true};
    std::atomic<int> failures{0};

    std::thread scanner([&] {
        for (int b = 0; b < k_batches; b++) {
            auto songs = synthetic_songs("scan" + std::to_string(b) + "_", k_batch);
            auto records = records_of(songs);
            if (add_song(records.data(), k_batch) != k_batch)
                failures++;
        }
        scanning = false;
    });
    std::thread sequencer([&] {
        for (int round = 0; round < k_rounds; round++) {
            drop_list_song_table(LIST_NOW_PLAYING);
            drop_playlist_server(LIST_NOW_PLAYING);
            create_playlist_server(LIST_NOW_PLAYING, "");
            int rc = round % 2 ? all_song_add_playlist_server(LIST_NOW_PLAYING)
                               : artist_song_add_playlist_server(LIST_NOW_PLAYING, "Artist 3");
            if (rc != 0)
                failures++;
            if (get_list_song_count(LIST_NOW_PLAYING) > 0) {
                drop_playlist_server(LIST_RANDOM);
                create_playlist_server(LIST_RANDOM, "");
                if (curlist_to_random_playlist_server(LIST_NOW_PLAYING, 1) != 0)
                    failures++;
            }
        }
    });
    /* The command loop: every page read is whole (a list that is being
     * rebuilt may read as empty, never as a failure). */
    std::thread reader([&] {
        int offset = 0;
        while (scanning || offset < 40) {
            link_song_item_t songs[6];
            link_group_item_t groups[6];
            link_queue_item_t queue[6];
            int n = -1;
            if (linker_get_all_song(songs, 6, offset % 100, &n) != 0 || n < 0 || n > 6)
                failures++;
            for (int i = 0; i < n; i++)
                if (!songs[i].title || songs[i].id <= 0)
                    failures++;
            free_link_song_items(songs, n);
            if (linker_get_artist(groups, 6, 0, &n) != 0 || n < 0 || n > 6)
                failures++;
            free_link_group_items(groups, n);
            if (linker_get_play_list_song(queue, 6, 0, &n, LIST_NOW_PLAYING, 0) != 0 || n < 0 || n > 6)
                failures++;
            free_link_queue_items(queue, n);
            offset += 6;
        }
    });
    scanner.join();
    sequencer.join();
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(get_song_count(), k_batches * k_batch);
    int total = 0, n = 0, offset = 0;
    do {
        link_song_item_t songs[6];
        linker_get_all_song(songs, 6, offset, &n);
        free_link_song_items(songs, n);
        total += n;
        offset += 6;
    } while (n == 6);
    EXPECT_EQ(total, k_batches * k_batch);
    EXPECT_NE(sqlite3_get_autocommit(g_db.handle[DB_SONG]), 0);
}
