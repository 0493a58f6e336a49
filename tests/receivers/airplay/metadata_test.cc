/*
 * What a sender tells about the current item: the DMAP reader on a table
 * of listings (items that run past the content among them), the track
 * information pushed for a new title and again for a new item, the
 * cover-art store's pushes with the refresh passes driven by the test,
 * the metadata pipe and cover file under a metadata folder, and the whole
 * path from the test sender's SET_PARAMETER requests (DMAP, progress,
 * FFmpeg-made JPEG and PNG, "image/none") to the recording output.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "airplay_test_util.h"
#include "box_log.h"
#include "box_root.h"
#include "metadata.h"
#include "raop_sender.h"
#include "rtsp.h"
#include "run_command.h"
#include "wait_for.h"

namespace {

using raop::dmap_item;
using raop::dmap_listing;

// rfind with position 0 only tries the start of the string, so this is a prefix test. Nothing here
// clears the recorder, so the counts the tests compare are running totals, not the calls since the
// last look.
std::vector<std::string> calls_starting(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &c : recorder::calls())
        if (c.rfind(prefix, 0) == 0)
            out.push_back(c);
    return out;
}

std::string bytes(size_t n, char fill)
{
    return std::string(n, fill);
}

// The fields are emptied before the flag is reset, since changing a field through
// metadata_set_field can raise meta_changed. The pipe's descriptor is left alone; the test that
// opens it closes it.
void clear_meta()
{
    for (char **f : {&now_playing_meta.artist, &now_playing_meta.album, &now_playing_meta.title,
                     &now_playing_meta.artwork})
        metadata_set_field(f, nullptr);
    now_playing_meta.meta_changed = 0;
}

/* ---- DMAP ---- */

