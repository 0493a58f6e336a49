/*
 * image_interface.h - the cover-art converter: a track's picture (JPEG, PNG
 * or BMP) becomes the player's one current cover, /usr/data/zuvo/cover.jpg,
 * a 240 x 240 baseline JPEG of quality 100 cut from the centre of the
 * picture after scaling it to cover the square.
 *
 * Pictures are untrusted: a picture of more than image_max_pixels() pixels,
 * or with a side of 0 or above 65,535, is refused before anything is
 * allocated for it, and a broken one gives no cover. The cover is written
 * whole (a temporary file renamed over the old one), so a reader never sees
 * part of one.
 *
 * Decoded pictures are malloc() buffers of width x height pixels, rows
 * top-down, 8 bits a channel; the caller frees them (free_and_null). The
 * JPEG loaders deliver libjpeg's default output (1 component for grey, 3
 * for colour, 4 for CMYK), the PNG and BMP loaders always 3 (RGB).
 * The cover's path is a path of the box (mapped under the box root);
 * picture paths come from data and are opened as given. Every operation
 * runs in its caller's thread and keeps no state between calls.
 */
#ifndef TQ58_IMAGE_INTERFACE_H
#define TQ58_IMAGE_INTERFACE_H

#include <cstddef>

#include "yabmp.h"

#define COVER_PATH "/usr/data/zuvo/cover.jpg"
#define COVER_WIDTH 240
#define COVER_HEIGHT 240
#define COVER_QUALITY 100
/* The expected-type code of a caller that does not know the format. */
#define IMAGE_TYPE_ANY 23

/* The largest picture the converter decodes, in pixels (a build setting,
 * TQ58_COVER_MAX_PIXELS, 4096 x 4096 by default). */
size_t image_max_pixels(void);
void image_set_max_pixels(size_t pixels);

/* ---- covers ------------------------------------------------------------- */

/*
 * Decodes the picture bytes (of the type they show; expected is a file-kind
 * code, or IMAGE_TYPE_ANY) and writes the cover. 0 when a new cover was
 * written; -1 otherwise (an unknown or other type than expected, a picture
 * that cannot be decoded or encoded, a failed write), the old cover staying.
 */
int set_cover_by_data(const unsigned char *data, int expected, size_t size);
/* The same for a picture file of the given file-kind code (18 PNG, 19 and
 * 20 JPEG, 21 BMP; nothing is done for any other). */
int set_cover_by_file(const char *path, int type);

/* 19 for bytes FF D8 or D8 FF, 18 for the PNG signature, 21 for "BM", -1
 * otherwise; only the signatures that fit in size bytes are tested. */
int get_image_type(const unsigned char *data, size_t size);

/* ---- loaders: 0, or -1 with *image null and the sizes 0 ------------------ */

int load_image_jpeg_by_file(const char *path, unsigned char **image, int *width, int *height,
                            int *components);
int load_image_jpeg_by_data(const unsigned char *data, size_t size, unsigned char **image,
                            int *width, int *height, int *components);
int load_image_png_by_file(const char *path, unsigned char **image, int *width, int *height);
int load_image_png_by_data(const unsigned char *data, size_t size, unsigned char **image,
                           int *width, int *height);
int load_image_bmp_by_file(const char *path, unsigned char **image, int *width, int *height);
int load_image_bmp_by_data(const unsigned char *data, size_t size, unsigned char **image,
                           int *width, int *height);
/* Reads only the JPEG header: 0 with the picture's size, or -1. */
int get_jpeg_size_by_data(const unsigned char *data, size_t size, int *width, int *height);

/* ---- encoding and writing ------------------------------------------------ */

/*
 * Scales the picture (sw x sh, components 1 or 3) to cover tw x th, cuts
 * the centre and encodes it as a baseline JPEG of the given quality into a
 * new malloc() buffer (*out, *out_len). 0, or -1 with *out null.
 */
int write_image_jpeg_to_buf(const unsigned char *image, unsigned char **out, int sw, int sh,
                            int tw, int th, int quality, int components,
                            unsigned long *out_len);
/* Writes len bytes to a path of the box: a temporary file in the same
 * folder, renamed over the path. 0, or -1 with the old file unchanged. */
int write_jpeg_to_file(const unsigned char *buf, const char *path, unsigned long len);

/* ---- header logging at DEBUG --------------------------------------------- */

struct png_struct_def;
struct png_info_def;
void print_png_info(const struct png_struct_def *png, const struct png_info_def *info);
void yabmp_printinfo(const yabmp *reader, const yabmp_info *info);

#endif
