/*
 * The cover converter on pictures that ImageMagick made (and the BMP
 * variants of our writer): every kind and size becomes a 240 x 240 baseline
 * JPEG of quality 100 that ImageMagick's own cover of the picture matches;
 * the picture type table; types that disagree; broken and oversized
 * pictures, which leave the old cover as it was.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "box_log.h"
#include "box_root.h"
#include "image_interface.h"
#include "image_test_util.h"

namespace {

// No encoder writes these bytes, so finding them again shows that the cover was left untouched.
const char k_old_cover[] = "the old cover, whole";

// Both sides larger than 240, wide, tall, exact, smaller, and a single pixel, so the resampler
// both shrinks and enlarges.
const char *const k_sizes[] = {"3000x2000", "480x240", "240x480", "240x240", "100x100", "1x1"};

// Crossed with the sizes this names 23 x 6 = 138 fixtures. The CMYK JPEG is left out because it
// gives no cover; a test of its own covers it.
const char *const k_kinds[] = {
    "jpeg-rgb.jpg", "jpeg-grey.jpg", "jpeg-progressive.jpg",
    "png-rgb.png", "png-48.png", "png-8.png", "png-8-trns.png", "png-grey.png",
    "png-grey-alpha.png", "png-adam7.png",
    "bmp-1.bmp", "bmp-4.bmp", "bmp-8.bmp", "bmp-rle8.bmp", "bmp-565.bmp", "bmp-555.bmp",
    "bmp-24.bmp", "bmp-32-alpha.bmp", "bmp-core.bmp", "bmp-rle4.bmp", "bmp-topdown.bmp",
    "bmp-plain16.bmp", "bmp-plain32.bmp",
};

/* "jpeg-rgb.jpg" at "100x100": "jpeg-rgb-100x100.jpg" */
std::string sized(const std::string &kind, const std::string &size)
{
    size_t dot = kind.rfind('.');
    return kind.substr(0, dot) + "-" + size + kind.substr(dot);
}

std::string ref_of(const std::string &file)
{
    // References are PNG whatever the picture's kind: bmp-24-1x1.bmp has ref-bmp-24-1x1.png.
    return "ref-" + file.substr(0, file.rfind('.')) + ".png";
}

class Cover : public ::testing::Test {
protected:
    void SetUp() override { box_.mkdir("/usr/data/zuvo"); }

    std::string cover_path() const { return box_.path(COVER_PATH); }
    std::string cover() const { return box_.read(COVER_PATH); }
    void put_old_cover() const { box_.write(COVER_PATH, k_old_cover); }

    int convert(const std::string &bytes, int expected = IMAGE_TYPE_ANY)
    {
        return set_cover_by_data(reinterpret_cast<const unsigned char *>(bytes.data()), expected,
                                 bytes.size());
    }

    /* The cover matches ImageMagick's cover of the picture. */
    void expect_matches(const std::string &file)
    {
        // Width, height, quality and interlacing; None is what a baseline file shows, a
        // progressive one would not.
        EXPECT_EQ(identify_cover(cover_path()), "240 240 100 None");
        const double rmse = cover_rmse(cover_path(), image_fixture(ref_of(file)));
        EXPECT_GE(rmse, 0.0);
        EXPECT_LE(rmse, 0.02);
        const EdgeRatio e = cover_edges(cover_path());
        EXPECT_GT(e.last_row, 0.8) << "the last row is dark";
        EXPECT_GT(e.last_column, 0.8) << "the last column is dark";
    }

    BoxRoot box_;
};

TEST(ImageType, IsTakenFromTheSignaturesThatFit)
{
    // The two differ in the last of the eight bytes only, so a comparison that stops early would
    // accept both.
    const unsigned char png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const unsigned char bad_png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B};
    // count is what the function is told, whatever the vector holds: FF D8 is a JPEG with count 2
    // and nothing with count 1. The results are 18 for PNG, 19 for JPEG, 21 for BMP and -1 for no
    // known type; the pair D8 FF counts as JPEG as well.
    struct Case {
        std::vector<unsigned char> bytes;
        size_t count;
        int type;
    } cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xE0}, 4, 19},
        {{0xD8, 0xFF, 0x00, 0x00}, 4, 19},
        {{0xFF, 0x00, 0x00, 0x00}, 4, -1},
        {{0xFF, 0xD8}, 2, 19},
        {{0xFF, 0xD8}, 1, -1},
        {{'B', 'M', 0, 0}, 4, 21},
        {{'B', 'M'}, 2, 21},
        {{'B', 'X', 0, 0}, 4, -1},
        {{'B', 'M'}, 1, -1},
        {{'B'}, 1, -1},
        {std::vector<unsigned char>(png, png + 8), 8, 18},
        {std::vector<unsigned char>(png, png + 8), 7, -1},
        {std::vector<unsigned char>(bad_png, bad_png + 8), 8, -1},
        {{}, 0, -1},
        {{'G', 'I', 'F', '8', '9', 'a', 0, 0}, 8, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " count " + std::to_string(c.count));
        EXPECT_EQ(get_image_type(c.bytes.empty() ? nullptr : c.bytes.data(), c.count), c.type);
    }
    // a null block of any count
    EXPECT_EQ(get_image_type(nullptr, 8), -1);
}

