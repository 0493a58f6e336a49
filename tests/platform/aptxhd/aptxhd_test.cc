/*
 * The aptX HD decoder library against libopenaptx itself: the life of a
 * state, the generated tones (ending with and without the encoder's flush)
 * sample by sample, codewords with stray upper bits, damaged and random
 * streams, and states that do not meet.
 */
#include <gtest/gtest.h>

// libopenaptx's header declares C functions without saying so.
extern "C" {
#include <openaptx.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "aptxhd.h"
#include "aptxhd_test_util.h"

using namespace aptxtest;

namespace {

struct FreeBlock {
    void operator()(void *p) const { std::free(p); }
};

/* A state block as a caller allocates it, filled with junk first so that
 * nothing relies on zeroed memory. */
std::unique_ptr<void, FreeBlock> new_block()
{
    void *p = std::malloc(SizeofAptxhdbtdec());
    std::memset(p, 0xa5, SizeofAptxhdbtdec());
    return std::unique_ptr<void, FreeBlock>(p);
}

uint32_t codeword(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

/* Runs the whole stream through one state; the result of every call into
 * *results when asked for. */
std::vector<Frame> decode_library(const std::vector<uint8_t> &stream, uint32_t upper = 0,
                                  std::vector<int> *results = nullptr)
{
    auto state = new_block();
    EXPECT_EQ(aptxhdbtdec_init(state.get(), 0), 0);
    std::vector<Frame> frames;
    for (size_t b = 0; (b + 1) * kBlock <= stream.size(); b++) {
        const uint8_t *p = stream.data() + b * kBlock;
        uint32_t words[2] = {codeword(p) | upper, codeword(p + 3) | upper};
        int32_t left[4], right[4];
        int rc = aptxhdbtdec_decodestereo(state.get(), left, right, words);
        if (results)
            results->push_back(rc);
        for (int i = 0; i < 4; i++)
            frames.push_back({left[i], right[i]});
    }
    EXPECT_EQ(aptxhdbtdec_destroy(state.get()), 0);
    return frames;
}

size_t differing(const std::vector<Frame> &a, const std::vector<Frame> &b)
{
    size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n;
}

}  // namespace

TEST(AptxHdLibrary, StateLifeCycle)
{
    EXPECT_GE(SizeofAptxhdbtdec(), sizeof(void *));
    EXPECT_EQ(aptxhdbtdec_init(nullptr, 0), -1);
    auto state = new_block();
    for (int mode : {1, -1, 2, 0x10000})
        EXPECT_EQ(aptxhdbtdec_init(state.get(), mode), -1) << mode;
    ASSERT_EQ(aptxhdbtdec_init(state.get(), 0), 0);
    EXPECT_EQ(aptxhdbtdec_destroy(state.get()), 0);
    // Destroyed twice, or used after destroy: nothing breaks, the outputs
    // are silence and the call says it did not decode.
    EXPECT_EQ(aptxhdbtdec_destroy(state.get()), 0);
    int32_t left[4] = {1, 2, 3, 4}, right[4] = {5, 6, 7, 8};
    const uint32_t words[2] = {0x123456, 0x654321};
    EXPECT_NE(aptxhdbtdec_decodestereo(state.get(), left, right, words), 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(left[i], 0);
        EXPECT_EQ(right[i], 0);
    }
    // A block that was never initialised is not taken for a state.
    auto junk = new_block();
    EXPECT_NE(aptxhdbtdec_decodestereo(junk.get(), left, right, words), 0);
    EXPECT_EQ(aptxhdbtdec_destroy(nullptr), 0);
}

TEST(AptxHdLibrary, VersionAndBuildTexts)
{
    const std::string linked = std::to_string(aptx_major) + "." + std::to_string(aptx_minor) +
                               "." + std::to_string(aptx_patch);
    EXPECT_EQ(aptxhdbtdec_version(), linked);
    EXPECT_STREQ(aptxhdbtdec_version(), "0.2.0");  // Debian 12's libopenaptx
    EXPECT_STREQ(aptxhdbtdec_build(), "TQ58 libaptxHD 1.0.0 (libopenaptx)");
    EXPECT_EQ(aptxhdbtdec_version(), aptxhdbtdec_version());
}

// Both streams at both rates: 90 silent frames, then exactly what
// libopenaptx gives for the whole stream; and the tone itself comes back.
TEST(AptxHdLibrary, TonesMatchLibopenaptxSampleForSample)
{
    for (const std::string &name : tone_streams()) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> stream = read_file(fixture(name));
        ASSERT_GT(stream.size(), 100000u);
        const size_t blocks = stream.size() / kBlock;
        std::vector<int> results;
        std::vector<Frame> ours = decode_library(stream, 0, &results);
        std::vector<Frame> reference = decode_whole(stream);
        ASSERT_EQ(reference.size(), blocks * kPerBlock - kDelay);
        EXPECT_EQ(differing(ours, delayed(reference, blocks)), 0u);
        for (size_t i = 0; i < kDelay; i++)
            ASSERT_EQ(ours[i], (Frame{0, 0})) << i;
        EXPECT_EQ(std::count(results.begin(), results.end(), 0),
                  static_cast<std::ptrdiff_t>(results.size()));

        // The output, 90 frames late, is the encoder's input, once the
        // codec has adapted to the tone's onset (its first 20 ms).
        std::string rate = name.substr(name.find('-') + 1, 5);
        std::vector<Frame> source = source_frames("tone-" + rate + ".s24");
        const size_t onset = 1000;
        source.erase(source.begin(), source.begin() + onset);
        std::vector<Frame> late(ours.begin() + kDelay + onset, ours.end());
        EXPECT_GT(snr_db(source, late), 70.0);
        // The two channels keep their own levels (0.7 and 0.25 of full scale).
        int32_t peak_left = 0, peak_right = 0;
        for (const Frame &f : late) {
            peak_left = std::max(peak_left, std::abs(f.left));
            peak_right = std::max(peak_right, std::abs(f.right));
        }
        EXPECT_NEAR(peak_left, 0.7 * 8388608, 0.02 * 8388608);
        EXPECT_NEAR(peak_right, 0.25 * 8388608, 0.02 * 8388608);
    }
}

TEST(AptxHdLibrary, UpperBitsOfCodewordsAreIgnored)
{
    std::vector<uint8_t> stream = read_file(fixture("ffmpeg-48000.aptxhd"));
    stream.resize(600 * kBlock);
    EXPECT_EQ(decode_library(stream, 0xff000000u), decode_library(stream, 0));
    EXPECT_EQ(decode_library(stream, 0x5a000000u), decode_library(stream, 0));
}

// Blocks that fail their parity check come out as four silent frames in
// their place, the call says so, and the blocks after them decode on.
TEST(AptxHdLibrary, DamagedStreamsFollowTheBlockByBlockReference)
{
    for (std::string name : {"ffmpeg-48000.aptxhd", "flushed-44100.aptxhd"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> stream = damaged(read_file(fixture(name)), 5);
        const size_t blocks = stream.size() / kBlock;
        std::vector<size_t> failed;
        std::vector<Frame> reference = decode_blocks(stream, &failed);
        ASSERT_GE(failed.size(), 5u);
        ASSERT_EQ(reference.size(), blocks * kPerBlock - kDelay);

        std::vector<int> results;
        std::vector<Frame> ours = decode_library(stream, 0, &results);
        EXPECT_EQ(differing(ours, delayed(reference, blocks)), 0u);
        std::vector<size_t> ours_failed;
        for (size_t b = 0; b < results.size(); b++)
            if (results[b] != 0)
                ours_failed.push_back(b);
        EXPECT_EQ(ours_failed, failed);
        // Sound after every failure: the tone goes on in the next blocks.
        for (size_t b : failed) {
            size_t at = (b + 2) * kPerBlock + kDelay;
            ASSERT_LT(at + 8, ours.size());
            bool sound = false;
            for (size_t i = at; i < at + 8; i++)
                sound |= ours[i].left != 0;
            EXPECT_TRUE(sound) << "block " << b;
        }
    }
}

TEST(AptxHdLibrary, RandomBytesDecodeBlockByBlock)
{
    std::mt19937 rng(27);
    for (size_t blocks : {1u, 22u, 23u, 24u, 5000u}) {
        std::vector<uint8_t> stream(blocks * kBlock);
        for (auto &b : stream)
            b = static_cast<uint8_t>(rng());
        std::vector<Frame> ours = decode_library(stream);
        ASSERT_EQ(ours.size(), blocks * kPerBlock);
        EXPECT_EQ(ours, delayed(decode_blocks(stream, nullptr), blocks)) << blocks;
        for (const Frame &f : ours) {
            ASSERT_GE(f.left, -8388608);
            ASSERT_LE(f.left, 8388607);
            ASSERT_GE(f.right, -8388608);
            ASSERT_LE(f.right, 8388607);
        }
    }
}

// Two states decoding two streams in turns: each gives its own stream.
TEST(AptxHdLibrary, StatesAreIndependent)
{
    std::vector<uint8_t> a = read_file(fixture("ffmpeg-48000.aptxhd"));
    std::vector<uint8_t> b = read_file(fixture("flushed-44100.aptxhd"));
    const size_t blocks = 2000;
    auto sa = new_block();
    auto sb = new_block();
    ASSERT_EQ(aptxhdbtdec_init(sa.get(), 0), 0);
    ASSERT_EQ(aptxhdbtdec_init(sb.get(), 0), 0);
    std::vector<Frame> fa, fb;
    for (size_t n = 0; n < blocks; n++) {
        for (auto [state, stream, frames] :
             {std::tuple{sa.get(), &a, &fa}, std::tuple{sb.get(), &b, &fb}}) {
            const uint8_t *p = stream->data() + n * kBlock;
            uint32_t words[2] = {codeword(p), codeword(p + 3)};
            int32_t left[4], right[4];
            aptxhdbtdec_decodestereo(state, left, right, words);
            for (int i = 0; i < 4; i++)
                frames->push_back({left[i], right[i]});
        }
    }
    aptxhdbtdec_destroy(sa.get());
    aptxhdbtdec_destroy(sb.get());
    a.resize(blocks * kBlock);
    b.resize(blocks * kBlock);
    EXPECT_EQ(fa, delayed(decode_whole(a), blocks));
    EXPECT_EQ(fb, delayed(decode_whole(b), blocks));
}
