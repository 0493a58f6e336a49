/*
 * play_thread.h - the play thread of the ring-buffer sources (local, UPnP,
 * USB, Bluetooth sink): one thread per track drains the PCM ring in blocks
 * of 40 ms to the PCM device, holds a prepared track until enough audio is
 * buffered, fills gaps with silence and ends the track once its decoder is
 * done and the ring is played out. The block output is shared with the
 * AirPlay and endpoint sources, which write without the ring.
 */
#ifndef TQ58_PLAY_THREAD_H
#define TQ58_PLAY_THREAD_H

#define PLAY_SILENCE_BLOCK 32768
/* The silence byte of native DSD and DoP on I2S3 (a DSD idle pattern). */
#define DSD_SILENCE_BYTE 0x69

/* Status 5 and a new play thread: 0, or the thread-creation error number.
 * A play thread left from the previous track is joined first. */
int start_play_thread(void);
/* Status 4 and the play thread joined (nothing when none was started). */
void stop_music_theard(void);
/* Joins a play thread that still runs (status 4 first) or has ended: the
 * stop of a new track's create. */
void join_play_thread(void);

/* One block to the PCM device with the software gain, the width conversion
 * of the track and, for a mono track, both channels: the device write's
 * result, or 0 when nothing was written. The caller's block is not
 * changed. */
int pcm_block_out(const void *buf, int bytes);

/* The play thread's start threshold in bytes and its silence byte for the
 * current track and output. */
int play_start_threshold(void);
int play_silence_byte(void);

/* Waits until the play thread has begun a pass after this call, so that a
 * status set before the call is the one it acts on and no ring read of an
 * earlier pass is in progress: 0, or -1 after timeout_ms. Returns at once
 * when no play thread runs. */
int wait_play_thread_pass(int timeout_ms);

/* Called on the play thread right after it has taken the end of a track
 * (the status stopped and the end raised), when a test defines it to land
 * an action there; the daemon defines none. */
extern "C" void play_thread_track_end_hook(void) __attribute__((weak));

/* What the play threads spent their CPU time on while counting was on, by
 * the kind of pass: a block of the ring's audio written (the end of a track
 * padded to a block included), a silence block written (underrun, pause,
 * the wait for the start threshold), anything else (the start of a prepared
 * track, the end of a track). For measurements of the play path: counting
 * reads the thread's CPU clock once a pass, so it is off until switched on. */
typedef struct {
    unsigned long long audio_passes;
    unsigned long long audio_cpu_ns;
    unsigned long long silence_passes;
    unsigned long long silence_cpu_ns;
    unsigned long long other_passes;
    unsigned long long other_cpu_ns;
} play_thread_cpu_t;

/* 1: every count back to 0 and counting on; 0: counting off. */
void play_thread_cpu_counting(int on);
void get_play_thread_cpu(play_thread_cpu_t *out);

#endif