TEST_F(Cover, EveryKindAndSizeBecomesAMatchingCover)
{
    for (const char *size : k_sizes) {
        for (const char *kind : k_kinds) {
            const std::string file = sized(kind, size);
            SCOPED_TRACE(file);
            // Without this, a conversion that reported success but wrote nothing would be judged
            // by the cover of the round before.
            std::remove(cover_path().c_str());
            const std::string bytes = read_file(image_fixture(file));
            ASSERT_FALSE(bytes.empty()) << "no fixture";
            ASSERT_EQ(convert(bytes), 0);
            expect_matches(file);
        }
    }
}

TEST_F(Cover, GreyJpegGivesAGreyCoverAndCmykLeavesTheOldOne)
{
    for (const char *size : k_sizes) {
        SCOPED_TRACE(size);
        ASSERT_EQ(convert(read_file(image_fixture(sized("jpeg-grey.jpg", size)))), 0);
        EXPECT_EQ(cover_edges(cover_path()).components, 1);

        // Replaces the grey cover, so that the refused CMYK picture has known bytes to leave
        // alone.
        put_old_cover();
        EXPECT_EQ(convert(read_file(image_fixture(sized("jpeg-cmyk.jpg", size)))), -1);
        EXPECT_TRUE(cover() == k_old_cover) << "the old cover changed";
    }
    // the CMYK picture itself decodes, to four components
    unsigned char *img = nullptr;
    int w = 0, h = 0, c = 0;
    ASSERT_EQ(load_image_jpeg_by_file(image_fixture("jpeg-cmyk-100x100.jpg").c_str(), &img, &w, &h, &c), 0);
    EXPECT_EQ(c, 4);
    unsigned char *out = nullptr;
    unsigned long len = 0;
    BoxLog log(box_);
    // Decoding worked, so the refusal comes from the encoder: four components give -1, no buffer
    // and a line in the log.
    EXPECT_EQ(write_image_jpeg_to_buf(img, &out, w, h, 240, 240, 100, c, &len), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(log.has("unsupported image type\n"));
    std::free(img);
}

TEST_F(Cover, TransparentPixelsKeepTheirColour)
{
    ASSERT_EQ(convert(read_file(image_fixture("png-clear-red-240x240.png"))), 0);
    unsigned char *img = nullptr;
    int w = 0, h = 0, c = 0;
    ASSERT_EQ(load_image_jpeg_by_file(cover_path().c_str(), &img, &w, &h, &c), 0);
    ASSERT_EQ(c, 3);
    // Row 120 is the middle. Here the picture is fully clear red, and at 200 it is blue; blending
    // with black or white would lose the red. The limits 230 and 25 leave room for what JPEG
    // loses.
    for (int x : {0, 60, 110}) {
        const unsigned char *p = img + (static_cast<size_t>(120) * w + x) * 3;
        EXPECT_GT(p[0], 230) << x;
        EXPECT_LT(p[1], 25) << x;
        EXPECT_LT(p[2], 25) << x;
    }
    const unsigned char *p = img + (static_cast<size_t>(120) * w + 200) * 3;
    EXPECT_LT(p[0], 25);
    EXPECT_GT(p[2], 230);
    std::free(img);
}

TEST_F(Cover, ATypeOtherThanExpectedIsRefusedAndLogged)
{
    BoxLog log(box_);
    const std::string jpeg = read_file(image_fixture("jpeg-rgb-100x100.jpg"));
    const std::string png = read_file(image_fixture("png-rgb-100x100.png"));
    const std::string bmp = read_file(image_fixture("bmp-24-100x100.bmp"));
    // The log's img_type is the detected type, pic_format the wanted one. A null text marks a case
    // that succeeds. 20 is refused for these JPEG bytes, though set_cover_by_file() takes it for a
    // JPEG file.
    struct Case {
        const std::string *bytes;
        int expected;
        int ret;
        const char *logged;
    } cases[] = {
        {&jpeg, 18, -1, "Image format error, or no support! img_type=19, pic_format=18"},
        {&png, 21, -1, "Image format error, or no support! img_type=18, pic_format=21"},
        {&bmp, 19, -1, "Image format error, or no support! img_type=21, pic_format=19"},
        {&jpeg, 20, -1, "Image format error, or no support! img_type=19, pic_format=20"},
        {&jpeg, 19, 0, nullptr},
        {&png, 18, 0, nullptr},
        {&bmp, 21, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        put_old_cover();
        EXPECT_EQ(convert(*c.bytes, c.expected), c.ret);
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.text();
            EXPECT_TRUE(cover() == k_old_cover) << "the old cover changed";
        } else {
            EXPECT_FALSE(cover() == k_old_cover) << "no new cover";
        }
    }
    put_old_cover();
    // Unknown bytes are type -1, and IMAGE_TYPE_ANY shows in the log as 23.
    EXPECT_EQ(convert("GIF89a.."), -1);
    EXPECT_TRUE(log.has("img_type=-1, pic_format=23"));
    EXPECT_EQ(set_cover_by_data(nullptr, IMAGE_TYPE_ANY, 0), -1);
    EXPECT_TRUE(cover() == k_old_cover) << "the old cover changed";
}

/* Sets a 32-bit big-endian value of a PNG and mends its chunk's CRC. */
std::string png_with(std::string png, size_t at, uint32_t v)
{
    // PNG stores the highest byte first: 20000 goes in as 00 00 4E 20.
    for (int i = 0; i < 4; i++)
        png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    // IHDR: length at 8, type at 12, 13 bytes of data, CRC after
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(png.data() + 12), 17);
    // The CRC covers 4 type and 13 data bytes, 12 to 28, and follows at 29. With the old one a
    // reader could refuse the file for the CRC and never look at the changed size.
    for (int i = 0; i < 4; i++)
        png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
}

