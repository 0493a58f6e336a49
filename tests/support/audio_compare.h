/*
 * audio_compare.h - what a test compares a capture of the box's output
 * with: FFmpeg's decode of the file as the output takes it (stereo 32-bit
 * frames), and where a capture holds it, allowing silence around it.
 */
#ifndef TQ58_TEST_AUDIO_COMPARE_H
#define TQ58_TEST_AUDIO_COMPARE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* One stereo frame of 32-bit samples as the analogue output takes them. */
using Frame = uint64_t;

/* FFmpeg's decode of a file as interleaved 32-bit samples, each channel of
 * a mono file doubled (the engine plays mono on both channels). */
std::vector<Frame> ffmpeg_frames(const std::string &file, int channels);
/* 8-byte frames of raw bytes (the tail that is no whole frame dropped). */
std::vector<Frame> frames_of(const std::string &bytes);

/* "" when capture is zeros, then ref exactly, then zeros; else what differs.
 * *lead gets the number of silent frames before the audio. */
std::string expect_zero_padded(const std::vector<Frame> &capture, const std::vector<Frame> &ref,
                               size_t *lead = nullptr);

/* The stretches of a capture between runs of at least min_gap silent
 * frames: [begin, end) frame indices. */
struct AudioRun {
    size_t begin, end;
};
std::vector<AudioRun> audio_runs(const std::vector<Frame> &capture, size_t min_gap = 64);
/* When run r of capture continues ref from position from (a few silent
 * frames of ref at from may have gone into the gap before it): the ref
 * position just after the run; else -1. */
long match_run(const std::vector<Frame> &capture, const AudioRun &r, const std::vector<Frame> &ref,
               size_t from);
/* "" when the capture's sound is ref whole and in order, allowing gaps of
 * silence within it (what the player writes while a stream that comes
 * over the network starves it on a loaded machine); else what differs. */
std::string expect_in_runs(const std::vector<Frame> &capture, const std::vector<Frame> &ref);

#endif
