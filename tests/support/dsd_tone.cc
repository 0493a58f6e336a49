/*
 * dsd_tone.cc - the DSD64 sine and the tone level.
 */
#include "dsd_tone.h"

#include <cmath>

// Makes a 1 kHz test tone as one-bit samples by feeding the error between the sine and the output
// through two integrators, and measures such a tone in PCM by correlating it with a sine and a
// cosine, so its phase does not matter.
std::vector<uint8_t> dsd64_sine(double level, double seconds)
{
    const int rate = 2822400;
    // Cut down to whole bytes: 0.00001 s gives 28 bits, cut to 24, so 3 bytes a channel and 6 in
    // all.
    const long bits = long(rate * seconds) / 8 * 8;
    std::vector<uint8_t> out(size_t(bits / 8 * 2));
    double i1 = 0, i2 = 0;
    for (long n = 0; n < bits; ++n) {
        const double x = level * std::sin(2 * M_PI * 1000.0 * double(n) / rate);
        const double y = i2 >= 0 ? 1.0 : -1.0;
        i1 += x - y;
        i2 += i1 - y;
        if (y > 0) {
            const size_t byte = size_t(n / 8) * 2;
            const auto mask = uint8_t(0x80 >> (n % 8));
            out[byte] |= mask;
            out[byte + 1] |= mask;
        }
    }
    return out;
}

double tone_amplitude(const int16_t *pcm, size_t frames, int channel, int rate)
{
    double s = 0, c = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double phase = 2 * M_PI * 1000.0 * double(i) / rate;
        s += pcm[2 * i + size_t(channel)] * std::sin(phase);
        c += pcm[2 * i + size_t(channel)] * std::cos(phase);
    }
    return 2 * std::sqrt(s * s + c * c) / double(frames);
}
