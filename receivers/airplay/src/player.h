/*
 * player.h - the stream player: the sender's packets, decrypted and
 * decoded into 512 frame slots by sequence number, played in sequence order
 * by the thread "player_thread_func", several frames to one call of the
 * engine's write slot;
 * with the engine's track, volume, track information and cover art.
 *
 * The RTSP connection that owns the player starts and stops it, the RTP
 * receive thread stores packets.
 */
#ifndef TQ58_AIRPLAY_PLAYER_H
#define TQ58_AIRPLAY_PLAYER_H

#include <cstdint>

#include "common.h"

#define PLAYER_SLOTS 512
#define PLAYER_MAX_PACKET 2048
/* The player hands the engine about this much audio per write, in whole
 * packets' frames: fewer, larger writes, as the local player's blocks. */
#define PLAYER_GATHER_MS 40

/* The packets' frames the player gathers into one engine write: the whole
 * number nearest PLAYER_GATHER_MS of audio, at least one (5 of 352 frames
 * at 44,100 Hz, 39.9 ms). */
int player_frames_per_write(int frame_size, int sample_rate);

/* 1 when the a=fmtp numbers describe a stream the player plays: 1..4096
 * frames a packet, 16-bit stereo, 8,000..192,000 Hz, a Rice limit of
 * 1..31 and every other field within the decoder's. */
int player_fmtp_playable(const int fmtp[12]);

/* Starts the stream of the connection: 0, or -1 when the stream cannot be
 * played, the decoder cannot be made or a stream plays already (nothing is
 * started then). */
int player_play(rtsp_conn *conn);
void airplay_player_stop(void);
/* Drops every buffered frame, the frames a write has gathered but not yet
 * handed to the engine included; the next packet syncs afresh. */
void player_flush(void);
/* The same, for a flush that names the sequence number the sender's next
 * stream begins at: packets before it (up to PLAYER_SLOTS before) that
 * arrive afterwards are the flushed stream's and are dropped, until one at
 * or after it comes. */
void player_flush_before(uint16_t seq);
/* The sender's volume in dB (0 loudest, -30 softest, -144 muted) as the
 * engine's step; a value that is no finite number is ignored. */
void player_set_airplay_volume(double airplay_volume);
void player_push_track_info(const char *title, const char *artist, const char *album);
void player_push_cover_art(const void *data, const char *mime, int size);

/* One audio payload of the RTP receive thread. */
void player_store_packet(uint16_t seq, const uint8_t *data, int len);

/* The buffer's state, for a person debugging and for tests: the newest and
 * the next sequence numbers, whether they are synced, whether the player
 * buffers. */
struct player_buffer_state {
    uint16_t write_seq, read_seq;
    int synced, buffering;
};
player_buffer_state player_get_buffer_state(void);
/* The audio buffered ahead of the player in milliseconds; 0 while it
 * buffers (start fill not reached) or plays no stream. */
int player_buffered_ms(void);
/* For tests: hook runs on the player thread after each frame it takes
 * for a write (taken: the frames of that write so far); null: none. */
void player_set_frame_hook(void (*hook)(int taken));
/* 1 when the slot of seq holds the decoded frame of seq, not yet played. */
int player_frame_ready(uint16_t seq);

#endif