TEST(Dmap, ItemsAreReadByTheirLengthsAndOneThatRunsPastTheEndEndsTheReading)
{
    struct Case {
        const char *name;
        std::string content;
        std::vector<std::string> items; /* tag=value */
    };
    // Two items in a row without a container around them; the cases below wrap them in one.
    const std::string ok = dmap_item("asar", "Artist") + dmap_item("minm", "Title");
    // An item is a four-byte tag, a four-byte big-endian length and the value. Here the length
    // says 256 while only the five bytes of "short" follow, so the reading has to stop after
    // "asal".
    std::string past = dmap_item("asal", "Album") + "asar" + std::string("\x00\x00\x01\x00", 4) + "short";
    // With this length an end computed in 32 bits would wrap: 8 + 0xffffffff gives 7, which would
    // seem to lie inside the content.
    std::string huge = dmap_item("asal", "Album") + "asar" + std::string("\xff\xff\xff\xff", 4) + "x";
    // Strings with zero bytes are given their length explicitly, as std::string would otherwise
    // stop at the first zero. The last case declares a container length of 1 and still expects
    // both items: the size of the content is the bound, not that field.
    const Case cases[] = {
        {"two items", dmap_item("mlit", ok), {"asar=Artist", "minm=Title"}},
        {"an empty value", dmap_listing({{"minm", ""}, {"asar", "A"}}), {"minm=", "asar=A"}},
        {"a value with a zero inside", dmap_listing({{"minm", std::string("ab\0cd", 5)}}),
         {std::string("minm=ab\0cd", 10)}},
        {"past the end", dmap_item("mlit", past), {"asal=Album"}},
        {"a length of 4 GiB - 1", dmap_item("mlit", huge), {"asal=Album"}},
        {"a header cut short", dmap_item("mlit", dmap_item("asal", "A") + "asar\x00\x00"), {"asal=A"}},
        {"only the container", dmap_item("mlit", ""), {}},
        {"eight bytes", std::string("mlit\0\0\0\0", 8), {}},
        {"the container's length is not trusted", "mlit" + std::string("\0\0\0\1", 4) + ok,
         {"asar=Artist", "minm=Title"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        const int n = dmap_read_items(reinterpret_cast<const uint8_t *>(c.content.data()), c.content.size(),
                                      [&](const char *tag, const uint8_t *v, uint32_t len) {
                                          // The value is built from its length, so a zero inside
                                          // it is kept at this level. Cutting at the zero happens
                                          // later, in metadata_apply_dmap.
                                          seen.push_back(std::string(tag) + "=" +
                                                         std::string(reinterpret_cast<const char *>(v), len));
                                      });
        std::vector<std::string> want;
        for (const std::string &i : c.items)
            want.push_back(i);
        EXPECT_EQ(seen, want);
        // The return value is the number of items handed to the callback, and a refused item is
        // not counted.
        EXPECT_EQ(n, static_cast<int>(want.size()));
    }
}

TEST(Dmap, TheTitleIsCutAt255BytesAndAValueEndsAtItsZero)
{
    clear_meta();
    char title[256];
    // The buffer is filled with a letter that is not in the title, so a missing terminator would
    // show: 255 bytes of "t" and the zero fill all 256.
    memset(title, 'z', sizeof title);
    int new_item = 0;
    // The title is longer than its buffer, and the artist carries a zero after three of its seven
    // bytes, so that only "Art" is to remain.
    const std::string listing = dmap_listing({{"minm", bytes(400, 't')},
                                              {"asar", std::string("Art\0ist", 7)},
                                              {"asal", "Album"},
                                              {"mikd", "\x02"}});
    metadata_apply_dmap(reinterpret_cast<const uint8_t *>(listing.data()), listing.size(), title, &new_item);
    EXPECT_EQ(std::string(title), bytes(255, 't'));
    EXPECT_EQ(new_item, 1);
    std::string artist, album;
    // Artist and album are fetched as copies, while the title comes back in the caller's buffer.
    metadata_artist_album(&artist, &album);
    EXPECT_EQ(artist, "Art");
    EXPECT_EQ(album, "Album");
    EXPECT_EQ(now_playing_meta.meta_changed, 1);
    // The flag is lowered by hand first, so that the next check sees only what setting an equal
    // text does.
    now_playing_meta.meta_changed = 0;
    metadata_set_field(&now_playing_meta.album, "Album");
    EXPECT_EQ(now_playing_meta.meta_changed, 0) << "the same text changes nothing";
}

/* ---- track information ---- */

TEST(TrackInfo, ANewTitleIsPushedOnceWithItsArtistAndAlbumAndAgainForANewItem)
{
    clear_meta();
    use_recording_output(0);
    // These buffers and the flag are the state that lasts from one request to the next. Both rtsp_
    // functions get the same ones, which is how a listing can leave work for a later progress
    // report.
    char title[256] = {}, last_title[256] = {}, last_artist[256] = {}, last_album[256] = {};
    int new_item = 0;
    auto meta = [&](const std::string &content) {
        rtsp_apply_metadata(content, title, last_title, last_artist, last_album, &new_item);
    };
    meta(raop::now_playing_dmap("Song One", "The Artist", "The Album"));
    meta(raop::now_playing_dmap("Song One", "The Artist", "The Album"));
    auto pushes = calls_starting("track_info(");
    // The listing was applied twice, and the second time its title equalled last_title, so there
    // is one push.
    ASSERT_EQ(pushes.size(), 1u);
    // Only the start of the call is compared; the fields after the format are not part of this
    // test.
    EXPECT_EQ(pushes[0].rfind("track_info(Song One|The Artist|The Album|44100|16|2|", 0), 0u) << pushes[0];

    /* A new item: the next progress report pushes it again, then only a
     * report with a duration does. */
    meta(raop::now_playing_dmap("Song One", "The Artist", "The Album", true));
    // The title is unchanged, but the listing marked a new item, and the flag stays up until a
    // progress report takes it.
    EXPECT_EQ(new_item, 1);
    // A report of 0/0/0 has no duration, so this push is due to the flag alone. It lowers the
    // flag, so the same report would not push a third time.
    rtsp_apply_parameters("progress: 0/0/0\r\n", &new_item, last_title, last_artist, last_album);
    EXPECT_EQ(new_item, 0);
    EXPECT_EQ(calls_starting("track_info(").size(), 2u);

    meta(raop::now_playing_dmap("Song Two", "", "Other"));
    pushes = calls_starting("track_info(");
    ASSERT_EQ(pushes.size(), 3u);
    // The empty artist replaces "The Artist": a text of the previous track must not stay beside
    // the new title.
    EXPECT_EQ(pushes[2].rfind("track_info(Song Two||Other|", 0), 0u) << pushes[2];

    /* A one-letter title is kept but not pushed; a listing too short to
     * hold an item changes nothing. */
    meta(raop::now_playing_dmap("X", "A", "B"));
    // last_title follows even though nothing is pushed, so the count checked below stays at 3.
    EXPECT_EQ(std::string(last_title), "X");
    meta("mlit");
    EXPECT_EQ(calls_starting("track_info(").size(), 3u);
    receiver_running = 0;
}

/* ---- the cover-art store, passes driven by the test ---- */

class Cover : public ::testing::Test {
protected:
    // refresh_running is raised without starting a thread. The store takes pictures only while the
    // flag is up, and with no thread behind it each pass happens exactly when the test asks for
    // it.
    void SetUp() override
    {
        use_recording_output(0);
        cover_store_reset();
        cover_store.refresh_running = 1;
    }
    // The flag and the store are globals that outlive the fixture, so the flag is lowered and the
    // store emptied for the next test.
    void TearDown() override
    {
        cover_store.refresh_running = 0;
        cover_store_reset();
        receiver_running = 0;
    }
    void picture(const std::string &mime, const std::string &data)
    {
        cover_store_picture(mime.c_str(), data.data(), static_cast<int>(data.size()));
    }
    /* n passes, 500 ms apart. */
    void passes(int n)
    {
        for (int i = 0; i < n; i++) {
            // The pass gets whole seconds, so the half is cut off: from 100000 on, four passes see
            // 100000, 100000, 100001 and 100001.
            refresher.pass(static_cast<int64_t>(t));
            t += 0.5;
        }
    }
    std::vector<std::string> pushes() { return calls_starting("cover_art("); }
    cover_refresher refresher;
    // This is the test's own clock. It goes on across calls of passes() and starts anew with each
    // test, as every test gets its own fixture.
    double t = 100000;
};

TEST_F(Cover, TheFirstPictureIsPushedAtTheNextPassAndOnlyOnce)
{
    picture("image/jpeg", bytes(100, 'a'));
    passes(1);
    EXPECT_EQ(pushes(), std::vector<std::string>{"cover_art(data|image/jpeg|100)"});
    // Ten more seconds of passes without a new picture must add nothing.
    passes(20);
    EXPECT_EQ(pushes().size(), 1u);
}

TEST_F(Cover, ABurstGivesOnePushOfItsLastPictureAboutTwoSecondsLater)
{
    picture("image/jpeg", bytes(100, 'a'));
    // The first picture goes out at once, so it is shown before the burst begins; otherwise the
    // burst would be tested as a first picture.
    passes(1);
    /* two more, 200 ms apart, between two passes */
    picture("image/png", bytes(200, 'b'));
    // This one replaces the PNG before any pass has seen it, so the PNG does not appear among the
    // pushes.
    picture("image/jpeg", bytes(300, 'c'));
    int n = 0;
    // The bound of 20 passes turns a push that never comes into a failed check instead of an
    // endless loop.
    while (pushes().size() < 2 && n < 20) {
        passes(1);
        n++;
    }
    EXPECT_EQ(pushes(), (std::vector<std::string>{"cover_art(data|image/jpeg|100)",
                                                  "cover_art(data|image/jpeg|300)"}));
    // Four passes of 500 ms each make the two seconds in the test's name.
    EXPECT_EQ(n, 4) << "at the fourth quiet pass";
    passes(20);
    EXPECT_EQ(pushes().size(), 2u);
}

TEST_F(Cover, TheSamePictureAgainIsNotPushedAndOtherContentOfItsLengthIs)
{
    // Both pictures of this test begin with the two bytes that open a JPEG and are 2 + 98 = 100
    // bytes long, so neither type, length nor start tells them apart.
    const std::string a = "\xff\xd8" + bytes(98, 'a');
    picture("image/jpeg", a);
    // Ten passes are five seconds, more than the four quiet passes a later picture waits, so a
    // missing push cannot be one that is merely late.
    passes(10);
    picture("image/jpeg", a);
    passes(10);
    EXPECT_EQ(pushes().size(), 1u) << "the same picture again";
    /* The same length and the same first bytes, other content. */
    const std::string b = "\xff\xd8" + bytes(98, 'b');
    picture("image/jpeg", b);
    passes(10);
    EXPECT_EQ(pushes().size(), 2u);
    {
        // cover_lock guards the store's fields. The inner block lets it go before TearDown resets
        // the store.
        std::lock_guard<std::mutex> lock(cover_lock);
        EXPECT_EQ(cover_store.cover_changed, 0);
        // Checking the kept bytes matters here because the recorded push shows only the length,
        // which is 100 for both pictures.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(cover_store.cover_data), 100), b);
    }
}

TEST_F(Cover, AnEmptyPictureClearsTheShownOne)
{
    picture("image/png", bytes(50, 'p'));
    passes(10);
    // A picture without data is a request to clear. It goes through the same waiting as any other
    // and comes out as a push with a null pointer and length 0.
    picture("image/none", "");
    passes(10);
    EXPECT_EQ(pushes(), (std::vector<std::string>{"cover_art(data|image/png|50)", "cover_art(null|NULL|0)"}));
    std::lock_guard<std::mutex> lock(cover_lock);
    // A shown length of 0 records that nothing is on display, and no picture may be left waiting.
    EXPECT_EQ(cover_store.cover_shown_len, 0);
    EXPECT_EQ(cover_store.cover_pending, 0);
}

// A new picture every two passes never leaves the four quiet passes that end a burst, so here the
// pushes come from the six-second limit. Over 20 seconds they fall at s = 0, 6, 12 and 18, with
// lengths 100, 106, 112 and 118.
TEST_F(Cover, PicturesEverySecondArePushedEverySixSeconds)
{
    std::vector<std::string> want;
    for (int s = 0; s < 20; s++) {
        // Each second has its own length, so a recorded push tells which picture was sent: the
        // newest one, not the one that began the wait.
        const size_t len = 100 + static_cast<size_t>(s);
        picture("image/jpeg", bytes(len, 'x'));
        if (s % 6 == 0)
            want.push_back("cover_art(data|image/jpeg|" + std::to_string(len) + ")");
        passes(2);
    }
    EXPECT_EQ(pushes(), want);
}

TEST_F(Cover, NothingIsStoredWhileTheThreadDoesNotRun)
{
    // Lowered again after SetUp raised it: with no thread to push it, a picture must be dropped
    // and not kept waiting.
    cover_store.refresh_running = 0;
    picture("image/jpeg", bytes(10, 'a'));
    std::lock_guard<std::mutex> lock(cover_lock);
    EXPECT_EQ(cover_store.cover_len, 0);
    EXPECT_EQ(cover_store.cover_pending, 0);
}

/* ---- the pipe and the cover file ---- */

TEST(MetaDir, ThePipeCarriesTheTextsAndTheCoverFileIsNamedByItsMd5)
{
    BoxRoot box;
    use_recording_output(0);
    clear_meta();
    /* Without a metadata folder nothing is made. */
    metadata_set_field(&now_playing_meta.artist, "A");
    metadata_write_now_playing();
    metadata_cover_image("abc", "jpg", 3);
    // Without a folder the pipe is not opened and no cover name is set, though both functions were
    // called.
    EXPECT_EQ(now_playing_meta.pipe_fd, -1);
    EXPECT_EQ(now_playing_meta.artwork, nullptr);

    // The receiver is given the plain path, while the test looks for the results under the box's
    // root.
    config.meta_dir = "/tmp/meta";
    std::filesystem::create_directories(box.path("/tmp/meta"));
    metadata_write_now_playing(); /* the pipe is made; nobody reads it yet */
    const std::string fifo = box.path("/tmp/meta/now_playing");
    struct stat st{};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Without O_NONBLOCK this open would wait for a writer, and the last read of the test would
    // hang on the empty pipe.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    metadata_set_field(&now_playing_meta.album, "B");
    // This writes the file and also sets the artwork field to its name, which is why the name
    // appears in the text read below.
    metadata_cover_image("abc", "jpg", 3);
    metadata_write_now_playing();
    char buf[512];
    const ssize_t n = read(reader, buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string cover = "cover-900150983cd24fb0d6963f7d28e17f72.jpg"; /* MD5 of "abc" */
    // The artist was set before the folder existed and still arrives. Fields that were never set
    // are written as empty lines, and a blank line closes the block.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "artist=A\ntitle=\nalbum=B\nartwork=" + cover + "\ngenre=\ncomment=\n\n");
    std::ifstream in(box.path("/tmp/meta/" + cover));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "abc");
    EXPECT_EQ(stat(box.path("/tmp/meta/" + cover).c_str(), &st), 0);
    // The mask drops the file type bits; what remains says that only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* Unchanged texts write nothing more. */
    metadata_write_now_playing();
    // An empty pipe whose writer is still open gives an error on a non-blocking read. A result of
    // 0 would mean that the writer had closed it.
    EXPECT_LT(read(reader, buf, sizeof buf), 0);
    close(reader);
    if (now_playing_meta.pipe_fd >= 0)
        close(now_playing_meta.pipe_fd);
    // The descriptor is global, and a stale number would let a later test write to whatever file
    // gets it next.
    now_playing_meta.pipe_fd = -1;
    config.meta_dir.clear();
    clear_meta();
    receiver_running = 0;
}

/* ---- from the test sender to the output ---- */

std::string ffmpeg_picture(const BoxRoot &box, const std::string &name, const std::string &color)
{
    const std::string path = box.path("/tmp/" + name);
    int st = 0;
    // One frame of 32 by 32 pixels in a single color; ffmpeg picks JPEG or PNG by the ending of
    // the file name.
    shell_output("ffmpeg -loglevel error -y -f lavfi -i color=c=" + color + ":s=32x32 -frames:v 1 " +
                     shell_quote(path),
                 &st);
    EXPECT_EQ(st, 0) << name;
    // A file that was not made reads as an empty string, and the caller asserts that the picture
    // is not empty.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MetadataOverRtsp, TheSendersTextsAndPicturesReachTheOutput)
{
    BoxRoot box;
    BoxLog log(box);
    install_receiver_key();
    clear_meta();
    const std::string jpeg = ffmpeg_picture(box, "c.jpg", "red");
    const std::string png = ffmpeg_picture(box, "c.png", "blue");
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(png.empty());
    // The recorded push names only the type and the length, so the sizes must differ to tell the
    // two pictures apart.
    ASSERT_NE(jpeg.size(), png.size());

    ReceiverRun run;
    raop::RtpSender rtp(raop::RtpOptions{});
    raop::RtspClient c("127.0.0.1", 5000);
    ASSERT_EQ(c.error(), "");
    ASSERT_EQ(c.request("ANNOUNCE", {}, raop::announce_sdp()).code, 200);
    // The sender names one and the same port for control and timing.
    const std::string ports = "control_port=" + std::to_string(rtp.control_port()) +
                              ";timing_port=" + std::to_string(rtp.control_port());
    ASSERT_EQ(c.request("SETUP", {{"Transport", ports}}).code, 200);

    EXPECT_EQ(raop::send_metadata(c, raop::now_playing_dmap("Blue Song", "Singer", "Record")).code, 200);
    EXPECT_EQ(raop::send_metadata(c, raop::now_playing_dmap("Blue Song", "Singer", "Record")).code, 200);
    /* An item that runs past the content: what comes before it counts. */
    const std::string cut = dmap_item("mlit", dmap_item("minm", "Red Song") + "asar" +
                                                  std::string("\0\0\0\x40", 4) + "Nobody");
    EXPECT_EQ(raop::send_metadata(c, cut).code, 200);
    // Positions count samples at 44100 a second: the track runs 441000 / 44100 = 10 s and the
    // position is 44100 samples, or 1000 ms. Both numbers are in the fourth push.
    EXPECT_EQ(raop::send_progress(c, 0, 44100, 441000).code, 200);
    const std::vector<std::string> pushes = calls_starting("track_info(");
    // The four are the placeholder text, the first title, the second title, and the second title
    // again once its duration is known. The repeated "Blue Song" listing added none.
    ASSERT_EQ(pushes.size(), 4u);
    EXPECT_EQ(pushes[0].rfind("track_info(Airplay Playing| | |", 0), 0u) << pushes[0];
    EXPECT_EQ(pushes[1].rfind("track_info(Blue Song|Singer|Record|", 0), 0u) << pushes[1];
    EXPECT_EQ(pushes[2].rfind("track_info(Red Song|Singer|Record|", 0), 0u) << pushes[2];
    EXPECT_EQ(pushes[3].rfind("track_info(Red Song|Singer|Record|44100|16|2|10|1000|", 0), 0u)
        << "a report with a duration: " << pushes[3];

    /* A sender reports the progress every second: the panel hears of the
     * track once, and again only when its length changes. */
    for (int second = 1; second <= 10; second++)
        ASSERT_EQ(raop::send_progress(c, 0, 44100u * static_cast<uint32_t>(second), 441000).code, 200);
    EXPECT_EQ(calls_starting("track_info(").size(), 4u) << "progress lines of the same track";
    // The end moves to 882000 / 44100 = 20 s, which is a new length and gives one push. The next
    // report has the same length and a later position, so it gives none.
    EXPECT_EQ(raop::send_progress(c, 0, 44100, 882000).code, 200);
    EXPECT_EQ(raop::send_progress(c, 0, 88200, 882000).code, 200);
    ASSERT_EQ(calls_starting("track_info(").size(), 5u);
    EXPECT_EQ(calls_starting("track_info(")[4].rfind("track_info(Red Song|Singer|Record|44100|16|2|20|", 0), 0u)
        << calls_starting("track_info(")[4];

    EXPECT_EQ(raop::send_picture(c, "image/jpeg", jpeg).code, 200);
    const std::string jpeg_push = "cover_art(data|image/jpeg|" + std::to_string(jpeg.size()) + ")";
    // Here the receiver's own thread makes the passes, so the pushes are waited for.
    EXPECT_TRUE(wait_for([&] { return calls_starting("cover_art(").size() >= 1; }));
    EXPECT_EQ(calls_starting("cover_art("), std::vector<std::string>{jpeg_push});
    EXPECT_EQ(raop::send_picture(c, "image/png", png).code, 200);
    const std::string png_push = "cover_art(data|image/png|" + std::to_string(png.size()) + ")";
    // Each picture must be out before the next is sent: the store keeps only the latest, and a
    // quick successor would replace this one unseen.
    EXPECT_TRUE(wait_for([&] { return calls_starting("cover_art(").size() >= 2; }));
    EXPECT_EQ(raop::send_picture(c, "image/none", "").code, 200);
    EXPECT_TRUE(wait_for([&] { return calls_starting("cover_art(").size() >= 3; }));
    EXPECT_EQ(calls_starting("cover_art("),
              (std::vector<std::string>{jpeg_push, png_push, "cover_art(null|NULL|0)"}));
    run.stop();
    EXPECT_TRUE(log.has("now:title=Blue Song, artist=Singer, album=Record\n"));
    std::lock_guard<std::mutex> lock(cover_lock);
    // The flag reads 0 after the stop, and from then on the store takes no more pictures.
    EXPECT_EQ(cover_store.refresh_running.load(), 0);
    EXPECT_EQ(cover_store.cover_data, nullptr) << "the store is emptied when the server ends";
}

} // namespace
