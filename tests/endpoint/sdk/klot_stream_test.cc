// The timed sample stream and the stream format: ordering, duplicates,
// reads across packets and gaps, overruns, consumers, pools, the format
// helpers, and a script's streams charged to its memory cap.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "klot_limits.h"
#include "klot_log.h"
#include "klot_memory_account.h"
#include "klot_session_harness.h"
#include "klot_status.h"
#include "klot_stream.h"
#include "klot_stream_internal.h"

namespace ca = counting_allocator;

namespace {

// A sample across all channels takes 2 bytes here, 6 bytes in kPcm24Stereo and 2 bits in
// kDsdStereo. That is why DSD positions and counts must be multiples of 8, one whole byte per
// channel, while PCM ones need no such alignment.
const KLOT__StreamFormat kPcm16Mono = {KLOT__SAMPLE_TYPE_PCM, 44100, 16, 1, 0, 0};
const KLOT__StreamFormat kPcm24Stereo = {KLOT__SAMPLE_TYPE_PCM, 48000, 24, 2, 0, 0};
const KLOT__StreamFormat kDsdStereo = {KLOT__SAMPLE_TYPE_DSD, 2822400, 1, 2, 0, 0};

// Copies the text into the vector, so the line no longer depends on the record once the callback
// returns.
void collect(const KLOT__LogRecord *record, void *user)
{
    static_cast<std::vector<std::string> *>(user)->push_back(record->text);
}

std::vector<std::string> log_lines(KLOT__Log *log)
{
    std::vector<std::string> out;
    KLOT__log_iterate(log, -1, collect, &out);
    return out;
}

/* Mono 16-bit samples whose value is the position on the stream clock. */
std::vector<int16_t> ramp(int64_t position, int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    // The cast wraps past 32767: position 44100 is stored as -21436. Tests that go that far
    // compare a read with ramp at the same position, not with the position itself.
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = int16_t(position + i);
    return v;
}

// SetUp makes only the log; each test calls make for the format and capacity it needs, and does so
// once, since a second call would overwrite the only pointer to the first stream. The ASSERTs
// inside the helpers leave the helper, not the test that called it.
struct StreamFixture : testing::Test {
    KLOT__Log *log = nullptr;
    KLOT__Stream *stream = nullptr;
    void SetUp() override { ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log), 0); }
    void make(const KLOT__StreamFormat &f, int64_t capacity)
    {
        ASSERT_EQ(KLOT__stream_new(nullptr, log, &f, capacity, &stream), 0);
    }
    void TearDown() override
    {
        // The stream writes its dropout and overrun lines to this log, so it is released before
        // the log is deleted.
        KLOT__stream_decref(stream);
        KLOT__log_delete(log);
    }
    // Sample values follow from the position, so a later read shows by value where each sample
    // came from. It fits 16-bit mono streams only: with a wider format or more channels, n samples
    // would need more bytes than v holds.
    void write(int64_t position, int n, double a = 0, double b = 0)
    {
        std::vector<int16_t> v = ramp(position, n);
        ASSERT_EQ(KLOT__stream_write(stream, position, a, b, v.data(), n), 0);
    }
    KLOT__StreamStats stats()
    {
        KLOT__StreamStats s;
        KLOT__stream_get_stats(stream, &s);
        return s;
    }
};

} // namespace

