/*
 * player.cc - the stream player between the RTP receiver and the engine.
 *
 * A packet is decrypted and decoded on the receive thread outside
 * buffer_lock into that thread's own buffer, then moved into the slot of
 * its sequence number under the lock, together with that number; the
 * player thread takes its frames out one at a time under the lock, plays a
 * slot only for the number it holds, and hands the engine about 40 ms of
 * them in one write (the engine's write blocks, and paces it). A flush
 * starts a new generation, so a decode that finishes after it is dropped,
 * and so are the frames a write has gathered but not yet handed to the
 * engine; a flush that names where the sender's next stream begins also
 * drops the packets from before that point that are still on their way
 * (the sender's last ones before the flush, or resent ones). The decoder,
 * the cipher and the receive buffers are guarded by stream_lock, which only
 * the receive thread holds in the normal course (start and stop take it to
 * build and free them).
 */
#include "player.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "alac.h"
#include "dacp.h"
#include "rtp.h"
#include "util.h"

namespace {

constexpr int k_max_frame_size = 4096;
constexpr int k_resend_limit = 42; /* gaps of this many packets or more are not asked for */

struct frame_slot {
    int ready = 0;
    uint16_t seq = 0;
    std::vector<int16_t> pcm; /* frame size stereo frames */
};

struct player_state {
    /* buffer_lock: the slots and the sequence state */
    std::mutex buffer_lock;
    std::vector<frame_slot> slots;
    uint16_t write_seq = 0;
    uint16_t read_seq = 0;
    int synced = 0;
    uint32_t generation = 0; /* moved on by every flush and start */
    int flush_pending = 0;   /* packets before flush_seq are the flushed stream's */
    uint16_t flush_seq = 0;
    std::atomic<int> buffering{1};

    /* stream_lock: the decoding side */
    std::mutex stream_lock;
    int active = 0; /* written under both locks */
    alac_decoder *decoder = nullptr;
    EVP_CIPHER_CTX *cipher = nullptr; /* null: the stream is not encrypted */
    uint8_t key[16] = {};
    uint8_t iv[16] = {};
    std::vector<uint8_t> clear;    /* one decrypted packet */
    std::vector<int16_t> decoded;  /* one decoded frame */

