/*
 * alac_reference.h - FFmpeg's side of the ALAC comparisons: the packets and
 * cookie of an m4a file, and FFmpeg's own ALAC decoder on packets.
 */
#ifndef TQ58_ALAC_REFERENCE_H
#define TQ58_ALAC_REFERENCE_H

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

struct AlacStream {
    std::vector<uint8_t> cookie; /* FFmpeg's extradata: the 'alac' atom */
    std::vector<std::vector<uint8_t>> packets;
    int channels = 0;
    int sample_rate = 0;
};

/* The ALAC packets of an m4a file; channels 0 when it cannot be read. */
AlacStream demux_alac(const std::string &path);

/* The atom as the receiver's set-up reads it: a 12-byte 'frma' atom, then
 * FFmpeg's cookie. */
std::vector<uint8_t> atom_for(const std::vector<uint8_t> &cookie);

class FfmpegAlac {
public:
    FfmpegAlac(const std::vector<uint8_t> &cookie, int channels, int sample_rate);
    ~FfmpegAlac();
    FfmpegAlac(const FfmpegAlac &) = delete;
    FfmpegAlac &operator=(const FfmpegAlac &) = delete;
    bool ok() const { return ctx_ != nullptr; }
    /* One packet: interleaved samples as FFmpeg gives them (16-bit values,
     * or 24-bit values shifted up by 8); false when FFmpeg refused it. */
    bool decode(const uint8_t *data, int size, std::vector<int32_t> *out);

private:
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
};

/* Runs a program (no shell); true when it exits with 0. */
bool run_quiet(const std::vector<std::string> &argv);

#endif
