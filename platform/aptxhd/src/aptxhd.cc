/*
 * aptxhd.cc - libaptxHD.so over libopenaptx.
 *
 * libopenaptx holds back the first 90 samples of a stream and then gives
 * four samples a channel per 6-byte block, not aligned to the blocks (two
 * samples come out of block 22). The state therefore carries a FIFO of
 * stereo frames that starts with 90 frames of silence: each block's decoded
 * frames go in at the back and four come out at the front, so every call
 * gives exactly four, and the stream comes out whole, 90 samples late.
 *
 * The state is the caller's block, laid out as DecoderState; all it owns is
 * the libopenaptx context, released by aptxhdbtdec_destroy.
 */
#include "aptxhd.h"

// libopenaptx's header declares C functions without saying so.
extern "C" {
#include <openaptx.h>
}

#include <array>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

constexpr uint32_t kMagic = 0x61707864;  // set while the state holds a context
constexpr unsigned kLatency = 90;        // frames libopenaptx holds back
constexpr unsigned kPerBlock = 4;        // frames a channel per 6-byte block
constexpr unsigned kBlockBytes = 6;
constexpr unsigned kFrameBytes = 6;      // 24-bit left, 24-bit right
// The FIFO never holds more than the latency before a block, nor more than
// one block's frames on top of that; a power of two keeps indexing cheap.
constexpr unsigned kCapacity = 128;
static_assert(kCapacity >= kLatency + kPerBlock && (kCapacity & (kCapacity - 1)) == 0);

struct DecoderState {
    uint32_t magic;
    aptx_context *ctx;
    unsigned head;   // index of the oldest frame
    unsigned count;  // frames waiting
    int32_t frames[kCapacity][2];
};
static_assert(std::is_trivially_copyable_v<DecoderState>);

DecoderState *live(void *state)
{
    auto *s = static_cast<DecoderState *>(state);
    if (!s || s->magic != kMagic || !s->ctx)
        return nullptr;
    return s;
}

void push(DecoderState &s, int32_t left, int32_t right)
{
    // Cannot overflow while libopenaptx gives at most one block's frames a
    // call; a frame beyond the FIFO would only be lost, never written
    // outside it.
    if (s.count == kCapacity)
        return;
    unsigned at = (s.head + s.count) & (kCapacity - 1);
    s.frames[at][0] = left;
    s.frames[at][1] = right;
    s.count++;
}

void pop(DecoderState &s, int32_t &left, int32_t &right)
{
    if (s.count == 0) {
        left = right = 0;
        return;
    }
    left = s.frames[s.head][0];
    right = s.frames[s.head][1];
    s.head = (s.head + 1) & (kCapacity - 1);
    s.count--;
}

int32_t sample24(const unsigned char *p)
{
    int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    return v >= 0x800000 ? v - 0x1000000 : v;
}

}  // namespace

extern "C" {

size_t SizeofAptxhdbtdec(void)
{
    return sizeof(DecoderState);
}

int aptxhdbtdec_init(void *state, int mode)
{
    if (!state || mode != 0)
        return -1;
    auto *s = static_cast<DecoderState *>(state);
    std::memset(s, 0, sizeof *s);
    s->ctx = aptx_init(1);
    if (!s->ctx)
        return -1;
    s->magic = kMagic;
    s->count = kLatency;  // zeroed above: the silence in front of the stream
    return 0;
}

int aptxhdbtdec_decodestereo(void *state, int32_t left[4], int32_t right[4],
                             const uint32_t codewords[2])
{
    DecoderState *s = live(state);
    if (!s || !codewords) {
        for (unsigned i = 0; i < kPerBlock; i++)
            left[i] = right[i] = 0;
        return -1;
    }
    unsigned char in[kBlockBytes];
    for (unsigned w = 0; w < 2; w++) {
        in[3 * w] = static_cast<unsigned char>(codewords[w] >> 16);
        in[3 * w + 1] = static_cast<unsigned char>(codewords[w] >> 8);
        in[3 * w + 2] = static_cast<unsigned char>(codewords[w]);
    }
    unsigned char out[kPerBlock * kFrameBytes];
    size_t written = 0;
    size_t used = aptx_decode(s->ctx, in, sizeof in, out, sizeof out, &written);
    int result = 0;
    if (used != sizeof in) {
        // A parity failure: the block's place is kept with silence.
        for (unsigned i = 0; i < kPerBlock; i++)
            push(*s, 0, 0);
        result = 1;
    } else if (s->count == 0 && written == sizeof out) {
        // Past the first blocks the FIFO runs empty: the block's own frames
        // are the output.
        for (unsigned i = 0; i < kPerBlock; i++) {
            left[i] = sample24(out + i * kFrameBytes);
            right[i] = sample24(out + i * kFrameBytes + 3);
        }
        return 0;
    } else {
        for (size_t f = 0; f + kFrameBytes <= written; f += kFrameBytes)
            push(*s, sample24(out + f), sample24(out + f + 3));
    }
    for (unsigned i = 0; i < kPerBlock; i++)
        pop(*s, left[i], right[i]);
    return result;
}

int aptxhdbtdec_destroy(void *state)
{
    if (DecoderState *s = live(state))
        aptx_finish(s->ctx);
    if (state)
        std::memset(state, 0, sizeof(DecoderState));
    return 0;
}

const char *aptxhdbtdec_version(void)
{
    // Made once, from the library loaded at run time, not its header.
    static const std::array<char, 40> version = [] {
        std::array<char, 40> text{};
        std::snprintf(text.data(), text.size(), "%d.%d.%d", aptx_major, aptx_minor, aptx_patch);
        return text;
    }();
    return version.data();
}

const char *aptxhdbtdec_build(void)
{
    return "TQ58 libaptxHD 1.0.0 (libopenaptx)";
}

}  // extern "C"
