/*
 * play_order_lists_test.cc - the lists the sequencer plays through, on a
 * real song.db under a box root: the now-playing list rebuilt from each
 * kind of library selection (a folder through the real folder lister), and
 * the random order that random play walks, drawn anew when it is stale, at
 * its end, on a replay and on the first previous.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "box_root.h"
#include "db_manager.h"
#include "decoder_info.h"
#include "file_scanner.h"
#include "play_order.h"
#include "player_output.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"

namespace {

struct Song {
    const char *file; /* under /tmp/udisk0/ */
    const char *title, *artist, *album, *genre;
};

/* Titles sort as listed here; two songs have no artist, album or genre. */
const Song k_songs[] = {
    {"a.flac", "Alpha", "Ann", "One", "Jazz"},
    {"b.flac", "Bravo", "Bob", "Two", "Rock"},
    {"c.flac", "Charlie", "Ann", "One", "Rock"},
    {"d.flac", "Delta", nullptr, nullptr, nullptr},
    {"e.flac", "Echo", "Bob", "One", "Jazz"},
    {"f.flac", "Foxtrot", nullptr, nullptr, nullptr},
};

class PlayLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_manager_server_init();
        std::vector<decoder_info_t> records;
        for (const Song &s : k_songs) {
            decoder_info_t r{};
            r.path = strdup(path(s.file).c_str());
            r.name = strdup(s.file);
            r.title = s.title ? strdup(s.title) : nullptr;
            r.artist = s.artist ? strdup(s.artist) : nullptr;
            r.album = s.album ? strdup(s.album) : nullptr;
            r.genre = s.genre ? strdup(s.genre) : nullptr;
            records.push_back(r);
        }
        ASSERT_EQ(add_song(records.data(), static_cast<int>(records.size())), 6);
        for (decoder_info_t &r : records)
            for (char *t : {r.path, r.name, r.title, r.artist, r.album, r.genre})
                free(t);
        set_play_mode(PLAYMODE_RANDOM);
    }
    void TearDown() override
    {
        file_scanner_free_buf();
        close_db_server();
    }

    std::string path(const std::string &file) const { return "/tmp/udisk0/" + file; }

    /* The file names of a list in play order. */
    std::vector<std::string> files_of(int list) const
    {
        std::vector<std::string> out;
        std::vector<int> ids(64);
        int n = get_list_song_ids(list, ids.data(), 64);
        for (int i = 0; i < n; i++) {
            char buf[1024];
            if (get_song_path_by_list_idx(list, ids[i], buf, sizeof buf) == 0)
                out.push_back(std::string(buf).substr(std::string("/tmp/udisk0/").size()));
        }
        return out;
    }

    /* List 3 as the list-0 entries it names, in play order. */
    static std::vector<int> random_order()
    {
        std::vector<int> ids(64), out;
        int n = get_list_song_ids(LIST_RANDOM, ids.data(), 64);
        for (int i = 0; i < n; i++)
            out.push_back(get_song_id_by_list_idx(LIST_RANDOM, ids[i]));
        return out;
    }

    static bool is_order_of_list0(const std::vector<int> &order)
    {
        std::vector<int> ids(64);
        int n = get_list_song_ids(LIST_NOW_PLAYING, ids.data(), 64);
        std::vector<int> a(ids.begin(), ids.begin() + n), b = order;
        std::sort(b.begin(), b.end());
        return a == b;
    }

    BoxRoot box_;
};

struct BuildCase {
    const char *what;
    int kind;
    const char *name;
    std::vector<std::string> files;
};

class BuildNowPlaying : public PlayLists, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildNowPlaying, FillsListZeroFromTheSelection)
{
    const BuildCase &c = GetParam();
    /* What was there before is replaced, not extended. */
    ASSERT_EQ(build_now_playing_list(1, nullptr), 0);
    set_list_id(7);
    EXPECT_EQ(build_now_playing_list(c.kind, c.name), 0);
    EXPECT_EQ(files_of(LIST_NOW_PLAYING), c.files) << c.what;
    EXPECT_EQ(get_list_source(), c.kind);
    EXPECT_EQ(get_list_id(), LIST_NOW_PLAYING);
    std::vector<int> ids(64);
    int n = get_list_song_ids(LIST_NOW_PLAYING, ids.data(), 64);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(get_song_type_by_list_idx(LIST_NOW_PLAYING, ids[i]), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BuildNowPlaying,
    ::testing::Values(
        BuildCase{"all songs", 1, nullptr,
                  {"a.flac", "b.flac", "c.flac", "d.flac", "e.flac", "f.flac"}},
        BuildCase{"an artist", 2, "Ann", {"a.flac", "c.flac"}},
        BuildCase{"no artist", 2, nullptr, {"d.flac", "f.flac"}},
        BuildCase{"an album", 3, "One", {"a.flac", "c.flac", "e.flac"}},
        BuildCase{"a genre", 10, "Rock", {"b.flac", "c.flac"}},
        BuildCase{"an unknown kind", 11, nullptr, {}}));

TEST_F(PlayLists, FavouritesComeNewestFirst)
{
    create_my_love_table();
    for (const char *f : {"e.flac", "b.flac"})
        ASSERT_EQ(insert_in_my_love_table_by_path(path(f).c_str()), 1);
    EXPECT_EQ(build_now_playing_list(6, nullptr), 0);
    EXPECT_EQ(files_of(LIST_NOW_PLAYING), (std::vector<std::string>{"b.flac", "e.flac"}));
}

TEST_F(PlayLists, AFolderIsTheListersListingWithFoldersKeepingTheirPlaces)
{
    box_.write("/tmp/udisk0/Music/b.mp3", "x");
    box_.write("/tmp/udisk0/Music/a.flac", "x");
    box_.write("/tmp/udisk0/Music/Sub/c.flac", "x");
    box_.write("/tmp/udisk0/Music/notes.txt", "x");
    int count = file_scanner_folder_to_buf("/tmp/udisk0/Music");
    ASSERT_EQ(count, 3);
    {
        auto l = file_scanner_lock();
        file_scanner_sort_buf(file_scanner_get_buf(), count);
    }
    EXPECT_EQ(build_now_playing_list(4, "Music"), 0);
    EXPECT_EQ(files_of(LIST_NOW_PLAYING), (std::vector<std::string>{"Music/a.flac", "Music/b.mp3"}));
    /* The phone's n-th row is position n: Sub is 1. */
    EXPECT_NE(get_list_song_idx(LIST_NOW_PLAYING, 2), 0);
    EXPECT_NE(get_list_song_idx(LIST_NOW_PLAYING, 3), 0);
    EXPECT_EQ(get_list_song_idx(LIST_NOW_PLAYING, 1), 0);

    /* An empty listing fills nothing and says so. */
    file_scanner_free_buf();
    EXPECT_LT(build_now_playing_list(4, "Music"), 0);
    EXPECT_EQ(get_list_song_count(LIST_NOW_PLAYING), 0);
}

TEST_F(PlayLists, RebuildingTheRandomOrderPutsTheGivenEntryFirst)
{
    ASSERT_EQ(build_now_playing_list(1, nullptr), 0);
    for (int first : {4, 1, 6}) {
        EXPECT_EQ(rebuild_random_list(first), 0);
        std::vector<int> order = random_order();
        EXPECT_TRUE(is_order_of_list0(order));
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order[0], first);
    }
    ASSERT_EQ(build_now_playing_list(11, nullptr), 0);
    EXPECT_EQ(rebuild_random_list(1), -1);
    EXPECT_TRUE(random_order().empty());
}

