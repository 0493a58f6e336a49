/*
 * dlna_player.h - the UPnP source: in work mode DLNA the renderer drives the
 * engine through dlna_render_ops. A new transport URI is only queued by the
 * renderer's thread; the engine's thread "http_thread" stops what plays,
 * opens the newest queued URL and creates the track "DLNA".
 */
#ifndef TQ58_DLNA_PLAYER_H
#define TQ58_DLNA_PLAYER_H

#include <atomic>

#include "decoder.h"
#include "work_mode_ops.h"

typedef struct dlna_player {
    std::atomic<int> sample_rate;
    std::atomic<int> channels;
    std::atomic<int> bits_per_sample;
    std::atomic<int> duration_ms;
    decoder_callback_t *callback;
    dlna_player_ops *record;
} dlna_player_t;

extern std::atomic<dlna_player_t *> g_dlna_player;
/* 1 while http_thread is to run. */
extern std::atomic<int> g_http_run;

int init_dlna(dlna_player_ops *record);
void release_dlna(void);
/* dlna_render_start with the record's renderer part: 0. */
int start_dlna_render(dlna_player_ops *record);
/* Starts and stops http_thread (the open and close of the DLNA mode); the
 * stop also frees what is still queued. */
int start_http_thread(void);
void stop_http_thread(void);

/* Slots of dlna_render_ops. */
void current_url_callback(const char *url);
int dlna_get_position(void); /* seconds */
int dlna_get_duration(void); /* milliseconds */

/* The renderer's play, pause and stop as the UPnP source sees them, each
 * with track_lock held. Sound only while the renderer plays: play creates
 * the track of a stream held open meanwhile (true when it did); pause and
 * stop let nothing new start; stop also empties the queue, closes a held
 * stream and makes an open under way give up before its track. */
bool dlna_play_locked(void);
void dlna_pause_locked(void);
void dlna_stop_locked(void);

void *http_thread(void *arg);
int dlna_open_decoder(const char *url);
int dlna_get_mediainfo_duration(const char *url);
int start_dlna_decoder(void);
int get_dlna_duration(void);
int get_position_sec(void);

#endif