TEST(KlotStreamFormat, BufferSizes)
{
    // Bytes are samples times bits times channels over 8: 480 * 24 * 2 / 8 = 2880. A partial byte
    // is dropped, so 15 one-bit samples give 1. An unknown type or a negative count gives 0
    // instead of a size.
    struct Case {
        KLOT__StreamFormat f;
        int64_t samples, bytes;
    } cases[] = {
        {kDsdStereo, 4096, 1024},
        {kPcm24Stereo, 480, 2880},
        {kPcm16Mono, 100, 200},
        {{KLOT__SAMPLE_TYPE_PCM, 192000, 32, 2, 0, 0}, 3840, 30720},
        {{KLOT__SAMPLE_TYPE_DSD, 2822400, 1, 1, 0, 0}, 15, 1},
        {{7, 44100, 16, 2, 0, 0}, 100, 0},
        {kPcm16Mono, -5, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KLOT__stream_format_compute_buffer_size(&c.f, c.samples), c.bytes) << c.samples;
}

TEST(KlotStreamFormat, TimeConversions)
{
    // One millisecond is 2822.4 samples at this rate; the result goes down to 2816, which is 352 *
    // 8, so that it ends on a whole DSD byte.
    EXPECT_EQ(KLOT__stream_format_ns_to_samples(&kDsdStereo, 1000000), 2816);
    EXPECT_EQ(KLOT__stream_format_ns_to_samples(&kPcm16Mono, 1000000000), 44100);
    // INT64_MAX * 44100 does not fit in 64 bits, so a plain multiply before the divide would
    // overflow. The expected figure is the exact quotient rounded down.
    EXPECT_EQ(KLOT__stream_format_ns_to_samples(&kPcm16Mono, INT64_MAX), 406750706825295)
        << "no overflow on the way";
    EXPECT_EQ(KLOT__stream_format_samples_to_ns(&kPcm24Stereo, 48), 1000000);
    // At 48000 Hz a sample lasts more than 20000 ns, so the true result lies far beyond 64 bits
    // and is held at INT64_MAX.
    EXPECT_EQ(KLOT__stream_format_samples_to_ns(&kPcm24Stereo, INT64_MAX), INT64_MAX);
    // A rate of 0 must give 0 and not a division by zero.
    const KLOT__StreamFormat zero_rate = {KLOT__SAMPLE_TYPE_PCM, 0, 16, 2, 0, 0};
    EXPECT_EQ(KLOT__stream_format_samples_to_ns(&zero_rate, 100), 0);
}

TEST(KlotStreamFormat, TextEqualityAndSilence)
{
    char text[128];
    EXPECT_STREQ(KLOT__stream_format_to_string(&kPcm24Stereo, text), "pcm 48000/24/2");
    EXPECT_STREQ(KLOT__stream_format_to_string(&kDsdStereo, text), "dsd 2822400/1/2");
    // Type 9 is neither PCM nor DSD. The text says so but still prints rate, bits and channels.
    const KLOT__StreamFormat odd = {9, 1, 2, 3, 0, 0};
    EXPECT_STREQ(KLOT__stream_format_to_string(&odd, text), "invalid 1/2/3");

    KLOT__StreamFormat mqa = kPcm24Stereo;
    mqa.sample_subtype = KLOT__SAMPLE_SUBTYPE_MQA;
    mqa.mqa_original_sample_rate = 352800;
    // Equality leaves out the subtype and the original MQA rate; a different channel count does
    // make formats unequal.
    EXPECT_TRUE(KLOT__stream_format_equals(&kPcm24Stereo, &mqa));
    KLOT__StreamFormat other = kPcm24Stereo;
    other.channels = 1;
    EXPECT_FALSE(KLOT__stream_format_equals(&kPcm24Stereo, &other));

    uint8_t buf[8];
    // The 0x11 filling shows which bytes zero_fill wrote. 32 DSD samples in two channels are 8
    // bytes, so all of buf must turn into 0x69; the PCM call below covers the same 8 bytes as 4
    // samples of 2 bytes.
    memset(buf, 0x11, sizeof buf);
    KLOT__stream_format_zero_fill(&kDsdStereo, buf, 32);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(8, 0x69));
    memset(buf, 0x11, sizeof buf);
    KLOT__stream_format_zero_fill(&kPcm16Mono, buf, 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(8, 0));
    memset(buf, 0x11, sizeof buf);
    // With an unknown type there is no silence to write, so the buffer must stay as it was.
    KLOT__stream_format_zero_fill(&odd, buf, 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(8, 0x11));
}

TEST(KlotStreamFormat, RepackWidens)
{
    const KLOT__StreamFormat p16 = {0, 44100, 16, 2, 0, 0}, p24 = {0, 44100, 24, 2, 0, 0},
                             p32 = {0, 44100, 32, 2, 0, 0};
    // Samples are little-endian: 0x34, 0x12 is 0x1234. Widening adds the zero bytes at the low
    // end, so 0x1234 becomes 0x12340000 in 32 bits and keeps its level relative to full scale.
    const uint8_t s16[] = {0x34, 0x12, 0xCD, 0xAB};
    const uint8_t s24[] = {0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB};
    struct Case {
        const KLOT__StreamFormat *from, *to;
        const uint8_t *in;
        std::vector<uint8_t> out;
    } cases[] = {
        {&p16, &p32, s16, {0, 0, 0x34, 0x12, 0, 0, 0xCD, 0xAB}},
        {&p16, &p24, s16, {0, 0x34, 0x12, 0, 0xCD, 0xAB}},
        {&p24, &p32, s24, {0, 0x56, 0x34, 0x12, 0, 0xEF, 0xCD, 0xAB}},
        {&p16, &p16, s16, {0x34, 0x12, 0xCD, 0xAB}},
    };
    for (const Case &c : cases) {
        // The 0x77 filling makes any output byte that repack skips differ from the expected one.
        // The count of 1 is one sample per channel, so two values are converted.
        std::vector<uint8_t> out(c.out.size(), 0x77);
        ASSERT_EQ(KLOT__stream_format_repack(c.from, c.in, c.to, out.data(), 1), 0);
        EXPECT_EQ(out, c.out) << c.from->bits_per_sample << "->" << c.to->bits_per_sample;
    }
    // In place, as the playback thread widens its own buffer.
    uint8_t buf[8] = {0x34, 0x12, 0xCD, 0xAB};
    // Four bytes grow to eight in the same buffer. Widening the first value fills bytes 0 to 3 and
    // would destroy the second one, at bytes 2 and 3, unless that has been read before.
    ASSERT_EQ(KLOT__stream_format_repack(&p16, buf, &p32, buf, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8),
              (std::vector<uint8_t>{0, 0, 0x34, 0x12, 0, 0, 0xCD, 0xAB}));
    // Repack changes the sample width, not the channel count: mono in and stereo out is refused
    // with 5.
    EXPECT_EQ(KLOT__stream_format_repack(&kPcm16Mono, s16, &p32, buf, 1), 5);
}

