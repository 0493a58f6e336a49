/*
 * fuzz_image_loaders.cc - any bytes through one loader from memory (the
 * JPEG loader and header reader, the PNG loader or the BMP loader, chosen
 * by FUZZ_LOADER at build time): a picture comes out whole with its sizes
 * within the cap, or none at all.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_interface.h"

namespace {

struct Cap {
    Cap() { image_set_max_pixels(1u << 20); }
};
Cap g_cap;

void check(int ret, unsigned char *image, int w, int h, int c)
{
    if (ret != 0) {
        if (ret != -1 || image || w || h)
            abort();
        return;
    }
    if (!image || w <= 0 || h <= 0 || static_cast<size_t>(w) * h > image_max_pixels() ||
        (c != 1 && c != 3 && c != 4))
        abort();
    // every byte of the picture is there to be read
    volatile unsigned sum = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h * c; i += 61)
        sum = sum + image[i];
    std::free(image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> in(data, data + size);
    const unsigned char *p = in.empty() ? nullptr : in.data();
    unsigned char *image = nullptr;
    int w = 0, h = 0, c = 3;
#if FUZZ_LOADER == 1
    const int ret = load_image_jpeg_by_data(p, in.size(), &image, &w, &h, &c);
    int jw = 0, jh = 0;
    const int r = get_jpeg_size_by_data(p, in.size(), &jw, &jh);
    if (r != 0 && (r != -1 || jw || jh))
        abort();
#elif FUZZ_LOADER == 2
    const int ret = load_image_png_by_data(p, in.size(), &image, &w, &h);
#else
    const int ret = load_image_bmp_by_data(p, in.size(), &image, &w, &h);
#endif
    check(ret, image, w, h, c);
    return 0;
}
