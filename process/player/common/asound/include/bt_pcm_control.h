/*
 * bt_pcm_control.h - the Bluetooth output (BTSRC): the engine's PCM to
 * Bluetooth headphones or speakers. The PCM output opens and configures it
 * when BTSRC is the selected device and hands it every block.
 */
#ifndef TQ58_BT_PCM_CONTROL_H
#define TQ58_BT_PCM_CONTROL_H

/* Opens the Bluetooth PCM: 0 or more when open, negative when not. */
int snd_pcm_open_bt(void);
/* Hardware and software parameters of the open PCM: 2 success, 1 failure. */
int set_bt_params(void *ctx, int rate, int bits, int channels);
/* One block of 16-bit stereo frames: the frames written, a negative error,
 * -1 when no Bluetooth PCM is open. */
int bt_pcm_write(const void *buf, int bytes);
/* The Bluetooth output's pacing unit in bytes. */
int get_bt_chunk_bytes(void);

#endif
