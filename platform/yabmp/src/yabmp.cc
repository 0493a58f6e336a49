/*
 * yabmp.cc - the BMP reader: the input (a file read at offsets, or a memory
 * block), the header parser, RLE decoding and row delivery. It owns the
 * reader, the info record, the open file and its buffers, all through the
 * caller's allocator.
 */
#include "yabmp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sys/stat.h>

namespace {

// Compression codes as the file stores them. parse() translates the RLE ones to the public values;
// both bitfield codes are reported as YABMP_COMPRESSION_NONE.
constexpr uint32_t k_bi_rgb = 0;
constexpr uint32_t k_bi_rle8 = 1;
constexpr uint32_t k_bi_rle4 = 2;
constexpr uint32_t k_bi_bitfields = 3;
constexpr uint32_t k_bi_alphabitfields = 6;

/* The 32-bit tags of a V4/V5 header's colour space. */
constexpr uint32_t k_cs_calibrated = 0;
// The tags are compared with what le32 returns, so in the file their letters stand in reverse
// order: 'sRGB' is stored as the bytes B, G, R, s.
constexpr uint32_t k_cs_srgb = 0x73524742;    /* 'sRGB' */
constexpr uint32_t k_cs_windows = 0x57696E20; /* 'Win ' */
constexpr uint32_t k_cs_linked = 0x4C494E4B;  /* 'LINK' */
constexpr uint32_t k_cs_embedded = 0x4D424544; /* 'MBED' */

// mul and add return false on overflow, and *out must not be used then. Sizes and offsets derived
// from header fields go through them before they are trusted as bounds.
bool mul(size_t a, size_t b, size_t *out)
{
    return !__builtin_mul_overflow(a, b, out);
}

bool add(size_t a, size_t b, size_t *out)
{
    return !__builtin_add_overflow(a, b, out);
}

// The values are put together byte by byte, so neither the host's byte order nor the alignment of
// p matters.
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before the shift: a top byte of 0x80 or more, shifted by 24 as an int,
// would run into the sign bit.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

/* One channel's mask: where it starts and the largest value it holds. */
struct Channel {
    uint32_t mask = 0;
    unsigned shift = 0;
    uint32_t max = 0;
    unsigned bits = 0;
};

// For mask 0x03E0 this gives shift 5, max 31 and bits 5. A zero mask returns early because
// __builtin_ctz is undefined for 0; its max of 0 tells scale() that the channel is absent.
Channel channel_of(uint32_t mask)
{
    Channel c;
    c.mask = mask;
    if (!mask)
        return c;
    c.shift = static_cast<unsigned>(__builtin_ctz(mask));
    c.max = mask >> c.shift;
    c.bits = static_cast<unsigned>(__builtin_popcount(mask));
    return c;
}

// Brings a channel to 0..255, rounded to the nearest value: 16 of 31 gives (16 * 255 + 15) / 31 =
// 132, and 31 gives 255. The product is 64 bits wide because a wide channel times 255 would
// overflow 32.
uint8_t scale(uint32_t v, const Channel &c)
{
    if (!c.max)
        return 0;
    uint32_t x = (v & c.mask) >> c.shift;
    return static_cast<uint8_t>((static_cast<uint64_t>(x) * 255 + c.max / 2) / c.max);
}

} // namespace

// What the getters report. parse() fills the reader's own copy, hdr, and yabmp_read_info copies
// that to the caller's record; row reading works from hdr.
struct yabmp_info {
    uint32_t width = 0;
    uint32_t height = 0;
    bool top_down = false;
    uint32_t ppm_x = 0, ppm_y = 0;
    unsigned bpp = 0;
    unsigned color_mask = 0;
    unsigned compression = YABMP_COMPRESSION_NONE;
    // Also filled for 24-bit pictures, but yabmp_get_bitfields refuses those, since they lack the
    // BITFIELDS flag.
    uint32_t mask_b = 0, mask_g = 0, mask_r = 0, mask_a = 0;
    uint8_t bpc_b = 0, bpc_g = 0, bpc_r = 0, bpc_a = 0;
    unsigned profile_type = YABMP_COLOR_PROFILE_NONE;
    unsigned profile_intent = YABMP_INTENT_NONE;
};

// The reader moves through three stages, marked by has_input, info_read and reading. Each public
// call checks the stage it needs and reports YABMP_ERR_STATE when it comes too early or too late.
struct yabmp {
    void *msg_ctx = nullptr;
    yabmp_message_cb error_fn = nullptr;
    yabmp_message_cb warning_fn = nullptr;
    void *alloc_ctx = nullptr;
    yabmp_malloc_cb malloc_fn = nullptr;
    yabmp_free_cb free_fn = nullptr;

    /* input */
    bool has_input = false;
    // Setting the input fills either file or block; read_at takes the memory path whenever block
    // is not null.
    FILE *file = nullptr;
    const uint8_t *block = nullptr;
    // The length of the input, which bounds every read. For a file it is the length found when it
    // was opened.
    size_t size = 0;

