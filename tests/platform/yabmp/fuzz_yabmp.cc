/*
 * fuzz_yabmp.cc - any bytes through the BMP reader alone: the info, every
 * getter, the transforms (chosen by the last byte) and every row, into
 * buffers of exactly the row length. Pictures above a million pixels are
 * left after the info, as a caller with a size cap does.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "yabmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> in(data, data + size);
    yabmp *r = nullptr;
    yabmp_info *info = nullptr;
    if (yabmp_create_reader(&r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != YABMP_OK ||
        yabmp_create_info(r, &info) != YABMP_OK)
        abort();
    if (yabmp_set_input_memory(r, in.empty() ? nullptr : in.data(), in.size()) == YABMP_OK &&
        yabmp_read_info(r, info) == YABMP_OK) {
        uint32_t w = 0, h = 0, x, y, m[4];
        unsigned v;
        uint8_t b[4];
        if (yabmp_get_dimensions(r, info, &w, &h) != YABMP_OK || w == 0 || h == 0)
            abort();
        yabmp_get_pixels_per_meter(r, info, &x, &y);
        yabmp_get_bpp(r, info, &v);
        yabmp_get_bpc(r, info, &b[0], &b[1], &b[2], &b[3]);
        yabmp_get_color_mask(r, info, &v);
        yabmp_get_bitfields(r, info, &m[0], &m[1], &m[2], &m[3]);
        yabmp_get_compression(r, info, &v);
        yabmp_get_scan_direction(r, info, &v);
        yabmp_get_color_profile_type(r, info, &v);
        yabmp_get_color_profile_intent(r, info, &v);
        const uint8_t flags = in.back();
        if (static_cast<uint64_t>(w) * h <= (1u << 20)) {
            if (flags & 1)
                yabmp_set_expand_to_bgrx(r);
            if (flags & 2)
                yabmp_set_invert_scan_direction(r);
            size_t len = 0;
            if (yabmp_get_row_length(r, info, &len) != YABMP_OK)
                abort();
            if ((flags & 1) && len != static_cast<size_t>(w) * 3)
                abort();
            std::vector<uint8_t> row(len);
            for (uint32_t i = 0; i < h; i++)
                if (yabmp_read_row(r, row.data(), row.size()) != YABMP_OK)
                    break;
        }
    }
    yabmp_destroy_reader(&r, &info);
    if (r || info)
        abort();
    return 0;
}
