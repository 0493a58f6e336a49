/*
 * play_order.h - the play-order sequencer of the local player mode as the
 * rest of the player uses it: the thread "playlist_server" that starts the
 * next track by play mode once the play thread raises the end-of-track
 * flag, and the play-order state it keeps (list, track, mode, list kind).
 */
#ifndef TQ58_PLAY_ORDER_H
#define TQ58_PLAY_ORDER_H

/* Starts "playlist_server" unless it runs: 0. */
int create_playlist_thread(void);
/* Stops and joins it; nothing when it does not run. */
void destroy_playlist_thread(void);
/* 1: the current track has ended and the next one is due; 0 clears it. */
void set_track_end_flag(int flag);
int get_track_end_flag(void);
/* The end of the track raised in two halves, for a caller that must raise
 * it inside a step of its own under the status lock: the flag alone (takes
 * no lock), then, once that step is over, the wake-up of the sequencer. */
void raise_track_end_flag(void);
void wake_playlist_server(void);

/* PLAYMODE_* (player_output.h); a new mode makes the random order stale. */
void set_play_mode(int mode);
int get_play_mode(void);
/* The kind of list being played as the control server sets it (4: folder). */
void set_play_type(int type);
int get_play_type(void);
/* What the now-playing list was built from: 1 all songs, 2 one artist,
 * 3 one album, 4 one folder, 6 favourites, 10 one genre; 255 once the
 * folder listing was released. */
void set_list_source(int source);
int get_list_source(void);
/* The play list being played (0: the now-playing list). */
void set_list_id(int list);
int get_list_id(void);
/* The ID of the current track's row in that list. */
void set_music_idx(int idx);
int get_music_idx(void);

/* ---- the now-playing list and the random order ------------------------------- */
/* (library tq58_play_lists; called by the control server's play control) */

/* Rebuilds the now-playing list (list 0) from a library selection: kind 1
 * all songs, 2 an artist, 3 an album, 10 a genre (name null: the songs
 * without one), 6 the favourites, 4 the folder listing of the folder
 * lister (name only names it in the log); other kinds leave it empty. The
 * random order becomes stale. 0; for a folder the fill's result (-1 when
 * the listing is empty or cannot be stored). */
int build_now_playing_list(int kind, const char *name);
/* In random play, the now-playing entry to play after a play control
 * (2 play it, 3 previous, 4 next) from entry `pos`, walking the random
 * order (list 3) and drawing it anew when it is stale, at its end, on a
 * replay and on the first previous; 0 when there is none. */
int get_song_idx_from_random_list(int play_ctrl, int pos);
/* Draws the random order of the current list anew with first_pos first:
 * the fill's result (0, or -1 for an empty list). */
int rebuild_random_list(int first_pos);

#endif
