/*
 * decoder_info.h - the media record of one track (decoder_info_t), as the
 * decoder session fills it from the decoder library and as the library
 * tables store it. Texts are owned by the record (NUL-terminated, may be
 * null); the record is allocated zeroed by its user, filled by
 * get_audio_mediainfo and released with free_decoder_info (decoder session).
 */
#ifndef TQ58_DECODER_INFO_H
#define TQ58_DECODER_INFO_H

typedef struct decoder_info {
    char *path;   /* the path or URL given */
    char *name;   /* what follows the last "/" of the path */
    char *title;  /* tag texts in UTF-8 */
    char *artist;
    char *album;
    char *genre;
    char *tag5;
    char *tag6;
    int is_dsd;
    int is_cue;
    int is_iso;
    int file_type;       /* file_type code of the path */
    int sample_rate;     /* Hz; DSD: one eighth of the bit rate per channel */
    int bits_per_sample;
    int channels;
    int bit_rate;
    int extra;           /* the library record's value 5 */
    int offset;          /* start of a CUE track; 0 otherwise */
    int duration;        /* seconds */
    int disc;
    int track;
} decoder_info_t;

#endif