TEST(KlotStream, RefusesWhatItCannotDescribe)
{
    // The size limit is 2 GiB of sample data: 32 channels of 32 bits take 128 bytes, so (1 << 31)
    // / 128 samples just fit and one more is refused. With INT64_MAX the byte count itself would
    // overflow, and that has to end in status 5 as well.
    struct Case {
        KLOT__StreamFormat f;
        int64_t capacity;
        int status;
    } cases[] = {
        {kPcm16Mono, 1000, 0},
        {{0, 44100, 8, 2, 0, 0}, 1000, 5},
        {{0, 44100, 20, 2, 0, 0}, 1000, 5},
        {{1, 2822400, 8, 2, 0, 0}, 1000, 5},
        {{0, 44100, 16, 0, 0, 0}, 1000, 5},
        {{0, 44100, 16, 33, 0, 0}, 1000, 5},
        {{0, 0, 16, 2, 0, 0}, 1000, 5},
        {{2, 44100, 16, 2, 0, 0}, 1000, 5},
        {kPcm16Mono, 0, 5},
        {{0, 44100, 32, 32, 0, 0}, (int64_t(1) << 31) / 128, 0},
        {{0, 44100, 32, 32, 0, 0}, (int64_t(1) << 31) / 128 + 1, 5},
        {kPcm16Mono, INT64_MAX, 5},
    };
    for (const Case &c : cases) {
        // Starts as a non-null dummy, so the null expected after a refusal can only come from
        // stream_new itself.
        KLOT__Stream *s = reinterpret_cast<KLOT__Stream *>(1);
        EXPECT_EQ(KLOT__stream_new(nullptr, nullptr, &c.f, c.capacity, &s), c.status)
            << c.f.bits_per_sample << "/" << c.f.channels << " cap " << c.capacity;
        if (c.status == 0)
            KLOT__stream_decref(s);
        else
            EXPECT_EQ(s, nullptr);
    }
}

TEST_F(StreamFixture, OrdersByPositionAndKeepsTheFirstOfTwo)
{
    make(kPcm16Mono, 100000);
    write(2000, 100, 2.0);
    write(1000, 100, 1.0);
    // Filled with -1, so a duplicate that replaced the first packet would show as -1 where 2000 is
    // expected.
    std::vector<int16_t> dup(100, -1);
    ASSERT_EQ(KLOT__stream_write(stream, 2000, 9, 9, dup.data(), 100), 0);
    // The duplicate returned 0 like any accepted write, yet it adds nothing to write_count or
    // fill_samples.
    EXPECT_EQ(stats().write_count, 2u);
    EXPECT_EQ(stats().fill_samples, 200u);

    KLOT__StreamPacket p;
    ASSERT_EQ(KLOT__stream_consume_packet(stream, &p), 0);
    EXPECT_EQ(p.position, 1000);
    EXPECT_EQ(p.a, 1.0);
    // A consumed packet is in the caller's hands until it is given back here, together with the
    // stream it came from.
    KLOT__stream_destroy_packet(stream, &p);
    ASSERT_EQ(KLOT__stream_consume_packet(stream, &p), 0);
    EXPECT_EQ(p.position, 2000);
    EXPECT_EQ(static_cast<int16_t *>(p.data)[0], 2000) << "the first write is kept";
    KLOT__stream_destroy_packet(stream, &p);
    EXPECT_EQ(stats().fill_samples, 0u);
}

/* Packets in any order, each written twice: the queue takes each position
 * once, in order, however far back its place lies. */
