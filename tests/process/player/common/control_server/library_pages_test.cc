/*
 * The library pages as the phone reads them: every page kind asked for by a
 * phone on the phone link, answered by the real handlers from a real
 * song.db, compared byte for byte with what the phone receives (headers,
 * count arguments, bodies, the fixed empty replies) and with the copies on
 * "/ui".
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cmd_text.h"
#include "decoder_info.h"
#include "link_pages.h"
#include "phone_request_fixture.h"
#include "play_order.h"
#include "player_output.h"
#include "sysconfig.h"
#include "table_custom_playlist.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"
#include "tunecore_server.h"
#include "tunecore_server_interface.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

const std::vector<Song> k_library = {
    {"/tmp/udisk0/a/alpha.flac", "Alpha", "Ann", "First", "Jazz", 1, 2},
    {"/tmp/udisk0/a/bravo.flac", "Bravo", "Ann", "First", "Jazz", 1, 1},
    {"/tmp/udisk0/b/charlie.mp3", "Charlie", "Bob", "Second", "Rock"},
    {"/tmp/udisk0/b/delta.mp3", nullptr, nullptr, nullptr, nullptr},
    {"/tmp/udisk0/b/echo.mp3", "Echo", "Bob", "Second", "Rock"},
    {"/tmp/sdcard/foxtrot.flac", "Foxtrot", "Cid", "Third", "Pop"},
    {"/tmp/udisk0/a/golf.flac", "Golf", "Ann", "First", "Jazz", 1, 0},
    {"/tmp/sdcard/hotel.flac", "Hotel \"Q\"", "Dee", "Third", "Pop"},
};

/* The library's songs as a song page shows them. */
const std::string A1 = R"({"id":1,"title":"Alpha","artist":"Ann"})";
const std::string B2 = R"({"id":2,"title":"Bravo","artist":"Ann"})";
const std::string C3 = R"({"id":3,"title":"Charlie","artist":"Bob"})";
const std::string D4 = R"({"id":4,"title":"delta.mp3"})";
const std::string E5 = R"({"id":5,"title":"Echo","artist":"Bob"})";
const std::string F6 = R"({"id":6,"title":"Foxtrot","artist":"Cid"})";
const std::string G7 = R"({"id":7,"title":"Golf","artist":"Ann"})";
const std::string H8 = R"({"id":8,"title":"Hotel \"Q\"","artist":"Dee"})";

std::string array(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? "," : "") + items[i];
    return out + "]";
}

const std::string k_my_love = MY_LOVE_PLAYLIST_NAME;

/* One request and every byte the phone must receive for it. */
struct PageCase {
    std::string request;
    std::string phone;
    bool ui; /* the same text also goes to "/ui" */
};

class LibraryPages : public PhoneRequestTest {
protected:
    void SetUp() override
    {
        PhoneRequestTest::SetUp();
        /* Placeholders in the language of the setting. */
        ASSERT_EQ(save_sys_conf_data(SYS_CONF_LANGUAGE, 2), 0);
        store(k_library);
    }

    void check(const std::vector<PageCase> &cases)
    {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.request);
            ask(c.request);
            /* Waits for the reply and the panel's copy (a loaded machine
             * delivers them late), then for a quiet moment: anything more
             * is a fault too. */
            std::string phone = phone_bytes();
            auto until = std::chrono::steady_clock::now() + k_event_bound;
            while (phone.size() < c.phone.size() && std::chrono::steady_clock::now() < until)
                phone += phone_bytes();
            EXPECT_EQ(phone, c.phone);
            std::vector<std::string> ui, expect_ui;
            if (c.ui) {
                expect_ui.push_back(c.phone);
                ui = ui_until(c.phone, k_event_bound);
            }
            for (auto &more : ui_copies())
                ui.push_back(more);
            EXPECT_EQ(ui, expect_ui);
        }
    }

    /* Favourites of the given songs in order, the last one the newest. */
    void love(const std::vector<Song> &songs)
    {
        std::vector<std::string> paths;
        for (const Song &s : songs)
            paths.push_back(box(s.path));
        std::vector<decoder_info_t> records;
        for (size_t i = 0; i < songs.size(); i++) {
            decoder_info_t r{};
            r.path = paths[i].data();
            r.name = paths[i].data() + paths[i].rfind('/') + 1;
            r.title = const_cast<char *>(songs[i].title);
            r.artist = const_cast<char *>(songs[i].artist);
            records.push_back(r);
        }
        ASSERT_EQ(create_my_love_table(), 0);
        ASSERT_EQ(add_my_love(records.data(), static_cast<int>(records.size())),
                  static_cast<int>(records.size()));
    }

    /* A now-playing list of listing entries (files only). */
    void queue_of_files(const std::vector<std::string> &abs_paths)
    {
        std::vector<std::string> paths, names;
        for (const auto &p : abs_paths) {
            paths.push_back(box(p));
            names.push_back(p.substr(p.rfind('/') + 1));
        }
        std::vector<file_data_t> entries;
        for (size_t i = 0; i < paths.size(); i++) {
            file_data_t e{};
            e.path = paths[i].data();
            e.name = names[i].data();
            entries.push_back(e);
        }
        ASSERT_EQ(create_playlist_server(LIST_NOW_PLAYING, "now"), 0);
        ASSERT_EQ(folder_song_add_playlist_server(LIST_NOW_PLAYING, "test", entries.data(),
                                                  static_cast<int>(entries.size())),
                  0);
    }
};

