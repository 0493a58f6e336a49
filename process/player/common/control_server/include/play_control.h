/*
 * play_control.h - play control over the now-playing list as the request
 * handlers, the resume routine and the sequencer share it: the step that
 * plays one entry of the list, and the song push "a202" that tells the
 * phone and the panel daemon what is about to play (or what plays).
 *
 * comm_play_ctrl (comm_handler_interface.h) is called from the command
 * loop, the resume thread and the sequencer's "playlist_server": one lock
 * is held across each whole call, and across a list rebuild with the start
 * that follows it, so two calls never stop and start tracks over each
 * other.
 */
#ifndef TQ58_PLAY_CONTROL_H
#define TQ58_PLAY_CONTROL_H

#include "decoder_info.h"
#include "table_list_song.h"

/* The song push's JSON buffer; the JSON itself keeps to the class-0 body
 * limit (948 characters less the terminator). */
#define SONG_JSON_SIZE 960
#define SONG_JSON_MAX 947
/* The texts of path, name, artist, album and genre together stay below
 * this many characters; the first that would reach it and every one after
 * it are dropped. */
#define SONG_JSON_TEXT_BUDGET 461

/* The entry with that id of the list: read, announced with its song push
 * and started. The start's result (not negative), or -1 after the failure
 * pushes ("a60a" 1, 13 or 14) with the end-of-track flag raised, so that
 * the sequencer moves on by the play mode. Called with the play lock held
 * (from comm_play_ctrl). */
int mq_pak_song_msg_to_play(int type, int list, int idx);

/* Reads the entry's media record into a new *info (the caller frees it
 * with free_decoder_info; null on failure), adapts it for playing (a CUE
 * track starts at its offset; the duration in ms) and prints the song JSON
 * with the state into json (SONG_JSON_SIZE bytes). -1 when the media record
 * cannot be read (json untouched), else 0. */
int mq_pak_song_msg_by_decoder(list_song_msg_t *entry, decoder_info_t **info, char *json,
                               int state);
/* The song JSON of an entry that cannot be played, from the list entry
 * alone (no media record: duration and format 0, state 2). 0. */
int mq_pak_song_msg_by_table(const list_song_msg_t *entry, char *json);

/* The resume of the stored entry (MEMORY_PLAY row 1) by the memory-play
 * setting: 0 when nothing is to be resumed or it was asked for, -1 when
 * the stored entry cannot be found. */
int comm_play_memory(void);
/* Makes the next start take the stored position of its entry; nothing in
 * the system sets it. */
void set_player_flag(int flag);

/* The two branches of media control ("0201"), as comm_handler_media_control
 * takes them by work mode: the local player, and the AirPlay sender or
 * the Yelto core. 0. */
int comm_handler_local_media_control(int type, int action);
int comm_handler_yelto_media_control(int type, int action);

#endif
