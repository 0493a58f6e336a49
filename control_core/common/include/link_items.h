/*
 * link_items.h - the plain item records that the library pages and the
 * folder lister fill and the phone link's JSON bodies read. Declared once
 * here so that producers and readers share one layout.
 *
 * Every text is a separate allocation owned by the record's holder (null
 * where there is none); the holder releases the texts with free_and_null.
 */
#ifndef TQ58_LINK_ITEMS_H
#define TQ58_LINK_ITEMS_H

#include <stdint.h>

/* One song of a song page. */
typedef struct link_song_item {
    int id;         /* SONG.ID */
    char *title;    /* the title, or the file name when the song has none */
    char *artist;
} link_song_item_t;

/* One artist, album or genre with its number of songs. */
typedef struct link_group_item {
    int count;
    char *name;     /* null for the songs without one */
} link_group_item_t;

/* One entry of a play queue page. */
typedef struct link_queue_item {
    int song_id;
    int flag;       /* the same value as song_id */
    char *title;
    char *artist;
} link_queue_item_t;

/* One song of a stored play list (the favourites page). */
typedef struct link_playlist_song_item {
    int id;
    int song_id;    /* the same value as id */
    int track;
    char *path;
    char *title;
    char *artist;
    int is_cue;
    int is_sacd;
} link_playlist_song_item_t;

/* One entry of a folder listing: a folder, an audio file or a track of a
 * CUE sheet. */
typedef struct file_data {
    char *name;         /* name in the folder, or the track's display title */
    char *path;         /* the folder or file; for a track its audio file */
    char *title;        /* tracks only */
    char *album;        /* tracks only */
    char *artist;       /* tracks only */
    char *genre;        /* tracks only, when the sheet names one */
    int is_dir;
    int is_m3u;
    int is_sacd;
    int32_t sort_code;  /* sort code of name */
    int is_cue;
    int track;          /* track number in the sheet */
    int offset;         /* start in the audio file, milliseconds */
    int duration;       /* milliseconds */
} file_data_t;

#endif
