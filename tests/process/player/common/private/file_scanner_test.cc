/*
 * file_scanner_test.cc - the scan of a fixture disk into a real song.db
 * with its reports, a stop in the middle, and the folder listing with its
 * order, its CUE tracks and the folders it refuses; the folder pages' kept
 * sorted listings against a fresh listing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "db_manager.h"
#include "file_scanner.h"
#include "neighbour_standins.h"
#include "play_order.h"
#include "scanner_fixture.h"
#include "table_song.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

int collect_row(void *arg, int argc, char **argv, char **)
{
    auto *rows = static_cast<std::vector<std::string> *>(arg);
    std::string row;
    for (int i = 0; i < argc; i++)
        row += (i ? "|" : "") + std::string(argv[i] ? argv[i] : "NULL");
    rows->push_back(row);
    return 0;
}

std::vector<std::string> query(const std::string &sql)
{
    std::vector<std::string> rows;
    exec_sql(sql.c_str(), DB_SONG, collect_row, &rows);
    return rows;
}

/* "name(args)" of the reports of one sender. */
std::vector<std::string> reports(const char *sender)
{
    return standin_calls_named(sender);
}

std::string report(const char *sender, const char *code, int value)
{
    return std::string(sender) + "(" + code + ", " + std::to_string(value) + ")";
}

/* One listing entry as the tests compare it. */
struct Entry {
    std::string name, path;
    int is_dir, is_cue, track, offset, duration;
    std::string artist, album, genre;

    bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << (e.is_dir ? "dir " : e.is_cue ? "cue " : "file ") << e.name << " " << e.path << " #"
              << e.track << " " << e.offset << "+" << e.duration << " [" << e.artist << "|"
              << e.album << "|" << e.genre << "]";
}

std::string text(const char *s)
{
    return s ? s : "";
}

/* The listing's entries as the tests compare them (under the lock). */
std::vector<Entry> listed_entries()
{
    std::vector<Entry> out;
    file_data_t *entries = file_scanner_get_buf();
    for (int i = 0; i < file_scanner_get_num() && entries; i++) {
        const file_data_t &e = entries[i];
        out.push_back({text(e.name), text(e.path), e.is_dir, e.is_cue, e.track, e.offset, e.duration,
                       text(e.artist), text(e.album), text(e.genre)});
    }
    return out;
}

/* Lists a folder and sorts it, and copies the sorted result. */
std::vector<Entry> list(const std::string &folder, int *result = nullptr)
{
    file_scanner_free_buf();
    int n = file_scanner_folder_to_buf(folder.c_str());
    if (result)
        *result = n;
    auto lock = file_scanner_lock();
    file_data_t *entries = file_scanner_get_buf();
    if (n > 0 && entries)
        file_scanner_sort_buf(entries, n);
    return listed_entries();
}

/* The folder page's sorted listing, copied. */
std::vector<Entry> list_sorted(const std::string &folder)
{
    auto lock = file_scanner_lock();
    file_scanner_free_buf();
    int n = file_scanner_list_sorted(folder.c_str());
    std::vector<Entry> out = listed_entries();
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

/* A mark in the listing's array where no page looks (a sort code, used
 * only while the array is sorted): a listing that still shows it is the
 * same array, not a new listing. */
constexpr int k_mark = 0x7EDC1234;

void mark_listing()
{
    auto lock = file_scanner_lock();
    ASSERT_NE(file_scanner_get_buf(), nullptr);
    file_scanner_get_buf()[0].sort_code = k_mark;
}

bool listing_marked()
{
    auto lock = file_scanner_lock();
    return file_scanner_get_buf() && file_scanner_get_buf()[0].sort_code == k_mark;
}

Entry dir(const std::string &name, const std::string &path)
{
    return {name, path, 1, 0, 0, 0, 0, "", "", ""};
}

Entry file(const std::string &name, const std::string &path)
{
    return {name, path, 0, 0, 0, 0, 0, "", "", ""};
}

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin_reset();
        /* Nothing plays from a folder listing. */
        set_play_type(0);
        db_manager_server_init();
    }
    void TearDown() override
    {
        file_scanner_free_buf();
        close_db_server();
    }

    BoxRoot box_;
};

