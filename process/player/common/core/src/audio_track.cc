/*
 * audio_track.cc - the audio-track operations behind every work-mode
 * record: create (format, device, ring, threads), the paced write into the
 * ring or straight to the device, play, pause, the stop variants, seek, and
 * the hand-over of the output between AirPlay and the endpoint library in
 * MIX.
 *
 * A seek must not reset the ring while either side is inside it: it parks
 * the decoder thread (a write waiting for room gives its block up while a
 * seek is pending) and waits until the play thread has seen the pause.
 */
#include "audio_track.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "airplay.h"
#include "bt_pcm_control.h"
#include "comm_handler_interface.h"
#include "decoder.h"
#include "dlna_player.h"
#include "local_player.h"
#include "mq_transport.h"
#include "pcm_control.h"
#include "pcm_ring.h"
#include "play_thread.h"
#include "player_output.h"
#include "process_bar.h"
#include "util.h"
#include "yelto_host.h"

namespace {

std::atomic<int> g_no_audio_count{0};
/* In MIX: which of the two network sources owns the output. */
std::atomic<int> g_airplay_play_flag{0};
std::atomic<int> g_yelto_play_flag{0};
/* A seek is emptying the ring: the writer gives up its waiting block. */
std::atomic<int> g_seek_pending{0};
/* Held while a ring-buffer track is set up (ring reset, play thread and
 * decoder started) and through a seek. The UPnP source creates its tracks
 * on its own thread, outside the track lock that a seek holds; without it a
 * seek could reset the ring while a new track resets it and starts its
 * threads. Nothing that holds it waits for the track lock. */
std::mutex g_ring_setup_lock;

bool ring_source(int playing_mode)
{
    return playing_mode == LOCALPLAYER || playing_mode == BTSINK || playing_mode == UAC ||
           playing_mode == DLNA;
}

/* Bounds of the waits of a seek; reached only when a thread is stuck. */
constexpr int k_seek_park_timeout_ms = 10000;
constexpr int k_seek_pass_timeout_ms = 2000;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char *work_mode_name()
{
    return get_work_mode_name(get_work_mode());
}

bool decoder_mode(int mode)
{
    return mode == LOCALPLAYER || mode == DLNA;
}

int track_duration_ms(int playing_mode)
{
    return playing_mode == DLNA ? get_dlna_duration() : get_local_duration();
}

int ctx_codec(void *ctx)
{
    int codec = 0;
    if (ctx)
        memcpy(&codec, ctx, sizeof codec);
    return codec;
}

/* A full ring is waited on, not polled: the wait ends when the play
 * thread's take makes room, or when the end of play, a seek or a change of
 * the decoder's state (each wakes the writer) asks for another look. This
 * bound only ends a wait whose wake-up went missing. */
constexpr int k_room_wait_ms = 200;

/* Appends one block to the ring, paced by the fill level in units of
 * 10 ms of output; with a full ring the block goes in as soon as there is
 * room. */
int paced_append(const void *buf, int bytes)
{
    player_config_t *c = g_config;
    if (get_decoder_state() != DECODER_STOP) {
        /* Set once a wait for room ended because the play thread made
         * room: the block then goes in without the short waits, which that
         * wait has outlasted. */
        bool room_made = false;
        for (;;) {
            /* Read before the flags: a change after this look ends the
             * wait below at once. */
            const unsigned since = pcm_ring_wake_count();
            int s = get_decoder_state();
            if (c->player_done_flag || g_seek_pending)
                return TRACK_WRITE_DROPPED;
            long long fill = pcm_ring_avail();
            long long unit = c->play_size;
            if (unit <= 0 || fill < 40 * unit || (room_made && fill < 80 * unit))
                break;
            if (fill < 60 * unit) {
                sleep_ms(1);
                break;
            }
            if (fill < 80 * unit) {
                sleep_ms(2);
                break;
            }
            /* A decoder that has stopped since the block came waits 50 ms
             * and then hands the block over. */
            room_made = pcm_ring_wait_room(static_cast<int>(80 * unit),
                                           s == DECODER_STOP ? 50 : k_room_wait_ms, since) == 1;
            if (s == DECODER_STOP)
                break;
        }
    }
    /* A writer that is not paced (a stopping decoder, the Bluetooth sink
     * while paused) must not run over what the play thread has yet to
     * read. */
    if (static_cast<long long>(pcm_ring_avail()) + bytes > PCM_RING_SIZE) {
        log_warn("ring buffer full, drop %d bytes\n", bytes);
        return TRACK_WRITE_DROPPED;
    }
    pcm_ring_write(buf, bytes);
    return 0;
}

void stop_locked(int work_mode)
{
    switch (work_mode) {
    case LOCALPLAYER:
    case DLNA:
        if (work_mode == DLNA)
            dlna_stop_locked();
        stop_process_bar();
        release_decoder();
        stop_music_theard();
        /* Also when no track had started yet (its open was given up). */
        if (work_mode == DLNA)
            set_player_status(PLAYER_STOPPED);
        break;
    case BTSINK:
    case UAC:
        stop_music_theard();
        break;
    case AIRPLAY:
    case YELTO:
    case MIX:
        report_play_state(PLAY_STATE_STOPPED);
        player_pcm_close();
        report_play_status(PLAY_REPORT_IDLE, g_config->out_sample_rate);
        set_player_status(PLAYER_STOPPED);
        break;
    default:
        break;
    }
}

/* The ring is about to be reset: the decoder parked, the play thread past
 * the pause. */
void quiesce_ring()
{
    g_seek_pending = 1;
    pcm_ring_wake_writer();
    pause_decoder();
    if (wait_decoder_paused(k_seek_park_timeout_ms) != 0)
        log_error("decoder did not pause for the seek\n");
    if (wait_play_thread_pass(k_seek_pass_timeout_ms) != 0)
        log_error("play thread did not pause for the seek\n");
}

} // namespace

