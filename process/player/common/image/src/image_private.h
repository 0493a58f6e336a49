/*
 * image_private.h - what the loaders of the cover-art converter share: the
 * check that a picture's size is one the converter takes.
 */
#ifndef TQ58_IMAGE_PRIVATE_H
#define TQ58_IMAGE_PRIVATE_H

#include <cstddef>

/* The longest side a picture may have. */
#define IMAGE_MAX_SIDE 65535u

/*
 * True when a width x height picture of `components` bytes a pixel is
 * taken: both sides 1 to 65,535, at most image_max_pixels() pixels; *bytes
 * then holds its size. Logs the refusal otherwise.
 */
bool image_size_ok(unsigned long width, unsigned long height, size_t components, size_t *bytes);

#endif