/* A song of 2 GiB and more (a DSD album on a USB disk) is stat'ed and
 * stored like any other: on the box's 32-bit system that needs 64-bit file
 * offsets. The file is sparse: a real FLAC stream, then a hole. */
TEST_F(ScannerTest, ASongOfMoreThanFourGibibytesIsStored)
{
    const std::string folder = "/tmp/large";
    copy_fixture(box_, "flac-44100-16-stereo.flac", folder + "/large.flac");
    std::error_code ec;
    fs::resize_file(box_.path(folder + "/large.flac"), (5ull << 30), ec);
    ASSERT_FALSE(ec) << ec.message();

    scan_songs(folder.c_str());
    EXPECT_EQ(get_song_count(), 1);
    EXPECT_EQ(query("SELECT NAME FROM SONG"), std::vector<std::string>{"large.flac"});
}

TEST_F(ScannerTest, ScanStoresEveryPlayableSongOnceAndReportsInOrder)
{
    FixtureDisk disk(box_);
    /* A library from an earlier scan goes. */
    scan_songs("/tmp/other");
    ASSERT_EQ(get_song_count(), 1);
    standin_calls_clear();

    ASSERT_EQ(scan_udisk_song(), 0);

    std::vector<std::string> paths = query("SELECT PATH FROM SONG ORDER BY ID");
    std::multiset<std::string> stored(paths.begin(), paths.end());
    std::vector<std::string> want = disk.expected_songs();
    std::vector<std::string> either = disk.either();
    EXPECT_EQ(stored.count(either[0]) + stored.count(either[1]), 1u);
    stored.erase(either[0]);
    stored.erase(either[1]);
    EXPECT_EQ(stored, std::multiset<std::string>(want.begin(), want.end()));

    /* "a622" counts every stored song, in order, then "a60a" 5 ends it, on
     * both paths. */
    int total = static_cast<int>(paths.size());
    for (const char *sender : {"comm_send_phone_link_msg", "comm_send_ui_link_msg"}) {
        std::vector<std::string> expected;
        for (int i = 1; i <= total; i++)
            expected.push_back(report(sender, "a622", i));
        expected.push_back(report(sender, "a60a", 5));
        EXPECT_EQ(reports(sender), expected) << sender;
    }
    EXPECT_TRUE(standin_calls_named("comm_handler_get_folder_msg").empty());

    /* Tags as the decoder read them; placeholders where a file has none. */
    EXPECT_EQ(query("SELECT TITLE, ARTIST, ALBUM, GENRE FROM SONG WHERE NAME = 'b2.mp3'"),
              std::vector<std::string>{"Plain Title|Test Artist|Test Album|Rock"});
    EXPECT_EQ(query("SELECT ARTIST, ALBUM, GENRE FROM SONG WHERE NAME = 'f6.wav'"),
              std::vector<std::string>{std::string(unknown_artist_names[0]) + "|" +
                                       unknown_album_names[0] + "|" + unknown_style_names[0]});
    EXPECT_EQ(query("SELECT IS_DSD FROM SONG WHERE NAME = 'h8.dsf'"), std::vector<std::string>{"1"});
}

TEST_F(ScannerTest, FolderPlayTypeReleasesTheListingFirst)
{
    box_.write("/proc/mounts", "");
    set_play_type(4);
    ASSERT_EQ(scan_udisk_song(), 0);
    EXPECT_EQ(standin_calls_named("comm_handler_get_folder_msg"),
              std::vector<std::string>{"comm_handler_get_folder_msg(0, 0, (null), 0)"});
    EXPECT_EQ(reports("comm_send_phone_link_msg"),
              std::vector<std::string>{report("comm_send_phone_link_msg", "a60a", 5)});
}

TEST_F(ScannerTest, MissingMountTableFailsWithoutReport)
{
    fs::remove(box_.path("/proc/mounts"));
    stop_scan_songs();
    EXPECT_EQ(scan_udisk_song(), -1);
    EXPECT_TRUE(reports("comm_send_phone_link_msg").empty());
    EXPECT_TRUE(reports("comm_send_ui_link_msg").empty());

    /* The stop request is still pending: the next scan empties the library
     * and ends at its first partition. */
    FixtureDisk disk(box_);
    ASSERT_EQ(scan_udisk_song(), 0);
    EXPECT_EQ(get_song_count(), 0);
    EXPECT_EQ(reports("comm_send_phone_link_msg"),
              std::vector<std::string>{report("comm_send_phone_link_msg", "a60a", 5)});
    /* ... and the flag is cleared after it. */
    standin_calls_clear();
    ASSERT_EQ(scan_udisk_song(), 0);
    EXPECT_GT(get_song_count(), 0);
}

