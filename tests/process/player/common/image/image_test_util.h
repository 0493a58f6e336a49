/*
 * image_test_util.h - what the cover converter's tests share: the
 * generated pictures, ImageMagick's view of a cover (identify, compare),
 * and a look at a cover's edges.
 */
#ifndef TQ58_IMAGE_TEST_UTIL_H
#define TQ58_IMAGE_TEST_UTIL_H

#include <string>

/* A generated picture (fixtures/images/NAME). */
std::string image_fixture(const std::string &name);
/* ImageMagick's cover of a picture (240x240, filled and cut to the
 * centre), written to `out`: what a converted cover is compared with. */
void make_reference_cover(const std::string &picture, const std::string &out);
/* identify -format "%w %h %Q %[interlace]" of a file. */
std::string identify_cover(const std::string &path);
/* The normalised RMSE between two pictures (compare -metric RMSE); a
 * negative value when compare gives none. */
double cover_rmse(const std::string &a, const std::string &b);
/* The mean of the last row and of the last column of a decoded JPEG,
 * each (plus 1) divided by the mean of the row or column before it (plus
 * 1): about 1 for a picture without a black edge. */
struct EdgeRatio {
    double last_row = 0, last_column = 0;
    int components = 0;
};
EdgeRatio cover_edges(const std::string &path);

#endif