    int frame_size = 0;
    int sample_rate = 0;
    std::thread thread;
    std::atomic<int> stop_request{0};
};

player_state g_player;
std::atomic<void (*)(int)> g_frame_hook{nullptr};

int frame_bytes()
{
    return g_player.frame_size * 4;
}

/* Decrypts (when keyed) and decodes one payload into g_player.decoded:
 * the bytes the decoder wrote, or -1. Called under stream_lock. */
int alac_decode(const uint8_t *data, int len)
{
    const uint8_t *in = data;
    if (g_player.cipher) {
        const int whole = len & ~15;
        int out_len = 0;
        if (EVP_DecryptInit_ex(g_player.cipher, nullptr, nullptr, nullptr, g_player.iv) != 1 ||
            EVP_DecryptUpdate(g_player.cipher, g_player.clear.data(), &out_len, data, whole) != 1 ||
            out_len != whole)
            return -1;
        memcpy(g_player.clear.data() + whole, data + whole, static_cast<size_t>(len - whole));
        in = g_player.clear.data();
    }
    const int capacity = static_cast<int>(g_player.decoded.size() * sizeof(int16_t));
    int size = 0;
    return alac_decode_frame(g_player.decoder, in, len, g_player.decoded.data(), capacity, &size);
}

void release_stream()
{
    alac_free(g_player.decoder);
    g_player.decoder = nullptr;
    EVP_CIPHER_CTX_free(g_player.cipher); /* wipes the key schedule */
    g_player.cipher = nullptr;
    OPENSSL_cleanse(g_player.key, sizeof g_player.key);
    OPENSSL_cleanse(g_player.iv, sizeof g_player.iv);
    g_player.clear.clear();
    g_player.clear.shrink_to_fit();
    g_player.decoded.clear();
    g_player.decoded.shrink_to_fit();
}

/* Takes the next frame into out (frames stereo frames): the frame of
 * read_seq, or silence while buffering, on an underrun, a lost sync or a
 * missing frame. Each frame is taken on its own under buffer_lock, so a
 * flush or an underrun between two frames of one write takes effect at
 * that frame. *generation: the generation the frame was taken in. */
void take_frame(int16_t *out, int frames, uint32_t *generation)
{
    const size_t bytes = static_cast<size_t>(frames) * 4;
    std::lock_guard<std::mutex> lock(g_player.buffer_lock);
    *generation = g_player.generation;
    if (!g_player.buffering.load()) {
        const int16_t d = static_cast<int16_t>(g_player.write_seq - g_player.read_seq);
        if (d <= 0) {
            log_warn("underrun\n");
            g_player.buffering = 1;
        } else if (!g_player.synced) {
            g_player.buffering = 1;
        } else {
            if (d >= PLAYER_SLOTS) {
                log_warn("overrun\n");
                g_player.read_seq =
                    static_cast<uint16_t>(g_player.write_seq - config.buffer_start_fill);
            }
            const uint16_t seq = g_player.read_seq++;
            frame_slot &slot = g_player.slots[seq % PLAYER_SLOTS];
            const bool have = slot.ready && slot.seq == seq;
            slot.ready = 0;
            if (have && receiver_running.load()) {
                memcpy(out, slot.pcm.data(), bytes);
                return;
            }
            if (!have)
                log_debug("missing frame %04X.\n", seq);
        }
    }
    memset(out, 0, bytes);
}

void player_thread_func()
{
    prctl(PR_SET_NAME, "player_thread_func", 0, 0, 0);
    const int frames = g_player.frame_size;
    const int rate = g_player.sample_rate > 0 ? g_player.sample_rate : 44100;
    const int per_write = player_frames_per_write(frames, rate);
    const auto write_time = std::chrono::microseconds(
        static_cast<int64_t>(frames) * per_write * 1000000 / rate);
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2 * static_cast<size_t>(per_write));
    std::vector<uint32_t> taken_in(static_cast<size_t>(per_write));
    while (!g_player.stop_request.load()) {
        for (int i = 0; i < per_write; i++) {
            const size_t at = static_cast<size_t>(i);
            take_frame(out.data() + at * frames * 2, frames, &taken_in[at]);
            if (void (*hook)(int) = g_frame_hook.load())
                hook(i + 1);
        }
        /* Frames gathered before a flush that came during the gathering
         * are buffered audio of the flushed stream: silence instead. */
        uint32_t now;
        {
            std::lock_guard<std::mutex> lock(g_player.buffer_lock);
            now = g_player.generation;
        }
        const size_t frame_samples = static_cast<size_t>(frames) * 2;
        for (size_t i = 0; i < taken_in.size(); i++)
            if (taken_in[i] != now)
                std::fill_n(out.data() + i * frame_samples, frame_samples, 0);
        if (config.output->write(out.data(), frames * 4 * per_write) < 0)
            std::this_thread::sleep_for(write_time);
    }
}

} // namespace

int player_frames_per_write(int frame_size, int sample_rate)
{
    if (frame_size <= 0 || sample_rate <= 0)
        return 1;
    const int64_t want = static_cast<int64_t>(sample_rate) * PLAYER_GATHER_MS / 1000;
    const int64_t n = (want + frame_size / 2) / frame_size;
    return n < 1 ? 1 : static_cast<int>(n);
}

int player_fmtp_playable(const int fmtp[12])
{
    if (!fmtp)
        return 0;
    auto within = [](int v, long lo, long hi) { return v >= lo && v <= hi; };
    return within(fmtp[1], 1, k_max_frame_size) && fmtp[3] == 16 && fmtp[7] == 2 &&
           within(fmtp[11], 8000, 192000) && within(fmtp[6], 1, 31) && within(fmtp[2], 0, 255) &&
           within(fmtp[4], 0, 255) && within(fmtp[5], 0, 255) && within(fmtp[8], 0, 65535) &&
           fmtp[9] >= 0 && fmtp[10] >= 0;
}