TEST_F(ScannerTest, StopInTheMiddleKeepsWhatWasStored)
{
    const int files = 400;
    for (int i = 0; i < files; i++)
        copy_fixture(box_, "mp3-44100-id3v1-gbk.mp3",
                     "/tmp/udisk0/many/" + std::to_string(i / 40) + "/s" + std::to_string(i) + ".mp3");
    box_.write("/proc/mounts", "/dev/sda1 " + box_.path("/tmp/udisk0") + " vfat rw 0 0\n");

    std::atomic<int> result{1};
    std::thread scan([&result] { result = scan_udisk_song(); });
    /* Stop once the first batch has been stored and reported. */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reports("comm_send_phone_link_msg").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop_scan_songs();
    scan.join();
    ASSERT_EQ(result, 0);

    int stored = get_song_count();
    EXPECT_GE(stored, 1);
    EXPECT_LT(stored, files);
    std::vector<std::string> expected;
    for (int i = 1; i <= stored; i++)
        expected.push_back(report("comm_send_phone_link_msg", "a622", i));
    expected.push_back(report("comm_send_phone_link_msg", "a60a", 5));
    EXPECT_EQ(reports("comm_send_phone_link_msg"), expected);
}

TEST_F(ScannerTest, ListingShowsFoldersThenFilesThenCueTracks)
{
    FixtureDisk disk(box_);
    const std::string mixed = "/tmp/udisk0/Mixed/";
    copy_fixture(box_, "flac-44100-16-stereo.flac", mixed + "zeta.flac");
    copy_fixture(box_, "mp3-44100-stereo.mp3", mixed + "Beta.mp3");
    copy_fixture(box_, "flac-44100-16-stereo.flac", mixed + "album.flac");
    copy_fixture(box_, "flac-44100-16-stereo.flac", mixed + "album.flac.flac");
    copy_fixture(box_, "flac-44100-16-stereo.flac", mixed + "._zz.flac");
    copy_fixture(box_, "flac-44100-16-stereo.flac", mixed + "gone/x.flac");
    copy_fixture(box_, "cover.jpg", mixed + "front.jpg");
    box_.mkdir(mixed + "Young");
    box_.mkdir(mixed + "._meta");
    box_.mkdir(mixed + "apple");
    SheetCase c = sheet_cases()[0];
    write_encoded(box_, mixed + "album.cue", sheet_text(c.text), "", "");
    /* A sheet whose audio file is missing adds nothing. */
    std::string broken = sheet_text(c.text);
    broken.replace(broken.find("album.flac"), 10, "missing.flac");
    write_encoded(box_, mixed + "broken.cue", broken, "", "");

    const std::string &m = mixed;
    std::string audio = m + "album.flac";
    const SheetText &s = c.text;
    std::vector<Entry> want = {
        dir("._meta", m + "._meta"),
        dir("apple", m + "apple"),
        dir("gone", m + "gone"),
        dir("Young", m + "Young"),
        file("album.flac.flac", m + "album.flac.flac"),
        file("Beta.mp3", m + "Beta.mp3"),
        file("zeta.flac", m + "zeta.flac"),
    };
    for (int i = 0; i < 3; i++)
        want.push_back({s.titles[i], audio, 0, 1, i + 1, k_sheet_starts[i], k_sheet_durations[i],
                        i == 1 ? s.second_performer : s.performer, s.album, s.genre});
    int n = 0;
    EXPECT_EQ(list(m, &n), want);
    EXPECT_EQ(n, static_cast<int>(want.size()));

    /* The same through the phone's name for the mount root, without the
     * trailing "/". */
    EXPECT_EQ(list("mnt/udisk0/Mixed"), want);

    /* A copy outlives the listing. */
    file_data_t *copy = nullptr;
    int copied = file_scanner_copy_buf(&copy);
    file_scanner_free_buf();
    ASSERT_EQ(copied, static_cast<int>(want.size()));
    EXPECT_STREQ(copy[copied - 1].title, s.titles[2].c_str());
    EXPECT_EQ(file_scanner_get_buf(), nullptr);
    EXPECT_EQ(file_scanner_get_num(), 0);
    free_file_data_array(copy, copied);
}

