/*
 * audio_router_manager.cc - selection of the output device: where each
 * output lives among the ALSA cards (/proc/asound), what a USB DAC takes
 * (its stream description), and the board's output multiplexers, set
 * through the card's mixer.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "board_audio.h"
#include "box.h"
#include "pcm_control.h"
#include "util.h"

namespace {

struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

/* Lines of /proc/asound/cards are read in pieces of at most 127 characters. */
constexpr int k_line_size = 128;
/* A DAC's rate list: at most this many values are read. */
constexpr int k_max_rates = 20;

/* The card whose entry line names the text: its number, -1 when none, -2
 * when the card list cannot be read. Each card has two lines; only the first
 * (" 0 [tq58 ]: tq58 - tq58") is looked at. */
int find_card(const char *text)
{
    std::string path = box_path(ASOUND_CARDS_FILE);
    File f(fopen(path.c_str(), "r"));
    if (!f) {
        log_error("open %s failed!!!!\n", ASOUND_CARDS_FILE);
        return -2;
    }
    char line[k_line_size];
    for (int n = 0; fgets(line, sizeof line, f.get()); n++) {
        if (n % 2 != 0 || !strstr(line, text))
            continue;
        char *end = nullptr;
        long card = strtol(line, &end, 10);
        if (end == line || card < 0)
            continue;
        return static_cast<int>(card);
    }
    return -1;
}

/* Card search for one output: 0, or -1. */
int lookup(pcm_dev_slot *slot, const char *card_text, int device, const char *label)
{
    int card = find_card(card_text);
    if (card < 0)
        return -1;
    slot->card = card;
    slot->device = device;
    log_info("%s hw:%d,%d\n", label, slot->card, slot->device);
    return 0;
}

/* The widths a USB DAC takes, from the "Format" lines of its description. */
void read_usb_widths(int card, int *bits)
{
    bits[OUT_BITS_16] = bits[OUT_BITS_24] = bits[OUT_BITS_32] = 0;
    char rel[64];
    snprintf(rel, sizeof rel, ASOUND_STREAM0_FMT, card);
    File f(fopen(box_path(rel).c_str(), "r"));
    if (f) {
        char line[256];
        while (fgets(line, sizeof line, f.get())) {
            if (!strstr(line, "Format"))
                continue;
            if (strstr(line, "S16_LE"))
                bits[OUT_BITS_16] = 1;
            if (strstr(line, "S24_3LE"))
                bits[OUT_BITS_24] = 1;
            if (strstr(line, "S32_LE"))
                bits[OUT_BITS_32] = 1;
        }
    }
    log_info("dev format 16=%d 24=%d 32=%d\n", bits[OUT_BITS_16], bits[OUT_BITS_24],
             bits[OUT_BITS_32]);
}

/* The rate limits of a USB DAC from the first "Rates" line of its
 * description ("Rates: 44100, 48000, 96000"); a continuous range
 * ("8000 - 192000") reads as its first value. */
void read_usb_rates(int card, pcm_dev_slot *slot)
{
    char rel[64];
    snprintf(rel, sizeof rel, ASOUND_STREAM0_FMT, card);
    File f(fopen(box_path(rel).c_str(), "r"));
    if (!f)
        return;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof line, f.get()))
        if (strstr(line, "Rates")) {
            found = true;
            break;
        }
    if (!found)
        return;
    remove_spaces(line);
    const char *colon = strchr(line, ':');
    if (!colon)
        return;
    char parts[k_max_rates][SPLIT_FIELD_LEN];
    int count = 0;
    split_str_by_char(colon + 1, ',', parts, k_max_rates, &count);
    int max_rate = 32000, min_rate = 768000;
    for (int i = 0; i < count; i++) {
        int rate = atoi(parts[i]);
        if (rate > max_rate)
            max_rate = rate;
        if (rate < min_rate)
            min_rate = rate;
    }
    slot->max_rate = max_rate;
    slot->min_rate = min_rate;
    log_info("max_rate = %d, min_rate = %d\n", max_rate, min_rate);
}

} // namespace

int get_usb_pcm_device(pcm_dev_slot *slot)
{
    if (!slot) {
        log_error("get usb_audio info failed!\n");
        return -1;
    }
    if (lookup(slot, USB_DAC_CARD_NAME, USB_DAC_PCM_DEVICE, "usb_audio") < 0)
        return -1;
    /* The width table of the USB output, whatever slot was passed. */
    if (g_pcm_device && g_pcm_device->dev[USB_HOST].bits)
        read_usb_widths(slot->card, g_pcm_device->dev[USB_HOST].bits);
    else if (slot->bits)
        read_usb_widths(slot->card, slot->bits);
    read_usb_rates(slot->card, slot);
    return 0;
}

