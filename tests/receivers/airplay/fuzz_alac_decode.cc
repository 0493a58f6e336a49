/*
 * fuzz_alac_decode.cc - any bytes as an ALAC frame. The first byte picks
 * the decoder: frame length 352 or 4096 (bit 0), 16- or 24-bit samples
 * (bit 1), stereo or mono (bit 2). The result must be -1 or exactly the
 * frame's samples, the output is never written past its capacity, and
 * nothing is read past the input.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alac.h"

namespace {

alac_decoder *decoder_for(unsigned pick)
{
    static alac_decoder *decoders[8] = {};
    alac_decoder *&d = decoders[pick & 7];
    if (!d) {
        const int depth = (pick & 2) ? 24 : 16;
        const int channels = (pick & 4) ? 1 : 2;
        d = alac_create(depth, channels);
        d->frame_length = (pick & 1) ? 4096 : 352;
        d->bit_depth = static_cast<uint8_t>(depth);
        d->rice_history_mult = 40;
        d->rice_initial_history = 10;
        d->rice_parameter_limit = 14;
        d->stream_channels = static_cast<uint8_t>(channels);
        d->max_run = 255;
        d->sample_rate = 44100;
        alac_allocate_buffers(d);
    }
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    alac_decoder *d = decoder_for(data[0]);
    std::vector<uint8_t> in(data + 1, data + size);
    const int capacity = static_cast<int>(d->frame_length) * d->bytes_per_frame;
    std::vector<uint8_t> out(static_cast<size_t>(capacity) + 16, 0xA5);
    int reported = 0;
    int n = alac_decode_frame(d, in.data(), static_cast<int>(in.size()), out.data(), capacity,
                              &reported);
    if (n < -1 || n > capacity)
        abort();
    if (n >= 0 && n % d->bytes_per_frame != 0)
        abort();
    if (n == -1)
        for (int i = 0; i < capacity; i++)
            if (out[static_cast<size_t>(i)] != 0xA5)
                abort(); /* a refused frame leaves the output alone */
    for (size_t i = static_cast<size_t>(capacity); i < out.size(); i++)
        if (out[i] != 0xA5)
            abort();
    return 0;
}
