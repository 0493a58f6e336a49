/*
 * session.cc - decoding sessions: PCM through FFmpeg's decoder and
 * resampler into interleaved 32-bit (or, for DSD turned into PCM, 16-bit)
 * frames; DSD passed raw from the container's packets into DoP or native
 * DSD words. Reads always hand out whole frames and end with a negative
 * count, never with 0, so that the player's decoder thread cannot spin.
 */
#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zuvo {

namespace {

constexpr uint8_t kDopMarkers = 0x05 ^ 0xfa;
constexpr uint8_t kDsdSilence = 0x69;
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 1536000;

/* DSD turned into PCM: DSD64 and DSD128 give 88200 Hz, the faster rates
 * 176400 Hz; the value is the container's DSD byte rate per channel. */
int dsd_to_pcm_rate(int dsd_byte_rate)
{
    switch (dsd_byte_rate) {
    case 352800:
    case 705600:
        return 88200;
    case 1411200:
    case 2822400:
        return 176400;
    default:
        return dsd_byte_rate;
    }
}

uint8_t reverse_bits(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = static_cast<uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

struct BitReverseTable {
    uint8_t t[256];
    BitReverseTable()
    {
        for (int i = 0; i < 256; i++)
            t[i] = reverse_bits(static_cast<uint8_t>(i));
    }
};
const BitReverseTable kReverse;

/* n samples, each read as In at src (step in_step bytes) and written as
 * f(sample) at dst (step out_step bytes); native byte order, any
 * alignment. Samples that follow each other on both sides (packed input
 * into packed output) take a loop whose fixed steps the compiler can
 * vectorise. */
template <typename In, typename Out, typename F>
void widen_samples(const uint8_t *src, size_t in_step, uint8_t *dst, size_t out_step, size_t n, F f)
{
    if (in_step == sizeof(In) && out_step == sizeof(Out)) {
        for (size_t i = 0; i < n; i++) {
            In x;
            std::memcpy(&x, src + i * sizeof(In), sizeof x);
            const Out y = f(x);
            std::memcpy(dst + i * sizeof(Out), &y, sizeof y);
        }
        return;
    }
    for (size_t i = 0; i < n; i++) {
        In x;
        std::memcpy(&x, src + i * in_step, sizeof x);
        const Out y = f(x);
        std::memcpy(dst + i * out_step, &y, sizeof y);
    }
}

/* One run of samples of a widening, with the resampler's integer
 * conversions: unsigned 8-bit centred and moved to the top byte, 16-bit
 * moved to the top half, equal widths copied. */
void widen_run(AVSampleFormat in, AVSampleFormat out, const uint8_t *src, size_t in_step, uint8_t *dst,
               size_t out_step, size_t n)
{
    const int in_bytes = av_get_bytes_per_sample(in);
    if (av_get_bytes_per_sample(out) == 4) {
        if (in_bytes == 1)
            widen_samples<uint8_t, int32_t>(src, in_step, dst, out_step, n, [](uint8_t x) {
                return static_cast<int32_t>((static_cast<uint32_t>(x) - 0x80u) << 24);
            });
        else if (in_bytes == 2)
            widen_samples<int16_t, int32_t>(src, in_step, dst, out_step, n, [](int16_t x) {
                return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16);
            });
        else
            widen_samples<int32_t, int32_t>(src, in_step, dst, out_step, n, [](int32_t x) { return x; });
    } else if (in_bytes == 1) {
        widen_samples<uint8_t, int16_t>(src, in_step, dst, out_step, n, [](uint8_t x) {
            return static_cast<int16_t>(static_cast<uint16_t>((static_cast<unsigned>(x) - 0x80u) << 8));
        });
    } else {
        widen_samples<int16_t, int16_t>(src, in_step, dst, out_step, n, [](int16_t x) { return x; });
    }
}

void layout_of(AVChannelLayout &dst, const AVChannelLayout &src)
{
    av_channel_layout_uninit(&dst);
    if (src.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&dst, &src) < 0)
        av_channel_layout_default(&dst, src.nb_channels);
}

}  // namespace

std::unique_ptr<Session> Session::open(const char *path, const char *option, int rate, int &err)
{
    std::unique_ptr<Session> s(new Session);
    err = open_input(path, s->irq_, s->in_);
    if (err >= 0)
        err = s->setup(option, rate);
    if (err < 0)
        return nullptr;
    return s;
}

