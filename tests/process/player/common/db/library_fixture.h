/*
 * library_fixture.h - a small song library stored through add_song for the
 * page and play queue tests: names with quotes, Han and accented letters,
 * songs without title, artist, album or genre, discs and track numbers 0,
 * two tracks of one CUE sheet sharing their file, equal sort codes.
 *
 * No pinyin dictionary is installed, so Han names sort by code point
 * (before every Latin letter, after numbers and accented Latin).
 */
#ifndef TQ58_TEST_LIBRARY_FIXTURE_H
#define TQ58_TEST_LIBRARY_FIXTURE_H

#include <optional>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "link_items.h"

struct FixtureSong {
    int id; /* SONG.ID: songs are stored in this order */
    const char *path, *name, *title, *artist, *album, *genre;
    int disc, track, is_cue;
};

/* The songs, by ID (fixture_songs()[id - 1]). */
const std::vector<FixtureSong> &fixture_songs();
const FixtureSong &fixture_song(int id);
/* What a page shows for a song: the title, else the file name. */
std::string shown_title(const FixtureSong &song);

using Text = std::optional<std::string>;
Text text_of(const char *s);

/* A page row reduced to comparable values. */
struct SongRow {
    int id;
    Text title, artist;
    bool operator==(const SongRow &) const = default;
};
struct GroupRow {
    int count;
    Text name;
    bool operator==(const GroupRow &) const = default;
};
void PrintTo(const SongRow &row, std::ostream *os);
void PrintTo(const GroupRow &row, std::ostream *os);

/* The rows a song page should show for these song IDs. */
std::vector<SongRow> song_rows(const std::vector<int> &ids);

/* Reads pages of `limit` rows from offset 0 until a short page, then
 * checks that the offset past the end gives nothing. fill(items, limit,
 * offset, &n) is one page call; the texts are released. */
template <typename Item, typename Row, typename Fill, typename ToRow>
std::vector<Row> walk_pages(int limit, Fill fill, ToRow to_row, void (*release)(Item *, int))
{
    std::vector<Row> rows;
    std::vector<Item> items(static_cast<size_t>(limit));
    for (int offset = 0;; offset += limit) {
        int n = -1;
        EXPECT_EQ(fill(items.data(), limit, offset, &n), 0);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, limit);
        for (int i = 0; i < n; i++)
            rows.push_back(to_row(items[static_cast<size_t>(i)]));
        release(items.data(), n);
        if (n < limit || n <= 0)
            break;
    }
    int n = -1;
    fill(items.data(), limit, static_cast<int>(rows.size()), &n);
    EXPECT_EQ(n, 0) << "past the end";
    return rows;
}

class LibraryTest : public DbTest {
protected:
    /* Opens the databases and stores the fixture songs. */
    void SetUp() override;
    std::vector<MediaRecord> media_; /* the fixture songs' media records */
};

/* A media record of a fixture song (texts copied). */
MediaRecord media_of(const FixtureSong &song);

#endif
