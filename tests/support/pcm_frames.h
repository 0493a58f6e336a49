/*
 * pcm_frames.h - captured stereo audio of 32-bit samples as 8-byte frames,
 * and its comparison with a reference decode: the capture may hold silence
 * before and after, never anything else.
 */
#ifndef TQ58_TEST_PCM_FRAMES_H
#define TQ58_TEST_PCM_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* One stereo frame of 32-bit samples as the analogue output takes them. */
using Frame = uint64_t;

/* 8-byte frames of raw bytes (the tail that is no whole frame dropped). */
std::vector<Frame> frames_of(const std::string &bytes);

/* "" when capture is zeros, then ref exactly, then zeros; else what differs.
 * *lead gets the number of silent frames before the audio. */
std::string expect_zero_padded(const std::vector<Frame> &capture, const std::vector<Frame> &ref,
                               size_t *lead = nullptr);

#endif