int get_spdif_pcm_device(pcm_dev_slot *slot)
{
    if (!slot) {
        log_error("get spdif info failed!\n");
        return -1;
    }
    return lookup(slot, BOARD_CARD_NAME, BOARD_SPDIF_PCM_DEVICE, "spdif");
}

int get_i2s3_pcm_device(pcm_dev_slot *slot)
{
    if (!slot) {
        log_error("get spdif info failed!\n");
        return -1;
    }
    return lookup(slot, BOARD_CARD_NAME, BOARD_I2S3_PCM_DEVICE, "I2S3");
}

int get_local_pcm_device(pcm_dev_slot *slot)
{
    if (!slot) {
        log_error("get local info failed!\n");
        return -1;
    }
    return lookup(slot, BOARD_CARD_NAME, BOARD_LOCAL_PCM_DEVICE, "local");
}

int mixer_set_dma(struct mixer *mixer, const char *name, int value)
{
    struct mixer_ctl *ctl = mixer_get_ctl_by_name(mixer, name);
    if (!ctl) {
        log_error("mixer_get_ctl_by_name failed!\n");
        return -1;
    }
    if (mixer_ctl_set_value(ctl, 0, value) < 0) {
        log_error("mixer_ctl_set_value %s failed!\n", name);
        return -1;
    }
    log_debug("OK\n");
    return 0;
}

int mixer_set_volume(struct mixer *mixer, int value)
{
    return mixer_set_dma(mixer, MIXER_HP_GAIN, value);
}

int init_dma(int card, const char *name, int value)
{
    struct mixer *mixer = mixer_open(static_cast<unsigned>(card));
    if (!mixer) {
        log_error("mixer_open failed!\n");
        return -1;
    }
    mixer_set_dma(mixer, name, value);
    mixer_close(mixer);
    return 0;
}

int get_out_device(void)
{
    return g_pcm_device ? g_pcm_device->out_dev.load() : USB_HOST_NULL;
}

int set_out_device(int out_mode, int out_dev)
{
    if (!g_pcm_device)
        return -1;
    if (out_mode != 0) {
        log_error("invalid out_mode %d, out_dev %d\n", out_mode, out_dev);
        return -1;
    }
    pcm_device_t *d = g_pcm_device;
    d->out_mode = 0;
    switch (out_dev) {
    case LOCAL_ANALOG:
        init_dma(d->dev[LOCAL_ANALOG].card, MIXER_LOCAL_MUX, MIXER_LOCAL_MUX_VALUE);
        d->out_dev = LOCAL_ANALOG;
        break;
    case BTSRC:
        d->out_dev = BTSRC;
        break;
    case USB_HOST:
        if (access(box_path(ASOUND_SECOND_CARD_DIR).c_str(), F_OK) != 0) {
            log_info("set out device USB_HOST_NULL!\n");
            d->out_dev = USB_HOST_NULL;
        } else if (get_usb_pcm_device(&d->dev[USB_HOST]) == 0) {
            log_info("set out device USB_HOST!\n");
            d->out_dev = USB_HOST;
        }
        break;
    case SPDIF_TX:
        if (get_spdif_pcm_device(&d->dev[SPDIF_TX]) == 0) {
            log_info("set out device SPDIF_TX!\n");
            d->out_dev = SPDIF_TX;
            init_dma(d->dev[SPDIF_TX].card, MIXER_SPDIF_MUX, MIXER_SPDIF_MUX_VALUE);
        }
        break;
    case I2S3_OUT:
        if (get_i2s3_pcm_device(&d->dev[I2S3_OUT]) == 0) {
            log_info("set out device I2S3_OUT!\n");
            d->out_dev = I2S3_OUT;
            init_dma(d->dev[I2S3_OUT].card, MIXER_I2S3_MUX, MIXER_I2S3_MUX_VALUE);
        }
        break;
    case USB_HOST_NULL:
        d->out_dev = USB_HOST_NULL;
        break;
    default: /* NO_OUT_DEV, NO_DEFINED and codes outside the table */
        d->out_dev = NO_OUT_DEV;
        break;
    }
    return d->out_dev.load();
}
