/*
 * klot_dither.cc - the dither generator, value by value and in blocks.
 *
 * A block of kDitherBlock values is sixteen segments of 32 values. Segment
 * j starts at the word 64 × j steps after the block's (32 values take 64
 * steps); the jump of 64 steps is a 32 × 32 bit matrix over GF(2), applied
 * as four table lookups of one byte each. The sixteen segments then run as
 * the lanes of two vectors, two steps per value, with no dependence between
 * the lanes; the last lane's word after its 32 values is the word after the
 * whole block. Further blocks start each lane one jump of a block on.
 */
#include "klot_dither.h"

#include <string.h>

#include <array>

namespace klot {
namespace {

constexpr int kLanes = 16;
constexpr int kSegment = kDitherBlock / kLanes;
static_assert(kSegment * kLanes == kDitherBlock && kSegment % 4 == 0);

constexpr uint32_t step_bits(uint32_t x)
{
    return (x & ~7u) ^ uint32_t(int32_t(x) >> 3) ^ ((x << 28) & 0x70000000u);
}

/* The words n steps after each single bit, folded into one table a byte of
 * the word: jump(x) = XOR of table[k][byte k of x]. */
using JumpTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr JumpTable make_jump(int steps)
{
    std::array<uint32_t, 32> column{};
    for (int b = 0; b < 32; ++b) {
        uint32_t x = uint32_t(1) << b;
        for (int s = 0; s < steps; ++s)
            x = step_bits(x);
        column[size_t(b)] = x;
    }
    JumpTable table{};
    for (int k = 0; k < 4; ++k)
        for (int v = 0; v < 256; ++v) {
            uint32_t acc = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (v >> bit & 1)
                    acc ^= column[size_t(8 * k + bit)];
            table[size_t(k)][size_t(v)] = acc;
        }
    return table;
}

constexpr JumpTable kSegmentJump = make_jump(2 * kSegment);
constexpr JumpTable kBlockJump = make_jump(2 * kDitherBlock);

uint32_t jump(const JumpTable &table, uint32_t x)
{
    return table[0][x & 0xFF] ^ table[1][x >> 8 & 0xFF] ^ table[2][x >> 16 & 0xFF] ^
           table[3][x >> 24];
}

typedef uint32_t u32x8 __attribute__((vector_size(32)));
typedef int32_t i32x8 __attribute__((vector_size(32)));

#if defined(__clang__)
#define KLOT_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define KLOT_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, u32x8{__VA_ARGS__})
#endif

/* Two steps of the word in each lane of v, the value of each lane into d. */
#define KLOT_TWO_STEPS(v, d)                                                                   \
    do {                                                                                       \
        const u32x8 first = (v & ~7u) ^ u32x8(i32x8(v) >> 3) ^ ((v << 28) & 0x70000000u);      \
        const u32x8 second =                                                                   \
            (first & ~7u) ^ u32x8(i32x8(first) >> 3) ^ ((first << 28) & 0x70000000u);         \
        d = first - second;                                                                    \
        v = second;                                                                            \
    } while (0)

/* Four values of each of eight lanes (d[0..3], one vector a value) to out,
 * lane j's four at out + j × kSegment: a 4 × 4 transpose in each half. */
#define KLOT_STORE_TRANSPOSED(d, out)                                                          \
    do {                                                                                       \
        const u32x8 t0 = KLOT_SHUFFLE(d[0], d[1], 0, 8, 1, 9, 4, 12, 5, 13);                   \
        const u32x8 t1 = KLOT_SHUFFLE(d[0], d[1], 2, 10, 3, 11, 6, 14, 7, 15);                 \
        const u32x8 t2 = KLOT_SHUFFLE(d[2], d[3], 0, 8, 1, 9, 4, 12, 5, 13);                   \
        const u32x8 t3 = KLOT_SHUFFLE(d[2], d[3], 2, 10, 3, 11, 6, 14, 7, 15);                 \
        const u32x8 r[4] = {KLOT_SHUFFLE(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13),                    \
                            KLOT_SHUFFLE(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15),                  \
                            KLOT_SHUFFLE(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13),                    \
                            KLOT_SHUFFLE(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15)};                 \
        for (int j = 0; j < 4; ++j) {                                                          \
            memcpy((out) + j * kSegment, &r[j], 16);                                           \
            memcpy((out) + (j + 4) * kSegment, reinterpret_cast<const char *>(&r[j]) + 16, 16); \
        }                                                                                      \
    } while (0)

/* Whole blocks. Lane j of the vectors (a: 0-7, b: 8-15) makes the values
 * j × kSegment .. (j + 1) × kSegment - 1 of a block; four values of every
 * lane at a time are turned into runs of the output. The lanes' start words
 * of the next block are each one jump of a block from this block's, side
 * by side. Vectors never cross a call (their passing differs between
 * instruction sets). */
inline __attribute__((always_inline)) void fill_blocks(int32_t *state, int32_t *out,
                                                       int32_t blocks)
{
    uint32_t start[kLanes];
    start[0] = uint32_t(*state);
    for (int j = 1; j < kLanes; ++j)
        start[j] = jump(kSegmentJump, start[j - 1]);
    for (int32_t block = 0; block < blocks; ++block, out += kDitherBlock) {
        u32x8 a, b;
        memcpy(&a, start, sizeof a);
        memcpy(&b, start + 8, sizeof b);
        if (block + 1 < blocks)
            for (int j = 0; j < kLanes; ++j)
                start[j] = jump(kBlockJump, start[j]);
        for (int t = 0; t < kSegment; t += 4) {
            u32x8 da[4], db[4];
            for (int u = 0; u < 4; ++u) {
                KLOT_TWO_STEPS(a, da[u]);
                KLOT_TWO_STEPS(b, db[u]);
            }
            KLOT_STORE_TRANSPOSED(da, out + t);
            KLOT_STORE_TRANSPOSED(db, out + 8 * kSegment + t);
        }
        *state = int32_t(b[7]);
    }
}

void fill_blocks_portable(int32_t *state, int32_t *out, int32_t blocks)
{
    fill_blocks(state, out, blocks);
}

/* On x86-64 the same is also built for AVX2 (eight lanes to a register
 * instead of four) and taken when the processor has it; the values are the
 * same either way. */
#if defined(__x86_64__) && defined(__GNUC__)
#define KLOT_FILL_AVX2 1
__attribute__((target("avx2"))) void fill_blocks_avx2(int32_t *state, int32_t *out, int32_t blocks)
{
    fill_blocks(state, out, blocks);
}
#endif

#undef KLOT_STORE_TRANSPOSED
#undef KLOT_TWO_STEPS
#undef KLOT_SHUFFLE

} // namespace

int32_t dither_step(int32_t x)
{
    return int32_t(step_bits(uint32_t(x)));
}

int32_t dither_next(int32_t *state)
{
    int32_t first = dither_step(*state);
    int32_t second = dither_step(first);
    *state = second;
    return int32_t(uint32_t(first) - uint32_t(second));
}

void dither_fill(int32_t *state, int32_t *out, int32_t count)
{
    const int32_t blocks = count > 0 ? count / kDitherBlock : 0;
    if (blocks > 0) {
#ifdef KLOT_FILL_AVX2
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2)
            fill_blocks_avx2(state, out, blocks);
        else
#endif
            fill_blocks_portable(state, out, blocks);
    }
    for (int32_t i = blocks * kDitherBlock; i < count; ++i)
        out[i] = dither_next(state);
}

void dither_fill_portable(int32_t *state, int32_t *out, int32_t count)
{
    const int32_t blocks = count > 0 ? count / kDitherBlock : 0;
    if (blocks > 0)
        fill_blocks_portable(state, out, blocks);
    for (int32_t i = blocks * kDitherBlock; i < count; ++i)
        out[i] = dither_next(state);
}

} // namespace klot