/* Sets the height and width of a JPEG's first start-of-frame. */
std::string jpeg_with_size(std::string jpeg, unsigned w, unsigned h)
{
    // FF C0 starts a baseline frame and FF C2 a progressive one. Two length bytes and the
    // precision follow, so the height is at i + 5 and the width at i + 7, high byte first. The
    // search starts after the two opening bytes, and its bound keeps i + 8 inside the string.
    for (size_t i = 2; i + 9 < jpeg.size(); i++) {
        const unsigned char m = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC2)) {
            jpeg[i + 5] = static_cast<char>(h >> 8);
            jpeg[i + 6] = static_cast<char>(h & 0xFF);
            jpeg[i + 7] = static_cast<char>(w >> 8);
            jpeg[i + 8] = static_cast<char>(w & 0xFF);
            return jpeg;
        }
    }
    // Empty when there is no frame; the loop over the cases asserts that no picture is empty, so
    // this cannot pass for a refusal.
    return "";
}

std::string set32(std::string s, size_t at, uint32_t v)
{
    // Low byte first, as BMP has it. s is a copy, so calls can be nested to change width and
    // height, and the fixture stays whole.
    for (int i = 0; i < 4; i++)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

TEST_F(Cover, BrokenPicturesGiveNoCoverAndLeaveTheOldOne)
{
    const std::string jpeg = read_file(image_fixture("jpeg-rgb-100x100.jpg"));
    const std::string prog = read_file(image_fixture("jpeg-progressive-100x100.jpg"));
    const std::string png = read_file(image_fixture("png-rgb-100x100.png"));
    const std::string adam7 = read_file(image_fixture("png-adam7-100x100.png"));
    const std::string bmp = read_file(image_fixture("bmp-24-100x100.bmp"));
    const std::string rle8 = read_file(image_fixture("bmp-rle8-100x100.bmp"));
    const std::string rle4 = read_file(image_fixture("bmp-rle4-100x100.bmp"));
    const std::string pal4 = read_file(image_fixture("bmp-4-100x100.bmp"));
    ASSERT_FALSE(jpeg.empty() || png.empty() || bmp.empty() || rle8.empty());

    // The base of the hand-made RLE8 streams: four by two pixels, compression 1, and two colours,
    // so that 1 is the highest index.
    BmpLayout rle;
    rle.width = 4;
    rle.height = 2;
    rle.bpp = 8;
    rle.compression = 1;
    rle.palette = {0, 0xFF0000};
    auto rle_with = [&](std::initializer_list<int> stream) {
        BmpLayout s = rle;
        for (int b : stream)
            s.pixels += static_cast<char>(b);
        return build_bmp(s);
    };
    BmpLayout pal;
    pal.width = 2;
    pal.height = 1;
    pal.bpp = 8;
    pal.palette = {0, 0xFF0000};
    // The second index is 5, but the palette ends at 1.
    pal.pixels = bmp_rows({std::string("\x01\x05", 2)});
    BmpLayout masks;
    masks.width = 1;
    masks.bpp = 16;
    masks.compression = 3;
    masks.pixels = bmp_rows({std::string("\xFF\xFF", 2)});
    BmpLayout zero_mask = masks, overlap = masks;
    // Blue has no bits at all here. In the next one 0x0FE0 shares bit 11 with the red mask 0xF800.
    zero_mask.masks = {0xF800, 0x07E0, 0, 0};
    overlap.masks = {0xF800, 0x0FE0, 0x001F, 0};

    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases;
    // From the two opening bytes alone to all but the last two, where a JPEG has its end marker:
    // even a nearly whole picture must be refused.
    for (size_t cut : {size_t{2}, size_t{20}, size_t{200}, jpeg.size() / 2, jpeg.size() - 2})
        cases.push_back({"JPEG cut at " + std::to_string(cut), jpeg.substr(0, cut)});
    for (size_t cut : {size_t{300}, prog.size() / 2})
        cases.push_back({"progressive JPEG cut at " + std::to_string(cut), prog.substr(0, cut)});
    // 8 leaves the signature alone, 20 cuts inside the header chunk, which ends at 33, and 40
    // inside the start of the next one.
    for (size_t cut : {size_t{8}, size_t{20}, size_t{40}, png.size() / 2, png.size() * 3 / 4})
        cases.push_back({"PNG cut at " + std::to_string(cut), png.substr(0, cut)});
    cases.push_back({"Adam7 PNG cut in half", adam7.substr(0, adam7.size() / 2)});
    for (size_t cut : {size_t{2}, size_t{14}, size_t{30}, size_t{60}, bmp.size() / 2, bmp.size() - 1})
        cases.push_back({"BMP cut at " + std::to_string(cut), bmp.substr(0, cut)});
    cases.push_back({"RLE8 cut in half", rle8.substr(0, rle8.size() / 2)});
    cases.push_back({"RLE8 cut before its last line ends", rle8.substr(0, rle8.size() - 3)});
    cases.push_back({"RLE4 cut in half", rle4.substr(0, rle4.size() / 2)});
    cases.push_back({"4-bit palette cut short", pal4.substr(0, 70)});
    // 20000 x 20000 is 400 million pixels, above the cap of 4096 x 4096. 65535 x 1 and the
    // 70000-wide pictures below are far under it, so the cap alone does not refuse them.
    cases.push_back({"JPEG of 20000 x 20000", jpeg_with_size(jpeg, 20000, 20000)});
    cases.push_back({"JPEG of 65535 x 1", jpeg_with_size(jpeg, 65535, 1)});
    cases.push_back({"JPEG of 0 x 100", jpeg_with_size(jpeg, 0, 100)});
    cases.push_back({"PNG of 20000 x 20000", png_with(png_with(png, 16, 20000), 20, 20000)});
    cases.push_back({"PNG of 70000 x 10", png_with(png_with(png, 16, 70000), 20, 10)});
    // Every row asks for one pixel more than was stored, so the data runs out before the last row.
    cases.push_back({"PNG with a lying width", png_with(png, 16, 101)});
    std::string bad_crc = png;
    // Changes one bit of the height and leaves the CRC as it was.
    bad_crc[20] ^= 1;
    cases.push_back({"PNG with a bad header CRC", bad_crc});
    cases.push_back({"BMP of 20000 x 20000", set32(set32(bmp, 18, 20000), 22, 20000)});
    cases.push_back({"RLE8 of 20000 x 20000", set32(set32(rle8, 18, 20000), 22, 20000)});
    cases.push_back({"BMP of 70000 x 1", set32(set32(bmp, 18, 70000), 22, 1)});
    // A row grows from 300 to 304 bytes, so 100 rows want 400 bytes more than were stored.
    cases.push_back({"BMP with a lying width", set32(bmp, 18, 101)});
    // So near the top of 32 bits that adding 16 or more would wrap to a small offset unless
    // widened first.
    cases.push_back({"BMP offset beyond the file", set32(bmp, 10, 0xFFFFFFF0u)});
    cases.push_back({"BMP offset near the end", set32(bmp, 10, static_cast<uint32_t>(bmp.size() - 10))});
    cases.push_back({"RLE offset beyond the file", set32(rle8, 10, static_cast<uint32_t>(rle8.size()))});
    // Five pixels in a row of four. The next three: a run of 3 followed by 3 literals, which ends
    // at 6; a move of three rows up in a picture of two; and a stream that stops without the
    // closing 0 1.
    cases.push_back({"RLE run past the row", rle_with({5, 1, 0, 0, 4, 1, 0, 1})});
    cases.push_back({"RLE literal past the row", rle_with({3, 1, 0, 3, 1, 1, 1, 0, 0, 1})});
    cases.push_back({"RLE move past the picture", rle_with({4, 1, 0, 2, 0, 3, 0, 1})});
    cases.push_back({"RLE without its end", rle_with({4, 1, 0, 0, 4, 1})});
    cases.push_back({"palette index beyond the palette", build_bmp(pal)});
    cases.push_back({"a zero colour mask", build_bmp(zero_mask)});
    cases.push_back({"overlapping colour masks", build_bmp(overlap)});
    cases.push_back({"unknown depth", [&] { BmpLayout s = pal; s.bpp = 7; return build_bmp(s); }()});
    cases.push_back({"unknown compression", [&] { BmpLayout s = pal; s.compression = 5; return build_bmp(s); }()});

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        put_old_cover();
        EXPECT_EQ(convert(c.bytes), -1);
        EXPECT_TRUE(cover() == k_old_cover) << "the old cover changed";
    }
}

