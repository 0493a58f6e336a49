/*
 * cue_parse_test.cc - CUE sheets in every encoding the parser reads, read
 * next to a real FLAC file: the same tracks from every encoding, starts and
 * lengths as cuetools computes them, and the sheets that must be refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box_root.h"
#include "cue_parse.h"
#include "scanner_fixture.h"

namespace {

// Owns plain copies of one parsed track's fields, so it stays usable after the parser's memory is
// released. The defaulted comparison covers every member, which lets a single EXPECT_EQ on two
// vectors check titles, numbers, starts, durations and paths together.
struct Track {
    std::string title, album, performer, genre, path;
    int number, start, duration;

    bool operator==(const Track &) const = default;
};

// GoogleTest finds this operator by the argument's namespace, so it has to stay beside Track;
// without it a mismatch would be printed as raw bytes.
std::ostream &operator<<(std::ostream &os, const Track &t)
{
    return os << t.number << " [" << t.title << "|" << t.album << "|" << t.performer << "|"
              << t.genre << "] " << t.start << "+" << t.duration << " " << t.path;
}

// Building a std::string from a null pointer is undefined, and the marker keeps a field the parser
// left null distinct from an empty one.
std::string text(const char *s)
{
    return s ? s : "(none)";
}

// The default result of -1 is overwritten by whatever cue_open returns; the paths and tracks are
// filled in only when that is 1.
struct Opened {
    int result = -1;
    int track_count = 0;
    std::string audio_path, album;
    std::vector<Track> tracks;
};

/* cue_open and cue_list_to_tracks of one sheet, everything released. */
Opened open_sheet(const std::string &path)
{
    Opened o;
    cue_record_t *records = nullptr;
    char *audio = nullptr;
    char *album = nullptr;
    o.result = cue_open(path.c_str(), &records, &audio, &o.track_count, &album);
    // Any result but 1 ends here, before the output pointers are read, so tests of refused sheets
    // should look at result alone.
    if (o.result != 1)
        return o;
    o.audio_path = audio;
    cue_track_t **tracks = nullptr;
    int n = 0;
    // This call also takes the address of album and may change it, so album is read only
    // afterwards.
    cue_list_to_tracks(records, audio, &tracks, &n, &album);
    o.album = text(album);
    for (int i = 0; i < n; i++) {
        const cue_track_t *t = tracks[i];
        // The strings are copied here because the tracks they come from are freed just below.
        o.tracks.push_back({text(t->title), text(t->album), text(t->performer), text(t->genre),
                            text(t->path), t->number, t->start, t->duration});
    }
    // Tracks and records go back through their own release functions, the track array together
    // with its count, while audio and album are plain allocations for free().
    free_cue_tracks(tracks, n);
    free_cue_records(records);
    free(audio);
    free(album);
    return o;
}

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own box_. Paths
// such as /tmp/udisk0/... are box paths and go to cue_open as they are; code that opens a file
// itself, or hands it to an outside tool, must convert them with box_.path first.
class CueTest : public ::testing::Test {
protected:
    /* A sheet (UTF-8 text) beside a copy of the two-second FLAC. */
    std::string sheet(const std::string &dir, const std::string &body,
                      const std::string &audio_name = "album.flac")
    {
        copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/udisk0/" + dir + "/" + audio_name);
        write_encoded(box_, "/tmp/udisk0/" + dir + "/s.cue", body, "", "");
        return "/tmp/udisk0/" + dir + "/s.cue";
    }

    BoxRoot box_;
};

