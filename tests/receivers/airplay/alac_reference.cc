/*
 * alac_reference.cc - demuxing m4a files and decoding ALAC with FFmpeg.
 */
#include "alac_reference.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

// Turns an ALAC track into a cookie and raw packets, and such packets back into interleaved 32-bit
// samples. The cookie from demux_alac feeds both atom_for, which puts it in a receiver's layout,
// and the FfmpegAlac constructor, which must succeed before decode can return samples. Failures
// come back as empty results or false, without exceptions of the code's own. run_quiet stands
// apart and only starts a program and waits for it.
extern char **environ;

AlacStream demux_alac(const std::string &path)
{
    AlacStream s;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0)
        return s;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        // A file without an ALAC track leaves s at its defaults, so channels stays 0 as it does
        // when opening fails.
        if (idx >= 0 && fmt->streams[idx]->codecpar->codec_id == AV_CODEC_ID_ALAC) {
            AVCodecParameters *par = fmt->streams[idx]->codecpar;
            s.cookie.assign(par->extradata, par->extradata + par->extradata_size);
            s.channels = par->ch_layout.nb_channels;
            s.sample_rate = par->sample_rate;
            AVPacket *pkt = av_packet_alloc();
            while (pkt && av_read_frame(fmt, pkt) >= 0) {
                // Other streams' packets are read too and must be skipped; each packet is copied
                // out before its buffer is released.
                if (pkt->stream_index == idx)
                    s.packets.emplace_back(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    avformat_close_input(&fmt);
    return s;
}

std::vector<uint8_t> atom_for(const std::vector<uint8_t> &cookie)
{
    static const uint8_t frma[12] = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
    std::vector<uint8_t> a(frma, frma + sizeof frma);
    a.resize(sizeof frma + cookie.size());
    if (!cookie.empty())
        memcpy(a.data() + sizeof frma, cookie.data(), cookie.size());
    // Pads short atoms with zeros to 48 bytes: a 36-byte cookie gives exactly 12 + 36, while an
    // empty one gives the 'frma' part and 36 zeros. Longer cookies are not cut.
    a.resize(std::max<size_t>(a.size(), 48), 0);
    return a;
}

FfmpegAlac::FfmpegAlac(const std::vector<uint8_t> &cookie, int channels, int sample_rate)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    if (!codec)
        return;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !pkt_) {
        // Freeing nulls ctx_, which makes ok() false; the destructor still releases the frame and
        // packet.
        avcodec_free_context(&ctx_);
        return;
    }
    // FFmpeg requires zeroed padding after extradata and its own allocator, since the context owns
    // and frees this buffer.
    ctx_->extradata = static_cast<uint8_t *>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx_->extradata, cookie.data(), cookie.size());
    ctx_->extradata_size = static_cast<int>(cookie.size());
    av_channel_layout_default(&ctx_->ch_layout, channels);
    ctx_->sample_rate = sample_rate;
    if (avcodec_open2(ctx_, codec, nullptr) != 0)
        avcodec_free_context(&ctx_);
}

FfmpegAlac::~FfmpegAlac()
{
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool FfmpegAlac::decode(const uint8_t *data, int size, std::vector<int32_t> *out)
{
    out->clear();
    if (!ctx_ || av_new_packet(pkt_, size) != 0)
        return false;
    memcpy(pkt_->data, data, static_cast<size_t>(size));
    int rc = avcodec_send_packet(ctx_, pkt_);
    // The decoder keeps its own reference to the data, so ours is dropped before rc is looked at,
    // on success and failure alike.
    av_packet_unref(pkt_);
    if (rc != 0 || avcodec_receive_frame(ctx_, frame_) != 0)
        return false;
    const int ch = frame_->ch_layout.nb_channels;
    out->resize(static_cast<size_t>(frame_->nb_samples) * static_cast<size_t>(ch));
    for (int c = 0; c < ch; c++) {
        // Each channel has its own plane. In stereo, sample 3 of channel 1 lands at 3 * 2 + 1 = 7.
        for (int i = 0; i < frame_->nb_samples; i++) {
            int32_t v;
            if (frame_->format == AV_SAMPLE_FMT_S16P)
                v = reinterpret_cast<const int16_t *>(frame_->data[c])[i];
            else
                v = reinterpret_cast<const int32_t *>(frame_->data[c])[i];
            (*out)[static_cast<size_t>(i * ch + c)] = v;
        }
    }
    av_frame_unref(frame_);
    return true;
}

bool run_quiet(const std::vector<std::string> &argv)
{
    // The pointers borrow argv's strings, which outlive the call; argv[0] is the program, looked
    // up on PATH.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal counts as failure too.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
