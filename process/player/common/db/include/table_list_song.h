/*
 * table_list_song.h - the play queues of song.db. List n is the table
 * LIST_SONG_<n>, its entries played in ascending ID order: list 0 is the
 * now-playing list, list 3 the random order of list 0 (each of its entries
 * names a list 0 ID in POS_ID). PLAY_LIST registers list numbers with a
 * name; nothing reads it back.
 *
 * The builders fill list 0 from one source (all songs, an artist, an album,
 * a genre, the favourites or a folder listing) in the order in which the
 * library pages show that source, so that the phone's n-th row is the n-th
 * entry; list 3 is drawn from list 0.
 *
 * Every multi-row read and every batch write runs in one transaction under
 * g_db's lock. Lookups answer 0 for "no such entry" (IDs start at 1).
 */
#ifndef TQ58_TABLE_LIST_SONG_H
#define TQ58_TABLE_LIST_SONG_H

#include "link_items.h"

/* List numbers in use. */
#define LIST_NOW_PLAYING 0
#define LIST_RANDOM 3

/* SONG_TYPE of an entry: the kind of source list 0 was built from. */
#define LIST_SOURCE_ALL 1
#define LIST_SOURCE_ARTIST 2
#define LIST_SOURCE_ALBUM 3
#define LIST_SOURCE_FOLDER 4
#define LIST_SOURCE_MY_LOVE 6
#define LIST_SOURCE_GENRE 10

/* Entries of a folder listing stored per transaction. */
#define LIST_FOLDER_BATCH 200

/* One list entry. Integers read as 32-bit values, 0 for NULL; texts are
 * copies owned by the record (null for NULL). */
typedef struct list_song_msg {
    int id;
    int list_id;
    int pos_id;
    int disc;
    int track;
    int is_cue;
    int is_iso;
    int offset;   /* ms */
    int duration;
    int add_time;
    char *path;
    char *name;
    char *title;
    char *album;
    char *artist;
    char *genre;
} list_song_msg_t;

/* ---- list tables -------------------------------------------------------- */

/* "LIST_SONG_<list>" in a buffer of the calling thread, overwritten by its
 * next call. */
const char *list_song_table_name(int list);
/* Creates LIST_SONG_<list> with its POS_ID index: 0 or -1. */
int create_playlist_song_table(int list);
/* Drops the table; a missing table is logged. Always 0. */
int drop_list_song_table(int list);
/* Deletes one entry. Always 0. */
int delete_list_song(int list, int id);
/* Number of entries; 0 on failure. */
int get_list_song_count(int list);
/* 1-based position of the entry in ID order; 0 when absent. */
int get_idx_in_table_row_num(int list, int id);
/* 1 when the entry exists, else 0. */
int check_list_song_exist_by_id(int list, int id);
/* Largest / smallest entry ID; 0 for an empty or missing list. */
int check_max_song_id_by_list_id(int list);
int check_min_song_id_by_list_id(int list);
/* The entry IDs in ID order, at most capacity of them; the number written
 * (0 on failure). */
int get_list_song_ids(int list, int *out, int capacity);
/* The IDs of one page in ID order, at most limit; the number written. */
int get_list_song_ids_page(int list, int *out, int limit, int offset);
/* ID of the entry with that POS_ID (the last when several have it); 0 when
 * none. */
int get_list_song_idx(int list, int pos_id);
/* POS_ID of an entry; 0 when absent or NULL. */
int get_song_id_by_list_idx(int list, int id);
/* SONG_TYPE of an entry; 0 when absent, -1 when the query cannot be made. */
int get_song_type_by_list_idx(int list, int id);
/* The entry's path with its terminator into buf (size bytes): 0, or -1 (buf
 * unchanged) when there is no such entry or path or it does not fit. */
int get_song_path_by_list_idx(int list, int id, char *buf, int size);
/* Reads an entry into msg (allocated zeroed by the caller; texts it already
 * holds are released first). SQLite's result: 0 also when there is no such
 * entry, msg then unchanged. */
int get_list_song_msg_by_id(list_song_msg_t *msg, int list, int id);
/* Frees the six texts and the record itself (malloc'd); nothing for null. */
void free_list_song_msg(list_song_msg_t *msg);
/* "delete from LIST_SONG_<list>": 0, or -1. */
int delete_play_list(int list);
/* Appends n entries to list 3, POS_ID = ids[i], in one transaction: 0 or -1
 * (nothing kept then). */
int add_song_to_random_list(const int *ids, int n);

/* ---- the registry PLAY_LIST --------------------------------------------- */

const char *playlist_table_name(void); /* "PLAY_LIST" */
int create_playlist_table(void);       /* 0 or -1 */
int add_playlist(int list, const char *name); /* 0 or -1 */
int delete_playlist(int list);         /* always 0 */
int get_playlist_count(void);          /* rows; 0 on failure */

/* ---- builders ----------------------------------------------------------- */

/* Makes sure the list exists (and registers it when PLAY_LIST is new).
 * Always 0. */
int create_playlist_server(int list, const char *name);
/* Unregisters and drops the list (nothing without PLAY_LIST). Always 0. */
int drop_playlist_server(int list);
/* Append the SONG rows of one source in the order of its library page: all
 * songs, one artist, album or genre (a null name: the rows without one).
 * 0, or -1 (nothing appended). */
int all_song_add_playlist_server(int list);
int artist_song_add_playlist_server(int list, const char *artist);
int album_song_add_playlist_server(int list, const char *album);
int style_song_add_playlist_server(int list, const char *genre);
/* Appends the favourites, newest first: 0 or -1. */
int my_love_song_add_playlist_server(int list);
/* Appends a folder listing (count entries, e.g. the folder lister's) in
 * batches of LIST_FOLDER_BATCH, one transaction each; folder entries take
 * a position (POS_ID = index + 1) but give no row. folder only names the
 * listing in the log. 0, or -1 (the batches committed before stay). */
int folder_song_add_playlist_server(int list, const char *folder, const file_data_t *entries,
                                    int count);
/* Appends entries start .. start+count-1 of a listing in one transaction:
 * 0 or -1 (nothing of the batch kept then). */
int add_song_to_list_batch(const file_data_t *entries, int list, int start, int count);
/* Fills list 3 with the IDs of `list` in random order, current_id first
 * when the list holds it: 0, or -1 (empty list or failure; list 3 gets
 * nothing then). */
int curlist_to_random_playlist_server(int list, int current_id);
/* Seeds the generator of the random order (the process seeds it from the
 * clock at its first use otherwise); the same seed draws the same orders. */
void set_random_list_seed(unsigned int seed);

#endif
