/*
 * table_custom_playlist_test.cc - custom playlists: adding (once per
 * playlist), removing every track of a file, counting and listing.
 */
#include <cstdlib>
#include <set>
#include <string>

#include "db_manager.h"
#include "library_fixture.h"
#include "link_pages.h"
#include "table_custom_playlist.h"

class CustomPlaylistTest : public LibraryTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because records_of reads media_.
        LibraryTest::SetUp();
        records_ = records_of(media_);
    }
    // Song ids count from 1 and the vector from 0, so song(10) is records_[9]. The pointer also
    // serves as the start of an array: with a count of 2 it covers songs 10 and 11.
    decoder_info_t *song(int id) { return &records_[static_cast<size_t>(id - 1)]; }
    std::vector<decoder_info_t> records_;
};

TEST_F(CustomPlaylistTest, SongsAreAddedOncePerPlaylistAndRemovedByFile)
{
    // A missing table gives -1, while an existing table without rows for the playlist gives 0, as
    // playlist 3 does below.
    EXPECT_EQ(get_custom_playlist_count(1), -1) << "no table yet";
    EXPECT_EQ(create_custom_playlist_table(), 0);
    EXPECT_EQ(create_custom_playlist_table(), 0);
    EXPECT_STREQ(custom_playlist_table_name(), "CUSTOM_PLAYLIST");
    // Creating the playlist table does not bring a PLAYLIST_INFO table with it.
    EXPECT_EQ(db_table_exists("PLAYLIST_INFO", DB_SONG), 0);

    /* Songs 10 and 11 are two tracks of one file. */
    EXPECT_EQ(add_song_to_custom_playlist(1, song(10), 2), 2);
    EXPECT_EQ(add_song_to_custom_playlist(1, song(1), 1), 1);
    EXPECT_EQ(add_song_to_custom_playlist(1, song(1), 1), 1) << "already there still counts";
    EXPECT_EQ(add_song_to_custom_playlist(2, song(1), 1), 1);
    EXPECT_EQ(add_song_to_custom_playlist(2, nullptr, 1), 0);
    // Two tracks of one file plus song 1; the repeated add returned 1 but made no row.
    EXPECT_EQ(get_custom_playlist_count(1), 3);
    EXPECT_EQ(get_custom_playlist_count(2), 1);
    EXPECT_EQ(get_custom_playlist_count(3), 0);
    // The result is the number of rows with that path, not a yes or no: both tracks of the file
    // count.
    EXPECT_EQ(check_song_in_custom_playlist(1, fixture_song(10).path), 2);
    EXPECT_EQ(check_song_in_custom_playlist(1, "/tmp/udisk0/none.flac"), 0);
    // Song 1 is in playlists 1 and 2, hence two lines. The codes pack the first three letters in
    // lower case, one byte each: "bob" is 98 * 65536 + 111 * 256 + 98 = 6451042, and "roc" from
    // Rock is 7499619. quote() makes a NULL mimetype visible as the word NULL.
    EXPECT_EQ(shell("song.db", "SELECT PLAYLIST_ID, TRACK, TITLE, NAME_CODE, GENRE_CODE, OFFSET, "
                               "quote(SONG_MIMETYPE) FROM CUSTOM_PLAYLIST WHERE PATH LIKE '%Bob%' "
                               "ORDER BY ID"),
              "1|2|Bob's Song|" + std::to_string('b' << 16 | 'o' << 8 | 'b') + "|" +
                  std::to_string('r' << 16 | 'o' << 8 | 'c') + "|0|NULL\n2|2|Bob's Song|" +
                  std::to_string('b' << 16 | 'o' << 8 | 'b') + "|" +
                  std::to_string('r' << 16 | 'o' << 8 | 'c') + "|0|NULL");

    /* Removing a file removes all its tracks, from that playlist only. */
    EXPECT_EQ(delete_song_from_custom_playlist(1, fixture_song(10).path), 0);
    EXPECT_EQ(get_custom_playlist_count(1), 1);
    // Pasted into the SQL text, this path would match all rows. It has to be compared as plain
    // text, so it matches none, and deleting nothing still returns 0.
    EXPECT_EQ(delete_song_from_custom_playlist(1, "x' OR '1'='1"), 0);
    EXPECT_EQ(get_custom_playlist_count(1), 1);
    EXPECT_EQ(delete_song_from_custom_playlist(1, fixture_song(1).path), 0);
    EXPECT_EQ(get_custom_playlist_count(1), 0);
    EXPECT_EQ(get_custom_playlist_count(2), 1);

    // Clearing removes the rows and keeps the table, so the count is 0 and not -1.
    EXPECT_EQ(clear_custom_playlist_table(2), 0);
    EXPECT_EQ(get_custom_playlist_count(2), 0);
    drop_custom_playlist_table();
    EXPECT_EQ(db_table_exists("CUSTOM_PLAYLIST", DB_SONG), 0);
    // Without the table, delete and check report -1 and clear a non-zero code. Add reports 0 songs
    // stored and does not create the table, so the caller must create it first.
    EXPECT_EQ(delete_song_from_custom_playlist(1, "/a"), -1);
    EXPECT_EQ(check_song_in_custom_playlist(1, "/a"), -1);
    EXPECT_NE(clear_custom_playlist_table(1), 0);
    EXPECT_EQ(add_song_to_custom_playlist(1, song(1), 1), 0);
}

