/*
 * media_info.cc - GetAudioMediaInfo and AudioCodecGetPicBytes: what the
 * player's library scanner and cover handling read from a file without
 * decoding it. Each call opens its own input, so any number may run at once.
 */
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "tag_texts.h"
#include "zuvo_decoder.h"

using namespace zuvo;

namespace {

// Bounds v to 0..INT32_MAX before the cast, so a negative value becomes 0 and an oversized one
// sticks at the maximum instead of wrapping.
int32_t clamp32(int64_t v)
{
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), INT32_MAX));
}

/* FFmpeg estimates a DSF file's duration from its size, which counts the
 * block padding and the tag; the header's sample count is exact. */
int64_t dsf_duration_us(const Input &in)
{
    // The header is read from local_path, which open_input fills for local files only.
    if (in.kind != AddressKind::Local || std::strcmp(in.fmt->iformat->name, "dsf") != 0)
        return AV_NOPTS_VALUE;
    // A second handle of its own leaves the read position of the demuxer in in.fmt alone.
    FilePtr f(std::fopen(in.local_path.c_str(), "rb"));
    uint8_t h[72];
    if (!f || std::fread(h, 1, sizeof h, f.get()) != sizeof h || std::memcmp(h, "DSD ", 4) != 0 || std::memcmp(h + 28, "fmt ", 4) != 0)
        return AV_NOPTS_VALUE;
    uint64_t rate = 0, samples = 0;
    // The header is little-endian, so the loop starts at the highest byte: 00 11 2B 00 gives
    // 0x002B1100, which is 2822400.
    for (int i = 3; i >= 0; i--)
        rate = rate << 8 | h[56 + i];
    for (int i = 7; i >= 0; i--)
        samples = samples << 8 | h[64 + i];
    if (rate == 0 || samples > (uint64_t(1) << 50))
        return AV_NOPTS_VALUE;
    return static_cast<int64_t>(samples * 1000000 / rate);
}

// Tries the sources in order: DSF header, container, audio stream. The result is in microseconds,
// and 0 means that none of them knew a length.
int64_t duration_us(const Input &in)
{
    int64_t us = dsf_duration_us(in);
    if (us != AV_NOPTS_VALUE)
        return us;
    if (in.fmt->duration != AV_NOPTS_VALUE && in.fmt->duration > 0)
        return in.fmt->duration;
    const AVStream *st = in.fmt->streams[in.stream];
    // Stream durations count time_base units, unlike the container's microseconds.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
    return 0;
}

// DSD is tested first, so its answer never depends on the width fields. The raw width goes before
// the coded one because it tells the real precision of the samples.
int bits_per_sample(const AVCodecParameters *par)
{
    if (is_dsd_codec(par->codec_id))
        return 1;
    if (par->bits_per_raw_sample > 0)
        return par->bits_per_raw_sample;
    if (par->bits_per_coded_sample > 0)
        return par->bits_per_coded_sample;
    return 16;  // lossy codecs have no source width; players show 16
}

// Also takes a block that is only partly filled: slots not reached yet are null from calloc, and
// free ignores null.
void free_block(media_info_block *b)
{
    if (!b)
        return;
    char **texts[] = {&b->title, &b->artist, &b->album, &b->genre,
                      &b->year,  &b->comment, &b->disc, &b->track};
    for (char **t : texts)
        std::free(*t);
    std::free(b);
}

}  // namespace

// Returns 1 with *out set, or -1; once out itself is valid, every failure leaves *out null. The
// block and each of its texts are separate heap allocations that pass to the caller.
extern "C" int GetAudioMediaInfo(const char *path, media_info_block **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    try {
        // Declared before in, so it is destroyed after it: FFmpeg holds a pointer to irq while the
        // input is open.
        Interrupt irq;
        Input in;
        int ret = open_input(path, irq, in);
        if (ret < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = "";
            av_strerror(ret, text, sizeof text);
            // The address itself is not printed: URLs may carry access tokens.
            static const char *const kinds[] = {"file", "network address", "refused address"};
            // The kind is worked out again because a failed open leaves in empty. The order of
            // kinds must follow AddressKind.
            std::fprintf(stderr, "zuvo_decoder: media info failed (%s): %s\n",
                         kinds[static_cast<int>(classify_address(path))], text);
            return -1;
        }
        const AVCodecParameters *par = in.fmt->streams[in.stream]->codecpar;
        TagTexts texts = read_tag_texts(in);

        auto *b = static_cast<media_info_block *>(std::calloc(1, sizeof(media_info_block)));
        if (!b)
            return -1;
        const int64_t us = duration_us(in);
        b->sample_rate = par->sample_rate;
        b->channels = par->ch_layout.nb_channels;
        b->bit_rate = clamp32(par->bit_rate > 0 ? par->bit_rate : in.fmt->bit_rate);
        b->bits_per_sample = bits_per_sample(par);
        // Both lengths are rounded to nearest, each from us: 2499600 gives 2 s but 2500 ms.
        b->duration = clamp32((us + 500000) / 1000000);
        b->duration_ms = clamp32((us + 500) / 1000);
        // Slot s receives texts[s], so this order must match the slot order of TagTexts.
        char **slots[kTagSlots] = {&b->title, &b->artist, &b->album, &b->genre,
                                   &b->year,  &b->comment, &b->disc, &b->track};
        for (int s = 0; s < kTagSlots; s++) {
            // A missing tag stays a null pointer, distinct from an empty text.
            if (!texts[s])
                continue;
            *slots[s] = strdup(texts[s]->c_str());
            if (!*slots[s]) {
                free_block(b);
                return -1;
            }
        }
        *out = b;
        return 1;
    } catch (...) {
        return -1;
    }
}

// Returns the picture's size in bytes, 0 if there is none, or -1. A file without an audio stream
// gives -1 even if it has a picture, since open_input fails on it.
extern "C" int AudioCodecGetPicBytes(const char *path, void **picture)
{
    if (!picture)
        return -1;
    *picture = nullptr;
    try {
        Interrupt irq;
        Input in;
        if (open_input(path, irq, in) < 0)
            return -1;
        for (unsigned i = 0; i < in.fmt->nb_streams; i++) {
            const AVStream *st = in.fmt->streams[i];
            if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0)
                continue;
            // The packet data belongs to in.fmt and goes away with it on return, so the caller
            // gets a copy.
            void *copy = std::malloc(static_cast<size_t>(st->attached_pic.size));
            if (!copy)
                return -1;
            std::memcpy(copy, st->attached_pic.data, static_cast<size_t>(st->attached_pic.size));
            *picture = copy;
            return st->attached_pic.size;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}
