/*
 * bt_sink_control.cc - the Bluetooth sink's work below its threads: the
 * stack restarts in sink and source mode, the audio daemon's stream
 * queries, the capture PCM and the capture thread.
 *
 * Every program that gets outside text (a stream path) is started with an
 * argument vector; the stack's fixed command lines run through the shell
 * runner with their box paths quoted.
 */
#include "bt_sink_control.h"

#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "box.h"
#include "bt_clock.h"
#include "bt_sink_internal.h"
#include "run_argv.h"
#include "util.h"
#include "work_mode_ops.h"

namespace {

/* How long one wait of the capture for a period may take before it looks
 * at its stop flag again. */
constexpr int k_capture_wait_ms = 200;
/* The capture's buffer. */
constexpr unsigned int k_capture_buffer_us = 500000;

void run_fixed(const std::string &cmd)
{
    run_system_cmd(cmd.c_str());
}

/* "echo V > rfkill state", the switch's box path quoted. */
void rfkill(int on)
{
    run_fixed(std::string("echo ") + (on ? "1" : "0") + " > " +
              shell_quote(box_path(BT_RFKILL_STATE)));
}

/* Steps 1 to 3 of both restarts: every part of the stack stopped, the
 * radio switched off and on with the System V queues removed between, and
 * the firmware loaded. */
void stop_stack_and_load_firmware(long long settle_ms)
{
    run_fixed("killall -9 zuvo_bluetoothctl");
    run_fixed("killall -9 bluealsa");
    run_fixed("killall -9 bluetoothd");
    run_fixed("killall -9 brcm_patchram_plus");
    rfkill(0);
    remove_sysv_msg_queues();
    rfkill(1);
    argv_start({"brcm_patchram_plus", "--enable_hci", "--no2bytes", "--tosleep", "200000",
                "--baudrate", "3000000", "--patchram", box_path(BT_FIRMWARE_FILE),
                box_path(BT_UART)});
    bt_clock_sleep_ms(settle_ms);
}

void start_bluetoothd()
{
    run_fixed("hciconfig hci0 up");
    run_fixed("hciconfig hci0 piscan");
    argv_start({box_path(BT_DAEMON), "-d", "-n", "--noplugin=sap", "--plugin=a2dp"});
    bt_clock_sleep_ms(3000);
}

int take_first_line(const char *line, void *arg)
{
    auto *out = static_cast<std::string *>(arg);
    *out = line;
    return 1;
}

struct dev_scan {
    bool any_line = false;
    bool found = false;
    char addr[BT_ADDR_LEN + 1] = "";
};

int take_dev_line(const char *line, void *arg)
{
    auto *s = static_cast<dev_scan *>(arg);
    s->any_line = true;
    if (!strstr(line, BT_PCM_DEV_PREFIX))
        return 0;
    /* The first stream line decides: a malformed one names no peer. */
    s->found = bt_parse_pcm_line(line, nullptr, s->addr) == 0;
    return 1;
}

void *sink_read_thread(void *arg)
{
    auto *state = static_cast<bt_sink_state *>(arg);
    prctl(PR_SET_NAME, "sink_read_thread");
    log_info("start sink read thread\n");
    snd_pcm_t *cap = state->capture;
    if (!cap || state->period_frames <= 0) {
        /* Nothing to read from: the link is dropped and taken again. */
        state->link_state = BT_READ_EXIT;
        log_info("sink_read_thread exit\n");
        return nullptr;
    }
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(state->period_frames);
    ssize_t bytes = snd_pcm_frames_to_bytes(cap, static_cast<snd_pcm_sframes_t>(period));
    std::unique_ptr<unsigned char[]> buf(
        bytes > 0 ? new (std::nothrow) unsigned char[static_cast<size_t>(bytes)] : nullptr);
    log_debug("read_buffer size=%ld\n", static_cast<long>(bytes));
    if (!buf) {
        log_error("malloc bt read buffer failed");
        state->link_state = BT_READ_EXIT;
        return nullptr;
    }
    if (snd_pcm_state(cap) == SND_PCM_STATE_PREPARED)
        snd_pcm_start(cap);
    while (state->reading) {
        int w = snd_pcm_wait(cap, k_capture_wait_ms);
        snd_pcm_uframes_t want = period;
        if (w == 0) {
            /* A whole wait without a whole period: the phone paused or
             * ended its stream. What has come goes on now, or the end of
             * the stream would wait in the capture for frames that may
             * never come and be lost with the link. */
            snd_pcm_sframes_t come = snd_pcm_avail(cap);
            if (come <= 0)
                continue;
            want = std::min(period, static_cast<snd_pcm_uframes_t>(come));
        }
        snd_pcm_sframes_t n = w < 0 ? w : snd_pcm_readi(cap, buf.get(), want);
        if (n == -EPIPE || n == -ESTRPIPE) {
            if (snd_pcm_recover(cap, static_cast<int>(n), 1) == 0) {
                if (snd_pcm_state(cap) == SND_PCM_STATE_PREPARED)
                    snd_pcm_start(cap);
                continue;
            }
        }
        if (n < 0) {
            state->link_state = BT_READ_EXIT;
            break;
        }
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        btsink_player_ops *ops = state->ops;
        if (ops && ops->write) {
            std::lock_guard<std::mutex> lock(bt_track_lock());
            ops->write(buf.get(), static_cast<int>(snd_pcm_frames_to_bytes(cap, n)));
        }
    }
    log_info("sink_read_thread exit\n");
    return nullptr;
}

} // namespace

