/*
 * raop_sender.cc - the test sender: on its RTP side ALAC frames (the
 * format's verbatim frame written bit by bit, or FFmpeg's encoder),
 * encryption, pacing, and the answers to resend requests; on its RTSP side
 * requests written as given and the receiver's answers read.
 */
#include "raop_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace raop {

namespace {

/* Bits into bytes, most significant first. */
class BitWriter {
public:
    // Appends the low bits of value, highest first, and carries the bit position over to the next
    // call, so fields need not end on byte boundaries. A last byte that is not filled keeps zeros
    // in its low bits.
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) {
            // A new zero byte is added just before its first bit is written, so only set bits need
            // storing below and out_ never ends in an unused byte.
            if (bit_ == 0)
                out_.push_back(0);
            if ((value >> i) & 1)
                out_.back() |= static_cast<uint8_t>(0x80 >> bit_);
            bit_ = (bit_ + 1) & 7;
        }
    }
    // Moves the buffer out and leaves bit_ as it is, so a writer is done after this call.
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
    // Bits already used in the last byte, 0 to 7; 0 means that the next bit opens a new byte.
    int bit_ = 0;
};

// Takes dotted IPv4 text only; a host name makes inet_pton fail, and the result is false.
bool parse_addr(const std::string &host, int port, sockaddr_in *out)
{
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// Returns an open UDP socket that the caller must close, or -1 with nothing left open. The chosen
// port is stored in *port unless port is null.
int bound_socket(const std::string &source, int *port)
{
    sockaddr_in addr;
    if (!parse_addr(source, 0, &addr))
        return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel pick a free port, so getsockname has to read back which
    // one it took.
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(s);
        return -1;
    }
    if (port)
        *port = ntohs(addr.sin_port);
    return s;
}

// Network byte order, written over bytes that must already exist: v has to reach at + 2 before the
// call.
void put16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}

// As put16 for four bytes: i = 0 stores the top byte (shift 24), i = 3 the lowest (shift 0).
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

} // namespace

// pcm must hold frames * 2 interleaved samples. The fields before the samples take 55 bits, so the
// samples are not byte aligned: the frame starts 0x20 0x00 0x12, and the count begins in the last
// bit of that third byte. 352 frames make 55 + 11264 + 3 = 11322 bits, which is 1416 bytes with
// the last one zero filled.
std::vector<uint8_t> verbatim_frame(const int16_t *pcm, int frames)
{
    BitWriter w;
    w.put(1, 3);  /* a stereo element */
    w.put(0, 4);  /* element instance */
    w.put(0, 12); /* unused */
    w.put(1, 1);  /* the sample count follows */
    w.put(0, 2);  /* no uncompressed low bytes */
    w.put(1, 1);  /* not compressed */
    w.put(static_cast<uint32_t>(frames), 32);
    // The cast to uint16_t keeps a negative sample's 16-bit pattern without sign extension: -1
    // goes out as 0xFFFF.
    for (int i = 0; i < frames * 2; i++)
        w.put(static_cast<uint16_t>(pcm[i]), 16);
    w.put(7, 3); /* end of frame */
    return w.take();
}

