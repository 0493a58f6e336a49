/*
 * song_push_test.cc - the song push "a202" that tells the phone what is
 * about to play, against golden texts: a tagged FLAC song, a DSD song, a
 * CUE track, tags that need escaping or cutting, paths too long for the
 * body, an entry the library does not hold, the unplayable entry's form,
 * and the playing-song reply "0202".
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm_handler_interface.h"
#include "decoder.h"
#include "play_control.h"
#include "play_order.h"
#include "play_test_util.h"
#include "table_list_song.h"
#include "tunecore_server_interface.h"

namespace {

/* The push's fixed text with its variable parts. */
struct Song {
    int id, pos_id;
    std::string name;
    int duration;
    std::string path; /* as escaped for the nested string */
    int rate, encoding, bit_rate;
    std::string artist, album, genre;
    int track, channels;
    bool sacd, cue, dsd, love;
    int playerflag, state;
    std::string num;
};

const char *tf(bool b)
{
    return b ? "true" : "false";
}

std::string golden(const Song &s, bool table_form = false)
{
    return "{\"song\":\"{\\\"id\\\":" + std::to_string(s.id) + ",\\\"pos_id\\\":" +
           std::to_string(s.pos_id) + ",\\\"song_name\\\":\\\"" + s.name +
           "\\\",\\\"song_duration_time\\\":" + std::to_string(s.duration) +
           ",         \\\"song_file_path\\\":\\\"" + s.path +
           "\\\", \\\"song_sample_rate\\\":" + std::to_string(s.rate) +
           ",\\\"song_encoding_rate\\\":" + std::to_string(s.encoding) +
           ",\\\"song_bit_rate\\\":" + std::to_string(s.bit_rate) +
           ",         \\\"song_artist_name\\\":\\\"" + s.artist +
           "\\\",\\\"song_album_name\\\":\\\"" + s.album + "\\\",\\\"song_style_name\\\":\\\"" +
           s.genre + "\\\",         \\\"song_track\\\":" + std::to_string(s.track) +
           ",\\\"song_channel\\\":" + std::to_string(s.channels) + ",\\\"is_sacd\\\":" +
           tf(s.sacd) + ",\\\"is_cue\\\":" + tf(s.cue) + ",\\\"is_dsd\\\":" + tf(s.dsd) +
           "}\",         \"love\":" + tf(s.love) + ",\"playerflag\":" +
           std::to_string(s.playerflag) + ",\"state\":" + std::to_string(s.state) +
           (table_form ? ", " : ",") + "\"playing_num\":\"" + s.num +
           "\",\"work_mode\":\"LOCAL\"}";
}

/* A path as the nested string carries it: each "/" as three backslashes
 * and the slash. */
std::string escaped(const std::string &path)
{
    std::string out;
    for (char c : path)
        out += c == '/' ? std::string("\\\\\\/") : std::string(1, c);
    return out;
}

class SongPush : public PlayTest {
protected:
    /* The JSON of list entry `id` with the state, and the media record it
     * prepared. */
    std::string json_of(int id, int state, decoder_info_t **info = nullptr)
    {
        list_song_msg_t *entry = static_cast<list_song_msg_t *>(calloc(1, sizeof *entry));
        EXPECT_EQ(get_list_song_msg_by_id(entry, LIST_NOW_PLAYING, id), 0);
        char json[SONG_JSON_SIZE];
        memset(json, 'x', sizeof json);
        json[sizeof json - 1] = '\0';
        decoder_info_t *record = nullptr;
        int r = mq_pak_song_msg_by_decoder(entry, &record, json, state);
        free_list_song_msg(entry);
        if (info)
            *info = record;
        else
            free_decoder_info(record);
        return r == 0 ? std::string(json) : "failed";
    }
    std::string table_json_of(int id)
    {
        list_song_msg_t *entry = static_cast<list_song_msg_t *>(calloc(1, sizeof *entry));
        EXPECT_EQ(get_list_song_msg_by_id(entry, LIST_NOW_PLAYING, id), 0);
        char json[SONG_JSON_SIZE] = "";
        mq_pak_song_msg_by_table(entry, json);
        free_list_song_msg(entry);
        return json;
    }
};