int bt_first_pcm_line(char *line, size_t line_size)
{
    if (!line || line_size == 0)
        return -1;
    std::string first;
    int status = argv_read_lines({"bluealsa-cli", "list-pcms"}, 256, take_first_line, &first);
    snprintf(line, line_size, "%s", first.c_str());
    return status;
}

int bt_query_stream_params(const char *pcm_path, bt_stream_params *p)
{
    if (!p || !bt_pcm_path_valid(pcm_path))
        return -1;
    int status = argv_read_lines(
        {"bluealsa-cli", "info", pcm_path}, 128,
        [](const char *line, void *arg) -> int {
            bt_parse_info_line(line, static_cast<bt_stream_params *>(arg));
            return 0;
        },
        p);
    if (status < 0) {
        log_error("popen %s failed!\n", "bluealsa-cli info");
        return -1;
    }
    return 0;
}

int get_sink_param(bt_sink_state *state, const char *pcm_path)
{
    if (!state)
        return -1;
    bt_stream_params p{state->bits, state->channels, state->rate, state->codec};
    if (bt_query_stream_params(pcm_path, &p) != 0)
        return -1;
    state->bits = p.bits;
    state->channels = p.channels;
    state->rate = p.rate;
    state->codec = p.codec;
    return 0;
}

int get_bt_dev_id(bt_sink_state *state)
{
    if (!state)
        return -1;
    dev_scan scan;
    if (argv_read_lines({"bluealsa-cli", "list-pcms"}, 128, take_dev_line, &scan) < 0) {
        log_error("popen bluealsa-cli list-pcms failed!\n");
        return -1;
    }
    if (!scan.any_line) {
        log_error("No devices found in bluealsa-cli list-pcms!\n");
        return -1;
    }
    if (!scan.found) {
        log_error("No valid device found in bluealsa-cli list-pcms!\n");
        return -1;
    }
    memcpy(state->dev_id, scan.addr, sizeof scan.addr);
    return 0;
}