TEST_F(StreamFixture, WritesInAnyOrderFindTheirPlace)
{
    const int packets = 2000, n = 10;
    // The capacity is exactly the sum of the distinct packets, 2000 * 10 samples. A duplicate that
    // took up room would push a packet out, and the read below would find a hole.
    make(kPcm16Mono, packets * n);
    std::vector<int> order(packets);
    for (int i = 0; i < packets; ++i)
        order[size_t(i)] = (i * 733) % packets; /* (733 is prime to 2000) */
    std::vector<int16_t> other(n, -1);
    for (int i : order) {
        write(int64_t(i) * n, n);
        ASSERT_EQ(KLOT__stream_write(stream, int64_t(i) * n, 0, 0, other.data(), n), 0);
    }
    EXPECT_EQ(stats().write_count, unsigned(packets));
    std::vector<int16_t> out(size_t(packets * n));
    ASSERT_EQ(KLOT__stream_read(stream, 0, out.data(), packets * n, nullptr, nullptr), 0);
    EXPECT_EQ(out, ramp(0, packets * n));
    EXPECT_EQ(stats().dropout_count, 0u);
}

/* A stream whose memory is bounded counts each packet at its cost: small
 * packets past the bound are refused (counted as overrun, said once) and
 * what is queued keeps its place; an ordinary packet still goes in,
 * pushing out the oldest. */
TEST_F(StreamFixture, ABoundedStreamRefusesSmallPacketsPastItsBound)
{
    const int64_t capacity = 44100;
    make(kPcm16Mono, capacity);
    klot::stream_bound_memory(stream);
    int64_t kept = 0;
    int status = 0;
    // Each packet holds one sample but is charged 2 bytes plus the packet overhead, so the memory
    // bound is reached long before 44100 samples. Positions start at 0 without gaps, which makes
    // kept both the number of queued packets and the first position refused.
    for (int64_t position = 0; position < capacity; ++position) {
        std::vector<int16_t> v = ramp(position, 1);
        status = KLOT__stream_write(stream, position, 0, 0, v.data(), 1);
        if (status != 0)
            break;
        kept++;
    }
    ASSERT_EQ(status, 2) << "one-sample writes were never refused";
    EXPECT_LE(kept * (2 + klot::stream_packet_overhead()),
              klot::stream_memory_bound(&kPcm16Mono, capacity));
    for (int64_t position = kept; position < kept + 10; ++position) {
        std::vector<int16_t> v = ramp(position, 1);
        EXPECT_EQ(KLOT__stream_write(stream, position, 0, 0, v.data(), 1), 2);
    }
    KLOT__StreamStats s = stats();
    EXPECT_EQ(s.fill_samples, uint64_t(kept));
    // The write that ended the first loop and the ten after it make 11 refusals of one sample
    // each, so both counters agree.
    EXPECT_EQ(s.overrun_count, 11u);
    EXPECT_EQ(s.samples_overrun, 11u);
    std::vector<std::string> lines = log_lines(log);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("buffer full of small packets") == 0; }),
              1);

    write(capacity, 4096);
    s = stats();
    EXPECT_GT(s.overrun_count, 11u) << "the oldest made room";
    // samples_overrun also holds the 11 refused samples, so those are taken off. What remains are
    // one-sample packets dropped from position 0 upwards, which makes pushed_out the first
    // position still queued and the place where the next read starts.
    const int64_t pushed_out = int64_t(s.samples_overrun) - 11;
    EXPECT_EQ(s.fill_samples, uint64_t(kept - pushed_out + 4096));
    std::vector<int16_t> out(100);
    ASSERT_EQ(KLOT__stream_read(stream, pushed_out, out.data(), 100, nullptr, nullptr), 0);
    EXPECT_EQ(out, ramp(pushed_out, 100)) << "the queued packets kept their place";
    std::vector<int16_t> tail(4096);
    ASSERT_EQ(KLOT__stream_read(stream, capacity, tail.data(), 4096, nullptr, nullptr), 0);
    EXPECT_EQ(tail, ramp(capacity, 4096));
}

