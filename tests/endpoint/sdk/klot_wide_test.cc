/*
 * The endpoint's 128-bit integer against known values at the edges of
 * the 64-bit range, and on machines whose compiler has a native 128-bit
 * type also against that for a grid of edge values. The box's 32-bit
 * compiler has none, which is why the endpoint carries its own.
 */
#include "klot_wide.h"

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using klot::Wide;

const std::vector<int64_t> kEdges = {INT64_MIN, INT64_MIN + 1, -4294967296LL, -4294967295LL,
                                     -1000000000, -44100, -8, -1, 0, 1, 7, 8, 44100,
                                     1000000000, 4294967295LL, 4294967296LL, 2822400,
                                     INT64_MAX - 1, INT64_MAX};

TEST(Wide, KnownValuesAtTheEdges)
{
    /* (2^63 - 1) * 1 000 000 / 10^9 = 9 223 372 036 854 775 (truncated) */
    EXPECT_EQ(Wide::product(INT64_MAX, 1000000).divided_by(1000000000).clamp(INT64_MIN, INT64_MAX),
              9223372036854775LL);
    /* toward zero on both sides */
    EXPECT_EQ(Wide::product(-7, 1).divided_by(2).clamp(INT64_MIN, INT64_MAX), -3);
    EXPECT_EQ(Wide::product(7, 1).divided_by(2).clamp(INT64_MIN, INT64_MAX), 3);
    /* INT64_MIN * INT64_MIN = 2^126, far above the 64-bit range */
    const Wide big = Wide::product(INT64_MIN, INT64_MIN);
    EXPECT_EQ(big.clamp(INT64_MIN, INT64_MAX), INT64_MAX);
    EXPECT_EQ((-big).clamp(INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_DOUBLE_EQ(big.to_double(), std::ldexp(1.0, 126));
    EXPECT_DOUBLE_EQ((-big).to_double(), -std::ldexp(1.0, 126));
    /* sums and differences past the end come back exactly */
    const Wide over = Wide(INT64_MAX) + INT64_MAX;
    EXPECT_EQ(over.clamp(INT64_MIN, INT64_MAX), INT64_MAX);
    EXPECT_EQ((over - INT64_MAX).clamp(INT64_MIN, INT64_MAX), INT64_MAX);
    EXPECT_EQ((over - INT64_MAX - INT64_MAX).clamp(INT64_MIN, INT64_MAX), 0);
    EXPECT_EQ(((Wide(INT64_MIN) - 1) - (Wide(INT64_MAX) + 1)).clamp(-10, 10), -10);
    EXPECT_EQ(((Wide(INT64_MIN) - 5) - (Wide(INT64_MIN) - 8)).clamp(-10, 10), 3);
    EXPECT_TRUE(Wide(-1) < Wide(0));
    EXPECT_TRUE(Wide(INT64_MAX) + 1 > Wide(INT64_MAX));
    EXPECT_TRUE(Wide(INT64_MIN) - 1 < Wide(INT64_MIN));
    EXPECT_DOUBLE_EQ(Wide(-5).to_double(), -5.0);
    EXPECT_DOUBLE_EQ((Wide(INT64_MIN) - INT64_MAX).to_double(), -std::ldexp(1.0, 64) + 1);
}

#ifdef __SIZEOF_INT128__
using native = __int128;

int64_t clamp_native(native v)
{
    return v < INT64_MIN ? INT64_MIN : v > INT64_MAX ? INT64_MAX : int64_t(v);
}

TEST(Wide, MatchesTheNativeTypeOverEdgeValues)
{
    const uint32_t divisors[] = {1, 8, 44100, 1000000000, 4294967295u};
    for (int64_t a : kEdges) {
        for (int64_t b : kEdges) {
            const std::string what = std::to_string(a) + ", " + std::to_string(b);
            EXPECT_EQ((Wide(a) + b).clamp(INT64_MIN, INT64_MAX), clamp_native(native(a) + b)) << what;
            EXPECT_EQ((Wide(a) - b).clamp(INT64_MIN, INT64_MAX), clamp_native(native(a) - b)) << what;
            EXPECT_EQ((Wide(a) - b).clamp(-10000000000LL, 10000000000LL),
                      int64_t(std::max<native>(-10000000000LL, std::min<native>(10000000000LL, native(a) - b))))
                << what;
            EXPECT_EQ(Wide(a) + b < Wide(0), native(a) + b < 0) << what;
            EXPECT_EQ(Wide(a) - b <= Wide(0), native(a) - b <= 0) << what;
            EXPECT_EQ((Wide(a) - b).to_double(), double(native(a) - b)) << what;
            const native p = native(a) * b;
            EXPECT_EQ(Wide::product(a, b).clamp(INT64_MIN, INT64_MAX), clamp_native(p)) << what;
            EXPECT_EQ(Wide::product(a, b) < Wide(0), p < 0) << what;
            for (uint32_t d : divisors)
                EXPECT_EQ(Wide::product(a, b).divided_by(d).clamp(INT64_MIN, INT64_MAX), clamp_native(p / d))
                    << what << " / " << d;
        }
    }
}
#endif

} // namespace
