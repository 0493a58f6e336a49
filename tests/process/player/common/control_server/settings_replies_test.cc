/*
 * The settings replies and library requests as the phone gets them from
 * the real handlers: the device settings with the disk state, the play
 * mode (also when its save fails), volume, probe and work-mode code, the
 * favourite mark of the playing song, the library wipe, and the rescan of a
 * small fixture disk under the box root, which runs once however often it
 * is asked for.
 */
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db_manager.h"
#include "decoder.h"
#include "neighbour_standins.h"
#include "phone_request_fixture.h"
#include "play_order.h"
#include "player_output.h"
#include "sysconfig.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"
#include "tunecore_server.h"
#include "vol_manager.h"
#include "wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string k_my_love = MY_LOVE_PLAYLIST_NAME;

/* The stand-in mount of the storage tests: the partition appears in the
 * box's mount table. */
const char k_mount_effect[] = R"sh(echo "$3 $4 vfat rw,nosuid,nodev 0 0" >>"$TQ58_ROOT/proc/mounts"
)sh";

std::string audio_fixture(const std::string &name)
{
    return binary_path("fixtures/audio/" + name);
}

int stored_play_mode()
{
    int mode = -1;
    get_sys_conf_value("PLAY_MODE", &mode);
    return mode;
}

/* Keeps a read transaction open on one of the box's databases, so that
 * nobody else can write it. */
class Reader {
public:
    explicit Reader(const std::string &file)
    {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
        ok_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
    }
    ~Reader()
    {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }

private:
    sqlite3 *db_ = nullptr;
    bool ok_ = false;
};

class SettingsReplies : public PhoneRequestTest {
protected:
    /* The engine's records: the work mode, the player status. */
    static void SetUpTestSuite()
    {
        PhoneRequestTest::SetUpTestSuite();
        ASSERT_EQ(init_player(), 0);
    }
    static void TearDownTestSuite()
    {
        release_player();
        PhoneRequestTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        PhoneRequestTest::SetUp();
        box_.write("/proc/mounts", "");
        set_play_mode(PLAYMODE_LIST_ONCE);
        standin_calls_clear();
    }

    /* A real audio file on the disk, stored in SONG and made the playing
     * entry of the now-playing list. */
    std::string play_fixture_song(const std::string &abs)
    {
        fs::create_directories(fs::path(box(abs)).parent_path());
        fs::copy_file(audio_fixture("flac-44100-16-stereo.flac"), box(abs));
        decoder_info_t *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
        EXPECT_GT(get_audio_mediainfo(abs.c_str(), info), 0);
        EXPECT_EQ(add_song(info, 1), 1);
        free_decoder_info(info);
        create_playlist_server(LIST_NOW_PLAYING, "now");
        all_song_add_playlist_server(LIST_NOW_PLAYING);
        set_list_id(LIST_NOW_PLAYING);
        set_music_idx(1);
        return abs;
    }

    /* The copies on "/ui" that begin with the code. */
    std::vector<std::string> ui_of(const std::string &code)
    {
        std::vector<std::string> out;
        for (const auto &t : ui_copies())
            if (t.rfind(code, 0) == 0)
                out.push_back(t);
        return out;
    }

    /* A fixture disk of n songs on /tmp/udisk0, mounted in the box's
     * mount table. */
    void mount_disk(int n)
    {
        for (int i = 0; i < n; i++) {
            std::string abs = "/tmp/udisk0/Music/" + std::to_string(i) + ".flac";
            fs::create_directories(fs::path(box(abs)).parent_path());
            fs::copy_file(audio_fixture("flac-44100-16-stereo.flac"), box(abs));
        }
        box_.write("/proc/mounts", "/dev/sda1 " + box("/tmp/udisk0") + " vfat rw 0 0\n");
    }

    /* What the phone gets for a whole scan of n songs. */
    static std::string scan_pushes(int n)
    {
        std::string out = "a60a000C000F";
        char push[32];
        for (int i = 1; i <= n; i++) {
            snprintf(push, sizeof push, "a622000C%04X", i);
            out += push;
        }
        return out + "a60a000C0005";
    }
};

