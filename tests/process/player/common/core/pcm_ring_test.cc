/*
 * The PCM ring buffer at its edges: the strict read, the wrap at the end of
 * the array, the count of what is buffered, the last bytes of a track, the
 * writer's bytes produced in place and its wait for room.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pcm_ring.h"
#include "wait_for.h"

namespace {

std::string bytes(int n, char first)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(first + i % 50);
    return s;
}

/* Writes and reads the ring empty again until both totals lie `room` bytes
 * before the end of the array. */
void move_totals_to_end_less(int room)
{
    std::vector<char> fill(65536, 'f');
    std::vector<char> sink(65536);
    int left = PCM_RING_SIZE - room;
    while (left > 0) {
        int n = left < 65536 ? left : 65536;
        ASSERT_EQ(pcm_ring_write(fill.data(), n), n);
        ASSERT_EQ(pcm_ring_read_rest(sink.data(), n), n);
        left -= n;
    }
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
    ASSERT_NO_FATAL_FAILURE(move_totals_to_end_less(50));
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
    ASSERT_NO_FATAL_FAILURE(move_totals_to_end_less(50));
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

/* The writer's in-place space: the bytes put there are counted by the
 * write without a copy and read back as written; none across the array's
 * end or beyond its room. */
TEST(PcmRing, WritesBytesProducedInPlace)
{
    pcm_ring_reset();
    std::string a = bytes(300, 'a');
    auto *space = static_cast<char *>(pcm_ring_write_space(300));
    ASSERT_NE(space, nullptr);
    a.copy(space, 300);
    EXPECT_EQ(pcm_ring_avail(), 0) << "nothing counted before the write";
    ASSERT_EQ(pcm_ring_write(space, 300), 300);
    EXPECT_EQ(pcm_ring_avail(), 300);
    std::string b = bytes(100, 'b');
    ASSERT_EQ(pcm_ring_write(b.data(), 100), 100);
    char out[399];
    ASSERT_EQ(pcm_ring_read(out, 399), 399);
    EXPECT_EQ(std::string(out, 399), a + b.substr(0, 99));
    EXPECT_EQ(pcm_ring_write_space(0), nullptr);

    /* 50 bytes before the end: a larger space is refused, the copying
     * write wraps. */
    pcm_ring_reset();
    ASSERT_NO_FATAL_FAILURE(move_totals_to_end_less(50));
    std::vector<char> fill(65536, 'f');
    int left;
    EXPECT_NE(pcm_ring_write_space(50), nullptr);
    EXPECT_EQ(pcm_ring_write_space(51), nullptr);

    /* Full but for 10 bytes: no space for 11. */
    pcm_ring_reset();
    left = PCM_RING_SIZE - 10;
    while (left > 0) {
        int n = left < 65536 ? left : 65536;
        ASSERT_EQ(pcm_ring_write(fill.data(), n), n);
        left -= n;
    }
    EXPECT_NE(pcm_ring_write_space(10), nullptr);
    EXPECT_EQ(pcm_ring_write_space(11), nullptr);
}

/* The writer's wait for room ends with the reader's take that brings the
 * fill below its mark, not with a take that leaves it above, and at its
 * bound when no take comes. */
TEST(PcmRing, WaitForRoomEndsWithTheTakeBelowTheMark)
{
    using namespace std::chrono_literals;
    pcm_ring_reset();
    std::vector<char> unit(1000, 'u');
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(pcm_ring_write(unit.data(), 1000), 1000);
    EXPECT_EQ(pcm_ring_wait_below(10001, 0), 1) << "already below";
    EXPECT_EQ(pcm_ring_wait_below(10000, 20), 0) << "no take: the bound";

    std::atomic<int> result{-1};
    std::thread writer([&] { result = pcm_ring_wait_below(8500, 60000); });
    std::vector<char> sink(1000);
    ASSERT_EQ(pcm_ring_read(sink.data(), 1000), 1000); /* 9000 left */
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.load(), -1) << "still at or above the mark";
    ASSERT_EQ(pcm_ring_read(sink.data(), 1000), 1000); /* 8000 left */
    EXPECT_TRUE(wait_for([&] { return result.load() != -1; }, k_event_bound));
    writer.join();
    EXPECT_EQ(result.load(), 1);
}

/* A change of what the writer looks at before it waits (the end of play,
 * a seek, the decoder's state) ends its wait for room at once with 0, also
 * when it came between the writer's look and its wait; the fill still
 * decides first. */
TEST(PcmRing, WaitForRoomEndsWhenTheWriterIsWoken)
{
    pcm_ring_reset();
    std::vector<char> unit(1000, 'u');
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(pcm_ring_write(unit.data(), 1000), 1000);

    struct Case {
        const char *name;
        bool wake_before_wait;
    };
    for (const Case &c : {Case{"a wake during the wait", false},
                          Case{"a wake between the look and the wait", true}}) {
        const unsigned since = pcm_ring_wake_count();
        if (c.wake_before_wait)
            pcm_ring_wake_writer();
        std::atomic<int> result{-1};
        std::thread writer([&] { result = pcm_ring_wait_room(10000, 600000, since); });
        if (!c.wake_before_wait)
            pcm_ring_wake_writer();
        EXPECT_TRUE(wait_for([&] { return result.load() != -1; }, k_event_bound)) << c.name;
        writer.join();
        EXPECT_EQ(result.load(), 0) << c.name << ": no room was made";
    }

    /* Room and a wake both: the wait reports the room. */
    const unsigned since = pcm_ring_wake_count();
    pcm_ring_wake_writer();
    EXPECT_EQ(pcm_ring_wait_room(10001, 600000, since), 1);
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
