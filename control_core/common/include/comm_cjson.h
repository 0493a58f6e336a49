/*
 * comm_cjson.h - the JSON bodies of the phone link's replies.
 *
 * One builder per kind of page or state record. Each prints compact JSON
 * (members in the order listed below, no whitespace; numbers as integers,
 * flags as true/false) into a new text that it stores in *json in every case
 * (null only when memory runs out); the caller frees it with free_and_null.
 * The key names, their order and their types are the wire format the phone
 * application reads.
 *
 * `type` is the header class of the reply that will carry the body; its body
 * limit is get_cmd_max_len(type) (948 for class 0, 8192 for classes 1 and
 * 2, -1 otherwise). List builders add items one at a time and drop the first
 * item that would take the printed array past the limit, together with every
 * later one; a class without a limit gives "[]". Object builders return the
 * text's length, or -1 when it is over the limit (the text is stored all the
 * same; generate_command refuses it).
 *
 * A null text becomes a missing key, or the default named at the builder.
 */
#ifndef TQ58_COMM_CJSON_H
#define TQ58_COMM_CJSON_H

#include <cJSON.h>

#include "link_items.h"

/* One entry of a file page. */
typedef struct link_file_item {
    int track;
    char *path;
    char *name;
    int is_dir;
    int is_cue;
    int is_sacd;
    int is_m3u;
} link_file_item_t;

/* The resume point offered to the phone. */
typedef struct link_memory_play_item {
    int memory_play;
    int memory_type;
    char *song_name;
} link_memory_play_item_t;

/* The device settings page. */
typedef struct link_device_settings {
    int memory_play;
    int memory_type;
    int gapless_play;
    int folder_jump;
    int replay_gain;
    int usb_audio;
    int play_mode;
    int max_volume;
    int current_volume;
} link_device_settings_t;

/* The song now playing. */
typedef struct link_playing_song {
    int id;
    int duration;
    int sample_rate;
    int encoding_rate;
    int bit_rate;
    int track;
    char *channel;
    char *name;
    char *path;
    char *artist;
    char *album;
    char *style;
    int is_cue;
    int is_sacd;
    char *mimetype;
} link_playing_song_t;

/* One band of the parametric equaliser. */
typedef struct link_peq_band {
    int filter_type;
    int frequency;
    int position;
    float gain;
    float q_value;
} link_peq_band_t;

/* ---- list builders: *json receives an array ---------------------------- */

/* [{"id":N,"title":S,"artist":S}...]; "title" and "artist" left out when
 * null. In class 1 at most 6 items. The number of items in the array. */
int cjson_pack_song_list(int type, const link_song_item_t *rows, char **json, int count);

/* [{"count":N,"name":S}...] from rows[start] on; a null name is written as
 * "unknown_artist", "unknown_album" or "unknown_style". 0. */
int cjson_pack_artist_list(int type, const link_group_item_t *rows, char **json, int count,
                           int start);
int cjson_pack_album_list(int type, const link_group_item_t *rows, char **json, int count,
                          int start);
int cjson_pack_style_list(int type, const link_group_item_t *rows, char **json, int count,
                          int start);

/* [{"id":N,"songId":N,"songPath":S,"songName":S,"artistName":S,"isCue":B,
 *   "track":N,"isSacd":B}...]; null texts written as "". 0. */
int cjson_pack_playlist_song_list(int type, const link_playlist_song_item_t *rows, char **json,
                                  int count);

/* [{"songId":N,"flag":N,"itemInfo":S(artist),"itemName":S(title)}...];
 * texts left out when null. 0. */
int cjson_pack_queue_items(int type, const link_queue_item_t *rows, char **json, int count);

/* [{"id":N,"fileName":S,"filePath":S,"isCue":B,"isDir":B,"isM3u":B,
 *   "isSacd":B,"track":N}...] from entries[start] on, "id" being the entry's
 * position counted from 1; texts left out when null. In class 1 at most 6
 * items ("local ui has get 6 songs" on standard output). The number of
 * items in the array. */
int cjson_pack_folder_list(int type, const file_data_t *entries, char **json, int count,
                           int start);

/* [{"fileName":S,"filePath":S,"isCue":B,"isDir":B,"isM3u":B,"isSacd":B,
 *   "track":N}...]; texts left out when null. 0. */
int cjson_pack_file_list(int type, const link_file_item_t *rows, char **json, int count);

/* [{"memory_play":N,"memory_type":N,"song_name":S}...]; the name left out
 * when null. 0. */
int cjson_pack_memory_play(int type, const link_memory_play_item_t *rows, char **json, int count);

/* [{"filterType":N,"frequency":N,"position":N,"gain":S,"qValue":S}...], the
 * two floats as "%.1f" texts of at most 9 characters; no limit. The count
 * (0 when not positive). */
int cjson_pack_peq(const link_peq_band_t *rows, char **json, int count);

/* ---- object builders: *json receives an object ------------------------- */

/* {"currentVolume":N,"folderJump":B,"gaplessPlay":B,"maxVolume":N,
 *  "memoryPlay":B,"memoryType":N,"playMode":N,"replayGain":N,"usbAudio":N} */
int cjson_pack_device_settings(int type, const link_device_settings_t *settings, char **json);

/* {"curlistlength":N,"songposition":N} */
int cjson_pack_queue_position(int type, char **json, int list_len, int position);

/* {"song":{"id":N,"song_name":S,"song_duration_time":N,"song_file_path":S,
 *          "song_sample_rate":N,"song_encoding_rate":N,"song_bit_rate":N,
 *          "song_artist_name":S,"song_album_name":S,"song_style_name":S,
 *          "song_track":N,"song_channel":S,"is_sacd":B,"is_cue":B,
 *          "song_mimetype":S},
 *  "love":B,"playerflag":N,"state":N}; texts left out when null. */
int cjson_pack_playing_song(int type, const link_playing_song_t *song, char **json, int love,
                            int player_flag, int state);

/* ---- single items -------------------------------------------------------- */

/* Appends the entry's object (the folder page's keys without "id") to the
 * array; when the printed array is then longer than limit the object is
 * removed again and the result is 1, else 0 (-1 without an array). */
int cjson_add_file_item(cJSON *array, const file_data_t *entry, int limit);

/* Lengths of one item's object text as the file, group and song pages print
 * it (null texts left out). */
int cjson_file_item_len(const link_file_item_t *item);
int cjson_group_item_len(int count, const char *name);
int cjson_song_item_len(int id, const char *title, const char *artist);

#endif
