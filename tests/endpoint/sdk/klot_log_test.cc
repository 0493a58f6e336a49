// The log ring: levels, cut lines, wrap-around, sequence wrap, callbacks and
// writers on many threads.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "klot_log.h"
#include "klot_log_internal.h"

namespace ca = counting_allocator;

namespace {

// An owning copy of a record: the text is a std::string, so a Line stays valid after the ring has
// overwritten the entry it came from.
struct Line {
    int32_t sequence;
    int32_t level;
    int64_t time_us;
    std::string text;
};

// The signature serves both KLOT__log_iterate and the callback registration, so the tests compare
// what is stored with what is delivered in the same form.
void collect(const KLOT__LogRecord *record, void *user)
{
    static_cast<std::vector<Line> *>(user)->push_back(
        {record->sequence, record->level, record->time_us, record->text});
}

// The default minimum of -1 lies below the first sequence number, 0, so nothing is filtered out.
std::vector<Line> lines(KLOT__Log *log, int32_t min = -1)
{
    std::vector<Line> out;
    KLOT__log_iterate(log, min, collect, &out);
    return out;
}

std::vector<int32_t> sequences(KLOT__Log *log, int32_t min = -1)
{
    std::vector<int32_t> out;
    for (const Line &l : lines(log, min))
        out.push_back(l.sequence);
    return out;
}

// If creation fails in SetUp, the test body is skipped but TearDown still runs; log is then null,
// which KLOT__log_delete accepts.
struct LogFixture : testing::Test {
    KLOT__Log *log = nullptr;
    void SetUp() override { ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log), 0); }
    void TearDown() override { KLOT__log_delete(log); }
};

} // namespace

TEST(KlotLog, LevelNames)
{
    const char *names[] = {"CRITICAL", "ERROR", "WARNING", "INFO", "TRACE", "DEBUG"};
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(KLOT__LogLevelString[i], names[i]);
        EXPECT_STREQ(KC__LogLevelString[i], names[i]);
    }
}

TEST(KlotLog, CreationRefusesRingsTooSmallAndKeepsNothingOnFailure)
{
    ca::reset();
    KLOT__Log *log = reinterpret_cast<KLOT__Log *>(1);
    // The smallest ring is one entry of the longest line: 24 bytes ahead of the text, 2047
    // characters and the NUL make 2072, so 2071 is refused with 5.
    EXPECT_EQ(KLOT__log_new(&ca::object, 2071, &log), 5);
    EXPECT_EQ(log, nullptr);
    // One allocation succeeds and the next fails, so creation has to give back the first before it
    // returns 2.
    ca::budget = 1;
    EXPECT_EQ(KLOT__log_new(&ca::object, 4096, &log), 2);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(ca::live(), 0);
    ca::budget = -1;
    ASSERT_EQ(KLOT__log_new(&ca::object, 2072, &log), 0);
    // The smallest ring holds the largest line, one at a time.
    std::string big(3000, 'q');
    KLOT__log_writef(log, 3, "%s", big.c_str());
    KLOT__log_writef(log, 3, "%s", big.c_str());
    EXPECT_EQ(sequences(log), (std::vector<int32_t>{1}));
    KLOT__log_delete(log);
    KLOT__log_delete(nullptr);
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}

TEST_F(LogFixture, OnlyLevelsZeroToThreeAreKept)
{
    KLOT__log_writef(log, 3, "first %d", 1);
    KLOT__log_writef(log, 4, "trace");
    KLOT__log_writef(log, 5, "debug");
    KLOT__log_writef(log, -1, "negative");
    KLOT__log_writef(log, 0, "second");
    std::vector<Line> got = lines(log);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sequence, 0);
    EXPECT_EQ(got[0].level, 3);
    EXPECT_EQ(got[0].text, "first 1");
    EXPECT_EQ(got[1].sequence, 1) << "dropped levels take no number";
    EXPECT_EQ(got[1].level, 0);
    // Two writes can fall within the same microsecond, so equal times are allowed.
    EXPECT_GE(got[1].time_us, got[0].time_us);
}

TEST_F(LogFixture, ALongLineIsCutTo2047Characters)
{
    std::string text(3000, 'x');
    KLOT__log_writef(log, 1, "%s", text.c_str());
    std::vector<Line> got = lines(log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, std::string(2047, 'x'));
}