std::vector<uint8_t> ffmpeg_frame(const int16_t *pcm, int frames, int sample_rate,
                                  std::vector<uint8_t> *cookie)
{
    std::vector<uint8_t> out;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (!codec)
        return out;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    // Each step runs only if the one before it succeeded, and a failure falls through to the frees
    // below with out still empty.
    if (ctx && frame && pkt) {
        ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
        ctx->sample_rate = sample_rate;
        av_channel_layout_copy(&ctx->ch_layout, &stereo);
        if (avcodec_open2(ctx, codec, nullptr) == 0) {
            // The encoder fills extradata while it opens, so the cookie cannot be read before
            // avcodec_open2.
            if (cookie && ctx->extradata)
                cookie->assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
            frame->nb_samples = frames;
            frame->format = AV_SAMPLE_FMT_S16P;
            frame->sample_rate = sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &stereo);
            if (av_frame_get_buffer(frame, 0) == 0) {
                // S16P is planar: left and right have a buffer each, so the interleaved input is
                // split up here.
                auto *l = reinterpret_cast<int16_t *>(frame->data[0]);
                auto *r = reinterpret_cast<int16_t *>(frame->data[1]);
                for (int i = 0; i < frames; i++) {
                    l[i] = pcm[2 * i];
                    r[i] = pcm[2 * i + 1];
                }
                // The null frame marks the end of the stream, which makes the encoder give out its
                // packet now instead of waiting for more input. It also finishes this encoder,
                // hence a new one for each call.
                if (avcodec_send_frame(ctx, frame) == 0 && avcodec_send_frame(ctx, nullptr) == 0 &&
                    avcodec_receive_packet(ctx, pkt) == 0)
                    out.assign(pkt->data, pkt->data + pkt->size);
            }
        }
    }
    // These free functions accept null pointers, so a partly failed allocation needs no case of
    // its own.
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Works in place and keeps the size. The chain starts from iv at each call, so a packet can be
// decrypted without the ones before it, which matters when packets are lost or sent again.
void encrypt_payload(std::vector<uint8_t> &payload, const std::array<uint8_t, 16> &key,
                     const std::array<uint8_t, 16> &iv)
{
    // Rounds down to a multiple of 16: of a 1416-byte payload 1408 bytes are encrypted and the
    // last 8 stay clear. Below 16 bytes nothing changes.
    const int whole = static_cast<int>(payload.size() & ~size_t{15});
    if (whole == 0)
        return;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out_len = 0;
    std::vector<uint8_t> enc(static_cast<size_t>(whole) + 16);
    // Padding is off because the length must not grow. With whole blocks as input, EncryptUpdate
    // already puts out everything, so there is no final call.
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, enc.data(), &out_len, payload.data(), whole) == 1)
        memcpy(payload.data(), enc.data(), static_cast<size_t>(out_len));
    EVP_CIPHER_CTX_free(ctx);
}

// port_ reads options_, not the parameter, which has been moved from by then; this relies on
// options_ being declared before port_ in the class.
RtpSender::RtpSender(RtpOptions options) : options_(std::move(options)), port_(options_.port)
{
    audio_sock_ = bound_socket(options_.source, nullptr);
    control_sock_ = bound_socket(options_.source, &control_port_);
    if (audio_sock_ < 0 || control_sock_ < 0) {
        error_ = "cannot bind to " + options_.source;
        return;
    }
    // Started last, once both sockets exist, since the thread uses control_sock_ at once. After a
    // bind error there is no thread, and the destructor's joinable() check covers that.
    control_thread_ = std::thread([this] { serve_control(); });
}

// The thread has to be joined before the sockets close, as it may still be polling one of them. It
// looks at stop_ after each poll of at most 20 ms, so the join is normally short.
RtpSender::~RtpSender()
{
    stop_ = true;
    if (control_thread_.joinable())
        control_thread_.join();
    if (audio_sock_ >= 0)
        close(audio_sock_);
    if (control_sock_ >= 0)
        close(control_sock_);
}

// Encodes into local vectors and swaps them in at the end, so a failed load keeps the packets of
// an earlier one. 353 stereo frames at 352 per packet give two packets, the second with one real
// frame and 351 silent ones.
bool RtpSender::load(const std::vector<int16_t> &pcm)
{
    const int n = options_.frames_per_packet;
    const size_t total = pcm.size() / 2;
    std::vector<std::vector<uint8_t>> frames, packets;
    std::vector<int16_t> block(static_cast<size_t>(n) * 2);
    for (size_t at = 0, i = 0; at < total; at += static_cast<size_t>(n), i++) {
        std::fill(block.begin(), block.end(), 0);
        size_t take = std::min(total - at, static_cast<size_t>(n));
        std::copy(pcm.begin() + static_cast<long>(at * 2),
                  pcm.begin() + static_cast<long>((at + take) * 2), block.begin());
        std::vector<uint8_t> f = options_.codec == Codec::Verbatim
                                     ? verbatim_frame(block.data(), n)
                                     : ffmpeg_frame(block.data(), n, options_.sample_rate);
        if (f.empty())
            return false;
        // The clear frame is kept apart from the payload, because frame(i) must still return it
        // after encryption.
        std::vector<uint8_t> payload = f;
        if (options_.encrypt)
            encrypt_payload(payload, options_.key, options_.iv);
        std::vector<uint8_t> pkt(12);
        pkt[0] = 0x80;
        // The first packet has the RTP marker bit set (0xE0 is 0x60 with 0x80 added); the others
        // go without it.
        pkt[1] = i == 0 ? 0xE0 : 0x60;
        // Sequence numbers wrap at 16 bits: with first_seq 65535 the second packet has number 0.
        // Timestamps count stereo frames and wrap at 32 bits.
        put16(pkt, 2, static_cast<uint16_t>(options_.first_seq + i));
        put32(pkt, 4, options_.first_timestamp + static_cast<uint32_t>(i * static_cast<size_t>(n)));
        put32(pkt, 8, options_.ssrc);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        frames.push_back(std::move(f));
        packets.push_back(std::move(pkt));
    }
    // The control thread reads packets_ under this lock, so the swap may not happen in the middle
    // of an answer.
    std::lock_guard<std::mutex> lock(lock_);
    frames_ = std::move(frames);
    packets_ = std::move(packets);
    return true;
}