TEST_F(CueTest, EveryEncodingGivesTheSheetsTracksAsCuetoolsPlacesThem)
{
    for (const SheetCase &c : sheet_cases()) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps one encoding's sheet and audio apart from the next one's.
        std::string dir = "/tmp/udisk0/" + c.name + "/";
        copy_fixture(box_, "flac-44100-16-stereo.flac", dir + "album.flac");
        write_encoded(box_, dir + "album.cue", sheet_text(c.text), c.charset, c.mark);

        Opened o = open_sheet(dir + "album.cue");
        ASSERT_EQ(o.result, 1);
        EXPECT_EQ(o.track_count, 3);
        EXPECT_EQ(o.album, c.text.album);
        std::string audio = dir + "album.flac";
        EXPECT_EQ(o.audio_path, audio);
        const SheetText &s = c.text;
        // Track 2 has a performer of its own, while tracks 1 and 3 are expected to take the
        // sheet's; album and genre come from the sheet for all three.
        std::vector<Track> want = {
            {s.titles[0], s.album, s.performer, s.genre, audio, 1, k_sheet_starts[0],
             k_sheet_durations[0]},
            {s.titles[1], s.album, s.second_performer, s.genre, audio, 2, k_sheet_starts[1],
             k_sheet_durations[1]},
            {s.titles[2], s.album, s.performer, s.genre, audio, 3, k_sheet_starts[2],
             k_sheet_durations[2]},
        };
        EXPECT_EQ(o.tracks, want);

        /* cuetools reads the 8-bit and UTF-8 sheets themselves; for the
         * UTF-16 ones it gets the same sheet in UTF-8. */
        std::string cue_for_tools = box_.path(dir + "album.cue");
        // rfind with position 0 is a prefix test, so it matches both UTF-16LE and UTF-16BE.
        if (c.charset.rfind("UTF-16", 0) == 0) {
            write_encoded(box_, dir + "plain.cue", sheet_text(c.text), "", "");
            cue_for_tools = box_.path(dir + "plain.cue");
        }
        std::vector<int> breaks = cue_breakpoints_ms(cue_for_tools);
        // Breakpoints lie between tracks, so three tracks give two. Stopping here on a mismatch
        // also protects the indexing of breaks in the loop below.
        ASSERT_EQ(breaks.size(), o.tracks.size() - 1);
        // Writing i + 1 < size avoids the unsigned wrap of size() - 1 on an empty list. breaks[0]
        // is the start of track 2 and the end of track 1; the last track has no following break,
        // so its duration is checked only against the table above.
        for (size_t i = 0; i + 1 < o.tracks.size(); i++) {
            EXPECT_EQ(o.tracks[i + 1].start, breaks[i]);
            EXPECT_EQ(o.tracks[i].duration, breaks[i] - o.tracks[i].start);
        }
    }
}

TEST_F(CueTest, LongUtf16SheetIsReadWholeAndBothByteOrdersAgree)
{
    /* 120 tracks with long titles: far beyond 8 KiB of UTF-16. */
    std::string body = "PERFORMER \"P\"\r\nTITLE \"Long\"\r\nFILE \"album.flac\" WAVE\r\n";
    // Each track takes at least 91 UTF-16 units, or 182 bytes, so 120 of them pass 21 KB. The clef
    // lies outside the basic plane and becomes a surrogate pair, which the parser has to join in
    // either byte order.
    for (int i = 1; i <= 120; i++) {
        char line[256];
        // A CUE second has 75 frames, so i % 60 keeps the last field valid. The starts therefore
        // fall back to 0 at tracks 60 and 120; this test compares them only between the two byte
        // orders.
        snprintf(line, sizeof line,
                 "  TRACK %03d AUDIO\r\n    TITLE \"Track %d 𝄞 with a rather long title\"\r\n"
                 "    INDEX 01 00:00:%02d\r\n",
                 i, i, i % 60);
        body += line;
    }
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/udisk0/le/album.flac");
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/udisk0/be/album.flac");
    // The same body is written twice, with the mark FF FE for little endian and FE FF for big
    // endian.
    write_encoded(box_, "/tmp/udisk0/le/a.cue", body, "UTF-16LE", "\xFF\xFE");
    write_encoded(box_, "/tmp/udisk0/be/a.cue", body, "UTF-16BE", "\xFE\xFF");
    Opened le = open_sheet("/tmp/udisk0/le/a.cue");
    Opened be = open_sheet("/tmp/udisk0/be/a.cue");
    ASSERT_EQ(le.result, 1);
    ASSERT_EQ(be.result, 1);
    EXPECT_EQ(le.track_count, 120);
    // An ASSERT rather than an EXPECT, because element 119 is read next.
    ASSERT_EQ(le.tracks.size(), 120u);
    EXPECT_EQ(le.tracks[119].title, "Track 120 𝄞 with a rather long title");
    EXPECT_EQ(le.tracks[119].number, 120);
    ASSERT_EQ(be.tracks.size(), le.tracks.size());
    for (size_t i = 0; i < le.tracks.size(); i++) {
        EXPECT_EQ(be.tracks[i].title, le.tracks[i].title);
        EXPECT_EQ(be.tracks[i].start, le.tracks[i].start);
    }
}

