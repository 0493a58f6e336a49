/*
 * song_groups_test.cc - the per-group summary behind the artist, album and
 * genre pages never disagrees with SONG: after batches, deletions and tag
 * changes made by another connection, a wipe, a rescan's new table, a
 * library written without the summary, and with a summary that cannot be
 * built, every group page and count equals SONG grouped on the spot.
 */
#include <functional>

#include "db_manager.h"
#include "db_test_util.h"
#include "link_pages.h"
#include "table_song.h"

namespace {

// Ties a SONG column to the library calls that page and count its groups. The column name is also
// the stem of its sort-code column: check() appends _CODE to it.
struct Kind {
    const char *column;
    int (*page)(link_group_item_t *, int, int, int *);
    int (*count)(void);
};
const Kind k_kinds[] = {{"ARTIST", linker_get_artist, get_artist_count},
                        {"ALBUM", linker_get_album, get_album_count},
                        {"GENRE", linker_get_style, get_style_count}};

// SetUp() opens the library before each test, so a step that edits the schema behind its back has
// to close the server and start it again.
class SongGroupsTest : public DbTest {
protected:
    void SetUp() override { start(); }

    // A failed ASSERT here returns from add() only; the calling step carries on and its check
    // still runs.
    void add(const std::string &prefix, int n)
    {
        auto songs = synthetic_songs(prefix, n);
        // Indexes 0, 5, 10 and so on lose their artist: with n = 12, three songs share the
        // missing-artist group.
        for (size_t i = 0; i < songs.size(); i += 5)
            songs[i].artist.reset(); /* some songs without an artist */
        // One shared genre per prefix gives a group with several songs: with n = 25, indexes 0, 9
        // and 18 carry it.
        for (size_t i = 0; i < songs.size(); i += 9)
            songs[i].genre = prefix + " genre";
        auto records = records_of(songs);
        ASSERT_EQ(add_song(records.data(), n), n);
    }

    /* Every page of one kind, read at a page size, as "count|name" lines. */
    static std::string pages(const Kind &k, int size)
    {
        // Reading stops at the first page that is not full. When the number of groups is an exact
        // multiple of size, one more, empty page is read. A missing name becomes an empty string,
        // as COALESCE does in check().
        std::string out;
        for (int offset = 0;; offset += size) {
            std::vector<link_group_item_t> items(static_cast<size_t>(size));
            int n = 0;
            k.page(items.data(), size, offset, &n);
            for (int i = 0; i < n; i++)
                out += std::to_string(items[static_cast<size_t>(i)].count) + "|" +
                       (items[static_cast<size_t>(i)].name ? items[static_cast<size_t>(i)].name : "") + "\n";
            // The names are copied into out before they are freed here.
            free_link_group_items(items.data(), n);
            if (n < size)
                return out;
        }
    }

    /* Pages and counts of every kind against SONG grouped by the shell. */
    void check(const std::string &what)
    {
        for (const Kind &k : k_kinds) {
            std::string c = k.column;
            // Grouping by code and name means one name stored under two codes takes two lines, and
            // the order is part of the comparison.
            std::string expected = shell("song.db", "SELECT COUNT(*) || '|' || COALESCE(" + c +
                                                        ", '') FROM SONG GROUP BY " + c + "_CODE, " +
                                                        c + " ORDER BY " + c + "_CODE, " + c);
            // pages() ends each line with a newline, which the shell's result lacks after its last
            // row. An empty SONG must stay an empty string on both sides.
            if (!expected.empty())
                expected += "\n";
            // Small sizes put page boundaries between groups, so a group skipped or repeated at an
            // offset shows up.
            for (int size : {1, 4, 6, 100})
                EXPECT_EQ(pages(k, size), expected) << what << ", " << c << ", page size " << size;
            // DISTINCT counts NULL as one value, so songs without a name add one group. It looks
            // at the name alone, not at the code.
            EXPECT_EQ(std::to_string(k.count()),
                      shell("song.db", "SELECT count(*) FROM (SELECT DISTINCT " + c + " FROM SONG)"))
                << what << ", " << c;
        }
    }
};

} // namespace