int adjust_dsd_out_format(int *rate, int *bits, int is_dsd, int dsd_mode, void *ctx)
{
    int mode = get_playing_mode();
    if (mode == BTSINK) {
        if (g_config)
            g_config->bt_codec = ctx_codec(ctx);
    } else if ((mode == LOCALPLAYER || mode == DLNA) && is_dsd) {
        if (dsd_mode == DSD_MODE_D2P)
            *bits = 16;
        else if (dsd_mode == DSD_MODE_NATIVE || dsd_mode == DSD_MODE_DOP)
            *bits = 32;
    } else if (mode == YELTO && is_dsd) {
        if (dsd_mode == DSD_MODE_D2P)
            *bits = 16;
        else if (dsd_mode == DSD_MODE_DOP)
            *rate *= 2;
    }
    return 0;
}

int audio_track_create(const char *name, int rate, int bits, int channels, int is_dsd, int mqa,
                       void *ctx)
{
    player_config_t *c = g_config;
    if (!c || !g_zuvo_music)
        return -1;
    if (!name)
        name = "";
    const int out_dev = get_out_device();
    const int dsd_mode = c->dsd_mode;
    const int min_rate = get_out_dev_min_sample();
    const int max_rate = get_out_dev_max_sample();
    c->is_mqa = (mqa == 1 || mqa == 2) ? 1 : 0;
    g_no_audio_count = 0;
    c->play_fail = 0;
    c->bt_codec = 0;
    c->is_dsd = is_dsd;
    log_debug("work:%s, work mode=%s\n", name, work_mode_name());
    log_debug("min_sample =%d, max_sample=%d\n", min_rate, max_rate);
    log_debug("bits_per_sample=%d channels=%d sample_rate=%d out_dev=%d\n", bits, channels, rate,
              out_dev);
    log_debug("now_dsd_mode=%s, out_dev=%s\n", get_dsd_mode_name(dsd_mode),
              get_out_dev_name(out_dev));

    const int playing = get_playing_mode_by_name(name);
    if (out_dev == USB_HOST_NULL) {
        set_playing_mode(playing);
        if (playing == BTSINK) {
            c->bt_codec = ctx_codec(ctx);
            report_play_status(PLAY_REPORT_ACTIVE, rate);
            sleep_ms(2000);
            send_mq_msg(MQ_UI, "USB_HOST_NULL", MQ_FLAG_PLAY_STATUS);
        }
        return 0;
    }
    if (channels > 2) {
        log_error("channels=%d, not support\n", channels);
        return -1;
    }
    set_playing_mode(playing);
    check_music_is_playing(playing);
    adjust_dsd_out_format(&rate, &bits, is_dsd, dsd_mode, ctx);
    c->src_sample_rate = rate;
    c->src_channels = channels;
    c->src_bits_per_sample = bits;

    int out_bits = 0, stream_type = STREAM_NONE;
    if (update_pcm_out_stream_bits(bits, &out_bits, &stream_type) != 0) {
        log_error("error update pcm_out stream format\n");
        return -1;
    }
    report_play_status(PLAY_REPORT_ACTIVE, rate);
    int mode_arg = playing;
    if (pcm_device_config(&mode_arg, rate, out_bits, channels) != 0) {
        log_error("pcm_device_config failed\n");
        c->play_fail = 1;
        return -1;
    }
    c->out_channels = channels;
    c->out_sample_rate = rate;
    c->out_bits_per_sample = out_bits;
    c->stream_type = stream_type;
    c->exit_flag = 0;
    set_player_status(PLAYER_PREPARING);
    log_debug("exit_flag=%d\n", c->exit_flag.load());
    log_info("bits_per_sample=%d channels=%d sample_rate=%d stream_type=%d\n", out_bits, channels,
             rate, stream_type);
    c->play_size = out_dev == BTSRC ? get_bt_chunk_bytes() : get_play_size(rate, channels, out_bits);
    log_debug("play_size=%d sample_rate=%d is_dsd=%d is_mqa=%d\n", c->play_size.load(), rate,
              is_dsd, c->is_mqa.load());

    std::unique_lock<std::mutex> ring_setup(g_ring_setup_lock, std::defer_lock);
    if (ring_source(playing))
        ring_setup.lock();
    switch (playing) {
    case LOCALPLAYER:
        pcm_ring_reset();
        c->duration_ms = get_local_duration();
        reset_process_bar(c->resume_ms, c->duration_ms, c->resume_ms);
        seek_decoder(c->resume_ms);
        if (start_play_thread() != 0)
            return -1;
        sleep_ms(5);
        start_local_decoder();
        report_play_state(PLAY_STATE_LOCAL_STARTED);
        break;
    case BTSINK:
        pcm_ring_reset();
        if (start_play_thread() != 0)
            return -1;
        break;
    case UAC:
        pcm_ring_reset();
        if (start_play_thread() != 0)
            return -1;
        sleep_ms(5);
        break;
    case DLNA:
        pcm_ring_reset();
        c->duration_ms = get_dlna_duration();
        reset_process_bar(0, c->duration_ms, 0);
        start_play_thread();
        start_dlna_decoder();
        break;
    case AIRPLAY:
        set_player_status(PLAYER_PLAYING);
        break;
    default:
        break; /* YELTO: prepared until the library calls play */
    }
    log_warn("audio_track_create ok!\n");
    return 0;
}