TEST_F(StreamFixture, ReadsAcrossPacketsGapsAndPartialPackets)
{
    // The packets cover [100, 150) and [160, 200). The two reads below join at 130, in the middle
    // of the first packet, so its remainder must survive from one call to the next.
    make(kPcm16Mono, 100000);
    write(100, 50, 1, 10);
    write(160, 40, 2, 20);

    // [90, 130): silence 90..99 ([1]), then the first packet from its start.
    std::vector<int16_t> out(40, 7);
    KLOT__StreamMark *marks;
    int32_t count;
    ASSERT_EQ(KLOT__stream_read(stream, 90, out.data(), 40, &marks, &count), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[size_t(i)], 0);
    for (int i = 10; i < 40; ++i)
        EXPECT_EQ(out[size_t(i)], 90 + i);
    ASSERT_EQ(count, 1);
    // A mark's offset counts from the start of the output: the packet at 100 begins 10 samples
    // into a window that starts at 90. The mark also returns the a and b given with the write.
    EXPECT_EQ(marks[0].offset, 10);
    EXPECT_EQ(marks[0].a, 1.0);
    EXPECT_EQ(marks[0].b, 10.0);

    // [130, 210): the rest of the first packet (mark offset 0), a gap
    // 150..159 ([1]), the second packet, silence after it ([2]).
    out.assign(80, 7);
    ASSERT_EQ(KLOT__stream_read(stream, 130, out.data(), 80, &marks, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(marks[0].offset, 0);
    // The second packet starts at 160, 30 samples after the window's start at 130.
    EXPECT_EQ(marks[1].offset, 30);
    EXPECT_EQ(marks[1].a, 2.0);
    for (int i = 0; i < 80; ++i) {
        int64_t pos = 130 + i;
        int16_t want = (pos < 150 || (pos >= 160 && pos < 200)) ? int16_t(pos) : 0;
        EXPECT_EQ(out[size_t(i)], want) << pos;
    }
    KLOT__StreamStats s = stats();
    EXPECT_EQ(s.read_count, 2u);
    // samples_out counts silence too: 40 + 80 = 120. The three runs of silence, 10 samples each at
    // 90, 150 and 200, make the 3 dropouts and the 30 samples dropped.
    EXPECT_EQ(s.samples_out, 120u);
    EXPECT_EQ(s.dropout_count, 3u);
    EXPECT_EQ(s.samples_dropped, 30u);
    EXPECT_EQ(s.fill_samples, 0u);
    std::vector<std::string> lines = log_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "dropout of 10 samples at 90 [1]");
    EXPECT_EQ(lines[1], "dropout of 10 samples at 150 [1]");
    EXPECT_EQ(lines[2], "dropout of 10 samples at 200 [2]");
}

TEST_F(StreamFixture, APacketThatReachesPastTheWindowStaysQueued)
{
    make(kPcm16Mono, 100000);
    write(0, 100);
    std::vector<int16_t> out(60);
    ASSERT_EQ(KLOT__stream_read(stream, 0, out.data(), 60, nullptr, nullptr), 0);
    // Fill counts whole packets. After 60 of 100 samples it is still 100, and it falls to 0 only
    // when the read at 60 takes the last sample.
    EXPECT_EQ(stats().fill_samples, 100u);
    ASSERT_EQ(KLOT__stream_read(stream, 60, out.data(), 40, nullptr, nullptr), 0);
    EXPECT_EQ(out[39], 99);
    EXPECT_EQ(stats().fill_samples, 0u);
    EXPECT_EQ(stats().dropout_count, 0u);
}

TEST_F(StreamFixture, AnEmptyDsdWindowIsDsdSilence)
{
    make(kDsdStereo, 1 << 20);
    // 256 one-bit samples in two channels are 64 bytes. They start as 0, so the 0x69 expected
    // below must have been written by the read.
    std::vector<uint8_t> out(64, 0);
    ASSERT_EQ(KLOT__stream_read(stream, 4096, out.data(), 256, nullptr, nullptr), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0x69));
    EXPECT_EQ(stats().dropout_count, 1u);
    EXPECT_EQ(stats().samples_dropped, 256u);
    EXPECT_EQ(log_lines(log).back(), "dropout of 256 samples at 4096 [2]");
    // DSD packets and windows lie on byte bounds.
    EXPECT_EQ(KLOT__stream_read(stream, 4, out.data(), 256, nullptr, nullptr), 5);
    EXPECT_EQ(KLOT__stream_write(stream, 0, 0, 0, out.data(), 12), 5);
}

TEST_F(StreamFixture, OverrunDropsTheOldestUntilTheWriteFits)
{
    make(kPcm16Mono, 1000);
    for (int i = 0; i < 9; ++i)
        write(i * 100, 100);
    // 900 samples are queued and 200 more would make 1100. Dropping the packet at 0 leaves exactly
    // 1000, so a completely full stream is allowed. The log line gives the fill before the drop.
    write(2000, 200);
    KLOT__StreamStats s = stats();
    EXPECT_EQ(s.overrun_count, 1u);
    EXPECT_EQ(s.samples_overrun, 100u);
    EXPECT_EQ(s.fill_samples, 1000u);
    std::vector<std::string> lines = log_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "buffer overrun. discarding 100 samples at 0 fill=900");

    // With 1000 queued, dropping two packets would leave 800 + 250, still too much. The third
    // brings it to 950, and with the earlier drop the count reaches 4.
    write(3000, 250);
    s = stats();
    EXPECT_EQ(s.overrun_count, 4u) << "three packets of 100 make room for 250";
    EXPECT_EQ(s.fill_samples, 950u);
    EXPECT_EQ(log_lines(log).size(), 4u);
}

