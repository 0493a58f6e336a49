/*
 * link_pages_test.cc - the phone's library pages: every page kind walked
 * to its end in pages of several sizes gives each row once, in order; the
 * queue and favourite pages show library rows for files the library holds
 * and offset IDs for the others; failures give empty pages.
 */
#include <cstring>
#include <functional>

#include <sqlite3.h>

#include "db_manager.h"
#include "library_fixture.h"
#include "link_pages.h"
#include "table_custom_playlist.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"

namespace {

using SongPage = std::function<int(link_song_item_t *, int, int, int *)>;
using GroupPage = std::function<int(link_group_item_t *, int, int, int *)>;

SongRow song_row(const link_song_item_t &item)
{
    return {item.id, text_of(item.title), text_of(item.artist)};
}

GroupRow group_row(const link_group_item_t &item)
{
    return {item.count, text_of(item.name)};
}

SongRow queue_row(const link_queue_item_t &item)
{
    EXPECT_EQ(item.flag, item.song_id);
    return {item.song_id, text_of(item.title), text_of(item.artist)};
}

SongRow playlist_row(const link_playlist_song_item_t &item)
{
    EXPECT_EQ(item.song_id, item.id);
    return {item.id, text_of(item.title), text_of(item.artist)};
}

std::vector<SongRow> walk_songs(const SongPage &page, int limit)
{
    return walk_pages<link_song_item_t, SongRow>(limit, page, song_row, free_link_song_items);
}

std::vector<SongRow> walk_queue(int list, int id_offset, int limit)
{
    return walk_pages<link_queue_item_t, SongRow>(
        limit,
        [&](link_queue_item_t *items, int l, int o, int *n) {
            return linker_get_play_list_song(items, l, o, n, list, id_offset);
        },
        queue_row, free_link_queue_items);
}

std::vector<SongRow> walk_favourites(int limit)
{
    return walk_pages<link_playlist_song_item_t, SongRow>(
        limit,
        [](link_playlist_song_item_t *items, int l, int o, int *n) {
            int rc = linker_get_song_by_my_love(items, l, o, n);
            for (int i = 0; i < *n; i++) {
                EXPECT_EQ(items[i].path, nullptr);
                EXPECT_EQ(items[i].track + items[i].is_cue + items[i].is_sacd, 0);
            }
            return rc;
        },
        playlist_row, free_link_playlist_song_items);
}

const int k_limits[] = {1, 4, 6, 100};

} // namespace

class LinkPagesTest : public LibraryTest {};

TEST_F(LinkPagesTest, SongPagesGiveEveryRowOnceInOrder)
{
    const char *const quoted = "O'Brien";
    const char *const han = "\xE7\x8E\x8B\xE8\x8F\xB2";
    const char *const han_album = "\xE5\x94\xB1\xE6\xB8\xB8";
    struct Case {
        const char *what;
        SongPage page;
        std::vector<int> ids;
    } cases[] = {
        /* numbers, accented Latin, Han by code point, then letters; equal
         * codes (Alpha, Alpha, alphabet; Live One, Live Two) by ID */
        {"all", linker_get_all_song, {8, 9, 5, 4, 12, 2, 6, 7, 1, 10, 11, 3}},
        {"artist with a quote",
         [&](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_artist(i, l, o, n, quoted); },
         {12, 2, 1}},
        {"Han artist",
         [&](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_artist(i, l, o, n, han); },
         {5, 4}},
        {"no artist",
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_artist(i, l, o, n, nullptr); },
         {7, 3}},
        /* disc 1 (track 0 last), disc 2, then disc 0 */
        {"album",
         [](link_song_item_t *i, int l, int o, int *n) {
             return linker_get_song_by_album(i, l, o, n, "Rock 'n' Roll");
         },
         {2, 1, 12, 6, 8}},
        {"Han album, track 0 last",
         [&](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_album(i, l, o, n, han_album); },
         {4, 5}},
        {"no album",
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_album(i, l, o, n, nullptr); },
         {7, 3}},
        {"CUE tracks of one file",
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_album(i, l, o, n, "Live"); },
         {10, 11}},
        {"genre",
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_style(i, l, o, n, "Rock"); },
         {9, 12, 2, 7, 1}},
        {"no genre",
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_style(i, l, o, n, nullptr); },
         {8, 6, 3}},
        {"unknown name",
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_style(i, l, o, n, "Jazz"); },
         {}},
        {"name that is SQL",
         [](link_song_item_t *i, int l, int o, int *n) {
             return linker_get_song_by_artist(i, l, o, n, "x' OR '1'='1");
         },
         {}},
    };
    for (const Case &c : cases)
        for (int limit : k_limits)
            EXPECT_EQ(walk_songs(c.page, limit), song_rows(c.ids)) << c.what << ", pages of " << limit;
}

