/*
 * table_list_song_test.cc - the play queues: each fill of the now-playing
 * list in the order of its library page, the folder fill's batches, the
 * random order, the lookups after deletions, and the registry.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "db_manager.h"
#include "library_fixture.h"
#include "link_pages.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"

namespace {

/* The sequencer's way of starting a new now-playing list. */
void new_now_playing_list()
{
    // Both drops return 0 when there is nothing to drop, so this also works as the first call in a
    // test. The new table numbers its rows from 1 again, which the tests rely on when they name
    // entries by ID.
    drop_list_song_table(LIST_NOW_PLAYING);
    drop_playlist_server(LIST_NOW_PLAYING);
    create_playlist_server(LIST_NOW_PLAYING, "");
}

// Reads the queue through linker_get_play_list_song, page after page, and returns the song ids in
// the order the phone gets them.
std::vector<int> queue_ids(int list)
{
    return walk_pages<link_queue_item_t, int>(
        6,
        [list](link_queue_item_t *items, int l, int o, int *n) {
            return linker_get_play_list_song(items, l, o, n, list, 0);
        },
        [](const link_queue_item_t &item) { return item.song_id; }, free_link_queue_items);
}

// The same walk over a library page. The page function is a parameter, so one helper serves the
// artist, album, genre and full listings.
std::vector<int> page_ids(const std::function<int(link_song_item_t *, int, int, int *)> &page)
{
    return walk_pages<link_song_item_t, int>(
        6, page, [](const link_song_item_t &item) { return item.id; }, free_link_song_items);
}

/* An owned list entry, released at scope end. */
struct Msg {
    // Zeroed memory leaves all text pointers null, so an entry that no read has filled can be
    // released too. A copy of Msg would share the pointer and release it twice; hand on m.msg
    // instead.
    Msg() : msg(static_cast<list_song_msg_t *>(calloc(1, sizeof(list_song_msg_t)))) {}
    ~Msg() { free_list_song_msg(msg); }
    list_song_msg_t *operator->() const { return msg; }
    list_song_msg_t *msg;
};

// Building a std::string from a null pointer is undefined, so null becomes a visible text that two
// sides can be compared by.
std::string str(const char *s)
{
    return s ? s : "(null)";
}

/* A folder listing with its texts. */
struct Listing {
    explicit Listing(int n)
    {
        // The entries point into these strings. Three texts are added per entry, so the reserved 3
        // * n is exact and the vector does not reallocate; if it did, short strings, which live
        // inside the string object, would move and leave the pointers dangling.
        texts.reserve(static_cast<size_t>(3 * n));
        for (int k = 0; k < n; k++) {
            file_data_t e{};
            char name[32];
            // The apostrophe in each name, as in 009's.flac, makes the fill cope with quotes in
            // both path and name.
            snprintf(name, sizeof name, "%03d's.flac", k);
            texts.push_back(std::string("/tmp/udisk0/f/") + name);
            e.path = texts.back().data();
            texts.push_back(name);
            e.name = texts.back().data();
            texts.push_back("Title " + std::to_string(k));
            // Odd entries have a title and even ones none, so both cases are mixed within a batch.
            e.title = k % 2 ? texts.back().data() : nullptr;
            e.artist = const_cast<char *>("A'rtist");
            e.is_dir = is_dir(k);
            // The fields follow from k so that a test can work them out. Entry 9 is a file (9 % 7
            // is 2) with track 9, no cue flag (9 % 5 is 4), the sacd flag (9 % 9 is 0), offset
            // 9000 and duration 3009.
            e.track = k % 20;
            e.is_cue = k % 5 == 0;
            e.is_sacd = k % 9 == 0;
            e.offset = k * 1000;
            e.duration = 3000 + k;
            entries.push_back(e);
        }
    }
    // Folders are entries 3, 10, 17 and so on, which are positions 4, 11, 18 when counted from 1.
    static bool is_dir(int k) { return k % 7 == 3; }
    /* Positions (1-based) of the file entries up to and including last. */
    static std::vector<int> file_positions(int last)
    {
        // For last = 5 the result is 1, 2, 3, 5, as position 4 is a folder; for last = 0 it is
        // empty.
        std::vector<int> out;
        for (int p = 1; p <= last; p++)
            if (!is_dir(p - 1))
                out.push_back(p);
        return out;
    }
    // Owns the path, name and title texts of the entries, so it must live as long as they do and
    // must not be changed after the constructor.
    std::vector<std::string> texts;
    std::vector<file_data_t> entries;
};

