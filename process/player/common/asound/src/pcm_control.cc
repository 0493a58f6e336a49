/*
 * pcm_control.cc - the PCM output record g_pcm_device: the width tables,
 * the output width and conversion for a track, the configuration check
 * against the device's limits, and open, write, read and close of the
 * selected device under the record's mutex.
 */
#include "pcm_control.h"

#include <cstdio>
#include <new>

#include "board_audio.h"
#include "bt_pcm_control.h"
#include "util.h"

pcm_device_t *g_pcm_device = nullptr;

namespace {

/* Widths each device takes (16, packed 24, 32). USB_HOST is filled from the
 * connected DAC's description. */
int g_local_bits[OUT_BITS_NUM] = {1, 1, 1};
int g_btsrc_bits[OUT_BITS_NUM] = {1, 0, 0};
int g_usb_bits[OUT_BITS_NUM] = {0, 0, 0};
int g_spdif_bits[OUT_BITS_NUM] = {1, 1, 0};
int g_i2s3_bits[OUT_BITS_NUM] = {1, 1, 1};

const char *const k_out_dev_names[OUT_DEV_NUM] = {
    "NO_OUT_DEV", "LOCAL_ANALOG", "BTSRC", "USB_HOST",
    "SPDIF_TX",   "NO_DEFINED",   "I2S3_OUT", "USB_HOST_NULL",
};

bool is_tinyalsa_dev(int dev)
{
    return dev == LOCAL_ANALOG || dev == USB_HOST || dev == SPDIF_TX || dev == I2S3_OUT;
}

bool valid_dev(int dev)
{
    return dev >= 0 && dev < OUT_DEV_NUM;
}

/* Frames of one period: 40 ms of the rates the box plays; I2S3 takes longer
 * periods at 44.1 and 88.2 kHz. 0 for any other rate. */
unsigned int period_frames(int rate, int out_dev)
{
    switch (rate) {
    case 44100:
    case 88200:
        return out_dev == I2S3_OUT ? 7056 : static_cast<unsigned int>(rate / 25);
    case 48000:
    case 96000:
    case 176400:
    case 192000:
    case 352800:
    case 384000:
    case 705600:
    case 768000:
        return static_cast<unsigned int>(rate / 25);
    default:
        return 0;
    }
}

pcm_format format_of_bits(int bits)
{
    switch (bits) {
    case 16:
        return BOARD_FORMAT_S16;
    case 24:
        return BOARD_FORMAT_S24_PACKED;
    case 32:
        return BOARD_FORMAT_S32;
    default:
        return static_cast<pcm_format>(0);
    }
}

/* The open half, with the mutex held: 0 or -1. */
int open_selected_locked()
{
    pcm_device_t *d = g_pcm_device;
    int mode = d->out_mode.load();
    if (mode != 0) {
        log_error("Invalid out mode %d\n", mode);
        return 0;
    }
    int dev = d->out_dev.load();
    if (is_tinyalsa_dev(dev)) {
        pcm_dev_slot &slot = d->dev[dev];
        if (!slot.opened) {
            struct pcm *p = pcm_open(static_cast<unsigned>(slot.card),
                                     static_cast<unsigned>(slot.device), PCM_OUT, &d->config);
            if (!p || !pcm_is_ready(p)) {
                log_error("Unable to open PCM device %u (%s)\n",
                          static_cast<unsigned>(slot.device), p ? pcm_get_error(p) : "no memory");
                if (p)
                    pcm_close(p);
                return -1;
            }
            slot.pcm = p;
            slot.opened = 1;
        }
    }
    log_info("OK\n");
    return 0;
}

} // namespace

const char *get_out_dev_name(int out_dev)
{
    return valid_dev(out_dev) ? k_out_dev_names[out_dev] : "UNKNOWN";
}

/* ---- life ------------------------------------------------------------------ */

int init_pcm_device(void)
{
    auto *d = new (std::nothrow) pcm_device_t();
    if (!d) {
        log_error("init_pcm_device calloc failed\n");
        return -1;
    }
    for (pcm_dev_slot &s : d->dev) {
        s.card = 0;
        s.device = 0;
        s.opened = 0;
        s.max_rate = 0;
        s.min_rate = 0;
        s.pcm = nullptr;
        s.bits = nullptr;
    }
    d->config = pcm_config{};
    d->out_mode = 0;
    d->out_dev = USB_HOST_NULL;
    g_pcm_device = d;
    bind_out_dev_bits_tables();
    return 0;
}

void uninit_pcm_device(void)
{
    if (!g_pcm_device)
        return;
    for (pcm_dev_slot &s : g_pcm_device->dev)
        if (s.pcm)
            pcm_close(s.pcm);
    delete g_pcm_device;
    g_pcm_device = nullptr;
}