TEST_F(Cover, PictureFilesByTheirKind)
{
    // type picks the decoder, not the file's own bytes: 19 and 20 both read a JPEG, and a PNG
    // given as 19 fails there.
    struct Case {
        const char *file;
        int type;
        int ret;
    } cases[] = {
        {"jpeg-rgb-480x240.jpg", 19, 0},
        {"jpeg-rgb-480x240.jpg", 20, 0},
        {"png-adam7-240x480.png", 18, 0},
        {"bmp-rle4-480x240.bmp", 21, 0},
        {"bmp-24-480x240.bmp", 21, 0},
        {"jpeg-rgb-480x240.jpg", 5, -1},  // not a picture kind
        {"png-rgb-480x240.png", 19, -1},  // read as a JPEG, it is none
        {"missing.png", 18, -1},
        {"missing.jpg", 19, -1},
        {"missing.bmp", 21, -1},
    };
    BoxLog log(box_);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + std::to_string(c.type));
        put_old_cover();
        EXPECT_EQ(set_cover_by_file(image_fixture(c.file).c_str(), c.type), c.ret);
        if (c.ret == 0)
            expect_matches(c.file);
        else
            EXPECT_TRUE(cover() == k_old_cover) << "the old cover changed";
    }
    EXPECT_TRUE(log.has("open file " + image_fixture("missing.jpg") + " failed\n"));
    EXPECT_EQ(set_cover_by_file(nullptr, 18), -1);
}