TEST_F(SongPush, TaggedSongFromItsMediaRecord)
{
    const std::string flac = copy_fixture("flac-44100-16-stereo.flac", "/tmp/udisk0/A/Plain.flac");
    const std::string other = tone("/tmp/udisk0/A/other.flac", 300, 0.2);
    store({{other}, {flac}});
    love({flac});
    set_list({{other}, {flac}, {other}});
    set_play_type(1);
    const std::string json = json_of(2, 2);
    EXPECT_EQ(json, golden({2, 2, "Plain Title", 2000, escaped(flac), 44100, 16, 1411,
                            "Test Artist", "Test Album", "Rock", 3, 2, false, false, false, true, 1,
                            2, "2/3"}));
    EXPECT_EQ(check_song_json(json), "");
}

TEST_F(SongPush, DsdSongCountsItsBitRate)
{
    const std::string dsf = copy_fixture("dsd64-stereo.dsf", "/tmp/udisk0/dsd64-stereo.dsf");
    set_list({{dsf}});
    /* Not in the library: named by its favourite position. */
    set_play_type(6);
    const std::string json = json_of(1, 1);
    EXPECT_EQ(json, golden({800000001, 1, "中文标题", 2000, escaped(dsf), 2822400, 1, 5644,
                            "(null)", "(null)", "(null)", 0, 2, false, false, true, false, 6, 1,
                            "1/1"}));
    EXPECT_EQ(check_song_json(json), "");
}

TEST_F(SongPush, CueTrackAndTheEntrysOwnTags)
{
    const std::string flac = copy_fixture("flac-44100-16-stereo.flac", "/tmp/udisk0/album.flac");
    Entry track{flac, "Track \"Two\" \\ B", "An Artist Whose Name Is Far Too Long", "Älbüm",
                "Genre Name Twenty Chars", 2, 1, 500, 1234, 1};
    set_list({track});
    set_play_type(4);
    decoder_info_t *info = nullptr;
    const std::string json = json_of(1, 2, &info);
    /* The artist is cut to 29 bytes, the genre to 19; quotes and
     * backslashes are escaped for the nested string. */
    EXPECT_EQ(json, golden({700000001, 1, "Track \\\\\\\"Two\\\\\\\" \\\\\\\\ B", 1234,
                            escaped(flac), 44100, 16, 1411, "An Artist Whose Name Is Far T",
                            "Älbüm", "Genre Name Twenty C", 2, 2, true, true, false, false, 4, 2,
                            "1/1"}));
    EXPECT_EQ(check_song_json(json), "");
    /* The record now plays the track: from its offset, length in ms. */
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->offset, 500);
    EXPECT_EQ(info->is_cue, 1);
    EXPECT_EQ(info->is_iso, 1);
    EXPECT_EQ(info->duration, 2000);
    free_decoder_info(info);
}