int player_play(rtsp_conn *conn)
{
    if (!conn || !config.output || !config.output->write) {
        log_error("no stream or no output to play to\n");
        return -1;
    }
    if (!player_fmtp_playable(conn->fmtp)) {
        log_error("stream format not supported\n");
        return -1;
    }
    if (config.buffer_start_fill > PLAYER_SLOTS)
        log_error("specified buffer starting fill %d > buffer size %d\n", config.buffer_start_fill,
                  PLAYER_SLOTS);
    {
        std::lock_guard<std::mutex> stream(g_player.stream_lock);
        if (g_player.active) {
            log_error("player already playing\n");
            return -1;
        }
        const int *fmtp = conn->fmtp;
        alac_decoder *dec = alac_create(fmtp[3], 2);
        if (dec) {
            dec->frame_length = static_cast<uint32_t>(fmtp[1]);
            dec->compatible_version = static_cast<uint8_t>(fmtp[2]);
            dec->bit_depth = static_cast<uint8_t>(fmtp[3]);
            dec->rice_history_mult = static_cast<uint8_t>(fmtp[4]);
            dec->rice_initial_history = static_cast<uint8_t>(fmtp[5]);
            dec->rice_parameter_limit = static_cast<uint8_t>(fmtp[6]);
            dec->stream_channels = static_cast<uint8_t>(fmtp[7]);
            dec->max_run = static_cast<uint16_t>(fmtp[8]);
            dec->max_frame_bytes = static_cast<uint32_t>(fmtp[9]);
            dec->avg_bit_rate = static_cast<uint32_t>(fmtp[10]);
            dec->sample_rate = static_cast<uint32_t>(fmtp[11]);
        }
        if (!dec || alac_allocate_buffers(dec) != 0) {
            alac_free(dec);
            log_error("could not create the ALAC decoder\n");
            return -1;
        }
        EVP_CIPHER_CTX *cipher = nullptr;
        if (conn->encrypted) {
            cipher = EVP_CIPHER_CTX_new();
            if (!cipher ||
                EVP_DecryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, conn->aeskey, conn->aesiv) !=
                    1 ||
                EVP_CIPHER_CTX_set_padding(cipher, 0) != 1) {
                EVP_CIPHER_CTX_free(cipher);
                alac_free(dec);
                log_error("could not set up the stream's decryption\n");
                return -1;
            }
            memcpy(g_player.key, conn->aeskey, sizeof g_player.key);
            memcpy(g_player.iv, conn->aesiv, sizeof g_player.iv);
        }
        g_player.decoder = dec;
        g_player.cipher = cipher;
        g_player.frame_size = fmtp[1];
        g_player.sample_rate = fmtp[11];
        g_player.clear.assign(PLAYER_MAX_PACKET, 0);
        g_player.decoded.assign(static_cast<size_t>(fmtp[1] + 3) * 2, 0);

        std::lock_guard<std::mutex> lock(g_player.buffer_lock);
        g_player.slots.assign(PLAYER_SLOTS, frame_slot{});
        for (frame_slot &s : g_player.slots)
            s.pcm.assign(static_cast<size_t>(fmtp[1]) * 2, 0);
        g_player.buffering = 1;
        g_player.synced = 0;
        g_player.generation++;
        g_player.flush_pending = 0;
        g_player.active = 1;
    }

    set_dacp_server_information(conn);
    airplay_playing = 1;
    g_player.stop_request = 0;
    config.output->create("AIRPLAY", g_player.sample_rate, 16, 2, 0, 0, nullptr);
    player_push_track_info("Airplay Playing", " ", " ");
    g_player.thread = std::thread(player_thread_func);
    if (config.output->play)
        config.output->play();
    return 0;
}

void airplay_player_stop(void)
{
    log_info("enter airplay_player_stop\n");
    if (g_player.thread.joinable()) {
        g_player.stop_request = 1;
        g_player.thread.join();
        if (config.output && config.output->stop)
            config.output->stop();
    }
    {
        std::lock_guard<std::mutex> stream(g_player.stream_lock);
        std::lock_guard<std::mutex> lock(g_player.buffer_lock);
        g_player.active = 0;
        g_player.slots.clear();
        g_player.slots.shrink_to_fit();
        release_stream();
    }
    log_info("exit airplay_player_stop\n");
}

namespace {

/* Under buffer_lock. */
void flush_locked(void)
{
    for (frame_slot &s : g_player.slots)
        s.ready = 0;
    g_player.synced = 0;
    g_player.buffering = 1;
    g_player.generation++;
    g_player.flush_pending = 0;
}

}

void player_flush(void)
{
    std::lock_guard<std::mutex> lock(g_player.buffer_lock);
    flush_locked();
}

void player_flush_before(uint16_t seq)
{
    /* One critical section: a late packet of the flushed stream between
     * the flush and the flush point would otherwise sync the buffer on
     * itself, and the next stream would ask for the flushed packets. */
    std::lock_guard<std::mutex> lock(g_player.buffer_lock);
    flush_locked();
    g_player.flush_pending = 1;
    g_player.flush_seq = seq;
}