/* The shell's output lines as numbers. */
std::vector<int> numbers(const std::string &column_values)
{
    // Empty input gives an empty list. A line that does not start with a number counts as 0, as
    // atoi has it.
    std::vector<int> out;
    size_t start = 0;
    while (start < column_values.size()) {
        size_t end = column_values.find('\n', start);
        // The last line has no newline after it; its end is the end of the text, and start then
        // passes the size and ends the loop.
        if (end == std::string::npos)
            end = column_values.size();
        out.push_back(atoi(column_values.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return out;
}

} // namespace

// Adds a direct look at the stored rows to the library fixture.
class PlayQueueTest : public LibraryTest {
protected:
    // Reads POS_ID from the table in row order with the shell, so the result does not depend on
    // the lookup functions that these tests check.
    std::vector<int> stored_pos_ids(int list)
    {
        return numbers(shell("song.db", "SELECT POS_ID FROM LIST_SONG_" + std::to_string(list) +
                                                   " ORDER BY ID"));
    }
};

TEST_F(PlayQueueTest, EachFillHoldsItsSourceInTheOrderOfItsPage)
{
    using Page = std::function<int(link_song_item_t *, int, int, int *)>;
    // One source of songs: the fill that queues it, the library page that shows it, the source
    // type stored with the rows, and the song ids expected from both, in order. Add a case here to
    // cover another fill.
    struct Case {
        const char *what;
        std::function<int()> fill;
        Page page;
        int type;
        std::vector<int> ids;
    } cases[] = {
        {"all", [] { return all_song_add_playlist_server(0); }, linker_get_all_song, LIST_SOURCE_ALL,
         {8, 9, 5, 4, 12, 2, 6, 7, 1, 10, 11, 3}},
        {"artist with a quote", [] { return artist_song_add_playlist_server(0, "O'Brien"); },
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_artist(i, l, o, n, "O'Brien"); },
         LIST_SOURCE_ARTIST, {12, 2, 1}},
        {"no artist", [] { return artist_song_add_playlist_server(0, nullptr); },
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_artist(i, l, o, n, nullptr); },
         LIST_SOURCE_ARTIST, {7, 3}},
        {"album", [] { return album_song_add_playlist_server(0, "Rock 'n' Roll"); },
         [](link_song_item_t *i, int l, int o, int *n) {
             return linker_get_song_by_album(i, l, o, n, "Rock 'n' Roll");
         },
         LIST_SOURCE_ALBUM, {2, 1, 12, 6, 8}},
        {"no album", [] { return album_song_add_playlist_server(0, nullptr); },
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_album(i, l, o, n, nullptr); },
         LIST_SOURCE_ALBUM, {7, 3}},
        {"genre", [] { return style_song_add_playlist_server(0, "Rock"); },
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_style(i, l, o, n, "Rock"); },
         LIST_SOURCE_GENRE, {9, 12, 2, 7, 1}},
        {"no genre", [] { return style_song_add_playlist_server(0, nullptr); },
         [](link_song_item_t *i, int l, int o, int *n) { return linker_get_song_by_style(i, l, o, n, nullptr); },
         LIST_SOURCE_GENRE, {8, 6, 3}},
        {"nobody's", [] { return artist_song_add_playlist_server(0, "x' OR '1'='1"); },
         [](link_song_item_t *i, int l, int o, int *n) {
             return linker_get_song_by_artist(i, l, o, n, "x' OR '1'='1");
         },
         LIST_SOURCE_ARTIST, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a new list the rows of the case before would stay in front and the IDs would not
        // start at 1.
        new_now_playing_list();
        // A source without songs is no failure: the last case, whose artist name would match
        // everyone if pasted into SQL, also returns 0 and leaves the list empty.
        ASSERT_EQ(c.fill(), 0);
        ASSERT_EQ(get_list_song_count(0), static_cast<int>(c.ids.size()));
        /* The phone's n-th row is entry n. */
        EXPECT_EQ(page_ids(c.page), c.ids);
        // Page and queue are both held against the same ids, so a changed sort order in just one
        // of them fails here.
        EXPECT_EQ(queue_ids(0), c.ids);
        // Entry by entry, the stored copy must carry the tags of the library song. In the "album"
        // case i = 2 is song 12, stored as entry 3.
        for (size_t i = 0; i < c.ids.size(); i++) {
            const FixtureSong &s = fixture_song(c.ids[i]);
            int id = static_cast<int>(i) + 1; /* a fresh list counts from 1 */
            Msg m;
            ASSERT_EQ(get_list_song_msg_by_id(m.msg, 0, id), 0);
            EXPECT_EQ(m->id, id);
            EXPECT_EQ(str(m->path), s.path);
            EXPECT_EQ(str(m->name), s.name);
            EXPECT_EQ(str(m->title), shown_title(s)); /* no title: the name */
            EXPECT_EQ(str(m->artist), str(s.artist));
            EXPECT_EQ(str(m->album), str(s.album));
            EXPECT_EQ(str(m->genre), str(s.genre));
            EXPECT_EQ(m->disc, s.disc);
            EXPECT_EQ(m->track, s.track);
            EXPECT_EQ(m->is_cue, s.is_cue);
            // The expected duration follows from the song id, 112 for song 12, so tags taken from
            // a neighbouring song would show.
            EXPECT_EQ(m->duration, 100 + s.id);
            // These three have no value after a library fill. POS_ID in particular stays empty, so
            // position lookups find nothing in such a list.
            EXPECT_EQ(m->list_id + m->pos_id + m->offset, 0);
            EXPECT_EQ(get_song_type_by_list_idx(0, id), c.type);
        }
    }
}