TEST_F(SongPush, TextsBeyondTheBudgetAreDropped)
{
    /* A 470-byte path: nothing but the numbers and flags is left. */
    std::string dir = "/tmp/udisk0/";
    while (dir.size() < 470 - 20)
        dir += std::string(std::min<size_t>(60, 470 - 20 - dir.size()), 'd') + "/";
    std::string abs = dir + std::string(470 - dir.size() - 5, 'n') + ".flac";
    const std::string long_path = copy_fixture("flac-44100-16-stereo.flac", abs);
    ASSERT_EQ(long_path.size(), 470u);

    /* Paths that leave room for themselves but not for the name. */
    auto path_of_escaped_length = [this](const std::string &folder, size_t len) {
        std::string abs = folder;
        while (escaped(abs).size() < len - 80)
            abs += "e/";
        abs += std::string(len - escaped(abs).size() - 5, 'm') + ".flac";
        const std::string path = copy_fixture("flac-44100-16-stereo.flac", abs);
        EXPECT_EQ(escaped(path).size(), len);
        return path;
    };
    const std::string near_path = path_of_escaped_length("/tmp/udisk0/near/", 455);
    const std::string nearer_path = path_of_escaped_length("/tmp/udisk0/nearer/", 458);

    set_list({{long_path}, {near_path}, {nearer_path}});
    std::string json = json_of(1, 2);
    EXPECT_EQ(json, golden({1, 1, "(null)", 2000, "", 44100, 16, 1411, "(null)", "(null)",
                            "(null)", 3, 2, false, false, false, false, 0, 2, "1/3"}));
    EXPECT_TRUE(log_has("skip too long song path!\n"));
    json = json_of(2, 2);
    EXPECT_EQ(json, golden({2, 2, "(null)", 2000, escaped(near_path), 44100, 16, 1411, "(null)",
                            "(null)", "(null)", 3, 2, false, false, false, false, 0, 2, "2/3"}));
    EXPECT_TRUE(log_has("skip too long song name!\n"));
    EXPECT_EQ(check_song_json(json), "");

    /* Kept within the budget, the path with the "(null)" marks and a long
     * id would still outgrow the body: it goes too, rather than the JSON
     * being cut. */
    set_play_type(6);
    Song whole{800000003, 3, "(null)", 2000, escaped(nearer_path), 44100, 16, 1411, "(null)",
               "(null)", "(null)", 3, 2, false, false, false, false, 6, 2, "3/3"};
    ASSERT_GT(golden(whole).size(), static_cast<size_t>(SONG_JSON_MAX));
    whole.path = "";
    json = json_of(3, 2);
    EXPECT_EQ(json, golden(whole));
    EXPECT_EQ(check_song_json(json), "");
}

TEST_F(SongPush, AnUnreadableFileGivesNoJson)
{
    box_.write("/tmp/udisk0/broken.flac", "not audio");
    set_list({{"/tmp/udisk0/broken.flac"}});
    EXPECT_EQ(json_of(1, 2), "failed");
}

TEST_F(SongPush, UnplayableEntryFromTheListAlone)
{
    const std::string gone = "/tmp/udisk0/gone/A Song With A Long Name.flac";
    set_list({{gone, nullptr, "Some \"Artist\"", "Some Album", "Jazz", 5},
              {gone, "Title", nullptr, nullptr, nullptr, 0, 1, 0, 0, 1}});
    set_play_type(3);
    std::string json = table_json_of(1);
    EXPECT_EQ(json, golden({0, 1, "A Song With A Long ", 0, escaped(gone), 0, 0, 0,
                            "Some \\\\\\\"Artist\\\\\\\"", "Some Album", "Jazz", 5, 0, false,
                            false, false, false, 3, 2, "1/2"},
                           true));
    EXPECT_EQ(check_song_json(json), "");
    json = table_json_of(2);
    EXPECT_EQ(json, golden({0, 2, "Title", 0, escaped(gone), 0, 0, 0, "(null)", "(null)",
                            "(null)", 0, 0, true, true, false, false, 3, 2, "2/2"},
                           true));
}

TEST_F(SongPush, PlayingSongReply)
{
    /* Nothing current: the bare header. */
    comm_handler_get_playing_song_msg(0);
    EXPECT_EQ(phone_frames(), std::vector<std::string>{"a2020008"});
    EXPECT_EQ(ui_texts(), std::vector<std::string>{"a2020008"});

    const std::string song = tone("/tmp/udisk0/song.flac", 440, 1);
    /* Outside a CUE sheet the name is the file's own. */
    set_list({{song, "Listed Title"}});
    set_music_idx(1);
    comm_handler_get_playing_song_msg(0);
    const std::string body = golden({1, 1, "song.flac", 1000, escaped(song), 44100, 16, 1411,
                                     "(null)", "(null)", "(null)", 0, 2, false, false, false,
                                     false, 0, 1, "1/1"});
    char length[8];
    snprintf(length, sizeof length, "%04x", static_cast<unsigned>(8 + body.size()));
    const std::vector<std::string> frames = phone_frames();
    EXPECT_EQ(frames, std::vector<std::string>{"a202" + std::string(length) + body});
    EXPECT_EQ(ui_texts(), frames);
}

} // namespace
