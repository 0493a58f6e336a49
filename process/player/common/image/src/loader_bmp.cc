/*
 * loader_bmp.cc - BMP pictures through the yabmp reader: every picture
 * delivered as rows of width x 3 bytes (blue, green, red), upright, then
 * turned to RGB; and the header logging.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image_interface.h"
#include "image_private.h"
#include "util.h"

namespace {

// Message callback handed to yabmp in open_reader(). The context pointer is not used, and the line
// break is added here.
void print_error(void *, const char *message)
{
    fprintf(stderr, "ERROR: %s\n", message);
}

void print_warning(void *, const char *message)
{
    fprintf(stderr, "WARNING: %s\n", message);
}

// Fits malloc() to the callback form yabmp expects, with a context pointer in front. It is paired
// with kit_free(), and the two must go on using the same heap.
void *kit_malloc(void *, size_t size)
{
    return std::malloc(size);
}

void kit_free(void *, void *ptr)
{
    std::free(ptr);
}

/* The reader and its info record, destroyed together. */
struct Reader {
    yabmp *reader = nullptr;
    yabmp_info *info = nullptr;
    ~Reader() { yabmp_destroy_reader(&reader, &info); }
};

// The picture comes from malloc() and is later freed by the caller in the same way, so unique_ptr
// needs free() here instead of its default delete.
struct FreeDeleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

/* Reads the picture from a reader whose input is set; 0 or -1. */
int read_bmp(Reader &r, bool log_header, unsigned char **image, int *width, int *height)
{
    // The header has to be read first, since the getters below take their values from the info
    // record it fills.
    if (yabmp_read_info(r.reader, r.info) != YABMP_OK)
        return -1;
    unsigned int color_mask = 0, compression = 0, direction = 0;
    uint32_t w = 0, h = 0;
    if (yabmp_get_color_mask(r.reader, r.info, &color_mask) != YABMP_OK ||
        yabmp_get_compression(r.reader, r.info, &compression) != YABMP_OK ||
        yabmp_get_scan_direction(r.reader, r.info, &direction) != YABMP_OK ||
        yabmp_get_dimensions(r.reader, r.info, &w, &h) != YABMP_OK)
        return -1;
    // Logged before the size check, so the header of a picture that is then refused still shows up
    // in the log.
    if (log_header)
        yabmp_printinfo(r.reader, r.info);
    size_t bytes = 0;
    // Comes before any allocation for the pixels. It also keeps both sides within 65,535, so the
    // later casts to int cannot overflow.
    if (!image_size_ok(w, h, 3, &bytes))
        return -1;

    switch (color_mask) {
    case 1:
    case 3:
    case 10:
    case 14:
        if (yabmp_set_expand_to_bgrx(r.reader) != YABMP_OK)
            return -1;
        break;
    case 2:
        break;
    default:
        printf("not supported\n");
        break;
    }
    /* Uncompressed bottom-up rows come bottom row first; RLE pictures come
     * top-down already. */
    if (direction == YABMP_SCAN_BOTTOM_UP && compression == YABMP_COMPRESSION_NONE &&
        yabmp_set_invert_scan_direction(r.reader) != YABMP_OK)
        return -1;

    // Whatever the switch above chose, rows must come out at exactly three bytes a pixel, because
    // the buffer and the colour swap both assume it. A width of 5 must give 15 bytes, without the
    // padding to 16 that a BMP file stores. Any other length is refused before a row is read.
    size_t row_length = 0;
    if (yabmp_get_row_length(r.reader, r.info, &row_length) != YABMP_OK)
        return -1;
    const size_t stride = static_cast<size_t>(w) * 3;
    if (row_length != stride) {
        log_error("BMP rows of %zu bytes for a width of %u\n", row_length, w);
        return -1;
    }
    Buffer picture(static_cast<unsigned char *>(std::malloc(bytes)));
    if (!picture) {
        log_error("no memory for a %ux%u picture\n", w, h);
        return -1;
    }
    // Each row lands at y * stride, and h rows of stride bytes fill the buffer exactly. One
    // unreadable row drops the whole picture, so a file cut short gives no partial image.
    for (uint32_t y = 0; y < h; y++)
        if (yabmp_read_row(r.reader, picture.get() + y * stride, stride) != YABMP_OK)
            return -1;
    unsigned char *p = picture.get();
    // Swaps the first and third byte of each pixel in place: 10 20 30 becomes 30 20 10. bytes is a
    // multiple of 3, so p[i + 2] stays inside the buffer.
    for (size_t i = 0; i < bytes; i += 3) {
        const unsigned char b = p[i];
        p[i] = p[i + 2];
        p[i + 2] = b;
    }
    *image = picture.release();
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return 0;
}

// The info record is created from the reader, so the order is fixed, and && skips the second call
// when the first fails. The caller must still set an input before read_bmp().
bool open_reader(Reader &r)
{
    return yabmp_create_reader(&r.reader, nullptr, print_error, print_warning, nullptr, kit_malloc,
                               kit_free) == YABMP_OK &&
           yabmp_create_info(r.reader, &r.info) == YABMP_OK;
}

} // namespace

