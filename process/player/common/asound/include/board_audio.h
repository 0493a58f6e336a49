/*
 * board_audio.h - what belongs to the board's sound driver rather than to
 * the player: the names of its cards, the PCM devices of its outputs, the
 * output multiplexers and their values, and the sample formats its tinyalsa
 * takes. A board with another driver changes this file only.
 */
#ifndef TQ58_BOARD_AUDIO_H
#define TQ58_BOARD_AUDIO_H

#include <tinyalsa/asoundlib.h>

/* /proc/asound files the player reads. */
#define ASOUND_CARDS_FILE "/proc/asound/cards"
#define ASOUND_CARD_DIR_FMT "/proc/asound/card%d"
#define ASOUND_STREAM0_FMT "/proc/asound/card%d/stream0"
/* A second sound card means a USB DAC is plugged in. */
#define ASOUND_SECOND_CARD_DIR "/proc/asound/card1"

/* Texts that mark the cards in /proc/asound/cards. */
#define BOARD_CARD_NAME "tq58 - tq58"
#define USB_DAC_CARD_NAME "USB-Audio"

/* PCM devices on their cards. */
#define BOARD_LOCAL_PCM_DEVICE 0
#define BOARD_I2S3_PCM_DEVICE 3
#define BOARD_SPDIF_PCM_DEVICE 4
#define USB_DAC_PCM_DEVICE 0

/* Output multiplexers: the control routes the output when set to the value. */
#define MIXER_LOCAL_MUX "LO0_MUX"
#define MIXER_LOCAL_MUX_VALUE 9
#define MIXER_SPDIF_MUX "LO2_MUX"
#define MIXER_SPDIF_MUX_VALUE 13
#define MIXER_I2S3_MUX "LO3_MUX"
#define MIXER_I2S3_MUX_VALUE 12
/* The analogue codec's headphone gain. */
#define MIXER_HP_GAIN "ICODEC HPOUTL GAIN"

/* Sample formats of 16-bit, packed 24-bit and 32-bit little-endian samples
 * (the codes 0, 5 and 7 of the board's tinyalsa). */
#define BOARD_FORMAT_S16 PCM_FORMAT_S16_LE
#define BOARD_FORMAT_S24_PACKED PCM_FORMAT_S24_3LE
#define BOARD_FORMAT_S32 PCM_FORMAT_S32_LE

#endif