TEST_F(LibraryPages, SongAndGroupPagesPageToTheEnd)
{
    check({
        // all songs by title (else file name), six at a time, then past the end
        {cmd("0401", "0000"), cmd("a401", "0008", array({A1, B2, C3, D4, E5, F6})), true},
        {cmd("0401", "0006"), cmd("a401", "0008", array({G7, H8})), true},
        {cmd("0401", "0008"), cmd("a401", "0008", "[]"), true},
        // groups with their song counts; the songs without a tag under the
        // language's name, last
        {cmd("0402", "0000"),
         cmd("a402", "0005",
             R"([{"count":3,"name":"Ann"},{"count":2,"name":"Bob"},{"count":1,"name":"Cid"},)"
             R"({"count":1,"name":"Dee"},{"count":1,"name":"Unknown Artist"}])"),
         true},
        {cmd("0402", "0003"),
         cmd("a402", "0005", R"([{"count":1,"name":"Dee"},{"count":1,"name":"Unknown Artist"}])"),
         true},
        {cmd("0402", "0005"), cmd("a402", "0005", "[]"), true},
        {cmd("0403", "0000"),
         cmd("a403", "0004",
             R"([{"count":3,"name":"First"},{"count":2,"name":"Second"},)"
             R"({"count":2,"name":"Third"},{"count":1,"name":"Unknown album"}])"),
         true},
        {cmd("0404", "0000"),
         cmd("a404", "0004",
             R"([{"count":3,"name":"Jazz"},{"count":2,"name":"Pop"},)"
             R"({"count":2,"name":"Rock"},{"count":1,"name":"Unknown genre"}])"),
         true},
        // the songs of one tag; "unknown_*" names the songs without it
        {cmd("0412", "0000", "Ann"), cmd("a412", "0003", array({A1, B2, G7})), true},
        {cmd("0412", "0000", "unknown_artist"), cmd("a412", "0001", array({D4})), true},
        {cmd("0413", "0000", "First"), cmd("a413", "0003", array({B2, A1, G7})), true},
        {cmd("0413", "0002", "First"), cmd("a413", "0003", array({G7})), true},
        {cmd("0413", "0003", "First"), cmd("a413", "0003", "[]"), true},
        {cmd("0414", "0000", "Rock"), cmd("a414", "0002", array({C3, E5})), true},
        {cmd("0414", "0000", "unknown_style"), cmd("a414", "0001", array({D4})), true},
        // no such tag, or no name at all: no reply
        {cmd("0412", "0000", "Nobody"), "", false},
        {cmd("0413", "0000"), "", false},
        {cmd("0414", "0000"), "", false},
    });
}

TEST_F(LibraryPages, LongRowsShortenThePageButNotItsCount)
{
    const std::string t1 = "Z1" + std::string(300, 'x'), t2 = "Z2" + std::string(300, 'y'),
                      t3 = "Z3" + std::string(300, 'z');
    store({{"/tmp/udisk0/l/1.flac", t1.c_str(), "Long", "L", "G"},
           {"/tmp/udisk0/l/2.flac", t2.c_str(), "Long", "L", "G"},
           {"/tmp/udisk0/l/3.flac", t3.c_str(), "Long", "L", "G"}});
    const std::string r9 = R"({"id":9,"title":")" + t1 + R"(","artist":"Long"})";
    const std::string r10 = R"({"id":10,"title":")" + t2 + R"(","artist":"Long"})";
    const std::string r11 = R"({"id":11,"title":")" + t3 + R"(","artist":"Long"})";
    ASSERT_GT((array({r9, r10, r11})).size(), static_cast<size_t>(get_cmd_max_len(0)));
    check({
        {cmd("0412", "0000", "Long"), cmd("a412", "0003", array({r9, r10})), true},
        {cmd("0412", "0002", "Long"), cmd("a412", "0003", array({r11})), true},
        {cmd("0401", "0006"), cmd("a401", "000B", array({G7, H8, r9, r10})), true},
    });
}

