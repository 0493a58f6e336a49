/*
 * table_my_love.h - the favourites, MY_LOVE of song.db: SONG's columns, one
 * row per path and track, kept when a rescan rebuilds the library.
 */
#ifndef TQ58_TABLE_MY_LOVE_H
#define TQ58_TABLE_MY_LOVE_H

#include "decoder_info.h"

/* "MY_LOVE". */
const char *my_love_table_name(void);
/* Creates the table when song.db has none: 0, else the failing result. */
int create_my_love_table(void);
void drop_table_my_love(void);
/* "DELETE FROM MY_LOVE": SQLite result. */
int clear_my_love_table(void);
/* Number of rows with the path (0 when none), -1 on a database error. */
int check_is_in_my_love_table(const char *path);
/* Inserts (or ignores, when the path and track are already there) n media
 * records in one transaction; returns how many completed, 0 when the batch
 * could not be committed. */
int add_my_love(decoder_info_t *records, int n);
/* A row with the path alone: 1 inserted, 0 refused by the table's
 * constraint, -1 no path, else SQLite's result. */
int insert_in_my_love_table_by_path(const char *path);
/* 0, or -1 on a database error. */
int delete_from_my_love_table(const char *path);
/* Number of rows, -1 on a database error. */
int get_list_my_love_count(void);

#endif
