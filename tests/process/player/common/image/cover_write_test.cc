/*
 * The cover file is replaced whole: a reader that decodes cover.jpg over
 * and over while conversions run (two at a time) never meets part of one,
 * and a cover folder that cannot be written leaves the old cover. Runs in
 * its own namespaces: the read-only folder is a read-only bind mount there.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "box_log.h"
#include "box_root.h"
#include "image_interface.h"
#include "image_test_util.h"
#include "util.h"

namespace {

TEST(CoverWrite, AReaderNeverMeetsAPartialCover)
{
    BoxRoot box;
    box.mkdir("/usr/data/zuvo");
    const std::string pictures[] = {read_file(image_fixture("jpeg-rgb-480x240.jpg")),
                                    read_file(image_fixture("png-rgb-240x480.png")),
                                    read_file(image_fixture("bmp-rle8-100x100.bmp"))};
    for (const auto &p : pictures)
        ASSERT_FALSE(p.empty());
    const std::string cover = box.path(COVER_PATH);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            if (!std::filesystem::exists(cover))
                continue;
            unsigned char *img = nullptr;
            int w = 0, h = 0, c = 0;
            if (load_image_jpeg_by_file(cover.c_str(), &img, &w, &h, &c) != 0 || w != 240 || h != 240)
                bad++;
            std::free(img);
            reads++;
        }
    });
    // 200 conversions, two at a time
    std::atomic<int> failed{0};
    auto convert = [&](int first) {
        for (int i = 0; i < 100; i++) {
            const std::string &p = pictures[(first + i) % 3];
            if (set_cover_by_data(reinterpret_cast<const unsigned char *>(p.data()), IMAGE_TYPE_ANY,
                                  p.size()) != 0)
                failed++;
        }
    };
    std::thread a(convert, 0), b(convert, 1);
    a.join();
    b.join();
    // the reader gets a turn after the last one too
    for (int n = reads; reads < n + 5;)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    // no temporary file is left beside the cover
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(box.path("/usr/data/zuvo")))
        if (e.is_regular_file())
            names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"cover.jpg"});
}

TEST(CoverWrite, AFolderThatCannotBeWrittenKeepsTheOldCover)
{
    BoxRoot box;
    box.write(COVER_PATH, "the old cover");
    BoxLog log(box);
    const std::string dir = box.path("/usr/data/zuvo");
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "no read-only bind mount here: " << strerror(errno);
    {
        const std::string p = read_file(image_fixture("jpeg-rgb-100x100.jpg"));
        EXPECT_EQ(set_cover_by_data(reinterpret_cast<const unsigned char *>(p.data()), IMAGE_TYPE_ANY,
                                    p.size()),
                  -1);
        EXPECT_EQ(box.read(COVER_PATH), "the old cover");
        EXPECT_TRUE(log.has("write_jpeg_to_file failed, ret=-1\n")) << log.text();
        // the file entry as well
        EXPECT_EQ(set_cover_by_file(image_fixture("png-rgb-100x100.png").c_str(), FILE_TYPE_PNG), -1);
        EXPECT_EQ(box.read(COVER_PATH), "the old cover");
    }
    umount2(dir.c_str(), MNT_DETACH);
}

} // namespace
