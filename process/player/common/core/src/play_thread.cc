/*
 * play_thread.cc - the play thread "play_thread" and the block output.
 *
 * The thread acts on the player status each pass: playing drains the ring
 * in blocks of 4 units (40 ms at the wired outputs), paused and starving
 * feed the device silence, preparing waits for the start threshold, stopped
 * closes the device and reports the end. When the decoder is done the last
 * bytes of the ring go out padded to a whole block with the silence byte.
 * Only a stream that played to its end (its decoder ran out and the ring
 * drained) is reported to the UPnP renderer as done: a stop, a new URL or
 * the mode's release ends the thread without it, so the renderer never
 * starts its next URI for a stream the engine stopped itself.
 *
 * The thread handle is created, joined and cleared under one small lock,
 * so two stoppers never join the same thread. The pass counter lets a seek
 * know when the thread has seen the pause it set and left the ring alone.
 */
#include "play_thread.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "decoder.h"
#include "dlna_render.h"
#include "pcm_control.h"
#include "pcm_ring.h"
#include "play_order.h"
#include "player_output.h"
#include "process_bar.h"
#include "util.h"
#include "vol_manager.h"

namespace {

std::mutex g_thread_lock;     /* play_thread_started and play_thread */
std::atomic<unsigned> g_pass{0};

/* The CPU time of the passes by kind, while counting is on. */
enum class PassKind { None = -1, Audio = 0, Silence = 1, Other = 2 };
struct PassCpu {
    std::atomic<unsigned long long> passes{0};
    std::atomic<unsigned long long> cpu_ns{0};
};
std::atomic<bool> g_cpu_counting{false};
PassCpu g_pass_cpu[3];

/* Charges each pass of one play thread to its kind: a mark at the start of
 * a pass ends the one before it. Reads no clock while counting is off. */
class PassClock {
public:
    void mark(PassKind ended)
    {
        if (!g_cpu_counting.load(std::memory_order_relaxed)) {
            running_ = false;
            return;
        }
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        const unsigned long long ns = static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                                      static_cast<unsigned long long>(now.tv_nsec);
        if (running_ && ended != PassKind::None) {
            PassCpu &k = g_pass_cpu[static_cast<int>(ended)];
            k.passes.fetch_add(1, std::memory_order_relaxed);
            k.cpu_ns.fetch_add(ns - last_ns_, std::memory_order_relaxed);
        }
        last_ns_ = ns;
        running_ = true;
    }

private:
    bool running_ = false;
    unsigned long long last_ns_ = 0;
};

constexpr int k_block_units = 4;
constexpr int k_bt_sink_empty_reads = 7;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool decoder_fed(int playing_mode)
{
    return playing_mode == LOCALPLAYER || playing_mode == DLNA;
}

/* The decoder of this track has been started and has finished: nothing
 * more will come into the ring. */
bool source_finished(unsigned session_at_start)
{
    if (!decoder_fed(get_playing_mode()))
        return false;
    if (get_decoder_session() == session_at_start)
        return false;
    return get_decoder_done_flag() == 1;
}

/* player_start for a prepared track, but only while it is still prepared:
 * a pause, stop or seek that came meanwhile is not overwritten. */
void start_prepared_track(int work_mode)
{
    player_config_t *c = g_config;
    log_debug("g_config->exit_flag=%d, work_mode=%d\n", c->exit_flag.load(), work_mode);
    if (c->exit_flag)
        return;
    if (!set_player_status_if(PLAYER_PLAYING,
                              [](int current) { return current == PLAYER_PREPARING; }))
        return;
    if (work_mode == LOCALPLAYER || work_mode == DLNA)
        start_process_bar();
}

/* Status 4 for a track that played to its end, only while it is status 2,
 * with the end of the track raised in the same step: a pause or stop either
 * comes first (and the end is not taken) or finds both the status and the
 * end, never the one without the other. True when the end was taken. */
bool end_while_playing()
{
    const bool ended = set_player_status_if(
        PLAYER_STOPPED, [](int current) { return current == PLAYER_PLAYING; },
        [] { raise_track_end_flag(); });
    if (ended) {
        wake_playlist_server();
        if (play_thread_track_end_hook)
            play_thread_track_end_hook();
    }
    return ended;
}

void end_of_track(int work_mode, bool played_out)
{
    player_config_t *c = g_config;
    player_pcm_close();
    report_play_state(PLAY_STATE_THREAD_ENDED);
    if (work_mode == DLNA && played_out)
        dlna_render_track_done();
    stop_process_bar();
    if (work_mode != BTSINK)
        report_play_status(PLAY_REPORT_IDLE, c->out_sample_rate);
    log_debug("stop play!\n");
    c->exit_flag = 1;
}

/* The block stages (below). */
int pcm_block_out_own(unsigned char *buf, int bytes);
int silence_out(const unsigned char *silence, int sbyte);

void *play_thread(void *)
{
    player_config_t *c = g_config;
    const int block_bytes = k_block_units * c->play_size;
    std::unique_ptr<unsigned char[]> block(
        block_bytes > 0 ? new (std::nothrow) unsigned char[static_cast<size_t>(block_bytes)]
                        : nullptr);
    std::unique_ptr<unsigned char[]> silence(new (std::nothrow) unsigned char[PLAY_SILENCE_BLOCK]);
    log_debug("play_thread start\n");
    const int threshold = play_start_threshold();
    const int sbyte = play_silence_byte();
    prctl(PR_SET_NAME, "play_thread");
    const unsigned session = get_decoder_session();

    if (!block || !silence) {
        log_error("malloc write buffer failed\r\n");
        c->exit_flag = 1;
    } else {
        memset(silence.get(), sbyte, PLAY_SILENCE_BLOCK);
    }
    int empty_reads = 0;
    bool played_out = false;
    PassClock clock;
    PassKind pass = PassKind::None;
    while (!c->exit_flag) {
        clock.mark(pass);
        pass = PassKind::Other;
        g_pass.fetch_add(1);
        const int status = c->play_cmd;
        const int work_mode = get_work_mode();
        if (status == PLAYER_PLAYING) {
            /* A block that lies in one piece in the ring is scaled and
             * written where it lies; one that wraps is copied out. */
            if (auto *span = static_cast<unsigned char *>(pcm_ring_claim(block_bytes))) {
                pass = PassKind::Audio;
                pcm_block_out_own(span, block_bytes);
                pcm_ring_consume(block_bytes);
                continue;
            }
            int n = pcm_ring_read(block.get(), block_bytes);
            if (n > 0) {
                pass = PassKind::Audio;
                pcm_block_out_own(block.get(), n);
                continue;
            }
            if (work_mode == BTSINK) {
                /* A block read leaves up to a whole block in the ring. A
                 * phone's stream has no end the sink could wait for: when
                 * it pauses or stops, that rest is its last sound and goes
                 * out now, before the silence, not after it or never. */
                if (int rest = pcm_ring_read_rest(block.get(), block_bytes); rest > 0) {
                    pass = PassKind::Audio;
                    pcm_block_out_own(block.get(), rest);
                    continue;
                }
                log_debug("no buffer, write dummy buffer\n");
                if (++empty_reads == 1) {
                    pass = PassKind::Silence;
                    silence_out(silence.get(), sbyte);
                }
                if (empty_reads == k_bt_sink_empty_reads) {
                    set_player_status(PLAYER_PREPARING);
                    empty_reads = 0;
                }
                sleep_ms(5);
                continue;
            }
            if (get_decoder_done_flag() == 1) {
                /* The end of the track plays whole: its last bytes go out
                 * padded with silence to a whole block. */
                memset(block.get(), sbyte, static_cast<size_t>(block_bytes));
                if (pcm_ring_read_rest(block.get(), block_bytes) > 0) {
                    pass = PassKind::Audio;
                    pcm_block_out_own(block.get(), block_bytes);
                    continue;
                }
                /* The track ends only while it still plays: a pause that
                 * came since this pass read the status holds (the end is
                 * seen again once it is resumed), rather than the next
                 * track starting after the phone was told the box paused.
                 * A decoder that was released rather than run out leaves
                 * a stream that was stopped, not played out: read before
                 * the end is raised, since the next track may start from
                 * then on. */
                const bool ran_out = get_decoder_end_flag() == 1;
                if (end_while_playing()) {
                    played_out = ran_out;
                    log_debug("ring_buffer empty,decoder done, exit play thread!\n");
                }
            }
            pass = PassKind::Silence;
            silence_out(silence.get(), sbyte);
        } else if (status == PLAYER_PAUSED) {
            pass = PassKind::Silence;
            silence_out(silence.get(), sbyte);
        } else if (status == PLAYER_STOPPED) {
            end_of_track(work_mode, played_out);
        } else if (status == PLAYER_PREPARING) {
            /* A track whose decoder finished below the threshold (a very
             * short one, or a seek after the whole file was read) starts
             * too, so that it plays out and ends. */
            if (pcm_ring_avail() > threshold || source_finished(session)) {
                start_prepared_track(work_mode);
                if (c->exit_flag)
                    break;
            } else {
                pass = PassKind::Silence;
                silence_out(silence.get(), sbyte);
            }
        }
    }
    clock.mark(pass);
    block.reset();
    silence.reset();
    c->player_done_flag = 1;
    pcm_ring_wake_writer();
    log_debug("local play thread done!\n");
    return nullptr;
}

/* With g_thread_lock held. */
void join_locked()
{
    player_config_t *c = g_config;
    if (!c->play_thread_started)
        return;
    if (!c->player_done_flag)
        set_player_status(PLAYER_STOPPED);
    pthread_join(c->play_thread, nullptr);
    c->play_thread_started = 0;
}

/* 24 to 32 and 24 to 16 bit, the conversions the output selection may
 * choose for a 24-bit track. */
int pcm24_to_32(const unsigned char *in, unsigned char *out, int bytes)
{
    int n = bytes / 3;
    for (int i = 0; i < n; i++, in += 3, out += 4) {
        out[0] = 0;
        out[1] = in[0];
        out[2] = in[1];
        out[3] = in[2];
    }
    return n * 4;
}

int pcm24_to_16(const unsigned char *in, unsigned char *out, int bytes)
{
    int n = bytes / 3;
    for (int i = 0; i < n; i++, in += 3, out += 2) {
        out[0] = in[1];
        out[1] = in[2];
    }
    return n * 2;
}

} // namespace

