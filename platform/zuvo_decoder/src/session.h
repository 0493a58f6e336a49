/*
 * session.h - one decoding session: an opened input, the decoder or the raw
 * DSD packer behind it, and the bytes decoded but not yet handed out.
 *
 * Not thread-safe by itself: the handle table serialises the calls on one
 * session with its mutex; only interrupt() may be called at any time.
 */
#ifndef ZUVO_DECODER_SESSION_H
#define ZUVO_DECODER_SESSION_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "av_handles.h"
#include "input.h"

namespace zuvo {

class Session {
public:
    /* A session, or null with err set to a negative AVERROR code. */
    static std::unique_ptr<Session> open(const char *path, const char *option, int rate, int &err);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /* Up to size bytes of whole frames into buf; negative at the end. */
    int read(uint8_t *buf, int size);
    int seek(double position_ms);
    /* Whether the source can move its read position (a local file, or a
     * server that answers byte ranges). */
    bool seekable() const;
    /* Cuts a blocking network call short; any thread. */
    void interrupt() { irq_.abort(); }
    /* Releases everything now; later calls fail. */
    void close();
    bool closed() const { return !in_.fmt; }

    std::mutex mu;

private:
    enum class Form { Pcm, Dop, NativeDsd };

    Session() = default;
    int setup(const char *option, int rate);
    int setup_decoder();
    /* Records the sample format, rate and layout of a decoded frame. */
    void note_source_format(const AVFrame *frame);
    /* The resampler from the recorded format, set up when a frame first
     * needs it: a stream whose frames are plain widenings never does. */
    int configure_resampler();
    void produce();
    void produce_pcm();
    void produce_dsd();
    /* Converts a decoded frame; true when it kept the frame (frame_ is
     * then empty) to hand out its rest with the next reads. */
    bool convert(AVFrame *frame);
    /* The rest of the held frame straight into the reader's buffer, as
     * far as it fits. */
    void convert_held();
    /* in_planes_: the frame's sample data from sample offset on. */
    void set_planes(const AVFrame *frame, int offset);
    /* Whether converting a frame of this format and rate is a plain
     * widening of each sample (no resampling, remixing or rounding). */
    bool widens_exactly(AVSampleFormat in_fmt, int in_rate) const;
    void flush_resampler();
    void stage_dsd(const AVPacket *pkt, int64_t drop);
    void pack_dsd(bool final);
    size_t pending() const { return out_len_ - out_pos_; }
    /* Room for bytes after the pending ones; commit counts what was put
     * there. */
    uint8_t *reserve(size_t bytes);
    void commit(size_t bytes) { out_len_ += bytes; }

    Interrupt irq_;  /* before in_: FFmpeg keeps a pointer to it */
    Input in_;
    Form form_ = Form::Pcm;
    int channels_ = 0;
    int frame_bytes_ = 0;
    bool ended_ = false;
    /* After a seek: output before this stream timestamp is dropped. */
    int64_t skip_to_ = AV_NOPTS_VALUE;

    /* Decoded bytes not yet read: out_[out_pos_ .. out_len_). The buffer
     * grows without being cleared (every byte handed out of it was
     * converted into it first), and what is left moves to its start only
     * when the tail is too short for the next frame: a read copies its
     * bytes out once. Frames that are plain widenings go into the reader's
     * buffer directly and never come here (see held_). */
    std::unique_ptr<uint8_t[]> out_;
    size_t out_cap_ = 0;
    size_t out_pos_ = 0;
    size_t out_len_ = 0;

    /* A frame that is a plain widening and did not fit into the reader's
     * buffer is not converted into out_: it is kept, with the samples
     * already handed out, and its rest goes straight into the next reads'
     * buffers. Nothing is pending in out_ while a frame is held. */
    FramePtr held_;
    int held_done_ = 0;

    /* During a read: the part of the reader's buffer that a frame may be
     * converted into directly, and the bytes it put there. */
    uint8_t *direct_ = nullptr;
    size_t direct_room_ = 0;
    size_t direct_len_ = 0;

    PacketPtr pkt_;

    /* PCM forms. */
    CodecPtr dec_;
    FramePtr frame_;
    SwrPtr swr_;
    AVSampleFormat out_fmt_ = AV_SAMPLE_FMT_S32;
    int out_rate_ = 0;
    AVChannelLayout out_layout_{};
    /* The format of the last decoded frame (swr_, when set up, converts
     * from it). */
    AVChannelLayout src_layout_{};
    AVSampleFormat src_fmt_ = AV_SAMPLE_FMT_NONE;
    int src_rate_ = 0;
    std::vector<const uint8_t *> in_planes_;
    bool draining_ = false;  /* the end of the input was sent to the decoder */

    /* DSD forms: per channel the bytes not yet packed, earliest sample in
     * the top bit; and the DoP marker of the next frame. */
    std::vector<std::vector<uint8_t>> staged_;
    size_t staged_len_ = 0;
    uint8_t marker_ = 0x05;
};

}  // namespace zuvo

#endif