TEST_F(SettingsReplies, DeviceSettingsFollowTheDiskState)
{
    set_volume_callback(35);
    set_play_mode(PLAYMODE_LIST_LOOP);
    phone_bytes();
    const std::string settings =
        cmd("a501", "",
            R"({"currentVolume":35,"folderJump":true,"gaplessPlay":true,"maxVolume":100,)"
            R"("memoryPlay":false,"memoryType":0,"playMode":3,"replayGain":0,"usbAudio":2})");

    /* No disk: state 12 first, then the settings. */
    ask(cmd("0501", ""));
    EXPECT_EQ(phone_bytes(), "a60a000C000C" + settings);

    /* A disk plugged in but not mounted is mounted now: state 10. */
    box_.write("/standin/mount", k_mount_effect);
    box_.write("/dev/sda1", "");
    ask(cmd("0501", ""));
    EXPECT_EQ(phone_bytes(), "a60a000C000A" + settings);
    EXPECT_NE(box_.command_log().find("mount "), std::string::npos) << box_.command_log();
    EXPECT_NE(box_.read("/proc/mounts").find("/dev/sda1"), std::string::npos);
    /* Nothing of it goes to the panel. */
    EXPECT_TRUE(ui_copies().empty());
}

TEST_F(SettingsReplies, PlayModeIsStoredAndAnsweredWithTheModeInForce)
{
    struct Case {
        std::string request;
        std::string reply; /* to the phone and to "/ui" */
        int mode;          /* in force and stored afterwards */
        std::vector<std::string> calls;
    } cases[] = {
        {cmd("0105", ""), "a102000C0000", 0, {}},
        {cmd("0102", "0003"), "a102000C0003", 3, {}},
        {cmd("0105", ""), "a102000C0003", 3, {}},
        {cmd("0102", "0004"), "a102000C0004", 4, {}},
        // not a mode: no change, no answer
        {cmd("0102", "0007"), "", 4, {}},
        // repeat and shuffle belong to the endpoint library
        {cmd("0102", "000B"), "", 4, {"yelto_transport_loop()"}},
        {cmd("0102", "000C"), "", 4, {"yelto_transport_shuffle()"}},
    };
    save_sys_conf_data(SYS_CONF_PLAY_MODE, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        standin_calls_clear();
        ask(c.request);
        EXPECT_EQ(phone_bytes(), c.reply);
        EXPECT_EQ(ui_copies(), c.reply.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.reply});
        EXPECT_EQ(get_play_mode(), c.mode);
        EXPECT_EQ(stored_play_mode(), c.mode);
        EXPECT_EQ(standin_call_texts(), c.calls);
    }

    /* A save that fails changes nothing, and the phone is told so. */
    Reader reader(box(DB_DIR "sysconfig.db"));
    ASSERT_TRUE(reader.ok());
    ask(cmd("0102", "0001"));
    EXPECT_EQ(phone_bytes(), "a102000C0004");
    EXPECT_EQ(ui_copies(), std::vector<std::string>{"a102000C0004"});
    EXPECT_EQ(get_play_mode(), 4);
}

TEST_F(SettingsReplies, ProbeVolumeAndWorkModeCode)
{
    ask(cmd("0599", ""));
    EXPECT_EQ(phone_bytes(), "a599000c0301");

    /* The engine pushes the volume it set. */
    ask(cmd("0502", "0023"));
    EXPECT_EQ(phone_bytes(), "a502000c0023");
    EXPECT_EQ(get_player_volume(), 35);

    struct {
        int work_mode;
        const char *reply;
    } modes[] = {{LOCALPLAYER, "a607000C0008"}, {BTSINK, "a607000C0006"}, {UAC, "a607000C0001"},
                 {DLNA, "a607000C000C"},        {AIRPLAY, "a607000C000A"}, {YELTO, "a607000C0009"},
                 {SPDIF_RX, "a607000C0000"},    {MIX, "a607000C000B"},     {0, "a607000C0000"},
                 {12, "a607000C0000"}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.work_mode);
        set_work_mode(m.work_mode);
        ask(cmd("0607", "0000"));
        EXPECT_EQ(phone_bytes(), m.reply);
    }
    set_work_mode(LOCALPLAYER);
    EXPECT_TRUE(ui_copies().empty());
}

