/*
 * The BMP reader on small pictures made byte by byte: every header size,
 * depth and compression it reads, the transforms, the getters, its own
 * allocator and callbacks, and the broken files it must refuse.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "box_root.h"
#include "yabmp.h"

namespace {

// Ties one reader and its info to callbacks that record what happens. The reader holds the address
// of this object as the context of both the message and the memory callbacks, so a Kit must stay
// where it was built and must not be copied.
struct Kit {
    yabmp *reader = nullptr;
    yabmp_info *info = nullptr;
    std::vector<std::string> errors, warnings;
    int allocations = 0, frees = 0;
    // Keeps the picture's bytes alive as long as the reader, which is handed a pointer into this
    // string.
    std::string data;

    Kit()
    {
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(yabmp_create_reader(&reader, this, on_error, on_warning, this, on_malloc, on_free),
                  YABMP_OK);
        EXPECT_EQ(yabmp_create_info(reader, &info), YABMP_OK);
    }
    // Runs before the members are destroyed, so on_free can still count. After a test has
    // destroyed the reader by hand, both pointers are already null here.
    ~Kit() { yabmp_destroy_reader(&reader, &info); }

    static void on_error(void *ctx, const char *m) { static_cast<Kit *>(ctx)->errors.push_back(m); }
    static void on_warning(void *ctx, const char *m) { static_cast<Kit *>(ctx)->warnings.push_back(m); }
    static void *on_malloc(void *ctx, size_t n)
    {
        static_cast<Kit *>(ctx)->allocations++;
        return malloc(n);
    }
    static void on_free(void *ctx, void *p)
    {
        static_cast<Kit *>(ctx)->frees++;
        free(p);
    }

    // Gives back the first status that is not YABMP_OK, so a test sees a refused input and a
    // refused header in the same way. Transforms can be set after this and before the first row.
    yabmp_status open(const std::string &bmp)
    {
        data = bmp;
        yabmp_status st = yabmp_set_input_memory(reader, data.data(), data.size());
        return st != YABMP_OK ? st : yabmp_read_info(reader, info);
    }

    unsigned mask() const
    {
        // Starts at a value no test expects, so a getter that returns OK without writing is
        // noticed.
        unsigned m = 99;
        EXPECT_EQ(yabmp_get_color_mask(reader, info, &m), YABMP_OK);
        return m;
    }
    size_t row_length() const
    {
        size_t n = 0;
        EXPECT_EQ(yabmp_get_row_length(reader, info, &n), YABMP_OK);
        return n;
    }
    /* Every row, concatenated; "" after an error. */
    std::string rows(yabmp_status *status = nullptr)
    {
        uint32_t w = 0, h = 0;
        yabmp_get_dimensions(reader, info, &w, &h);
        std::string all;
        // The length is asked for once, here, so transforms must already be set: a 3-pixel row of
        // 1 bit takes 1 byte as stored and 9 when expanded.
        std::string row(row_length(), '\0');
        for (uint32_t y = 0; y < h; y++) {
            yabmp_status st = yabmp_read_row(reader, row.data(), row.size());
            // Overwritten for each row read. As the loop ends at the first failure, the caller is
            // left with the status of the failing row, or OK when the whole picture was read.
            if (status)
                *status = st;
            if (st != YABMP_OK)
                return "";
            all += row;
        }
        return all;
    }
    std::string expanded_rows(bool invert = false)
    {
        // Both transforms must come before the first row, since the reader refuses to change them
        // afterwards.
        EXPECT_EQ(yabmp_set_expand_to_bgrx(reader), YABMP_OK);
        if (invert) {
            EXPECT_EQ(yabmp_set_invert_scan_direction(reader), YABMP_OK);
        }
        return rows();
    }
};

std::string bgr(std::initializer_list<uint32_t> rgb)
{
    // Colours are written as 0xRRGGBB and come out lowest byte first, so 0xFF0000 becomes 00 00
    // FF, the order of an expanded row.
    std::string s;
    for (uint32_t c : rgb) {
        s += static_cast<char>(c & 0xFF);
        s += static_cast<char>((c >> 8) & 0xFF);
        s += static_cast<char>((c >> 16) & 0xFF);
    }
    return s;
}

