/*
 * audio_compare.cc - reference decodes and their place in a capture.
 */
#include "audio_compare.h"

#include <algorithm>
#include <cstring>

#include "run_command.h"

namespace {

// Exact zero in both channels; a single set low bit already counts as sound.
bool silent(Frame f)
{
    return f == 0;
}

} // namespace

std::vector<Frame> frames_of(const std::string &bytes)
{
    // Bytes that do not fill a last frame are dropped: with 8-byte frames, 20 bytes give 2 frames.
    std::vector<Frame> out(bytes.size() / sizeof(Frame));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(Frame));
    return out;
}

std::vector<Frame> ffmpeg_frames(const std::string &file, int channels)
{
    std::string pcm = ffmpeg_s32le(file);
    if (pcm.empty())
        return {};
    if (channels == 2)
        return frames_of(pcm);
    // Any channel count but 2 is handled as mono, one 4-byte sample per frame, copied into both
    // halves: 0x1 becomes 0x0000000100000001. The unsigned type keeps a negative sample from
    // spilling its sign into the upper half.
    std::vector<Frame> out(pcm.size() / 4);
    for (size_t i = 0; i < out.size(); i++) {
        uint32_t s;
        memcpy(&s, pcm.data() + 4 * i, 4);
        out[i] = static_cast<Frame>(s) | (static_cast<Frame>(s) << 32);
    }
    return out;
}

// Returns "" when the capture is the reference bit for bit with only silence around it, else the
// first difference found.
std::string expect_zero_padded(const std::vector<Frame> &capture, const std::vector<Frame> &ref,
                               size_t *lead)
{
    size_t ref_first = 0;
    while (ref_first < ref.size() && silent(ref[ref_first]))
        ref_first++;
    size_t cap_first = 0;
    while (cap_first < capture.size() && silent(capture[cap_first]))
        cap_first++;
    // An empty reference ends here as well, since there is no sounding frame to align on.
    if (ref_first == ref.size())
        return "the reference is silent";
    if (cap_first == capture.size())
        return "the capture is silent";
    if (cap_first < ref_first)
        return "the capture starts before the reference";
    // Lines up the first sounding frames: with sound at reference frame 2 and capture frame 10,
    // the reference starts at 8. The check above keeps this unsigned subtraction from wrapping.
    size_t off = cap_first - ref_first;
    if (lead)
        *lead = off;
    // The reference's trailing silence must be captured too: offset 8 plus 100 frames against a
    // capture of 105 is 3 short.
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

// Splits the capture at silences of min_gap frames or more; shorter ones stay inside a run. With
// min_gap 3, the frames 5 0 0 7 0 0 0 give one run, 0 to 4, the end being exclusive.
std::vector<AudioRun> audio_runs(const std::vector<Frame> &capture, size_t min_gap)
{
    std::vector<AudioRun> runs;
    size_t i = 0;
    while (i < capture.size()) {
        while (i < capture.size() && silent(capture[i]))
            i++;
        if (i == capture.size())
            break;
        size_t begin = i, zeros = 0;
        while (i < capture.size() && zeros < min_gap) {
            zeros = silent(capture[i]) ? zeros + 1 : 0;
            i++;
        }
        // Takes the counted silence off again, so a run ends just after its last sounding frame.
        runs.push_back({begin, i - zeros});
    }
    return runs;
}

long match_run(const std::vector<Frame> &capture, const AudioRun &r, const std::vector<Frame> &ref,
               size_t from)
{
    const size_t len = r.end - r.begin;
    for (size_t at = from; at < from + 8 && at + len <= ref.size(); at++) {
        // The start may move on only across silent reference frames, at most 7 of them, so no
        // sound is ever skipped.
        if (at > from && !silent(ref[at - 1]))
            break;
        if (std::equal(capture.begin() + static_cast<long>(r.begin),
                       capture.begin() + static_cast<long>(r.end),
                       ref.begin() + static_cast<long>(at)))
            return static_cast<long>(at + len);
    }
    return -1;
}

// Checks that the runs, in order, make up all the sound of the reference. The length of the
// silence between them is not compared: reference 1 2 0 0 3 accepts 1 2, a long gap, then 3.
std::string expect_in_runs(const std::vector<Frame> &capture, const std::vector<Frame> &ref)
{
    std::vector<AudioRun> runs = audio_runs(capture);
    if (runs.empty())
        return "the capture is silent";
    size_t from = 0;
    for (const AudioRun &r : runs) {
        while (from < ref.size() && silent(ref[from]))
            from++;
        long next = match_run(capture, r, ref, from);
        if (next < 0)
            return "the sound at capture frame " + std::to_string(r.begin) +
                   " does not go on from reference frame " + std::to_string(from);
        from = static_cast<size_t>(next);
    }
    // Silence at the end of the reference need not be in the capture, unlike in
    // expect_zero_padded.
    while (from < ref.size() && silent(ref[from]))
        from++;
    if (from < ref.size())
        return "the capture ends " + std::to_string(ref.size() - from) +
               " frames before the reference";
    return "";
}
