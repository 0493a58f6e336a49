/*
 * klot_wide.h - an exact signed 128-bit integer for the clock and sample
 * arithmetic whose intermediate results may leave the 64-bit range before
 * they are clamped back into it (sums and differences of clock readings,
 * products of a time and a rate). It is made of two 64-bit halves, so it
 * works alike on the box's 32-bit processor, whose compiler has no 128-bit
 * integer type, and on 64-bit machines. Only what the endpoint needs:
 * sums, differences, the product of two 64-bit values, the quotient by a
 * 32-bit divisor (truncated toward zero, as C divides), comparison,
 * clamping to 64 bits and conversion to double.
 */
#ifndef KLOT_WIDE_H
#define KLOT_WIDE_H

#include <stdint.h>

#include <compare>
#include <cmath>

namespace klot {

class Wide {
public:
    constexpr Wide() = default;
    constexpr Wide(int64_t v) : lo_(uint64_t(v)), hi_(v < 0 ? ~uint64_t(0) : 0) {}

    /* The exact product of two 64-bit values. */
    static constexpr Wide product(int64_t a, int64_t b)
    {
        const uint64_t ma = magnitude64(a), mb = magnitude64(b);
        const uint64_t a0 = ma & 0xFFFFFFFFu, a1 = ma >> 32;
        const uint64_t b0 = mb & 0xFFFFFFFFu, b1 = mb >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        Wide r;
        r.lo_ = (mid << 32) | (p00 & 0xFFFFFFFFu);
        r.hi_ = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
        return (a < 0) != (b < 0) ? -r : r;
    }

    friend constexpr Wide operator+(Wide a, Wide b)
    {
        Wide r;
        r.lo_ = a.lo_ + b.lo_;
        r.hi_ = a.hi_ + b.hi_ + (r.lo_ < a.lo_ ? 1 : 0);
        return r;
    }
    friend constexpr Wide operator-(Wide a)
    {
        Wide r;
        r.lo_ = ~a.lo_ + 1;
        r.hi_ = ~a.hi_ + (r.lo_ == 0 ? 1 : 0);
        return r;
    }
    friend constexpr Wide operator-(Wide a, Wide b) { return a + -b; }

    friend constexpr bool operator==(Wide a, Wide b) { return a.hi_ == b.hi_ && a.lo_ == b.lo_; }
    friend constexpr std::strong_ordering operator<=>(Wide a, Wide b)
    {
        if (a.hi_ != b.hi_)
            return int64_t(a.hi_) <=> int64_t(b.hi_);
        return a.lo_ <=> b.lo_;
    }

    constexpr bool negative() const { return (hi_ >> 63) != 0; }

    /* The quotient by d (1 .. 2^32 - 1), truncated toward zero. */
    constexpr Wide divided_by(uint32_t d) const
    {
        const Wide m = negative() ? -*this : *this;
        const uint64_t limbs[4] = {m.hi_ >> 32, m.hi_ & 0xFFFFFFFFu, m.lo_ >> 32, m.lo_ & 0xFFFFFFFFu};
        uint64_t q[4] = {};
        uint64_t rest = 0;
        for (int i = 0; i < 4; i++) {
            const uint64_t cur = (rest << 32) | limbs[i];
            q[i] = cur / d;
            rest = cur % d;
        }
        Wide r;
        r.hi_ = (q[0] << 32) | q[1];
        r.lo_ = (q[2] << 32) | q[3];
        return negative() ? -r : r;
    }

    /* The value held within [low, high]. */
    constexpr int64_t clamp(int64_t low, int64_t high) const
    {
        return *this < Wide(low) ? low : Wide(high) < *this ? high : int64_t(lo_);
    }

    double to_double() const
    {
        if (hi_ == (int64_t(lo_) < 0 ? ~uint64_t(0) : 0))
            return double(int64_t(lo_));
        const Wide m = negative() ? -*this : *this;
        const double d = std::ldexp(double(m.hi_), 64) + double(m.lo_);
        return negative() ? -d : d;
    }

private:
    static constexpr uint64_t magnitude64(int64_t v) { return v < 0 ? ~uint64_t(v) + 1 : uint64_t(v); }

    uint64_t lo_ = 0;
    uint64_t hi_ = 0; /* two's complement with lo_ */
};

} // namespace klot

#endif