// port_ is read for each datagram, so a port set after construction applies from the next one on.
// The result of sendto is not reported.
void RtpSender::send_raw(const std::vector<uint8_t> &datagram)
{
    sockaddr_in to;
    if (!parse_addr(options_.receiver, port_, &to))
        return;
    sendto(audio_sock_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
           sizeof to);
}

void RtpSender::send_all()
{
    using clock = std::chrono::steady_clock;
    // Seconds between packets: 352 / 44100 is about 7.98 ms, or 3.99 ms at speed 2. A speed of
    // zero or less counts as 1.
    const double packet_s = static_cast<double>(options_.frames_per_packet) /
                            options_.sample_rate / (options_.speed > 0 ? options_.speed : 1.0);
    const auto start = clock::now();
    std::vector<std::vector<uint8_t>> packets;
    {
        // Streaming works on a copy, so the lock is not held through the sleeps and resend
        // requests can be answered meanwhile.
        std::lock_guard<std::mutex> lock(lock_);
        packets = packets_;
    }
    for (size_t i = 0; i < packets.size(); i++) {
        // Each time is counted from start, not from the previous packet, so late wakeups do not
        // add up over a long stream.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<clock::duration>(
                        std::chrono::duration<double>(packet_s * static_cast<double>(i))));
        // A dropped packet still uses up its time slot, so the receiver sees a real gap instead of
        // a shifted stream.
        if (options_.drop.count(seq_of(i)))
            continue;
        send_raw(packets[i]);
    }
}

// Returns a copy, because the control thread may append to requests_ while the caller reads.
std::vector<ResendRequest> RtpSender::requests() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

// Runs on control_thread_ until stop_ is set. Each request is recorded even if no loaded packet
// matches it, and loaded packets are sent again whether or not they were in the drop set.
void RtpSender::serve_control()
{
    uint8_t buf[2048];
    while (!stop_) {
        pollfd p{control_sock_, POLLIN, 0};
        // The short timeout is what lets the loop notice stop_ while no datagrams arrive.
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = recv(control_sock_, buf, sizeof buf, 0);
        // The mask removes the marker bit, so 0xD5 and 0x55 both pass. Eight bytes are the least
        // that the reads up to buf[7] need.
        if (n < 8 || (buf[1] & 0x7f) != 0x55)
            continue;
        ResendRequest req;
        req.first = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
        req.count = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
        req.raw.assign(buf, buf + n);
        std::vector<std::vector<uint8_t>> answers;
        {
            std::lock_guard<std::mutex> lock(lock_);
            requests_.push_back(req);
            for (uint16_t k = 0; k < req.count; k++) {
                const uint16_t seq = static_cast<uint16_t>(req.first + k);
                // Subtracting in 16 bits handles wraparound: with first_seq 65534, number 1 gives
                // index 3. A number just before first_seq becomes a huge index such as 65535 and
                // is normally skipped by the range check.
                const size_t i = static_cast<uint16_t>(seq - options_.first_seq);
                if (i >= packets_.size())
                    continue;
                // An answer is a 4-byte header with the packet's own sequence number, followed by
                // the whole original datagram, RTP header included.
                std::vector<uint8_t> a(4);
                a[0] = 0x80;
                a[1] = 0xD6;
                put16(a, 2, seq);
                a.insert(a.end(), packets_[i].begin(), packets_[i].end());
                // Byte 5 is the second byte of the inner RTP header. This clears the marker bit,
                // which only the first packet has.
                a[5] = 0x60;
                answers.push_back(std::move(a));
            }
        }
        // Sent after the lock is released, to the receiver's configured port and not to the
        // address the request came from.
        sockaddr_in to;
        if (!parse_addr(options_.receiver, port_, &to))
            continue;
        for (const auto &a : answers)
            sendto(control_sock_, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to);
    }
}

} // namespace raop

