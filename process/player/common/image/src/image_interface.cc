/*
 * image_interface.cc - the cover itself: the picture type of a byte block,
 * the size cap, the bilinear resampler and JPEG encoder of the 240 x 240
 * cover, and the whole-file write of cover.jpg. The loaders live in
 * loader_jpeg.cc, loader_png.cc and loader_bmp.cc.
 *
 * libjpeg reports fatal errors by longjmp: the encoder's longjmp lands in
 * encode_cover(), which owns no C++ object; its buffers belong to the
 * caller's EncodeJob and are released there on every path.
 */
#include "image_interface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "box.h"
#include "image_private.h"
#include "util.h"

#ifndef TQ58_COVER_MAX_PIXELS
#define TQ58_COVER_MAX_PIXELS (4096u * 4096u)
#endif

namespace {

// Holds the pixel cap that image_size_ok() reads on each check. It is atomic, so one thread can
// change the cap while another is converting a picture; the new value counts from the next check
// on.
std::atomic<size_t> g_max_pixels{TQ58_COVER_MAX_PIXELS};

/* libjpeg's standard error manager with a way back to the encoder. */
struct JpegError {
    // Must stay the first member: libjpeg only knows the jpeg_error_mgr pointer, and
    // jump_on_error() casts that pointer back to the whole JpegError to find jump.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which would end the process. libjpeg relies on this
// function not returning, so it prints the message and jumps to the setjmp() in encode_cover().
[[noreturn]] void jump_on_error(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

/* A growing malloc() destination; the memory belongs to the EncodeJob. */
struct JpegSink {
    // Must stay the first member, because the sink functions cast cinfo->dest back to JpegSink.
    jpeg_destination_mgr pub;
    unsigned char *buf;
    // cap is the allocated size of buf. len is the encoded size and is set only by sink_term(), so
    // it means nothing until the encoder has finished.
    size_t cap;
    size_t len;
};

void sink_init(j_compress_ptr cinfo)
{
    auto *s = reinterpret_cast<JpegSink *>(cinfo->dest);
    s->pub.next_output_byte = s->buf;
    s->pub.free_in_buffer = s->cap;
}

// libjpeg calls this when the buffer is completely full, so all cap bytes are kept whatever
// free_in_buffer says. The buffer doubles: a colour cover starts at 90,496 bytes and would grow to
// 180,992, with writing resumed at offset 90,496.
boolean sink_grow(j_compress_ptr cinfo)
{
    auto *s = reinterpret_cast<JpegSink *>(cinfo->dest);
    size_t cap;
    unsigned char *bigger = nullptr;
    if (!__builtin_mul_overflow(s->cap, 2, &cap))
        bigger = static_cast<unsigned char *>(std::realloc(s->buf, cap));
    // A failed realloc() leaves the old block valid and still in s->buf, so the caller can free it
    // after ERREXIT1 has jumped back to encode_cover().
    if (!bigger)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    s->pub.next_output_byte = bigger + s->cap;
    s->pub.free_in_buffer = cap - s->cap;
    s->buf = bigger;
    s->cap = cap;
    return TRUE;
}

void sink_term(j_compress_ptr cinfo)
{
    auto *s = reinterpret_cast<JpegSink *>(cinfo->dest);
    // Called from jpeg_finish_compress(). The unused tail of the last buffer is taken off: with
    // cap 90,496 and 50,496 bytes free, the JPEG is 40,000 bytes long.
    s->len = s->cap - s->pub.free_in_buffer;
}

// Everything the encoder allocates hangs here and not in locals of encode_cover(), so that buf and
// row can still be found and freed after a longjmp. The picture itself is only borrowed.
struct EncodeJob {
    const unsigned char *image;
    int sw, sh, tw, th, quality, c;
    JpegSink sink;
    unsigned char *row;
};

/*
 * The bilinear sample of picture img (sw x sh, c components) at (x, y). At
 * the picture's right and lower edge the missing neighbour is the last
 * column or row itself. False when (x, y) lies outside the picture.
 */
bool sample(const unsigned char *img, int sw, int sh, int c, float x, float y, unsigned char *out)
{
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    // Nothing is written to out in this case, so the caller must have given the pixel a value
    // beforehand.
    if (x0 < 0 || y0 < 0 || x0 >= sw || y0 >= sh || (c != 1 && c != 3))
        return false;
    // In a picture 120 wide, x = 119.5 gives x0 = 119 and x1 = 119 too: both neighbours are the
    // last column, and no byte past the row is read.
    const int x1 = x0 + 1 < sw ? x0 + 1 : x0;
    const int y1 = y0 + 1 < sh ? y0 + 1 : y0;
    // The weights are the overlap areas and add up to 1. For x = 10.25 and y = 5.5 they are w00 =
    // 0.375, w10 = 0.125, w01 = 0.375 and w11 = 0.125.
    const float w00 = (x0 + 1 - x) * (y0 + 1 - y);
    const float w10 = (x - x0) * (y0 + 1 - y);
    const float w01 = (x0 + 1 - x) * (y - y0);
    const float w11 = (x - x0) * (y - y0);
    const size_t stride = static_cast<size_t>(sw) * c;
    const unsigned char *r0 = img + static_cast<size_t>(y0) * stride;
    const unsigned char *r1 = img + static_cast<size_t>(y1) * stride;
    const unsigned char *p00 = r0 + static_cast<size_t>(x0) * c;
    const unsigned char *p10 = r0 + static_cast<size_t>(x1) * c;
    const unsigned char *p01 = r1 + static_cast<size_t>(x0) * c;
    const unsigned char *p11 = r1 + static_cast<size_t>(x1) * c;
    for (int k = 0; k < c; k++) {
        float v = p00[k] * w00 + p10[k] * w10 + p01[k] * w01 + p11[k] * w11;
        // The clamp keeps float rounding from pushing the value out of the range of a byte, where
        // the cast would be undefined. The cast drops the fraction, so 127.9 becomes 127.
        if (v < 0)
            v = 0;
        if (v > 255)
            v = 255;
        out[k] = static_cast<unsigned char>(v);
    }
    return true;
}

/* Resamples and encodes; libjpeg's error exit returns here. Owns no C++
 * object: what it allocates is the job's. */
int encode_cover(EncodeJob *job)
{
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_on_error;
    // Must be set before the first libjpeg call that can fail. Only cinfo is released here; row
    // and the sink's buffer stay in the job for write_image_jpeg_to_buf().
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    // This clears cinfo except for its error manager, so err has to be set before it and dest
    // after it.
    jpeg_create_compress(&cinfo);
    job->sink.pub.init_destination = sink_init;
    job->sink.pub.empty_output_buffer = sink_grow;
    job->sink.pub.term_destination = sink_term;
    cinfo.dest = &job->sink.pub;

    const int tw = job->tw, th = job->th, sw = job->sw, sh = job->sh, c = job->c;
    cinfo.image_width = static_cast<JDIMENSION>(tw);
    cinfo.image_height = static_cast<JDIMENSION>(th);
    cinfo.input_components = c;
    cinfo.in_color_space = c == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so the input format is set first and the quality
    // afterwards. TRUE in jpeg_set_quality() limits the quantisation tables to what baseline JPEG
    // allows.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, job->quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);

    /* The picture scaled to cover the target, its centre shown. */
    const float sx = static_cast<float>(sw) / static_cast<float>(tw);
    const float sy = static_cast<float>(sh) / static_cast<float>(th);
    // s is the number of picture pixels per cover pixel. The smaller ratio is taken so that both
    // directions fill the cover: 960 x 480 onto 240 x 240 gives sx = 4, sy = 2 and s = 2.
    const float s = sx < sy ? sx : sy;
    const int sw2 = static_cast<int>(static_cast<float>(sw) / s);
    const int sh2 = static_cast<int>(static_cast<float>(sh) / s);
    // Half of the surplus, turned back into picture pixels. For 960 x 480, sw2 is 480 and ox = 240
    // * 2 * 0.5 = 240, so columns 240 to 718 are sampled and 240 are cut on either side; oy is 0.
    // abs() keeps the offset from going negative when rounding leaves sw2 just below tw.
    const int ox = static_cast<int>(static_cast<float>(abs(tw - sw2)) * s * 0.5f);
    const int oy = static_cast<int>(static_cast<float>(abs(th - sh2)) * s * 0.5f);

    job->row = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(tw) * c));
    if (!job->row) {
        log_error("Failed to allocate memory for row_pointer\n");
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    for (int r = 0; r < th; r++) {
        // sample() leaves a pixel alone when its position falls outside the picture. Clearing the
        // row makes such a pixel black instead of repeating the row before.
        std::memset(job->row, 0, static_cast<size_t>(tw) * c);
        const float y = static_cast<float>(oy) + static_cast<float>(r) * s;
        for (int k = 0; k < tw; k++) {
            const float x = static_cast<float>(k) * s + static_cast<float>(ox);
            sample(job->image, sw, sh, c, x, y, job->row + static_cast<size_t>(k) * c);
        }
        JSAMPROW rows[1] = {job->row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    // Flushes the remaining data and calls sink_term(), which sets the length. libjpeg treats it
    // as an error if fewer than th rows were written, so the loop above must deliver all of them.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

/* The steps after decoding: encode, write; 0 when a new cover was written. */
int cover_from_picture(unsigned char *image, int width, int height, int components)
{
    int ret = -1;
    if (image && width > 0 && height > 0) {
        unsigned char *jpeg = nullptr;
        unsigned long len = 0;
        if (write_image_jpeg_to_buf(image, &jpeg, width, height, COVER_WIDTH, COVER_HEIGHT,
                                    COVER_QUALITY, components, &len) == 0) {
            ret = write_jpeg_to_file(jpeg, COVER_PATH, len);
            if (ret != 0)
                log_error("write_jpeg_to_file failed, ret=%d\n", ret);
        }
        free_and_null(&jpeg);
    }
    free_and_null(&image);
    return ret;
}

} // namespace

size_t image_max_pixels(void)
{
    return g_max_pixels.load();
}

void image_set_max_pixels(size_t pixels)
{
    g_max_pixels = pixels;
}

bool image_size_ok(unsigned long width, unsigned long height, size_t components, size_t *bytes)
{
    size_t pixels = 0;
    // The order matters: zero and overlong sides go first, then the product is checked for
    // overflow before it is compared with the cap. With the default cap of 16,777,216 pixels, 5000
    // x 4000 is refused although both sides are allowed. On refusal *bytes is not to be used.
    if (width == 0 || height == 0 || width > IMAGE_MAX_SIDE || height > IMAGE_MAX_SIDE ||
        __builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &pixels) ||
        pixels > image_max_pixels() || __builtin_mul_overflow(pixels, components, bytes)) {
        log_error("picture of %lux%lu refused (at most %zu pixels, sides 1 to %u)\n", width, height,
                  image_max_pixels(), IMAGE_MAX_SIDE);
        return false;
    }
    return true;
}

int get_image_type(const unsigned char *data, size_t size)
{
    static const unsigned char png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (!data)
        return -1;
    if (size >= sizeof png && std::memcmp(data, png, sizeof png) == 0)
        return FILE_TYPE_PNG;
    if (size >= 2) {
        if ((data[0] == 0xFF && data[1] == 0xD8) || (data[0] == 0xD8 && data[1] == 0xFF))
            return FILE_TYPE_JPEG;
        if (data[0] == 'B' && data[1] == 'M')
            return FILE_TYPE_BMP;
    }
    return -1;
}

int set_cover_by_data(const unsigned char *data, int expected, size_t size)
{
    const int type = get_image_type(data, size);
    if (type < 0 || (expected != IMAGE_TYPE_ANY && expected != type)) {
        log_error("Image format error, or no support! img_type=%d, pic_format=%d", type, expected);
        return -1;
    }
    // The loader results are not tested, because a failed loader leaves image null and
    // cover_from_picture() turns that into -1. components stays 3 for BMP and PNG, whose loaders
    // deliver RGB and report no count.
    unsigned char *image = nullptr;
    int width = 0, height = 0, components = 3;
    switch (type) {
    case FILE_TYPE_BMP: load_image_bmp_by_data(data, size, &image, &width, &height); break;
    case FILE_TYPE_PNG: load_image_png_by_data(data, size, &image, &width, &height); break;
    default: load_image_jpeg_by_data(data, size, &image, &width, &height, &components); break;
    }
    return cover_from_picture(image, width, height, components);
}

int set_cover_by_file(const char *path, int type)
{
    if (!path)
        return -1;
    unsigned char *image = nullptr;
    int width = 0, height = 0, components = 3;
    // The caller's type alone picks the loader; the content is not looked at first, so a file of
    // another format fails in the decoder.
    switch (type) {
    case FILE_TYPE_PNG: load_image_png_by_file(path, &image, &width, &height); break;
    case FILE_TYPE_JPEG:
    case FILE_TYPE_JPG: load_image_jpeg_by_file(path, &image, &width, &height, &components); break;
    case FILE_TYPE_BMP: load_image_bmp_by_file(path, &image, &width, &height); break;
    default: return -1;
    }
    return cover_from_picture(image, width, height, components);
}

int write_image_jpeg_to_buf(const unsigned char *image, unsigned char **out, int sw, int sh,
                            int tw, int th, int quality, int components,
                            unsigned long *out_len)
{
    if (!out || !out_len)
        return -1;
    *out = nullptr;
    *out_len = 0;
    if (components != 1 && components != 3) {
        log_error("unsupported image type\n");
        return -1;
    }
    size_t ignored;
    if (!image || tw <= 0 || th <= 0 || tw > static_cast<int>(IMAGE_MAX_SIDE) ||
        th > static_cast<int>(IMAGE_MAX_SIDE) ||
        !image_size_ok(static_cast<unsigned long>(sw > 0 ? sw : 0),
                       static_cast<unsigned long>(sh > 0 ? sh : 0), static_cast<size_t>(components),
                       &ignored))
        return -1;
    EncodeJob job{};
    job.image = image;
    job.sw = sw;
    job.sh = sh;
    job.tw = tw;
    job.th = th;
    job.quality = quality;
    job.c = components;
    /* Room for a typical cover at once; the sink grows when it needs to. */
    job.sink.cap = static_cast<size_t>(tw) * th * components / 2 + 4096;
    job.sink.buf = static_cast<unsigned char *>(std::malloc(job.sink.cap));
    if (!job.sink.buf) {
        log_error("no memory for the encoded cover\n");
        return -1;
    }
    // The sink's buffer may have moved while growing, so job.sink.buf has to be read after this
    // call. row is freed on both outcomes and is still null if the encoder failed before
    // allocating it.
    const int ret = encode_cover(&job);
    std::free(job.row);
    if (ret != 0) {
        std::free(job.sink.buf);
        return -1;
    }
    *out = job.sink.buf;
    *out_len = job.sink.len;
    return 0;
}

int write_jpeg_to_file(const unsigned char *buf, const char *path, unsigned long len)
{
    if (!buf || !path)
        return -1;
    const std::string host = box_path(path);
    // The temporary file sits in the target's folder because rename() replaces a file atomically
    // only within one file system. mkstemp() writes the real name into tmp, and its unique name
    // keeps two writers out of each other's file.
    std::string tmp = host + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        log_error("cannot create a file beside %s: %s\n", host.c_str(), strerror(errno));
        return -1;
    }
    // mkstemp() creates the file for its owner only; the mode is widened so that other users can
    // read the cover.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < len) {
        const ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        // write() may take only part of the data, so the loop goes on from done. A result of 0
        // counts as failure, since repeating it could loop for ever.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // close() can report a write error that appeared late, so it is checked before the rename puts
    // the new file in place.
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), host.c_str()) != 0)
        ok = false;
    if (!ok) {
        log_error("cannot write %s: %s\n", host.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}
