/*
 * player_interface.h - the work modes: the engine's static record of each
 * mode, their registration in g_zuvo_music, and the opening, stopping and
 * closing of a mode's source; plus the small slot functions of the records
 * that live in the engine (mute, the Bluetooth sink's status, and the
 * track-info and cover-art slots, which show nothing).
 *
 * A work mode is opened once per run of the daemon; a change of mode is a
 * restart, so closing a mode is not part of normal operation.
 */
#ifndef TQ58_PLAYER_INTERFACE_H
#define TQ58_PLAYER_INTERFACE_H

#include "work_mode_ops.h"

/* The records, static data of the daemon (filled at build time; their
 * volume words are seeded at registration). */
extern local_player_ops g_local_player_ops;
extern uac_player_ops g_uac_player_ops;
extern btsink_player_ops g_btsink_player_ops;
extern dlna_player_ops g_dlna_player_ops;
extern airplay_player_ops g_airplay_player_ops;
extern yelto_host_ops g_yelto_host_ops;

/* Seeds the record's volume words and stores it in g_zuvo_music: 0. */
int register_player_interface(int work_mode, void *record);
void unregister_player_interface(int work_mode);
/* Registers and starts the work mode (MIX: the endpoint, then AirPlay): 0. */
int open_player(int work_mode);
void init_player_work_mode(int work_mode);
void uninit_player_work_mode(int work_mode);
/* Stops the running mode's network service and removes "/player": the
 * daemon is about to be killed. */
void stop_work_mode_service(void);
void close_player(void);
int get_close_player_flag(void);
void set_close_player_flag(int flag);

/* Slot functions. */
void mute_callback(int on);
void bt_status_change(int status, int codec);
void track_info_callback(const char *title, const char *artist, const char *album,
                         int sample_rate, int bits, int channels, int duration_s, int position_ms,
                         const char *state, const char *source);
void track_info_callback(const char *title, const char *artist, const char *album,
                         int sample_rate, int bits, int channels, double length_s,
                         double position_s, const char *state, const char *source);
void cover_art_callback(const void *data, const char *mime, int size);

int init_bt_sink_mode(btsink_player_ops *record);
void release_bt_sink_mode(void);

#endif
