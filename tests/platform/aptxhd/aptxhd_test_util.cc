/*
 * aptxhd_test_util.cc - references for the aptX HD tests, made with
 * libopenaptx's API directly.
 */
#include "aptxhd_test_util.h"

#include <gtest/gtest.h>
// libopenaptx's header declares C functions without saying so.
extern "C" {
#include <openaptx.h>
}

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

namespace aptxtest {

namespace {

// Joins three bytes, lowest first, into a signed 24-bit value. The bytes FF FF FF make 0xFFFFFF,
// and taking off 0x1000000 gives -1; 00 00 80 gives -8388608, the lowest value.
int32_t sample24(const uint8_t *p)
{
    int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    return v >= 0x800000 ? v - 0x1000000 : v;
}

void append_frames(std::vector<Frame> &frames, const uint8_t *p, size_t bytes)
{
    // A frame is three bytes of left, then three of right. A tail shorter than six bytes is
    // dropped.
    for (size_t i = 0; i + 6 <= bytes; i += 6)
        frames.push_back({sample24(p + i), sample24(p + i + 3)});
}

}  // namespace

std::vector<std::string> tone_streams()
{
    return {"ffmpeg-48000.aptxhd", "ffmpeg-44100.aptxhd", "flushed-48000.aptxhd",
            "flushed-44100.aptxhd"};
}

std::string fixture(const std::string &name)
{
    return std::string(TQ58_APTXHD_FIXTURES) + "/" + name;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Frame> decode_whole(const std::vector<uint8_t> &stream)
{
    aptx_context *ctx = aptx_init(1);
    // A 6-byte block decodes to four frames of 6 bytes, so 600 bytes of stream need room for 2400.
    std::vector<uint8_t> out(stream.size() / kBlock * kPerBlock * 6);
    size_t written = 0;
    size_t used = aptx_decode(ctx, stream.data(), stream.size(), out.data(), out.size(), &written);
    aptx_finish(ctx);
    // The decoder stops early at a block that fails, so a smaller count than the whole blocks
    // means the reference is cut short.
    EXPECT_EQ(used, stream.size() / kBlock * kBlock) << "the stream does not decode whole";
    std::vector<Frame> frames;
    append_frames(frames, out.data(), written);
    return frames;
}

std::vector<Frame> decode_blocks(const std::vector<uint8_t> &stream, std::vector<size_t> *failed)
{
    aptx_context *ctx = aptx_init(1);
    std::vector<Frame> frames;
    // One context serves the whole loop, because the decoder's prediction state must carry over
    // from block to block.
    for (size_t b = 0; (b + 1) * kBlock <= stream.size(); b++) {
        uint8_t out[kPerBlock * 6];
        size_t written = 0;
        size_t used = aptx_decode(ctx, stream.data() + b * kBlock, kBlock, out, sizeof out, &written);
        if (used != kBlock) {
            // Four silent frames stand in for the failed block, so block b still starts at frame 4
            // * b.
            frames.insert(frames.end(), kPerBlock, Frame{0, 0});
            if (failed)
                failed->push_back(b);
        } else {
            append_frames(frames, out, written);
        }
    }
    aptx_finish(ctx);
    return frames;
}

std::vector<Frame> delayed(const std::vector<Frame> &reference, size_t blocks)
{
    // The silence pushes the reference back and the resize cuts its end: for 100 blocks, 90 silent
    // frames are followed by the first 310 of the reference.
    std::vector<Frame> frames(kDelay, Frame{0, 0});
    frames.insert(frames.end(), reference.begin(), reference.end());
    frames.resize(blocks * kPerBlock, Frame{0, 0});
    return frames;
}

std::vector<uint8_t> damaged(const std::vector<uint8_t> &stream, size_t min_failures)
{
    std::vector<uint8_t> out = stream;
    const size_t blocks = stream.size() / kBlock;
    std::mt19937 rng(58);
    // Every round damages ten more blocks, spread over the stream, with one
    // to three flipped bits each.
    for (int round = 0; round < 100; round++) {
        for (int i = 0; i < 10; i++) {
            // Leaves 200 blocks untouched at both ends: of 1000 blocks, 200 to 799 can be hit. The
            // stream must hold more than 400 blocks, or the modulus is zero or wraps.
            size_t b = 200 + rng() % (blocks - 400);
            int flips = 1 + static_cast<int>(rng() % 3);
            // Two flips can land on the same bit and cancel out.
            for (int f = 0; f < flips; f++)
                out[b * kBlock + rng() % kBlock] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        std::vector<size_t> failed;
        // Damage adds up in out from round to round, and a fresh decode counts the failures so
        // far.
        decode_blocks(out, &failed);
        if (failed.size() >= min_failures)
            return out;
    }
    ADD_FAILURE() << "no damage made " << min_failures << " blocks fail";
    return out;
}

std::string pcm16(const std::vector<Frame> &frames)
{
    std::string out;
    out.reserve(frames.size() * 4);
    for (const Frame &f : frames) {
        for (int32_t s : {f.left, f.right}) {
            // The shift drops the low byte and rounds down: 0x123456 becomes 0x1234, and -1 stays
            // -1.
            int16_t v = static_cast<int16_t>(s >> 8);
            out.append(reinterpret_cast<const char *>(&v), sizeof v);
        }
    }
    return out;
}

std::vector<Frame> source_frames(const std::string &name)
{
    std::vector<uint8_t> raw = read_file(fixture(name));
    std::vector<Frame> frames;
    append_frames(frames, raw.data(), raw.size());
    return frames;
}

double snr_db(const std::vector<Frame> &source, const std::vector<Frame> &decoded)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < source.size() && i < decoded.size(); i++) {
        for (auto [s, d] : {std::pair{source[i].left, decoded[i].left},
                            std::pair{source[i].right, decoded[i].right}}) {
            signal += static_cast<double>(s) * s;
            noise += static_cast<double>(s - d) * (s - d);
        }
    }
    // The floor of 1 avoids a division by zero when both sides are equal.
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

}  // namespace aptxtest