/* The folder pages keep a folder's sorted listing only while nothing it
 * was read from can have changed: each page equals a fresh listing, before
 * and after a file is added or removed and after a sheet is rewritten. */
TEST_F(ScannerTest, KeptSortedListingsEqualAFreshListing)
{
    using namespace std::chrono_literals;
    FixtureDisk disk(box_);
    const std::string a = "/tmp/udisk0/KeptA/", b = "/tmp/udisk0/KeptB/";
    SheetCase c = sheet_cases()[0];
    for (const std::string &m : {a, b}) {
        for (const char *name : {"zeta.flac", "Beta.flac", "album.flac", "\xE6\x9C\x88.flac"})
            copy_fixture(box_, "flac-44100-16-stereo.flac", m + name);
        box_.mkdir(m + "Young");
        box_.mkdir(m + "apple");
        write_encoded(box_, m + "album.cue", sheet_text(c.text), "", "");
    }

    /* Kept once every source is stamped two seconds before the listing:
     * waits until the clock has passed the folders' and the sheets'. */
    auto settle = [&] {
        struct timespec newest {};
        for (const std::string &m : {a, b})
            for (const std::string &p : {m, m + "album.cue", m + "album.flac"}) {
                struct stat st {};
                ASSERT_EQ(stat(box_.path(p).c_str(), &st), 0) << p;
                for (const struct timespec &t : {st.st_mtim, st.st_ctim})
                    if (t.tv_sec > newest.tv_sec || (t.tv_sec == newest.tv_sec && t.tv_nsec > newest.tv_nsec))
                        newest = t;
            }
        ASSERT_TRUE(wait_for(
            [&] {
                struct timespec now {};
                clock_gettime(CLOCK_REALTIME, &now);
                return now.tv_sec > newest.tv_sec + 2 ||
                       (now.tv_sec == newest.tv_sec + 2 && now.tv_nsec > newest.tv_nsec);
            },
            k_event_bound, 50ms));
    };
    /* A page that reads the kept listing: equal to a fresh one and still
     * the marked array. */
    auto kept_page = [&](const std::string &m, const std::vector<Entry> &want) {
        EXPECT_EQ(list_sorted(m), want) << m;
        EXPECT_TRUE(listing_marked()) << m << ": an unchanged folder is not listed again";
    };
    /* Keeps a folder's listing and marks it. */
    auto keep = [&](const std::string &m, const std::vector<Entry> &want) {
        EXPECT_EQ(list_sorted(m), want) << m;
        mark_listing();
        kept_page(m, want);
    };

    std::vector<Entry> fresh_a = list(a);
    ASSERT_EQ(fresh_a.size(), 8u); /* two folders, three files, three tracks for the fourth */
    std::vector<Entry> fresh_b = list(b);
    EXPECT_EQ(list_sorted(a), fresh_a);
    mark_listing();
    EXPECT_EQ(list_sorted(a), fresh_a);
    EXPECT_FALSE(listing_marked()) << "listed before its sources settled, not kept";

    settle();
    keep(a, fresh_a);
    keep(b, fresh_b);
    /* Another folder's page, and a listing of the lister itself, between
     * the pages keep them. */
    EXPECT_FALSE(list_sorted("/tmp/udisk0/").empty());
    kept_page(b, fresh_b);
    EXPECT_EQ(list(a), fresh_a);
    kept_page(a, fresh_a);

    /* Each change is seen at the next page. */
    copy_fixture(box_, "flac-44100-16-stereo.flac", a + "Gamma.flac");
    fs::remove(box_.path(b + "zeta.flac"));
    fresh_a = list(a);
    fresh_b = list(b);
    ASSERT_EQ(fresh_a.size(), 9u);
    ASSERT_EQ(fresh_b.size(), 7u);
    EXPECT_EQ(list_sorted(a), fresh_a) << "a file added";
    EXPECT_FALSE(listing_marked());
    EXPECT_EQ(list_sorted(b), fresh_b) << "a file removed";
    EXPECT_FALSE(listing_marked());

    settle();
    keep(a, fresh_a);
    keep(b, fresh_b);
    std::string renamed = sheet_text(c.text);
    renamed.replace(renamed.find(c.text.titles[0]), c.text.titles[0].size(), "Renamed");
    write_encoded(box_, a + "album.cue", renamed, "", "");
    fresh_a = list(a);
    EXPECT_EQ(std::count_if(fresh_a.begin(), fresh_a.end(), [](const Entry &e) { return e.name == "Renamed"; }),
              1);
    EXPECT_EQ(list_sorted(a), fresh_a) << "a sheet rewritten";
    EXPECT_FALSE(listing_marked());

    /* A rescan forgets what was kept. */
    kept_page(b, fresh_b);
    file_scanner_drop_sorted();
    EXPECT_EQ(list_sorted(b), fresh_b);
    EXPECT_FALSE(listing_marked());
}