int audio_track_write(const void *buf, int bytes)
{
    player_config_t *c = g_config;
    if (!c)
        return TRACK_WRITE_STOP;
    if (!buf) {
        log_error("buf = NULL\n");
        if (bytes > 0)
            return 0;
    }
    if (c->play_fail) {
        log_error("play fail, skip write pcm data\n");
        return TRACK_WRITE_STOP;
    }
    const int playing = get_playing_mode();
    if (decoder_mode(playing)) {
        if (bytes < 0) {
            log_notice("pcm_length < 0, stop decoder!\n");
            return TRACK_WRITE_STOP;
        }
        if (bytes == 0 && c->is_dsd) {
            int position = get_process_bar_pos_ms();
            int duration = track_duration_ms(playing);
            if (position <= duration)
                return TRACK_WRITE_DROPPED;
            log_notice("position > duration! %d %d, stop decoder\n", position, duration);
            return TRACK_WRITE_STOP;
        }
    } else if (bytes <= 0) {
        if (g_no_audio_count % 200 == 0)
            log_warn(" work mode=%s out_dev=%d, decoder may stop, no audio data!\n",
                     work_mode_name(), get_out_device());
        g_no_audio_count++;
        sleep_ms(50);
    }
    if (get_out_device() == USB_HOST_NULL) {
        sleep_ms(50);
        return 0;
    }
    switch (playing) {
    case LOCALPLAYER:
    case BTSINK:
    case UAC:
    case DLNA:
        if (bytes <= 0)
            return 0;
        return paced_append(buf, bytes);
    case AIRPLAY:
    case YELTO:
        if (bytes <= 0)
            return 0;
        return pcm_block_out(buf, bytes);
    case SPDIF_RX:
    case DMR:
    case DMC:
    case DMS:
        return 0;
    default:
        log_error("Unknown work mode\n");
        return 0;
    }
}

