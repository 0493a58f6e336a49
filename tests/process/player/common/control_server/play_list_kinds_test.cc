/*
 * play_list_kinds_test.cc - the phone's "0100" requests with real playback:
 * each list kind rebuilds the now-playing list from its selection (all
 * songs, an artist, an album, a genre, the favourites, a folder) or keeps
 * the current one, and plays the row the phone chose, checked by what the
 * analogue output played first; a folder plays only under a mount root.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "play_order.h"
#include "play_test_util.h"
#include "player_output.h"
#include "table_list_song.h"

namespace {

using PlayKinds = PlayTest;

struct Kind {
    const char *what;
    int kind;
    const char *name;
    int index;
    int song; /* 1-based in the library below */
    size_t list_length;
};

class PlayKind : public PlayKinds, public ::testing::WithParamInterface<Kind> {};

TEST_P(PlayKind, BuildsTheListAndPlaysTheChosenRow)
{
    const Kind &k = GetParam();
    std::vector<std::string> files = songs(4);
    /* Titles sort as the files; song 4 has no tags but its title. */
    store({{files[0], "A one", "Ann", "First", "Jazz"},
           {files[1], "B two", "Bob", "Second", "Rock"},
           {files[2], "C three", "Ann", "First", "Rock"},
           {files[3], "D four"}});
    love({files[1], files[3]});
    set_list({{files[3]}, {files[2]}});
    play_request(k.index, k.kind, k.name);
    EXPECT_EQ(get_play_type(), k.kind) << k.what;
    EXPECT_EQ(get_list_song_count(LIST_NOW_PLAYING), static_cast<int>(k.list_length)) << k.what;
    EXPECT_EQ(get_music_idx(), k.index + 1) << k.what;
    ASSERT_TRUE(played());
    EXPECT_EQ(starts_with(files[static_cast<size_t>(k.song - 1)]), "") << k.what;
    /* The phone and the panel were told what plays. */
    std::vector<std::string> ui = ui_texts();
    ASSERT_FALSE(ui.empty());
    EXPECT_EQ(ui[0].substr(0, 4), "a202");
    EXPECT_NE(ui[0].find("\"playerflag\":" + std::to_string(k.kind) + ","), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlayKind,
    ::testing::Values(Kind{"the current list", 0, "", 1, 3, 2},
                      Kind{"all songs", 1, "", 2, 3, 4},
                      Kind{"an artist", 2, "Ann", 1, 3, 2},
                      Kind{"the songs without artist", 2, "unknown_artist", 0, 4, 1},
                      Kind{"an album", 3, "Second", 0, 2, 1},
                      Kind{"a genre", 10, "Rock", 1, 3, 2},
                      Kind{"the favourites, newest first", 6, "", 0, 4, 2}));

TEST_F(PlayKinds, AKindWithoutItsNamePlaysNothing)
{
    set_list({{songs(1)[0]}});
    for (int kind : {2, 3, 10})
        play_request(0, kind);
    EXPECT_TRUE(log_has("artist is NULL, do not to play song\n"));
    EXPECT_TRUE(log_has("album is NULL, do not to play song\n"));
    EXPECT_TRUE(log_has("style is NULL, do not to play song\n"));
    EXPECT_EQ(get_music_idx(), 0);
    EXPECT_EQ(get_list_song_count(LIST_NOW_PLAYING), 1);
}

TEST_F(PlayKinds, FolderPlaysItsRowUnderAMountRootOnly)
{
    box_.mkdir("/tmp/udisk0/Music/Sub");
    const std::string b = tone("/tmp/udisk0/Music/b.flac", 700, 0.5);
    tone("/tmp/udisk0/Music/a.flac", 500, 0.5);
    /* Row 0 is the folder Sub, then a.flac, then b.flac. */
    play_request(2, 4, "/tmp/udisk0/Music");
    EXPECT_EQ(get_list_source(), 4);
    ASSERT_TRUE(played());
    EXPECT_EQ(starts_with(b), "");
    EXPECT_EQ(get_song_id_by_list_idx(LIST_NOW_PLAYING, get_music_idx()), 3);

    /* Outside the mount roots (also through a link from inside one), a
     * missing folder and an over-long one: nothing plays and the list is
     * left as it was. */
    tone("/usr/data/music/c.flac", 900, 0.5);
    std::error_code ec;
    std::filesystem::create_directory_symlink(box_.path("/usr/data/music"),
                                              box_.path("/tmp/udisk0/link"), ec);
    const int idx = get_music_idx();
    for (const std::string &folder :
         {std::string("/usr/data/music"), std::string("/tmp/udisk0/link"),
          std::string("/tmp/udisk0/none"), "/tmp/udisk0/" + std::string(256, 'x'),
          /* the host's name of a folder under a mount root is no box path */
          box_.path("/tmp/udisk0/Music")})
        play_request(0, 4, folder);
    EXPECT_EQ(get_music_idx(), idx);
    EXPECT_EQ(get_list_song_count(LIST_NOW_PLAYING), 2);
    EXPECT_TRUE(log_has("folder play failed!, idx = 1\n"));
    EXPECT_TRUE(log_has("not exist\n"));
    EXPECT_TRUE(log_has("folder too long! limit 512 byte!"));
}

} // namespace