TEST_F(ScannerTest, ListingOfTheFixtureDisk)
{
    FixtureDisk disk(box_);
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/loose.flac");

    std::string tmp = "/tmp/";
    EXPECT_EQ(list("mnt/"), (std::vector<Entry>{dir("sdcard", tmp + "sdcard"),
                                                 dir("share0", tmp + "share0"),
                                                 dir("udisk0", tmp + "udisk0")}));

    /* Links are not listed, "._" files and disc images neither; .ogg is. */
    std::string alpha = "/tmp/udisk0/Music/Alpha/";
    EXPECT_EQ(list(alpha), (std::vector<Entry>{dir("deep", alpha + "deep"),
                                                file("a1.flac", alpha + "a1.flac"),
                                                file("b2.mp3", alpha + "b2.mp3"),
                                                file("c3.m4a", alpha + "c3.m4a"),
                                                file("e5.ogg", alpha + "e5.ogg")}));

    /* Every encoding lists the sheet's three tracks in place of its file. */
    for (const SheetCase &c : sheet_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> got = list("/tmp/udisk0/Cue/" + c.name);
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(got[i].name, c.text.titles[i]);
            EXPECT_EQ(got[i].offset, k_sheet_starts[i]);
            EXPECT_EQ(got[i].duration, k_sheet_durations[i]);
        }
    }
    /* A sheet naming a file outside its folder is refused: its own audio
     * file stays a plain entry. */
    std::string evil = "/tmp/udisk0/Cue/evil/";
    EXPECT_EQ(list(evil), (std::vector<Entry>{file("album.flac", evil + "album.flac")}));
    std::vector<Entry> upper = list("/tmp/udisk0/Cue/case/");
    ASSERT_EQ(upper.size(), 3u);
    EXPECT_EQ(upper[0].path, "/tmp/udisk0/Cue/case/Album.flac");

    /* A folder of pictures and texts lists nothing. */
    box_.write("/tmp/udisk0/Pics/readme.txt", "x");
    copy_fixture(box_, "cover.jpg", "/tmp/udisk0/Pics/a.jpg");
    int n = -5;
    EXPECT_TRUE(list("/tmp/udisk0/Pics/", &n).empty());
    EXPECT_EQ(n, 0);
}

TEST_F(ScannerTest, FoldersOutsideTheMountRootsAreRefused)
{
    FixtureDisk disk(box_);
    make_symlink(box_, box_.path("/usr/data"), "/tmp/udisk0/out");
    make_symlink(box_, "../../usr/data", "/tmp/udisk0/up");
    make_symlink(box_, "/usr/data", "/tmp/udisk0/abs");
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/usr/data/x.flac");
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/udisk0/Mixed/y.flac");

    file_scanner_free_buf();
    ASSERT_EQ(file_scanner_folder_to_buf("/tmp/udisk0/Mixed/"), 1);
    file_data_t *kept = file_scanner_get_buf();
    for (std::string folder :
         {std::string("/usr/data/"), std::string("/tmp/udisk0/../../usr/data/"),
          std::string("/tmp/other/"), std::string("/tmp/udisk0/out/"), std::string("/tmp/udisk0/up/"),
          std::string("/tmp/udisk0/abs/"), std::string("/tmp/nowhere/"), std::string("/etc/"),
          std::string("mnt/../../usr/data/"), std::string("mnt/udisk0/out"), std::string("udisk0/"),
          /* the host's name of a listable folder is no box path */
          box_.path("/tmp/udisk0/Mixed/"), std::string(2000, 'a')}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(file_scanner_folder_to_buf(folder.c_str()), 0);
        EXPECT_EQ(file_scanner_get_buf(), kept);
        EXPECT_EQ(file_scanner_get_num(), 1);
    }
    /* The mount roots themselves and what lies below them are listed. */
    EXPECT_EQ(list("/tmp/udisk0/Mixed/../Mixed").size(), 1u);
    EXPECT_EQ(list("/tmp/sdcard").size(), 2u);
}

