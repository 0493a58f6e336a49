/*
 * table_song_more_test.cc - the library operations that tools use beside
 * the scanner: CUE tracks as songs, whole rows read back, path and ID
 * look-ups, the old love flag, the pinyin look-up and the PEQ printing
 * aids, each on a real song.db read back with the sqlite3 shell.
 */
#include <cstdio>
#include <unistd.h>

#include "db_manager.h"
#include "db_test_util.h"
#include "sort_code.h"
#include "table_peq.h"
#include "table_song.h"

namespace {

// Each test begins with start() already done; one that needs a table in place first has to close
// the server and start it again, as the pinyin test does.
class LibraryToolsTest : public DbTest {
protected:
    void SetUp() override { start(); }

    // One row with tags and one with path and name alone, so that filled and NULL columns both
    // come back. The ASSERT leaves only this helper, so the calling test runs on if it fails.
    void add_two_songs()
    {
        std::vector<MediaRecord> songs(2);
        songs[0].path = "/tmp/udisk0/a.flac";
        songs[0].name = "a.flac";
        songs[0].title = "Alpha";
        songs[0].artist = "Ann";
        songs[0].duration = 61;
        songs[1].path = "/tmp/udisk0/it's.mp3";
        songs[1].name = "it's.mp3";
        auto records = records_of(songs);
        ASSERT_EQ(add_song(records.data(), 2), 2);
    }

    /* Standard output of fn as text. */
    template <typename Fn>
    static std::string stdout_of(Fn fn)
    {
        // Descriptor 1 itself is turned to a file, so whatever fn prints is caught. The first
        // flush keeps earlier buffered text out of the file; the second, after fn, moves its text
        // in before descriptor 1 is put back.
        fflush(stdout);
        char name[] = "/tmp/tq58-stdout-XXXXXX";
        int fd = mkstemp(name);
        int saved = dup(1);
        dup2(fd, 1);
        fn();
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::string out;
        char buf[4096];
        ssize_t n;
        // The two descriptors share one offset, which stands after fn's text; without the seek the
        // first read would return 0.
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        unlink(name);
        return out;
    }
};

} // namespace

TEST_F(LibraryToolsTest, CueTracksAreStoredAsSongsWithTheirOffsets)
{
    song_cue_record_t tracks[] = {
        {"One", "Live", "Band", "Rock", "/tmp/udisk0/live.flac", 1, 0, 183000},
        {"Two's", "Live", nullptr, nullptr, "/tmp/udisk0/live.flac", 2, 183000, 200500},
    };
    EXPECT_EQ(add_cue_song(tracks, 2), 2);
    // quote() tells NULL from an empty text, which the shell prints alike. NAME repeats the title,
    // so its sort code equals TITLE_CODE, the 1 after the duration; DISC is the largest int and
    // the four audio columns are 0.
    EXPECT_EQ(shell("song.db", "SELECT PATH, NAME, TITLE, ALBUM, quote(ARTIST), quote(GENRE), "
                               "DISC, TRACK, IS_CUE, IS_ISO, IS_DSD, OFFSET, DURATION, "
                               "NAME_CODE = TITLE_CODE, SAMPLE_RATE, BIT_PER_SAMPLE, CHANNELS, "
                               "BIT_RATE FROM SONG ORDER BY ID"),
              "/tmp/udisk0/live.flac|One|One|Live|'Band'|'Rock'|2147483647|1|1|0|0|0|183000|1|0|0|0|0\n"
              "/tmp/udisk0/live.flac|Two's|Two's|Live|NULL|NULL|2147483647|2|1|0|0|183000|200500|1|0|0|0|0");
    EXPECT_EQ(add_cue_song(tracks, 0), 0);
    EXPECT_EQ(add_cue_song(nullptr, 2), 0);

    /* One CUE track goes; its neighbour on the same file stays. */
    EXPECT_EQ(songdb_delete_song("/tmp/udisk0/live.flac", 1, 0, 183000), SQLITE_OK);
    // 183000 is the offset of the second track and also the length of the first; that One survives
    // shows it is matched as an offset.
    EXPECT_EQ(shell("song.db", "SELECT TITLE FROM SONG"), "One");
}