TEST_F(PlayQueueTest, FavouritesFillPutsTheNewestFirstAndKeepsMissingTitles)
{
    // Made here without a title and not taken from media_; the fill has to queue it all the same.
    MediaRecord outside;
    outside.path = "/tmp/udisk1/gone.flac";
    outside.name = "gone.flac";
    std::vector<MediaRecord> favourites = {media_[2], media_[0], outside};
    auto records = records_of(favourites);
    // The order of adding gives the MY_LOVE IDs: song 3 gets 1, song 1 gets 2 and the outside
    // record 3.
    ASSERT_EQ(add_my_love(records.data(), 3), 3);

    new_now_playing_list();
    ASSERT_EQ(my_love_song_add_playlist_server(0), 0);
    // The fill runs backwards through those IDs and keeps them as POS_ID, so entry 1 has POS_ID 3.
    // quote() tells a stored NULL title from a text and doubles the apostrophe in Bob's; a missing
    // title is not replaced by the file name here.
    EXPECT_EQ(shell("song.db", "SELECT ID, POS_ID, PATH, quote(TITLE), SONG_TYPE FROM LIST_SONG_0"),
              "1|3|/tmp/udisk1/gone.flac|NULL|6\n"
              "2|2|/tmp/udisk0/Rock/Bob's Song.flac|'Bob''s Song'|6\n"
              "3|1|/tmp/udisk0/zebra.mp3|NULL|6");
    /* A favourite's MY_LOVE ID finds its entry and back. */
    EXPECT_EQ(get_list_song_idx(0, 3), 1);
    EXPECT_EQ(get_song_id_by_list_idx(0, 1), 3);
}