void player_store_packet(uint16_t seq, const uint8_t *data, int len)
{
    if (!data || len < 0 || len > PLAYER_MAX_PACKET)
        return;
    std::lock_guard<std::mutex> stream(g_player.stream_lock);
    if (!g_player.active)
        return;

    bool chosen = false, resend = false;
    uint16_t first = 0, last = 0;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> lock(g_player.buffer_lock);
        if (g_player.flush_pending) {
            /* Within a buffer's length before the flush point: the flushed
             * stream's. Anything else is taken as the sender's next stream. */
            const int16_t ahead = static_cast<int16_t>(seq - g_player.flush_seq);
            if (ahead < 0 && ahead >= -PLAYER_SLOTS)
                return;
            g_player.flush_pending = 0;
        }
        if (!g_player.synced) {
            g_player.read_seq = g_player.write_seq = seq;
            g_player.synced = 1;
            chosen = true;
        } else if (seq == static_cast<uint16_t>(g_player.write_seq + 1)) {
            g_player.write_seq = seq;
            chosen = true;
        } else if (static_cast<int16_t>(seq - g_player.write_seq) > 0) {
            const uint16_t missing = static_cast<uint16_t>(seq - (g_player.write_seq + 1));
            if (missing < k_resend_limit) {
                resend = true;
                first = static_cast<uint16_t>(g_player.write_seq + 1);
                last = static_cast<uint16_t>(seq - 1);
            }
            g_player.write_seq = seq;
            chosen = true;
        } else if (static_cast<int16_t>(seq - g_player.read_seq) > 0) {
            chosen = true;
        }
        generation = g_player.generation;
    }
    if (resend)
        rtp_request_resend(first, last);

    if (chosen) {
        const int size = alac_decode(data, len);
        std::lock_guard<std::mutex> lock(g_player.buffer_lock);
        /* Only a whole frame that is still wanted goes into its slot; any
         * other is missing when its turn comes and plays as silence. */
        if (size == frame_bytes() && generation == g_player.generation &&
            static_cast<int16_t>(seq - g_player.read_seq) >= 0) {
            frame_slot &slot = g_player.slots[seq % PLAYER_SLOTS];
            memcpy(slot.pcm.data(), g_player.decoded.data(), static_cast<size_t>(size));
            slot.seq = seq;
            slot.ready = 1;
        }
    }

    std::lock_guard<std::mutex> lock(g_player.buffer_lock);
    if (g_player.buffering.load() &&
        static_cast<int16_t>(g_player.write_seq - g_player.read_seq) >= config.buffer_start_fill)
        g_player.buffering = 0;
}

int player_buffered_ms(void)
{
    std::lock_guard<std::mutex> lock(g_player.buffer_lock);
    if (!g_player.active || !g_player.synced || g_player.buffering.load() || g_player.sample_rate <= 0)
        return 0;
    const int16_t d = static_cast<int16_t>(g_player.write_seq - g_player.read_seq);
    if (d <= 0)
        return 0;
    return static_cast<int>(static_cast<int64_t>(d) * g_player.frame_size * 1000 / g_player.sample_rate);
}

void player_set_frame_hook(void (*hook)(int taken))
{
    g_frame_hook = hook;
}

player_buffer_state player_get_buffer_state(void)
{
    std::lock_guard<std::mutex> lock(g_player.buffer_lock);
    return {g_player.write_seq, g_player.read_seq, g_player.synced, g_player.buffering.load()};
}

int player_frame_ready(uint16_t seq)
{
    std::lock_guard<std::mutex> lock(g_player.buffer_lock);
    if (g_player.slots.empty())
        return 0;
    const frame_slot &slot = g_player.slots[seq % PLAYER_SLOTS];
    return slot.ready && slot.seq == seq;
}

void player_set_airplay_volume(double airplay_volume)
{
    const double v = airplay_volume;
    if (!std::isfinite(v))
        return;
    /* The sender's value to two decimals, as a text round trip gives it. */
    char text[512];
    snprintf(text, sizeof text, "%.2f", v);
    const double f = strtod(text, nullptr);

    const double near_zero = static_cast<double>(-0.0001f);
    const double small = static_cast<double>(-0.2f);
    double step;
    if (v > near_zero && v < 0)
        step = 100;
    else if (v > small && v <= near_zero)
        step = 99;
    else if (v < -31)
        step = 0;
    else {
        const float scaled = static_cast<float>(f) * 10.0f / 3.0f + 100.0f;
        step = std::trunc(static_cast<double>(scaled));
    }
    if (config.output && config.output->set_volume) {
        config.output->set_volume(step);
        config.output->volume = step;
    }
}

void player_push_track_info(const char *title, const char *artist, const char *album)
{
    int position_ms = 0, duration_ms = 0;
    get_airplay_progress(&position_ms, &duration_ms);
    if (!config.output || !config.output->track_info)
        return;
    const bool playing = airplay_playing.load() == 1;
    config.output->track_info(title, artist, album, 44100, 16, 2, duration_ms / 1000, position_ms,
                              playing ? "playing" : "paused", "AIRPLAY");
    if (!playing)
        clear_airplay_progress_valid();
}

void player_push_cover_art(const void *data, const char *mime, int size)
{
    if (config.output && config.output->cover_art)
        config.output->cover_art(data, mime, size);
}