TEST_F(CueTest, ValuesDefaultsAndLengths)
{
    /* A quoted value holds blanks and keywords; a tab-indented TRACK is a
     * track; track 2 has no title; the last track starts past the end of
     * the file; the sheet names no performer or album, so the audio file's
     * tags fill them. */
    std::string body = "REM COMMENT \"made by hand\"\n"
                       "FILE \"album.flac\" FLAC\n"
                       "\tTRACK 01 AUDIO\n"
                       "\t\tTITLE \"REMIX 2020 TRACK INDEX\"\n"
                       "\t\tINDEX 01 00:00:00\n"
                       "\tTRACK 02 AUDIO\n"
                       "\t\tINDEX 01 00:01:00\n"
                       "\tTRACK 03 AUDIO\n"
                       "\t\tTITLE Unquoted words\n"
                       "\t\tINDEX 01 00:05:00\n";
    Opened o = open_sheet(sheet("plain", body));
    ASSERT_EQ(o.result, 1);
    EXPECT_EQ(o.track_count, 3);
    std::string audio = "/tmp/udisk0/plain/album.flac";
    EXPECT_EQ(o.album, "Test Album");
    // Times are minutes, seconds and frames: 00:01:00 is 1000 ms, and track 2 lasts 5000 - 1000 =
    // 4000 ms. Track 3 starts at 5 s in a two-second file, so its length is 0 rather than
    // negative. The missing title becomes the track number, a dot and the audio file's name, and
    // an unquoted title ends at its first blank.
    std::vector<Track> want = {
        {"REMIX 2020 TRACK INDEX", "Test Album", "Test Artist", "Rock", audio, 1, 0, 1000},
        {"2.album.flac", "Test Album", "Test Artist", "Rock", audio, 2, 1000, 4000},
        {"Unquoted", "Test Album", "Test Artist", "Rock", audio, 3, 5000, 0},
    };
    EXPECT_EQ(o.tracks, want);
}

// The sheet says Album.FLAC while the disk holds Album.flac, and the opened path must carry the
// spelling on disk.
TEST_F(CueTest, ExtensionInOtherLetterCaseIsFound)
{
    std::string body = "FILE \"Album.FLAC\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    Opened o = open_sheet(sheet("case", body, "Album.flac"));
    ASSERT_EQ(o.result, 1);
    EXPECT_EQ(o.audio_path, "/tmp/udisk0/case/Album.flac");

    std::string mixed = "/tmp/udisk0/case/Album.FlAc";
    // The function is given a writable, NUL-terminated buffer, which a std::string's c_str() would
    // not be.
    std::vector<char> buf(mixed.begin(), mixed.end());
    buf.push_back('\0');
    EXPECT_EQ(find_correct_audio_file(buf.data()), 0);
    std::string missing = "/tmp/udisk0/case/none.flac";
    std::vector<char> none(missing.begin(), missing.end());
    none.push_back('\0');
    // A missing file and a null pointer return 0 just like a match, so callers can't learn from
    // the result whether a file was found.
    EXPECT_EQ(find_correct_audio_file(none.data()), 0);
    EXPECT_EQ(find_correct_audio_file(nullptr), 0);
}