TEST_F(PlayQueueTest, FolderFillStoresTheFilesOfTheListingInBatches)
{
    // 450 entries need two full batches and a partial one, so the leftover entries after the last
    // full batch are covered as well.
    Listing listing(450);
    new_now_playing_list();
    ASSERT_EQ(folder_song_add_playlist_server(0, "/tmp/udisk0/f/", listing.entries.data(), 450), 0);
    /* Sub-folders take a position but give no row. */
    EXPECT_EQ(stored_pos_ids(0), Listing::file_positions(450));

    // Positions count from 1, so position 10 is listing entry 9. As the folder at position 4 has
    // no row, this is the ninth row: row ID and position drift apart with each folder.
    int id = get_list_song_idx(0, 10); /* entry 9 */
    ASSERT_GT(id, 0);
    Msg m;
    ASSERT_EQ(get_list_song_msg_by_id(m.msg, 0, id), 0);
    EXPECT_EQ(m->pos_id, 10);
    EXPECT_EQ(str(m->path), "/tmp/udisk0/f/009's.flac");
    EXPECT_EQ(str(m->name), "009's.flac");
    EXPECT_EQ(str(m->title), "Title 9");
    EXPECT_EQ(str(m->artist), "A'rtist");
    EXPECT_EQ(m->album, nullptr);
    EXPECT_EQ(m->track, 9);
    // The listing's is_sacd is stored as is_iso, and 9 % 9 is 0.
    EXPECT_EQ(m->is_iso, 1);
    EXPECT_EQ(m->offset, 9000);
    EXPECT_EQ(m->duration, 3009);
    EXPECT_EQ(m->disc + m->add_time + m->list_id, 0);
    EXPECT_EQ(get_song_type_by_list_idx(0, id), LIST_SOURCE_FOLDER);
    EXPECT_EQ(get_list_song_idx(0, 4), 0) << "a folder's position has no entry";

    /* A write that fails part-way: the batches before it stay, its own is
     * undone. 200, 200 and 50 entries. */
    struct Case {
        int fail_at;   /* position whose insert fails */
        int kept_upto; /* last position stored */
    } cases[] = {{420, 400}, {201, 200}, {150, 0}};
    // Position 420 is in the third batch, so the first 400 stay. 201 opens the second batch, so
    // 200 stay. 150 is in the first, so nothing stays. None of the three is a folder position; a
    // folder gives no insert, and the trigger would not fire.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_at);
        // Dropping the table also drops the trigger of the previous round, so the same trigger
        // name can be used again.
        new_now_playing_list();
        ASSERT_EQ(exec_sql(("CREATE TRIGGER fail AFTER INSERT ON LIST_SONG_0 WHEN NEW.POS_ID = " +
                            std::to_string(c.fail_at) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                               .c_str(),
                           DB_SONG, nullptr, nullptr),
                  0);
        // The fill returns -1 even when earlier batches were stored, so after a failure the list
        // may hold part of the folder.
        EXPECT_EQ(folder_song_add_playlist_server(0, "/tmp/udisk0/f/", listing.entries.data(), 450), -1);
        EXPECT_EQ(stored_pos_ids(0), Listing::file_positions(c.kept_upto));
    }
}

TEST_F(PlayQueueTest, FolderFillRefusesAnEmptyListingAndMakesTheLibraryTable)
{
    // Three entries are all files, since the first folder would be the fourth.
    Listing listing(3);
    new_now_playing_list();
    // A zero count and a null listing are refused separately, and neither leaves a row.
    EXPECT_EQ(folder_song_add_playlist_server(0, "/x/", listing.entries.data(), 0), -1);
    EXPECT_EQ(folder_song_add_playlist_server(0, "/x/", nullptr, 3), -1);
    EXPECT_EQ(get_list_song_count(0), 0);

    drop_song_table();
    // The folder path may be null. The fill also creates the library table when it is missing,
    // which the next check confirms.
    EXPECT_EQ(folder_song_add_playlist_server(0, nullptr, listing.entries.data(), 3), 0);
    EXPECT_EQ(db_table_exists("SONG", DB_SONG), 1);
    EXPECT_EQ(stored_pos_ids(0), (std::vector<int>{1, 2, 3}));
    /* Two fills of one listing: a position names the later entry. */
    EXPECT_EQ(folder_song_add_playlist_server(0, nullptr, listing.entries.data(), 3), 0);
    // The second fill adds rows 4 to 6, so position 2 is in rows 2 and 5, and the lookup returns
    // the later one.
    EXPECT_EQ(get_list_song_idx(0, 2), 5);
}