TEST_F(LogFixture, WrappingDropsExactlyTheOverlappedOldestEntries)
{
    std::map<int32_t, size_t> length; // sequence -> text length with the NUL
    // The offsets of the entries kept after the previous write, against which each new write is
    // judged.
    std::map<int32_t, uint32_t> where;
    // The shortest entry takes 24 + 50 + 1 = 75 bytes, so the ring holds fewer than 3500 entries
    // and 4096 offsets are enough.
    uint32_t offsets[4096];
    // Pairs the two views by index: the offsets and the iterated lines both run from oldest to
    // newest, so offsets[i] belongs to got[i].
    auto kept = [&] {
        std::map<int32_t, uint32_t> out;
        uint32_t n = klot::log_entry_offsets(log, offsets, 4096);
        std::vector<Line> got = lines(log);
        EXPECT_EQ(got.size(), n);
        for (uint32_t i = 0; i < n && i < got.size(); i++)
            out[got[i].sequence] = offsets[i];
        return out;
    };
    int wraps = 0;
    for (int32_t seq = 0; seq < 3000; seq++) {
        // Lengths run from 50 to 2039 in a scattered but repeatable order, for example 50 for seq
        // 0 and 1999 for seq 1. All stay under 2047, so no line is cut and the computed ends hold.
        size_t len = 50 + (size_t)(seq * 7919) % 1990;
        std::string text(len, (char)('a' + seq % 26));
        KLOT__log_writef(log, seq % 4, "%s", text.c_str());
        length[seq] = len + 1;
        std::map<int32_t, uint32_t> now = kept();
        ASSERT_TRUE(now.count(seq));
        // An entry covers 24 bytes, its text and the NUL. Its start is aligned to 8 and its end
        // must not pass the ring's size, so an entry is never split across the wrap.
        uint64_t start = now[seq], end = start + 24 + len + 1;
        EXPECT_EQ(start % 8, 0u);
        EXPECT_LE(end, 262144u);
        // A start below that of the previous entry means that the writer went back to the front of
        // the ring.
        if (seq > 0 && start < where[seq - 1])
            wraps++;
        for (const auto &[old_seq, old_start] : where) {
            uint64_t old_end = old_start + 24 + length[old_seq];
            // Touching counts as overlapping, except for the entry the new
            // one is placed right behind.
            bool overlaps = old_start <= end && old_end >= start;
            // Stricter than overlaps: with a new entry ending at 800 and an old one starting at
            // 800, overlaps is true and shares_bytes false. Such an old entry must be dropped,
            // although none of its bytes were overwritten.
            bool shares_bytes = old_start < end && old_end > start;
            if (now.count(old_seq)) {
                ASSERT_FALSE(shares_bytes) << "entry " << old_seq << " kept under entry " << seq;
                ASSERT_TRUE(!overlaps || old_seq == seq - 1) << old_seq << " touches " << seq;
                // Entries that survive a write must not be moved.
                ASSERT_EQ(now[old_seq], old_start);
            } else {
                // Dropped: it overlapped, or an older one was still in front of it.
                ASSERT_TRUE(overlaps || old_seq < now.begin()->first) << old_seq;
            }
        }
        // What is kept is a run of the newest lines, oldest first.
        int32_t expect = now.begin()->first;
        for (const auto &[s, at] : now)
            ASSERT_EQ(s, expect++);
        // Together with the loop above, this proves that the kept numbers have no gap and end at
        // the line just written.
        ASSERT_EQ(expect, seq + 1);
        // A std::map sorts by key and would hide a wrong iteration order, so the order is checked
        // on the plain vector.
        std::vector<int32_t> order = sequences(log);
        for (size_t i = 1; i < order.size(); i++)
            ASSERT_EQ(order[i], order[i - 1] + 1);
        where = now;
    }
    // About 3000 entries of some 1070 bytes go round a 262144-byte ring roughly 12 times; 5 is a
    // loose lower bound that shows the wrap was really exercised.
    EXPECT_GE(wraps, 5);
}

TEST_F(LogFixture, SequenceNumbersWrapAndIterationFollowsThem)
{
    klot::log_set_next_sequence(log, 2147483590);
    for (int i = 0; i < 60; i++)
        KLOT__log_writef(log, 3, "line %d", i);
    std::vector<int32_t> all = sequences(log);
    ASSERT_EQ(all.size(), 60u);
    EXPECT_EQ(all[57], 2147483647);
    EXPECT_EQ(all[58], 0);
    EXPECT_EQ(all[59], 1);

    std::vector<int32_t> want;
    // The loop stops one short and the largest value is pushed by hand, because incrementing s
    // past it would be signed overflow.
    for (int32_t s = 2147483600; s <= 2147483646; s++)
        want.push_back(s);
    want.push_back(2147483647);
    want.push_back(0);
    want.push_back(1);
    // Numbers 0 and 1 are smaller than the minimum but were written later, so they must follow the
    // 48 lines from 2147483600 to 2147483647.
    EXPECT_EQ(sequences(log, 2147483600), want);
    EXPECT_EQ(sequences(log, 2147483647), (std::vector<int32_t>{2147483647, 0, 1}));
    // Below the split, only the plain comparison.
    EXPECT_EQ(sequences(log, 1).size(), 59u);
    EXPECT_EQ(sequences(log, -5).size(), 60u);
}

