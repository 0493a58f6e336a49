/*
 * play_order.h - the play-order sequencer of the local player mode as the
 * rest of the engine uses it: the thread "playlist_server" that starts the
 * next track by play mode once the play thread raises the end-of-track
 * flag, and the play mode it keeps.
 */
#ifndef TQ58_PLAY_ORDER_H
#define TQ58_PLAY_ORDER_H

/* Starts "playlist_server" unless it runs: 0. */
int create_playlist_thread(void);
/* Stops and joins it. */
void destroy_playlist_thread(void);
/* 1: the current track has ended and the next one is due; 0 clears it. */
void set_track_end_flag(int flag);
int get_track_end_flag(void);
/* PLAYMODE_* (player_output.h). */
int get_play_mode(void);

#endif
