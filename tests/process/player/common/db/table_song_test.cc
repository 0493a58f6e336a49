/*
 * table_song_test.cc - the song library: what add_song stores, lookups and
 * counts, placeholder names, and batches whose commit fails.
 */
#include <cstdlib>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "db_manager.h"
#include "db_test_util.h"
#include "sort_code.h"
#include "table_memory.h"
#include "table_my_love.h"
#include "table_song.h"
#include "util.h"

namespace {

/* Takes away, on this thread only, root's power to write files whose mode
 * forbids it, so that a 0444 file is read-only here as it is for anybody. */
class WithoutDacOverride {
public:
    // Only the effective set is reduced. The permitted set keeps both bits, which is what allows
    // the destructor to raise them again; if capget fails, active_ stays false and nothing is put
    // back.
    WithoutDacOverride()
    {
        // Version 3 spreads the sets over two structs, so both arrays need two elements. The
        // header's pid stays 0, the calling thread.
        hdr_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &hdr_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &hdr_, reduced) == 0;
    }
    ~WithoutDacOverride()
    {
        if (active_)
            syscall(SYS_capset, &hdr_, saved_);
    }

private:
    __user_cap_header_struct hdr_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

} // namespace

class TableSongTest : public DbTest {
protected:
    void SetUp() override
    {
        // The dictionary has to be in place before start() opens the databases; without one the
        // tests still run, with another sort code expected for Han text.
        has_dic_ = install_dic();
        start();
    }
    bool has_dic_ = false;
};

TEST_F(TableSongTest, AddSongStoresEveryColumnAndTheSortCodes)
{
    box_.write("/tmp/udisk0/music/One.flac", "x");
    std::vector<MediaRecord> songs(3);
    songs[0].path = box_.path("/tmp/udisk0/music/One.flac");
    songs[0].name = "One.flac";
    songs[0].title = "abc";
    songs[0].album = "Zebra";
    songs[0].artist = "\xE6\x88\x91\xE9\xA3\x9E"; /* Han: w, f */
    songs[0].genre = "7 up";
    songs[0].disc = 2;
    songs[0].track = 5;
    songs[0].is_dsd = 1;
    songs[0].duration = 321;
    songs[0].sample_rate = 352800;
    songs[0].bits = 1;
    songs[0].bit_rate = 5644;
    songs[1].path = "/tmp/udisk0/it's here.mp3"; /* no such file: ADD_TIME 0 */
    songs[1].name = "it's here.mp3";
    songs[1].album = "";
    songs[1].artist = "(none)";
    auto records = records_of(songs);
    EXPECT_EQ(add_song(records.data(), 2), 2);

    // With a dictionary the initials w and f give 0x770066, with a zero byte between them; without
    // it the code is the first character's code point, U+6211.
    int artist_code = has_dic_ ? (('w' << 16) | 'f') : 0x6211;
    // Text codes pack up to three lowered letters: One gives o, n, e, while the apostrophe in it's
    // leaves the last byte 0 after i and t. A NULL tag gets 2147483647, the largest int, an empty
    // album 0, and (none) 40, its bracket's own character code. quote() keeps NULL apart from
    // empty text.
    EXPECT_EQ(shell("song.db",
                    "SELECT ID, NAME, quote(TITLE), ALBUM, ARTIST, quote(GENRE), DISC, TRACK, "
                    "IS_CUE, IS_ISO, IS_DSD, OFFSET, DURATION, NAME_CODE, TITLE_CODE, ALBUM_CODE, "
                    "ARTIST_CODE, GENRE_CODE, SAMPLE_RATE, BIT_PER_SAMPLE, CHANNELS, BIT_RATE, "
                    "quote(SONG_MIMETYPE), quote(SONG_PRODUCTION_YEAR), quote(IS_SELECT) "
                    "FROM SONG ORDER BY ID"),
              "1|One.flac|'abc'|Zebra|\xE6\x88\x91\xE9\xA3\x9E|'7 up'|2|5|0|0|1|0|321|" +
                  std::to_string(('o' << 16) | ('n' << 8) | 'e') + "|" +
                  std::to_string(('a' << 16) | ('b' << 8) | 'c') + "|" +
                  std::to_string(('z' << 16) | ('e' << 8) | 'b') + "|" + std::to_string(artist_code) +
                  "|134|352800|1|2|5644|NULL|NULL|NULL\n"
                  "2|it's here.mp3|NULL||(none)|NULL|0|0|0|0|0|0|0|" +
                  std::to_string(('i' << 16) | ('t' << 8)) + "|2147483647|0|40|2147483647|44100|16|2|1411|NULL|NULL|NULL");

    struct stat st {};
    // ADD_TIME is the file's st_ctime, not the time of the insert.
    ASSERT_EQ(stat(songs[0].path->c_str(), &st), 0);
    EXPECT_EQ(shell("song.db", "SELECT ADD_TIME FROM SONG ORDER BY ID"),
              std::to_string(st.st_ctime) + "\n0");

    EXPECT_EQ(shell("song.db", "SELECT PATH FROM SONG WHERE ID = 2"), "/tmp/udisk0/it's here.mp3");
    EXPECT_EQ(get_song_id_by_path("/tmp/udisk0/it's here.mp3"), 2);
    EXPECT_EQ(get_song_id_by_path("/tmp/udisk0/absent.mp3"), 0);
    EXPECT_EQ(get_song_id_by_path(nullptr), 0);
    char path[64];
    EXPECT_EQ(query_song_table_path_by_id(2, path, sizeof path), 0);
    EXPECT_STREQ(path, "/tmp/udisk0/it's here.mp3");
    // The path has 25 characters: 64 bytes hold it, 10 do not, and the call then fails rather than
    // cut it.
    EXPECT_EQ(query_song_table_path_by_id(2, path, 10), -1);
    EXPECT_EQ(query_song_table_path_by_id(99, path, sizeof path), -1);
}