TEST_F(SongGroupsTest, GroupPagesFollowEveryChangeOfTheLibrary)
{
    // The steps share one library and run in order, each starting from the songs and schema the
    // previous one left.
    struct Step {
        const char *what;
        std::function<void()> change;
        bool summary_read; /* the pages read the summary afterwards */
    } steps[] = {
        {"an empty library", [] {}, true},
        {"batches", [this] { add("a", 40); add("b", 25); }, true},
        {"a folder deleted by another connection",
         [this] { shell("song.db", "DELETE FROM SONG WHERE PATH LIKE '/tmp/udisk0/a1%'"); }, true},
        {"tags changed by another connection",
         [this] {
             // The code is copied from a song already under 'Artist 1', so the renamed songs join
             // that group instead of forming a second one with the same name.
             shell("song.db", "UPDATE SONG SET ARTIST = 'Artist 1', ARTIST_CODE = (SELECT "
                              "ARTIST_CODE FROM SONG WHERE ARTIST = 'Artist 1' LIMIT 1) "
                              "WHERE ARTIST = 'Artist 2'");
         },
         true},
        {"songs without sort codes, stored by another connection",
         [this] {
             shell("song.db", "INSERT INTO SONG (PATH, ARTIST) VALUES ('/x1', 'Q'), ('/x2', 'Q'), "
                              "('/x3', NULL)");
         },
         true},
        {"songs deleted one by one",
         [] {
             for (int i = 0; i < 5; i++)
                 songdb_delete_by_path(("/tmp/udisk0/b" + std::to_string(i) + ".flac").c_str());
         },
         true},
        {"a wipe", [] { ASSERT_EQ(truncate_song_table(), SQLITE_OK); }, true},
        {"batches after the wipe", [this] { add("c", 30); }, true},
        {"a rescan's new table",
         [this] {
             drop_song_table();
             ASSERT_EQ(create_song_table(), 0);
             add("d", 12);
         },
         true},
        {"a library written without the summary",
         [this] {
             // The server is closed first, so that start() has to open a file already in this
             // state. The DELETE comes after the triggers are dropped, so they do not see those
             // rows go.
             close_db_server();
             shell("song.db", "DROP TABLE SONG_GROUP_SUMMARY; DROP TABLE SONG_GROUP_ORDER; "
                              "DROP TRIGGER SONG_GROUP_SUMMARY_INSERT; "
                              "DROP TRIGGER SONG_GROUP_SUMMARY_DELETE; DROP TRIGGER SONG_GROUP_SUMMARY_UPDATE; "
                              "DELETE FROM SONG WHERE ID % 3 = 0");
             start();
         },
         true},
        {"a SONG made again without its triggers",
         [this] {
             close_db_server();
             // Only the insert trigger goes. The summary tables stay, so start() finds a partial
             // set, and the count of nine below needs the trigger back.
             shell("song.db", "DROP TRIGGER SONG_GROUP_SUMMARY_INSERT; DELETE FROM SONG WHERE ID % 2 = 0");
             start();
         },
         true},
        {"a summary that cannot be built",
         [this] {
             close_db_server();
             // SQLite keeps tables and views in one namespace, so the view blocks a table of that
             // name, and its single column holds no counts.
             shell("song.db", "DROP TABLE SONG_GROUP_SUMMARY; CREATE VIEW SONG_GROUP_SUMMARY AS "
                              "SELECT 1 AS KIND");
             start();
             // Adding songs must still succeed in this state: add() expects all ten to be stored.
             add("e", 10);
         },
         false},
    };
    for (const Step &s : steps) {
        s.change();
        check(s.what);
        if (s.summary_read) {
            EXPECT_EQ(shell("song.db", "SELECT count(*) FROM sqlite_master WHERE name LIKE "
                                       "'SONG_GROUP_%'"),
                      "9")
                << s.what << ": the two tables, two indexes and five triggers";
        }
    }
}
