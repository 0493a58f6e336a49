/*
 * bt_pcm_control.cc - the Bluetooth output: finds the connected peer in the
 * audio daemon's stream list, opens the daemon's ALSA PCM for it, sets it
 * up as a plain ALSA playback client does and writes the engine's blocks.
 *
 * Owns the one Bluetooth playback PCM and its parameter objects. Open and
 * set-up run in the track's create step, writes under the PCM output's
 * mutex; the width and rate changes only touch the output's tables and the
 * arming flag, so the format that the open PCM reads is always the one the
 * engine writes.
 */
#include "bt_pcm_control.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bt_parse.h"
#include "pcm_control.h"
#include "run_argv.h"
#include "util.h"
#include "write_pacer.h"

namespace {

constexpr unsigned int k_max_buffer_us = 500000;
constexpr int k_default_chunk_frames = 1024;

std::atomic<int> g_bt_pcm_enabled{0};
/* An open just made that the next set-up configures even when the output
 * was armed only by having nothing open. */
bool g_setup_pending = false;
snd_pcm_t *g_bt_handle = nullptr;
char g_bt_addr[BT_ADDR_LEN + 1] = "";
snd_pcm_hw_params_t *g_hw_params = nullptr;
snd_pcm_sw_params_t *g_sw_params = nullptr;
snd_pcm_format_t g_bt_format = SND_PCM_FORMAT_S16_LE;
unsigned int g_buffer_time = 0;
snd_pcm_uframes_t g_buffer_frames = 0;
unsigned int g_period_time = 0;
snd_pcm_uframes_t g_period_frames = 0;
std::atomic<long> g_chunk_size{k_default_chunk_frames};

/* Off the box the Bluetooth PCM may be a file that keeps no time; with
 * TQ58_PCM_PACE=1 at the open, writes then wait as the daemon's PCM would
 * once a buffer is queued (as the tinyalsa outputs do). */
bool g_pace = false;
pcm_sim::WritePacer g_pacer;

/* The sample format of a width; false for a width the output has none for. */
bool format_of_bits(int bits, snd_pcm_format_t *fmt)
{
    switch (bits) {
    case 16:
        *fmt = SND_PCM_FORMAT_S16_LE;
        return true;
    case 24:
        /* The engine hands 24-bit samples packed in three bytes. */
        *fmt = SND_PCM_FORMAT_S24_3LE;
        return true;
    case 32:
        *fmt = SND_PCM_FORMAT_S32_LE;
        return true;
    default:
        return false;
    }
}

void dump_hw_params(snd_pcm_hw_params_t *hw)
{
    snd_output_t *out = nullptr;
    if (snd_output_stdio_attach(&out, stdout, 0) < 0)
        return;
    snd_pcm_hw_params_dump(hw, out);
    snd_output_close(out);
}

void dump_sw_params(snd_pcm_sw_params_t *sw)
{
    snd_output_t *out = nullptr;
    if (snd_output_stdio_attach(&out, stdout, 0) < 0)
        return;
    snd_pcm_sw_params_dump(sw, out);
    snd_output_close(out);
}

void free_params()
{
    if (g_hw_params)
        snd_pcm_hw_params_free(g_hw_params);
    if (g_sw_params)
        snd_pcm_sw_params_free(g_sw_params);
    g_hw_params = nullptr;
    g_sw_params = nullptr;
}

/* The hardware half of the set-up: 0, or 1 with the failure logged. */
int set_hw_params(snd_pcm_t *h, snd_pcm_hw_params_t *hw, int rate, int bits, int channels)
{
    log_info("snd_pcm_hw_params_any\n");
    if (snd_pcm_hw_params_any(h, hw) < 0) {
        log_error("param set failed!\n");
        return 1;
    }
    log_info("snd_pcm_hw_params_set_access\n");
    if (snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        log_error("set access failed!\n");
        return 1;
    }
    snd_pcm_format_t fmt;
    if (format_of_bits(bits, &fmt))
        g_bt_format = fmt;
    log_info("snd_pcm_hw_params_set_format\n");
    if (snd_pcm_hw_params_set_format(h, hw, g_bt_format) < 0) {
        log_error("set format failed!\n");
        return 1;
    }
    log_info("snd_pcm_hw_params_set_rate\n");
    if (snd_pcm_hw_params_set_rate(h, hw, static_cast<unsigned int>(rate), 0) < 0) {
        log_error("set rate failed!\n");
        return 1;
    }
    log_info("snd_pcm_hw_params_set_channels\n");
    if (snd_pcm_hw_params_set_channels(h, hw, static_cast<unsigned int>(channels)) < 0) {
        log_error("set channel failed!\n");
        return 1;
    }
    if (g_buffer_time == 0 && g_buffer_frames == 0) {
        unsigned int max_us = 0;
        snd_pcm_hw_params_get_buffer_time_max(hw, &max_us, nullptr);
        unsigned int period_us = 0;
        bt_pcm_buffer_plan(max_us, &g_buffer_time, &period_us);
    }
    if (g_period_time == 0 && g_period_frames == 0) {
        if (g_buffer_time > 0)
            g_period_time = g_buffer_time / 4;
        else
            g_period_frames = g_buffer_frames / 4;
    }
    if (g_period_time > 0) {
        if (snd_pcm_hw_params_set_period_time_near(h, hw, &g_period_time, nullptr) < 0) {
            log_error("set period_time failed!\n");
            return 1;
        }
    } else if (snd_pcm_hw_params_set_period_size_near(h, hw, &g_period_frames, nullptr) < 0) {
        log_error("set period_size failed!\n");
        return 1;
    }
    if (g_buffer_time > 0) {
        if (snd_pcm_hw_params_set_buffer_time_near(h, hw, &g_buffer_time, nullptr) < 0) {
            log_error("set buffer_time failed!\n");
            return 1;
        }
    } else if (snd_pcm_hw_params_set_buffer_size_near(h, hw, &g_buffer_frames) < 0) {
        log_error("set buffer_size failed!\n");
        return 1;
    }
    if (snd_pcm_hw_params(h, hw) < 0) {
        log_error("Unable to install hw snd_params!\n");
        dump_hw_params(hw);
        return 1;
    }
    log_info("snd_pcm_hw_params\n");
    return 0;
}

/* The peer scan of get_bt_dev: the first valid stream line wins. */
int take_first_peer(const char *line, void *arg)
{
    return bt_parse_pcm_line(line, nullptr, static_cast<char *>(arg)) == 0;
}

} // namespace

