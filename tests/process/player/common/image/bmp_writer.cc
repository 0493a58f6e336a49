/*
 * bmp_writer.cc - writes the BMP variants that ImageMagick 6 does not
 * write, from a binary PPM (P6, 8 bits):
 *
 *   bmp_writer KIND IN.ppm OUT.bmp
 *
 *   rle4      4-bit palette, RLE4 (runs and absolute groups), bottom-up;
 *             the picture must have at most 16 colours
 *   topdown   24-bit, negative height (rows top first)
 *   plain16   16-bit 5-5-5 without masks
 *   plain32   32-bit blue, green, red and an unused fourth byte
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Pixels are red, green, blue without row padding, so pixel (x, y) starts at (y * w + x) * 3.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb; /* top row first */
};

bool read_ppm(const std::string &path, Picture &p)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> p.w >> p.h >> maxval;
    // One whitespace byte ends the header. Skipping more would swallow pixel bytes that look like
    // spaces.
    in.get();
    // A header that does not parse leaves a zero behind and is refused here too.
    if (magic != "P6" || maxval != 255 || p.w <= 0 || p.h <= 0)
        return false;
    p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
    in.read(reinterpret_cast<char *>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
    return static_cast<size_t>(in.gcount()) == p.rgb.size();
}

void put16(std::string &s, unsigned v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

/* File and 40-byte info header; the sizes are filled in by finish(). */
std::string headers(int w, int h, unsigned bpp, unsigned compression, unsigned colours)
{
    // The zero at byte 2 becomes the file size in main(), the one at byte 10 the offset of the
    // pixels, set by rle4() or uncompressed(). The whole comes to 54 bytes.
    std::string s = "BM";
    put32(s, 0);
    put32(s, 0);
    put32(s, 0);
    put32(s, 40);
    put32(s, static_cast<uint32_t>(w));
    // A negative height is kept as two's complement, -240 as 0xFFFFFF10, and tells readers that
    // the top row comes first.
    put32(s, static_cast<uint32_t>(h));
    put16(s, 1);
    put16(s, bpp);
    put32(s, compression);
    put32(s, 0);
    put32(s, 2835);
    put32(s, 2835);
    put32(s, colours);
    put32(s, 0);
    return s;
}

// Overwrites in place, so s must already reach byte at + 3.
void set32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string rle4(const Picture &p)
{
    // Colours are numbered in order of first sight from the top left; index finds a colour's
    // number, palette its colour.
    std::map<uint32_t, unsigned> index;
    std::vector<uint32_t> palette;
    std::vector<uint8_t> idx(static_cast<size_t>(p.w) * p.h);
    for (size_t i = 0; i < idx.size(); i++) {
        const uint8_t *c = &p.rgb[i * 3];
        uint32_t key = (c[0] << 16) | (c[1] << 8) | c[2];
        auto it = index.find(key);
        if (it == index.end()) {
            // Tested before the insertion: sixteen colours fill the 4-bit numbers 0 to 15, the
            // seventeenth throws.
            if (palette.size() == 16)
                throw std::runtime_error("more than 16 colours");
            it = index.emplace(key, static_cast<unsigned>(palette.size())).first;
            palette.push_back(key);
        }
        idx[i] = static_cast<uint8_t>(it->second);
    }
    std::string s = headers(p.w, p.h, 4, 2, static_cast<unsigned>(palette.size()));
    for (uint32_t key : palette)
        put32(s, key); /* blue, green, red, 0 in little-endian order */
    const size_t data_at = s.size();
    for (int y = p.h - 1; y >= 0; y--) {
        const uint8_t *row = &idx[static_cast<size_t>(y) * p.w];
        int x = 0;
        while (x < p.w) {
            int run = 1;
            while (x + run < p.w && run < 255 && row[x + run] == row[x])
                run++;
            // A run is a count byte and a byte with the index in both halves: four pixels of 5
            // give 04 55. With fewer than three pixels left in the row, shorter runs go out this
            // way too.
            if (run >= 3 || p.w - x < 3) {
                s += static_cast<char>(run);
                s += static_cast<char>((row[x] << 4) | row[x]);
                x += run;
                continue;
            }
            /* an absolute group up to the next run of three */
            int n = 0;
            while (x + n < p.w && n < 255) {
                if (x + n + 2 < p.w && row[x + n] == row[x + n + 1] && row[x + n] == row[x + n + 2])
                    break;
                n++;
            }
            // After a zero byte the values 0, 1 and 2 are commands, so an absolute group needs
            // three pixels. One or two go out as a pair whose halves alternate: 1, 2 gives 02 12.
            if (n < 3) {
                s += static_cast<char>(n);
                s += static_cast<char>((row[x] << 4) | (n > 1 ? row[x + 1] : row[x]));
                x += n;
                continue;
            }
            s += '\0';
            s += static_cast<char>(n);
            // Groups are padded to an even number of bytes: 1 2 3 4 5 gives 00 05 12 34 50 00.
            std::string bytes;
            for (int i = 0; i < n; i += 2)
                bytes += static_cast<char>((row[x + i] << 4) | (i + 1 < n ? row[x + i + 1] : 0));
            if (bytes.size() % 2)
                bytes += '\0';
            s += bytes;
            x += n;
        }
        // 0 0 ends each row, the last included; 0 1 after the loop ends the picture.
        s += '\0';
        s += '\0';
    }
    s += '\0';
    s += '\1';
    set32(s, 10, static_cast<uint32_t>(data_at));
    return s;
}

std::string uncompressed(const Picture &p, unsigned bpp, bool top_down)
{
    std::string s = headers(p.w, top_down ? -p.h : p.h, bpp, 0, 0);
    set32(s, 10, static_cast<uint32_t>(s.size()));
    // Rows fill whole groups of four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4
    // = 16 bytes.
    const size_t stride = (static_cast<size_t>(p.w) * bpp + 31) / 32 * 4;
    for (int i = 0; i < p.h; i++) {
        const int y = top_down ? i : p.h - 1 - i;
        std::string row;
        for (int x = 0; x < p.w; x++) {
            const uint8_t *c = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
            if (bpp == 16) {
                // The upper five bits of each channel, top bit 0: 255, 128, 0 gives 0x7E00.
                put16(row, static_cast<unsigned>(((c[0] >> 3) << 10) | ((c[1] >> 3) << 5) | (c[2] >> 3)));
            } else {
                row += static_cast<char>(c[2]);
                row += static_cast<char>(c[1]);
                row += static_cast<char>(c[0]);
                // A reader that takes this byte for alpha would show a half-transparent picture.
                if (bpp == 32)
                    row += static_cast<char>(0x80);
            }
        }
        row.resize(stride, '\0');
        s += row;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // 2 is wrong usage, 1 a failure after that.
    if (argc != 4) {
        std::cerr << "usage: bmp_writer rle4|topdown|plain16|plain32 IN.ppm OUT.bmp\n";
        return 2;
    }
    const std::string kind = argv[1];
    Picture p;
    if (!read_ppm(argv[2], p)) {
        std::cerr << "bmp_writer: cannot read " << argv[2] << "\n";
        return 1;
    }
    std::string bmp;
    try {
        if (kind == "rle4")
            bmp = rle4(p);
        else if (kind == "topdown")
            bmp = uncompressed(p, 24, true);
        else if (kind == "plain16")
            bmp = uncompressed(p, 16, false);
        else if (kind == "plain32")
            bmp = uncompressed(p, 32, false);
        else
            throw std::runtime_error("unknown kind " + kind);
    } catch (const std::exception &e) {
        std::cerr << "bmp_writer: " << e.what() << "\n";
        return 1;
    }
    set32(bmp, 2, static_cast<uint32_t>(bmp.size()));
    std::ofstream out(argv[3], std::ios::binary);
    out.write(bmp.data(), static_cast<std::streamsize>(bmp.size()));
    return out ? 0 : 1;
}
