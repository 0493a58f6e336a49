/*
 * local_player.h - the local player: one file from a USB disk or SD card at
 * a time. Given a path, or a media record the control server has filled,
 * it chooses the decoder option and output rate, opens the decoder and
 * creates the track "LOCAL" through the local work mode's record; the
 * create slot then starts the play thread and the decoder thread. Once a
 * track has started, its embedded picture becomes the player's cover.
 */
#ifndef TQ58_LOCAL_PLAYER_H
#define TQ58_LOCAL_PLAYER_H

#include <atomic>

#include "decoder.h"
#include "work_mode_ops.h"

typedef struct zuvo_local {
    std::atomic<int> sample_rate;     /* output rate of the decoder parameters */
    std::atomic<int> channels;
    std::atomic<int> bits_per_sample; /* always 32: the decoder delivers 32-bit words */
    std::atomic<int> duration_ms;
    decoder_callback_t *callback;     /* handed to the decoder thread */
    local_player_ops *record;
} zuvo_local_t;

/* From the opening of the local work mode to its release; null otherwise. */
extern std::atomic<zuvo_local_t *> g_zuvo_local;

int init_local(local_player_ops *record);
void release_local(void);
/* 0, or -1 with nothing left open. */
int start_local(const char *path);
/* The same for a filled record whose duration is already in ms; the record
 * stays the caller's. */
int start_local_is_decoder(decoder_info_t *info);
/* The create slot's start of the decoder thread: 0. */
int start_local_decoder(void);
/* The track's length in ms; 0 without g_zuvo_local. */
int get_local_duration(void);
void resume_local(void);
void pause_local(void);
/* The track's embedded picture becomes the cover when it is a JPEG; "a61a"
 * on "/ui" then says 1, and 0 for no new cover. Runs after every local
 * track start. Returns 0. */
int pic_hander(const char *path);

#endif