TEST_F(SettingsReplies, FavouriteMarkOfThePlayingSong)
{
    /* Nothing played yet: nothing changes. */
    ask(cmd("0104", "0001"));
    EXPECT_TRUE(ui_of("a60b").empty());

    const std::string path = play_fixture_song("/tmp/udisk0/Music/love.flac");
    /* The playing-song reply shows the new mark, to the phone and the
     * panel; then the panel alone is told of the mark. */
    ask(cmd("0104", "0001"));
    std::string reply = phone_bytes();
    EXPECT_EQ(reply.substr(0, 4), "a202");
    EXPECT_NE(reply.find(R"("love":true)"), std::string::npos) << reply;
    EXPECT_EQ(ui_copies(), (std::vector<std::string>{reply, "a60b000C0001"}));
    EXPECT_EQ(check_is_in_my_love_table(path.c_str()), 1);
    /* Marking it again keeps one favourite. */
    ask(cmd("0104", "0001"));
    EXPECT_EQ(get_list_my_love_count(), 1);
    ui_copies();
    phone_bytes();

    ask(cmd("0415", "0000", k_my_love));
    std::string page = phone_bytes();
    EXPECT_EQ(page.substr(0, 12), page.substr(0, 8) + "0001") << page;
    EXPECT_NE(page.find(R"("songName":"Plain Title")"), std::string::npos) << page;
    ui_copies();

    ask(cmd("0104", "0000"));
    reply = phone_bytes();
    EXPECT_NE(reply.find(R"("love":false)"), std::string::npos) << reply;
    EXPECT_EQ(ui_copies(), (std::vector<std::string>{reply, "a60b000C0000"}));
    EXPECT_EQ(check_is_in_my_love_table(path.c_str()), 0);

    /* A file that cannot be read is not made a favourite. */
    fs::remove(box(path));
    ask(cmd("0104", "0001"));
    EXPECT_EQ(get_list_my_love_count(), 0);
}

TEST_F(SettingsReplies, WipeEmptiesTheLibrary)
{
    play_fixture_song("/tmp/udisk0/c.flac");
    store({{"/tmp/udisk0/a.flac", "A", "X", "Y", "Z"}, {"/tmp/udisk0/b.flac", "B", "X", "Y", "Z"}});
    ask(cmd("0104", "0001"));
    ASSERT_EQ(get_list_my_love_count(), 1);
    ASSERT_EQ(create_playlist_server(LIST_RANDOM, "random"), 0);
    ASSERT_EQ(curlist_to_random_playlist_server(LIST_NOW_PLAYING, 1), 0);
    phone_bytes();
    ui_copies();

    ask(cmd("0621", "0000"));
    EXPECT_EQ(phone_bytes(), "a60a000C0006");
    for (const char *table : {"SONG", "MY_LOVE", "LIST_SONG_0", "LIST_SONG_3"})
        EXPECT_EQ(db_table_exists(table, DB_SONG), 0) << table;
    EXPECT_EQ(get_playlist_count(), 0);

    /* The phone now finds nothing anywhere. */
    ask({cmd("0401", "0000"), cmd("0402", "0000"), cmd("0415", "0000", k_my_love),
         cmd("0406", "0000")});
    const std::string songs = cmd("a401", "0000", "[]"), artists = cmd("a402", "0000", "[]");
    EXPECT_EQ(phone_bytes(), songs + artists + "a415000c0000[]" + "a406000c0000[]");
    EXPECT_EQ(ui_copies(), (std::vector<std::string>{songs, artists, "a415000c0000[]"}));
}

TEST_F(SettingsReplies, RescanRunsOnceAndReplacesTheLibrary)
{
    /* No disk: the panel is told, the phone is not. */
    ask(cmd("0622", "0000"));
    EXPECT_EQ(ui_until("a60a", k_event_bound), std::vector<std::string>{"a60a000C000C"});
    EXPECT_EQ(phone_bytes(), "");

    /* A stop asked for while no scan runs is answered and forgotten. */
    ask(cmd("0622", "0001"));
    EXPECT_EQ(phone_bytes(), "a60a000c0007");

    store({{"/tmp/udisk0/old.flac", "Old", "X", "Y", "Z"}});
    const int songs = 12;
    mount_disk(songs);
    /* Two requests in one go start one scan. */
    ask({cmd("0622", "0000"), cmd("0622", "0000")});
    EXPECT_EQ(phone_until("a60a000C0005", 30s), scan_pushes(songs));
    EXPECT_EQ(phone_bytes(), "");
    EXPECT_EQ(get_song_count(), songs);
    EXPECT_EQ(get_song_id_by_path(box("/tmp/udisk0/old.flac").c_str()), 0);

    /* The scan is over: the next request scans again. */
    ask(cmd("0622", "0000"));
    EXPECT_EQ(phone_until("a60a000C0005", 30s), scan_pushes(songs));
    ask(cmd("0401", "0000"));
    std::string page = phone_bytes();
    EXPECT_EQ(page.substr(8, 4), "000C") << page;
}

} // namespace
