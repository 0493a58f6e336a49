/*
 * table_song.h - the song library SONG of song.db: one row per audio file
 * found on the removable disks, with the sort codes of its texts, and the
 * placeholder names for a missing artist, album or genre.
 */
#ifndef TQ58_TABLE_SONG_H
#define TQ58_TABLE_SONG_H

#include <cstddef>
#include <cstdint>

#include "decoder_info.h"

/* Number of placeholder languages (the LANGUAGE setting, 0..12). */
#define UNKNOWN_NAME_LANGUAGES 13

extern const char *const unknown_artist_names[UNKNOWN_NAME_LANGUAGES];
extern const char *const unknown_album_names[UNKNOWN_NAME_LANGUAGES];
extern const char *const unknown_style_names[UNKNOWN_NAME_LANGUAGES];

/* Creates SONG when song.db has none (with its indexes): 0 or -1. */
int init_disk_song_table(void);
/* Creates SONG and its indexes: 0 or -1. */
int create_song_table(void);
/* Stores n media records in one transaction with their five sort codes.
 * Returns how many rows were stored: 0 when the batch could not be
 * committed (nothing of it is kept then). */
int add_song(decoder_info_t *records, int n);
int drop_song_table(void);
int truncate_song_table(void);

int get_song_count(void);
/* Rows whose column equals the text; a null text counts the NULL rows. */
int get_song_count_by_artist(const char *artist);
int get_song_count_by_album(const char *album);
int get_song_count_by_style(const char *genre);
/* Distinct values (NULL counts as one). */
int get_artist_count(void);
int get_album_count(void);
int get_style_count(void);
/* ID of the last row with the path, 0 when there is none. */
int get_song_id_by_path(const char *path);
/* Deletes the rows of one track; SQLite result. */
int songdb_delete_song(const char *path, int is_cue, int is_iso, int64_t offset);
/* The PATH of a song ID into buf (size bytes): 0, or -1 when there is no
 * such song or the path does not fit. */
int query_song_table_path_by_id(int id, char *buf, size_t size);

/* A null *name becomes a copy (caller frees with free_and_null) of the
 * placeholder of the language; a language outside 0..12 takes 0. */
void fill_unknown_artist(char **name, int language);
void fill_unknown_album(char **name, int language);
void fill_unknown_style(char **name, int language);

/* One CUE track to store as a song: PATH is the audio file, NAME and TITLE
 * the title; offset and duration are kept as the track gives them. */
typedef struct song_cue_record {
    const char *title;
    const char *album;
    const char *artist;
    const char *genre;
    const char *path;
    int track;
    int64_t offset;
    int64_t duration;
} song_cue_record_t;

/* Stores n CUE tracks like add_song (DISC 2147483647, IS_CUE 1, the audio
 * format columns 0): the number of rows stored, 0 when the batch could not
 * be committed. */
int add_cue_song(const song_cue_record_t *records, int n);

/* One SONG row: every column but IS_SELECT. Texts are owned by the row
 * (null for NULL). */
typedef struct song_row {
    int id;
    char *path;
    char *name;
    char *title;
    char *album;
    char *artist;
    char *genre;
    int disc;
    int track;
    int is_cue;
    int is_iso;
    int is_dsd;
    int64_t offset;
    int64_t duration;
    int name_code;
    int title_code;
    int album_code;
    int artist_code;
    int genre_code;
    int64_t add_time;
    int sample_rate;
    int bit_per_sample;
    int channels;
    int bit_rate;
    char *mimetype;
    char *production_year;
} song_row_t;

/* The row of an ID into *row (its old texts are not released): 0, or -1
 * when there is no such row or the query fails. */
int song_table_query_by_id(int id, song_row_t *row);
/* Every row in table order: a new array of *count rows (null and 0 for an
 * empty table); 0, or -1 when the query fails (nothing handed out). */
int song_table_read_all(song_row_t **rows, int *count);
/* Releases the texts of one row (the row itself is the caller's). */
void free_song_row(song_row_t *row);
/* Releases count rows read by song_table_read_all and the array. */
void free_song_rows(song_row_t *rows, int count);
/* ID of the last row with the path, 0 when there is none or the query
 * fails: the prepared-statement twin of get_song_id_by_path. */
int songdb_get_id_by_path(const char *path);
/* Deletes every row of a path: SQLite's result. */
int songdb_delete_by_path(const char *path);
/* 1 when a row with the ID exists, else 0. */
int songdb_id_exists(int id);

/* The love flag of an earlier layout (IS_LOVE in SONG). Today's SONG has
 * no such column, so these report failure: set gives SQLite's error, get
 * -1, the count 0. Kept for tools that read old libraries. */
int set_song_love_state(int id, int state);
int get_song_love_state(int id);
int get_all_love_count(void);

#endif
