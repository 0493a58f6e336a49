/*
 * klot_dither.h - the dither generator's values in blocks.
 *
 * The generator is a 32-bit word moved on by a step that is linear over
 * the bits: x := (x AND NOT 7) XOR (x >> 3, arithmetic) XOR ((x << 28)
 * AND 0x70000000). A value takes two steps and is the first new word minus
 * the second. One value after another that is a chain of dependent steps;
 * a block is instead cut into segments whose start words are reached by a
 * precomputed jump of many steps at once, and the segments run side by
 * side. The values and the word left behind are exactly those of the
 * value-by-value generator.
 */
#ifndef KLOT_DITHER_H
#define KLOT_DITHER_H

#include <stdint.h>

namespace klot {

/* One step of the generator's word. */
int32_t dither_step(int32_t x);

/* One value; *state moves on by two steps. */
int32_t dither_next(int32_t *state);

/* count values into out, as count calls of dither_next would give them,
 * and *state left where they would leave it. */
void dither_fill(int32_t *state, int32_t *out, int32_t count);
/* The same without the instruction-set extensions dither_fill may take
 * where the processor has them (for the tests on such processors). */
void dither_fill_portable(int32_t *state, int32_t *out, int32_t count);

/* The fast path makes whole blocks of this many values; what is left of a
 * count after them is made value by value. */
constexpr int32_t kDitherBlock = 512;

} // namespace klot

#endif
