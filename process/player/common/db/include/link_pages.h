/*
 * link_pages.h - the library as the phone browses it, a page of rows at a
 * time: all songs, the artists, albums and genres with their song counts,
 * the songs of one artist, album or genre, a play queue, the favourites
 * and a custom playlist.
 *
 * Every page operation fills at most `limit` items of the caller's array
 * from row `offset` on, sets *n to the number written and returns 0; a
 * query that fails writes nothing and sets *n to 0. Item texts are new
 * malloc'd copies (null for NULL) that the caller releases, for example
 * with the free_link_*_items helpers below. Each page is one query inside
 * one transaction under g_db's lock; ties in every order go by ID, so that
 * walking the pages never repeats or skips a row.
 */
#ifndef TQ58_LINK_PAGES_H
#define TQ58_LINK_PAGES_H

#include "link_items.h"

/* Identifiers of queue and favourite entries whose file the library does
 * not hold: the entry's own ID plus the offset of the list's source. */
#define LINK_ID_OFFSET_FOLDER 700000000
#define LINK_ID_OFFSET_MY_LOVE 800000000

/* Rows between the places that deep pages remember to start from (64);
 * tests set a small step to reach that path on a small library. */
void link_pages_anchor_step(int rows);

/* Songs by the title's sort code, else the file name's. */
int linker_get_all_song(link_song_item_t *items, int limit, int offset, int *n);

/* One row per artist, album or genre (the songs without one are a group
 * whose name is null and which sorts last), by the group's sort code. */
int linker_get_artist(link_group_item_t *items, int limit, int offset, int *n);
int linker_get_album(link_group_item_t *items, int limit, int offset, int *n);
int linker_get_style(link_group_item_t *items, int limit, int offset, int *n);

/* The songs of one artist, album or genre; a null name selects the songs
 * without one. Albums go by disc, then track (0 after the numbered ones),
 * then title; the others by title. */
int linker_get_song_by_artist(link_song_item_t *items, int limit, int offset, int *n,
                              const char *artist);
int linker_get_song_by_album(link_song_item_t *items, int limit, int offset, int *n,
                             const char *album);
int linker_get_song_by_style(link_song_item_t *items, int limit, int offset, int *n,
                             const char *genre);

/* One item per entry of list 1 or 2 (any other number means list 0), in
 * list order. An entry whose file the library holds shows that song's ID,
 * title and artist (of several songs in one file, the one with the entry's
 * track number, else the last stored); any other shows its own ID plus
 * id_offset and its own texts. song_id and flag carry the same value. */
int linker_get_play_list_song(link_queue_item_t *items, int limit, int offset, int *n, int list,
                              int id_offset);

/* One item per favourite, newest first, identified like the queue entries
 * with LINK_ID_OFFSET_MY_LOVE; track, is_cue and is_sacd are 0 and path is
 * null. */
int linker_get_song_by_my_love(link_playlist_song_item_t *items, int limit, int offset, int *n);

/* One item per song of a custom playlist, newest file first: its row ID as
 * id and song_id, its path, title (else file name), artist, track, CUE and
 * disc-image flags. */
int linker_get_song_by_custom_playlist(link_playlist_song_item_t *items, int limit, int offset,
                                       int playlist, int *n);

/* Replaces the texts of n song items by copies of the NAME and ARTIST of
 * their IDs (null when the ID is not in the library). Always 0. */
int linker_get_song_name_artist_by_id(link_song_item_t *items, int n);

/* Release the texts of n items (not the array) and clear them. */
void free_link_song_items(link_song_item_t *items, int n);
void free_link_group_items(link_group_item_t *items, int n);
void free_link_queue_items(link_queue_item_t *items, int n);
void free_link_playlist_song_items(link_playlist_song_item_t *items, int n);

#endif
