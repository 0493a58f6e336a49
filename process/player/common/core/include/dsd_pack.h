/*
 * dsd_pack.h - stateless sample operations beside the play path: byte
 * regroupings of DSD data in 8-byte groups (two 32-bit words), and a level
 * meter that turns one interleaved stereo PCM block into whole decibels
 * through a fixed table.
 *
 * The regroupings take a byte count that is a whole number of groups; a
 * count below 8 does nothing and a trailing partial group is left alone.
 * Source and destination may be the same buffer.
 */
#ifndef TQ58_DSD_PACK_H
#define TQ58_DSD_PACK_H

#define LEVEL_DB_TABLE_SIZE 1024
/* The level meter's floor: entry 0 of the table, and silence. */
#define LEVEL_DB_FLOOR (-70.0)

/* Entry 0 is -70.0; entry i is 20 log10(i / 1024) rounded to six decimals. */
extern const double level_db_table[LEVEL_DB_TABLE_SIZE];

/* x0..x7 -> x0 x1 x4 x5 x2 x3 x6 x7: the low halves of the two words, then
 * their high halves. */
void dsd_pair_interleave(void *dst, const void *src, int bytes);
/* x0..x7 -> x4 x5 x0 x1 x6 x7 x2 x3: as above with the two words exchanged. */
void dsd_pair_interleave_rev(void *dst, const void *src, int bytes);
/* In place, x0..x7 -> x6 x4 x2 x0 x7 x5 x3 x1: two byte-interleaved
 * channels become one 32-bit word each, last byte first. */
void dsd_byte_deinterleave(void *buf, int bytes);

/* The table entry at `level` truncated toward zero, clamped to 0..1023. */
double level_to_db(double level);
/* The mean absolute level of each channel of an interleaved stereo block in
 * whole dB (truncated toward zero), 0 at full scale, -70 for silence.
 * bits 16: 16-bit samples; 24 or 32: samples in 32-bit words, measured on
 * their upper 16 bits. Another width or a block without a whole frame
 * reports -70 on both channels. */
void pcm_block_level_db(const void *buf, int bytes, int bits, int *left_db, int *right_db);

#endif
