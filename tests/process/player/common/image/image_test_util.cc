/*
 * image_test_util.cc - see image_test_util.h.
 */
#include "image_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "box.h"
#include "box_root.h"
#include "image_interface.h"
#include "run_command.h"

// Returns the path as binary_path gives it for a name below fixtures/images/, so callers pass bare
// file names.
std::string image_fixture(const std::string &name)
{
    return binary_path("fixtures/images/" + name);
}

// The ^ makes 240 the smaller side, so a 480x320 picture becomes 360x240 before the centred extent
// trims it to 240x240.
void make_reference_cover(const std::string &picture, const std::string &out)
{
    shell_output("convert " + shell_quote(picture) +
                 " -alpha off -resize '240x240^' -gravity center -extent 240x240 " + shell_quote(out) +
                 " 2>&1");
}

// Error output is merged in, so a failed identify shows its message in the string a test compares.
std::string identify_cover(const std::string &path)
{
    return shell_output("identify -format '%w %h %Q %[interlace]' " + shell_quote(path) + " 2>&1");
}

double cover_rmse(const std::string &a, const std::string &b)
{
    // "1234.5 (0.0188)": the normalised value in brackets
    std::string out = shell_output("compare -metric RMSE " + shell_quote(a) + " " + shell_quote(b) + " null: 2>&1");
    // strtod stops at the closing bracket, so "1234.5 (0.0188)" gives 0.0188.
    size_t open = out.find('(');
    if (open == std::string::npos)
        return -1;
    return std::strtod(out.c_str() + open + 1, nullptr);
}

EdgeRatio cover_edges(const std::string &path)
{
    EdgeRatio r;
    unsigned char *img = nullptr;
    int w = 0, h = 0, c = 0;
    // Two rows and two columns are the least the ratios need; otherwise components stays 0.
    if (load_image_jpeg_by_file(path.c_str(), &img, &w, &h, &c) != 0 || w < 2 || h < 2)
        return r;
    auto mean_row = [&](int y) {
        double sum = 0;
        for (int i = 0; i < w * c; i++)
            sum += img[static_cast<size_t>(y) * w * c + i];
        return sum / (w * c);
    };
    auto mean_col = [&](int x) {
        double sum = 0;
        for (int y = 0; y < h; y++)
            for (int k = 0; k < c; k++)
                sum += img[(static_cast<size_t>(y) * w + x) * c + k];
        return sum / (h * c);
    };
    // Adding 1 keeps the divisor above zero: a black row after a mean of 127 gives 1/128, two
    // black rows give 1.
    r.last_row = (mean_row(h - 1) + 1) / (mean_row(h - 2) + 1);
    r.last_column = (mean_col(w - 1) + 1) / (mean_col(w - 2) + 1);
    r.components = c;
    std::free(img);
    return r;
}