TEST_F(StreamFixture, RefusedWritesLeaveTheQueueIntact)
{
    make(kPcm16Mono, 1000);
    write(0, 500);
    std::vector<int16_t> big(1001);
    // More samples than the whole capacity, an end position past INT64_MAX, and a negative count.
    // The first must be turned away before any room is made, or the 500 queued samples would be
    // lost for a write that cannot fit.
    struct Case {
        int64_t position;
        int32_t samples;
    } cases[] = {{1000, 1001}, {INT64_MAX - 10, 100}, {10, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(KLOT__stream_write(stream, c.position, 0, 0, big.data(), c.samples), 5)
            << c.position;
    EXPECT_EQ(stats().write_count, 1u);
    EXPECT_EQ(stats().fill_samples, 500u);
    EXPECT_EQ(stats().overrun_count, 0u);
    std::vector<int16_t> out(10);
    // The window's end would pass INT64_MAX, so a read is held to the same limit as a write.
    EXPECT_EQ(KLOT__stream_read(stream, INT64_MAX - 5, out.data(), 10, nullptr, nullptr), 5);
    EXPECT_EQ(KLOT__stream_read(stream, 0, out.data(), -1, nullptr, nullptr), 5);
}

TEST_F(StreamFixture, ChannelMapFillsTheOtherChannelsWithSilence)
{
    const KLOT__StreamFormat f = {KLOT__SAMPLE_TYPE_PCM, 48000, 16, 3, 0, 0};
    make(f, 1000);
    const int16_t given[] = {11, 13, 21, 23}; // channels 0 and 2 of two frames
    // Mask 0x5 has bits 0 and 2 set, and the input holds just those channels, interleaved: 11 and
    // 13 for the first frame. Channel 1 is filled with zeros.
    ASSERT_EQ(KLOT__stream_write_chmap(stream, 0, 0, 0, given, 2, 0x5), 0);
    int16_t out[6];
    ASSERT_EQ(KLOT__stream_read(stream, 0, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{11, 0, 13, 21, 0, 23}));

    KLOT__Stream *dsd;
    ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &kDsdStereo, 1024, &dsd), 0);
    const uint8_t right[] = {0xA1, 0xA2};
    // Mask 0x2 supplies the second channel only. 16 samples are 2 bytes per channel, interleaved
    // bytewise, so 0xA1 and 0xA2 land at bytes 1 and 3 with DSD silence between them.
    ASSERT_EQ(KLOT__stream_write_chmap(dsd, 0, 0, 0, right, 16, 0x2), 0);
    uint8_t dout[4];
    ASSERT_EQ(KLOT__stream_read(dsd, 0, dout, 16, nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(dout, dout + 4), (std::vector<uint8_t>{0x69, 0xA1, 0x69, 0xA2}));
    KLOT__stream_decref(dsd);
}

namespace {

// Thread body: waits for one packet and returns the status through the thread's result pointer.
// The packet is given back only after status 0, since otherwise there is none to destroy.
void *consume(void *arg)
{
    auto *stream = static_cast<KLOT__Stream *>(arg);
    KLOT__StreamPacket p;
    intptr_t r = KLOT__stream_consume_packet(stream, &p);
    if (r == 0)
        KLOT__stream_destroy_packet(stream, &p);
    return reinterpret_cast<void *>(r);
}

} // namespace

TEST_F(StreamFixture, ConsumersWaitForAWriteOrACancel)
{
    make(kPcm16Mono, 1000);
    KLOT__StreamPacket p;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, consume, stream), 0);
    // Keep cancelling until the waiter has seen one (it may not wait yet).
    void *result = nullptr;
    for (;;) {
        // A single cancel followed by a plain join could hang if the thread had not yet begun to
        // wait, so the cancel is repeated and the join only tried.
        KLOT__stream_cancel_consume_packet(stream);
        if (pthread_tryjoin_np(t, &result) == 0)
            break;
        usleep(1000);
    }
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 6);

    ASSERT_EQ(pthread_create(&t, nullptr, consume, stream), 0);
    // The write may come before or after the new thread starts to wait; both must end in status 0.
    // That result also means no earlier cancel was left over to end this consume.
    write(0, 10);
    ASSERT_EQ(pthread_join(t, &result), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 0);
    (void)p;
}