TEST_F(PlayLists, RandomNextWalksTheWholeOrderThenDrawsAnew)
{
    ASSERT_EQ(build_now_playing_list(1, nullptr), 0);
    /* A replay draws the order with that entry first. */
    EXPECT_EQ(get_song_idx_from_random_list(2, 3), 3);
    std::vector<int> order = random_order();
    ASSERT_TRUE(is_order_of_list0(order));
    ASSERT_EQ(order[0], 3);
    std::vector<int> walked{3};
    for (size_t i = 1; i < order.size(); i++)
        walked.push_back(get_song_idx_from_random_list(4, walked.back()));
    EXPECT_EQ(walked, order);
    EXPECT_EQ(random_order(), order) << "the walk drew anew";

    /* Past the end: a new order with the current entry first, and its
     * second entry plays. */
    const int last = walked.back();
    const int next = get_song_idx_from_random_list(4, last);
    std::vector<int> redrawn = random_order();
    ASSERT_TRUE(is_order_of_list0(redrawn));
    EXPECT_EQ(redrawn[0], last);
    EXPECT_EQ(next, redrawn[1]);
}

TEST_F(PlayLists, RandomPreviousGoesBackOnceThenForwardInTheNewOrder)
{
    ASSERT_EQ(build_now_playing_list(1, nullptr), 0);
    get_song_idx_from_random_list(2, 2);
    std::vector<int> order = random_order();
    const int third = order[2];

    /* From the third row back to the second, which heads a new order. */
    const int prev = get_song_idx_from_random_list(3, third);
    EXPECT_EQ(prev, order[1]);
    std::vector<int> redrawn = random_order();
    EXPECT_EQ(redrawn[0], prev);
    EXPECT_EQ(get_song_idx_from_random_list(3, prev), redrawn[1]);
    EXPECT_EQ(get_song_idx_from_random_list(3, redrawn[1]), redrawn[2]);

    /* After another control, a previous at the first row acts as next. */
    get_song_idx_from_random_list(2, 5);
    std::vector<int> fresh = random_order();
    EXPECT_EQ(get_song_idx_from_random_list(3, 5), fresh[1]);
}

TEST_F(PlayLists, AStaleOrderIsDrawnAnewForTheNewList)
{
    /* No order exists yet: the first next draws one and plays its second
     * entry. */
    ASSERT_EQ(build_now_playing_list(3, "One"), 0);
    int next = get_song_idx_from_random_list(4, 2);
    std::vector<int> order = random_order();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_TRUE(is_order_of_list0(order));
    EXPECT_EQ(order[0], 2);
    EXPECT_EQ(next, order[1]);

    /* The order of three is stale for a list of six. */
    ASSERT_EQ(build_now_playing_list(1, nullptr), 0);
    next = get_song_idx_from_random_list(4, 5);
    order = random_order();
    ASSERT_EQ(order.size(), 6u);
    EXPECT_TRUE(is_order_of_list0(order));
    EXPECT_EQ(order[0], 5);
    EXPECT_EQ(next, order[1]);

    /* A new play mode makes the order stale too. */
    set_play_mode(PLAYMODE_LIST_LOOP);
    set_play_mode(PLAYMODE_RANDOM);
    next = get_song_idx_from_random_list(4, 3);
    EXPECT_EQ(random_order()[0], 3);
    EXPECT_EQ(next, random_order()[1]);
}

TEST_F(PlayLists, ASingleEntryFollowsItself)
{
    ASSERT_EQ(build_now_playing_list(3, "Two"), 0);
    EXPECT_EQ(get_song_idx_from_random_list(4, 1), 1);
    EXPECT_EQ(get_song_idx_from_random_list(4, 1), 1);
}

} // namespace