void audio_track_play(void)
{
    if (!g_config)
        return;
    const int mode = get_work_mode();
    std::lock_guard<std::mutex> lock(g_config->track_lock);
    log_debug("enter audio_track_play, mode=%s lock\n", get_work_mode_name(mode));
    report_play_status(PLAY_REPORT_ACTIVE, g_config->out_sample_rate);
    /* A UPnP stream held open for play gets its track now, and one still
     * opening gets it when opened; either starts itself once buffered.
     * Only a paused track is resumed here. */
    if (mode == DLNA) {
        if (!dlna_play_locked() && get_player_done_flag() == 0) {
            resume_decoder();
            player_start(mode);
        }
    } else {
        if (decoder_mode(mode))
            resume_decoder();
        player_start(mode);
    }
    log_debug("exit audio_track_play, mode=%s unlock\n", get_work_mode_name(mode));
}

void audio_track_pause(void)
{
    if (!g_config)
        return;
    const int mode = get_work_mode();
    std::lock_guard<std::mutex> lock(g_config->track_lock);
    log_debug("mode=%s lock\n", get_work_mode_name(mode));
    if (mode != BTSINK)
        report_play_status(PLAY_REPORT_IDLE, g_config->out_sample_rate);
    if (mode == DLNA)
        dlna_pause_locked();
    if (decoder_mode(mode))
        pause_decoder();
    player_pause(mode);
    log_debug("mode=%s unlock\n", get_work_mode_name(mode));
}

void audio_track_stop(void)
{
    if (!g_config)
        return;
    const int mode = get_work_mode();
    std::lock_guard<std::mutex> lock(g_config->track_lock);
    log_debug("enter audio_track_stop, mode=%s lock\n", get_work_mode_name(mode));
    stop_locked(mode);
    log_debug("exit audio_track_stop, mode=%s unlock\n", get_work_mode_name(mode));
}

void audio_track_stop_rewind(void)
{
    audio_track_stop();
    if (!g_config)
        return;
    reset_process_bar(0, g_config->duration_ms, 0);
    comm_send_play_position(0);
    report_play_state(PLAY_STATE_STOPPED);
}

void audio_track_read(void)
{
    if (!g_config)
        return;
    const char *name = work_mode_name();
    std::lock_guard<std::mutex> lock(g_config->track_lock);
    log_debug("mode=%s lock\n", name);
    log_debug("mode=%s unlock\n", name);
}

