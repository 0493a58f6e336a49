/*
 * bt_pcm_control.h - the Bluetooth output (BTSRC): the engine's PCM to
 * Bluetooth headphones or speakers, through the Bluetooth audio daemon's
 * ALSA PCM for the connected peer. The PCM output opens and configures it
 * when BTSRC is the selected device and hands it every block.
 *
 * The output holds one PCM at a time. An open and a set-up happen when the
 * output is armed: while no Bluetooth PCM is open it always is, afterwards
 * only once set_bt_pcm_enable(1) or a width or rate change armed it again;
 * otherwise the next track keeps writing to the PCM already open.
 *
 * Off the box, TQ58_PCM_PACE=1 in the environment at the open makes writes
 * keep time as the daemon's PCM does, for a PCM that is a file.
 */
#ifndef TQ58_BT_PCM_CONTROL_H
#define TQ58_BT_PCM_CONTROL_H

/* Arms (1) or disarms (0) the next open and set-up. */
void set_bt_pcm_enable(int on);
/* Opens the PCM of the peer that the audio daemon lists, closing the one
 * open before: 0, or a negative error (-1 when no peer is listed). 0
 * without opening when not armed. */
int snd_pcm_open_bt(void);
/* The connected peer's address from "bluealsa-cli list-pcms" into addr
 * (18 bytes): 0, or -1 when no line names a valid stream. */
int get_bt_dev(char *addr);
/* Hardware and software parameters of the PCM just opened: 2 on success
 * or when not armed, 1 on failure. ctx is not used. */
int set_bt_params(void *ctx, int rate, int bits, int channels);
/* One block of whole frames of the set-up format: the frames written, a
 * negative alsa-lib error, -1 when no Bluetooth PCM is open. An underrun is
 * recovered and the block written once more. */
int bt_pcm_write(const void *buf, int bytes);
/* The same with a frame count. */
int bt_pcm_write_frames(const void *buf, int frames);
/* snd_pcm_start / snd_pcm_pause(1) on the open PCM; -1 when none is. */
int bt_pcm_start(void);
int bt_pcm_pause(void);
/* Closes the PCM and frees its parameters. */
void bt_pcm_close(void);
/* The Bluetooth output's pacing unit in bytes: 8 x the period in frames. */
int get_bt_chunk_bytes(void);
/* Width (16, 24, 32) or rate (8000..96000) of the output from the next
 * track on: the output's width or its highest rate becomes that, and the
 * output is armed. The playing track is untouched. 0, or 1 for a value
 * outside those. */
int change_format_set_param(int bits);
int change_rate_set_params(int rate);

/* The buffer and period the set-up asks for, from the longest buffer the
 * PCM allows (microseconds): at most 500 ms of buffer, periods of a
 * quarter of it. */
void bt_pcm_buffer_plan(unsigned int max_buffer_us, unsigned int *buffer_us,
                        unsigned int *period_us);

#endif