TEST_F(LibraryPages, CountsPastFourDigitsStayAtFFFF)
{
    /* A larger number would widen the header past the length it announces. */
    std::vector<std::string> paths;
    for (int i = 0; i < 0x10000; i++)
        paths.push_back("/tmp/udisk0/many/" + std::to_string(i) + ".flac");
    std::vector<Song> songs;
    for (const auto &p : paths)
        songs.push_back({p.c_str(), nullptr, "Many", nullptr, nullptr});
    store(songs);
    ask(cmd("0412", "0000", "Many"));
    std::string reply = phone_bytes();
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(reply.substr(0, 4), "a412");
    EXPECT_EQ(reply.substr(8, 4), "FFFF");
    EXPECT_EQ(static_cast<size_t>(frame_length(reply)), reply.size());
    ui_copies();
}

TEST_F(LibraryPages, FavouritesNewestFirstAndTheFixedEmptyReply)
{
    const std::string empty = "a415000c0000[]";
    check({{cmd("0415", "0000", k_my_love), empty, true}});

    /* A favourite whose file the library no longer holds keeps its own
     * texts and an id of its own. */
    love({k_library[1], k_library[4], {"/tmp/udisk0/gone.flac", "Gone", "Nobody", nullptr, nullptr}});
    const std::string gone =
        R"({"id":800000003,"songId":800000003,"songPath":"","songName":"Gone","artistName":"Nobody","isCue":false,"track":0,"isSacd":false})";
    const std::string echo =
        R"({"id":5,"songId":5,"songPath":"","songName":"Echo","artistName":"Bob","isCue":false,"track":0,"isSacd":false})";
    const std::string bravo =
        R"({"id":2,"songId":2,"songPath":"","songName":"Bravo","artistName":"Ann","isCue":false,"track":0,"isSacd":false})";
    check({
        {cmd("0415", "0000", k_my_love), cmd("a415", "0003", array({gone, echo, bravo})), true},
        {cmd("0415", "0002", k_my_love), cmd("a415", "0003", array({bravo})), true},
        {cmd("0415", "0003", k_my_love), cmd("a415", "0003", "[]"), true},
    });

    /* The table itself gone (a wiped library) answers the same empty page. */
    drop_table_my_love();
    check({{cmd("0415", "0000", k_my_love), empty, true}});
}

TEST_F(LibraryPages, NowPlayingListGoesToThePhoneOnly)
{
    /* The fixed empty reply announces 12 characters and carries 14. */
    check({{cmd("0406", "0000"), "a406000c0000[]", false}});

    ASSERT_EQ(create_playlist_server(LIST_NOW_PLAYING, "now"), 0);
    ASSERT_EQ(all_song_add_playlist_server(LIST_NOW_PLAYING), 0);
    const auto q = [](int id, const std::string &artist, const std::string &title) {
        return R"({"songId":)" + std::to_string(id) + R"(,"flag":)" + std::to_string(id) +
               (artist.empty() ? "" : R"(,"itemInfo":")" + artist + "\"") + R"(,"itemName":")" +
               title + "\"}";
    };
    check({
        {cmd("0406", "0000"),
         cmd("a406", "0008",
             array({q(1, "Ann", "Alpha"), q(2, "Ann", "Bravo"), q(3, "Bob", "Charlie"),
                    q(4, "", "delta.mp3"), q(5, "Bob", "Echo"), q(6, "Cid", "Foxtrot")})),
         false},
        {cmd("0406", "0006"),
         cmd("a406", "0008", array({q(7, "Ann", "Golf"), q(8, "Dee", R"(Hotel \"Q\")")})), false},
        {cmd("0406", "0008"), cmd("a406", "0008", "[]"), false},
    });

    /* Entries whose file is not in the library get an id by the kind of
     * list being played. */
    drop_list_song_table(LIST_NOW_PLAYING);
    queue_of_files({"/tmp/udisk0/a/alpha.flac", "/tmp/udisk0/new.flac"});
    struct {
        int play_type;
        int id;
    } kinds[] = {{1, 2}, {4, 700000002}, {6, 800000002}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.play_type);
        set_play_type(k.play_type);
        check({{cmd("0406", "0000"),
                cmd("a406", "0002", array({q(1, "Ann", "Alpha"), q(k.id, "", "new.flac")})),
                false}});
    }
}