std::string bytes(std::initializer_list<int> v)
{
    // Takes ints so that values above 127, such as 0xA0, can be listed without a cast.
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

/* One row of a picture with colour masks. */
BmpLayout masked(int32_t width, uint16_t bpp, uint32_t compression, uint32_t header,
               std::array<uint32_t, 4> masks, const std::string &row)
{
    // The masks go in as red, green, blue, alpha, while the getters of the reader report blue
    // first. The height is left at the layout's default.
    BmpLayout s;
    s.width = width;
    s.bpp = bpp;
    s.compression = compression;
    s.header_size = header;
    s.masks = masks;
    s.pixels = bmp_rows({row});
    return s;
}

constexpr uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = 0;

TEST(Yabmp, PalettePicturesOfEveryDepthExpandToBlueGreenRed)
{
    // In the 1-bit case 0xA0 starts with the bits 1 0 1, so the bottom row is white, black, white,
    // and 0x40 gives black, white, black for the top. In the 4-bit case the high nibble is the
    // left pixel: 0x01 0x20 holds the indices 0, 1, 2 and a spare nibble. The black and white
    // palette expects mask 1, the coloured ones 3.
    struct Case {
        const char *name;
        uint16_t bpp;
        std::vector<uint32_t> palette;
        std::vector<std::string> stored; /* bottom row first */
        std::string top_down;            /* expected, top row first */
        unsigned mask;
    } cases[] = {
        {"1-bit", 1, {K, W}, {bytes({0xA0}), bytes({0x40})}, bgr({K, W, K}) + bgr({W, K, W}), 1},
        {"4-bit", 4, {R, G, B}, {bytes({0x01, 0x20}), bytes({0x22, 0x10})},
         bgr({B, B, G}) + bgr({R, G, B}), 3},
        {"8-bit", 8, {R, G, B, W}, {bytes({3, 2, 1}), bytes({0, 0, 3})},
         bgr({R, R, W}) + bgr({W, B, G}), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BmpLayout s;
        s.width = 3;
        s.height = 2;
        s.bpp = c.bpp;
        s.palette = c.palette;
        // The two resolutions differ by one so that swapped axes are noticed.
        s.ppm_x = 2835;
        s.ppm_y = 2836;
        s.pixels = bmp_rows(c.stored);
        Kit k;
        ASSERT_EQ(k.open(build_bmp(s)), YABMP_OK);
        EXPECT_EQ(k.mask(), c.mask);
        unsigned v = 0;
        EXPECT_EQ(yabmp_get_bpp(k.reader, k.info, &v), YABMP_OK);
        EXPECT_EQ(v, c.bpp);
        EXPECT_EQ(yabmp_get_compression(k.reader, k.info, &v), YABMP_OK);
        EXPECT_EQ(v, YABMP_COMPRESSION_NONE);
        EXPECT_EQ(yabmp_get_scan_direction(k.reader, k.info, &v), YABMP_OK);
        EXPECT_EQ(v, YABMP_SCAN_BOTTOM_UP);
        uint32_t x = 0, y = 0;
        EXPECT_EQ(yabmp_get_pixels_per_meter(k.reader, k.info, &x, &y), YABMP_OK);
        EXPECT_EQ(x, 2835u);
        EXPECT_EQ(y, 2836u);
        uint8_t bb, bg, br, ba;
        EXPECT_EQ(yabmp_get_bpc(k.reader, k.info, &bb, &bg, &br, &ba), YABMP_OK);
        // For a palette picture the channel widths are those of the palette's colours, 8 bits each
        // for blue, green and red, and not the depth of the index.
        EXPECT_EQ(bb + bg + br + ba, 24);
        uint32_t m[4];
        // There are no masks to report for a palette picture, so the getter has to fail.
        EXPECT_NE(yabmp_get_bitfields(k.reader, k.info, &m[0], &m[1], &m[2], &m[3]), YABMP_OK);
        // Rounds up to whole bytes, 1, 2 and 3 for the three depths, and leaves out the padding to
        // four bytes that the file has.
        EXPECT_EQ(k.row_length(), (3u * c.bpp + 7) / 8) << "stored bytes without a transform";
        // The rows are stored bottom first, so the inverted order is top first.
        EXPECT_EQ(k.expanded_rows(true), c.top_down);
        EXPECT_EQ(k.row_length(), 9u);
    }
}

TEST(Yabmp, RowsComeInFileOrderUnlessInverted)
{
    BmpLayout s;
    s.width = 2;
    s.height = 3;
    // Red is the bottom row here, as it is stored first.
    s.pixels = bmp_rows({bgr({R, R}), bgr({G, G}), bgr({B, B})});
    {
        Kit k;
        ASSERT_EQ(k.open(build_bmp(s)), YABMP_OK);
        EXPECT_EQ(k.mask(), YABMP_COLOR_MASK_COLOR);
        EXPECT_EQ(k.rows(), bgr({R, R, G, G, B, B}));
    }
    {
        // A new reader is needed, because the rows of the first one are used up and its direction
        // can no longer be changed.
        Kit k;
        ASSERT_EQ(k.open(build_bmp(s)), YABMP_OK);
        ASSERT_EQ(yabmp_set_invert_scan_direction(k.reader), YABMP_OK);
        EXPECT_EQ(k.rows(), bgr({B, B, G, G, R, R}));
    }
    // a top-down file stores its top row first
    s.height = -3;
    // The negative height tells that the same bytes now start at the top. The reader must report 3
    // and the direction apart, and hand the rows out in file order as before.
    Kit k;
    ASSERT_EQ(k.open(build_bmp(s)), YABMP_OK);
    unsigned dir = 9;
    EXPECT_EQ(yabmp_get_scan_direction(k.reader, k.info, &dir), YABMP_OK);
    EXPECT_EQ(dir, YABMP_SCAN_TOP_DOWN);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(yabmp_get_dimensions(k.reader, k.info, &w, &h), YABMP_OK);
    EXPECT_EQ(h, 3u);
    EXPECT_EQ(k.rows(), bgr({R, R, G, G, B, B}));
}

TEST(Yabmp, SixteenAndThirtyTwoBitPicturesReportTheirMasksAndExpand)
{
    // Both helpers store the low byte first, as the file does: 0x7C00 becomes 00 7C.
    auto px16 = [](unsigned v) { return bytes({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8)}); };
    auto px32 = [](uint32_t v) {
        return bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                      static_cast<int>((v >> 16) & 0xFF), static_cast<int>(v >> 24)});
    };
    // Narrow channels are widened to the full 8 bits. In 5-5-5 the pixel 0x4010 has red 16 and
    // blue 16 of 31, and both become 0x84. In 5-6-5 the pixel 0x0400 has green 32 of 63, which
    // becomes 0x82. With 4 bits each, 0x1F80 splits into alpha 1, red F, green 8 and blue 0,
    // giving FF 88 00. Alpha is reported in the mask and the bitfields but does not touch the
    // expanded colours: 0x00ABCDEF, with alpha 0, still comes out as ABCDEF.
    struct Case {
        const char *name;
        BmpLayout layout;
        unsigned mask;
        std::array<uint32_t, 4> bitfields; /* b, g, r, a */
        std::array<int, 4> bpc;            /* b, g, r, a */
        std::string expected;
    } cases[] = {
        {"plain 16-bit is 5-5-5",
         masked(3, 16, 0, 40, {}, px16(0x7C00) + px16(0x03E0) + px16(0x4010)),
         10, {0x1F, 0x3E0, 0x7C00, 0}, {5, 5, 5, 0},
         bgr({R, G, 0x840084})},
        {"565 bitfields after a 40-byte header",
         masked(2, 16, 3, 40, {0xF800, 0x07E0, 0x001F, 0}, px16(0xF800) + px16(0x0400)),
         10, {0x1F, 0x7E0, 0xF800, 0}, {5, 6, 5, 0}, bgr({R, 0x008200})},
        {"plain 32-bit drops its fourth byte",
         masked(2, 32, 0, 40, {}, px32(0x80112233) + px32(0x00445566)),
         10, {0xFF, 0xFF00, 0xFF0000, 0}, {8, 8, 8, 0}, bgr({0x112233, 0x445566})},
        {"32-bit alpha bitfields in a 124-byte header",
         masked(2, 32, 3, 124, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
                px32(0x00ABCDEF) + px32(0xFF010203)),
         14, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {8, 8, 8, 8}, bgr({0xABCDEF, 0x010203})},
        {"alpha bitfields after a 40-byte header",
         masked(1, 16, 6, 40, {0x0F00, 0x00F0, 0x000F, 0xF000}, px16(0x1F80)),
         14, {0x0F, 0xF0, 0xF00, 0xF000}, {4, 4, 4, 4}, bgr({0xFF8800})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Kit k;
        ASSERT_EQ(k.open(build_bmp(c.layout)), YABMP_OK);
        EXPECT_EQ(k.mask(), c.mask);
        uint32_t m[4] = {};
        ASSERT_EQ(yabmp_get_bitfields(k.reader, k.info, &m[0], &m[1], &m[2], &m[3]), YABMP_OK);
        EXPECT_EQ((std::array<uint32_t, 4>{m[0], m[1], m[2], m[3]}), c.bitfields);
        uint8_t b[4];
        ASSERT_EQ(yabmp_get_bpc(k.reader, k.info, &b[0], &b[1], &b[2], &b[3]), YABMP_OK);
        // The width of a channel is the number of bits set in its mask, 5, 6 and 5 for 565.
        EXPECT_EQ((std::array<int, 4>{b[0], b[1], b[2], b[3]}), c.bpc);
        EXPECT_EQ(k.expanded_rows(), c.expected);
    }
}