Session::~Session()
{
    close();
}

void Session::close()
{
    swr_.reset();
    dec_.reset();
    frame_.reset();
    pkt_.reset();
    in_.fmt.reset();
    av_channel_layout_uninit(&out_layout_);
    av_channel_layout_uninit(&src_layout_);
    held_.reset();
    out_.reset();
    out_cap_ = out_pos_ = out_len_ = 0;
    staged_.clear();
}

int Session::setup(const char *option, int rate)
{
    AVStream *st = in_.fmt->streams[in_.stream];
    const AVCodecParameters *par = st->codecpar;
    channels_ = par->ch_layout.nb_channels;
    if (channels_ < 1 || par->sample_rate < 1)
        return AVERROR_INVALIDDATA;
    for (unsigned i = 0; i < in_.fmt->nb_streams; i++)
        if (static_cast<int>(i) != in_.stream)
            in_.fmt->streams[i]->discard = AVDISCARD_ALL;

    const std::string_view opt = option ? option : "";
    const bool dsd = is_dsd_codec(par->codec_id);
    out_rate_ = par->sample_rate;
    out_fmt_ = AV_SAMPLE_FMT_S32;
    if (opt.empty()) {
        form_ = Form::Pcm;
    } else if (opt == "RESAMPLE_FFMPEG") {
        if (rate < kMinRate || rate > kMaxRate)
            return AVERROR(EINVAL);
        out_rate_ = rate;
    } else if (opt == "RESAMPLE(44100)") {
        out_rate_ = 44100;
    } else if (opt == "RESAMPLE48000") {
        out_rate_ = 48000;
    } else if (opt == "DSDTOPCM") {
        if (!dsd || (rate != 0 && (rate < kMinRate || rate > kMaxRate)))
            return AVERROR(EINVAL);
        out_fmt_ = AV_SAMPLE_FMT_S16;
        out_rate_ = rate ? rate : dsd_to_pcm_rate(par->sample_rate);
    } else if (opt == "USBDOP" || opt == "USBDSD") {
        // Raw DSD only: compressed DSD (DST) exists here only as PCM.
        if (!is_raw_dsd(par->codec_id))
            return AVERROR(EINVAL);
        form_ = opt == "USBDOP" ? Form::Dop : Form::NativeDsd;
    } else {
        return AVERROR(EINVAL);
    }

    pkt_.reset(av_packet_alloc());
    if (!pkt_)
        return AVERROR(ENOMEM);
    if (form_ != Form::Pcm) {
        frame_bytes_ = channels_ * 4;
        staged_.assign(channels_, std::vector<uint8_t>());
        return 0;
    }
    frame_bytes_ = channels_ * av_get_bytes_per_sample(out_fmt_);
    return setup_decoder();
}

int Session::setup_decoder()
{
    const AVCodecParameters *par = in_.fmt->streams[in_.stream]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return AVERROR_DECODER_NOT_FOUND;
    dec_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    if (!dec_ || !frame_)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(dec_.get(), par);
    if (ret < 0)
        return ret;
    // The box decodes on one core, and frame threads would only add delay.
    dec_->thread_count = 1;
    dec_->pkt_timebase = in_.fmt->streams[in_.stream]->time_base;
    ret = avcodec_open2(dec_.get(), codec, nullptr);
    if (ret < 0)
        return ret;
    layout_of(out_layout_, par->ch_layout);
    return 0;
}

void Session::note_source_format(const AVFrame *frame)
{
    if (frame->format == src_fmt_ && frame->sample_rate == src_rate_ &&
        av_channel_layout_compare(&frame->ch_layout, &src_layout_) == 0)
        return;
    // First frame, or the stream changed its format on the way: a
    // resampler set up for the old format is dropped.
    layout_of(src_layout_, frame->ch_layout);
    src_fmt_ = static_cast<AVSampleFormat>(frame->format);
    src_rate_ = frame->sample_rate;
    swr_.reset();
}

int Session::configure_resampler()
{
    if (swr_)
        return 0;
    SwrContext *raw = nullptr;
    int ret = swr_alloc_set_opts2(&raw, &out_layout_, out_fmt_, out_rate_, &src_layout_, src_fmt_,
                                  src_rate_, 0, nullptr);
    swr_.reset(raw);
    if (ret >= 0)
        ret = swr_init(swr_.get());
    if (ret < 0)
        swr_.reset();  // tried again with the next frame
    return ret;
}