TEST_F(LibraryPages, QueuePositionIsFixed)
{
    ASSERT_EQ(create_playlist_server(LIST_NOW_PLAYING, "now"), 0);
    ASSERT_EQ(all_song_add_playlist_server(LIST_NOW_PLAYING), 0);
    set_music_idx(5);
    check({{cmd("0426", "0000"), cmd("a426", "", R"({"curlistlength":1,"songposition":0})"), false}});
}

TEST_F(LibraryPages, FolderPagesPageToTheEndUnderMountRootsOnly)
{
    /* Thirteen entries, named so that their sort codes differ. */
    const std::vector<std::string> files = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                            "golf", "hotel", "india", "juliet", "kilo", "lima"};
    box_.mkdir("/tmp/udisk0/f/sub");
    for (const auto &f : files)
        box_.write("/tmp/udisk0/f/" + f + ".flac", "");
    const std::string folder = "/tmp/udisk0/f/";
    /* Folders first, then the files by name; each page as many entries as
     * fit, the count argument in lower case. */
    std::vector<std::string> names;
    for (int offset = 0;;) {
        SCOPED_TRACE(offset);
        char field[8];
        snprintf(field, sizeof field, "%04X", offset);
        ask(cmd("0408", field, folder));
        std::string reply = phone_bytes();
        ASSERT_GE(reply.size(), 14u);
        EXPECT_EQ(reply.substr(0, 4), "a408");
        EXPECT_EQ(reply.substr(8, 4), "000d");
        EXPECT_EQ(static_cast<size_t>(frame_length(reply)), reply.size());
        EXPECT_LE(reply.size() - 12, static_cast<size_t>(get_cmd_max_len(0)));
        std::string body = reply.substr(12);
        if (body == "[]")
            break;
        int n = 0;
        for (size_t at = body.find("{\"id\":"); at != std::string::npos;
             at = body.find("{\"id\":", at + 1), n++) {
            EXPECT_EQ(std::stoi(body.substr(at + 6)), offset + n + 1);
            size_t name_at = body.find("\"fileName\":\"", at) + 12;
            names.push_back(body.substr(name_at, body.find('"', name_at) - name_at));
        }
        ASSERT_GT(n, 0);
        offset += n;
    }
    std::vector<std::string> want = {"sub"};
    for (const auto &f : files)
        want.push_back(f + ".flac");
    EXPECT_EQ(names, want);
    EXPECT_TRUE(ui_copies().empty());

    /* "mnt/" is the mount root, which shows the storage folders. */
    ask(cmd("0408", "0000", "mnt/"));
    std::string root = phone_bytes();
    EXPECT_EQ(root.substr(0, 4), "a408");
    EXPECT_NE(root.find(R"("fileName":"udisk0","filePath":"/tmp/udisk0")"), std::string::npos)
        << root;

    /* Folders outside the mount roots are not listed; a missing folder gets
     * no reply at all, and neither does the host's name of a folder (no
     * folder of the box). */
    box_.mkdir("/etc");
    check({
        {cmd("0408", "0000", "/etc/"), cmd("a408", "0000", "[]"), false},
        {cmd("0408", "0000", "/usr/data/zuvo/"), cmd("a408", "0000", "[]"), false},
        {cmd("0408", "0000", "/tmp/udisk0/f/../../../usr/data/"), cmd("a408", "0000", "[]"), false},
        {cmd("0408", "0000", "/tmp/udisk0/missing/"), "", false},
        {cmd("0408", "0000", box("/tmp/udisk0/f/")), "", false},
    });
}

} // namespace

/* Pages and packets that no phone request leads to: the handlers are
 * called as a later request route would call them, and the phone reads
 * what they send. */
