/*
 * raop_sender.h - an AirPlay (RAOP) audio sender for tests, written from the
 * protocol's description apart from the receiver's code. Its RTP side:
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

} // namespace raop

#endif
