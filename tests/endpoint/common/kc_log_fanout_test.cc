// The process-wide log fan-out; in a binary of its own, so that its first
// record is this test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kc_log.h"

namespace {

// Sends records through the log fan-out and keeps what each callback receives, to check order,
// numbering, cutting and removal. Callbacks append to one shared vector, which the test clears
// between steps. The steps build on each other, because the sequence number runs on.
struct Seen {
    std::string who;
    int32_t sequence;
    int32_t level;
    int64_t time_us;
    std::string text;
};

std::vector<Seen> g_seen;

// The user pointer carries the name of the registration, so one function can be registered twice
// and still be told apart.
void first(const KC__LogRecord *r, void *user)
{
    g_seen.push_back({static_cast<const char *>(user), r->sequence, r->level, r->time_us, r->text});
}

void second(const KC__LogRecord *r, void *)
{
    g_seen.push_back({"second", r->sequence, r->level, r->time_us, r->text});
}

} // namespace

TEST(KcLogFanOut, NumbersCutsAndOrder)
{
    // Removal goes by function and user pointer together: taking out first with one leaves first
    // with two in place.
    static char one[] = "one";
    static char two[] = "two";
    ASSERT_EQ(KC__log_add_callback(first, one), 0);
    ASSERT_EQ(KC__log_add_callback(second, nullptr), 0);
    ASSERT_EQ(KC__log_add_callback(first, two), 0);
    KC__log_writef(3, "hello %s", "there");
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].who, "one");
    EXPECT_EQ(g_seen[1].who, "second");
    EXPECT_EQ(g_seen[2].who, "two");
    EXPECT_EQ(g_seen[0].sequence, 1) << "the first record has 1";
    EXPECT_EQ(g_seen[0].text, "hello there");
    EXPECT_GE(g_seen[0].time_us, 0);

    g_seen.clear();
    KC__log_remove_callback(first, one);
    KC__log_remove_callback(first, one); // not there any more: nothing changes
    // Longer than a record's text can be; 4095 characters arrive, and the callbacks still run.
    std::string big(5000, 'z');
    KC__log_writef(5, "%s", big.c_str()); // no level is filtered here
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].who, "second");
    // One number per record, not per callback: three callbacks saw number 1.
    EXPECT_EQ(g_seen[0].sequence, 2);
    EXPECT_EQ(g_seen[0].level, 5);
    EXPECT_EQ(g_seen[0].text, std::string(4095, 'z'));
    EXPECT_EQ(g_seen[1].who, "two");
    KC__log_remove_callback(second, nullptr);
    KC__log_remove_callback(first, two);
    g_seen.clear();
    KC__log_writef(1, "nobody listens");
    EXPECT_TRUE(g_seen.empty());
}