TEST_F(PlayQueueTest, RandomOrderIsTheSwapRuleWithTheCurrentEntryFirst)
{
    new_now_playing_list();
    ASSERT_EQ(all_song_add_playlist_server(0), 0);
    // The gap makes sure that the order is drawn from the IDs in the list and not from the numbers
    // 1 to n.
    delete_list_song(0, 5);
    std::vector<int> ids = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12};

    /* The order drawn for a seed: for i = 1 .. n-1 swap i with a draw
     * modulo n. */
    auto drawn = [&](unsigned seed) {
        // The C++ standard fixes the output of mt19937 for a given seed, so the test can work out
        // the order on its own. The 11 ids take exactly 10 draws; one draw more or less in the
        // fill would change the rest of the order.
        std::mt19937 gen(seed);
        std::vector<int> v = ids;
        for (size_t i = 1; i < v.size(); i++)
            std::swap(v[i], v[gen() % v.size()]);
        return v;
    };
    // Starts with an empty random list, as rows would otherwise pile up, and sets the seed just
    // before the fill. Without a new seed the second build would carry on with the generator where
    // the first one stopped.
    auto build = [&](unsigned seed, int current) {
        drop_playlist_server(LIST_RANDOM);
        create_playlist_server(LIST_RANDOM, "");
        set_random_list_seed(seed);
        return curlist_to_random_playlist_server(0, current);
    };

    std::vector<int> expected = drawn(42);
    auto current = std::find(expected.begin(), expected.end(), 9);
    // The current entry trades places with the first one and the others stay where they were
    // drawn; it is not a shift of the whole list.
    std::swap(*current, expected[0]);
    ASSERT_EQ(build(42, 9), 0);
    EXPECT_EQ(stored_pos_ids(LIST_RANDOM), expected);
    // A random entry holds a list 0 ID in POS_ID and no path or source type of its own. Song
    // details have to be looked up in list 0 with that ID.
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM LIST_SONG_3 WHERE PATH IS NOT NULL OR "
                               "SONG_TYPE IS NOT NULL"),
              "0");
    ASSERT_EQ(build(42, 9), 0);
    EXPECT_EQ(stored_pos_ids(LIST_RANDOM), expected) << "the same seed draws the same order";
    /* The sequencer walks it by list 0 IDs. */
    EXPECT_EQ(get_list_song_idx(LIST_RANDOM, expected[3]), 4);
    // Row IDs count from 1 and the vector from 0, so expected[3] is entry 4, in both directions.
    EXPECT_EQ(get_song_id_by_list_idx(LIST_RANDOM, 4), expected[3]);
    EXPECT_EQ(shell("song.db", "SELECT name FROM sqlite_master WHERE tbl_name = 'LIST_SONG_3' AND "
                               "type = 'index'"),
              "LIST_SONG_3_POS_IDX");

    /* An ID that list 0 does not hold moves nothing. */
    ASSERT_EQ(build(7, 5), 0);
    // 5 was deleted from list 0, so the drawn order stays without the final swap.
    EXPECT_EQ(stored_pos_ids(LIST_RANDOM), drawn(7));
    ASSERT_EQ(build(8, 1), 0);
    std::vector<int> other = stored_pos_ids(LIST_RANDOM);
    EXPECT_EQ(other[0], 1);
    // Sorted, the list must equal ids again: nothing lost, nothing repeated, and the deleted 5 not
    // brought back.
    std::sort(other.begin(), other.end());
    EXPECT_EQ(other, ids);

    /* One entry: itself. None: nothing, and -1. */
    new_now_playing_list();
    ASSERT_EQ(album_song_add_playlist_server(0, "Single"), 0);
    // With one entry the swap loop does not run. 0 is no entry ID, so there is no current entry to
    // move either.
    ASSERT_EQ(build(1, 0), 0);
    EXPECT_EQ(stored_pos_ids(LIST_RANDOM), std::vector<int>{1});
    new_now_playing_list();
    EXPECT_EQ(build(1, 0), -1);
    EXPECT_EQ(get_list_song_count(LIST_RANDOM), 0);
}

