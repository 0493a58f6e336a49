/*
 * av_handles.h - owners for the C handles of the decoder library (FFmpeg
 * objects, stdio files), so that every early return releases what was made
 * before it.
 */
#ifndef ZUVO_DECODER_AV_HANDLES_H
#define ZUVO_DECODER_AV_HANDLES_H

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

namespace zuvo {

struct FormatCloser {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
struct CodecCloser {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct SwrFreer {
    void operator()(SwrContext *s) const { swr_free(&s); }
};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

using FilePtr = std::unique_ptr<FILE, FileCloser>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

/* An option dictionary for one open call. */
class Options {
public:
    Options() = default;
    ~Options() { av_dict_free(&dict_); }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;

    void set(const char *key, const char *value) { av_dict_set(&dict_, key, value, 0); }
    AVDictionary **get() { return &dict_; }

private:
    AVDictionary *dict_ = nullptr;
};

}  // namespace zuvo

#endif
