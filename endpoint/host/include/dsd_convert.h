/*
 * dsd_convert.h - two-channel DSD in the layouts the outputs take: byte
 * reorderings for native DSD and DoP over USB and I2S, and a DSD-to-PCM
 * converter giving 16-bit PCM at 1/32 of the DSD bit rate. Everything works
 * in place on the caller's buffer.
 *
 * Two input layouts: interleaved (left byte, right byte, ...; the earliest
 * sample in the most significant bit) and planar blocks of 8,192 bytes
 * (4,096 left bytes, then 4,096 right bytes; the earliest sample in the
 * least significant bit). Planar input is handled in whole blocks and
 * interleaved input in whole groups only; the rest is left untouched.
 */
#ifndef TQ58_DSD_CONVERT_H
#define TQ58_DSD_CONVERT_H

#include <stdint.h>

#include "kc_api.h"

KC_EXTERN_C_BEGIN

#define DSD_PLANAR_BLOCK 8192
#define DSD_FIR_MAX_BYTES 65536
#define DSD_DECIMATE_TAPS 32

/* One decimating FIR filter: factor, taps, coefficients and a state buffer
 * of taps - 1 + block samples. */
typedef struct fir_decimate_instance {
    uint8_t M;
    uint16_t numTaps;
    const float *pCoeffs;
    float *pState;
    uint32_t blockSize; /* the most inputs one call may take */
} fir_decimate_instance;

/* One DSD-to-PCM converter: per channel a ring of the latest 16 DSD bytes,
 * the work buffers (made zeroed at the first conversion) and a decimator. */
typedef struct dsd_pcm_state {
    uint8_t ring[2][16];
    int pos[2];
    int ready;
    float *work[2];
    float *decimator_state[2];
    int16_t *pcm;
    fir_decimate_instance decimator[2];
} dsd_pcm_state;

/* Frees the state's buffers; the state can be used again (inside the
 * library only). */
void dsd_pcm_state_release(dsd_pcm_state *state);

/* Planar blocks to interleaved bytes, right first: rev(R k), rev(L k). */
KC_API void DsdConvert(uint8_t *buffer, int bytes);
/* Interleaved: each group b0 b1 b2 b3 becomes b2 b0 b3 b1. Planar: per
 * group rev(L 2k+1), rev(L 2k), rev(R 2k+1), rev(R 2k). */
KC_API void DsdConvertR4(uint8_t *buffer, int bytes, int interleaved);
/* To 32-bit little-endian words per channel, the earliest byte most
 * significant: L3 L2 L1 L0 R3 R2 R1 R0. */
KC_API void DsdConvert32bit(uint8_t *buffer, int bytes, int interleaved);
/* DoP words (0x00, second byte, first byte, marker; the markers 0x05 and
 * 0xFA alternating per stereo frame); the buffer must hold 2 x bytes. */
KC_API void usbDopConvert(uint8_t *buffer, int bytes, int interleaved);
/* Four bytes per channel in time order: L0 L1 L2 L3 R0 R1 R2 R3. */
KC_API void usbDsdConvert(uint8_t *buffer, int bytes, int interleaved);

/* 1 when the name has at least 4 characters and ends (any case) in "dff"
 * or "diff". */
KC_API int qvIsDiffFile(const char *name);
/* As qvIsDiffFile, also for "dsf". */
KC_API int qvIsDsdFile(const char *name);
/* 2 when "DSF" occurs in the text, 1 for "DFF" or "DIFF", else 0. */
KC_API int IsDsdSuffix(const char *text);

/* Builds the filter tables; later calls do nothing. */
KC_API void init_static_data(void);
/* One DSD byte of a channel in, one sample out. */
KC_API float dsd2pcm_byte(dsd_pcm_state *state, int channel, int byte);
/* Filters and decimates count inputs to count / M outputs. */
KC_API void ne10_fir_decimate_float_c(fir_decimate_instance *instance, const float *in,
                                      float *out, int count);
/* One chunk of at most 65,536 bytes of stereo DSD to 16-bit PCM at the
 * start of the buffer; the PCM byte count (bytes x 2 / M), 0 for a chunk
 * it refuses. */
KC_API int fir32(dsd_pcm_state *state, uint8_t *buffer, int bytes, int M, int interleaved);
/* A whole buffer of interleaved stereo DSD to 16-bit PCM at 1/32 of its
 * rate, in chunks of 16,384 bytes; the PCM byte count (half the input). */
KC_API int ConvertDSDtoPCM(dsd_pcm_state *state, uint8_t *buffer, int bytes);

KC_EXTERN_C_END

#endif
