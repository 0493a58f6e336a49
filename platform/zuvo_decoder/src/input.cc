/*
 * input.cc - the only place where the decoder library hands an address to
 * FFmpeg. Addresses come from USB disks, playlists and network peers, so
 * nothing in them may choose a protocol or a container that reaches beyond
 * the one file or the one HTTP resource they name.
 */
#include "input.h"

#include <cstring>
#include <strings.h>

extern "C" {
#include <libavutil/time.h>
}

namespace zuvo {

namespace {

/* Audio containers only: none of these opens a second file or URL (the
 * mov demuxer's external references stay off by default). Playlists,
 * concat scripts and image sequences are not among them. */
constexpr const char *kFormats =
    "aac,ac3,eac3,aiff,amr,ape,asf,au,caf,dsf,iff,dts,dtshd,flac,matroska,mov,mp3,mpc,mpc8,"
    "ogg,tak,tta,w64,wav,wv,mlp,truehd";

constexpr const char *kSchemeChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

}  // namespace

AddressKind classify_address(const char *address)
{
    if (!address || !*address)
        return AddressKind::Refused;
    if (strncasecmp(address, "http://", 7) == 0)
        return address[7] ? AddressKind::Http : AddressKind::Refused;
    // Anything that reads as "scheme:" would pick an FFmpeg protocol.
    size_t n = std::strspn(address, kSchemeChars);
    if (n > 0 && address[n] == ':')
        return AddressKind::Refused;
    return AddressKind::Local;
}

void Interrupt::arm(int seconds)
{
    deadline_us_.store(av_gettime_relative() + static_cast<int64_t>(seconds) * 1000000);
}

int Interrupt::check(void *self)
{
    auto *me = static_cast<Interrupt *>(self);
    if (me->abort_.load())
        return 1;
    int64_t deadline = me->deadline_us_.load();
    return deadline != 0 && av_gettime_relative() > deadline;
}

bool is_raw_dsd(AVCodecID id)
{
    return id == AV_CODEC_ID_DSD_LSBF || id == AV_CODEC_ID_DSD_MSBF ||
           id == AV_CODEC_ID_DSD_LSBF_PLANAR || id == AV_CODEC_ID_DSD_MSBF_PLANAR;
}

bool is_dsd_codec(AVCodecID id)
{
    return is_raw_dsd(id) || id == AV_CODEC_ID_DST;
}

int open_input(const char *address, Interrupt &interrupt, Input &out)
{
    AddressKind kind = classify_address(address);
    if (kind == AddressKind::Refused)
        return AVERROR(EPROTONOSUPPORT);

    Options opts;
    opts.set("format_whitelist", kFormats);
    std::string url;
    if (kind == AddressKind::Local) {
        // The explicit scheme keeps a colon inside a file name from being
        // read as a protocol.
        url = std::string("file:") + address;
        opts.set("protocol_whitelist", "file");
    } else {
        url = address;
        opts.set("protocol_whitelist", "http,tcp");
        const std::string us = std::to_string(kNetworkTimeoutSeconds * 1000000);
        opts.set("timeout", us.c_str());
        opts.set("rw_timeout", us.c_str());
        interrupt.arm(kNetworkCallSeconds);
    }

    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        return AVERROR(ENOMEM);
    raw->interrupt_callback = interrupt.callback();
    int ret = avformat_open_input(&raw, url.c_str(), nullptr, opts.get());
    if (ret < 0) {  // FFmpeg has freed the context
        interrupt.disarm();
        return ret;
    }
    FormatPtr fmt(raw);

    ret = avformat_find_stream_info(fmt.get(), nullptr);
    if (ret >= 0)
        ret = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    interrupt.disarm();
    if (ret < 0)
        return ret;

    out.stream = ret;
    out.kind = kind;
    out.local_path = kind == AddressKind::Local ? address : "";
    out.fmt = std::move(fmt);
    return 0;
}

}  // namespace zuvo
