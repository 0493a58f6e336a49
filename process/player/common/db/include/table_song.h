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

#endif