TEST_F(TableSongTest, CountsTreatAMissingTagAsOneValue)
{
    auto songs = synthetic_songs("s", 10); /* 7 artists, 10 albums, one genre */
    // Artists 3 and 4 belong to these songs alone, so two of seven names go and the missing tag
    // counts as one: 7 - 2 + 1 = 6.
    songs[3].artist.reset();
    songs[4].artist.reset();
    songs[5].genre.reset();
    songs[6].album = "O'Brien's";
    auto records = records_of(songs);
    ASSERT_EQ(add_song(records.data(), 10), 10);

    EXPECT_EQ(get_song_count(), 10);
    EXPECT_EQ(get_song_count_by_artist("Artist 0"), 2); /* songs 0 and 7 */
    // Null asks for the songs without the tag. In SQL, = never matches NULL, so this needs a
    // condition of its own.
    EXPECT_EQ(get_song_count_by_artist(nullptr), 2);
    EXPECT_EQ(get_song_count_by_album("O'Brien's"), 1);
    EXPECT_EQ(get_song_count_by_style("Genre"), 9);
    EXPECT_EQ(get_song_count_by_style(nullptr), 1);
    EXPECT_EQ(get_artist_count(), 6); /* artists 0,1,2,5,6 and none */
    EXPECT_EQ(get_album_count(), 10);
    EXPECT_EQ(get_style_count(), 2);

    EXPECT_EQ(songdb_delete_song("/tmp/udisk0/s1.flac", 0, 0, 0), 0);
    EXPECT_EQ(get_song_count(), 9);
}

TEST_F(TableSongTest, IdsAreNeverReusedAfterTruncate)
{
    auto songs = synthetic_songs("t", 3);
    auto records = records_of(songs);
    ASSERT_EQ(add_song(records.data(), 2), 2);
    EXPECT_EQ(truncate_song_table(), 0);
    EXPECT_EQ(get_song_count(), 0);
    // Ids 1 and 2 went with the truncated rows, so this song gets 3; a restart at 1 would give an
    // id noted earlier to a different song.
    ASSERT_EQ(add_song(&records[2], 1), 1);
    EXPECT_EQ(get_song_id_by_path("/tmp/udisk0/t2.flac"), 3);

    EXPECT_EQ(drop_song_table(), 0);
    // add_song returns the number stored, so a missing table gives 0, until init_disk_song_table
    // makes it again.
    EXPECT_EQ(add_song(records.data(), 1), 0);
    EXPECT_EQ(init_disk_song_table(), 0);
    EXPECT_EQ(add_song(records.data(), 1), 1);
}

