/*
 * dsd_tone.h - a 1 kHz sine as DSD64 bytes, and the level of a 1 kHz tone
 * in 16-bit PCM, for the tests of the DSD paths.
 */
#ifndef TQ58_TEST_DSD_TONE_H
#define TQ58_TEST_DSD_TONE_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* A 1 kHz sine at the given level (full scale 1.0) as interleaved stereo
 * DSD64, one byte a channel in turn, earliest bit first (most significant),
 * from a second-order delta-sigma modulator; a whole number of bytes. */
std::vector<uint8_t> dsd64_sine(double level, double seconds);

/* The amplitude of the 1 kHz component of one channel of interleaved
 * stereo 16-bit samples at the rate. */
double tone_amplitude(const int16_t *pcm, size_t frames, int channel, int rate);

#endif
