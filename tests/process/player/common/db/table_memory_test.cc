/*
 * table_memory_test.cc - the resume point: its default row, rewrites and
 * position moves, and what a second creation keeps.
 */
#include "db_manager.h"
#include "db_test_util.h"
#include "table_memory.h"

class MemoryTest : public DbTest {
protected:
    void SetUp() override { start(); }
};

TEST_F(MemoryTest, ResumePointRoundTrip)
{
    // With no table the read still returns 0 and leaves both outputs alone, so a caller must
    // preset them to the values it wants when nothing was saved.
    int id = 5, pos = 6;
    EXPECT_EQ(get_memory_song(&id, &pos), 0); /* no table yet */
    EXPECT_EQ(id, 5);
    EXPECT_EQ(pos, 6);

    EXPECT_EQ(create_table_memory(), 0);
    EXPECT_EQ(shell("song.db", "SELECT ID, MUSIC_ID, quote(IS_PLAYING) FROM MEMORY_PLAY"), "1|0|NULL");
    // Saving a song also sets IS_PLAYING to 1, which is not among the arguments. The position
    // 34567 is then replaced by the next call, which leaves the other columns as they are.
    EXPECT_EQ(update_memory_song(12, 34567, 1, 0), 0);
    EXPECT_EQ(update_memory_song_pos(40000), 0);
    EXPECT_EQ(get_memory_song(&id, &pos), 0);
    EXPECT_EQ(id, 12);
    EXPECT_EQ(pos, 40000);

    EXPECT_EQ(create_table_memory(), 0); /* keeps the row */
    EXPECT_EQ(shell("song.db", "SELECT * FROM MEMORY_PLAY"), "1|12|1|40000|1|0");

    restart();
    EXPECT_EQ(get_memory_song(&id, &pos), 0);
    EXPECT_EQ(id, 12);
    EXPECT_EQ(pos, 40000);
}

TEST_F(MemoryTest, TableWithoutItsRowGetsItBack)
{
    // The table is made by hand without a row, so the creation below must add the row with ID 1
    // and not stop at finding the table.
    shell("song.db", "CREATE TABLE MEMORY_PLAY (ID INTEGER PRIMARY KEY autoincrement, MUSIC_ID "
                     "INT, IS_PLAYING INT, POSITION INT, IS_CUE INT, IS_ISO INT)");
    EXPECT_EQ(create_table_memory(), 0);
    EXPECT_EQ(update_memory_song(3, 1000, 0, 1), 0);
    EXPECT_EQ(shell("song.db", "SELECT * FROM MEMORY_PLAY"), "1|3|1|1000|0|1");

    drop_table_memory();
    EXPECT_EQ(db_table_exists(memory_table_name(), DB_SONG), 0);
    // A position move without the table fails and does not create it.
    EXPECT_EQ(update_memory_song_pos(5), -1);
}