TEST(KlotStream, SteadyWritesAndReadsComeFromThePools)
{
    ca::reset();
    KLOT__Stream *stream;
    ASSERT_EQ(KLOT__stream_new(&ca::object, nullptr, &kPcm16Mono, 100000, &stream), 0);
    std::vector<int16_t> data(480), out(480);
    // Warm the pools and the mark array.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(KLOT__stream_write(stream, i * 480, 0, 0, data.data(), 480), 0);
        ASSERT_EQ(KLOT__stream_read(stream, i * 480, out.data(), 480, nullptr, nullptr), 0);
    }
    // Then a writer one packet ahead of the reader.
    ASSERT_EQ(KLOT__stream_write(stream, 4 * 480, 0, 0, data.data(), 480), 0);
    long before = 0;
    for (int i = 5; i < 200; ++i) {
        // Each turn writes packet i and reads packet i - 1, so one packet stays queued between
        // turns. Turns 5 to 9 let the pools grow to that depth before the count is taken; from
        // there on no allocation may happen.
        if (i == 10)
            before = ca::allocs.load();
        ASSERT_EQ(KLOT__stream_write(stream, i * 480, 0, 0, data.data(), 480), 0);
        ASSERT_EQ(KLOT__stream_read(stream, (i - 1) * 480, out.data(), 480, nullptr, nullptr), 0);
    }
    EXPECT_EQ(ca::allocs.load(), before);

    // After a clear the next read makes a new mark array.
    KLOT__stream_clear(stream);
    ASSERT_EQ(KLOT__stream_write(stream, 0, 0, 0, data.data(), 480), 0);
    // Taken after the write, so that the one allocation expected below belongs to the read alone.
    before = ca::allocs.load();
    KLOT__StreamMark *marks;
    int32_t count;
    ASSERT_EQ(KLOT__stream_read(stream, 0, out.data(), 480, &marks, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ca::allocs.load(), before + 1);
    // This pair leaves the reference count where it was; the last decref releases the stream,
    // after which allocations and frees must balance.
    KLOT__stream_incref(stream);
    KLOT__stream_decref(stream);
    KLOT__stream_decref(stream);
    EXPECT_EQ(ca::allocs.load(), ca::frees.load());
}

/* A stream charged to an account holds no more than the account allows:
 * the write past it is refused (status 2) and nothing of it is kept; its
 * pools give back what they hold before a larger block is refused; all is
 * given back when the stream goes. */
TEST(KlotStream, AChargedStreamHoldsNoMoreThanItsAccountAllows)
{
    // The capacity of 1 << 20 samples is 2 MiB of data, eight times this cap, so the account
    // refuses a write long before the stream would drop old packets to make room.
    const size_t cap = 256 * 1024;
    klot::MemoryAccount *account = klot::MemoryAccount::make(cap);
    ASSERT_TRUE(account);
    KLOT__Stream *stream = nullptr;
    ASSERT_EQ(klot::stream_new_charged(nullptr, account, nullptr, &kPcm16Mono, 1 << 20, &stream), 0);
    std::vector<int16_t> data(4800);
    int64_t position = 0;
    int status = 0;
    while ((status = KLOT__stream_write(stream, position, 0, 0, data.data(), 4800)) == 0) {
        EXPECT_LE(account->used(), cap);
        position += 4800;
        ASSERT_LT(position, 1 << 20) << "never refused";
    }
    EXPECT_EQ(status, KC__STATUS_OUT_OF_MEMORY);
    KLOT__StreamStats st;
    KLOT__stream_get_stats(stream, &st);
    EXPECT_EQ(int64_t(st.fill_samples), position) << "the refused write kept something";
    // Sample data alone must fill over three quarters of the cap, so packet overhead and spare
    // pool blocks may not use up much of it.
    EXPECT_GT(position * 2, int64_t(cap) * 3 / 4);

    /* Read out, its buffers pooled: a write of larger packets gets blocks
     * of its own once the pools have given theirs back. */
    std::vector<int16_t> out(static_cast<size_t>(position));
    ASSERT_EQ(KLOT__stream_read(stream, 0, out.data(), int32_t(position), nullptr, nullptr), 0);
    std::vector<int16_t> larger(48000);
    // This packet needs 96000 bytes, while the buffers just read were sized for 9600. Since the
    // cap was nearly reached, it fits only if the pooled blocks are released first.
    EXPECT_EQ(KLOT__stream_write(stream, position, 0, 0, larger.data(), 48000), 0);
    EXPECT_LE(account->used(), cap);

    KLOT__stream_decref(stream);
    // The account has to outlive the stream for its balance to be read, so the test drops it last.
    EXPECT_EQ(account->used(), 0u) << "the stream kept a charge after it went";
    account->drop();
}

