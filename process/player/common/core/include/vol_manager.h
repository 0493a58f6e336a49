/*
 * vol_manager.h - the player's one volume state: the step 0..100 with the
 * gain in dB it maps to, the adjustable or fixed-maximum mode and the mute
 * flag. The gain is applied in software to every PCM block the play path
 * writes (no mixer volume is set); each change made on the box goes to the
 * panel (kind 24), to the phone ("a502") and to the network source of the
 * work mode; a thread keeps the panel's shown volume in step (kinds 25/24).
 *
 * Every word is atomic; a block in progress may use the old or the new
 * gain. Changes of the step and its gain are made together under one lock.
 */
#ifndef TQ58_VOL_MANAGER_H
#define TQ58_VOL_MANAGER_H

/* player_volume_ctrl commands; any other value re-applies the step (the
 * control server passes 0 to unmute and 100 for the panel's kind 19). */
enum volume_cmd_e {
    VOLUME_CMD_MUTE = 1,
    VOLUME_CMD_MAX = 2,
    VOLUME_CMD_UP = 3,
    VOLUME_CMD_DOWN = 4,
};

/* vol_mode */
enum volume_mode_e {
    VOLUME_MODE_ADJUSTABLE = 0,
    VOLUME_MODE_FIXED_MAX = 1,
};

/* A volume command from the box (panel, phone): the new step. */
int player_volume_ctrl(int cmd);
/* The set_volume slot of the LOCALPLAYER, UAC, DLNA and YELTO records, the
 * phone's "0502" and the stored VOLUME at start-up: not sent back to any
 * source. */
void set_volume_callback(double step);
/* The set_volume slot of the AIRPLAY record. */
void airplay_set_volume_callback(double step);
/* 1 fixed at the maximum, anything else adjustable. */
void set_player_vol_mode(int mode);
/* 1 mute, 0 unmute, anything else nothing. */
void set_player_mute_status(int on);
/* The panel's answer to "PLAYER_GET_VOL". */
void set_ui_reported_volume(int step);

int get_player_volume(void);
int get_player_max_volume(void);
int get_player_mute_status(void);
int get_player_vol_mode(void);
/* The gain of the current step in dB (0.0 in the fixed mode). */
float get_player_gain_db(void);
/* Store the step or the maximum alone (no gain, no messages). */
void set_player_volume(int step);
void set_player_max_volume(int max_volume);
/* Unmutes, then forwards the step to the network source: 0. */
int forward_volume_to_source(int step);

/* The gain stage on one block, in place: bits 16 (int16), 24 (packed
 * 3 bytes) or 32 (int32; also any other value). Mute zeroes the block;
 * the fixed mode, bypass and native or DoP DSD leave it; DSD converted to
 * PCM gets +8.4 dB on top of the step's gain. */
void apply_software_volume(void *buf, int bytes, int bits, int bypass, int is_dsd,
                           int dsd_mode);
/* The gain loops: each sample scaled by gain_db, truncated toward zero and
 * limited to +-32700 (16), +-8388600 (24), +-2147483600 (32), also at 0 dB. */
void apply_gain_s16(void *buf, int bytes, float gain_db);
void apply_gain_s24(void *buf, int bytes, float gain_db);
void apply_gain_s32(void *buf, int bytes, float gain_db);
/* +8.4 dB (x 2.6302679) on a D2P DSD block when bypass is 0. */
void apply_d2p_boost(void *buf, int bytes, int bits, int bypass, int is_dsd, int dsd_mode);

/* Body of the panel volume sync thread (started by the first announced
 * change; runs for the life of the process). */
void *check_volume_sync_thread(void *arg);

#endif
