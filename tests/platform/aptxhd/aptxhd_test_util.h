/*
 * aptxhd_test_util.h - what the tests of the aptX HD library and of hdxdec
 * share: the generated streams, and references made with libopenaptx's own
 * API (one decode over a whole stream, or one per 6-byte block).
 */
#ifndef TQ58_TEST_APTXHD_UTIL_H
#define TQ58_TEST_APTXHD_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace aptxtest {

constexpr size_t kBlock = 6;     // bytes of one codeword pair
constexpr size_t kPerBlock = 4;  // frames a channel per block
constexpr size_t kDelay = 90;    // silent frames in front of the output

struct Frame {
    int32_t left;
    int32_t right;
    bool operator==(const Frame &) const = default;
};

/* The four encoded tones: "ffmpeg-48000.aptxhd", "flushed-44100.aptxhd", ... */
std::vector<std::string> tone_streams();
/* A generated file by name (see make-aptxhd-fixtures). */
std::string fixture(const std::string &name);
std::vector<uint8_t> read_file(const std::string &path);

/* libopenaptx over the whole stream in one call; fails the test when the
 * stream does not decode whole. */
std::vector<Frame> decode_whole(const std::vector<uint8_t> &stream);

/* One libopenaptx call per block, four silent frames for a block that fails
 * its parity check; the failed block numbers into *failed. */
std::vector<Frame> decode_blocks(const std::vector<uint8_t> &stream, std::vector<size_t> *failed);

/* What the decoder library gives for n blocks: kDelay silent frames, then
 * the reference, 4n frames in all. */
std::vector<Frame> delayed(const std::vector<Frame> &reference, size_t blocks);

/* The stream with random bits flipped in chosen blocks (seeded, so the same
 * every run), more blocks each round until at least min_failures of them
 * fail their parity check. */
std::vector<uint8_t> damaged(const std::vector<uint8_t> &stream, size_t min_failures);

/* Interleaved 16-bit frames as the tool writes them, each sample >> 8. */
std::string pcm16(const std::vector<Frame> &frames);

/* The encoder's input (tone-RATE.s24) as frames. */
std::vector<Frame> source_frames(const std::string &name);

/* Signal-to-noise ratio in dB of decoded against source. */
double snr_db(const std::vector<Frame> &source, const std::vector<Frame> &decoded);

}  // namespace aptxtest

#endif
