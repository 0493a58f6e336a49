/*
 * table_my_love_test.cc - favourites: the toggle's add and remove, the
 * one-row-per-path-and-track rule, counts, and a wipe followed by an add.
 */
#include "db_manager.h"
#include "db_test_util.h"
#include "table_my_love.h"

// Runs on the database alone, without the library songs, since favourites carry their own copy of
// the tags.
class MyLoveTest : public DbTest {
protected:
    void SetUp() override { start(); }
};

TEST_F(MyLoveTest, ToggleRoundTrip)
{
    auto songs = synthetic_songs("fav", 2);
    // Without a genre the column is NULL and GENRE_CODE becomes 2147483647, the largest 32-bit
    // int, and not 0.
    songs[0].genre.reset();
    auto records = records_of(songs);
    // Points into songs[0], which therefore has to stay unchanged; the track change below is made
    // on the record.
    const char *path = songs[0].path->c_str();

    // The table already exists after start(), so the count is 0; a dropped table gives -1 in the
    // next test.
    EXPECT_EQ(get_list_my_love_count(), 0);
    EXPECT_EQ(check_is_in_my_love_table(path), 0);
    EXPECT_EQ(add_my_love(&records[0], 1), 1);
    EXPECT_EQ(add_my_love(&records[0], 1), 1); /* ignored, still counted as stored */
    EXPECT_EQ(get_list_my_love_count(), 1);
    EXPECT_EQ(check_is_in_my_love_table(path), 1);
    EXPECT_EQ(shell("song.db", "SELECT quote(GENRE), GENRE_CODE, OFFSET, TITLE FROM MY_LOVE"),
              "NULL|2147483647|0|Title 0");

    records[0].track = 9; /* another track of the same file */
    EXPECT_EQ(add_my_love(&records[0], 1), 1);
    // The check returns the number of rows for the path, one for each track, and not a plain 1.
    EXPECT_EQ(check_is_in_my_love_table(path), 2);

    EXPECT_EQ(add_my_love(&records[1], 1), 1);
    // The delete goes by path alone and takes both tracks with it. The other file's row stays.
    EXPECT_EQ(delete_from_my_love_table(path), 0);
    EXPECT_EQ(check_is_in_my_love_table(path), 0);
    EXPECT_EQ(get_list_my_love_count(), 1);
    // Removing an unknown path also returns 0, so 0 does not mean that a row was there.
    EXPECT_EQ(delete_from_my_love_table("/tmp/udisk0/not there"), 0);
}

TEST_F(MyLoveTest, WipeThenToggleCreatesTheTableAgain)
{
    auto songs = synthetic_songs("w", 1);
    auto records = records_of(songs);
    ASSERT_EQ(add_my_love(records.data(), 1), 1);

    drop_table_my_love();
    EXPECT_EQ(db_table_exists(my_love_table_name(), DB_SONG), 0);
    EXPECT_EQ(get_list_my_love_count(), -1);
    EXPECT_EQ(check_is_in_my_love_table(songs[0].path->c_str()), -1);
    EXPECT_EQ(delete_from_my_love_table(songs[0].path->c_str()), -1);
    // Adding reports 0 songs stored and does not create the table itself. After a wipe
    // create_my_love_table has to run before the next add.
    EXPECT_EQ(add_my_love(records.data(), 1), 0);

    EXPECT_EQ(create_my_love_table(), 0);
    EXPECT_EQ(add_my_love(records.data(), 1), 1);
    EXPECT_EQ(get_list_my_love_count(), 1);
}

TEST_F(MyLoveTest, PathOnlyRowsAndClearing)
{
    EXPECT_EQ(insert_in_my_love_table_by_path(nullptr), -1);
    EXPECT_EQ(insert_in_my_love_table_by_path("/tmp/udisk0/o'k.mp3"), 1);
    EXPECT_EQ(check_is_in_my_love_table("/tmp/udisk0/o'k.mp3"), 1);
    // Clearing empties the table but keeps it, so the count is 0 and not the -1 of a dropped
    // table.
    EXPECT_EQ(clear_my_love_table(), 0);
    EXPECT_EQ(get_list_my_love_count(), 0);
}