int init_bt_sink_alsa(bt_sink_state *state)
{
    if (!state)
        return -1;
    if (get_bt_dev_id(state) != 0)
        return -1;
    char name[128];
    snprintf(name, sizeof name, "bluealsa:SRV=org.bluealsa,PROFILE=a2dp,DEV=%s", state->dev_id);
    const char bangs[] = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";
    printf("%s\nblue_dev = %s!!!!!!!!!!!!!!!!!!!!!!!!\n%s", bangs, name, bangs);
    fflush(stdout);
    snd_pcm_t *cap = nullptr;
    if (snd_pcm_open(&cap, name, SND_PCM_STREAM_CAPTURE, 0) < 0) {
        log_error("bt open pcm failed!!!!\n");
        return -1;
    }
    snd_pcm_format_t fmt;
    switch (state->bits) {
    case 16:
        fmt = SND_PCM_FORMAT_S16_LE;
        break;
    case 24:
        fmt = SND_PCM_FORMAT_S24_3LE;
        break;
    case 32:
        fmt = SND_PCM_FORMAT_S32_LE;
        break;
    default:
        fmt = SND_PCM_FORMAT_S8;
        break;
    }
    snd_pcm_hw_params_t *hw = nullptr;
    if (snd_pcm_hw_params_malloc(&hw) < 0) {
        snd_pcm_close(cap);
        return -1;
    }
    bool ok = snd_pcm_hw_params_any(cap, hw) >= 0 &&
              snd_pcm_hw_params_set_access(cap, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
              snd_pcm_hw_params_set_format(cap, hw, fmt) >= 0 &&
              snd_pcm_hw_params_set_channels(cap, hw, static_cast<unsigned>(state->channels)) >= 0 &&
              snd_pcm_hw_params_set_rate(cap, hw, static_cast<unsigned>(state->rate), 0) >= 0;
    if (ok) {
        /* A bounded buffer: a PCM that allows any size (the simulated one)
         * would otherwise get one of gigabytes. */
        unsigned int buffer_us = k_capture_buffer_us;
        snd_pcm_hw_params_set_buffer_time_near(cap, hw, &buffer_us, nullptr);
    }
    log_info("pcmname=%s\n", snd_pcm_name(cap));
    if (!ok || snd_pcm_hw_params(cap, hw) < 0) {
        log_error("snd_pcm_hw_params failed!\r\n");
        snd_pcm_hw_params_free(hw);
        snd_pcm_close(cap);
        return -1;
    }
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_free(hw);
    state->period_frames = static_cast<long>(period);
    state->capture = cap;
    return 0;
}

void close_bt_sink_alsa(bt_sink_state *state)
{
    if (!state || !state->capture)
        return;
    snd_pcm_close(state->capture);
    state->capture = nullptr;
}

int start_sink_read(bt_sink_state *state)
{
    if (!state)
        return -1;
    state->reading = 1;
    if (pthread_create(&state->read_thread, nullptr, sink_read_thread, state) != 0) {
        state->reading = 0;
        state->link_state = BT_READ_EXIT;
        return -1;
    }
    state->read_started = true;
    return 0;
}

void stop_sink_read(bt_sink_state *state)
{
    if (!state)
        return;
    state->reading = 0;
    if (state->read_started) {
        pthread_join(state->read_thread, nullptr);
        state->read_started = false;
    }
}

void bt_restart_sink_stack(void)
{
    stop_stack_and_load_firmware(10000);
    start_bluetoothd();
    argv_start({"bluealsa", "-S", "--device=hci0", "--profile=a2dp-sink", "-p", "hfp-ag",
                "--codec=ldac", "--ldac-abr", "--ldac-quality=standard"});
    bt_clock_sleep_ms(2000);
    argv_start({"zuvo_bluetoothctl"});
    run_fixed("hciconfig hci0 up");
    run_fixed("hciconfig hci0 piscan");
    run_fixed("hciconfig hci0 class 0x200414");
}

void start_bt_source_stack(void)
{
    run_fixed("hciconfig hci0 down");
    stop_stack_and_load_firmware(20000);
    start_bluetoothd();
    argv_start({"bluealsa", "-S", "--device=hci0", "--profile=a2dp-source", "-p", "hfp-ag",
                "--codec=ldac", "--codec=-aac", "--codec=-sbc"});
    bt_clock_sleep_ms(1000);
    argv_start({"zuvo_bluetoothctl"});
    run_fixed("hciconfig hci0 up");
    run_fixed("hciconfig hci0 piscan");
}
