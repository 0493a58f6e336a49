/*
 * pcm_frames.cc - frames of captured audio and their comparison.
 */
#include "pcm_frames.h"

#include <cstring>

namespace {

// Both samples must be zero: a single bit set in either channel counts as sound.
bool silent(Frame f)
{
    return f == 0;
}

} // namespace

std::vector<Frame> frames_of(const std::string &bytes)
{
    // The division rounds down: 20 bytes give 2 frames and the last 4 bytes are dropped.
    std::vector<Frame> out(bytes.size() / sizeof(Frame));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(Frame));
    return out;
}

// Lines the two up at their first sounding frame. With ref 0 5 6 and capture 0 0 0 5 6 0, the
// offset is 3 - 1 = 2: capture frames 2 to 4 must equal ref, and frame 5 must be silent.
std::string expect_zero_padded(const std::vector<Frame> &capture, const std::vector<Frame> &ref,
                               size_t *lead)
{
    size_t ref_first = 0;
    while (ref_first < ref.size() && silent(ref[ref_first]))
        ref_first++;
    size_t cap_first = 0;
    while (cap_first < capture.size() && silent(capture[cap_first]))
        cap_first++;
    if (ref_first == ref.size())
        return "the reference is silent";
    if (cap_first == capture.size())
        return "the capture is silent";
    // Without this check the unsigned subtraction below would wrap around.
    if (cap_first < ref_first)
        return "the capture starts before the reference";
    size_t off = cap_first - ref_first;
    if (lead)
        *lead = off;
    // Keeps the index off + i of the comparison inside the capture.
    if (off + ref.size() > capture.size())
        return "the capture ends " + std::to_string(off + ref.size() - capture.size()) +
               " frames before the reference";
    for (size_t i = 0; i < ref.size(); i++)
        if (capture[off + i] != ref[i])
            return "frame " + std::to_string(i) + " of " + std::to_string(ref.size()) + " differs";
    for (size_t i = off + ref.size(); i < capture.size(); i++)
        if (!silent(capture[i]))
            return "sound after the end at capture frame " + std::to_string(i);
    return "";
}
