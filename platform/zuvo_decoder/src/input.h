/*
 * input.h - opening an address the way the decoder library allows it:
 * local files through the file protocol only, http:// URLs over HTTP and TCP
 * only with a bounded network timeout, and only audio containers that never
 * open further files.
 */
#ifndef ZUVO_DECODER_INPUT_H
#define ZUVO_DECODER_INPUT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "av_handles.h"

namespace zuvo {

enum class AddressKind { Local, Http, Refused };

AddressKind classify_address(const char *address);

/*
 * Lets a blocking FFmpeg call end early: when another thread sets abort, or
 * when an armed deadline has passed. Must outlive the input it is given to
 * (FFmpeg keeps a pointer to it in every protocol context it opens).
 */
class Interrupt {
public:
    void abort() { abort_.store(true); }
    /* Bounds the calls that follow to seconds from now. */
    void arm(int seconds);
    void disarm() { deadline_us_.store(0); }
    AVIOInterruptCB callback() { return AVIOInterruptCB{&Interrupt::check, this}; }

private:
    static int check(void *self);
    std::atomic<bool> abort_{false};
    std::atomic<int64_t> deadline_us_{0};
};

struct Input {
    FormatPtr fmt;
    AddressKind kind = AddressKind::Refused;
    int stream = -1;          /* the audio stream that is decoded */
    std::string local_path;   /* the path as given, for local files */
};

/* Seconds that one network operation may stall, and that one open (or one
 * read of a block) may take as a whole. */
constexpr int kNetworkTimeoutSeconds = 5;
constexpr int kNetworkCallSeconds = 15;

/*
 * Opens address, reads its stream information and picks its audio stream.
 * Returns 0, or a negative AVERROR code with out left empty.
 */
int open_input(const char *address, Interrupt &interrupt, Input &out);

/* True when the stream carries raw DSD bytes (DSF, DSDIFF). */
bool is_raw_dsd(AVCodecID id);
/* True for every DSD coding, raw or compressed (DST). */
bool is_dsd_codec(AVCodecID id);

}  // namespace zuvo

#endif