TEST_F(PlayQueueTest, LookupsAfterDeletions)
{
    new_now_playing_list();
    ASSERT_EQ(all_song_add_playlist_server(0), 0); /* 12 entries, songs 8, 9, 5, ... */
    delete_list_song(0, 2);
    delete_list_song(0, 5);
    // Deleting an ID that is not there changes nothing; the count below is 10, from 12 less two.
    delete_list_song(0, 99);

    /* Positions close up over the deleted entries. */
    EXPECT_EQ(get_idx_in_table_row_num(0, 1), 1);
    // The IDs left up to 6 are 1, 3, 4 and 6, so entry 6 is the fourth row. A deleted ID gives 0,
    // which is no row number because rows count from 1.
    EXPECT_EQ(get_idx_in_table_row_num(0, 6), 4);
    EXPECT_EQ(get_idx_in_table_row_num(0, 12), 10);
    EXPECT_EQ(get_idx_in_table_row_num(0, 2), 0);
    EXPECT_EQ(get_list_song_count(0), 10);
    EXPECT_EQ(check_list_song_exist_by_id(0, 2), 0);
    EXPECT_EQ(check_list_song_exist_by_id(0, 3), 1);
    // The highest ID is not the number of entries: 12 against 10 after the deletions.
    EXPECT_EQ(check_max_song_id_by_list_id(0), 12);
    EXPECT_EQ(check_min_song_id_by_list_id(0), 1);
    delete_list_song(0, 1);
    EXPECT_EQ(check_min_song_id_by_list_id(0), 3);

    /* Readers stop at their capacity. */
    int out[12];
    // The marker value shows if a reader writes past the capacity it was given.
    std::fill(std::begin(out), std::end(out), -7);
    EXPECT_EQ(get_list_song_ids(0, out, 4), 4);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{3, 4, 6, 7, -7}));
    // With room for 12, the return value is the number of entries found: nine, now that entry 1 is
    // gone too.
    EXPECT_EQ(get_list_song_ids(0, out, 12), 9);
    // Three entries after skipping two: of 3, 4, 6, 7, 8 the first two are left out.
    EXPECT_EQ(get_list_song_ids_page(0, out, 3, 2), 3);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{6, 7, 8}));

    /* Entry 3 holds song 5. */
    EXPECT_EQ(get_song_type_by_list_idx(0, 3), LIST_SOURCE_ALL);
    // A missing entry in an existing list gives 0, while a missing list gives -1 further down.
    EXPECT_EQ(get_song_type_by_list_idx(0, 2), 0);
    EXPECT_EQ(get_song_id_by_list_idx(0, 3), 0) << "POS_ID NULL";
    EXPECT_EQ(get_list_song_idx(0, 1), 0);

    const std::string path = fixture_song(5).path;
    char buf[64];
    memset(buf, 'x', sizeof buf);
    // A buffer of exactly the path's length has no room for the closing zero byte. The call then
    // fails and leaves the buffer alone instead of cutting the path short; one byte more is
    // enough.
    EXPECT_EQ(get_song_path_by_list_idx(0, 3, buf, static_cast<int>(path.size())), -1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(get_song_path_by_list_idx(0, 3, buf, static_cast<int>(path.size()) + 1), 0);
    EXPECT_EQ(buf, path);
    EXPECT_EQ(get_song_path_by_list_idx(0, 2, buf, sizeof buf), -1);

    Msg m;
    // A missing entry returns 0 just like a found one and leaves the message as it was. Callers
    // have to look at the contents, such as the id, to tell the two apart.
    m->title = strdup("kept until read");
    EXPECT_EQ(get_list_song_msg_by_id(m.msg, 0, 2), 0) << "no entry";
    EXPECT_STREQ(m->title, "kept until read");
    // Song 3 comes last in the library order and is therefore entry 12. It has no title and shows
    // its file name, but artist and genre stay null.
    EXPECT_EQ(get_list_song_msg_by_id(m.msg, 0, 12), 0); /* song 3: no tags */
    EXPECT_EQ(m->id, 12);
    EXPECT_STREQ(m->title, "zebra.mp3");
    EXPECT_EQ(m->artist, nullptr);
    EXPECT_EQ(m->genre, nullptr);
    free_list_song_msg(nullptr);

    /* A list that does not exist. */
    EXPECT_EQ(get_list_song_count(5), 0);
    // Without the table, counts, limits and row numbers give 0, just as for an empty list, while
    // type, path and message lookups report an error.
    EXPECT_EQ(check_max_song_id_by_list_id(5), 0);
    EXPECT_EQ(check_min_song_id_by_list_id(5), 0);
    EXPECT_EQ(get_idx_in_table_row_num(5, 1), 0);
    EXPECT_EQ(get_song_type_by_list_idx(5, 1), -1);
    EXPECT_EQ(get_list_song_ids(5, out, 12), 0);
    EXPECT_EQ(get_song_path_by_list_idx(5, 1, buf, sizeof buf), -1);
    EXPECT_NE(get_list_song_msg_by_id(m.msg, 5, 1), 0);
    EXPECT_EQ(delete_play_list(5), -1);
    // Deletes all entries of an existing list; the same call on the missing list 5 fails.
    EXPECT_EQ(delete_play_list(0), 0);
    EXPECT_EQ(get_list_song_count(0), 0);
}

