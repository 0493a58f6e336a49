/*
 * fuzz_stream_ops.cc - random write, channel-map write, read, consume and
 * clear sequences on a timed stream, with drift-corrected reads of any
 * correction. The first bytes choose the format and capacity. Reads go into
 * buffers with a guard tail that must stay untouched; the stream's counters
 * must stay consistent (fill within the capacity); every block is counted:
 * none may leak.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "counting_allocator.h"
#include "klot_drift.h"
#include "klot_stream.h"

namespace ca = counting_allocator;

namespace {

// Past the end of the input u8 gives 0, so a short input still yields a full set of choices and
// the readers need no failure path.
struct Reader {
    const uint8_t *data;
    size_t size, at;
    uint8_t u8() { return at < size ? data[at++] : 0; }
    int64_t i64()
    {
        // Built up unsigned, high byte first, so that shifting into the top bit is well defined.
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | u8();
        return int64_t(v);
    }
    // Gives 0 to 65535, never a negative number.
    int32_t i16() { return int32_t(uint32_t(u8()) << 8 | u8()); }
    bool more() const { return at < size; }
};

const int32_t kBits[] = {16, 24, 32, 8, 1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size, 0};
    // The counts start again here, so the comparison at the end covers this input alone.
    ca::reset();
    KLOT__StreamFormat f = {};
    f.sample_type = in.u8() % 3 == 0 ? KLOT__SAMPLE_TYPE_DSD : KLOT__SAMPLE_TYPE_PCM;
    f.bits_per_sample = f.sample_type == KLOT__SAMPLE_TYPE_DSD ? 1 : kBits[in.u8() % 5];
    f.channels = 1 + in.u8() % 8;
    f.sample_rate = f.sample_type == KLOT__SAMPLE_TYPE_DSD ? 2822400 : 44100;
    // From 1 to 524,281 samples (65535 * 8 + 1), so it is never zero or negative.
    int64_t capacity = 1 + in.i16() * 8;
    KLOT__Stream *stream = nullptr;
    // A refused format or capacity is an ordinary outcome, not a failure.
    if (KLOT__stream_new(&ca::object, nullptr, &f, capacity, &stream) != 0)
        return 0;
    // Positions lie from 4,096 below the base to 520,184 above it. With the high base they can
    // pass INT64_MAX, so the sum below is made unsigned, where wrapping is defined.
    const int64_t base = (in.u8() & 1) ? INT64_MAX - 100000 : 0;
    std::vector<uint8_t> buf;
    int steps = 0;
    while (in.more() && steps++ < 64) {
        uint8_t op = in.u8() % 6;
        /* may reach past the 64-bit end: the stream must refuse those */
        int64_t position = int64_t(uint64_t(base) + uint64_t(in.i16() * 8) - 4096u);
        int32_t n = in.i16() % 4096;
        // Rounds n down to a multiple of 8 on about half the steps, for example 13 to 8. Eight
        // one-bit samples fill a byte.
        if (in.u8() & 1)
            n -= n % 8;
        const int64_t need = KLOT__stream_format_compute_buffer_size(&f, n < 0 ? 0 : n);
        // Refilled at every step, so an earlier read cannot have altered the 64 guard bytes past
        // need.
        buf.assign(size_t(need) + 64, 0xA5);
        switch (op) {
        case 0:
            KLOT__stream_write(stream, position, 1, 2, buf.data(), n);
            break;
        case 1:
            KLOT__stream_write_chmap(stream, position, 1, 2, buf.data(), n, in.u8());
            break;
        case 2:
        case 3: {
            KLOT__StreamMark *marks = nullptr;
            int32_t count = 0;
            int r;
            if (op == 2) {
                r = KLOT__stream_read(stream, position, buf.data(), n, &marks, &count);
            } else {
                // Either any 64-bit value or a small multiple of 8 from -1024 to 1016, so both
                // extreme and modest corrections are tried.
                int64_t c = in.u8() & 1 ? in.i64() : int64_t(int8_t(in.u8())) * 8;
                r = KLOT__read_stream_with_drift_correction(stream, position, buf.data(), n, c,
                                                            &marks, &count);
            }
            // Checked whatever r is: a refused read must not touch the guard either.
            for (size_t i = size_t(need); i < buf.size(); ++i)
                if (buf[i] != 0xA5)
                    abort();
            // Marks are looked at only after a successful read, and each must lie inside the n
            // samples asked for.
            for (int32_t i = 0; r == 0 && i < count; ++i)
                if (marks[i].offset < 0 || (n > 0 && marks[i].offset >= n))
                    abort();
            break;
        }
        case 4: {
            KLOT__StreamStats stats;
            KLOT__stream_get_stats(stream, &stats);
            // This loop is the stream's only writer, so a wait here would never end.
            if (stats.fill_samples == 0)
                break; /* consume would wait */
            KLOT__StreamPacket p;
            if (KLOT__stream_consume_packet(stream, &p) == 0)
                KLOT__stream_destroy_packet(stream, &p);
            break;
        }
        default:
            if ((n & 7) == 0)
                KLOT__stream_clear(stream);
            break;
        }
        KLOT__StreamStats stats;
        KLOT__stream_get_stats(stream, &stats);
        if (stats.fill_samples > uint64_t(capacity))
            abort();
    }
    // The stream has to go before the counts are compared, as its own blocks are among them.
    KLOT__stream_decref(stream);
    if (ca::allocs.load() != ca::frees.load())
        abort();
    return 0;
}
