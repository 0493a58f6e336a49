/*
 * bt_parse.h - reading what the Bluetooth stack's tools print: the address
 * check shared by every Bluetooth part of the player, the stream paths of
 * "bluealsa-cli list-pcms", the lines of "bluealsa-cli info" and the device
 * lines of "bluetoothctl". All of it is outside text: nothing here trusts a
 * line to be well formed, and what passes a check is safe to hand to a
 * command as one argument or to put into a PCM name.
 */
#ifndef TQ58_BT_PARSE_H
#define TQ58_BT_PARSE_H

#include <cstddef>

#define BT_ADDR_LEN 17          /* "11:22:33:44:55:66" */
#define BT_PCM_PATH_MAX 127     /* longest stream path taken */
#define BT_PCM_PATH_PREFIX "/org/bluealsa/"
#define BT_PCM_DEV_PREFIX "/org/bluealsa/hci0/dev_"

/* Codec codes of a stream. */
enum bt_codec_e {
    BT_CODEC_OTHER = 0,
    BT_CODEC_AAC = 1,
    BT_CODEC_SBC = 2,
    BT_CODEC_APTX = 3,
    BT_CODEC_APTX_HD = 5,
    BT_CODEC_LDAC = 9,
};

/* 1 when addr is six two-digit upper-case hexadecimal groups joined by ":"
 * (17 characters), else 0. */
int bt_addr_valid(const char *addr);

/* 1 when path is "/org/bluealsa/" followed only by letters, digits, "_"
 * and "/", at most BT_PCM_PATH_MAX characters in all, else 0. */
int bt_pcm_path_valid(const char *path);

/* One line of "bluealsa-cli list-pcms": blanks around it are dropped; the
 * rest must be a stream path that names a peer as
 * "/org/bluealsa/hci0/dev_XX_XX_XX_XX_XX_XX/...". Fills path (when given,
 * BT_PCM_PATH_MAX + 1 bytes) and addr (when given, BT_ADDR_LEN + 1 bytes,
 * with ":" separators): 0, or -1 when the line is no such stream (nothing
 * written). */
int bt_parse_pcm_line(const char *line, char *path, char *addr);

/* Stream parameters from "bluealsa-cli info PATH". */
typedef struct bt_stream_params {
    int bits;     /* "Format: S16_LE" */
    int channels; /* "Channels: 2" */
    int rate;     /* "Sampling: 44100 Hz" */
    int codec;    /* "Selected codec: SBC", by bt_codec_e */
} bt_stream_params;

/* Takes what one info line gives into p (other fields untouched): 1 when
 * the line gave a value, 0 when it gave none. Widths other than 8, 16, 24
 * and 32, channel counts outside 1..8 and rates outside 1..768000 are not
 * taken. */
int bt_parse_info_line(const char *line, bt_stream_params *p);

/* The codec code of a codec name ("AAC", "SBC", "aptX", "aptX-HD",
 * "LDAC"); 0 for any other. */
int bt_codec_code(const char *name);

/* One device line of "bluetoothctl devices" ("Device ADDR NAME"): a first
 * word, a valid address, then a non-empty name (blanks before it skipped,
 * cut to name_size - 1 bytes). 0 with addr (BT_ADDR_LEN + 1 bytes) and name
 * filled, or -1 (nothing written). */
int bt_parse_device_line(const char *line, char *addr, char *name, size_t name_size);

/* One line of "bluetoothctl info ADDR" against a key ("Connected",
 * "Paired"): 1 when the line is "KEY: yes" (blanks before it allowed), 0
 * when it is that key with another value, -1 when it is another line. */
int bt_parse_info_flag(const char *line, const char *key);

#endif