void bind_out_dev_bits_tables(void)
{
    if (!g_pcm_device)
        return;
    g_pcm_device->dev[LOCAL_ANALOG].bits = g_local_bits;
    g_pcm_device->dev[BTSRC].bits = g_btsrc_bits;
    g_pcm_device->dev[USB_HOST].bits = g_usb_bits;
    g_pcm_device->dev[SPDIF_TX].bits = g_spdif_bits;
    g_pcm_device->dev[I2S3_OUT].bits = g_i2s3_bits;
}

/* ---- rate limits --------------------------------------------------------------- */

int get_out_dev_max_sample(void)
{
    if (!g_pcm_device)
        return 0;
    int dev = g_pcm_device->out_dev.load();
    return valid_dev(dev) ? g_pcm_device->dev[dev].max_rate.load() : 0;
}

int get_out_dev_min_sample(void)
{
    if (!g_pcm_device)
        return 0;
    int dev = g_pcm_device->out_dev.load();
    return valid_dev(dev) ? g_pcm_device->dev[dev].min_rate.load() : 0;
}

void set_out_dev_sample_array_max(int out_dev, int rate)
{
    if (!g_pcm_device || !valid_dev(out_dev)) {
        log_error("invalid out_dev %d for max rate %d\n", out_dev, rate);
        return;
    }
    g_pcm_device->dev[out_dev].max_rate = rate;
}

void set_out_dev_sample_array_min(int out_dev, int rate)
{
    if (!g_pcm_device || !valid_dev(out_dev)) {
        log_error("invalid out_dev %d for min rate %d\n", out_dev, rate);
        return;
    }
    g_pcm_device->dev[out_dev].min_rate = rate;
}

int set_btsrc_bits(int bits)
{
    if (bits != 16 && bits != 24 && bits != 32)
        return -1;
    g_btsrc_bits[OUT_BITS_16] = bits == 16;
    g_btsrc_bits[OUT_BITS_24] = bits == 24;
    g_btsrc_bits[OUT_BITS_32] = bits == 32;
    return 0;
}

/* ---- format ------------------------------------------------------------------------ */

int update_pcm_out_stream_bits(int src_bits, int *out_bits, int *stream_type)
{
    int dev = g_pcm_device ? g_pcm_device->out_dev.load() : NO_OUT_DEV;
    const int *bits = (g_pcm_device && valid_dev(dev)) ? g_pcm_device->dev[dev].bits : nullptr;
    bool t16 = bits && bits[OUT_BITS_16];
    bool t24 = bits && bits[OUT_BITS_24];
    bool t32 = bits && bits[OUT_BITS_32];
    int out = 0, type = STREAM_NONE;

    if (src_bits != 16 && src_bits != 24 && src_bits != 32) {
        if (!(t16 && t24 && t32)) {
            log_error("invalid bits %d\n", src_bits);
            return -1;
        }
        out = src_bits;
    } else if ((src_bits == 16 && t16) || (src_bits == 24 && t24) || (src_bits == 32 && t32)) {
        out = src_bits;
    } else if (!t16 && !t24 && !t32) {
        log_error("invalid bit_type %d, src_bits=%d\n", 0, src_bits);
        return -1;
    } else if (src_bits == 16) {
        /* Widen: to 24 bits when the device has them but not 32. */
        if (t24 && !t32) {
            out = 24;
            type = STREAM_16_TO_24;
        } else {
            out = 32;
            type = STREAM_16_TO_32;
        }
    } else if (src_bits == 24) {
        if (t32) {
            out = 32;
            type = STREAM_24_TO_32;
        } else {
            out = 16;
            type = STREAM_24_TO_16;
        }
    } else {
        if (t24) {
            out = 24;
            type = STREAM_32_TO_24;
        } else {
            out = 16;
            type = STREAM_32_TO_16;
        }
    }
    if (out_bits)
        *out_bits = out;
    if (stream_type)
        *stream_type = type;
    return 0;
}

int pcm_param_in_range(struct pcm_params *params, enum pcm_param param, int value,
                       const char *name, const char *unit)
{
    unsigned int v = static_cast<unsigned int>(value);
    unsigned int min = pcm_params_get_min(params, param);
    if (v < min) {
        fprintf(stderr, "%s is %u%s, device only supports >= %u%s\n", name, v, unit, min, unit);
        return 0;
    }
    unsigned int max = pcm_params_get_max(params, param);
    if (v > max) {
        fprintf(stderr, "%s is %u%s, device only supports <= %u%s\n", name, v, unit, max, unit);
        return 0;
    }
    return 1;
}

