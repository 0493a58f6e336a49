/*
 * table_memory.h - the resume point, MEMORY_PLAY of song.db: row 1 names the
 * now-playing entry played last and the position reached in it.
 */
#ifndef TQ58_TABLE_MEMORY_H
#define TQ58_TABLE_MEMORY_H

/* "MEMORY_PLAY". */
const char *memory_table_name(void);
/* Makes sure the table and its row 1 exist (MUSIC_ID 0 when new); an
 * existing row is kept. 0, or -1. */
int create_table_memory(void);
void drop_table_memory(void);
/* Rewrites row 1 (IS_PLAYING 1): 0, or -1. */
int update_memory_song(int music_id, int position_ms, int is_cue, int is_iso);
/* Moves the position of row 1: 0, or -1. */
int update_memory_song_pos(int position_ms);
/* MUSIC_ID and POSITION of row 1; the outputs keep their values when there
 * is no row or no table. Always 0. */
int get_memory_song(int *music_id, int *position_ms);

#endif