int play_start_threshold(void)
{
    if (!g_config)
        return 0;
    int unit = g_config->play_size;
    if (get_work_mode() == BTSINK)
        return 20 * unit;
    return (g_config->out_sample_rate > 96000 ? 10 : 5) * unit;
}

int play_silence_byte(void)
{
    if (!g_config)
        return 0;
    int mode = g_config->dsd_mode;
    bool dsd_words = mode == DSD_MODE_NATIVE || mode == DSD_MODE_DOP;
    return get_out_device() == I2S3_OUT && g_config->is_dsd && dsd_words ? DSD_SILENCE_BYTE : 0;
}

int start_play_thread(void)
{
    if (!g_config)
        return -1;
    std::lock_guard<std::mutex> lock(g_thread_lock);
    join_locked();
    set_player_status(PLAYER_PREPARING);
    /* Down before the thread runs: the write slot drops blocks while no
     * play thread runs, and the decoder starts right behind. */
    g_config->player_done_flag = 0;
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, play_thread, nullptr);
    if (err != 0) {
        g_config->player_done_flag = 1;
        g_config->play_thread_started = 0;
        log_error("create play thread failed! reason:%s\n", strerror(err));
        return err;
    }
    g_config->play_thread = thread;
    g_config->play_thread_started = 1;
    return 0;
}