void stop_mode_playback(int work_mode)
{
    switch (work_mode) {
    case LOCALPLAYER:
    case DLNA:
        release_decoder();
        stop_music_theard();
        break;
    case BTSINK:
    case UAC:
        stop_music_theard();
        break;
    case AIRPLAY:
    case YELTO:
    case MIX:
        set_player_status(PLAYER_STOPPED);
        break;
    default:
        break;
    }
}

int seek_pos(long ms)
{
    player_config_t *c = g_config;
    if (!c)
        return -1;
    std::lock_guard<std::mutex> ring_setup(g_ring_setup_lock);
    const int status = get_player_status();
    if (status != PLAYER_PLAYING && status != PLAYER_PAUSED && status != PLAYER_PREPARING) {
        log_warn("now play_cmd=%d, can't seek_pos %ldms\n", status, ms);
        return -1;
    }
    const int mode = get_work_mode();
    /* Asked before anything is paused or emptied: a source that cannot
     * seek (a server without byte ranges) plays on undisturbed. */
    if (decoder_mode(mode) && !decoder_can_seek()) {
        log_warn("source cannot seek, seek_pos %ldms refused\n", ms);
        return -1;
    }
    player_pause(mode);
    quiesce_ring();
    pcm_ring_reset();
    g_seek_pending = 0;

    const int duration = c->duration_ms;
    const int target = ms < 0 ? 0 : (ms > duration ? duration : static_cast<int>(ms));
    if (status == PLAYER_PAUSED) {
        reset_process_bar(target, duration, target);
        seek_decoder(target);
        return 0;
    }
    if (!c->exit_flag)
        set_player_status(PLAYER_PREPARING);
    reset_process_bar(target, duration, target);
    seek_decoder(target);
    resume_decoder();
    start_process_bar();
    if (target == duration)
        set_player_status(PLAYER_PLAYING);
    return 0;
}

int seek_callback(int ms)
{
    if (!g_config)
        return ms;
    const char *name = work_mode_name();
    decoder_learn_seekable();
    std::lock_guard<std::mutex> lock(g_config->track_lock);
    log_debug("mode=%s lock\n", name);
    log_debug("seek_callback seek_time=%d\n", ms);
    int r = seek_pos(ms);
    log_debug("mode=%s unlock\n", name);
    return r < 0 ? -1 : ms;
}

int check_music_is_playing(int playing_mode)
{
    log_debug("decoder_thread=%d player_thread=%d\n", get_decoder_done_flag(),
              get_player_done_flag());
    log_debug("g_airplay_play_flag=%d, g_yelto_play_flag=%d\n", g_airplay_play_flag.load(),
              g_yelto_play_flag.load());
    const int mode = get_work_mode();
    if (mode == MIX && playing_mode == AIRPLAY) {
        if (g_yelto_play_flag == 1) {
            log_info("YELTO TO AIRPLAY!\n");
            yelto_teardown_output();
        }
        g_yelto_play_flag = 0;
        g_airplay_play_flag = 1;
    } else if (mode == MIX && playing_mode == YELTO) {
        if (g_airplay_play_flag == 1) {
            log_info("AIRPLAY TO YELTO!\n");
            set_airplay_teardown();
        }
        g_airplay_play_flag = 0;
        g_yelto_play_flag = 1;
    } else if (mode == LOCALPLAYER) {
        if (get_decoder_done_flag() == 0) {
            log_error("failed! have other decoder thread! pthread_join\n");
            release_decoder();
            log_debug("decoder pthread_join ok!\n");
        }
        if (get_player_done_flag() == 0)
            log_error("failed! have other play thread! pthread_join\n");
        /* Also a play thread that ended by itself is joined here. */
        join_play_thread();
    }
    return 0;
}

void teardown_network_output(void)
{
    int mode = get_playing_mode();
    if (mode == AIRPLAY)
        set_airplay_teardown();
    else if (mode == YELTO)
        yelto_teardown_output();
}
