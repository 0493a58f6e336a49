/*
 * decoder.h - the one decoder session of the player: media records of files
 * and URLs, the choice of decoder option and output rate for a track, and
 * the thread "decoder" that hands 32,000-byte blocks of the decoded stream to
 * the work mode's write slot, with pause, resume, seek and release.
 */
#ifndef TQ58_DECODER_H
#define TQ58_DECODER_H

#include <string>

#include "decoder_info.h"
#include "zuvo_decoder.h"

#define DECODER_BLOCK_SIZE 32000

enum decoder_state_e { DECODER_RUN = 1, DECODER_PAUSE = 2, DECODER_STOP = 3 };

/* Index into the option texts; DECODER_MODE_NONE passes no option. */
enum decoder_mode_e {
    DECODER_MODE_RESAMPLE_44100 = 0,
    DECODER_MODE_RESAMPLE_48000 = 1,
    DECODER_MODE_RESAMPLE = 2,
    DECODER_MODE_DSD_TO_PCM = 3,
    DECODER_MODE_R4DSD = 4,
    DECODER_MODE_DSD660 = 5,
    DECODER_MODE_DOP = 6,
    DECODER_MODE_NATIVE_DSD = 7,
    DECODER_MODE_NONE = 8,
};

typedef struct decoder_params {
    int decoder_mode; /* decoder_mode_e */
    int resample;     /* 1: the library resamples to out_rate */
    int out_rate;     /* Hz */
    int file_type;
    int valid;        /* 0 when the combination is refused */
} decoder_params_t;

/* What a work mode hands start_decoder; the thread calls only write, which
 * returns -2 (drop the block, pause 40 ms) or -3 (end the session). */
typedef struct decoder_callback {
    int sample_rate;
    int channels;
    int bits;
    int is_dsd;
    int (*write)(const void *buf, int len);
} decoder_callback_t;

void init_decoder(void);
void uninit_decoder(void);

/* What the decoder library is given for a path: a file's box path ("/...")
 * mapped under the box root, a stream's URL as it is. Every call into the
 * library with a path goes through it. */
std::string media_location(const char *path);
/* Fills a zeroed record: -1 on failure, else the library's positive result. */
int get_audio_mediainfo(const char *path, decoder_info_t *info);
int bind_decoder_data(const char *path, media_info_block *block, decoder_info_t *info);
void free_decoder_info(decoder_info_t *info);
void free_media_info(media_info_block *block);
/* One tag text into a new UTF-8 text (null when empty, blank or not
 * convertible); the caller frees it. */
char *tag_text_to_utf8(const char *text);

int get_decoder_params(decoder_params_t *params, const decoder_info_t *info);
/* The output rate for a source rate (the tables behind get_decoder_params);
 * 0 for a refused DSD combination. */
int decoder_out_rate(int is_dsd, int rate, int dsd_mode, int out_dev, int dev_max_rate);
/* The option text of a decoder mode; null for DECODER_MODE_NONE. */
const char *decoder_option_text(int decoder_mode);

int open_decoder(const char *path, const decoder_params_t *params);
void close_decoder(void);
int start_decoder(decoder_callback_t *cb);
void release_decoder(void);
void pause_decoder(void);
void resume_decoder(void);
/* 0 when the read position moved, -1 when the source refused it. */
int seek_decoder(double position_ms);
/* 1 when the open session's source is known to seek, else 0 (an HTTP
 * source's server not asked yet, or without an answer in time, included). */
int decoder_can_seek(void);
/* Asks the server of the open session's HTTP source whether it serves
 * ranged reads, when not known yet for its URL (at most 2 s, following a
 * few redirects); the answer is kept for the URL. For a seek, before it
 * takes the engine's locks: play and the other controls go on meanwhile. */
void decoder_learn_seekable(void);
/* Waits until the decoder thread has taken a pause (it then neither reads
 * nor writes until resumed) or has ended: 0, or -1 after timeout_ms. */
int wait_decoder_paused(int timeout_ms);
/* Counts the decoder threads started; the count moves only after the new
 * thread's done flag is 0. */
unsigned get_decoder_session(void);
int read_decoder(void *buf, int size);
int get_decoder_state(void);
int get_decoder_done_flag(void);
/* 1 when the last session's thread has ended because the write slot ended
 * it (the stream ran out or failed), 0 while it runs or when it was
 * released. */
int get_decoder_end_flag(void);
int get_decoder_file_type(void);
/* CPU time of the decoder threads that have ended, in nanoseconds, summed
 * since the process started: each thread adds its own as it ends. */
unsigned long long get_decoder_threads_cpu_ns(void);

/* Bytes of 10 ms of audio. */
int get_play_size(int rate, int channels, int bits);
int pcm16_to_32(const void *src, void *dst, int bytes);
int pcm16_to_24(const void *src, void *dst, int bytes);
int pcm32_to_24(const void *src, void *dst, int bytes);
int pcm32_to_16(const void *src, void *dst, int bytes);
int mono_to_stereo(int sample_bytes, const void *src, int bytes, void *dst);

#endif