uint8_t *Session::reserve(size_t bytes)
{
    if (out_cap_ - out_len_ >= bytes)
        return out_.get() + out_len_;
    const size_t keep = pending();
    if (out_pos_ > 0 && out_cap_ - keep >= bytes) {
        std::memmove(out_.get(), out_.get() + out_pos_, keep);
    } else {
        // Twice what is needed, so that moving the rest to the start stays
        // rare.
        const size_t cap = std::max(out_cap_ * 2, (keep + bytes) * 2);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
        if (keep > 0)
            std::memcpy(grown.get(), out_.get() + out_pos_, keep);
        out_ = std::move(grown);
        out_cap_ = cap;
    }
    out_pos_ = 0;
    out_len_ = keep;
    return out_.get() + out_len_;
}

int Session::read(uint8_t *buf, int size)
{
    if (closed() || size < frame_bytes_)
        return AVERROR(EINVAL);
    const size_t want = static_cast<size_t>(size) / frame_bytes_ * frame_bytes_;

    if (in_.kind == AddressKind::Http)
        irq_.arm(kNetworkCallSeconds);
    /* What is pending goes first, or the rest of a held frame; then each
     * frame produced is converted straight into the rest of buf as far as
     * it fits (see convert). */
    size_t n = 0;
    for (;;) {
        const size_t take = std::min(want - n, pending());
        if (take > 0) {
            std::memcpy(buf + n, out_.get() + out_pos_, take);
            out_pos_ += take;
            n += take;
        }
        if (out_pos_ == out_len_)
            out_pos_ = out_len_ = 0;
        const bool holding = held_ && held_->nb_samples > 0;
        if (n == want || (ended_ && !holding))
            break;
        direct_ = buf + n;
        direct_room_ = want - n;
        direct_len_ = 0;
        if (holding)
            convert_held();
        else
            produce();
        n += direct_len_;
        direct_ = nullptr;
        direct_room_ = 0;
    }
    irq_.disarm();

    if (n == 0)
        return AVERROR_EOF;
    return static_cast<int>(n);
}