int pcm_config_supported(int card, int device, int channels, int rate, int bits,
                         int period_size, int period_count)
{
    struct pcm_params *params = pcm_params_get(static_cast<unsigned>(card),
                                               static_cast<unsigned>(device), PCM_OUT);
    if (!params) {
        fprintf(stderr, "Unable to open PCM device %u.\n", static_cast<unsigned>(device));
        return -1;
    }
    int ok = pcm_param_in_range(params, PCM_PARAM_RATE, rate, "Sample rate", "Hz") &&
             pcm_param_in_range(params, PCM_PARAM_CHANNELS, channels, "Sample", " channels") &&
             pcm_param_in_range(params, PCM_PARAM_SAMPLE_BITS, bits, "Bitrate", " bits") &&
             pcm_param_in_range(params, PCM_PARAM_PERIOD_SIZE, period_size, "Period size", "Hz") &&
             pcm_param_in_range(params, PCM_PARAM_PERIODS, period_count, "Period count", "Hz");
    pcm_params_free(params);
    return ok ? 1 : 0;
}

int set_pcm_config(void *ctx, int rate, int bits, int channels)
{
    (void)channels; /* the device always gets two channels; mono is spread first */
    if (!g_pcm_device)
        return -1;
    pcm_device_t *d = g_pcm_device;
    int dev = d->out_dev.load();
    pcm_config c{};
    c.format = format_of_bits(bits);
    c.period_size = period_frames(rate, dev);
    c.channels = 2;
    c.period_count = 2;
    c.rate = static_cast<unsigned int>(rate);
    c.start_threshold = 0;
    c.stop_threshold = 0x7fffffff;
    c.silence_threshold = 0;
    d->config = c;

    switch (dev) {
    case LOCAL_ANALOG:
    case USB_HOST:
    case SPDIF_TX:
    case I2S3_OUT: {
        /* I2S3 shares the S/PDIF interface's limits. */
        const pcm_dev_slot &slot = d->dev[dev == I2S3_OUT ? SPDIF_TX : dev];
        return pcm_config_supported(slot.card, slot.device, static_cast<int>(c.channels), rate,
                                    bits, static_cast<int>(c.period_size),
                                    static_cast<int>(c.period_count));
    }
    case BTSRC:
        if (snd_pcm_open_bt() >= 0) {
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                d->dev[BTSRC].opened = 1;
            }
            set_bt_params(ctx, rate, bits, static_cast<int>(c.channels));
        } else {
            log_error("bt open failed!!!!\n");
        }
        return 1;
    default:
        return 0;
    }
}

int player_pcm_open(void)
{
    if (!g_pcm_device)
        return -1;
    std::lock_guard<std::mutex> lock(g_pcm_device->mutex);
    return open_selected_locked();
}

int pcm_device_config(void *ctx, int rate, int bits, int channels)
{
    if (set_pcm_config(ctx, rate, bits, channels) < 1) {
        log_error("error config pcm params\n");
        return -1;
    }
    if (player_pcm_open() < 0) {
        log_error("error player_pcm_open\n");
        return -1;
    }
    return 0;
}

/* ---- block I/O ------------------------------------------------------------------- */

int player_pcm_write(const void *buf, int bytes)
{
    if (!g_pcm_device || bytes < 0)
        return -1;
    pcm_device_t *d = g_pcm_device;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->out_mode.load() != 0)
        return -1;
    int dev = d->out_dev.load();
    if (is_tinyalsa_dev(dev)) {
        pcm_dev_slot &slot = d->dev[dev];
        if (!slot.opened)
            return -1;
        return pcm_write(slot.pcm, buf, static_cast<unsigned int>(bytes));
    }
    if (dev == BTSRC)
        return d->dev[BTSRC].opened ? bt_pcm_write(buf, bytes) : -1;
    return 0;
}

int player_pcm_read(void *buf, int bytes)
{
    if (!g_pcm_device || bytes < 0)
        return -1;
    pcm_device_t *d = g_pcm_device;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->out_mode.load() != 0)
        return -1;
    int dev = d->out_dev.load();
    if (is_tinyalsa_dev(dev)) {
        pcm_dev_slot &slot = d->dev[dev];
        if (!slot.opened)
            return -1;
        return pcm_read(slot.pcm, buf, static_cast<unsigned int>(bytes));
    }
    return 0;
}

void player_pcm_close(void)
{
    if (!g_pcm_device)
        return;
    pcm_device_t *d = g_pcm_device;
    int dev = d->out_dev.load();
    log_debug("try to close pcm dev, out_dev=%s\n", get_out_dev_name(dev));
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->out_mode.load() == 0 && is_tinyalsa_dev(dev)) {
            pcm_dev_slot &slot = d->dev[dev];
            if (slot.opened) {
                slot.opened = 0;
                pcm_close(slot.pcm);
                slot.pcm = nullptr;
            }
        }
    }
    log_debug("end of close pcm dev, out_dev=%s\n", get_out_dev_name(dev));
}

char *remove_spaces(char *text)
{
    if (!text)
        return text;
    char *w = text;
    for (const char *r = text; *r; r++)
        if (*r != ' ' && *r != '\t')
            *w++ = *r;
    *w = '\0';
    return text;
}
