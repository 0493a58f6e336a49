/*
 * loader_jpeg.cc - JPEG pictures through libjpeg: decoded at full size in
 * libjpeg's default output colour space (grey, RGB or CMYK), from a file or
 * a memory block, and the header-only size read.
 *
 * libjpeg's fatal errors longjmp back into decode_jpeg(), which owns no C++
 * object; the picture buffer belongs to the caller's JpegJob.
 */
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "image_interface.h"
#include "image_private.h"
#include "util.h"

namespace {

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    void (*emit)(j_common_ptr, int);
    bool cut_short; /* the data ended before the picture did */
};

[[noreturn]] void jump_on_error(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

/* libjpeg carries on past the end of the data with grey rows; a cover of a
 * picture cut short is not wanted. */
void note_warning(j_common_ptr cinfo, int level)
{
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    if (level < 0 && err->pub.msg_code == JWRN_JPEG_EOF)
        err->cut_short = true;
    err->emit(cinfo, level);
}

struct JpegJob {
    FILE *file;
    const unsigned char *data;
    size_t size;
    bool header_only;
    unsigned char *image;
    int width, height, components;
};

/* Decodes the job's source; 0 or -1. Owns no C++ object. */
int decode_jpeg(JpegJob *job)
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_on_error;
    err.emit = err.pub.emit_message;
    err.pub.emit_message = note_warning;
    err.cut_short = false;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_create_decompress(&cinfo);
    if (job->file)
        jpeg_stdio_src(&cinfo, job->file);
    else
        jpeg_mem_src(&cinfo, job->data, static_cast<unsigned long>(job->size));
    jpeg_read_header(&cinfo, TRUE);
    if (job->header_only) {
        job->width = static_cast<int>(cinfo.image_width);
        job->height = static_cast<int>(cinfo.image_height);
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    /* Refused before libjpeg sizes its own buffers for the picture. */
    size_t bytes = 0;
    if (!image_size_ok(cinfo.image_width, cinfo.image_height,
                       static_cast<size_t>(cinfo.num_components), &bytes)) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    if (!image_size_ok(cinfo.output_width, cinfo.output_height,
                       static_cast<size_t>(cinfo.output_components), &bytes)) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    job->image = static_cast<unsigned char *>(std::malloc(bytes));
    if (!job->image) {
        fprintf(stderr, "Failed to allocate memory for destination image\n");
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    /* One scan line at a time, straight into its row of the picture. */
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = job->image + static_cast<size_t>(cinfo.output_scanline) * stride;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            break;
    }
    if (err.cut_short || cinfo.output_scanline < cinfo.output_height) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    job->width = static_cast<int>(cinfo.output_width);
    job->height = static_cast<int>(cinfo.output_height);
    job->components = cinfo.output_components;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return err.cut_short ? -1 : 0;
}

/* Runs a job and hands its picture over, or none. */
int finish(JpegJob *job, int ret, unsigned char **image, int *width, int *height, int *components)
{
    if (ret != 0) {
        free_and_null(&job->image);
        *width = *height = 0;
        return -1;
    }
    *image = job->image;
    *width = job->width;
    *height = job->height;
    if (components)
        *components = job->components;
    return 0;
}

} // namespace

int load_image_jpeg_by_file(const char *path, unsigned char **image, int *width, int *height,
                            int *components)
{
    if (!path || !image || !width || !height || !components)
        return -1;
    *image = nullptr;
    *width = *height = 0;
    FILE *f = fopen(path, "rb");
    if (!f) {
        log_error("open file %s failed\n", path);
        return -1;
    }
    JpegJob job{};
    job.file = f;
    const int ret = decode_jpeg(&job);
    fclose(f);
    return finish(&job, ret, image, width, height, components);
}

int load_image_jpeg_by_data(const unsigned char *data, size_t size, unsigned char **image,
                            int *width, int *height, int *components)
{
    if (!image || !width || !height || !components)
        return -1;
    *image = nullptr;
    *width = *height = 0;
    if (!data || size == 0)
        return -1;
    JpegJob job{};
    job.data = data;
    job.size = size;
    return finish(&job, decode_jpeg(&job), image, width, height, components);
}

int get_jpeg_size_by_data(const unsigned char *data, size_t size, int *width, int *height)
{
    if (!width || !height)
        return -1;
    *width = *height = 0;
    if (!data || size == 0)
        return -1;
    JpegJob job{};
    job.data = data;
    job.size = size;
    job.header_only = true;
    if (decode_jpeg(&job) != 0)
        return -1;
    *width = job.width;
    *height = job.height;
    return 0;
}