void bt_pcm_buffer_plan(unsigned int max_buffer_us, unsigned int *buffer_us,
                        unsigned int *period_us)
{
    unsigned int b = max_buffer_us < k_max_buffer_us ? max_buffer_us : k_max_buffer_us;
    if (buffer_us)
        *buffer_us = b;
    if (period_us)
        *period_us = b / 4;
}

void set_bt_pcm_enable(int on)
{
    g_bt_pcm_enabled = on ? 1 : 0;
}

int get_bt_dev(char *addr)
{
    if (!addr)
        return -1;
    char found[BT_ADDR_LEN + 1] = "";
    int status = argv_read_lines({"bluealsa-cli", "list-pcms"}, 256, take_first_peer, found);
    if (status < 0) {
        log_error("popen failed: %s\n", strerror(errno));
        return -1;
    }
    if (!found[0]) {
        log_error("No valid device found in bluealsa-cli output.\n");
        return -1;
    }
    memcpy(addr, found, sizeof found);
    return 0;
}

int snd_pcm_open_bt(void)
{
    if (!g_bt_pcm_enabled && g_bt_handle)
        return 0;
    /* One PCM at a time: a new open never leaves the last one behind. */
    bt_pcm_close();
    char addr[BT_ADDR_LEN + 1];
    if (get_bt_dev(addr) != 0) {
        log_error("Failed to get BT device MAC.\n");
        return -1;
    }
    char name[128];
    snprintf(name, sizeof name, "bluealsa:SRV=org.bluealsa,DEV=%s,PROFILE=a2dp", addr);
    log_info("Opening PCM: %s\n", name);
    memcpy(g_bt_addr, addr, sizeof addr);
    snd_pcm_t *h = nullptr;
    int rc = snd_pcm_open(&h, name, SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0)
        return rc;
    g_bt_handle = h;
    g_setup_pending = true;
    g_pace = pcm_sim::pacing_requested();
    g_pacer.configure(0, 0);
    return 0;
}