TEST_F(PlayQueueTest, ListsAreCreatedRegisteredAndDropped)
{
    EXPECT_EQ(db_table_exists("PLAY_LIST", DB_SONG), 0);
    EXPECT_EQ(drop_playlist_server(0), 0) << "no registry: nothing to do";
    EXPECT_EQ(drop_list_song_table(0), 0) << "a missing list is logged, not an error";

    // The apostrophe has to reach the registry unchanged, as the SELECT below shows.
    EXPECT_EQ(create_playlist_server(0, "now's"), 0);
    EXPECT_EQ(create_playlist_server(3, "random"), 0);
    EXPECT_EQ(shell("song.db", "SELECT LIST_ID, LIST_NAME FROM PLAY_LIST"), "0|now's")
        << "only a new registry gets a row";
    EXPECT_EQ(get_table_column_count("LIST_SONG_0"), 18);
    EXPECT_EQ(shell("song.db", "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                               "'LIST_SONG_0' ORDER BY name"),
              "LIST_SONG_0_ID_IDX\nLIST_SONG_0_POS_IDX");
    // List 3 has no index on ID, only the one on POS_ID, which serves the search for a list 0 ID.
    EXPECT_EQ(shell("song.db", "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                               "'LIST_SONG_3'"),
              "LIST_SONG_3_POS_IDX");
    // Creating a song table that already exists is an error here, so a list has to be dropped
    // before it is made anew.
    EXPECT_EQ(create_playlist_song_table(3), -1);

    // The name is stored as text: the SONG table still exists below.
    EXPECT_EQ(add_playlist(9, "x'); DROP TABLE SONG; --"), 0);
    // Lists 0 and 9; list 3 has a song table but no registry row.
    EXPECT_EQ(get_playlist_count(), 2);
    EXPECT_EQ(delete_playlist(9), 0);
    EXPECT_EQ(get_playlist_count(), 1);
    EXPECT_EQ(db_table_exists("SONG", DB_SONG), 1);

    // Dropping a list removes its song table along with its registry row. It also works for list
    // 3, which has no such row.
    EXPECT_EQ(drop_playlist_server(0), 0);
    EXPECT_EQ(drop_playlist_server(3), 0);
    EXPECT_EQ(db_table_exists("LIST_SONG_0", DB_SONG) + db_table_exists("LIST_SONG_3", DB_SONG), 0);
    EXPECT_EQ(get_playlist_count(), 0);
    EXPECT_STREQ(playlist_table_name(), "PLAY_LIST");

    /* Each thread has its own name buffer. */
    const char *mine = list_song_table_name(3);
    // The name is copied inside the thread, because that thread's buffer does not outlive it.
    std::string theirs;
    std::thread([&] { theirs = list_song_table_name(12); }).join();
    EXPECT_STREQ(mine, "LIST_SONG_3");
    EXPECT_EQ(theirs, "LIST_SONG_12");
}