int load_image_bmp_by_file(const char *path, unsigned char **image, int *width, int *height)
{
    if (!path || !image || !width || !height)
        return -1;
    *image = nullptr;
    *width = *height = 0;
    Reader r;
    // The input is set only on a reader that opened. The path goes to yabmp as given, without
    // box_path().
    if (!open_reader(r) || yabmp_set_input_file(r.reader, path) != YABMP_OK)
        return -1;
    return read_bmp(r, false, image, width, height);
}

int load_image_bmp_by_data(const unsigned char *data, size_t size, unsigned char **image,
                           int *width, int *height)
{
    if (!image || !width || !height)
        return -1;
    *image = nullptr;
    *width = *height = 0;
    Reader r;
    // A null block is turned away before a reader is created. The data is borrowed and must stay
    // unchanged until read_bmp() returns. Unlike the file loader, this one asks for the header to
    // be logged.
    if (!data || !open_reader(r) || yabmp_set_input_memory(r.reader, data, size) != YABMP_OK)
        return -1;
    return read_bmp(r, true, image, width, height);
}

void yabmp_printinfo(const yabmp *reader, const yabmp_info *info)
{
    uint32_t w = 0, h = 0, px = 0, py = 0;
    unsigned int bpp = 0, mask = 0, compression = 0, direction = 0, profile = 0, intent = 0;
    uint8_t bb = 0, bg = 0, br = 0, ba = 0;
    // Without dimensions nothing is logged at all; after this point a getter that fails only costs
    // its own line.
    if (yabmp_get_dimensions(reader, info, &w, &h) != YABMP_OK)
        return;
    log_debug("Dimensions (WxH): %ux%u\n", w, h);
    // The resolution is left out when both values are 0.
    if (yabmp_get_pixels_per_meter(reader, info, &px, &py) == YABMP_OK && (px || py))
        log_debug("Pixels Per Meter (XxY): %ux%u\n", px, py);
    if (yabmp_get_bpp(reader, info, &bpp) == YABMP_OK)
        log_debug("Bit Depth: %u\n", bpp);
    if (yabmp_get_bpc(reader, info, &bb, &bg, &br, &ba) == YABMP_OK)
        log_debug("Bits Per Channel: B%u.G%u.R%u.A%u\n", bb, bg, br, ba);
    if (yabmp_get_color_mask(reader, info, &mask) == YABMP_OK) {
        // The mask is a set of flags tested one by one, so a single picture can log several of
        // these lines.
        if (mask & YABMP_COLOR_MASK_PALETTE)
            log_debug("Color mask: PALETTE\n");
        if (mask & YABMP_COLOR_MASK_BITFIELDS)
            log_debug("Color mask: BITFIELDS\n");
        if (mask & YABMP_COLOR_MASK_COLOR)
            log_debug("Color mask: COLOR\n");
        if (mask & YABMP_COLOR_MASK_ALPHA)
            log_debug("Color mask: ALPHA\n");
        uint32_t fb = 0, fg = 0, fr = 0, fa = 0;
        // The channel masks are asked for only when the flag is set, and they come in the order
        // blue, green, red, alpha.
        if ((mask & YABMP_COLOR_MASK_BITFIELDS) &&
            yabmp_get_bitfields(reader, info, &fb, &fg, &fr, &fa) == YABMP_OK)
            log_debug("Bitfields: B:0x%08X G:0x%08X R:0x%08X A:0x%08X\n", fb, fg, fr, fa);
    }
    if (yabmp_get_compression(reader, info, &compression) == YABMP_OK) {
        // The value from yabmp is used directly as the index, so the order of the names must
        // follow the library's numbering. The bound in the next statement has to change along with
        // the table; a value of 3 or more logs UNKNOWN. The tables below work the same way.
        static const char *const names[] = {"Compression: NONE\n", "Compression: RLE8\n",
                                            "Compression: RLE4\n"};
        log_debug("%s", compression < 3 ? names[compression] : "Compression: UNKNOWN\n");
    }
    if (yabmp_get_scan_direction(reader, info, &direction) == YABMP_OK) {
        static const char *const names[] = {"Scan direction: BOTTOM-UP\n",
                                            "Scan direction: TOP-DOWN\n"};
        log_debug("%s", direction < 2 ? names[direction] : "Scan direction: UNKNOWN\n");
    }
    if (yabmp_get_color_profile_type(reader, info, &profile) == YABMP_OK) {
        static const char *const names[] = {
            "Color profile type: NONE\n", "Color profile type: sRGB\n",
            "Color profile type: ICC LINKED\n", "Color profile type: ICC EMBEDDED\n",
            "Color profile type: CALIBRATED RGB\n"};
        // The chosen text is passed through "%s" and so is never read as a format string itself.
        // The bound of 5 matches the five names above.
        log_debug("%s", profile < 5 ? names[profile] : "Color profile type: UNKNOWN\n");
    }
    if (yabmp_get_color_profile_intent(reader, info, &intent) == YABMP_OK) {
        static const char *const names[] = {
            "Color profile intent: NONE\n", "Color profile intent: PERCEPTUAL\n",
            "Color profile intent: RELATIVE COLORIMETRIC\n", "Color profile intent: SATURATION\n",
            "Color profile intent: ABSOLUTE COLORIMETRIC\n"};
        log_debug("%s", intent < 5 ? names[intent] : "Color profile intent: UNKNOWN\n");
    }
}
