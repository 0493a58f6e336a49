/*
 * yabmp.h - a small BMP reader: the headers of a Windows or OS/2 bitmap
 * (the 12-byte core header and the 40, 52, 56, 108 and 124-byte info
 * headers), its palette and colour masks, and its pixel rows, read from a
 * file or from a memory block.
 *
 * Use: create a reader and an info record, set the input, read the info,
 * ask the getters what the picture is, choose the transforms, then read the
 * rows one by one (yabmp_get_row_length bytes each). Every call returns a
 * yabmp_status; errors are also reported through the error callback.
 *
 * Rows: an uncompressed picture delivers its rows in file order (the bottom
 * row first for a bottom-up picture) unless the scan direction is inverted.
 * An RLE picture is decoded whole at the first row read and delivered
 * top-down (bottom-up when inverted), whatever its direction in the file.
 * Without a transform a row holds the stored bytes of an uncompressed
 * picture (without padding) or one palette index a byte for RLE. With
 * yabmp_set_expand_to_bgrx every row is width x 3 bytes: blue, green, red;
 * alpha is dropped.
 *
 * Every size is computed with overflow checks and every read is checked
 * against the block or the file: a lying header, a palette index beyond the
 * palette or a run beyond its row gives an error, never a read or write out
 * of bounds.
 */
#ifndef YABMP_H
#define YABMP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct yabmp yabmp;
typedef struct yabmp_info yabmp_info;

typedef enum {
    YABMP_OK = 0,
    YABMP_ERR_INVALID_ARGS = 1, /* a null pointer, a buffer too small */
    YABMP_ERR_ALLOCATION = 2,
    YABMP_ERR_IO = 3,           /* the file cannot be opened or read */
    YABMP_ERR_INVALID_DATA = 4, /* not a BMP, or a broken one */
    YABMP_ERR_UNSUPPORTED = 5,  /* a header, depth or compression this reader does not read */
    YABMP_ERR_STATE = 6         /* a call out of order */
} yabmp_status;

/* Colour mask bits. */
#define YABMP_COLOR_MASK_PALETTE 1u
#define YABMP_COLOR_MASK_COLOR 2u
#define YABMP_COLOR_MASK_ALPHA 4u
#define YABMP_COLOR_MASK_BITFIELDS 8u

#define YABMP_COMPRESSION_NONE 0u /* also bitfield pictures */
#define YABMP_COMPRESSION_RLE8 1u
#define YABMP_COMPRESSION_RLE4 2u

#define YABMP_SCAN_BOTTOM_UP 0u
#define YABMP_SCAN_TOP_DOWN 1u

#define YABMP_COLOR_PROFILE_NONE 0u
#define YABMP_COLOR_PROFILE_SRGB 1u
#define YABMP_COLOR_PROFILE_ICC_LINKED 2u
#define YABMP_COLOR_PROFILE_ICC_EMBEDDED 3u
#define YABMP_COLOR_PROFILE_CALIBRATED_RGB 4u

#define YABMP_INTENT_NONE 0u
#define YABMP_INTENT_PERCEPTUAL 1u
#define YABMP_INTENT_RELATIVE_COLORIMETRIC 2u
#define YABMP_INTENT_SATURATION 3u
#define YABMP_INTENT_ABSOLUTE_COLORIMETRIC 4u

/* A message for the error or warning callback (no line end). */
typedef void (*yabmp_message_cb)(void *context, const char *message);
/* The allocator: both or neither; malloc and free when neither. */
typedef void *(*yabmp_malloc_cb)(void *context, size_t size);
typedef void (*yabmp_free_cb)(void *context, void *ptr);

yabmp_status yabmp_create_reader(yabmp **reader, void *message_context, yabmp_message_cb error_fn,
                                 yabmp_message_cb warning_fn, void *alloc_context,
                                 yabmp_malloc_cb malloc_fn, yabmp_free_cb free_fn);
yabmp_status yabmp_create_info(yabmp *reader, yabmp_info **info);
/* Frees the reader and the info record (either may be null) and clears both
 * pointers; the info record must be the reader's. */
void yabmp_destroy_reader(yabmp **reader, yabmp_info **info);

/* The input: a path (opened at once) or a block the caller keeps alive and
 * unchanged until the reader is destroyed. Set once per reader. */
yabmp_status yabmp_set_input_file(yabmp *reader, const char *path);
yabmp_status yabmp_set_input_memory(yabmp *reader, const void *data, size_t size);

/* Reads and checks the headers, the colour masks and the palette. */
yabmp_status yabmp_read_info(yabmp *reader, yabmp_info *info);

/* Getters on an info record that yabmp_read_info has filled. */
yabmp_status yabmp_get_dimensions(const yabmp *reader, const yabmp_info *info, uint32_t *width,
                                  uint32_t *height);
yabmp_status yabmp_get_pixels_per_meter(const yabmp *reader, const yabmp_info *info, uint32_t *x,
                                        uint32_t *y);
yabmp_status yabmp_get_bpp(const yabmp *reader, const yabmp_info *info, unsigned int *bpp);
/* Significant bits of each channel (8 for palette and 24-bit pictures). */
yabmp_status yabmp_get_bpc(const yabmp *reader, const yabmp_info *info, uint8_t *blue,
                           uint8_t *green, uint8_t *red, uint8_t *alpha);
yabmp_status yabmp_get_color_mask(const yabmp *reader, const yabmp_info *info, unsigned int *mask);
/* The masks of a bitfield picture: stored ones, or the implicit ones of a
 * plain 16-bit (5-5-5) or 32-bit picture, which report BITFIELDS too. */
yabmp_status yabmp_get_bitfields(const yabmp *reader, const yabmp_info *info, uint32_t *blue,
                                 uint32_t *green, uint32_t *red, uint32_t *alpha);
yabmp_status yabmp_get_compression(const yabmp *reader, const yabmp_info *info,
                                   unsigned int *compression);
yabmp_status yabmp_get_scan_direction(const yabmp *reader, const yabmp_info *info,
                                      unsigned int *direction);
yabmp_status yabmp_get_color_profile_type(const yabmp *reader, const yabmp_info *info,
                                          unsigned int *type);
yabmp_status yabmp_get_color_profile_intent(const yabmp *reader, const yabmp_info *info,
                                            unsigned int *intent);

/* Transforms, chosen after yabmp_read_info and before the first row. */
yabmp_status yabmp_set_expand_to_bgrx(yabmp *reader);
yabmp_status yabmp_set_invert_scan_direction(yabmp *reader);

/* The bytes of one delivered row under the chosen transforms. */
yabmp_status yabmp_get_row_length(const yabmp *reader, const yabmp_info *info, size_t *length);
/* Reads the next row into row (row_size at least the row length). */
yabmp_status yabmp_read_row(yabmp *reader, void *row, size_t row_size);

#ifdef __cplusplus
}
#endif

#endif