TEST(KlotLogCallbacks, CalledInOrderAndKeptAcrossClear)
{
    KLOT__Log *log;
    ASSERT_EQ(KLOT__log_new(nullptr, 8192, &log), 0);
    std::vector<Line> first, second;
    EXPECT_EQ(KLOT__log_add_callback(log, collect, &first), 0);
    // The same function is registered twice with different user pointers; the removal below has to
    // match both, or the second vector would stop filling too.
    EXPECT_EQ(KLOT__log_add_callback(log, collect, &second), 0);
    KLOT__log_writef(log, 2, "w%s", "arn");
    KLOT__log_writef(log, 4, "never");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, "warn");
    EXPECT_EQ(first[0].level, 2);
    EXPECT_EQ(first[0].sequence, 0);
    EXPECT_EQ(second.size(), 1u);

    KLOT__log_clear(log);
    EXPECT_TRUE(lines(log).empty());
    KLOT__log_writef(log, 3, "after clear");
    EXPECT_EQ(first.size(), 2u) << "clearing keeps the callbacks";
    EXPECT_EQ(first[1].sequence, 1) << "and the numbering";
    EXPECT_EQ(sequences(log), (std::vector<int32_t>{1}));

    EXPECT_EQ(KLOT__log_remove_callback(log, collect, &first), 0);
    // Removing a callback that is no longer registered also returns 0.
    EXPECT_EQ(KLOT__log_remove_callback(log, collect, &first), 0);
    KLOT__log_writef(log, 3, "only second");
    EXPECT_EQ(first.size(), 2u);
    // The second callback saw "warn", "after clear" and "only second".
    EXPECT_EQ(second.size(), 3u);
    KLOT__log_delete(log);
}

TEST(KlotLogCallbacks, ANullLogWritesToTheCommonFanOut)
{
    std::vector<Line> fan;
    ASSERT_EQ(KC__log_add_callback(collect, &fan), 0);
    KLOT__log_writef(nullptr, 1, "to the fan-out %d", 7);
    KLOT__log_writef(nullptr, 5, "debug stays out");
    // Removed before the assertions: a failing ASSERT_EQ returns from the test and would leave the
    // fan-out pointing at a destroyed vector.
    KC__log_remove_callback(collect, &fan);
    ASSERT_EQ(fan.size(), 1u);
    EXPECT_EQ(fan[0].text, "to the fan-out 7");
    EXPECT_EQ(fan[0].level, 1);
}

TEST(KlotLogCallbacks, WritingAllocatesNothing)
{
    ca::reset();
    KLOT__Log *log;
    ASSERT_EQ(KLOT__log_new(&ca::object, 262144, &log), 0);
    std::vector<Line> seen;
    seen.reserve(10001);
    KLOT__log_add_callback(log, collect, &seen);
    // Read once the log and its callback are set up, so that a difference afterwards can come only
    // from the writes.
    long allocs = ca::allocs.load();
    for (int i = 0; i < 10000; i++)
        KLOT__log_writef(log, i % 4, "line %d of the allocation check %s", i, "......");
    EXPECT_EQ(ca::allocs.load(), allocs);
    // The lines need about 600 KB, more than the ring holds, yet the callback receives all 10000
    // because it runs for each kept line as it is written.
    EXPECT_EQ(seen.size(), 10000u);
    KLOT__log_delete(log);
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}

namespace {

struct Counter {
    int calls = 0; // changed only under the log's mutex
    // Starts at -1 so that the first line, number 0, passes the last + 1 check.
    int32_t last = -1;
    bool ordered = true;
};

// Once a number is out of step, ordered stays false, so a single gap or swap among the threads is
// still visible at the end.
void count_line(const KLOT__LogRecord *record, void *user)
{
    auto *c = static_cast<Counter *>(user);
    c->calls++;
    c->ordered = c->ordered && record->sequence == c->last + 1;
    c->last = record->sequence;
}

} // namespace

TEST(KlotLogThreads, EightWritersWithACallback)
{
    KLOT__Log *log;
    ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log), 0);
    Counter counter;
    KLOT__log_add_callback(log, count_line, &counter);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; t++)
        writers.emplace_back([log, t] {
            for (int i = 0; i < 2000; i++)
                KLOT__log_writef(log, i % 4, "thread %d line %d", t, i);
        });
    // Reads while the writers overwrite old entries; each pass must still see consecutive numbers,
    // whichever lines it catches.
    std::thread reader([log] {
        for (int i = 0; i < 50; i++) {
            std::vector<Line> got = lines(log);
            for (size_t k = 1; k < got.size(); k++)
                ASSERT_EQ(got[k].sequence, got[k - 1].sequence + 1);
        }
    });
    for (auto &w : writers)
        w.join();
    reader.join();
    // The plain counter fields are read after all threads are joined, so no lock is needed here. 8
    // writers of 2000 lines make 16000, numbered 0 to 15999.
    EXPECT_EQ(counter.calls, 16000);
    EXPECT_TRUE(counter.ordered);
    std::vector<int32_t> kept = sequences(log);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), 15999);
    KLOT__log_delete(log);
}