TEST_F(Cover, LoadersByFileAndByDataAgree)
{
    for (const char *name : {"png-grey-alpha-100x100.png", "bmp-rle8-240x480.bmp", "jpeg-progressive-480x240.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = image_fixture(name);
        const std::string bytes = read_file(path);
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
        unsigned char *a = nullptr, *b = nullptr;
        // The PNG and BMP loaders report no component count, so 3 stands for theirs; the JPEG
        // loader sets its own. The count sizes the memcmp below.
        int wa = 0, ha = 0, wb = 0, hb = 0, ca = 3, cb = 3;
        switch (get_image_type(data, bytes.size())) {
        case 18:
            ASSERT_EQ(load_image_png_by_file(path.c_str(), &a, &wa, &ha), 0);
            ASSERT_EQ(load_image_png_by_data(data, bytes.size(), &b, &wb, &hb), 0);
            break;
        case 21:
            ASSERT_EQ(load_image_bmp_by_file(path.c_str(), &a, &wa, &ha), 0);
            ASSERT_EQ(load_image_bmp_by_data(data, bytes.size(), &b, &wb, &hb), 0);
            break;
        default:
            ASSERT_EQ(load_image_jpeg_by_file(path.c_str(), &a, &wa, &ha, &ca), 0);
            ASSERT_EQ(load_image_jpeg_by_data(data, bytes.size(), &b, &wb, &hb, &cb), 0);
            int jw = 0, jh = 0;
            EXPECT_EQ(get_jpeg_size_by_data(data, bytes.size(), &jw, &jh), 0);
            EXPECT_EQ(jw, 480);
            EXPECT_EQ(jh, 240);
            break;
        }
        EXPECT_EQ(wa, wb);
        EXPECT_EQ(ha, hb);
        EXPECT_EQ(ca, cb);
        EXPECT_EQ(std::memcmp(a, b, static_cast<size_t>(wa) * ha * ca), 0);
        std::free(a);
        std::free(b);
    }
    // 7 shows that a failure clears the width: three bytes hold no frame header.
    int w = 7, h = 7;
    EXPECT_EQ(get_jpeg_size_by_data(reinterpret_cast<const unsigned char *>("\xFF\xD8\xFF"), 3, &w, &h), -1);
    EXPECT_EQ(w, 0);
}

TEST_F(Cover, PicturesAboveThePixelCapAreRefused)
{
    // The cap is shared by the whole process, so it is kept here and put back at the end.
    const size_t cap = image_max_pixels();
    EXPECT_EQ(cap, 4096u * 4096u);
    // 9999, one less than the pixels of each picture; with 10000 further down the same size
    // passes, so the cap itself is still allowed.
    image_set_max_pixels(100 * 100 - 1);
    for (const char *name : {"jpeg-rgb-100x100.jpg", "png-rgb-100x100.png", "bmp-24-100x100.bmp", "bmp-rle8-100x100.bmp"}) {
        SCOPED_TRACE(name);
        put_old_cover();
        EXPECT_EQ(convert(read_file(image_fixture(name))), -1);
        EXPECT_TRUE(cover() == k_old_cover) << "the old cover changed";
    }
    image_set_max_pixels(100 * 100);
    EXPECT_EQ(convert(read_file(image_fixture("bmp-rle8-100x100.bmp"))), 0);
    // Reached even when a check above fails, since EXPECT, unlike ASSERT, does not leave the test.
    image_set_max_pixels(cap);
}

TEST_F(Cover, HeadersAreLoggedAtDebug)
{
    BoxLog log(box_);
    ASSERT_EQ(convert(read_file(image_fixture("bmp-32-alpha-100x100.bmp"))), 0);
    // Blue has the lowest mask because it comes first in the file, low byte first. Masks alone are
    // no compression, hence NONE.
    for (const char *line : {"Dimensions (WxH): 100x100\n", "Bit Depth: 32\n",
                             "Bits Per Channel: B8.G8.R8.A8\n", "Color mask: BITFIELDS\n",
                             "Color mask: COLOR\n", "Color mask: ALPHA\n",
                             "Bitfields: B:0x000000FF G:0x0000FF00 R:0x00FF0000 A:0xFF000000\n",
                             "Compression: NONE\n", "Scan direction: BOTTOM-UP\n",
                             "Color profile type: sRGB\n"})
        EXPECT_TRUE(log.has(line)) << line;
    ASSERT_EQ(convert(read_file(image_fixture("bmp-rle4-100x100.bmp"))), 0);
    EXPECT_TRUE(log.has("Compression: RLE4\n"));
    EXPECT_TRUE(log.has("Color mask: PALETTE\n"));
    EXPECT_TRUE(log.has("Color profile type: NONE\n"));
    // a PNG is logged as it is read: 8-bit red, green, blue and a fourth byte;
    // the row pointers' size is the machine's (400 bytes on the box)
    ASSERT_EQ(convert(read_file(image_fixture("png-8-trns-100x100.png"))), 0);
    // One pointer for each of the 100 rows: 800 bytes with 8-byte pointers.
    const std::string row_pointers =
        "channels 4, row_pointers_size=" + std::to_string(100 * sizeof(void *)) + "\n";
    for (const std::string &line : {std::string("width 100 height 100 \n"), row_pointers,
                                    std::string("compress type base \n"),
                                    std::string("PNG_COLOR_TYPE_RGB_ALPHA\n"),
                                    std::string("bytes_per_pixel 4\n"), std::string("bit_depth 8 \n")})
        EXPECT_TRUE(log.has(line)) << line;
}

} // namespace