/* ---- the RTSP side ---- */

namespace raop {

// A header with an empty value and a missing one both give ""; has() tells them apart.
std::string RtspResponse::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return "";
}

bool RtspResponse::has(const std::string &name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// Does not throw: on failure error_ is set and fd_ stays -1, so callers check error() before the
// first request.
RtspClient::RtspClient(const std::string &host, int port, const std::string &source)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses only, so no name lookup can slow a test down or make it depend on DNS.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *info = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info) != 0 || !info) {
        error_ = "bad address " + host;
        return;
    }
    addrinfo *from = nullptr;
    if (!source.empty()) {
        // The source must be of the same address family as the host, or the socket made for the
        // host could not bind to it.
        hints.ai_family = info->ai_family;
        if (getaddrinfo(source.c_str(), "0", &hints, &from) != 0 || !from) {
            error_ = "bad address " + source;
            freeaddrinfo(info);
            return;
        }
    }
    fd_ = socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed bind ends here without trying to connect. If socket() itself failed, the bind is
    // skipped and the next branch reports the error.
    if (fd_ >= 0 && from && bind(fd_, from->ai_addr, from->ai_addrlen) != 0) {
        error_ = std::string("bind ") + source + ": " + strerror(errno);
        close(fd_);
        fd_ = -1;
    } else if (fd_ < 0 || connect(fd_, info->ai_addr, info->ai_addrlen) != 0) {
        // The message is built before close(), which could overwrite errno.
        error_ = std::string("connect: ") + strerror(errno);
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    if (from)
        freeaddrinfo(from);
    freeaddrinfo(info);
}

RtspClient::~RtspClient()
{
    if (fd_ >= 0)
        close(fd_);
}

// send() may take only part of the bytes, so it repeats from done until all are out. MSG_NOSIGNAL
// turns a closed connection into a false result instead of a SIGPIPE that would end the test
// program.
bool RtspClient::send_raw(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Answers are matched by order alone, and the CSeq of an answer is not compared. Whatever a test
// wrote with send_raw needs its own read_response before the next request, or that request gets
// the older answer. A failed send returns code 0.
RtspResponse RtspClient::request(const std::string &method,
                                 const std::vector<std::pair<std::string, std::string>> &headers,
                                 const std::string &content, bool cseq)
{
    std::string text = method + " rtsp://127.0.0.1/1 RTSP/1.0\r\n";
    bool has_cseq = false;
    for (const auto &h : headers)
        has_cseq = has_cseq || strcasecmp(h.first.c_str(), "CSeq") == 0;
    // cseq_ advances only when its number is used, so a request with its own CSeq leaves no gap in
    // the running count.
    if (cseq && !has_cseq)
        text += "CSeq: " + std::to_string(cseq_++) + "\r\n";
    for (const auto &h : headers)
        text += h.first + ": " + h.second + "\r\n";
    if (!content.empty())
        text += "Content-Length: " + std::to_string(content.size()) + "\r\n";
    text += "\r\n" + content;
    if (!send_raw(text))
        return {};
    return read_response();
}

// Bytes past the blank line stay in pending_ for the next call: two answers arriving in one recv
// are returned by two calls. On a timeout the partial answer stays there too, and the result has
// code 0.
RtspResponse RtspClient::read_response(int timeout_ms)
{
    RtspResponse r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        // The time left is worked out again in each round, so an answer that trickles in cannot
        // stretch the wait beyond timeout_ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return r;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return r;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return r;
        pending_.append(buf, static_cast<size_t>(n));
    }
    r.raw = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    size_t line_end = r.raw.find("\r\n");
    r.status = r.raw.substr(0, line_end);
    // rfind with position 0 tests for a prefix, and 9 is its length: "RTSP/1.0 200 OK" gives 200.
    // Any other status line keeps code 0, with the text still in status.
    if (r.status.rfind("RTSP/1.0 ", 0) == 0)
        r.code = atoi(r.status.c_str() + 9);
    size_t pos = line_end + 2;
    // end is where the last header line stops. Without headers pos is already past it and the loop
    // does not run.
    while (pos < end) {
        size_t e = r.raw.find("\r\n", pos);
        std::string line = r.raw.substr(pos, e - pos);
        // Splits at the first ": ", so a value may contain another one; lines without it are left
        // out of headers but remain in raw.
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = e + 2;
    }
    return r;
}

