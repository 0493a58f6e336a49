/*
 * table_custom_playlist.h - the users' own playlists, CUSTOM_PLAYLIST of
 * song.db: one row per song of a playlist (SONG's columns plus the
 * playlist number), a song stored once per playlist by path and track.
 */
#ifndef TQ58_TABLE_CUSTOM_PLAYLIST_H
#define TQ58_TABLE_CUSTOM_PLAYLIST_H

#include "decoder_info.h"
#include "link_items.h"

/* "CUSTOM_PLAYLIST". */
const char *custom_playlist_table_name(void);
/* Creates the table when song.db has none: 0, else the failing result. */
int create_custom_playlist_table(void);
void drop_custom_playlist_table(void);
/* Deletes the rows of one playlist: SQLite's result. */
int clear_custom_playlist_table(int playlist);
/* Rows of the playlist with the path; -1 on a database error. */
int check_song_in_custom_playlist(int playlist, const char *path);
/* Stores n media records in the playlist in one transaction (a song that
 * is already there is left as it is and still counts). Returns how many
 * completed; 0 when the batch could not be committed. */
int add_song_to_custom_playlist(int playlist, decoder_info_t *records, int n);
/* Removes every row of the path from the playlist: 0, or -1. */
int delete_song_from_custom_playlist(int playlist, const char *path);
/* Rows of the playlist; -1 on a database error. */
int get_custom_playlist_count(int playlist);
/* Every song of the playlist, newest file first, into a malloc'd array
 * (*out; the caller frees the items' texts and the array; null when there
 * are none): path, title (the file name), artist, track and CUE flag, the
 * other fields 0. The number of songs, or -1. */
int get_all_songs_from_custom_playlist(int playlist, link_playlist_song_item_t **out);

#endif
