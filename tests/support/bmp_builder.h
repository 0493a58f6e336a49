/*
 * bmp_builder.h - small BMP files made byte by byte for the tests of the
 * BMP reader and the cover converter: any header size, depth, compression,
 * palette and colour masks, with pixel bytes (stored rows or an RLE stream)
 * given as they are to be stored, so that broken files are as easy to make
 * as good ones.
 */
#ifndef TQ58_TEST_BMP_BUILDER_H
#define TQ58_TEST_BMP_BUILDER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct BmpLayout {
    int32_t width = 1;
    int32_t height = 1;            /* negative: top-down */
    uint16_t bpp = 24;
    uint32_t compression = 0;      /* 0 none, 1 RLE8, 2 RLE4, 3 bitfields, 6 alpha bitfields */
    uint32_t header_size = 40;     /* 12, 40, 52, 56, 108 or 124 (any value is written) */
    std::vector<uint32_t> palette; /* 0x00RRGGBB */
    int64_t colors_used = -1;      /* -1: the palette's size (0 in a core header) */
    std::array<uint32_t, 4> masks{}; /* red, green, blue, alpha */
    uint32_t ppm_x = 0, ppm_y = 0;
    uint32_t cs_type = 0x73524742; /* 'sRGB' (108 and 124-byte headers) */
    uint32_t intent = 4;           /* perceptual (124-byte header) */
    std::string pixels;            /* stored bytes */
    int64_t data_offset = -1;      /* -1: right after the palette */
};

namespace bmp_builder_detail {
inline void put(std::string &s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
} // namespace bmp_builder_detail

inline std::string build_bmp(const BmpLayout &b)
{
    using bmp_builder_detail::put;
    std::string h;
    const bool core = b.header_size == 12;
    put(h, b.header_size, 4);
    if (core) {
        put(h, static_cast<uint32_t>(b.width), 2);
        put(h, static_cast<uint32_t>(b.height), 2);
        put(h, 1, 2);
        put(h, b.bpp, 2);
    } else {
        put(h, static_cast<uint32_t>(b.width), 4);
        put(h, static_cast<uint32_t>(b.height), 4);
        put(h, 1, 2);
        put(h, b.bpp, 2);
        put(h, b.compression, 4);
        put(h, static_cast<uint32_t>(b.pixels.size()), 4);
        put(h, b.ppm_x, 4);
        put(h, b.ppm_y, 4);
        put(h, static_cast<uint32_t>(b.colors_used >= 0 ? b.colors_used : static_cast<int64_t>(b.palette.size())), 4);
        put(h, 0, 4);
        if (b.header_size >= 52)
            for (int i = 0; i < 3; i++)
                put(h, b.masks[i], 4);
        if (b.header_size >= 56)
            put(h, b.masks[3], 4);
        if (b.header_size >= 108) {
            put(h, b.cs_type, 4);
            h.append(36 + 12, '\0');
        }
        if (b.header_size >= 124) {
            put(h, b.intent, 4);
            h.append(12, '\0');
        }
        if (h.size() < b.header_size)
            h.append(b.header_size - h.size(), '\0');
        if (b.header_size == 40 && (b.compression == 3 || b.compression == 6))
            for (int i = 0; i < (b.compression == 6 ? 4 : 3); i++)
                put(h, b.masks[i], 4);
    }
    for (uint32_t c : b.palette)
        put(h, c, core ? 3 : 4);
    const uint32_t offset = static_cast<uint32_t>(b.data_offset >= 0 ? b.data_offset : 14 + static_cast<int64_t>(h.size()));
    std::string f = "BM";
    put(f, static_cast<uint32_t>(14 + h.size() + b.pixels.size()), 4);
    put(f, 0, 4);
    put(f, offset, 4);
    return f + h + b.pixels;
}

/* Stored rows of an uncompressed picture from rows of packed bytes, each
 * padded to 4 bytes (given in stored order). */
inline std::string bmp_rows(const std::vector<std::string> &rows)
{
    std::string s;
    for (const auto &r : rows) {
        s += r;
        s.append((4 - r.size() % 4) % 4, '\0');
    }
    return s;
}

#endif