// A timeout gives false, which means only that no close was seen in that time.
bool RtspClient::closed(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // Zero is an orderly close; an error such as a reset also counts as closed, while an
        // interrupted or empty read goes round again.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
        // Data that arrives before the close is kept, so a later read_response can still return
        // it.
        if (n > 0)
            pending_.append(buf, static_cast<size_t>(n));
    }
}

// The fmtp text should start with 96, as the default does, to match the payload type in the m= and
// rtpmap lines. Each key line is added on its own, so a test can send one without the other.
std::string announce_sdp(const std::string &fmtp, const std::string &aesiv,
                         const std::string &rsaaeskey)
{
    std::string sdp = "v=0\r\no=raop_sender 1 0 IN IP4 127.0.0.1\r\ns=raop_sender\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n";
    sdp += "a=fmtp:" + fmtp + "\r\n";
    if (!rsaaeskey.empty())
        sdp += "a=rsaaeskey:" + rsaaeskey + "\r\n";
    if (!aesiv.empty())
        sdp += "a=aesiv:" + aesiv + "\r\n";
    return sdp;
}

std::string base64(const std::vector<uint8_t> &bytes, bool strip)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes; the resize cuts that off again. 16 bytes give 24 characters, or 22
    // when stripped.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    if (strip)
        while (!out.empty() && out.back() == '=')
            out.pop_back();
    return out;
}

// Takes text with or without its padding; invalid input gives an empty vector.
std::vector<uint8_t> unbase64(const std::string &text)
{
    std::string padded = text;
    while (padded.size() % 4)
        padded += '=';
    std::vector<uint8_t> out(padded.size() * 3 / 4 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(padded.data()),
                            static_cast<int>(padded.size()));
    if (n < 0)
        return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: 22
    // characters are padded to 24 and decode to 18 bytes, of which 2 are padding and 16 remain.
    size_t pad = 0;
    while (pad < 2 && padded.size() > pad && padded[padded.size() - 1 - pad] == '=')
        pad++;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// A longer tag is cut and a shorter one filled with spaces, so the header is 8 bytes in any case:
// "minm" with "Song" gives the tag, 00 00 00 04 and the text, 12 bytes in all.
std::string dmap_item(const std::string &tag, const std::string &value)
{
    std::string out = tag.substr(0, 4);
    out.resize(4, ' ');
    const uint32_t n = static_cast<uint32_t>(value.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    return out + value;
}

// The outer length covers the inner items with their headers, so a listing of that one 12-byte
// item has length 12.
std::string dmap_listing(const std::vector<std::pair<std::string, std::string>> &items)
{
    std::string inner;
    for (const auto &[tag, value] : items)
        inner += dmap_item(tag, value);
    return dmap_item("mlit", inner);
}

std::string now_playing_dmap(const std::string &title, const std::string &artist,
                             const std::string &album, bool new_item)
{
    std::vector<std::pair<std::string, std::string>> items = {
        {"asal", album}, {"asar", artist}, {"minm", title}, {"ascm", "comment"}, {"asgn", "Genre"}};
    // The value is a single byte 2, not the digit "2".
    if (new_item)
        items.push_back({"mikd", std::string(1, '\x02')});
    return dmap_listing(items);
}

RtspResponse send_metadata(RtspClient &c, const std::string &dmap)
{
    return c.request("SET_PARAMETER", {{"Content-Type", "application/x-dmap-tagged"}}, dmap);
}

// With empty bytes request() leaves out Content-Length, so only the type reaches the receiver, as
// for "image/none".
RtspResponse send_picture(RtspClient &c, const std::string &mime, const std::string &bytes)
{
    return c.request("SET_PARAMETER", {{"Content-Type", mime}}, bytes);
}

// The three numbers have the same type, so the compiler cannot catch a wrong order. 0, 44100,
// 88200 is sent as "progress: 0/44100/88200".
RtspResponse send_progress(RtspClient &c, uint32_t start, uint32_t current, uint32_t end)
{
    return c.request("SET_PARAMETER", {{"Content-Type", "text/parameters"}},
                     "progress: " + std::to_string(start) + "/" + std::to_string(current) + "/" +
                         std::to_string(end) + "\r\n");
}

} // namespace raop