/* A session's streams charge its interpreter's account: with an 8 MiB
 * cap, a ring written until refused fails with the cap in the error and
 * holds, with the interpreter, no more than the cap; a ring the script
 * dropped (and nothing collected since: the script allocates next to
 * nothing in between) gives its memory back by the collection the
 * refusal runs; and
 * the interpreter's own allocations meet the cap the rings took. */
TEST(KlotStreamScript, AScriptsRingsAndInterpreterShareItsMemoryCap)
{
    const size_t cap = 8u << 20;
    const std::string refusal =
        "not enough memory: the script's streams and interpreter would pass its memory cap (8388608 bytes)";
    // A frame is 4 bytes (16 bits, two channels), hence the // 4 that turns byte counts into
    // positions and lengths. fill writes 256 KiB pieces end to end; pcall turns a refused write
    // into a return value, so the script can report how many bytes went in before the error.
    const std::string lead = R"(
local format = {sample_type = 'pcm', bits_per_sample = 16, sample_rate = 44100, channels = 2}
local piece = string.rep('\0', 256 * 1024)
local function fill(s, bytes)
  local written = 0
  while written < bytes do
    local ok, err = pcall(s.write, s, written // 4, 0, 0, piece, #piece // 4)
    if not ok then return written, tostring(err) end
    written = written + #piece
  end
  return written, 'kept'
end
)";
    struct Case {
        const char *name;
        const char *script;
        std::string expected; /* the message (after a refusal, its figures are checked apart) */
    };
    // Each ring is made for 2 GiB of data, so the 8 MiB cap is what limits it and not its
    // capacity. In the second case 5 + 5 MiB fit only once the first ring's memory is back. In the
    // third, 6 MiB in the ring and a 3 MiB string pass the cap, and the same string fits after the
    // ring is collected.
    const Case cases[] = {
        {"a ring written until refused",
         "local s = stream.new(format, 2147483648 // 4)\n"
         "local written, how = fill(s, 64 * 1024 * 1024)\n"
         "local heap = math.floor(collectgarbage('count') * 1024)\n"
         "klot.session.send_message(1, how .. '|' .. written .. '|' .. heap)",
         refusal},
        {"a dropped ring's memory back by the collection",
         "local a = stream.new(format, 2147483648 // 4)\n"
         "local first = fill(a, 5 * 1024 * 1024)\n"
         "a = nil\n"
         "local b = stream.new(format, 2147483648 // 4)\n"
         "local second, how = fill(b, 5 * 1024 * 1024)\n"
         "klot.session.send_message(1, how .. '|' .. first .. '|' .. second)",
         "kept|5242880|5242880"},
        {"the interpreter's allocations against the same cap",
         "local s = stream.new(format, 2147483648 // 4)\n"
         "local _, how = fill(s, 6 * 1024 * 1024)\n"
         "local ok, err = pcall(string.rep, 'x', 3 * 1024 * 1024)\n"
         "s = nil\n"
         "collectgarbage()\n"
         "local again = pcall(string.rep, 'x', 3 * 1024 * 1024)\n"
         "klot.session.send_message(1, how .. '|' .. tostring(ok) .. '|' .. tostring(err) .. '|' .. tostring(again))",
         "kept|false|not enough memory for buffer allocation|true"},
    };
    const size_t was = klot::limits().script_memory.load();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is shared by the process and is put back as soon as the session exists, before
        // the script runs. The session has to keep the cap it was made with.
        klot::limits().script_memory = cap;
        klot_test::SessionHarness h;
        ASSERT_TRUE(h.make_session());
        klot::limits().script_memory = was;
        ASSERT_TRUE(h.start());
        std::string text;
        ASSERT_EQ(h.run(lead + c.script, &text), 0) << text;
        const std::string m = h.next_message();
        const size_t bar = m.find('|');
        ASSERT_NE(bar, std::string::npos) << m;
        // Only the text before the first bar is compared here, because the byte figures after a
        // refusal vary with the interpreter's own use.
        EXPECT_EQ(m.substr(0, bar), c.expected.substr(0, c.expected.find('|')));
        if (c.expected == refusal) {
            const size_t bar2 = m.find('|', bar + 1);
            ASSERT_NE(bar2, std::string::npos) << m;
            const size_t written = std::stoul(m.substr(bar + 1, bar2 - bar - 1));
            const size_t heap = std::stoul(m.substr(bar2 + 1));
            // Ring data and Lua heap are checked as a sum, since they draw on the same cap. The
            // lower bound of half the cap, 4 MiB, keeps a far too early refusal from passing.
            EXPECT_LE(written + heap, cap) << "the ring and the interpreter passed the cap";
            EXPECT_GE(written, cap / 2) << "refused long before the cap";
        } else {
            EXPECT_EQ(m, c.expected);
        }
    }
}