    /* what yabmp_read_info found */
    bool info_read = false;
    yabmp_info hdr;
    const yabmp_info *owner_info = nullptr; /* the record handed to yabmp_read_info */
    size_t data_offset = 0;                 /* first pixel byte */
    // For 5 pixels at 24 bits, packed is 15 and stride is 16, as stored rows are filled up to a
    // multiple of 4 bytes.
    size_t stride = 0;                      /* stored bytes of an uncompressed row */
    size_t packed = 0;                      /* bytes of a row without padding */
    uint8_t palette[256][3] = {};           /* blue, green, red */
    // Entries really read from the file; deliver() refuses indices at or above it when it expands
    // a row.
    unsigned palette_count = 0;
    // Set for 16 and 32-bit pictures, where deliver() needs them to pick the channels out of a
    // pixel.
    Channel ch_b, ch_g, ch_r;

    /* transforms and rows */
    bool expand = false;
    bool invert = false;
    bool reading = false;
    uint32_t next_row = 0;
    uint8_t *scratch = nullptr; /* one stored row */
    uint8_t *indices = nullptr; /* a decoded RLE picture, top row first */

    // A size of 0 is raised to 1, because an allocator may answer 0 with null and that would look
    // like a lack of memory.
    void *alloc(size_t n) const { return malloc_fn(alloc_ctx, n ? n : 1); }
    // The test for null spares a caller's free function from having to accept it.
    void release(void *p) const
    {
        if (p)
            free_fn(alloc_ctx, p);
    }

    // Reports the message, if there is a callback, and returns st so that callers can leave in one
    // statement. Texts over 255 characters are cut. The attribute counts the hidden this pointer,
    // hence 3 and 4 for the format and its arguments.
    [[gnu::format(printf, 3, 4)]] yabmp_status fail(yabmp_status st, const char *fmt, ...) const
    {
        if (error_fn) {
            char text[256];
            va_list ap;
            va_start(ap, fmt);
            vsnprintf(text, sizeof text, fmt, ap);
            va_end(ap);
            error_fn(msg_ctx, text);
        }
        return st;
    }