TEST_F(CueTest, SheetsThatAreRefused)
{
    // Both absolute names below lead to this real FLAC, once by its box_.path form and once by its
    // box path, so those sheets can't be refused merely for a missing file.
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/udisk0/etc/passwd");
    struct Case {
        const char *why;
        std::string body;
    } cases[] = {
        {"climbs out of its folder",
         "FILE \"../../etc/passwd\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
        {"absolute", "FILE \"" + box_.path("/tmp/udisk0/etc/passwd") +
                         "\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
        {"absolute box path",
         "FILE \"/tmp/udisk0/etc/passwd\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
        {"only a data file", "FILE \"album.flac\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
        {"type in small letters", "FILE \"album.flac\" wave\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
        {"bare REM", "REM\nFILE \"album.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
        {"INDEX without a time", "FILE \"album.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01\n"},
        {"no INDEX for the first track", "FILE \"album.flac\" WAVE\nTRACK 01 AUDIO\n"},
        {"audio file missing", "FILE \"gone.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
        {"empty", ""},
        {"two bytes", "\xFF\xFE"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // sheet() puts album.flac into every numbered folder, so a refusal comes from the sheet's
        // text; the gone.flac case fails because it names another file.
        Opened o = open_sheet(sheet("refused" + std::to_string(n++), c.body));
        EXPECT_EQ(o.result, -1);
    }
    cue_record_t *records = nullptr;
    char *audio = nullptr;
    char *album = nullptr;
    int count = 0;
    // A sheet that doesn't exist gives the same -1 as one that is refused.
    EXPECT_EQ(cue_open("/tmp/udisk0/nothing.cue", &records, &audio, &count, &album), -1);
}

// FILE must be the first word after any blanks, which rules out PROFILE and REM FILE, and a known
// type must follow the name. Two dots are refused only as a whole path part: "..x.flac" and
// "x..flac" pass, "sub/.." does not.
TEST_F(CueTest, FileLines)
{
    struct Case {
        const char *line;
        int accepted;
        const char *name;
    } cases[] = {
        {"FILE \"a b.flac\" WAVE", 1, "a b.flac"},
        {"  FILE a.mp3 MP3\r\n", 1, "a.mp3"},
        {"\tFILE \"a.aiff\" AIFF", 1, "a.aiff"},
        {"FILE \"sub/x.flac\" FLAC", 1, "sub/x.flac"},
        {"FILE \"..x.flac\" WAVE", 1, "..x.flac"},
        {"FILE \"x..flac\" WAVE", 1, "x..flac"},
        {"FILE \"../x.flac\" WAVE", 0, nullptr},
        {"FILE \"sub/../../x.flac\" WAVE", 0, nullptr},
        {"FILE \"sub/..\" WAVE", 0, nullptr},
        {"FILE \"/etc/passwd\" WAVE", 0, nullptr},
        {"FILE \"\" WAVE", 0, nullptr},
        {"FILE \"a.bin\" MOTOROLA", 0, nullptr},
        {"FILE \"a.flac\"", 0, nullptr},
        {"PROFILE \"a.flac\" WAVE", 0, nullptr},
        {"REM FILE \"a.flac\" WAVE", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        char *name = nullptr;
        EXPECT_EQ(handle_file(c.line, &name), c.accepted);
        if (c.name) {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        }
        // An accepted name belongs to the caller. The pointer starts as null, so freeing it after
        // a refused line is harmless as long as handle_file left it alone.
        free(name);
    }
}

// Three fields are minutes, seconds and frames, and a fourth in front adds hours. 03:30:45 is 210
// s plus 45/75 s, hence 210600; 74 frames are 986.67 ms, cut to 986. Empty fields count as 0, so
// "::" is 0. 40000 minutes would be 2400000000 ms, more than an int holds, and gives -1.
TEST(CueTime, Milliseconds)
{
    struct Case {
        const char *time;
        int ms;
    } cases[] = {
        {"03:30:45", 210600},  {"00:00:00", 0},     {"00:00:74", 986},   {"01:00:00:00", 3600000},
        {"00:01:02:03", 62040}, {"::", 0},           {"99:59:74", 5999986}, {"1:2", -1},
        {"1:2:3:4:5", -1},     {"a:b:c", -1},       {"01:-2:00", -1},    {"9999999999:00:00", -1},
        {"40000:00:00", -1},   {"", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cue_time_to_ms(c.time), c.ms) << c.time;
    EXPECT_EQ(cue_time_to_ms(nullptr), -1);
}

TEST_F(CueTest, ParsersOfASheetThatMayNotHaveOpened)
{
    std::string path = sheet("p", "FILE \"album.flac\" FLAC\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    cue_record_t *records = nullptr;
    int count = 0;
    char *album = nullptr;
    // A null FILE pointer returns 0 and leaves records null, so the result of a failed fopen can
    // be passed straight in.
    EXPECT_EQ(cue_parse_text_if_open(nullptr, 0, &records, &count, &album), 0);
    EXPECT_EQ(cue_parse_utf16_if_open(nullptr, 2, &records, &count, &album), 0);
    EXPECT_EQ(records, nullptr);
    // fopen runs in the test itself and needs the converted path, unlike cue_open, which takes the
    // box path.
    FILE *f = fopen(box_.path(path).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cue_parse_text_if_open(f, 0, &records, &count, &album), 1);
    fclose(f);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(records->file, "album.flac");

    cue_record_t other{};
    // The copied name is an allocation of its own: other.file is freed below separately from the
    // records it came from.
    EXPECT_EQ(cue_copy_file_name(&other, records), 0);
    EXPECT_STREQ(other.file, "album.flac");
    cue_record_t none{};
    EXPECT_EQ(cue_copy_file_name(&other, &none), 0);
    EXPECT_STREQ(other.file, "") << "a record without a name gives an empty one";
    EXPECT_EQ(cue_copy_file_name(nullptr, records), -1);
    free(other.file);
    free_cue_records(records);
    free(album);
}

// The two helpers follow different rules. A track line may be indented with spaces but not with a
// tab, and yields -1 when no number is read. A title line needs only the word TITLE somewhere, so
// PERFORMER "TITLE" counts as well.
TEST(CueLines, TrackAndTitleLines)
{
    struct {
        const char *line;
        int track;
        int title;
    } cases[] = {
        {"TRACK 01 AUDIO", 1, 0},  {"  TRACK 12 AUDIO", 12, 0}, {"\tTRACK 01 AUDIO", -1, 0},
        {"TRACK AUDIO", -1, 0},    {"TRACK", -1, 0},            {"REM TRACK 3", -1, 0},
        {"  TITLE \"A\"", -1, 1},  {"TITLE", -1, 1},            {"   ", -1, 0},
        {"", -1, 0},               {"PERFORMER \"TITLE\"", -1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cue_track_number_of_line(c.line), c.track) << '"' << c.line << '"';
        EXPECT_EQ(cue_is_title_line(c.line), c.title) << '"' << c.line << '"';
    }
    EXPECT_EQ(cue_track_number_of_line(nullptr), -1);
    EXPECT_EQ(cue_is_title_line(nullptr), 0);
}

// The number of parts is the number of backslashes plus one. The third case holds three
// backslashes and gives four parts, with empty ones at the start and the end; an empty text is
// still one empty part, whereas null gives none.
TEST(CueLines, PathsSplitAtBackslashes)
{
    struct {
        const char *text;
        std::vector<std::string> parts;
    } cases[] = {
        {"C:\\Music\\a.flac", {"C:", "Music", "a.flac"}},
        {"a.flac", {"a.flac"}},
        {"\\x\\\\", {"", "x", "", ""}},
        {"", {""}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cue_count_path_parts(c.text), static_cast<int>(c.parts.size())) << c.text;
        char **parts = nullptr;
        int n = cue_split_path(c.text, &parts);
        // The count and the split have to agree, and n must be right before it bounds the loop and
        // the release of the parts.
        ASSERT_EQ(n, static_cast<int>(c.parts.size())) << c.text;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(parts[i], c.parts[static_cast<size_t>(i)]) << c.text;
        free_cue_path_parts(parts, n);
    }
    char **parts = nullptr;
    EXPECT_EQ(cue_count_path_parts(nullptr), 0);
    EXPECT_EQ(cue_split_path(nullptr, &parts), 0);
    EXPECT_EQ(parts, nullptr);
}

TEST(CueTextList, FirstAppendGetAndClear)
{
    audio_cue_node_t *head = init_audio_cue_list();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(audio_cue_list_get(head, 1), nullptr);
    EXPECT_EQ(audio_cue_list_append(head, "b"), 0);
    EXPECT_EQ(audio_cue_list_append(head, "c"), 0);
    // Set after two appends, "a" goes in front of "b" and "c" instead of replacing "b".
    EXPECT_EQ(audio_cue_list_set_first(head, "a"), 0);
    const char *expected[] = {"a", "b", "c"};
    for (int i = 1; i <= 3; i++) {
        // Positions start at 1; 0 and anything past the end give null, as the checks after the
        // loop show.
        audio_cue_node_t *node = audio_cue_list_get(head, i);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->text, expected[i - 1]);
    }
    EXPECT_EQ(audio_cue_list_get(head, 0), nullptr);
    EXPECT_EQ(audio_cue_list_get(head, 4), nullptr);
    print_audio_cue_list(head);
    // Clearing drops the entries but keeps the head usable: the next append lands at position 1
    // again. The head itself is released only by free_audio_cue_list.
    audio_cue_list_clear(head);
    EXPECT_EQ(audio_cue_list_get(head, 1), nullptr);
    EXPECT_EQ(audio_cue_list_append(head, "again"), 0);
    EXPECT_STREQ(audio_cue_list_get(head, 1)->text, "again");
    free_audio_cue_list(head);
    EXPECT_EQ(audio_cue_list_append(nullptr, "x"), -1);
    EXPECT_EQ(audio_cue_list_set_first(nullptr, "x"), -1);
}

} // namespace
