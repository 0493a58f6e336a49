/*
 * loader_png.cc - PNG pictures through libpng: every colour type and depth
 * expanded to 8-bit red, green, blue and a fourth byte (alpha or filler)
 * that is dropped unblended, interlaced pictures with all their passes,
 * read from a file or a memory block, and the header logging.
 *
 * libpng's errors longjmp back into decode_png(), which owns no C++ object;
 * the buffers belong to the caller's PngJob.
 */
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_interface.h"
#include "image_private.h"
#include "util.h"

namespace {

/* The memory source: the data, how far it has been read, its size. */
struct PngSource {
    const unsigned char *data;
    // Stays at or below size, because read_from_memory() advances it only by amounts it has
    // checked.
    size_t offset;
    size_t size;
};

// Called by libpng whenever it wants exactly n more bytes. Memory has no short reads, so a request
// is either met whole or ends the decode.
void read_from_memory(png_structp png, png_bytep out, png_size_t n)
{
    auto *src = static_cast<PngSource *>(png_get_io_ptr(png));
    // Subtracting first avoids the overflow that offset + n could have. With size 100 and offset
    // 90, a request for 20 exceeds the remaining 10 and fails. png_error() doesn't return, so the
    // copy below is never reached then.
    if (!src || n > src->size - src->offset)
        png_error(png, "read past the end of the PNG data");
    std::memcpy(out, src->data + src->offset, n);
    src->offset += n;
}

struct PngJob {
    // When set, this is the input and source is ignored. decode_png() doesn't close it.
    FILE *file;
    PngSource *source;
    // Kept in the job and not in a local of decode_png(), so that run() can still find and release
    // it after a longjmp.
    unsigned char *image;
    unsigned char *row;
    int width, height;
};

/* Decodes the job's source to RGB; 0 or -1. Owns no C++ object. */
int decode_png(PngJob *job)
{
    // The null handlers select libpng's default error handling, which ends in the jump armed
    // below. The version string lets libpng refuse a library that doesn't match the header, and
    // the result is then null.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        printf("Error: Unable to create PNG read struct.\n");
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        printf("Error: Unable to create PNG info struct.\n");
        png_destroy_read_struct(&png, nullptr, nullptr);
        return -1;
    }
    // Must come before the first libpng call that can fail. A later png_error() resumes here with
    // a nonzero result, whatever loop it interrupted; buffers already allocated stay in the job.
    if (setjmp(png_jmpbuf(png))) {
        printf("Error: Error during PNG read.\n");
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    if (job->file)
        png_init_io(png, job->file);
    else
        png_set_read_fn(png, job->source, read_from_memory);
    /* libpng's own limits at the cap, so nothing larger is even inflated. */
    png_set_user_limits(png, IMAGE_MAX_SIDE, IMAGE_MAX_SIDE);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int color = png_get_color_type(png, info);
    size_t bytes = 0;
    // The transformations are not set up yet, but the final picture has 3 bytes a pixel whatever
    // the file's colour type is, so its size can be settled from the header alone.
    if (!image_size_ok(width, height, 3, &bytes)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    // Keeps the high byte of each sample: 0xABCD becomes 0xAB.
    if (depth == 16)
        png_set_strip_16(png);
    if (color == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    // Scales the values as well as unpacking them: the 2-bit greys 0, 1, 2, 3 become 0, 85, 170,
    // 255.
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    // color is still the type in the file, so a picture whose tRNS chunk was just turned into
    // alpha gets here too. libpng adds the filler only to rows without alpha, so both cases end at
    // 4 bytes a pixel.
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_RGB ||
        color == PNG_COLOR_TYPE_PALETTE)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Gives 7 for an Adam7 picture and 1 for a plain one. It has to precede
    // png_read_update_info(), which fixes the row layout from all the requests above.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    print_png_info(png, info);

    const size_t w = width, h = height;
    // The loops below step through rows at 4 bytes a pixel, so a 640-pixel row must be exactly
    // 2560 bytes. Any other layout would make libpng write past a row or shift the colours.
    if (png_get_rowbytes(png, info) != w * 4) {
        printf("Error: Unexpected PNG row of %zu bytes.\n", static_cast<size_t>(png_get_rowbytes(png, info)));
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    if (passes > 1) {
        /* The passes fill the picture in place: it is read whole at 4 bytes
         * a pixel, then packed to 3. */
        size_t whole;
        if (__builtin_mul_overflow(bytes / 3, static_cast<size_t>(4), &whole))
            png_error(png, "picture too large");
        job->image = static_cast<unsigned char *>(std::malloc(whole));
        if (!job->image) {
            printf("Error: Unable to allocate memory for RGB data.\n");
            png_destroy_read_struct(&png, &info, nullptr);
            return -1;
        }
        // Each pass delivers only some of the pixels and libpng merges them into what the row
        // already holds, so the rows need defined contents before the first pass.
        std::memset(job->image, 0, whole);
        // Every pass asks for all h rows, and the same row address must return each time for the
        // merge to work.
        for (int p = 0; p < passes; p++)
            for (size_t y = 0; y < h; y++)
                png_read_row(png, job->image + y * w * 4, nullptr);
        // Packing runs forwards in the same buffer. Pixel i goes to i * 3, never beyond its source
        // at i * 4, so no unread pixel is overwritten. The first pixels overlap themselves (pixel
        // 1 moves from bytes 4-6 to 3-5), hence memmove.
        for (size_t i = 0; i < w * h; i++)
            std::memmove(job->image + i * 3, job->image + i * 4, 3);
    } else {
        job->image = static_cast<unsigned char *>(std::malloc(bytes));
        if (!job->image) {
            printf("Error: Unable to allocate memory for RGB data.\n");
            png_destroy_read_struct(&png, &info, nullptr);
            return -1;
        }
        job->row = static_cast<unsigned char *>(std::malloc(w * 4));
        if (!job->row) {
            printf("Error: Unable to allocate memory for row pointers.\n");
            png_destroy_read_struct(&png, &info, nullptr);
            return -1;
        }
        // Without interlacing each row arrives complete, so one 4-byte row buffer is enough and
        // the picture is built at its final size.
        for (size_t y = 0; y < h; y++) {
            png_read_row(png, job->row, nullptr);
            unsigned char *dst = job->image + y * w * 3;
            for (size_t x = 0; x < w; x++)
                std::memcpy(dst + x * 3, job->row + x * 4, 3);
        }
    }
    // Set only after all rows were read.
    job->width = static_cast<int>(width);
    job->height = static_cast<int>(height);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

// Settles ownership after the decode: the row buffer goes in either case, the picture goes on
// failure and passes to the caller on success. The outputs are written only on success.
int run(PngJob *job, unsigned char **image, int *width, int *height)
{
    const int ret = decode_png(job);
    free_and_null(&job->row);
    if (ret != 0) {
        free_and_null(&job->image);
        return -1;
    }
    *image = job->image;
    *width = job->width;
    *height = job->height;
    return 0;
}

} // namespace

int load_image_png_by_file(const char *path, unsigned char **image, int *width, int *height)
{
    if (!path || !image || !width || !height)
        return -1;
    *image = nullptr;
    *width = *height = 0;
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf("Error: Unable to open file %s.\n", path);
        return -1;
    }
    // Zeroed, so a decode that fails early leaves null buffers for run() and not stray pointers.
    PngJob job{};
    job.file = f;
    const int ret = run(&job, image, width, height);
    fclose(f);
    return ret;
}

int load_image_png_by_data(const unsigned char *data, size_t size, unsigned char **image,
                           int *width, int *height)
{
    if (!image || !width || !height)
        return -1;
    *image = nullptr;
    *width = *height = 0;
    if (!data)
        return -1;
    // The zeroed offset makes reading start at the first byte. The data itself is borrowed, so the
    // caller's block must stay valid until run() returns.
    auto *source = static_cast<PngSource *>(std::calloc(1, sizeof(PngSource)));
    if (!source)
        return -1;
    source->data = data;
    source->size = size;
    PngJob job{};
    job.source = source;
    const int ret = run(&job, image, width, height);
    std::free(source);
    return ret;
}

// decode_png() calls this after png_read_update_info(), so it logs the converted layout and not
// the file's: a 16-bit or palette picture shows a bit depth of 8.
void print_png_info(const struct png_struct_def *png, const struct png_info_def *info)
{
    if (!png || !info)
        return;
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const size_t rowbytes = png_get_rowbytes(png, info);
    log_debug("width %d height %d \n", static_cast<int>(width), static_cast<int>(height));
    log_debug("channels %d, row_pointers_size=%d\n", png_get_channels(png, info),
              static_cast<int>(sizeof(png_bytep) * height));
    if (png_get_compression_type(png, info) == PNG_COMPRESSION_TYPE_BASE)
        log_debug("compress type base \n");
    else
        log_debug("unknow compress type \n");
    switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY: log_debug("PNG_COLOR_TYPE_GRAY\n"); break;
    case PNG_COLOR_TYPE_RGB: log_debug("PNG_COLOR_TYPE_RGB\n"); break;
    case PNG_COLOR_TYPE_PALETTE: log_debug("PNG_COLOR_TYPE_PALETTE\n"); break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: log_debug("PNG_COLOR_TYPE_GRAY_ALPHA\n"); break;
    case PNG_COLOR_TYPE_RGB_ALPHA: log_debug("PNG_COLOR_TYPE_RGB_ALPHA\n"); break;
    default: log_debug("unknow color type \n"); break;
    }
    // Gives 4 for the rows decode_png() sets up; the test keeps a zero width from dividing.
    log_debug("bytes_per_pixel %d\n", width ? static_cast<int>(rowbytes / width) : 0);
    log_debug("bit_depth %d \n", png_get_bit_depth(png, info));
    // Receives a pointer into libpng's own info record, so it isn't freed here.
    png_color_8p sig = nullptr;
    if (png_get_sBIT(png, const_cast<png_infop>(info), &sig) && sig) {
        log_debug("alpha %d\n", sig->alpha);
        log_debug("red %d\n", sig->red);
        log_debug("blue %d\n", sig->blue);
        log_debug("green %d\n", sig->green);
        log_debug("gray %d\n", sig->gray);
    }
}