int set_bt_params(void *, int rate, int bits, int channels)
{
    if (!g_bt_pcm_enabled && !g_setup_pending)
        return 2;
    g_bt_pcm_enabled = 0;
    g_setup_pending = false;
    log_info("set_bt_params\n");
    log_info("sample_rate=%d,bits_per_sample = %d", rate, bits);
    if (!g_bt_handle)
        return 1;
    free_params();
    if (snd_pcm_hw_params_malloc(&g_hw_params) < 0 || snd_pcm_sw_params_malloc(&g_sw_params) < 0) {
        free_params();
        return 1;
    }
    snd_pcm_t *h = g_bt_handle;
    if (set_hw_params(h, g_hw_params, rate, bits, channels) != 0)
        return 1;

    snd_pcm_uframes_t chunk = 0, buffer_size = 0;
    snd_pcm_hw_params_get_period_size(g_hw_params, &chunk, nullptr);
    snd_pcm_hw_params_get_buffer_size(g_hw_params, &buffer_size);
    g_chunk_size = static_cast<long>(chunk);
    unsigned int set_rate = 0;
    snd_pcm_hw_params_get_rate(g_hw_params, &set_rate, nullptr);
    g_pacer.configure(g_pace ? set_rate : 0, buffer_size);
    if (chunk == buffer_size)
        log_error("Can't use period equal to buffer size (%lu == %lu)\n",
                  static_cast<unsigned long>(chunk), static_cast<unsigned long>(buffer_size));
    log_info("chunk_size = %lu,buffer_size = %lu,buffer_frames = %lu,period_frames = %lu\n",
             static_cast<unsigned long>(chunk), static_cast<unsigned long>(buffer_size),
             static_cast<unsigned long>(g_buffer_frames),
             static_cast<unsigned long>(g_period_frames));

    if (snd_pcm_sw_params_current(h, g_sw_params) < 0)
        log_error("Unable to get current sw params.\n");
    if (snd_pcm_sw_params_set_avail_min(h, g_sw_params, chunk) < 0) {
        log_error("set avail_min failed!\n");
        return 1;
    }
    snd_pcm_uframes_t start = buffer_size > 0 ? buffer_size : 1;
    if (snd_pcm_sw_params_set_start_threshold(h, g_sw_params, start) < 0) {
        log_error("set sw params start threshold failed!\n");
        return 1;
    }
    if (snd_pcm_sw_params_set_stop_threshold(h, g_sw_params, buffer_size) < 0) {
        log_error("set sw params stop threshold failed!\n");
        return 1;
    }
    if (snd_pcm_sw_params(h, g_sw_params) < 0) {
        printf("unable to install sw params:");
        dump_sw_params(g_sw_params);
    }
    log_info("buffer_time=%d,buffer_frames=%ld,buffer_size=%ld\n", static_cast<int>(g_buffer_time),
             static_cast<long>(g_buffer_frames), static_cast<long>(buffer_size));
    log_info("period_time=%d,period_frames=%ld,start_threshold=%ld\n",
             static_cast<int>(g_period_time), static_cast<long>(g_period_frames),
             static_cast<long>(start));
    log_info("start_delay=%d,stop_delay=%d,stop_threshold=%ld,chunk_size=%ld\n", 0, 0,
             static_cast<long>(buffer_size), static_cast<long>(chunk));
    log_info("set pcm config okok\n");
    return 2;
}

int bt_pcm_write_frames(const void *buf, int frames)
{
    if (!g_bt_handle)
        return -1;
    if (!buf || frames <= 0)
        return 0;
    snd_pcm_t *h = g_bt_handle;
    snd_pcm_sframes_t n = snd_pcm_writei(h, buf, static_cast<snd_pcm_uframes_t>(frames));
    if (n == -EPIPE || n == -ESTRPIPE) {
        if (snd_pcm_recover(h, static_cast<int>(n), 1) == 0)
            n = snd_pcm_writei(h, buf, static_cast<snd_pcm_uframes_t>(frames));
    }
    if (n > 0 && g_pace)
        g_pacer.after_write(static_cast<uint64_t>(n));
    return static_cast<int>(n);
}

int bt_pcm_write(const void *buf, int bytes)
{
    if (!g_bt_handle)
        return -1;
    if (bytes <= 0)
        return 0;
    snd_pcm_sframes_t frames = snd_pcm_bytes_to_frames(g_bt_handle, bytes);
    return bt_pcm_write_frames(buf, static_cast<int>(frames));
}

int bt_pcm_start(void)
{
    return g_bt_handle ? snd_pcm_start(g_bt_handle) : -1;
}

int bt_pcm_pause(void)
{
    return g_bt_handle ? snd_pcm_pause(g_bt_handle, 1) : -1;
}

void bt_pcm_close(void)
{
    if (g_bt_handle)
        snd_pcm_close(g_bt_handle);
    g_bt_handle = nullptr;
    g_setup_pending = false;
    free_params();
}

int get_bt_chunk_bytes(void)
{
    return static_cast<int>(g_chunk_size.load() * 8);
}

int change_format_set_param(int bits)
{
    snd_pcm_format_t fmt;
    if (!format_of_bits(bits, &fmt)) {
        log_error("set format failed!\n");
        return 1;
    }
    set_btsrc_bits(bits);
    g_bt_format = fmt;
    g_bt_pcm_enabled = 1;
    log_info("snd_pcm_hw_params_set_format\n");
    return 0;
}

int change_rate_set_params(int rate)
{
    if (rate < 8000 || rate > 96000) {
        log_error("set rate failed!\n");
        return 1;
    }
    set_out_dev_sample_array_max(BTSRC, rate);
    g_bt_pcm_enabled = 1;
    log_info("snd_pcm_hw_params_set_rate\n");
    return 0;
}