TEST_F(LinkPagesTest, GroupPagesCountEachTagOnceWithTheMissingOneLast)
{
    const std::string han_artist = "\xE7\x8E\x8B\xE8\x8F\xB2";
    const std::string han_album = "\xE5\x94\xB1\xE6\xB8\xB8";
    struct Case {
        const char *what;
        GroupPage page;
        int total;
        std::vector<GroupRow> rows;
    } cases[] = {
        {"artists", linker_get_artist, get_artist_count(),
         {{2, han_artist}, {2, "Band"}, {3, "O'Brien"}, {3, "Zed"}, {2, std::nullopt}}},
        {"albums", linker_get_album, get_album_count(),
         {{2, han_album}, {2, "Live"}, {5, "Rock 'n' Roll"}, {1, "Single"}, {2, std::nullopt}}},
        {"genres", linker_get_style, get_style_count(),
         {{2, "Live"}, {2, "Pop"}, {5, "Rock"}, {3, std::nullopt}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.total, static_cast<int>(c.rows.size())) << c.what;
        for (int limit : k_limits)
            EXPECT_EQ((walk_pages<link_group_item_t, GroupRow>(limit, c.page, group_row,
                                                               free_link_group_items)),
                      c.rows)
                << c.what << ", pages of " << limit;
    }
}

TEST_F(LinkPagesTest, QueuePageShowsLibraryRowsAndOffsetIdsForOtherFiles)
{
    /* A folder listing: a library file, a CUE track of a library file (its
     * sheet's other track is in the library too), a sub-folder, a file the
     * library does not hold (without title), the same library file again. */
    std::string dir_path = "/tmp/udisk0/Live/sub";
    std::string out_path = "/tmp/udisk0/Live/bonus's.flac";
    file_data_t entries[5] = {};
    entries[0].path = const_cast<char *>(fixture_song(3).path);
    entries[0].name = const_cast<char *>(fixture_song(3).name);
    entries[1].path = const_cast<char *>(fixture_song(11).path);
    entries[1].name = const_cast<char *>("Live Two");
    entries[1].title = const_cast<char *>("Live Two");
    entries[1].is_cue = 1;
    entries[1].track = 2;
    entries[2].path = dir_path.data();
    entries[2].name = const_cast<char *>("sub");
    entries[2].is_dir = 1;
    entries[3].path = out_path.data();
    entries[3].name = const_cast<char *>("bonus's.flac");
    entries[3].artist = const_cast<char *>("Guest");
    entries[4] = entries[0];
    create_playlist_server(LIST_NOW_PLAYING, "");
    ASSERT_EQ(folder_song_add_playlist_server(LIST_NOW_PLAYING, "/tmp/udisk0/Live/", entries, 5), 0);

    /* List IDs 1..4 (the folder took a position, not a row): the entry of
     * the file outside the library shows its list ID plus the offset. */
    std::vector<SongRow> expected = {
        {3, "zebra.mp3", std::nullopt},
        {11, "Live Two", "Band"},
        {3 + LINK_ID_OFFSET_FOLDER, "bonus's.flac", "Guest"},
        {3, "zebra.mp3", std::nullopt},
    };
    for (int limit : k_limits)
        EXPECT_EQ(walk_queue(LIST_NOW_PLAYING, LINK_ID_OFFSET_FOLDER, limit), expected)
            << "pages of " << limit;

    /* Lists 1 and 2 can be named; any other number reads list 0. */
    EXPECT_EQ(walk_queue(7, LINK_ID_OFFSET_FOLDER, 6), expected);
    create_playlist_song_table(2);
    EXPECT_TRUE(walk_queue(2, 0, 6).empty());
}

TEST_F(LinkPagesTest, EveryTrackOfASheetInTheQueueShowsItsOwnSong)
{
    /* The album fill copies both tracks of live.flac; each entry names its
     * own track, not one item per song of the file. */
    create_playlist_server(LIST_NOW_PLAYING, "");
    ASSERT_EQ(album_song_add_playlist_server(LIST_NOW_PLAYING, "Live"), 0);
    EXPECT_EQ(walk_queue(LIST_NOW_PLAYING, 0, 6), song_rows({10, 11}));
    EXPECT_EQ(get_list_song_count(LIST_NOW_PLAYING), 2);
}

TEST_F(LinkPagesTest, FavouritesPageGoesNewestFirst)
{
    ASSERT_EQ(create_my_love_table(), 0);
    MediaRecord outside;
    outside.path = "/tmp/udisk1/it's gone.flac";
    outside.name = "it's gone.flac";
    outside.artist = "Nobody";
    std::vector<MediaRecord> favourites = {media_[0], media_[2], outside, media_[10]};
    auto records = records_of(favourites);
    ASSERT_EQ(add_my_love(records.data(), 4), 4);

    std::vector<SongRow> expected = {
        {11, "Live Two", "Band"},
        {3 + LINK_ID_OFFSET_MY_LOVE, "it's gone.flac", "Nobody"},
        {3, "zebra.mp3", std::nullopt},
        {1, "Bob's Song", "O'Brien"},
    };
    for (int limit : k_limits)
        EXPECT_EQ(walk_favourites(limit), expected) << "pages of " << limit;
}

TEST_F(LinkPagesTest, CustomPlaylistPageListsOnePlaylist)
{
    ASSERT_EQ(create_custom_playlist_table(), 0);
    auto records = records_of(media_);
    ASSERT_EQ(add_song_to_custom_playlist(4, &records[2], 3), 3); /* songs 3, 4, 5 */
    ASSERT_EQ(add_song_to_custom_playlist(5, &records[0], 1), 1);
    /* Newest file first; equal file times by the newest row. */
    shell("song.db", "UPDATE CUSTOM_PLAYLIST SET ADD_TIME = 100 WHERE PATH = '" +
                         std::string(fixture_song(4).path) + "'");

    std::vector<link_playlist_song_item_t> items(6);
    int n = -1;
    EXPECT_EQ(linker_get_song_by_custom_playlist(items.data(), 6, 0, 4, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(items[0].title, fixture_song(4).title);
    EXPECT_STREQ(items[0].path, fixture_song(4).path);
    EXPECT_EQ(items[0].track, 3);
    EXPECT_STREQ(items[1].title, fixture_song(5).title);
    EXPECT_STREQ(items[2].title, "zebra.mp3");
    EXPECT_EQ(items[2].artist, nullptr);
    free_link_playlist_song_items(items.data(), n);

    EXPECT_EQ(linker_get_song_by_custom_playlist(items.data(), 6, 3, 4, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(linker_get_song_by_custom_playlist(items.data(), 6, 0, 9, &n), 0);
    EXPECT_EQ(n, 0);
    drop_custom_playlist_table();
    EXPECT_EQ(linker_get_song_by_custom_playlist(items.data(), 6, 0, 4, &n), -1);
    EXPECT_EQ(n, 0);
}

TEST_F(LinkPagesTest, FailedOrEmptyPagesWriteNothing)
{
    link_song_item_t songs[2] = {{77, nullptr, nullptr}, {78, nullptr, nullptr}};
    link_queue_item_t queue[2] = {{77, 77, nullptr, nullptr}, {78, 78, nullptr, nullptr}};
    int n = -1;

    /* No list table: the query fails, still 0 with nothing written. */
    EXPECT_EQ(linker_get_play_list_song(queue, 2, 0, &n, LIST_NOW_PLAYING, 0), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(queue[0].song_id, 77);
    EXPECT_EQ(linker_get_song_by_my_love(nullptr, 2, 0, &n), 0);
    EXPECT_EQ(n, 0);
    n = -1;
    EXPECT_EQ(linker_get_all_song(songs, 0, 0, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(linker_get_all_song(songs, 2, 12, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(songs[0].id, 77);
    /* A negative offset reads from the start. */
    EXPECT_EQ(linker_get_all_song(songs, 1, -5, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(songs[0].id, 8);
    free_link_song_items(songs, n);

    drop_song_table();
    link_group_item_t groups[2] = {};
    EXPECT_EQ(linker_get_artist(groups, 2, 0, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(linker_get_song_by_album(songs, 2, 0, &n, "Live"), 0);
    EXPECT_EQ(n, 0);
}

TEST_F(LinkPagesTest, NameAndArtistByIdReplaceTheItemsTexts)
{
    link_song_item_t items[3] = {{1, strdup("old"), strdup("old")}, {3, nullptr, nullptr},
                                 {99, strdup("gone"), nullptr}};
    EXPECT_EQ(linker_get_song_name_artist_by_id(items, 3), 0);
    EXPECT_STREQ(items[0].title, "Bob's Song.flac");
    EXPECT_STREQ(items[0].artist, "O'Brien");
    EXPECT_STREQ(items[1].title, "zebra.mp3");
    EXPECT_EQ(items[1].artist, nullptr);
    EXPECT_EQ(items[2].title, nullptr);
    free_link_song_items(items, 3);
}

namespace {

/* The query plan lines of every statement that op runs on song.db. */
std::vector<std::string> plans_of(const std::function<void()> &op)
{
    std::vector<std::string> statements;
    /* The pages read on song.db's second connection, the fills on the
     * main one: both are traced. */
    get_song_count();
    std::vector<sqlite3 *> dbs = {g_db.handle[DB_SONG]};
    if (sqlite3 *reader = db_song_reader_handle())
        dbs.push_back(reader);
    for (sqlite3 *db : dbs)
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void *ctx, void *stmt, void *) {
                std::string sql = sqlite3_sql(static_cast<sqlite3_stmt *>(stmt));
                if ((sql.rfind("SELECT", 0) == 0 || sql.rfind("INSERT", 0) == 0) &&
                    sql.find("SONG_GROUP_ORDER") == std::string::npos)
                    static_cast<std::vector<std::string> *>(ctx)->push_back(sql);
                return 0;
            },
            &statements);
    op();
    for (sqlite3 *db : dbs)
        sqlite3_trace_v2(db, 0, nullptr, nullptr);
    std::vector<std::string> lines;
    for (const std::string &sql : statements) {
        SqliteStmt plan = db_prepare(DB_SONG, ("EXPLAIN QUERY PLAN " + sql).c_str());
        while (plan && sqlite3_step(plan.get()) == SQLITE_ROW)
            lines.push_back(reinterpret_cast<const char *>(sqlite3_column_text(plan.get(), 3)));
    }
    return lines;
}

} // namespace

/* Pages and the fills of one tag read the library in their order from an
 * index: none reads or sorts the whole table, whatever its size. */
TEST_F(LinkPagesTest, PagesAndFillsReadTheLibraryInIndexOrder)
{
    auto songs = [](int (*page)(link_song_item_t *, int, int, int *, const char *), const char *name) {
        return [page, name] {
            link_song_item_t items[6];
            int n = 0;
            page(items, 6, 0, &n, name);
            free_link_song_items(items, n);
        };
    };
    auto groups = [](int (*page)(link_group_item_t *, int, int, int *)) {
        return [page] {
            link_group_item_t items[6];
            int n = 0;
            page(items, 6, 0, &n);
            free_link_group_items(items, n);
        };
    };
    struct Case {
        const char *what;
        std::function<void()> op;
        const char *index;
    } cases[] = {
        {"all songs",
         [] {
             link_song_item_t items[6];
             int n = 0;
             linker_get_all_song(items, 6, 0, &n);
             free_link_song_items(items, n);
         },
         "SONG_TITLE_ORDER_IDX"},
        /* The group pages read the per-group summary. */
        {"artists", groups(linker_get_artist), "SONG_GROUP_SUMMARY_POS_IDX"},
        {"albums", groups(linker_get_album), "SONG_GROUP_SUMMARY_POS_IDX"},
        {"genres", groups(linker_get_style), "SONG_GROUP_SUMMARY_POS_IDX"},
        {"artist", songs(linker_get_song_by_artist, "Zed"), "SONG_ARTIST_SONGS_IDX"},
        {"no artist", songs(linker_get_song_by_artist, nullptr), "SONG_ARTIST_SONGS_IDX"},
        {"album", songs(linker_get_song_by_album, "Live"), "SONG_ALBUM_SONGS_IDX"},
        {"genre", songs(linker_get_song_by_style, "Rock"), "SONG_GENRE_SONGS_IDX"},

        {"fill artist", [] { artist_song_add_playlist_server(0, "Zed"); }, "SONG_ARTIST_SONGS_IDX"},
        {"fill album", [] { album_song_add_playlist_server(0, nullptr); }, "SONG_ALBUM_SONGS_IDX"},
        {"fill genre", [] { style_song_add_playlist_server(0, "Pop"); }, "SONG_GENRE_SONGS_IDX"},
    };
    create_playlist_server(LIST_NOW_PLAYING, "");
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &line : plans_of(c.op))
            joined += line + "\n";
        EXPECT_NE(joined.find(c.index), std::string::npos) << c.what << ":\n" << joined;
        EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << c.what << ":\n" << joined;
    }

    /* The queue page skips its offset on the list's ID index and looks up
     * only its own rows' files. */
    link_queue_item_t queue[6];
    int n = 0;
    std::vector<std::string> plan =
        plans_of([&] { linker_get_play_list_song(queue, 6, 3, &n, LIST_NOW_PLAYING, 0); });
    free_link_queue_items(queue, n);
    std::string joined;
    for (const std::string &line : plan)
        joined += line + "\n";
    EXPECT_NE(joined.find("LIST_SONG_0 USING COVERING INDEX LIST_SONG_0_ID_IDX"), std::string::npos)
        << joined;
    EXPECT_NE(joined.find("SONG USING INDEX SONG_PATH_IDX (PATH=?)"), std::string::npos) << joined;
}

namespace {

/* Every page of every kind, walked in pages of 1 and of 6 rows, as one
 * text per kind and size. */
std::vector<std::string> every_page()
{
    std::vector<std::string> out;
    auto add = [&](const std::string &what, const std::vector<SongRow> &rows) {
        std::string text = what + ":";
        for (const SongRow &r : rows)
            text += " " + std::to_string(r.id) + "|" + r.title.value_or("(null)") + "|" +
                    r.artist.value_or("(null)");
        out.push_back(text);
    };
    auto by = [](int (*page)(link_song_item_t *, int, int, int *, const char *), const Text &name) {
        return [page, name](link_song_item_t *items, int l, int o, int *n) {
            return page(items, l, o, n, name ? name->c_str() : nullptr);
        };
    };
    for (int limit : {1, 6}) {
        const std::string size = " by " + std::to_string(limit);
        add("all" + size, walk_songs(linker_get_all_song, limit));
        struct Groups {
            const char *what;
            GroupPage groups;
            int (*songs)(link_song_item_t *, int, int, int *, const char *);
        } kinds[] = {{"artist", linker_get_artist, linker_get_song_by_artist},
                     {"album", linker_get_album, linker_get_song_by_album},
                     {"genre", linker_get_style, linker_get_song_by_style}};
        for (const Groups &k : kinds) {
            std::vector<GroupRow> groups = walk_pages<link_group_item_t, GroupRow>(
                limit, k.groups, group_row, free_link_group_items);
            std::string text = std::string(k.what) + "s" + size + ":";
            for (const GroupRow &g : groups) {
                text += " " + std::to_string(g.count) + "|" + g.name.value_or("(null)");
                add(std::string(k.what) + " " + g.name.value_or("(null)") + size,
                    walk_songs(by(k.songs, g.name), limit));
            }
            out.push_back(text);
        }
        add("now playing" + size, walk_queue(LIST_NOW_PLAYING, 0, limit));
        add("favourites" + size, walk_favourites(limit));
        std::vector<link_playlist_song_item_t> items(static_cast<size_t>(limit));
        std::string custom = "custom" + size + ":";
        for (int offset = 0;; offset += limit) {
            int n = 0;
            linker_get_song_by_custom_playlist(items.data(), limit, offset, 4, &n);
            for (int i = 0; i < n; i++)
                custom += " " + std::to_string(items[i].id) + "|" + text_of(items[i].title).value_or("-");
            free_link_playlist_song_items(items.data(), n);
            if (n < limit)
                break;
        }
        out.push_back(custom);
    }
    return out;
}

} // namespace

/* Deep pages start from places remembered on an earlier page; they show
 * byte for byte what the plain offset query shows, also after another
 * connection inserted, deleted or stored the library again. */
TEST_F(LinkPagesTest, DeepPagesShowWhatThePlainQueryShows)
{
    /* More songs, with equal titles (equal codes), without title and without
     * tags, for places that fall inside runs of equal codes; albums with
     * discs, tracks 0 and runs of equal tracks, and one ("Album 2") with a
     * track too large for the album key, which is paged by offset. */
    std::vector<MediaRecord> more;
    for (int i = 0; i < 60; i++) {
        MediaRecord m;
        m.path = "/tmp/udisk0/More/" + std::to_string(i) + ".flac";
        m.name = std::to_string(i % 7) + " more.flac";
        if (i % 5 != 0)
            m.title = "Title " + std::to_string(i % 4);
        if (i % 6 != 0)
            m.artist = "Artist " + std::to_string(i % 3);
        if (i % 4 != 0)
            m.genre = "Genre " + std::to_string(i % 2);
        if (i % 10 != 3)
            m.album = "Album " + std::to_string(i % 3);
        m.disc = i % 4 == 1 ? i % 3 : 0;
        m.track = i == 20 ? 600000 : i % 9;
        more.push_back(m);
    }
    auto records = records_of(more);
    ASSERT_EQ(add_song(records.data(), static_cast<int>(records.size())), 60);
    create_playlist_server(LIST_NOW_PLAYING, "");
    ASSERT_EQ(all_song_add_playlist_server(LIST_NOW_PLAYING), 0);
    ASSERT_EQ(create_my_love_table(), 0);
    ASSERT_EQ(add_my_love(records.data(), 40), 40);
    ASSERT_EQ(create_custom_playlist_table(), 0);
    ASSERT_EQ(add_song_to_custom_playlist(4, records.data(), 30), 30);

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_file("song.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    const char *const changes[] = {
        nullptr,
        /* inserts before, among and after the remembered places */
        "INSERT INTO SONG (PATH, NAME, TITLE, ARTIST, GENRE, ALBUM, DISC, TRACK, TITLE_CODE, NAME_CODE) "
        "SELECT PATH || '.x', NAME, TITLE, ARTIST, GENRE, ALBUM, DISC, TRACK, TITLE_CODE, NAME_CODE FROM SONG "
        "WHERE ID % 3 = 0; INSERT INTO LIST_SONG_0 (PATH, NAME) VALUES ('/tmp/x.flac', 'x'); "
        "INSERT INTO MY_LOVE (PATH, NAME) SELECT PATH, NAME FROM SONG WHERE ID % 4 = 0; "
        "UPDATE CUSTOM_PLAYLIST SET ADD_TIME = ID % 4",
        /* deletes */
        "DELETE FROM SONG WHERE ID % 5 = 1; DELETE FROM LIST_SONG_0 WHERE ID % 3 = 2; "
        "DELETE FROM MY_LOVE WHERE ID % 2 = 0; DELETE FROM CUSTOM_PLAYLIST WHERE ID % 5 = 0",
        /* a playlist entry without time, which sorts after every other */
        "UPDATE CUSTOM_PLAYLIST SET ADD_TIME = NULL WHERE ID % 7 = 0",
        /* the library stored again, as a rescan does */
        "BEGIN; CREATE TEMP TABLE KEEP AS SELECT * FROM SONG; DELETE FROM SONG; "
        "INSERT INTO SONG SELECT * FROM KEEP ORDER BY random(); DROP TABLE KEEP; COMMIT",
    };
    for (const char *change : changes) {
        if (change) {
            ASSERT_EQ(sqlite3_exec(other, change, nullptr, nullptr, nullptr), SQLITE_OK) << change;
        }
        link_pages_anchor_step(3);
        std::vector<std::string> keyed = every_page();
        link_pages_anchor_step(0);
        std::vector<std::string> plain = every_page();
        EXPECT_EQ(keyed, plain) << (change ? change : "as stored");
    }
    sqlite3_close(other);
    link_pages_anchor_step(64);
}

/* A deep page from a remembered place reads along the same indexes: the
 * rest of the anchor's run by ID, then the rows past it, and sorts
 * nothing. */
TEST_F(LinkPagesTest, DeepPagesReadTheirIndexesFromTheirPlace)
{
    create_playlist_server(LIST_NOW_PLAYING, "");
    ASSERT_EQ(all_song_add_playlist_server(LIST_NOW_PLAYING), 0);
    ASSERT_EQ(create_custom_playlist_table(), 0);
    auto records = records_of(media_);
    ASSERT_EQ(add_song_to_custom_playlist(4, records.data(), static_cast<int>(records.size())),
              static_cast<int>(records.size()));
    link_pages_anchor_step(2);
    struct Case {
        const char *what;
        std::function<void()> op;
        const char *index;
        bool sorts_its_rows = false; /* the page's own rows, after the join */
    } cases[] = {
        {"all songs",
         [] {
             link_song_item_t items[2];
             int n = 0;
             linker_get_all_song(items, 2, 5, &n);
             free_link_song_items(items, n);
         },
         "SONG_TITLE_ORDER_IDX (<expr>=? AND rowid>?)"},
        {"genre",
         [] {
             link_song_item_t items[2];
             int n = 0;
             linker_get_song_by_style(items, 2, 4, &n, "Rock");
             free_link_song_items(items, n);
         },
         "SONG_GENRE_SONGS_IDX (GENRE=? AND <expr>=? AND rowid>?)"},
        {"album",
         [] {
             link_song_item_t items[2];
             int n = 0;
             linker_get_song_by_album(items, 2, 4, &n, "Rock 'n' Roll");
             free_link_song_items(items, n);
         },
         "SONG_ALBUM_KEY_IDX (ALBUM=? AND <expr>=? AND rowid>?)"},
        {"now playing",
         [] {
             link_queue_item_t items[2];
             int n = 0;
             linker_get_play_list_song(items, 2, 5, &n, LIST_NOW_PLAYING, 0);
             free_link_queue_items(items, n);
         },
         "LIST_SONG_0 USING COVERING INDEX LIST_SONG_0_ID_IDX (ID>?)", true},
        {"custom playlist",
         [] {
             link_playlist_song_item_t items[2];
             int n = 0;
             linker_get_song_by_custom_playlist(items, 2, 5, 4, &n);
             free_link_playlist_song_items(items, n);
         },
         "CUSTOM_PLAYLIST_ORDER_IDX (PLAYLIST_ID=? AND ADD_TIME=? AND rowid<?)"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &line : plans_of(c.op))
            joined += line + "\n";
        EXPECT_NE(joined.find(c.index), std::string::npos) << c.what << ":\n" << joined;
        if (!c.sorts_its_rows) {
            EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << c.what << ":\n" << joined;
        }
    }
    link_pages_anchor_step(64);
}
