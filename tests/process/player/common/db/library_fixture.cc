/*
 * library_fixture.cc - the small song library of the page and play queue
 * tests.
 */
#include "library_fixture.h"

#include <ostream>

#include "db_manager.h"
#include "table_song.h"

namespace {

const std::vector<FixtureSong> k_songs = {
    {1, "/tmp/udisk0/Rock/Bob's Song.flac", "Bob's Song.flac", "Bob's Song", "O'Brien",
     "Rock 'n' Roll", "Rock", 1, 2, 0},
    {2, "/tmp/udisk0/Rock/02.flac", "02.flac", "Alpha", "O'Brien", "Rock 'n' Roll", "Rock", 1, 1, 0},
    {3, "/tmp/udisk0/zebra.mp3", "zebra.mp3", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
    {4, "/tmp/udisk0/\xE5\x8D\x8E\xE8\xAF\xAD/\xE6\x9C\x88\xE4\xBA\xAE.flac",
     "\xE6\x9C\x88\xE4\xBA\xAE.flac", "\xE6\x9C\x88\xE4\xBA\xAE" /* U+6708 */,
     "\xE7\x8E\x8B\xE8\x8F\xB2" /* U+738B */, "\xE5\x94\xB1\xE6\xB8\xB8" /* U+5531 */, "Pop", 0,
     3, 0},
    {5, "/tmp/udisk0/\xE5\x8D\x8E\xE8\xAF\xAD/\xE6\x88\x91\xE7\x9A\x84.flac",
     "\xE6\x88\x91\xE7\x9A\x84.flac", "\xE6\x88\x91\xE7\x9A\x84" /* U+6211 */,
     "\xE7\x8E\x8B\xE8\x8F\xB2", "\xE5\x94\xB1\xE6\xB8\xB8", "Pop", 0, 0, 0},
    {6, "/tmp/udisk0/Rock/alpha2.flac", "alpha2.flac", "Alpha", "Zed", "Rock 'n' Roll", nullptr, 2, 1,
     0},
    {7, "/tmp/udisk0/alphabet.wav", "alphabet.wav", "alphabet", nullptr, nullptr, "Rock", 0, 5, 0},
    {8, "/tmp/udisk0/Rock/intro.flac", "intro.flac", "07 Intro", "Zed", "Rock 'n' Roll", nullptr, 0,
     0, 0},
    {9, "/tmp/udisk0/\xC3\x9Cn\xC3\xAF" "code.flac", "\xC3\x9Cn\xC3\xAF" "code.flac" /* U+00DC */,
     nullptr, "Zed", "Single", "Rock", 0, 0, 0},
    {10, "/tmp/udisk0/Live/live.flac", "live.flac", "Live One", "Band", "Live", "Live", 0, 1, 1},
    {11, "/tmp/udisk0/Live/live.flac", "live.flac", "Live Two", "Band", "Live", "Live", 0, 2, 1},
    {12, "/tmp/udisk0/Rock/aaa.flac", "aaa.flac", "Aaa", "O'Brien", "Rock 'n' Roll", "Rock", 1, 0, 0},
};

void print_text(const Text &t, std::ostream *os)
{
    if (t)
        *os << '"' << *t << '"';
    else
        *os << "null";
}

} // namespace

const std::vector<FixtureSong> &fixture_songs()
{
    return k_songs;
}

const FixtureSong &fixture_song(int id)
{
    return k_songs.at(static_cast<size_t>(id - 1));
}

std::string shown_title(const FixtureSong &song)
{
    return song.title ? song.title : song.name;
}

Text text_of(const char *s)
{
    return s ? Text(s) : std::nullopt;
}

void PrintTo(const SongRow &row, std::ostream *os)
{
    *os << "{" << row.id << ", ";
    print_text(row.title, os);
    *os << ", ";
    print_text(row.artist, os);
    *os << "}";
}

void PrintTo(const GroupRow &row, std::ostream *os)
{
    *os << "{" << row.count << ", ";
    print_text(row.name, os);
    *os << "}";
}

std::vector<SongRow> song_rows(const std::vector<int> &ids)
{
    std::vector<SongRow> rows;
    for (int id : ids) {
        const FixtureSong &s = fixture_song(id);
        rows.push_back({id, shown_title(s), text_of(s.artist)});
    }
    return rows;
}

MediaRecord media_of(const FixtureSong &song)
{
    MediaRecord m;
    m.path = text_of(song.path);
    m.name = text_of(song.name);
    m.title = text_of(song.title);
    m.artist = text_of(song.artist);
    m.album = text_of(song.album);
    m.genre = text_of(song.genre);
    m.disc = song.disc;
    m.track = song.track;
    m.is_cue = song.is_cue;
    m.duration = 100 + song.id;
    return m;
}

void LibraryTest::SetUp()
{
    start();
    for (const FixtureSong &s : k_songs)
        media_.push_back(media_of(s));
    auto records = records_of(media_);
    ASSERT_EQ(add_song(records.data(), static_cast<int>(records.size())),
              static_cast<int>(k_songs.size()));
}