TEST_F(TableSongTest, PlaceholderNamesFollowTheLanguage)
{
    // 13 and -1 have no text of their own and fall back to that of language 0.
    struct {
        int language;
        const char *album;
    } cases[] = {{2, "Unknown album"}, {0, "未知专辑"}, {12, "Neznámé album"},
                 {13, "未知专辑"},      {-1, "未知专辑"}};
    for (const auto &c : cases) {
        char *name = nullptr;
        fill_unknown_album(&name, c.language);
        EXPECT_STREQ(name, c.album) << c.language;
        free_and_null(&name);
    }
    char *artist = nullptr, *genre = nullptr;
    fill_unknown_artist(&artist, 4);
    fill_unknown_style(&genre, 7);
    EXPECT_STREQ(artist, "Unbekannter Künstler");
    EXPECT_STREQ(genre, "Неизвестный жанр");
    free_and_null(&artist);
    free_and_null(&genre);

    char *given = strdup("Given");
    fill_unknown_artist(&given, 2);
    EXPECT_STREQ(given, "Given");
    free_and_null(&given);
}

TEST_F(TableSongTest, BatchRefusedByAnotherWriterKeepsNothingAndTheConnectionWorks)
{
    // The other writer is a second connection. BEGIN IMMEDIATE takes the write lock at once; a
    // plain BEGIN would hold none before its first write.
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_file("song.db").c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    /* song.db keeps a write-ahead log, where readers never block a writer;
     * a write transaction elsewhere does, until it ends. */
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN IMMEDIATE; SELECT count(*) FROM SONG;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);

    auto songs = synthetic_songs("busy", 5);
    auto records = records_of(songs);
    EXPECT_EQ(add_song(records.data(), 5), 0);
    EXPECT_EQ(add_my_love(records.data(), 1), 0);
    // Autocommit on means that no transaction was left open; one not rolled back would make the
    // next BEGIN on this connection fail.
    EXPECT_NE(sqlite3_get_autocommit(g_db.handle[DB_SONG]), 0);
    EXPECT_EQ(get_song_count(), 0);
    EXPECT_EQ(get_list_my_love_count(), 0);

    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(add_song(records.data(), 5), 5);
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM SONG"), "5");
}

TEST_F(TableSongTest, ReadOnlySongDbReportsFailuresAndStaysUsable)
{
    auto songs = synthetic_songs("ro", 3);
    auto records = records_of(songs);
    ASSERT_EQ(add_song(records.data(), 1), 1);
    // File modes are checked at opening, so the server closes before the chmod and starts again
    // after it; an open connection would go on writing.
    close_db_server();
    ASSERT_EQ(chmod(db_file("song.db").c_str(), 0444), 0);
    {
        // Has to come before start(), or root would open the 0444 file for writing.
        WithoutDacOverride read_only_here;
        start();
        EXPECT_EQ(sqlite3_db_readonly(g_db.handle[DB_SONG], "main"), 1);
        EXPECT_EQ(add_song(records.data() + 1, 2), 0);
        EXPECT_EQ(add_my_love(records.data(), 1), 0);
        EXPECT_EQ(create_table_memory(), -1);
        EXPECT_EQ(update_memory_song(1, 2, 0, 0), -1);
        EXPECT_NE(sqlite3_get_autocommit(g_db.handle[DB_SONG]), 0);
        EXPECT_EQ(get_song_count(), 1);
        EXPECT_EQ(get_song_id_by_path("/tmp/udisk0/ro0.flac"), 1);
        close_db_server();
    }
    chmod(db_file("song.db").c_str(), 0644);
}
