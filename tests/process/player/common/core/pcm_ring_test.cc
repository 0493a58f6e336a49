/*
 * The PCM ring buffer at its edges: the strict read, the wrap at the end of
 * the array, the count of what is buffered, and the last bytes of a track.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcm_ring.h"

namespace {

std::string bytes(int n, char first)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(first + i % 50);
    return s;
}

TEST(PcmRing, ReadsOnlyWhileMoreThanAskedIsBuffered)
{
    pcm_ring_reset();
    EXPECT_EQ(pcm_ring_avail(), 0);
    std::string a = bytes(100, 'a');
    EXPECT_EQ(pcm_ring_write(a.data(), 100), 100);
    char out[200];
    EXPECT_EQ(pcm_ring_read(out, 100), 0) << "exactly n buffered";
    EXPECT_EQ(pcm_ring_write(a.data(), 1), 1);
    EXPECT_EQ(pcm_ring_read(out, 100), 100);
    EXPECT_EQ(std::string(out, 100), a);
    EXPECT_EQ(pcm_ring_avail(), 1);
    /* The rest of a track: also the very last bytes. */
    EXPECT_EQ(pcm_ring_read_rest(out, 100), 1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(pcm_ring_read_rest(out, 100), 0);
    EXPECT_EQ(pcm_ring_avail(), 0);
}

TEST(PcmRing, AvailCountsWhatIsBuffered)
{
    pcm_ring_reset();
    std::vector<char> block(1000, 'x');
    pcm_ring_write(block.data(), 1000);
    char out[400];
    ASSERT_EQ(pcm_ring_read(out, 400), 400);
    EXPECT_EQ(pcm_ring_avail(), 600);
    pcm_ring_reset();
    EXPECT_EQ(pcm_ring_avail(), 0);
}

TEST(PcmRing, WrapsAtTheEndOfTheArray)
{
    pcm_ring_reset();
    /* Move both totals to 50 bytes before the end of the array. */
    std::vector<char> fill(65536, 'f');
    std::vector<char> sink(65536);
    int left = PCM_RING_SIZE - 50;
    while (left > 0) {
        int n = left < 65536 ? left : 65536;
        ASSERT_EQ(pcm_ring_write(fill.data(), n), n);
        ASSERT_EQ(pcm_ring_read_rest(sink.data(), n), n);
        left -= n;
    }
    std::string a = bytes(100, 'A');
    ASSERT_EQ(pcm_ring_write(a.data(), 100), 100);
    char first[50], last[50];
    pcm_ring_peek(last, 50, PCM_RING_SIZE - 50);
    pcm_ring_peek(first, 50, 0);
    EXPECT_EQ(std::string(last, 50), a.substr(0, 50));
    EXPECT_EQ(std::string(first, 50), a.substr(50));
    char out[100];
    ASSERT_EQ(pcm_ring_read_rest(out, 100), 100);
    EXPECT_EQ(std::string(out, 100), a);
}

/* The reader's in-place view: the same bytes a read would copy, under the
 * same condition, buffered until consumed; none across the array's end. */
TEST(PcmRing, ClaimsBytesWhereTheyLieUntilConsumed)
{
    pcm_ring_reset();
    std::string a = bytes(100, 'a');
    ASSERT_EQ(pcm_ring_write(a.data(), 100), 100);
    EXPECT_EQ(pcm_ring_claim(100), nullptr) << "exactly n buffered";
    EXPECT_EQ(pcm_ring_claim(0), nullptr);
    ASSERT_EQ(pcm_ring_write(a.data(), 1), 1);
    auto *span = static_cast<char *>(pcm_ring_claim(100));
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(std::string(span, 100), a);
    span[0] = 'Z';
    EXPECT_EQ(pcm_ring_avail(), 101) << "claimed bytes stay buffered";
    pcm_ring_consume(100);
    EXPECT_EQ(pcm_ring_avail(), 1);
    char out[4];
    EXPECT_EQ(pcm_ring_read_rest(out, 4), 1);
    EXPECT_EQ(out[0], 'a');
    pcm_ring_consume(10);
    EXPECT_EQ(pcm_ring_avail(), 0) << "never more than is buffered";

    /* A block across the end of the array is refused; the copying read
     * takes it. */
    pcm_ring_reset();
    std::vector<char> fill(65536, 'f');
    std::vector<char> sink(65536);
    int left = PCM_RING_SIZE - 50;
    while (left > 0) {
        int n = left < 65536 ? left : 65536;
        ASSERT_EQ(pcm_ring_write(fill.data(), n), n);
        ASSERT_EQ(pcm_ring_read_rest(sink.data(), n), n);
        left -= n;
    }
    std::string b = bytes(200, 'B');
    ASSERT_EQ(pcm_ring_write(b.data(), 200), 200);
    EXPECT_NE(pcm_ring_claim(50), nullptr);
    EXPECT_EQ(pcm_ring_claim(100), nullptr);
    char wrapped[100];
    ASSERT_EQ(pcm_ring_read(wrapped, 100), 100);
    EXPECT_EQ(std::string(wrapped, 100), b.substr(0, 100));
    span = static_cast<char *>(pcm_ring_claim(99));
    ASSERT_NE(span, nullptr) << "after the wrap, from the start of the array";
    EXPECT_EQ(std::string(span, 99), b.substr(100, 99));
}

TEST(PcmRing, RefusesWhatCannotBeCopied)
{
    pcm_ring_reset();
    char b[4] = {1, 2, 3, 4};
    EXPECT_EQ(pcm_ring_write(nullptr, 4), 0);
    EXPECT_EQ(pcm_ring_write(b, 0), 0);
    EXPECT_EQ(pcm_ring_write(b, -1), 0);
    EXPECT_EQ(pcm_ring_write(b, PCM_RING_SIZE + 1), 0);
    EXPECT_EQ(pcm_ring_avail(), 0);
}

} // namespace