    // For oddities that do not stop the reading: the caller simply goes on after it.
    [[gnu::format(printf, 2, 3)]] void warn(const char *fmt, ...) const
    {
        if (!warning_fn)
            return;
        char text[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        warning_fn(msg_ctx, text);
    }

    /* n bytes at offset, or false when they lie beyond the input. */
    bool read_at(size_t offset, void *dst, size_t n) const
    {
        // The end is computed with an overflow check, so a huge offset cannot wrap round to a
        // small end and pass the comparison with size.
        size_t end;
        if (!add(offset, n, &end) || end > size)
            return false;
        if (block) {
            std::memcpy(dst, block + offset, n);
            return true;
        }
        // fseek takes a long, so an offset beyond its range is refused before the cast could
        // change it.
        if (offset > static_cast<size_t>(std::numeric_limits<long>::max()) ||
            fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
            return false;
        // A short read counts as a failure, for instance when the file has shrunk since it was
        // opened.
        return fread(dst, 1, n, file) == n;
    }

    yabmp_status parse();
    yabmp_status parse_masks(const uint8_t *m, bool has_alpha);
    yabmp_status decode_rle();
    yabmp_status deliver(const uint8_t *src, uint8_t *out);
};

namespace {

void *default_malloc(void *, size_t n)
{
    return std::malloc(n);
}

void default_free(void *, void *p)
{
    std::free(p);
}

// Gate of all getters: the record must be the very one that was given to yabmp_read_info. Another
// record made by the same reader is refused.
bool info_ready(const yabmp *r, const yabmp_info *info)
{
    return r && info && r->info_read && r->owner_info == info;
}

} // namespace

yabmp_status yabmp::parse_masks(const uint8_t *m, bool has_alpha)
{
    // The file stores red first, then green, blue and alpha. m must hold 16 bytes with alpha and
    // 12 without; without it, mask_a is set to 0.
    hdr.mask_r = le32(m);
    hdr.mask_g = le32(m + 4);
    hdr.mask_b = le32(m + 8);
    hdr.mask_a = has_alpha ? le32(m + 12) : 0;
    return YABMP_OK;
}

yabmp_status yabmp::parse()
{
    // The 14-byte file header plus the first 4 bytes of the next header, which give its size and
    // so decide how the rest is laid out.
    uint8_t fh[18];
    if (!read_at(0, fh, sizeof fh))
        return fail(YABMP_ERR_INVALID_DATA, "file too short for a BMP header");
    if (fh[0] != 'B' || fh[1] != 'M')
        return fail(YABMP_ERR_INVALID_DATA, "not a BMP file (no \"BM\")");
    const uint32_t declared_size = le32(fh + 2);
    // A wrong size field is tolerated with a warning, because the bounds come from the real size
    // of the input.
    if (declared_size != size)
        warn("file size field %u differs from the data (%zu bytes)", declared_size, size);
    data_offset = le32(fh + 10);
    const uint32_t header_size = le32(fh + 14);

    // Filled from file offset 14, so the header size field lies at h + 0 and all offsets below
    // count from the start of that header.
    uint8_t h[124] = {};
    size_t masks_at = 0; /* where masks follow a 40-byte header */
    size_t palette_at = 0;
    size_t palette_entry = 4;
    uint32_t compression = k_bi_rgb;
    uint32_t colors_used = 0;
    bool core = false;
    // The core header has 16-bit dimensions, no resolution and no colour count. Its palette starts
    // at 14 + 12 = 26 with 3 bytes an entry instead of 4.
    if (header_size == 12) {
        core = true;
        if (!read_at(14, h, 12))
            return fail(YABMP_ERR_INVALID_DATA, "core header cut short");
        hdr.width = le16(h + 4);
        hdr.height = le16(h + 6);
        hdr.bpp = le16(h + 10);
        if (le16(h + 8) != 1)
            warn("planes field is %u", le16(h + 8));
        palette_at = 26;
        palette_entry = 3;
    } else if (header_size == 40 || header_size == 52 || header_size == 56 || header_size == 108 ||
               header_size == 124) {
        if (!read_at(14, h, header_size))
            return fail(YABMP_ERR_INVALID_DATA, "info header cut short");
        const int32_t w = static_cast<int32_t>(le32(h + 4));
        const int32_t hh = static_cast<int32_t>(le32(h + 8));
        if (w <= 0)
            return fail(YABMP_ERR_INVALID_DATA, "invalid width %d", w);
        // The most negative height has no positive counterpart in 32 bits, so it is refused along
        // with 0.
        if (hh == 0 || hh == std::numeric_limits<int32_t>::min())
            return fail(YABMP_ERR_INVALID_DATA, "invalid height %d", hh);
        hdr.width = static_cast<uint32_t>(w);
        // A negative height marks a top-down picture: -2 becomes top_down with height 2.
        hdr.top_down = hh < 0;
        hdr.height = static_cast<uint32_t>(hh < 0 ? -static_cast<int64_t>(hh) : hh);
        if (le16(h + 12) != 1)
            warn("planes field is %u", le16(h + 12));
        hdr.bpp = le16(h + 14);
        compression = le32(h + 16);
        hdr.ppm_x = le32(h + 24);
        hdr.ppm_y = le32(h + 28);
        colors_used = le32(h + 32);
        palette_at = 14 + header_size;
        // After a 40-byte header the masks stand between header and palette, at offset 54, and
        // push the palette to 66, or to 70 with an alpha mask. Larger headers hold the masks
        // inside, so masks_at stays 0 for them.
        if (header_size == 40 && (compression == k_bi_bitfields || compression == k_bi_alphabitfields)) {
            masks_at = palette_at;
            palette_at += compression == k_bi_alphabitfields ? 16 : 12;
        }
        if (header_size >= 108) {
            const uint32_t cs = le32(h + 56);
            switch (cs) {
            case k_cs_calibrated: hdr.profile_type = YABMP_COLOR_PROFILE_CALIBRATED_RGB; break;
            case k_cs_srgb:
            case k_cs_windows: hdr.profile_type = YABMP_COLOR_PROFILE_SRGB; break;
            case k_cs_linked: hdr.profile_type = YABMP_COLOR_PROFILE_ICC_LINKED; break;
            case k_cs_embedded: hdr.profile_type = YABMP_COLOR_PROFILE_ICC_EMBEDDED; break;
            default:
                warn("unknown colour space 0x%08X", cs);
                // A value outside the public constants, which end at 4, so an unknown colour space
                // can be told from a missing one.
                hdr.profile_type = 5;
                break;
            }
        }
        if (header_size >= 124) {
            // The stored intents are numbered differently from the public ones and are translated
            // one by one: a stored 4 becomes YABMP_INTENT_PERCEPTUAL, which is 1.
            switch (le32(h + 108)) {
            case 0: hdr.profile_intent = YABMP_INTENT_NONE; break;
            case 4: hdr.profile_intent = YABMP_INTENT_PERCEPTUAL; break;
            case 2: hdr.profile_intent = YABMP_INTENT_RELATIVE_COLORIMETRIC; break;
            case 1: hdr.profile_intent = YABMP_INTENT_SATURATION; break;
            case 8: hdr.profile_intent = YABMP_INTENT_ABSOLUTE_COLORIMETRIC; break;
            default: hdr.profile_intent = 5; break;
            }
        }
    } else {
        return fail(YABMP_ERR_UNSUPPORTED, "unsupported header size %u", header_size);
    }
    // A core header can still carry a zero here. Ruling it out also keeps height - 1 from wrapping
    // in the size check below.
    if (hdr.width == 0 || hdr.height == 0)
        return fail(YABMP_ERR_INVALID_DATA, "empty picture %ux%u", hdr.width, hdr.height);

    const unsigned bpp = hdr.bpp;
    switch (compression) {
    case k_bi_rgb:
        if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
            return fail(YABMP_ERR_UNSUPPORTED, "unsupported bit depth %u", bpp);
        // Core headers are limited to 1, 4, 8 and 24 bits.
        if (core && (bpp == 16 || bpp == 32))
            return fail(YABMP_ERR_UNSUPPORTED, "unsupported bit depth %u in a core header", bpp);
        break;
    case k_bi_rle8:
        if (bpp != 8)
            return fail(YABMP_ERR_INVALID_DATA, "RLE8 with bit depth %u", bpp);
        hdr.compression = YABMP_COMPRESSION_RLE8;
        break;
    case k_bi_rle4:
        if (bpp != 4)
            return fail(YABMP_ERR_INVALID_DATA, "RLE4 with bit depth %u", bpp);
        hdr.compression = YABMP_COMPRESSION_RLE4;
        break;
    // hdr.compression keeps its value of none, since the rows are stored plainly and differ just
    // in their masks.
    case k_bi_bitfields:
    case k_bi_alphabitfields:
        if (bpp != 16 && bpp != 32)
            return fail(YABMP_ERR_INVALID_DATA, "bitfields with bit depth %u", bpp);
        break;
    default:
        return fail(YABMP_ERR_UNSUPPORTED, "unsupported compression %u", compression);
    }

    /* Colour masks. */
    if (bpp == 16 || bpp == 32) {
        if (compression == k_bi_bitfields || compression == k_bi_alphabitfields) {
            uint8_t m[16] = {};
            if (masks_at) {
                if (!read_at(masks_at, m, compression == k_bi_alphabitfields ? 16 : 12))
                    return fail(YABMP_ERR_INVALID_DATA, "colour masks cut short");
                parse_masks(m, compression == k_bi_alphabitfields);
            } else {
                // The larger headers hold the masks from h + 40 on: three in the 52-byte header,
                // four from 56 bytes up.
                parse_masks(h + 40, header_size >= 56);
            }
        } else if (bpp == 16) {
            // The implicit 5-5-5 layout: bit 15 belongs to no channel and no alpha is reported.
            hdr.mask_r = 0x7C00;
            hdr.mask_g = 0x03E0;
            hdr.mask_b = 0x001F;
        } else {
            // Here the top byte of each pixel belongs to no channel, so a plain 32-bit picture
            // reports no alpha.
            hdr.mask_r = 0x00FF0000;
            hdr.mask_g = 0x0000FF00;
            hdr.mask_b = 0x000000FF;
        }
        const uint32_t limit = bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        const uint32_t all[4] = {hdr.mask_r, hdr.mask_g, hdr.mask_b, hdr.mask_a};
        // All three colours must have a mask; a zero alpha mask is allowed and means that there is
        // no alpha.
        if (!hdr.mask_r || !hdr.mask_g || !hdr.mask_b)
            return fail(YABMP_ERR_INVALID_DATA, "a colour mask is zero");
        // Each mask must fit the pixel and share no bit with another. A 16-bit picture with the
        // mask 0x00FF0000 fails the first test; 0x7C00 with 0x0400 fails the second.
        for (int i = 0; i < 4; i++) {
            if (all[i] & ~limit)
                return fail(YABMP_ERR_INVALID_DATA, "colour mask 0x%08X beyond %u bits", all[i], bpp);
            for (int j = i + 1; j < 4; j++)
                if (all[i] & all[j])
                    return fail(YABMP_ERR_INVALID_DATA, "colour masks overlap");
        }
        ch_r = channel_of(hdr.mask_r);
        ch_g = channel_of(hdr.mask_g);
        ch_b = channel_of(hdr.mask_b);
        hdr.bpc_r = static_cast<uint8_t>(ch_r.bits);
        hdr.bpc_g = static_cast<uint8_t>(ch_g.bits);
        hdr.bpc_b = static_cast<uint8_t>(ch_b.bits);
        hdr.bpc_a = static_cast<uint8_t>(__builtin_popcount(hdr.mask_a));
        hdr.color_mask = YABMP_COLOR_MASK_COLOR | YABMP_COLOR_MASK_BITFIELDS |
                         (hdr.mask_a ? YABMP_COLOR_MASK_ALPHA : 0);
    } else if (bpp == 24) {
        // Fixed values for the record; the rows of a 24-bit picture are copied without consulting
        // them.
        hdr.mask_r = 0x00FF0000;
        hdr.mask_g = 0x0000FF00;
        hdr.mask_b = 0x000000FF;
        hdr.bpc_r = hdr.bpc_g = hdr.bpc_b = 8;
        hdr.color_mask = YABMP_COLOR_MASK_COLOR;
    } else {
        /* Palette. */
        const unsigned most = 1u << bpp;
        // A count of 0 in the header stands for the full palette, such as 16 entries at 4 bits.
        unsigned count = colors_used ? colors_used : most;
        /* A core header gives no count: the palette fills the room before
         * the pixels, up to the depth's colours. */
        if (core && data_offset > palette_at && (data_offset - palette_at) / 3 < most)
            count = static_cast<unsigned>((data_offset - palette_at) / 3);
        // This cut must come before the read below: it holds count * palette_entry to the 1024
        // bytes of entries.
        if (count > most) {
            warn("palette of %u colours for a depth of %u bits; %u used", count, bpp, most);
            count = most;
        }
        uint8_t entries[256 * 4];
        if (!read_at(palette_at, entries, count * palette_entry))
            return fail(YABMP_ERR_INVALID_DATA, "palette cut short");
        // Stays true while every entry has equal blue, green and red; such a palette is reported
        // without the COLOR flag.
        bool grey = true;
        for (unsigned i = 0; i < count; i++) {
            // Steps by 3 or 4 bytes depending on the header; the fourth byte of an info header's
            // entry is not kept.
            const uint8_t *e = entries + i * palette_entry;
            palette[i][0] = e[0];
            palette[i][1] = e[1];
            palette[i][2] = e[2];
            grey = grey && e[0] == e[1] && e[1] == e[2];
        }
        palette_count = count;
        hdr.bpc_r = hdr.bpc_g = hdr.bpc_b = 8;
        hdr.color_mask = YABMP_COLOR_MASK_PALETTE | (grey ? 0 : YABMP_COLOR_MASK_COLOR);
    }

    /* Row sizes, and an uncompressed picture must lie within the data. */
    size_t bits;
    // Adding 31 before the division by 32 rounds the row up to whole 4-byte units: 5 pixels at 24
    // bits are 120 bits, 151 with the addition, so 4 units or 16 bytes.
    if (!mul(hdr.width, bpp, &bits) || !add(bits, 31, &bits))
        return fail(YABMP_ERR_INVALID_DATA, "row too long");
    stride = bits / 32 * 4;
    // Needs no check of its own: the larger sum with 31 has just been shown to fit.
    packed = (static_cast<size_t>(hdr.width) * bpp + 7) / 8;
    if (data_offset >= size)
        return fail(YABMP_ERR_INVALID_DATA, "pixel data offset %zu beyond the data", data_offset);
    if (hdr.compression == YABMP_COMPRESSION_NONE) {
        size_t body, end;
        // Full strides for all rows but the last, which needs no padding: 3 rows with stride 16
        // and 15 packed bytes take 2 * 16 + 15 = 47 bytes. An RLE picture is left out, as its
        // length shows itself during decoding.
        if (!mul(stride, hdr.height - 1, &body) || !add(body, packed, &body) ||
            !add(data_offset, body, &end) || end > size)
            return fail(YABMP_ERR_INVALID_DATA, "pixel data cut short (%ux%u, %u bits)", hdr.width,
                        hdr.height, bpp);
    }
    return YABMP_OK;
}

/* Decodes the whole RLE picture into indices, top row first. */
yabmp_status yabmp::decode_rle()
{
    const size_t w = hdr.width, h = hdr.height;
    size_t total;
    if (!mul(w, h, &total))
        return fail(YABMP_ERR_INVALID_DATA, "picture too large");
    // Belongs to the reader, which frees it in yabmp_destroy_reader, also when decoding fails
    // halfway.
    indices = static_cast<uint8_t *>(alloc(total));
    if (!indices)
        return fail(YABMP_ERR_ALLOCATION, "no memory for a %zux%zu picture", w, h);
    // Pixels that the data skips, by a move, a short line or an early end of picture, keep index
    // 0.
    std::memset(indices, 0, total);
    const bool rle4 = hdr.compression == YABMP_COMPRESSION_RLE4;
    size_t at = data_offset;
    size_t x = 0, y = 0; /* y counts stored rows: from the bottom unless top-down */
    // Turns a stored row into its place in indices. In a bottom-up picture of 3 rows, stored row 0
    // lands in row 2.
    auto row_at = [&](size_t yy) { return indices + (hdr.top_down ? yy : h - 1 - yy) * w; };
    uint8_t pair[2];
    uint8_t lit[256]; /* the longest literal: 255 indices, padded */
    for (;;) {
        // The data is a chain of byte pairs: a count above 0 starts a run, a count of 0 makes the
        // second byte a command or the length of a literal.
        if (!read_at(at, pair, 2))
            return fail(YABMP_ERR_INVALID_DATA, "RLE data cut short at row %zu", y);
        at += 2;
        const unsigned n = pair[0], c = pair[1];
        if (n > 0) {
            // x is at most w at this point, so x + n cannot wrap. y is tested as well, since
            // row_at gives a valid row just for y below h.
            if (y >= h || x + n > w)
                return fail(YABMP_ERR_INVALID_DATA, "RLE run past row %zu", y);
            uint8_t *dst = row_at(y) + x;
            // In RLE4 the byte holds two indices that alternate, high half first: a count of 3
            // with 0x4A gives 4, 10, 4.
            for (unsigned i = 0; i < n; i++)
                dst[i] = rle4 ? static_cast<uint8_t>(i % 2 ? c & 0x0F : c >> 4) : static_cast<uint8_t>(c);
            x += n;
            continue;
        }
        if (c == 0) { /* end of line */
            // Leaving the loop after the last row means that the end-of-picture pair need not be
            // present.
            x = 0;
            if (++y >= h)
                break; /* the picture is full; an end-of-picture may follow */
        } else if (c == 1) { /* end of picture */
            break;
        } else if (c == 2) { /* move */
            // pair can be reused for the distances, because n and c were copied from it above.
            if (!read_at(at, pair, 2))
                return fail(YABMP_ERR_INVALID_DATA, "RLE move cut short");
            at += 2;
            x += pair[0];
            y += pair[1];
            // x may equal w, the place just after a full row; a run or literal that follows there
            // is caught by its own check.
            if (x > w || y >= h)
                return fail(YABMP_ERR_INVALID_DATA, "RLE move past the picture");
        } else { /* c literal pixels, padded to a 16-bit boundary */
            // c is 3 to 255 here. Five RLE4 pixels take 3 bytes, padded to 4; 255 RLE8 pixels take
            // 255 bytes, padded to 256, which just fills lit.
            const size_t bytes = rle4 ? (c + 1) / 2 : c;
            const size_t padded = (bytes + 1) & ~static_cast<size_t>(1);
            if (y >= h || x + c > w)
                return fail(YABMP_ERR_INVALID_DATA, "RLE literal past row %zu", y);
            // Reads the padding too, so that the next pair starts at the right place; data that
            // ends before the padding is refused.
            if (!read_at(at, lit, padded))
                return fail(YABMP_ERR_INVALID_DATA, "RLE literal cut short");
            at += padded;
            uint8_t *dst = row_at(y) + x;
            for (unsigned i = 0; i < c; i++)
                dst[i] = rle4 ? static_cast<uint8_t>(i % 2 ? lit[i / 2] & 0x0F : lit[i / 2] >> 4)
                              : lit[i];
            x += c;
        }
    }
    return YABMP_OK;
}

/* One delivered row from src: the stored row of an uncompressed picture, or
 * a row of indices of an RLE one. */
yabmp_status yabmp::deliver(const uint8_t *src, uint8_t *out)
{
    const size_t w = hdr.width;
    const bool rle = hdr.compression != YABMP_COMPRESSION_NONE;
    // Without expansion the bytes go out as they are, and palette indices are not checked. The
    // lengths match those of yabmp_get_row_length.
    if (!expand) {
        std::memcpy(out, src, rle ? w : packed);
        return YABMP_OK;
    }
    const unsigned bpp = hdr.bpp;
    if (bpp <= 8) {
        for (size_t x = 0; x < w; x++) {
            // Packed pixels start at the high end of a byte: at 4 bits pixel 0 is the upper half,
            // at 1 bit it is bit 7. Decoded RLE rows already hold one index a byte, even for RLE4.
            unsigned idx;
            if (rle || bpp == 8)
                idx = src[x];
            else if (bpp == 4)
                idx = (src[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F;
            else
                idx = (src[x / 8] >> (7 - x % 8)) & 1;
            // The pixels before the bad one have already been written to out when this fails.
            if (idx >= palette_count)
                return fail(YABMP_ERR_INVALID_DATA, "palette index %u beyond %u colours", idx,
                            palette_count);
            std::memcpy(out + x * 3, palette[idx], 3);
        }
    } else if (bpp == 24) {
        // The file stores blue, green, red already, so a copy without the padding is enough.
        std::memcpy(out, src, w * 3);
    } else {
        // Each pixel is read as one little-endian number and split by the masks; the alpha mask is
        // not consulted.
        for (size_t x = 0; x < w; x++) {
            const uint32_t v = bpp == 16 ? le16(src + x * 2) : le32(src + x * 4);
            out[x * 3] = scale(v, ch_b);
            out[x * 3 + 1] = scale(v, ch_g);
            out[x * 3 + 2] = scale(v, ch_r);
        }
    }
    return YABMP_OK;
}

extern "C" {

yabmp_status yabmp_create_reader(yabmp **reader, void *message_context, yabmp_message_cb error_fn,
                                 yabmp_message_cb warning_fn, void *alloc_context,
                                 yabmp_malloc_cb malloc_fn, yabmp_free_cb free_fn)
{
    // The two negations compare whether each function is missing: one without the other is
    // refused, since memory must go back to the allocator it came from.
    if (!reader || (!malloc_fn) != (!free_fn))
        return YABMP_ERR_INVALID_ARGS;
    *reader = nullptr;
    if (!malloc_fn) {
        malloc_fn = default_malloc;
        free_fn = default_free;
    }
    void *mem = malloc_fn(alloc_context, sizeof(yabmp));
    if (!mem)
        return YABMP_ERR_ALLOCATION;
    // Built in memory from the caller's allocator, so yabmp_destroy_reader has to run the
    // destructor by hand before it releases that memory.
    yabmp *r = new (mem) yabmp();
    r->msg_ctx = message_context;
    r->error_fn = error_fn;
    r->warning_fn = warning_fn;
    r->alloc_ctx = alloc_context;
    r->malloc_fn = malloc_fn;
    r->free_fn = free_fn;
    *reader = r;
    return YABMP_OK;
}

yabmp_status yabmp_create_info(yabmp *reader, yabmp_info **info)
{
    if (!reader || !info)
        return YABMP_ERR_INVALID_ARGS;
    // Comes from the reader's allocator and has to go back through it, which ties the record to
    // this reader.
    void *mem = reader->alloc(sizeof(yabmp_info));
    if (!mem)
        return reader->fail(YABMP_ERR_ALLOCATION, "no memory for the info record");
    *info = new (mem) yabmp_info();
    return YABMP_OK;
}

void yabmp_destroy_reader(yabmp **reader, yabmp_info **info)
{
    yabmp *r = reader ? *reader : nullptr;
    // The record goes first, while the reader's free function is still there to release it.
    if (info && *info) {
        if (r) {
            (*info)->~yabmp_info();
            r->release(*info);
        }
        *info = nullptr;
    }
    if (!r)
        return;
    if (r->file)
        fclose(r->file);
    r->release(r->scratch);
    r->release(r->indices);
    // Copied out because both live inside the block that is about to be destroyed and freed.
    yabmp_free_cb free_fn = r->free_fn;
    void *ctx = r->alloc_ctx;
    r->~yabmp();
    free_fn(ctx, r);
    *reader = nullptr;
}

yabmp_status yabmp_set_input_file(yabmp *reader, const char *path)
{
    if (!reader || !path)
        return YABMP_ERR_INVALID_ARGS;
    if (reader->has_input)
        return reader->fail(YABMP_ERR_STATE, "input already set");
    FILE *f = fopen(path, "rb");
    if (!f)
        return reader->fail(YABMP_ERR_IO, "cannot open %s: %s", path, strerror(errno));
    struct stat st;
    // A regular file is required, because the reader depends on a known length and on seeking. The
    // file is closed here, as the reader does not own it yet.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return reader->fail(YABMP_ERR_IO, "%s is not a regular file", path);
    }
    reader->file = f;
    reader->size = static_cast<size_t>(st.st_size);
    reader->has_input = true;
    return YABMP_OK;
}

yabmp_status yabmp_set_input_memory(yabmp *reader, const void *data, size_t size)
{
    if (!reader || (!data && size))
        return YABMP_ERR_INVALID_ARGS;
    if (reader->has_input)
        return reader->fail(YABMP_ERR_STATE, "input already set");
    static const uint8_t empty = 0;
    // The caller's block is used in place and not copied.
    reader->block = data ? static_cast<const uint8_t *>(data) : &empty;
    reader->size = size;
    reader->has_input = true;
    return YABMP_OK;
}

yabmp_status yabmp_read_info(yabmp *reader, yabmp_info *info)
{
    if (!reader || !info)
        return YABMP_ERR_INVALID_ARGS;
    if (!reader->has_input)
        return reader->fail(YABMP_ERR_STATE, "no input set");
    // Once the headers were read successfully, they are not read again, so the layout cannot
    // change under the rows.
    if (reader->info_read)
        return reader->fail(YABMP_ERR_STATE, "info already read");
    // On failure info stays as it was and info_read stays false, so getters and row reading keep
    // refusing.
    yabmp_status st = reader->parse();
    if (st != YABMP_OK)
        return st;
    *info = reader->hdr;
    // Remembers the address, which info_ready compares: the caller must keep using this record and
    // not a copy of it.
    reader->owner_info = info;
    reader->info_read = true;
    return YABMP_OK;
}

// Returns from the getter that uses it, without a message to the error callback. It expects
// parameters named reader and info.
#define YABMP_GETTER_CHECK(...)                                                                \
    do {                                                                                       \
        if (!info_ready(reader, info) || !(__VA_ARGS__))                                       \
            return YABMP_ERR_INVALID_ARGS;                                                     \
    } while (0)

yabmp_status yabmp_get_dimensions(const yabmp *reader, const yabmp_info *info, uint32_t *width,
                                  uint32_t *height)
{
    YABMP_GETTER_CHECK(width && height);
    *width = info->width;
    *height = info->height;
    return YABMP_OK;
}

yabmp_status yabmp_get_pixels_per_meter(const yabmp *reader, const yabmp_info *info, uint32_t *x,
                                        uint32_t *y)
{
    YABMP_GETTER_CHECK(x && y);
    *x = info->ppm_x;
    *y = info->ppm_y;
    return YABMP_OK;
}

yabmp_status yabmp_get_bpp(const yabmp *reader, const yabmp_info *info, unsigned int *bpp)
{
    YABMP_GETTER_CHECK(bpp);
    *bpp = info->bpp;
    return YABMP_OK;
}

yabmp_status yabmp_get_bpc(const yabmp *reader, const yabmp_info *info, uint8_t *blue,
                           uint8_t *green, uint8_t *red, uint8_t *alpha)
{
    YABMP_GETTER_CHECK(blue && green && red && alpha);
    *blue = info->bpc_b;
    *green = info->bpc_g;
    *red = info->bpc_r;
    *alpha = info->bpc_a;
    return YABMP_OK;
}

yabmp_status yabmp_get_color_mask(const yabmp *reader, const yabmp_info *info, unsigned int *mask)
{
    YABMP_GETTER_CHECK(mask);
    *mask = info->color_mask;
    return YABMP_OK;
}

yabmp_status yabmp_get_bitfields(const yabmp *reader, const yabmp_info *info, uint32_t *blue,
                                 uint32_t *green, uint32_t *red, uint32_t *alpha)
{
    YABMP_GETTER_CHECK(blue && green && red && alpha);
    // Palette and 24-bit pictures have no bitfields to report, so asking for them is an argument
    // error.
    if (!(info->color_mask & YABMP_COLOR_MASK_BITFIELDS))
        return YABMP_ERR_INVALID_ARGS;
    *blue = info->mask_b;
    *green = info->mask_g;
    *red = info->mask_r;
    *alpha = info->mask_a;
    return YABMP_OK;
}

yabmp_status yabmp_get_compression(const yabmp *reader, const yabmp_info *info,
                                   unsigned int *compression)
{
    YABMP_GETTER_CHECK(compression);
    *compression = info->compression;
    return YABMP_OK;
}

yabmp_status yabmp_get_scan_direction(const yabmp *reader, const yabmp_info *info,
                                      unsigned int *direction)
{
    // Reports how the file stores the picture; yabmp_set_invert_scan_direction does not change the
    // answer.
    YABMP_GETTER_CHECK(direction);
    *direction = info->top_down ? YABMP_SCAN_TOP_DOWN : YABMP_SCAN_BOTTOM_UP;
    return YABMP_OK;
}

yabmp_status yabmp_get_color_profile_type(const yabmp *reader, const yabmp_info *info,
                                          unsigned int *type)
{
    YABMP_GETTER_CHECK(type);
    *type = info->profile_type;
    return YABMP_OK;
}

yabmp_status yabmp_get_color_profile_intent(const yabmp *reader, const yabmp_info *info,
                                            unsigned int *intent)
{
    YABMP_GETTER_CHECK(intent);
    *intent = info->profile_intent;
    return YABMP_OK;
}

yabmp_status yabmp_set_expand_to_bgrx(yabmp *reader)
{
    if (!reader)
        return YABMP_ERR_INVALID_ARGS;
    // Expanding changes the row length, so it is refused once the first row has been asked for.
    if (!reader->info_read || reader->reading)
        return reader->fail(YABMP_ERR_STATE, "transforms are set after the info and before the rows");
    reader->expand = true;
    return YABMP_OK;
}

yabmp_status yabmp_set_invert_scan_direction(yabmp *reader)
{
    if (!reader)
        return YABMP_ERR_INVALID_ARGS;
    if (!reader->info_read || reader->reading)
        return reader->fail(YABMP_ERR_STATE, "transforms are set after the info and before the rows");
    reader->invert = true;
    return YABMP_OK;
}

yabmp_status yabmp_get_row_length(const yabmp *reader, const yabmp_info *info, size_t *length)
{
    YABMP_GETTER_CHECK(length);
    // The answer depends on the transform chosen so far, so it is asked after
    // yabmp_set_expand_to_bgrx. A 4-bit picture 5 pixels wide gives 15 bytes expanded, 3 stored,
    // and 5 when it is RLE4.
    if (reader->expand)
        *length = static_cast<size_t>(info->width) * 3;
    else if (info->compression != YABMP_COMPRESSION_NONE)
        *length = info->width;
    else
        *length = reader->packed;
    return YABMP_OK;
}

yabmp_status yabmp_read_row(yabmp *reader, void *row, size_t row_size)
{
    if (!reader || !row)
        return YABMP_ERR_INVALID_ARGS;
    if (!reader->info_read)
        return reader->fail(YABMP_ERR_STATE, "rows are read after the info");
    size_t need = 0;
    // The status can be ignored: info_read is set and the record is the remembered one, so the
    // check inside passes.
    yabmp_get_row_length(reader, reader->owner_info, &need);
    if (row_size < need)
        return reader->fail(YABMP_ERR_INVALID_ARGS, "row buffer of %zu bytes for %zu", row_size, need);
    const yabmp_info &h = reader->hdr;
    if (reader->next_row >= h.height)
        return reader->fail(YABMP_ERR_STATE, "all %u rows read", h.height);
    if (!reader->reading) {
        // From here on the transforms are refused. For an RLE picture the first call also decodes
        // everything, so it takes longer and may report errors from any row.
        reader->reading = true;
        if (h.compression != YABMP_COMPRESSION_NONE) {
            yabmp_status st = reader->decode_rle();
            if (st != YABMP_OK) {
                // Marks all rows as read, so that later calls get the state error above and not
                // rows of a half-decoded picture.
                reader->next_row = h.height; /* nothing more to read */
                return st;
            }
        } else {
            reader->scratch = static_cast<uint8_t *>(reader->alloc(reader->stride));
            if (!reader->scratch)
                return reader->fail(YABMP_ERR_ALLOCATION, "no memory for a row");
        }
    }
    // Counted before the row is read, so a row that fails is passed over and the next call goes on
    // with the one after it.
    const uint32_t i = reader->next_row++;
    // With inversion the rows are counted from the other end: of 3 rows, the first call takes row
    // 2. For an uncompressed picture that is a stored row, for RLE a row of indices.
    const uint32_t at = reader->invert ? h.height - 1 - i : i;
    uint8_t *out = static_cast<uint8_t *>(row);
    if (h.compression != YABMP_COMPRESSION_NONE) {
        if (!reader->indices)
            return reader->fail(YABMP_ERR_STATE, "the picture could not be decoded");
        return reader->deliver(reader->indices + static_cast<size_t>(at) * h.width, out);
    }
    /* Checked against the data by yabmp_read_info: offset + stride x (h - 1)
     * + packed fits, and the padding of the last row may be missing. */
    const size_t offset = reader->data_offset + reader->stride * at;
    // The range was checked with the headers, so a failure here points to the file itself: a read
    // error or a file that became shorter.
    if (!reader->read_at(offset, reader->scratch, reader->packed))
        return reader->fail(YABMP_ERR_IO, "cannot read row %u", at);
    return reader->deliver(reader->scratch, out);
}

} // extern "C"