bool Session::seekable() const
{
    return !closed() && in_.fmt->pb && (in_.fmt->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

int Session::seek(double position_ms)
{
    if (closed() || !std::isfinite(position_ms))
        return AVERROR(EINVAL);
    // Refused before anything moves: the stream goes on where it was.
    if (!seekable())
        return AVERROR(ESPIPE);
    AVStream *st = in_.fmt->streams[in_.stream];
    const int64_t us = static_cast<int64_t>(std::llround(std::max(0.0, position_ms) * 1000.0));
    int64_t ts = av_rescale_q(us, AVRational{1, 1000000}, st->time_base);
    if (st->start_time != AV_NOPTS_VALUE)
        ts += st->start_time;

    if (in_.kind == AddressKind::Http)
        irq_.arm(kNetworkCallSeconds);
    int ret = av_seek_frame(in_.fmt.get(), in_.stream, ts, AVSEEK_FLAG_BACKWARD);
    irq_.disarm();
    if (ret < 0)
        return ret;

    if (dec_)
        avcodec_flush_buffers(dec_.get());
    if (swr_)
        swr_init(swr_.get());  // drops what the resampler holds
    draining_ = false;
    ended_ = false;
    if (held_)
        av_frame_unref(held_.get());
    out_pos_ = out_len_ = 0;
    for (auto &c : staged_)
        c.clear();
    staged_len_ = 0;
    skip_to_ = ts;
    return 0;
}

void Session::produce()
{
    if (form_ == Form::Pcm)
        produce_pcm();
    else
        produce_dsd();
}

void Session::produce_pcm()
{
    for (;;) {
        int ret = avcodec_receive_frame(dec_.get(), frame_.get());
        if (ret == 0) {
            convert(frame_.get());
            av_frame_unref(frame_.get());
            return;
        }
        if (ret == AVERROR_EOF || (ret != AVERROR(EAGAIN) && draining_)) {
            flush_resampler();
            ended_ = true;
            return;
        }
        // Wants input, or reported a damaged frame: the stream goes on.
        ret = av_read_frame(in_.fmt.get(), pkt_.get());
        if (ret < 0) {
            // End of file and read errors alike: hand out what is decoded.
            avcodec_send_packet(dec_.get(), nullptr);
            draining_ = true;
            continue;
        }
        // A damaged packet is refused by the decoder and so skipped.
        if (pkt_->stream_index == in_.stream)
            avcodec_send_packet(dec_.get(), pkt_.get());
        av_packet_unref(pkt_.get());
    }
}

void Session::set_planes(const AVFrame *frame, int offset)
{
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const int chans = frame->ch_layout.nb_channels;
    const size_t skip = static_cast<size_t>(offset) * av_get_bytes_per_sample(fmt) * (planar ? 1 : chans);
    in_planes_.resize(planar ? chans : 1);
    for (size_t p = 0; p < in_planes_.size(); p++)
        in_planes_[p] = frame->extended_data[p] + skip;
}

void Session::convert_held()
{
    AVFrame *frame = held_.get();
    set_planes(frame, held_done_);
    const size_t fit = std::min<size_t>(static_cast<size_t>(frame->nb_samples - held_done_),
                                        direct_room_ / frame_bytes_);
    /* A widening is done here rather than by the resampler: the same
     * integer conversions, in one pass the compiler can vectorise. */
    const auto in_fmt = static_cast<AVSampleFormat>(frame->format);
    const size_t in_bytes = static_cast<size_t>(av_get_bytes_per_sample(in_fmt));
    const size_t out_bytes = static_cast<size_t>(av_get_bytes_per_sample(out_fmt_));
    if (av_sample_fmt_is_planar(in_fmt)) {
        for (size_t c = 0; c < in_planes_.size(); c++)
            widen_run(in_fmt, out_fmt_, in_planes_[c], in_bytes, direct_ + c * out_bytes,
                      static_cast<size_t>(frame_bytes_), fit);
    } else {
        widen_run(in_fmt, out_fmt_, in_planes_[0], in_bytes, direct_, out_bytes,
                  fit * static_cast<size_t>(channels_));
    }
    direct_room_ = 0;
    held_done_ += static_cast<int>(fit);
    if (held_done_ >= frame->nb_samples) {
        av_frame_unref(frame);
        held_done_ = 0;
    }
    direct_len_ = fit * static_cast<size_t>(frame_bytes_);
}

bool Session::convert(AVFrame *frame)
{
    int drop = 0;
    if (skip_to_ != AV_NOPTS_VALUE) {
        const int64_t ts = frame->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE) {
            const AVStream *st = in_.fmt->streams[in_.stream];
            int64_t d = av_rescale_q(skip_to_ - ts, st->time_base, AVRational{1, frame->sample_rate});
            if (d >= frame->nb_samples)
                return false;  // wholly before the seek target
            drop = static_cast<int>(std::max<int64_t>(0, d));
        }
        skip_to_ = AV_NOPTS_VALUE;
    }
    note_source_format(frame);

    const auto in_fmt = static_cast<AVSampleFormat>(frame->format);
    if (direct_room_ >= static_cast<size_t>(frame_bytes_) && pending() == 0 &&
        widens_exactly(in_fmt, frame->sample_rate)) {
        /* Nothing waits before this frame, and each output sample depends
         * on its input sample alone: the samples that fit go straight into
         * the reader's buffer, and the frame is kept for the next reads to
         * take its rest the same way; the same bytes as converting the
         * frame in one piece. */
        if (!held_)
            held_.reset(av_frame_alloc());
        if (held_) {
            av_frame_move_ref(held_.get(), frame);
            held_done_ = drop;
            convert_held();
            return true;
        }
    }
    if (configure_resampler() < 0)
        return false;
    set_planes(frame, drop);
    const int rest = frame->nb_samples - drop;
    const int room = swr_get_out_samples(swr_.get(), rest);
    if (room <= 0)
        return false;
    uint8_t *dst = reserve(static_cast<size_t>(room) * frame_bytes_);
    int got = swr_convert(swr_.get(), &dst, room, in_planes_.data(), rest);
    commit(static_cast<size_t>(std::max(got, 0)) * frame_bytes_);
    return false;
}

bool Session::widens_exactly(AVSampleFormat in_fmt, int in_rate) const
{
    if (in_rate != out_rate_ || av_channel_layout_compare(&src_layout_, &out_layout_) != 0)
        return false;
    const AVSampleFormat packed = av_get_packed_sample_fmt(in_fmt);
    return (packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_S32) &&
           av_get_bytes_per_sample(in_fmt) <= av_get_bytes_per_sample(out_fmt_);
}

void Session::flush_resampler()
{
    if (!swr_)
        return;
    for (;;) {
        const int room = swr_get_out_samples(swr_.get(), 0);
        if (room <= 0)
            return;
        uint8_t *dst = reserve(static_cast<size_t>(room) * frame_bytes_);
        int got = swr_convert(swr_.get(), &dst, room, nullptr, 0);
        commit(static_cast<size_t>(std::max(got, 0)) * frame_bytes_);
        if (got <= 0)
            return;
    }
}

void Session::produce_dsd()
{
    for (;;) {
        int ret = av_read_frame(in_.fmt.get(), pkt_.get());
        if (ret < 0) {
            pack_dsd(true);
            ended_ = true;
            return;
        }
        if (pkt_->stream_index != in_.stream) {
            av_packet_unref(pkt_.get());
            continue;
        }
        int64_t drop = 0;
        if (skip_to_ != AV_NOPTS_VALUE && pkt_->pts != AV_NOPTS_VALUE) {
            // Timestamps of raw DSD count bytes of one channel.
            drop = std::max<int64_t>(0, skip_to_ - pkt_->pts);
            if (drop >= pkt_->size / channels_) {
                av_packet_unref(pkt_.get());
                continue;
            }
        }
        skip_to_ = AV_NOPTS_VALUE;
        stage_dsd(pkt_.get(), drop);
        av_packet_unref(pkt_.get());
        pack_dsd(false);
        return;
    }
}

void Session::stage_dsd(const AVPacket *pkt, int64_t drop)
{
    const AVCodecID id = in_.fmt->streams[in_.stream]->codecpar->codec_id;
    const bool planar = id == AV_CODEC_ID_DSD_LSBF_PLANAR || id == AV_CODEC_ID_DSD_MSBF_PLANAR;
    const bool lsb_first = id == AV_CODEC_ID_DSD_LSBF || id == AV_CODEC_ID_DSD_LSBF_PLANAR;
    const size_t per = static_cast<size_t>(pkt->size / channels_);
    const size_t n = per - static_cast<size_t>(drop);
    for (int c = 0; c < channels_; c++) {
        std::vector<uint8_t> &dst = staged_[c];
        dst.resize(staged_len_ + n);
        uint8_t *d = dst.data() + staged_len_;
        if (planar) {
            const uint8_t *src = pkt->data + c * per + drop;
            if (lsb_first)
                for (size_t i = 0; i < n; i++)
                    d[i] = kReverse.t[src[i]];
            else
                std::memcpy(d, src, n);
        } else {
            const uint8_t *src = pkt->data + static_cast<size_t>(drop) * channels_ + c;
            for (size_t i = 0; i < n; i++)
                d[i] = lsb_first ? kReverse.t[src[i * channels_]] : src[i * channels_];
        }
    }
    staged_len_ += n;
}

void Session::pack_dsd(bool final)
{
    const size_t unit = form_ == Form::Dop ? 2 : 4;
    if (final && staged_len_ % unit) {
        // The last frame is completed with DSD silence.
        size_t pad = unit - staged_len_ % unit;
        for (auto &c : staged_) {
            c.resize(staged_len_ + pad);
            std::fill(c.begin() + static_cast<std::ptrdiff_t>(staged_len_), c.end(), kDsdSilence);
        }
        staged_len_ += pad;
    }
    const size_t frames = staged_len_ / unit;
    if (frames == 0)
        return;
    uint8_t *o = reserve(frames * frame_bytes_);
    commit(frames * frame_bytes_);
    if (form_ == Form::Dop) {
        for (size_t f = 0; f < frames; f++) {
            for (int c = 0; c < channels_; c++) {
                const uint8_t *s = staged_[c].data() + f * 2;
                o[0] = 0;
                o[1] = s[1];
                o[2] = s[0];
                o[3] = marker_;
                o += 4;
            }
            marker_ ^= kDopMarkers;
        }
    } else {
        for (size_t f = 0; f < frames; f++) {
            for (int c = 0; c < channels_; c++) {
                const uint8_t *s = staged_[c].data() + f * 4;
                o[0] = s[3];
                o[1] = s[2];
                o[2] = s[1];
                o[3] = s[0];
                o += 4;
            }
        }
    }
    const size_t used = frames * unit;
    const size_t rest = staged_len_ - used;
    for (auto &c : staged_)
        std::memmove(c.data(), c.data() + used, rest);
    staged_len_ = rest;
}

}  // namespace zuvo
