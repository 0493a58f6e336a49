/*
 * zuvo_decoder.h - the decoder library of the player: media information,
 * embedded pictures and decoding sessions that deliver interleaved 32-bit
 * frames (or the DSD forms the options name) in the player's block size.
 *
 * A plain C interface: the box links the maker's library of the same name
 * instead, so nothing here may change shape.
 *
 * Addresses: a local path (read through the file protocol only) or an
 * "http://" URL (HTTP over TCP only, 5 s network timeout). Every other
 * scheme ("file:", "concat:", "subfile:", "pipe:", "https:", ...) and every
 * container that would open further files (playlists, concat scripts) is
 * refused.
 *
 * Threads: every call may be made from any thread. Calls on one handle are
 * serialised by the library; AudioCodecClose waits for a read in progress on
 * the same handle (a blocked network read is cut short).
 */
#ifndef ZUVO_DECODER_H
#define ZUVO_DECODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUVO_DECODER_API __attribute__((visibility("default")))

/* Option texts of AudioCodecOpen (NULL or "" = the file's own rate). */
#define ZUVO_OPT_RESAMPLE "RESAMPLE_FFMPEG" /* 32-bit PCM resampled to the rate given */
#define ZUVO_OPT_RESAMPLE_44100 "RESAMPLE(44100)"
#define ZUVO_OPT_RESAMPLE_48000 "RESAMPLE48000"
#define ZUVO_OPT_DSD_TO_PCM "DSDTOPCM" /* DSD as 16-bit PCM */
#define ZUVO_OPT_DOP "USBDOP"          /* DSD as DoP words */
#define ZUVO_OPT_NATIVE_DSD "USBDSD"   /* DSD as native 32-bit DSD words */

/*
 * Media record of one file, fourteen words. Texts are UTF-8 where the file
 * declares UTF-8 or UTF-16; texts a local file stores in fields declared
 * ISO-8859-1 (ID3) come as their stored bytes, and undeclared 8-bit texts
 * as stored: such texts are often GBK, and the caller detects their
 * encoding. The record and each text are allocated with malloc(); the
 * caller frees the texts, then the record.
 */
typedef struct media_info_block {
    int32_t sample_rate;     /* Hz; for DSD one eighth of the bit rate of one channel */
    int32_t channels;
    int32_t bit_rate;        /* bits per second of the stream (of the file when unknown) */
    int32_t bits_per_sample; /* 1 for DSD; 16 for lossy codecs without a source width */
    int32_t duration;        /* seconds, rounded to the nearest */
    int32_t duration_ms;     /* the same in milliseconds */
    char *title;
    char *artist;
    char *album;
    char *genre;
    char *year;
    char *comment;
    char *disc;  /* as tagged, e.g. "1/2" */
    char *track; /* as tagged, e.g. "3/12" */
} media_info_block;

/* Once at start-up, before any other call; 0. */
ZUVO_DECODER_API int qvInitAllFileHandle(void);

/* Closes every handle still open; 0. */
ZUVO_DECODER_API int QvCloseAllFileHandle(void);

/*
 * Reads the media record of path into a new block (*out). Returns 1 on
 * success, a negative number on failure (then *out is NULL).
 */
ZUVO_DECODER_API int GetAudioMediaInfo(const char *path, media_info_block **out);

/*
 * Opens a decoding session; returns a handle (1 or more) or a negative
 * number. Output, always interleaved with the file's channel count:
 *   option NULL/""          32-bit PCM at the file's rate (rate ignored);
 *   "RESAMPLE_FFMPEG"       32-bit PCM resampled to rate (1000..1536000);
 *   "RESAMPLE(44100)",
 *   "RESAMPLE48000"         32-bit PCM at 44100 / 48000 Hz;
 *   "DSDTOPCM"              16-bit PCM of DSD content at rate, or with rate 0
 *                           88200 Hz for DSD64/DSD128 and 176400 Hz above;
 *   "USBDOP"                DoP: per channel a little-endian 32-bit word
 *                           00, second DSD byte, first DSD byte, marker; the
 *                           marker alternates 0x05/0xFA from frame to frame
 *                           for the life of the session; frame rate = DSD
 *                           bit rate / 16;
 *   "USBDSD"                native DSD: per channel a little-endian 32-bit
 *                           word holding four DSD bytes, the earliest most
 *                           significant, earliest sample in the top bit;
 *                           frame rate = DSD bit rate / 32.
 * The DSD options need DSD content (DSF, DSDIFF); container ("DSF", "DFF")
 * is a hint only: what is read decides.
 */
ZUVO_DECODER_API int AudioCodecOpen(const char *path, const char *option, const char *container,
                                    int rate);

/*
 * Fills buf with up to size bytes of whole frames. Returns the byte count
 * (1 or more), or a negative number at the end of the stream or on an
 * error; never 0.
 */
ZUVO_DECODER_API int AudioCodecRead(int handle, void *buf, int size);

/* Moves the read position to position_ms; 0 or a negative number. A seek
 * the source cannot do leaves the read position where it was. Callers must
 * not rely on the result: the box's own library gives none that holds. */
ZUVO_DECODER_API int AudioCodecSeek(int handle, double position_ms);

/* Ends the session; 0, or a negative number for an unknown handle. */
ZUVO_DECODER_API int AudioCodecClose(int handle);

/*
 * Copies the embedded picture of path into a new malloc() buffer (*picture,
 * freed by the caller) and returns its size; 0 with *picture NULL when the
 * file has none; a negative number when the file cannot be read.
 */
ZUVO_DECODER_API int AudioCodecGetPicBytes(const char *path, void **picture);

#ifdef __cplusplus
}
#endif

#endif