TEST_F(LibraryToolsTest, RowsReadBackWhole)
{
    add_two_songs();
    song_row_t row{};
    ASSERT_EQ(song_table_query_by_id(1, &row), 0);
    EXPECT_EQ(row.id, 1);
    EXPECT_STREQ(row.path, "/tmp/udisk0/a.flac");
    EXPECT_STREQ(row.title, "Alpha");
    EXPECT_STREQ(row.artist, "Ann");
    EXPECT_EQ(row.album, nullptr);
    EXPECT_EQ(row.duration, 61);
    EXPECT_EQ(row.sample_rate, 44100);
    // Three letters, lowered, one byte each: Alpha gives 0x616C70.
    EXPECT_EQ(row.title_code, ('a' << 16) | ('l' << 8) | 'p');
    free_song_row(&row);
    EXPECT_EQ(row.path, nullptr);

    EXPECT_EQ(song_table_query_by_id(99, &row), -1);
    EXPECT_EQ(song_table_query_by_id(1, nullptr), -1);

    song_row_t *rows = nullptr;
    int count = -1;
    ASSERT_EQ(song_table_read_all(&rows, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(rows[1].path, "/tmp/udisk0/it's.mp3");
    EXPECT_EQ(rows[1].title, nullptr);
    free_song_rows(rows, count);

    // An empty table is a success with no array. rows still holds the freed address here, so null
    // shows that the call overwrites it; a failing query, as after the DROP below, returns -1
    // instead.
    ASSERT_EQ(truncate_song_table(), SQLITE_OK);
    ASSERT_EQ(song_table_read_all(&rows, &count), 0);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(count, 0);

    shell("song.db", "DROP TABLE SONG");
    EXPECT_EQ(song_table_read_all(&rows, &count), -1);
    EXPECT_EQ(rows, nullptr);
}

TEST_F(LibraryToolsTest, PathAndIdLookups)
{
    add_two_songs();
    add_two_songs(); /* the same paths again: ids 3 and 4 */
    // Each stored path is there twice and the look-up gives the newer row: a.flac has ids 1 and 3
    // and yields 3. 0 means not found, as ids start at 1.
    struct {
        const char *path;
        int id;
    } cases[] = {{"/tmp/udisk0/a.flac", 3}, {"/tmp/udisk0/it's.mp3", 4},
                 {"/tmp/udisk0/none.flac", 0}, {"' OR 1=1 --", 0}, {nullptr, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(songdb_get_id_by_path(c.path), c.id) << (c.path ? c.path : "null");
        EXPECT_EQ(get_song_id_by_path(c.path), c.id) << "the two look-ups agree";
    }
    EXPECT_EQ(songdb_id_exists(1), 1);
    EXPECT_EQ(songdb_id_exists(5), 0);

    // A delete that matches no row is still SQLITE_OK, so only the count shows what happened.
    EXPECT_EQ(songdb_delete_by_path("' OR 1=1 --"), SQLITE_OK);
    EXPECT_EQ(get_song_count(), 4) << "a path is bound, never read as SQL";
    // Both rows with this path go, 1 and 3, not just the one the look-up names.
    EXPECT_EQ(songdb_delete_by_path("/tmp/udisk0/a.flac"), SQLITE_OK);
    EXPECT_EQ(shell("song.db", "SELECT ID FROM SONG ORDER BY ID"), "2\n4");
}

TEST_F(LibraryToolsTest, TheOldLoveFlagFailsOnTodaysTable)
{
    add_two_songs();
    EXPECT_NE(set_song_love_state(1, 1), SQLITE_OK);
    EXPECT_EQ(get_song_love_state(1), -1);
    EXPECT_EQ(get_all_love_count(), 0);
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM SONG"), "2") << "nothing changed";
}

TEST_F(LibraryToolsTest, PinyinInitialOfTheFirstCharacter)
{
    close_db_server();
    // CODE is the code point: 25105 is U+6211, the first character of the first case, and 39134 is
    // U+98DE, whose pinyin is NULL.
    shell("dic.db", "CREATE TABLE HAN_PINYIN (CODE INTEGER PRIMARY KEY, PINYIN TEXT);"
                    "INSERT INTO HAN_PINYIN VALUES (25105, 'wo'), (39134, NULL);");
    start();
    struct {
        const char *text;
        int initial;
    } cases[] = {{"\xE6\x88\x91\xE4\xBB\xAC", 'w'}, /* first character only */
                 {"\xE9\xA3\x9E", 0},               /* NULL pinyin */
                 {"\xE4\xB8\xAD", 0},               /* no row */
                 {"abc", 0},
                 {"", 0},
                 {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(get_pinyin_initial(c.text), c.initial) << (c.text ? c.text : "null");
}

TEST_F(LibraryToolsTest, PeqPrintingAids)
{
    std::string out = stdout_of([] { EXPECT_EQ(print_peq_table(), 0); });
    EXPECT_NE(out.find("Table Structure for PEQ:\n"
                       "Column ID | Name | Type | Not Null | Default Value | Primary Key\n"
                       "0 | ID | INTEGER | 0 | NULL | 1\n"
                       "1 | STYLE_NAME | TEXT | 0 | NULL | 0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nTable Data for PEQ:\nID | STYLE_NAME | MASTER_GAIN | PARAMS_JSON | "
                       "STYLE_PRESET | \n1 |  | 0.0 | NULL | 0 | \n"),
              std::string::npos)
        << out;

    // The double quote would end a quoted identifier early unless doubled; the full name in
    // SQLite's message shows that it arrived whole. The structure of a missing table is the
    // headings without rows.
    sqlite3 *db = get_db(DB_SONG);
    out = stdout_of([db] {
        print_table_structure(db, "NO_SUCH\"TABLE");
        print_table_data(db, "NO_SUCH\"TABLE");
    });
    EXPECT_EQ(out, "Table Structure for NO_SUCH\"TABLE:\n"
                   "Column ID | Name | Type | Not Null | Default Value | Primary Key\n"
                   "Failed to fetch table data: no such table: NO_SUCH\"TABLE\n");
}
