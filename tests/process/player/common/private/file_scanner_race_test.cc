/*
 * file_scanner_race_test.cc - a scan running while the command loop's side
 * lists, sorts, copies and releases folders and reads library pages, as the
 * player does when the phone browses during a rescan. Run under
 * ThreadSanitizer (label tsan).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "box_root.h"
#include "db_manager.h"
#include "file_scanner.h"
#include "link_pages.h"
#include "neighbour_standins.h"
#include "play_order.h"
#include "scanner_fixture.h"
#include "table_song.h"

namespace {

TEST(ScannerRace, ScanWhilePagesAndListingsAreRead)
{
    BoxRoot box;
    FixtureDisk disk(box);
    db_manager_server_init();
    standin_reset();
    /* The listing is released by the scan itself when a folder plays. */
    set_play_type(4);

    std::atomic<bool> done{false};
    std::atomic<int> result{1};
    std::thread scan([&] {
        result = scan_udisk_song();
        done = true;
    });
    int rounds = 0;
    while (!done || rounds < 3) {
        link_song_item_t items[6];
        int n = 0;
        linker_get_all_song(items, 6, 0, &n);
        free_link_song_items(items, n);

        std::string folder = "mnt/udisk0/Cue/" + sheet_cases()[rounds % 7].name;
        file_scanner_free_buf();
        int count = file_scanner_folder_to_buf(folder.c_str());
        {
            auto lock = file_scanner_lock();
            if (count > 0 && file_scanner_get_buf())
                file_scanner_sort_buf(file_scanner_get_buf(), count);
        }
        file_data_t *copy = nullptr;
        int copied = file_scanner_copy_buf(&copy);
        EXPECT_TRUE(copied == 0 || copied == 3);
        free_file_data_array(copy, copied);
        rounds++;
    }
    scan.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(get_song_count(), static_cast<int>(disk.expected_songs().size()) + 1);
    file_scanner_free_buf();
    close_db_server();
}

} // namespace