void stop_music_theard(void)
{
    log_debug("enter stop_music_theard, cmd=%d\n", get_player_status());
    if (g_config) {
        std::lock_guard<std::mutex> lock(g_thread_lock);
        if (g_config->play_thread_started) {
            set_player_status(PLAYER_STOPPED);
            sleep_ms(50);
            pthread_join(g_config->play_thread, nullptr);
            g_config->play_thread_started = 0;
        }
    }
    log_debug("exit stop_music_theard\n");
}

void join_play_thread(void)
{
    if (!g_config)
        return;
    std::lock_guard<std::mutex> lock(g_thread_lock);
    join_locked();
}

void play_thread_cpu_counting(int on)
{
    if (on)
        for (PassCpu &k : g_pass_cpu) {
            k.passes.store(0);
            k.cpu_ns.store(0);
        }
    g_cpu_counting.store(on != 0);
}

void get_play_thread_cpu(play_thread_cpu_t *out)
{
    if (!out)
        return;
    const PassCpu &a = g_pass_cpu[static_cast<int>(PassKind::Audio)];
    const PassCpu &s = g_pass_cpu[static_cast<int>(PassKind::Silence)];
    const PassCpu &o = g_pass_cpu[static_cast<int>(PassKind::Other)];
    out->audio_passes = a.passes.load();
    out->audio_cpu_ns = a.cpu_ns.load();
    out->silence_passes = s.passes.load();
    out->silence_cpu_ns = s.cpu_ns.load();
    out->other_passes = o.passes.load();
    out->other_cpu_ns = o.cpu_ns.load();
}