TEST_F(ScannerTest, LinksAreFollowedOnlyInsideTheirDisk)
{
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/udisk0/Music/a.flac");
    copy_fixture(box_, "mp3-44100-id3v1-gbk.mp3", "/tmp/udisk0/Music/sub/b.mp3");
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/other/outside.flac");
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/usr/data/far/away.flac");
    /* Out of the disk: the machine's root, a folder and a file of the box,
     * and a chain of links that leaves only at its last step. */
    make_symlink(box_, "/", "/tmp/udisk0/root");
    make_symlink(box_, box_.path("/tmp/other"), "/tmp/udisk0/other");
    make_symlink(box_, box_.path("/usr/data/far/away.flac"), "/tmp/udisk0/Music/away.flac");
    make_symlink(box_, "../../../../usr/data/far", "/tmp/udisk0/Music/sub/up");
    make_symlink(box_, "Music/sub/up", "/tmp/udisk0/chain");
    /* Inside: a link to a folder of the disk (by its full path), a link to
     * a file, and a loop. */
    make_symlink(box_, box_.path("/tmp/udisk0/Music/sub"), "/tmp/udisk0/shortcut");
    make_symlink(box_, "a.flac", "/tmp/udisk0/Music/again.flac");
    make_symlink(box_, "..", "/tmp/udisk0/Music/sub/loop");
    box_.write("/proc/mounts", "/dev/sda1 " + box_.path("/tmp/udisk0") + " vfat rw 0 0\n");

    ASSERT_EQ(scan_udisk_song(), 0);

    std::vector<std::string> paths = query("SELECT PATH FROM SONG ORDER BY ID");
    std::string disk = fs::canonical(box_.path("/tmp/udisk0")).string() + "/";
    std::multiset<std::string> real;
    for (const std::string &p : paths) {
        /* Stored paths are the box's: resolved on the host. */
        std::string r = fs::canonical(box_.path(p)).string();
        EXPECT_EQ(r.compare(0, disk.size(), disk), 0) << p << " is " << r;
        real.insert(r);
    }
    EXPECT_EQ(real, (std::multiset<std::string>{disk + "Music/a.flac", disk + "Music/sub/b.mp3"}));
}

TEST_F(ScannerTest, TheScanMarksItsStartAndItsEnd)
{
    copy_fixture(box_, "flac-44100-16-stereo.flac", "/tmp/udisk0/a.flac");
    EXPECT_EQ(scan_was_interrupted(), 0);

    /* A scan that empties the library and fails before its end (here: no
     * mount table) leaves "start", as a process that dies in it does. */
    fs::remove(box_.path("/proc/mounts"));
    ASSERT_EQ(scan_udisk_song(), -1);
    EXPECT_EQ(box_.read(SCAN_MARKER_FILE), SCAN_MARKER_START "\n");
    EXPECT_EQ(scan_was_interrupted(), 1);

    box_.write("/proc/mounts", "/dev/sda1 " + box_.path("/tmp/udisk0") + " vfat rw 0 0\n");
    ASSERT_EQ(scan_udisk_song(), 0);
    EXPECT_EQ(get_song_count(), 1);
    EXPECT_EQ(box_.read(SCAN_MARKER_FILE), SCAN_MARKER_END "\n");
    EXPECT_EQ(scan_was_interrupted(), 0);
    EXPECT_FALSE(fs::exists(box_.path(SCAN_MARKER_FILE ".tmp")));

    /* Only a marker that says "start" tells of a cut scan. */
    for (const char *text : {"", "end", "started by hand\n", "\n", "start"}) {
        box_.write(SCAN_MARKER_FILE, text);
        EXPECT_EQ(scan_was_interrupted(), std::string(text) == "start" ? 1 : 0) << text;
    }
}

} // namespace