TEST(Yabmp, CoreAndVersionFiveHeaders)
{
    // the 12-byte header: 16-bit sizes, 3-byte palette entries
    BmpLayout core;
    core.header_size = 12;
    core.width = 2;
    core.height = 1;
    core.bpp = 8;
    // The second entry is the one that matters: read with 4-byte steps it would start at the wrong
    // byte, and index 1 would not be green.
    core.palette = {R, G};
    core.pixels = bmp_rows({bytes({1, 0})});
    Kit k;
    ASSERT_EQ(k.open(build_bmp(core)), YABMP_OK);
    EXPECT_EQ(k.expanded_rows(), bgr({G, R}));
    unsigned v = 9;
    EXPECT_EQ(yabmp_get_color_profile_type(k.reader, k.info, &v), YABMP_OK);
    EXPECT_EQ(v, YABMP_COLOR_PROFILE_NONE);

    // The 108-byte header ends before the intent field, so no intent is expected there. The last
    // case has a colour space and an intent outside the known ones; the picture must still open,
    // with 5 reported for both.
    struct Case {
        uint32_t header, cs, intent;
        unsigned type, profile_intent;
    } cases[] = {
        {108, 0x73524742, 0, YABMP_COLOR_PROFILE_SRGB, YABMP_INTENT_NONE},
        {124, 0x57696E20, 4, YABMP_COLOR_PROFILE_SRGB, YABMP_INTENT_PERCEPTUAL},
        {124, 0x4C494E4B, 2, YABMP_COLOR_PROFILE_ICC_LINKED, YABMP_INTENT_RELATIVE_COLORIMETRIC},
        {124, 0x4D424544, 1, YABMP_COLOR_PROFILE_ICC_EMBEDDED, YABMP_INTENT_SATURATION},
        {124, 0, 8, YABMP_COLOR_PROFILE_CALIBRATED_RGB, YABMP_INTENT_ABSOLUTE_COLORIMETRIC},
        {124, 0x12345678, 3, 5, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        BmpLayout s;
        s.header_size = c.header;
        s.cs_type = c.cs;
        s.intent = c.intent;
        s.pixels = bmp_rows({bgr({W})});
        Kit kk;
        ASSERT_EQ(kk.open(build_bmp(s)), YABMP_OK);
        unsigned t = 99, i = 99;
        EXPECT_EQ(yabmp_get_color_profile_type(kk.reader, kk.info, &t), YABMP_OK);
        EXPECT_EQ(yabmp_get_color_profile_intent(kk.reader, kk.info, &i), YABMP_OK);
        EXPECT_EQ(t, c.type);
        EXPECT_EQ(i, c.profile_intent);
        // The profile is reported but not applied, so white stays white whatever the header says.
        EXPECT_EQ(kk.expanded_rows(), bgr({W}));
    }
}

// RLE pictures come top row first (inverted: bottom row first), an index a
// byte without a transform; palette 0 black, 1 red, 2 green, 3 blue.
TEST(Yabmp, RlePicturesAreDeliveredTopDown)
{
    // Pixels the stream does not reach keep index 0. In the RLE8 case the literal ends at column 3
    // of the middle row, and the move by 1, 1 leads to column 4 of the top row. The last two
    // pixels of the middle row and the first four of the top row are therefore black.
    struct Case {
        const char *name;
        int32_t width, height;
        uint16_t bpp;
        uint32_t compression;
        std::string stream;
        std::vector<std::string> top_down;
    } cases[] = {
        {"RLE8 with every escape, bottom-up", 5, 3, 8, YABMP_COMPRESSION_RLE8,
         bytes({
             5, 1, 0, 0,             // bottom row: five red, end of line
             0, 3, 2, 3, 2, 0,       // absolute: green blue green (padded)
             0, 2, 1, 1,             // move right 1, up 1: the top row, column 4
             1, 3, 0, 1,             // one blue, end of picture
         }),
         {bgr({K, K, K, K, B}), bgr({G, B, G, K, K}), bgr({R, R, R, R, R})}},
        {"RLE4 alternates nibbles", 5, 1, 4, YABMP_COMPRESSION_RLE4,
         bytes({
             2, 0x12,                // red green
             0, 3, 0x31, 0x20,       // absolute: blue red green (2 bytes, even)
             0, 1,
         }),
         {bgr({R, G, B, R, G})}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BmpLayout s;
        s.width = c.width;
        s.height = c.height;
        s.bpp = c.bpp;
        s.compression = c.compression;
        s.palette = {K, R, G, B};
        s.pixels = c.stream;
        Kit k;
        ASSERT_EQ(k.open(build_bmp(s)), YABMP_OK);
        unsigned v = 0;
        EXPECT_EQ(yabmp_get_compression(k.reader, k.info, &v), YABMP_OK);
        EXPECT_EQ(v, c.compression);
        // An RLE4 row is unpacked as well: 5 pixels take 5 bytes, not the 3 they would need as
        // nibbles.
        EXPECT_EQ(k.row_length(), static_cast<size_t>(c.width)) << "an index a byte without a transform";
        std::string top_down, bottom_up;
        for (const std::string &row : c.top_down) {
            top_down += row;
            // Putting each row in front of the earlier ones builds the same picture with its
            // bottom row first.
            bottom_up = row + bottom_up;
        }
        EXPECT_EQ(k.expanded_rows(), top_down);

        // The first reader has delivered its rows, so the other direction needs a second one.
        Kit inv;
        ASSERT_EQ(inv.open(build_bmp(s)), YABMP_OK);
        EXPECT_EQ(inv.expanded_rows(true), bottom_up);
    }
}

TEST(Yabmp, FileInputMatchesMemoryAndEverythingAllocatedIsFreed)
{
    BoxRoot box;
    BmpLayout s;
    s.width = 3;
    s.height = 2;
    s.pixels = bmp_rows({bgr({R, G, B}), bgr({W, K, W})});
    box.write("/tmp/p.bmp", build_bmp(s));
    std::string from_file;
    {
        Kit k;
        ASSERT_EQ(yabmp_set_input_file(k.reader, box.path("/tmp/p.bmp").c_str()), YABMP_OK);
        ASSERT_EQ(yabmp_read_info(k.reader, k.info), YABMP_OK);
        from_file = k.expanded_rows(true);
        // Destroyed by hand so that the counters can be compared while the Kit still exists; its
        // destructor then finds two null pointers.
        yabmp_destroy_reader(&k.reader, &k.info);
        EXPECT_EQ(k.reader, nullptr);
        EXPECT_EQ(k.info, nullptr);
        EXPECT_GT(k.allocations, 0);
        // on_free counts calls with a null pointer too, so the numbers match only if the reader
        // makes no such call and frees each block once.
        EXPECT_EQ(k.allocations, k.frees);
    }
    Kit m;
    ASSERT_EQ(m.open(build_bmp(s)), YABMP_OK);
    EXPECT_EQ(m.expanded_rows(true), from_file);
    // Checked against the known pixels as well, because two equal results could both be wrong.
    EXPECT_EQ(from_file, bgr({W, K, W, R, G, B}));

    Kit missing;
    EXPECT_EQ(yabmp_set_input_file(missing.reader, box.path("/tmp/none.bmp").c_str()), YABMP_ERR_IO);
    // A file that cannot be opened is reported through the error callback once, not repeatedly.
    EXPECT_EQ(missing.errors.size(), 1u);
}

TEST(Yabmp, CallsOutOfOrderAreRefused)
{
    BmpLayout s;
    s.pixels = bmp_rows({bgr({R})});
    Kit k;
    std::string row(3, '\0');
    // The calls follow the life of a reader. Without an input there is no header to read, and
    // without a header there are no transforms and no rows.
    EXPECT_EQ(yabmp_read_info(k.reader, k.info), YABMP_ERR_STATE);
    EXPECT_EQ(yabmp_set_expand_to_bgrx(k.reader), YABMP_ERR_STATE);
    EXPECT_EQ(yabmp_read_row(k.reader, row.data(), row.size()), YABMP_ERR_STATE);
    ASSERT_EQ(k.open(build_bmp(s)), YABMP_OK);
    // Once the header has been read, the input can no longer be replaced.
    EXPECT_EQ(yabmp_set_input_memory(k.reader, k.data.data(), k.data.size()), YABMP_ERR_STATE);
    // The row needs 3 bytes, so 2 are refused. The read after it still gets the row, which shows
    // that a refused call does not use one up.
    EXPECT_EQ(yabmp_read_row(k.reader, row.data(), 2), YABMP_ERR_INVALID_ARGS);
    EXPECT_EQ(yabmp_read_row(k.reader, row.data(), row.size()), YABMP_OK);
    EXPECT_EQ(row, bgr({R}));
    // The first row fixes the transforms, and as the picture has one row, a further read is
    // refused too.
    EXPECT_EQ(yabmp_set_invert_scan_direction(k.reader), YABMP_ERR_STATE);
    EXPECT_EQ(yabmp_read_row(k.reader, row.data(), row.size()), YABMP_ERR_STATE);
}

TEST(Yabmp, BrokenPicturesAreRefused)
{
    BmpLayout good;
    good.width = 4;
    good.height = 2;
    good.pixels = bmp_rows({bgr({R, G, B, W}), bgr({W, B, G, R})});
    const std::string ok = build_bmp(good);

    // Four pixels wide, two rows high and two palette entries: the limits the RLE streams below
    // run into.
    BmpLayout rle;
    rle.width = 4;
    rle.height = 2;
    rle.bpp = 8;
    rle.compression = 1;
    rle.palette = {K, R};

    // A case that fails in the header needs no row status. One that passes it names the status its
    // rows must end with.
    struct Case {
        const char *name;
        std::string bmp;
        yabmp_status info;            /* from yabmp_read_info */
        yabmp_status rows = YABMP_OK; /* from the first failing row read */
    };
    // Changes a copy of the good picture, so a refusal comes from the changed fields and not from
    // the rest of the file.
    auto with = [&](auto change) {
        BmpLayout s = good;
        change(s);
        return build_bmp(s);
    };
    auto rle_with = [&](std::string stream) {
        BmpLayout s = rle;
        s.pixels = stream;
        return build_bmp(s);
    };
    // The index goes into the second stored row. With two palette entries, 2 is the first that is
    // out of range, and the row before it must still read well.
    auto pal8 = [&](int index) {
        BmpLayout s = good;
        s.bpp = 8;
        s.palette = {K, R};
        s.pixels = bmp_rows({bytes({0, 1, 0, 1}), bytes({1, 0, index, 0})});
        return build_bmp(s);
    };
    std::string not_bm = ok;
    not_bm[0] = 'X';
    // The masks 0xF800 and 0x0FE0 share the bit 0x0800. In a 4 by 2 RLE picture a run of 5 is too
    // long, and so are 2 pixels followed by a literal of 3. A move up by 2 from the bottom row
    // leaves the picture, and a move right by 5 is an error even with no pixel after it. Three
    // line ends are accepted, though they go past the top and no end marker follows, as nothing is
    // drawn there. The streams cut short announce a run or a literal and stop before its bytes are
    // complete.
    const Case cases[] = {
        {"empty", "", YABMP_ERR_INVALID_DATA},
        {"no BM", not_bm, YABMP_ERR_INVALID_DATA},
        {"cut in the file header", ok.substr(0, 10), YABMP_ERR_INVALID_DATA},
        {"cut in the info header", ok.substr(0, 30), YABMP_ERR_INVALID_DATA},
        {"cut in the pixels", ok.substr(0, ok.size() - 5), YABMP_ERR_INVALID_DATA},
        {"unknown header size", with([](BmpLayout &s) { s.header_size = 64; }), YABMP_ERR_UNSUPPORTED},
        {"depth 7", with([](BmpLayout &s) { s.bpp = 7; }), YABMP_ERR_UNSUPPORTED},
        {"JPEG compression", with([](BmpLayout &s) { s.compression = 4; }), YABMP_ERR_UNSUPPORTED},
        {"RLE8 at 24 bits", with([](BmpLayout &s) { s.compression = 1; }), YABMP_ERR_INVALID_DATA},
        {"width 0", with([](BmpLayout &s) { s.width = 0; }), YABMP_ERR_INVALID_DATA},
        {"negative width", with([](BmpLayout &s) { s.width = -4; }), YABMP_ERR_INVALID_DATA},
        {"height 0", with([](BmpLayout &s) { s.height = 0; }), YABMP_ERR_INVALID_DATA},
        {"20000 x 20000 in a small file",
         with([](BmpLayout &s) { s.width = 20000; s.height = 20000; }), YABMP_ERR_INVALID_DATA},
        {"largest height", with([](BmpLayout &s) { s.height = INT32_MIN; }), YABMP_ERR_INVALID_DATA},
        {"offset beyond the file", with([](BmpLayout &s) { s.data_offset = 0xFFFFFF00; }),
         YABMP_ERR_INVALID_DATA},
        {"offset near the end", with([](BmpLayout &s) { s.data_offset = 60; }), YABMP_ERR_INVALID_DATA},
        {"zero mask",
         with([](BmpLayout &s) { s.bpp = 16; s.compression = 3; s.masks = {0xF800, 0, 0x1F, 0}; }),
         YABMP_ERR_INVALID_DATA},
        {"overlapping masks",
         with([](BmpLayout &s) { s.bpp = 16; s.compression = 3; s.masks = {0xF800, 0x0FE0, 0x1F, 0}; }),
         YABMP_ERR_INVALID_DATA},
        {"alpha overlapping",
         with([](BmpLayout &s) { s.bpp = 32; s.compression = 6; s.masks = {0xFF0000, 0xFF00, 0xFF, 0x1FF}; }),
         YABMP_ERR_INVALID_DATA},
        {"mask beyond 16 bits",
         with([](BmpLayout &s) { s.bpp = 16; s.compression = 3; s.masks = {0xF0000, 0x0FE0, 0x1F, 0}; }),
         YABMP_ERR_INVALID_DATA},
        {"bitfields at 24 bits", with([](BmpLayout &s) { s.compression = 3; }), YABMP_ERR_INVALID_DATA},
        {"palette cut short",
         [&] { BmpLayout s = good; s.bpp = 8; s.palette = {K, R}; s.colors_used = 200; s.pixels = ""; return build_bmp(s); }(),
         YABMP_ERR_INVALID_DATA},
        {"palette index beyond the palette", pal8(2), YABMP_OK, YABMP_ERR_INVALID_DATA},
        {"RLE run past the row", rle_with(bytes({5, 1, 0, 0, 4, 1, 0, 1})), YABMP_OK,
         YABMP_ERR_INVALID_DATA},
        {"RLE literal past the row", rle_with(bytes({2, 1, 0, 3, 1, 1, 1, 0, 0, 1})), YABMP_OK,
         YABMP_ERR_INVALID_DATA},
        {"RLE move past the picture", rle_with(bytes({0, 2, 0, 2, 1, 1, 0, 1})), YABMP_OK,
         YABMP_ERR_INVALID_DATA},
        {"RLE move past the row", rle_with(bytes({0, 2, 5, 0, 0, 1})), YABMP_OK,
         YABMP_ERR_INVALID_DATA},
        {"RLE rows past the picture", rle_with(bytes({0, 0, 0, 0, 0, 0})), YABMP_OK, YABMP_OK},
        {"RLE cut short", rle_with(bytes({4, 1, 0, 0, 2})), YABMP_OK, YABMP_ERR_INVALID_DATA},
        {"RLE literal cut short", rle_with(bytes({0, 4, 1, 1})), YABMP_OK, YABMP_ERR_INVALID_DATA},
        {"RLE index beyond the palette", rle_with(bytes({4, 9, 0, 1})), YABMP_OK,
         YABMP_ERR_INVALID_DATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Kit k;
        const yabmp_status st = k.open(c.bmp);
        EXPECT_EQ(st, c.info);
        if (st != YABMP_OK) {
            // A refusal must come with a message, not just a status.
            EXPECT_FALSE(k.errors.empty());
            continue;
        }
        yabmp_status rows = YABMP_OK;
        // Expansion makes the reader look the indices up in the palette, which the cases with an
        // index out of range depend on.
        ASSERT_EQ(yabmp_set_expand_to_bgrx(k.reader), YABMP_OK);
        k.rows(&rows);
        EXPECT_EQ(rows, c.rows);
        // Works both ways: a failed row must have reported an error, and a picture read to its end
        // must not have reported one.
        EXPECT_EQ(k.errors.empty(), rows == YABMP_OK);
    }
}

TEST(Yabmp, OddHeadersAreWarnedAbout)
{
    BmpLayout s;
    s.bpp = 8;
    s.palette = {R, G};
    s.colors_used = 300; /* more than 8 bits hold: the first 256 are taken */
    s.pixels = bmp_rows({bytes({1})});
    std::string bmp = build_bmp(s);
    // The palette written has two entries, so the file is lengthened by 1024 bytes to hold the 256
    // entries of 4 bytes the reader will take. The open must succeed, and at least one warning is
    // expected.
    bmp.append(256 * 4, '\0');
    Kit k;
    ASSERT_EQ(k.open(bmp), YABMP_OK);
    EXPECT_FALSE(k.warnings.empty()); // the size field and the palette
}

TEST(Yabmp, TheLongestLiteralsAndRunsFillARow)
{
    // RLE8: 255 indices in one absolute group (padded), then a run of 255
    BmpLayout s;
    // The width is one literal and one run of 255, the largest count a byte holds, so the row is
    // filled to its last pixel.
    s.width = 510;
    s.height = 1;
    s.bpp = 8;
    s.compression = 1;
    s.palette = {K, R, G};
    s.pixels = bytes({0, 255});
    // Indices 1 and 2 take turns, so even positions are red and odd ones green.
    for (int i = 0; i < 255; i++)
        s.pixels += static_cast<char>(1 + i % 2);
    // 255 bytes are odd in number, and an absolute group is padded to an even length. Without this
    // byte the run after it would be read one byte off.
    s.pixels += '\0';
    s.pixels += bytes({255, 2, 0, 1});
    Kit k;
    ASSERT_EQ(k.open(build_bmp(s)), YABMP_OK);
    std::string expected;
    for (int i = 0; i < 255; i++)
        expected += bgr({i % 2 ? G : R});
    for (int i = 0; i < 255; i++)
        expected += bgr({G});
    EXPECT_EQ(k.expanded_rows(), expected);

    // RLE4: 255 nibbles in one absolute group
    BmpLayout f = s;
    f.width = 255;
    f.bpp = 4;
    f.compression = 2;
    f.pixels = bytes({0, 255});
    // 255 nibbles take 127.5 bytes, so 128 are stored and the last low nibble is spare. As 128 is
    // even, no padding byte follows. The high nibble comes first, so 0x12 gives red, then green.
    for (int i = 0; i < 128; i++)
        f.pixels += static_cast<char>(0x12);
    f.pixels += bytes({0, 1});
    Kit k4;
    ASSERT_EQ(k4.open(build_bmp(f)), YABMP_OK);
    expected.clear();
    // The last position, 254, is even, so the row ends in red and the spare nibble must not show
    // up as a further pixel.
    for (int i = 0; i < 255; i++)
        expected += bgr({i % 2 ? G : R});
    EXPECT_EQ(k4.expanded_rows(), expected);
}

} // namespace