int wait_play_thread_pass(int timeout_ms)
{
    if (!g_config)
        return 0;
    unsigned pass = g_pass.load();
    for (int waited = 0;; waited++) {
        if (g_config->player_done_flag || g_pass.load() != pass)
            return 0;
        if (waited >= timeout_ms)
            return -1;
        sleep_ms(1);
    }
}

namespace {

/* The block stage after the gain: conversion of the sample width, mono
 * widened to stereo, the write. `out` may be scaled in place already. */
int convert_and_write(const unsigned char *out, int bytes)
{
    player_config_t *c = g_config;
    thread_local std::vector<unsigned char> conv, wide;
    int len = bytes;
    int type = c->stream_type;
    if (type != STREAM_NONE) {
        conv.resize(static_cast<size_t>(bytes) * 2);
        switch (type) {
        case STREAM_16_TO_24:
            len = pcm16_to_24(out, conv.data(), bytes);
            break;
        case STREAM_16_TO_32:
            len = pcm16_to_32(out, conv.data(), bytes);
            break;
        case STREAM_24_TO_32:
            len = pcm24_to_32(out, conv.data(), bytes);
            break;
        case STREAM_24_TO_16:
            len = pcm24_to_16(out, conv.data(), bytes);
            break;
        case STREAM_32_TO_16:
            len = pcm32_to_16(out, conv.data(), bytes);
            break;
        case STREAM_32_TO_24:
            len = pcm32_to_24(out, conv.data(), bytes);
            break;
        default:
            return 0;
        }
        out = conv.data();
    }
    if (c->src_channels == 1) {
        int sample_bytes = c->out_bits_per_sample / 8;
        wide.resize(static_cast<size_t>(len) * 2);
        len = mono_to_stereo(sample_bytes, out, len, wide.data());
        out = wide.data();
    }
    if (len <= 0)
        return 0;
    return player_pcm_write(out, len);
}

/* A block the play thread owns: scaled where it lies, no copy. */
int pcm_block_out_own(unsigned char *buf, int bytes)
{
    player_config_t *c = g_config;
    if (!c || !buf || bytes <= 0)
        return 0;
    if (c->is_mqa)
        return player_pcm_write(buf, bytes);
    try {
        apply_software_volume(buf, bytes, c->src_bits_per_sample, 0, c->is_dsd, c->dsd_mode);
        return convert_and_write(buf, bytes);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

/* The play thread's silence: zero samples stay zero through every gain and
 * mute, so only its other forms (DSD idle words) take the whole stage. */
int silence_out(const unsigned char *silence, int sbyte)
{
    player_config_t *c = g_config;
    if (!c || c->is_mqa || sbyte != 0)
        return pcm_block_out(silence, PLAY_SILENCE_BLOCK);
    try {
        return convert_and_write(silence, PLAY_SILENCE_BLOCK);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

} // namespace

int pcm_block_out(const void *buf, int bytes)
{
    player_config_t *c = g_config;
    if (!c || !buf || bytes <= 0)
        return 0;
    if (c->is_mqa)
        return player_pcm_write(buf, bytes);
    try {
        /* Per thread: the AirPlay and endpoint threads, which write their
         * own buffers without the ring, each reuse their copy. */
        thread_local std::vector<unsigned char> work;
        const auto *in = static_cast<const unsigned char *>(buf);
        work.assign(in, in + bytes);
        apply_software_volume(work.data(), bytes, c->src_bits_per_sample, 0, c->is_dsd,
                              c->dsd_mode);
        return convert_and_write(work.data(), bytes);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
