/*
 * raop_sender.h - an AirPlay (RAOP) sender for tests, written from the
 * protocol's description apart from the receiver's code. Its RTSP side is
 * one TCP connection with requests written as a test wants them. Its RTP
 * side:
 * 16-bit stereo PCM cut into packets of 352 frames, each an ALAC frame
 * (verbatim with its sample count, or compressed by FFmpeg's encoder with
 * one encoder per packet), optionally AES-128-CBC encrypted over its whole
 * 16-byte blocks; sent paced from a chosen source address with any first
 * sequence number; chosen packets held back until the receiver asks for
 * them again, and every resend request answered with 0x56 packets.
 */
#ifndef TQ58_RAOP_SENDER_H
#define TQ58_RAOP_SENDER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace raop {

enum class Codec { Verbatim, Alac };

/* One ALAC frame of frames stereo frames, verbatim, carrying its sample
 * count (as PulseAudio sends them). */
std::vector<uint8_t> verbatim_frame(const int16_t *pcm, int frames);
/* One ALAC frame compressed by FFmpeg's encoder (a fresh encoder, so the
 * frame carries its sample count); the encoder's cookie in *cookie when
 * given. Empty on failure. */
std::vector<uint8_t> ffmpeg_frame(const int16_t *pcm, int frames, int sample_rate,
                                  std::vector<uint8_t> *cookie = nullptr);
/* AES-128-CBC over the whole 16-byte blocks from iv; the tail stays clear. */
void encrypt_payload(std::vector<uint8_t> &payload, const std::array<uint8_t, 16> &key,
                     const std::array<uint8_t, 16> &iv);

struct RtpOptions {
    std::string receiver = "127.0.0.1"; /* the receiver's address */
    int port = 0;                       /* its RTP (server and control) port */
    std::string source = "127.0.0.1";   /* the address to send from */
    Codec codec = Codec::Alac;
    bool encrypt = false;
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};
    uint16_t first_seq = 0;
    uint32_t first_timestamp = 0;
    uint32_t ssrc = 0x5eed0001;
    std::set<uint16_t> drop; /* held back until asked for */
    int frames_per_packet = 352;
    int sample_rate = 44100;
    double speed = 1.0; /* 2 sends twice as fast as the audio plays */
};

struct ResendRequest {
    uint16_t first;
    uint16_t count;
    std::vector<uint8_t> raw;
};

class RtpSender {
public:
    explicit RtpSender(RtpOptions options);
    ~RtpSender();
    RtpSender(const RtpSender &) = delete;
    RtpSender &operator=(const RtpSender &) = delete;

    /* "" when the sockets are bound, else what failed. */
    const std::string &error() const { return error_; }
    /* The port that takes the receiver's resend requests. */
    int control_port() const { return control_port_; }
    /* The receiver's RTP port, as the answer to SETUP gives it. */
    void set_receiver_port(int port) { port_ = port; }

    /* Cuts interleaved stereo PCM into packets and encodes them (a partial
     * last packet is padded with silence): false when encoding failed. */
    bool load(const std::vector<int16_t> &pcm);
    size_t packet_count() const { return packets_.size(); }
    /* Packet i's ALAC frame before encryption. */
    const std::vector<uint8_t> &frame(size_t i) const { return frames_[i]; }
    uint16_t seq_of(size_t i) const { return static_cast<uint16_t>(options_.first_seq + i); }

    /* Sends every loaded packet, paced by the options' speed. */
    void send_all();
    /* A datagram of the test's own from the audio socket. */
    void send_raw(const std::vector<uint8_t> &datagram);
    /* The resend requests taken so far. */
    std::vector<ResendRequest> requests() const;

private:
    void serve_control();

    RtpOptions options_;
    std::string error_;
    int audio_sock_ = -1;
    int control_sock_ = -1;
    int control_port_ = 0;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<std::vector<uint8_t>> packets_; /* whole RTP datagrams */
    mutable std::mutex lock_;
    std::vector<ResendRequest> requests_;
    std::atomic<int> port_{0};
    std::atomic<bool> stop_{false};
    std::thread control_thread_;
};

/* One RTSP answer as the receiver wrote it. */
struct RtspResponse {
    int code = 0;           /* 0: no answer (the connection closed or timed out) */
    std::string status;     /* the whole status line */
    std::vector<std::pair<std::string, std::string>> headers;
    std::string raw;
    /* The first header of that name (any case), "" when none. */
    std::string header(const std::string &name) const;
    bool has(const std::string &name) const;
};

/* The sender's RTSP side: one TCP connection to the receiver. Requests are
 * written as given; answers are read up to their blank line. */
class RtspClient {
public:
    /* Connects to host (IPv4 or IPv6 text) and port, from the address
     * source when one is given (e.g. 198.18.0.2: another peer on the test's
     * loopback);
     * error() says why not. */
    RtspClient(const std::string &host, int port, const std::string &source = "");
    ~RtspClient();
    RtspClient(const RtspClient &) = delete;
    RtspClient &operator=(const RtspClient &) = delete;

    const std::string &error() const { return error_; }
    /* Bytes as they are, in one write. */
    bool send_raw(const std::string &bytes);
    /* "METHOD rtsp://host/1 RTSP/1.0", CSeq (a running number) unless
     * headers carry one or cseq is false, the headers, Content-Length when
     * there is content, and the content; then its answer. */
    RtspResponse request(const std::string &method,
                         const std::vector<std::pair<std::string, std::string>> &headers = {},
                         const std::string &content = "", bool cseq = true);
    /* The next answer, waiting at most timeout_ms. */
    RtspResponse read_response(int timeout_ms = 30000);
    /* True once the receiver has closed the connection (waits at most
     * timeout_ms for it). */
    bool closed(int timeout_ms = 30000);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int cseq_ = 1;
    std::string error_;
    std::string pending_;
};

/* An ANNOUNCE body: SDP with the fmtp text, and the key lines when given. */
std::string announce_sdp(const std::string &fmtp = "96 352 0 16 40 10 14 2 255 0 0 44100",
                         const std::string &aesiv = "", const std::string &rsaaeskey = "");
/* Base64 without line breaks, "=" padding cut when strip is set. */
std::string base64(const std::vector<uint8_t> &bytes, bool strip = false);
std::vector<uint8_t> unbase64(const std::string &text);

/* The metadata and picture side: a DMAP item (4-character tag, 32-bit
 * big-endian length, value), an "mlit" listing of items, the listing of an
 * item with its album, artist, title, a comment and a genre ("mikd" when it
 * starts a new item), and the SET_PARAMETER requests that carry a listing,
 * a picture ("image/jpeg", "image/png", "image/none") or a progress line. */
std::string dmap_item(const std::string &tag, const std::string &value);
std::string dmap_listing(const std::vector<std::pair<std::string, std::string>> &items);
std::string now_playing_dmap(const std::string &title, const std::string &artist,
                             const std::string &album, bool new_item = false);
RtspResponse send_metadata(RtspClient &c, const std::string &dmap);
RtspResponse send_picture(RtspClient &c, const std::string &mime, const std::string &bytes);
RtspResponse send_progress(RtspClient &c, uint32_t start, uint32_t current, uint32_t end);

} // namespace raop

#endif
