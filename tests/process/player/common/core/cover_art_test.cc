/*
 * The local player's cover: a track's embedded JPEG becomes cover.jpg and
 * the panel hears "a61a" with 1; a PNG picture, no picture or a file that
 * cannot be read gives 0 and leaves the old cover. The control server's
 * report is its recording stand-in (which also puts it on "/ui").
 */
#include <gtest/gtest.h>

#include <mqueue.h>

#include <string>
#include <vector>

#include "box_root.h"
#include "image_interface.h"
#include "image_test_util.h"
#include "local_player.h"
#include "neighbour_standins.h"

namespace {

const char k_old_cover[] = "the old cover";

TEST(CoverArt, AnEmbeddedJpegBecomesTheCoverAndOthersDoNot)
{
    BoxRoot box;
    box.mkdir("/usr/data/zuvo");
    const std::string audio = binary_path("fixtures/audio/");
    struct Case {
        std::string path;
        int value;
        std::string reference; /* ImageMagick's cover of the picture; "" for none */
    } cases[] = {
        {audio + "flac-44100-16-stereo.flac", 1, audio + "cover.jpg"},
        {audio + "mp3-44100-stereo.mp3", 1, audio + "cover.jpg"},
        {audio + "m4a-alac-44100-16-stereo.m4a", 1, audio + "cover.jpg"},
        {image_fixture("flac-jpeg-cover.flac"), 1, image_fixture("jpeg-rgb-480x240.jpg")},
        {image_fixture("flac-png-cover.flac"), 0, ""},
        {audio + "wav-44100-16-stereo.wav", 0, ""},
        {audio + "flac-48000-24-stereo.flac", 0, ""},
        {audio + "missing.flac", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        box.write(COVER_PATH, k_old_cover);
        standin_calls_clear();
        /* The player names its tracks by box paths. */
        EXPECT_EQ(pic_hander(box_file(c.path).c_str()), 0);
        EXPECT_EQ(standin_calls_named("comm_send_ui_link_msg"),
                  std::vector<std::string>{"comm_send_ui_link_msg(a61a, " + std::to_string(c.value) + ")"});
        if (c.reference.empty()) {
            EXPECT_TRUE(box.read(COVER_PATH) == k_old_cover);
            continue;
        }
        const std::string ref = box.path("/tmp/ref.png");
        make_reference_cover(c.reference, ref);
        EXPECT_EQ(identify_cover(box.path(COVER_PATH)), "240 240 100 None");
        const double rmse = cover_rmse(box.path(COVER_PATH), ref);
        EXPECT_GE(rmse, 0.0);
        EXPECT_LE(rmse, 0.02);
    }
    standin_calls_clear();
    EXPECT_EQ(pic_hander(nullptr), 0);
    EXPECT_EQ(standin_calls_named("comm_send_ui_link_msg"),
              std::vector<std::string>{"comm_send_ui_link_msg(a61a, 0)"});
    mq_unlink("/ui");
}

} // namespace