TEST_F(LibraryPages, CustomPlaylistPageLikeTheFavourites)
{
    std::vector<std::string> paths = {box(k_library[2].path), box(k_library[0].path)};
    std::vector<decoder_info_t> records(2);
    records[0].path = paths[0].data();
    records[0].name = paths[0].data() + paths[0].rfind('/') + 1;
    records[0].title = const_cast<char *>("Charlie");
    records[0].artist = const_cast<char *>("Bob");
    records[1].path = paths[1].data();
    records[1].name = paths[1].data() + paths[1].rfind('/') + 1;
    records[1].title = const_cast<char *>("Alpha");
    ASSERT_EQ(create_custom_playlist_table(), 0);
    ASSERT_EQ(add_song_to_custom_playlist(3, records.data(), 2), 2);

    comm_handler_get_playlist_song_msg_custom(0, 0, 3);
    std::string page = phone_bytes();
    EXPECT_EQ(page.substr(0, 12), "a465" + page.substr(4, 4) + "0002");
    EXPECT_EQ(std::stoul(page.substr(4, 4), nullptr, 16), page.size());
    EXPECT_NE(page.find(R"("songName":"Charlie","artistName":"Bob")"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("songName":"Alpha")"), std::string::npos) << page;
    EXPECT_EQ(ui_copies(), std::vector<std::string>{page});

    /* The second page starts with the first page's second row. */
    const bool charlie_first = page.find("Charlie") < page.find("Alpha");
    comm_handler_get_playlist_song_msg_custom(0, 1, 3);
    page = phone_bytes();
    EXPECT_EQ(page.substr(8, 4), "0002");
    EXPECT_EQ(page.find(charlie_first ? "Charlie" : "Alpha"), std::string::npos) << page;
    EXPECT_NE(page.find(charlie_first ? "Alpha" : "Charlie"), std::string::npos) << page;
    ui_copies();

    /* An empty or unknown playlist answers the favourites' empty page. */
    comm_handler_get_playlist_song_msg_custom(0, 0, 4);
    EXPECT_EQ(phone_bytes(), "a415000c0000[]");
    EXPECT_EQ(ui_copies(), std::vector<std::string>{"a415000c0000[]"});
}

TEST_F(LibraryPages, CoverPacketsCarryTheCoverFile)
{
    /* No cover: nothing is sent, whatever packet is asked for. */
    EXPECT_EQ(comm_handler_get_playing_cover_msg(0, 0), -1);
    EXPECT_EQ(comm_handler_get_playing_cover_msg(0, 1), -1);
    EXPECT_EQ(phone_bytes(), "");

    std::string picture;
    for (int i = 0; i < 2000; i++)
        picture.push_back(static_cast<char>(i * 7 + (i >> 8)));
    picture[5] = '\0';
    box_.write("/usr/data/zuvo/cover.jpg", picture);
    const std::string parts[] = {"a20403c000000003" + picture.substr(0, 944),
                                 "a20403c000010003" + picture.substr(944, 944),
                                 "a204008000020003" + picture.substr(1888)};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(comm_handler_get_playing_cover_msg(0, i), -1);
        EXPECT_EQ(phone_bytes(), parts[i]);
    }
    /* The last packet released the picture; packets past the end and
     * packets before a new packet 0 send nothing. */
    EXPECT_EQ(comm_handler_get_playing_cover_msg(0, 1), -1);
    comm_handler_get_playing_cover_msg(0, 0);
    EXPECT_EQ(phone_bytes(), parts[0]);
    comm_handler_get_playing_cover_msg(0, 3);
    comm_handler_get_playing_cover_msg(0, -1);
    EXPECT_EQ(phone_bytes(), "");
    EXPECT_EQ(ui_copies(), std::vector<std::string>{}) << "cover packets go to the phone only";

    /* A picture of one full packet, and one smaller than a packet. */
    box_.write("/usr/data/zuvo/cover.jpg", picture.substr(0, 944));
    comm_handler_get_playing_cover_msg(0, 0);
    EXPECT_EQ(phone_bytes(), "a20403c000000001" + picture.substr(0, 944));
    box_.write("/usr/data/zuvo/cover.jpg", picture.substr(0, 10));
    comm_handler_get_playing_cover_msg(0, 0);
    EXPECT_EQ(phone_bytes(), "a204001a00000001" + picture.substr(0, 10));
    comm_handler_get_playing_cover_msg(0, 1);
    EXPECT_EQ(phone_bytes(), "");
}

TEST_F(LibraryPages, MemoryPlayReport)
{
    init_player_output();
    for (int value : {1, 0}) {
        set_memory_play(value);
        EXPECT_EQ(comm_handler_get_memory_play_msg(0), 0);
        std::string expected = "a634000c000" + std::to_string(value);
        EXPECT_EQ(phone_bytes(), expected);
        EXPECT_EQ(ui_copies(), std::vector<std::string>{expected});
    }
    uninit_player_output();
}