TEST_F(CustomPlaylistTest, ListingGivesEverySongNewestFileFirst)
{
    ASSERT_EQ(create_custom_playlist_table(), 0);
    /* Song 3 has no title: the listing shows file names. */
    for (int id : {3, 4, 5, 1})
        ASSERT_EQ(add_song_to_custom_playlist(6, song(id), 1), 1);
    // A song in another playlist, which must not turn up in the listing of playlist 6.
    ASSERT_EQ(add_song_to_custom_playlist(8, song(2), 1), 1);
    // Zebra was added first and would come last among equal times. The later time moves it to the
    // front, and the rest follow in reverse order of adding: songs 1, 5, 4.
    shell("song.db", "UPDATE CUSTOM_PLAYLIST SET ADD_TIME = 50 WHERE PATH = '/tmp/udisk0/zebra.mp3'");

    link_playlist_song_item_t *items = nullptr;
    int n = get_all_songs_from_custom_playlist(6, &items);
    ASSERT_EQ(n, 4);
    ASSERT_NE(items, nullptr);
    /* zebra (newest file), then equal file times by the newest row. */
    EXPECT_STREQ(items[0].path, "/tmp/udisk0/zebra.mp3");
    EXPECT_STREQ(items[0].title, "zebra.mp3");
    EXPECT_EQ(items[0].artist, nullptr);
    EXPECT_STREQ(items[1].title, "Bob's Song.flac");
    EXPECT_STREQ(items[1].artist, "O'Brien");
    EXPECT_EQ(items[1].track, 2);
    EXPECT_STREQ(items[2].path, fixture_song(5).path);
    EXPECT_STREQ(items[3].path, fixture_song(4).path);
    EXPECT_EQ(items[3].track, 3);
    // A listed item carries no library id and no format flags; these four fields stay 0.
    for (int i = 0; i < n; i++)
        EXPECT_EQ(items[i].id + items[i].song_id + items[i].is_sacd + items[i].is_cue, 0);
    // The texts inside the items go first, then the array itself, which the caller owns and has to
    // free separately.
    free_link_playlist_song_items(items, n);
    free(items);

    // A non-null start value proves that an empty playlist sets the pointer to null rather than
    // leaving it as it was.
    items = reinterpret_cast<link_playlist_song_item_t *>(1);
    EXPECT_EQ(get_all_songs_from_custom_playlist(7, &items), 0);
    EXPECT_EQ(items, nullptr);
}

TEST_F(CustomPlaylistTest, ListingGrowsPastItsFirstArray)
{
    ASSERT_EQ(create_custom_playlist_table(), 0);
    auto songs = synthetic_songs("many", 250);
    auto records = records_of(songs);
    ASSERT_EQ(add_song_to_custom_playlist(2, records.data(), 250), 250);
    link_playlist_song_item_t *items = nullptr;
    int n = get_all_songs_from_custom_playlist(2, &items);
    ASSERT_EQ(n, 250);
    // A set drops repeats, so 250 distinct paths mean that no song was lost or doubled when the
    // array grew.
    std::set<std::string> paths;
    for (int i = 0; i < n; i++)
        paths.insert(items[i].path);
    EXPECT_EQ(paths.size(), 250u);
    // Song 249 was added last and so leads the listing.
    EXPECT_STREQ(items[0].path, "/tmp/udisk0/many249.flac");
    free_link_playlist_song_items(items, n);
    free(items);
}
