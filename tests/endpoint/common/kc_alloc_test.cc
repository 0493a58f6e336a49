// The allocator operations, the clock and the growable string.
#include <gtest/gtest.h>

#include <printf.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "counting_allocator.h"
#include "kc_alloc.h"

namespace ca = counting_allocator;

// Checks the allocator calls, the clock and the growable string through their results and through
// the counters of a counting allocator. Most allocator tests reset the counters, set a budget when
// an allocation must fail, run the calls and then expect no live block. The budget and counters
// are shared by the tests, so a test that sets a budget lifts it again before it ends. The string
// tests rest on the same allocator calls and look at text, length and capacity together.
TEST(KcAllocatorSprintf, LengthsAroundTheStackBufferComeBackWhole)
{
    // The lengths step across the point where the text stops fitting the stack buffer, one
    // character at a time, with 0 and 5000 as the far ends.
    for (size_t length : {0u, 1u, 1021u, 1022u, 1023u, 1024u, 5000u}) {
        ca::reset();
        std::string text(length, 'x');
        // A different last character makes a text that lost its end show up; length 0 has no last
        // character to set.
        if (length)
            text[length - 1] = 'z';
        char *out = KC__allocator_sprintf(&ca::object, "%s", text.c_str());
        ASSERT_NE(out, nullptr) << length;
        EXPECT_EQ(std::string(out), text) << length;
        // One block is allocated on either path, so a long text does not cost a second allocation.
        EXPECT_EQ(ca::allocs.load(), 1) << length;
        KC__allocator_free(&ca::object, out);
        EXPECT_EQ(ca::live(), 0);
    }
}

namespace {

// A conversion that counts how often the text is formatted.
int g_formats = 0;

// A handler given to register_printf_specifier must return the number of characters it wrote;
// fprintf returns 1 here, which keeps the total length right.
int print_counted(FILE *stream, const struct printf_info *, const void *const *)
{
    g_formats++;
    return fprintf(stream, "#");
}

// Returning 0 tells printf that the conversion takes no argument, so a call needs to pass one for
// %s alone.
int counted_arginfo(const struct printf_info *, size_t, int *, int *)
{
    return 0;
}

} // namespace

TEST(KcAllocatorSprintf, TextsFromTheStackBufferAreFormattedOnce)
{
    ASSERT_EQ(register_printf_specifier('W', print_counted, counted_arginfo), 0);
    // Not a literal: the compiler does not know the conversion.
    const char *format = "%s%W";
    // The conversion adds one character: 1021 + 1 = 1022 is formatted once, 1022 + 1 = 1023 needs
    // a second pass into a block of the right size.
    for (auto [padding, formats] : {std::pair{1021, 1}, std::pair{1022, 2}}) {
        // The counter is global, so each case starts it again from zero.
        g_formats = 0;
        std::string text(padding, 'p');
        char *out = KC__allocator_sprintf(nullptr, format, text.c_str());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(strlen(out), (size_t)padding + 1);
        EXPECT_EQ(out[padding], '#');
        EXPECT_EQ(g_formats, formats) << padding + 1 << " characters";
        KC__allocator_free(nullptr, out);
    }
}

TEST(KcAllocatorSprintf, FailedAllocationGivesNull)
{
    ca::reset();
    // A budget of 0 refuses the next allocation. The short text fails when it is copied out of the
    // stack buffer, the text of 2000 when its own block is asked for.
    ca::budget = 0;
    EXPECT_EQ(KC__allocator_sprintf(&ca::object, "%d", 5), nullptr);
    std::string big(2000, 'y');
    EXPECT_EQ(KC__allocator_sprintf(&ca::object, "%s", big.c_str()), nullptr);
    ca::reset();
}

TEST(KcAllocator, ResizeKeepsWhatFitsAndFreesTheOldBlock)
{
    ca::reset();
    // The block goes through 8, 16, 3 and 10 bytes, and each call consumes the old pointer, so the
    // result must replace it.
    char *block = static_cast<char *>(KC__allocator_alloc(&ca::object, 8));
    memcpy(block, "abcdefgh", 8);
    block = static_cast<char *>(KC__allocator_resize(&ca::object, block, 8, 16));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, "abcdefgh", 8), 0);
    // Shrinking copies only the new length (the old length would overrun).
    block = static_cast<char *>(KC__allocator_resize(&ca::object, block, 16, 3));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, "abc", 3), 0);
    // resize0 also clears what it adds: bytes 0 to 2 stay "abc" and bytes 3 to 9 become zero.
    block = static_cast<char *>(KC__allocator_resize0(&ca::object, block, 3, 10));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, "abc\0\0\0\0\0\0\0", 10), 0);
    // A new size of 0 frees the block and gives null, so null is no failure here.
    EXPECT_EQ(KC__allocator_resize(&ca::object, block, 10, 0), nullptr);
    EXPECT_EQ(ca::live(), 0);

    block = static_cast<char *>(KC__allocator_alloc(&ca::object, 8));
    ca::budget = 0;
    // Unlike realloc, a failed resize does not leave the old block with the caller, who must
    // neither use nor free it afterwards.
    EXPECT_EQ(KC__allocator_resize(&ca::object, block, 8, 64), nullptr);
    EXPECT_EQ(ca::live(), 0) << "the old block is freed also when the new one cannot be had";
    ca::reset();
}

TEST(KcAllocator, CopiesAndTheDefaultAllocator)
{
    // A null text is copied as null, and a null allocator selects the default one.
    EXPECT_EQ(KC__allocator_strdup(nullptr, nullptr), nullptr);
    char *copy = KC__allocator_strdup(nullptr, "text");
    EXPECT_STREQ(copy, "text");
    KC__allocator_free(nullptr, copy);
    char *path = KC__allocator_pathdup(nullptr, "/usr/project");
    EXPECT_STREQ(path, "/usr/project");
    KC__allocator_free(nullptr, path);
    unsigned char *zero = static_cast<unsigned char *>(KC__allocator_alloc0(nullptr, 33));
    for (int i = 0; i < 33; i++)
        EXPECT_EQ(zero[i], 0);
    KC__allocator_free(nullptr, zero);
    KC__allocator_free(nullptr, nullptr);

    // A freshly initialised allocator has both functions null; the test then sets its own pair.
    KC__Allocator own;
    KC__allocator_init(&own);
    EXPECT_EQ(own.alloc, nullptr);
    EXPECT_EQ(own.free, nullptr);
    KC__allocator_set_alloc(&own, ca::alloc);
    KC__allocator_set_free(&own, ca::release);
    // The counters are reset after the setup, so the single allocation and free below belong to
    // memdup and its release.
    ca::reset();
    void *b = KC__allocator_memdup(&own, "12345", 5);
    EXPECT_EQ(memcmp(b, "12345", 5), 0);
    KC__allocator_free(&own, b);
    EXPECT_EQ(ca::allocs.load(), 1);
    EXPECT_EQ(ca::frees.load(), 1);
    KC__allocator_destroy(&own);
}

TEST(KcClock, MonotonicRawMicrosecondsFollowNanoseconds)
{
    int64_t ns = KC__now_ns();
    // Microseconds are read after nanoseconds. On one shared clock the later reading, rounded
    // down, cannot be below ns / 1000.
    int64_t us = KC__now_us();
    EXPECT_GE(us, ns / 1000);
    int64_t before = KC__now_us();
    KC__usleep(2000);
    int64_t after = KC__now_us();
    EXPECT_GE(after - before, 2000);
    // The upper bound of ten seconds is wide, so that a busy machine does not fail the test.
    EXPECT_LT(after - before, 10 * 1000 * 1000);
    KC__suppress_crash_dialogs();
}

// One growth step: a string already holding some characters, what is appended, and the capacity
// expected afterwards. The need is held + appended + 1 for the terminator.
struct GrowthCase {
    size_t held;
    std::string append;
    // Picks the single-character append, which has to make the same growth decision as the one
    // with a length.
    bool one_char;
    uint32_t capacity_after;
};

TEST(KcString, GrowsByDoublingToTheNeed)
{
    // The rows sit on both sides of the limit: 62 + 1 + 1 = 64 still fits, 63 + 1 + 1 = 65 doubles
    // to 128. The last needs 10 + 300 + 1 = 311 and doubles three times in one append, 64 to 512.
    const GrowthCase cases[] = {
        {0, "", false, 64},
        {60, "0123456789", false, 128},   // needs 71
        {63, "x", true, 128},             // needs 65
        {62, "x", true, 64},              // needs 64
        {53, "0123456789", false, 64},    // needs 64
        {10, std::string(300, 'a'), false, 512},
    };
    for (const GrowthCase &c : cases) {
        KC__String s;
        ASSERT_EQ(KC__string_init(&s, nullptr), 0);
        EXPECT_EQ(s.capacity, 64u);
        EXPECT_EQ(s.length, 0u);
        EXPECT_STREQ(s.text, "");
        std::string want(c.held, 'h');
        KC__string_append(&s, want.c_str());
        if (c.one_char)
            KC__string_append_c(&s, c.append[0]);
        else
            KC__string_append_len(&s, c.append.data(), c.append.size());
        want += c.append;
        EXPECT_EQ(s.capacity, c.capacity_after) << c.held << "+" << c.append.size();
        EXPECT_EQ(s.length, want.size());
        EXPECT_EQ(std::string(s.text), want);
        KC__string_destroy(&s);
        // Destroy sets the text to null, and below it also accepts a null string.
        EXPECT_EQ(s.text, nullptr);
    }
    KC__string_destroy(nullptr);
}

TEST(KcString, PrintfAndNullText)
{
    KC__String s;
    KC__string_init(&s, nullptr);
    // Appending null adds nothing; the text checked at the end starts with "a=1;".
    KC__string_append(&s, nullptr);
    KC__string_append_printf(&s, "%s=%d;", "a", 1);
    // 2.25 is exact in binary, so the tie rounds to the even digit, 2.2, which is then padded with
    // zeros to five characters.
    KC__string_append_printf(&s, "%05.1f", 2.25);
    EXPECT_STREQ(s.text, "a=1;002.2");
    EXPECT_EQ(s.length, strlen("a=1;002.2"));
    KC__string_destroy(&s);
}

TEST(KcString, AFailedGrowthKeepsTheText)
{
    ca::reset();
    KC__String s;
    ASSERT_EQ(KC__string_init(&s, &ca::object), 0);
    KC__string_append(&s, "kept");
    ca::budget = 0;
    // 4 + 100 + 1 = 105 bytes do not fit in 64, so this append must grow, and the budget refuses
    // it with status 2.
    std::string big(100, 'b');
    EXPECT_EQ(KC__string_append(&s, big.c_str()), 2);
    EXPECT_STREQ(s.text, "kept");
    EXPECT_EQ(s.length, 4u);
    EXPECT_EQ(s.capacity, 64u);
    EXPECT_EQ(KC__string_append(&s, "!"), 0) << "room left in the block needs no allocation";
    EXPECT_STREQ(s.text, "kept!");
    // A budget of -1 lifts the limit.
    ca::budget = -1;
    KC__string_destroy(&s);
    EXPECT_EQ(ca::live(), 0);

    ca::budget = 0;
    // A failed init reports 2 but leaves a string with null text that can still be appended to.
    EXPECT_EQ(KC__string_init(&s, &ca::object), 2);
    EXPECT_EQ(s.text, nullptr);
    ca::budget = -1;
    EXPECT_EQ(KC__string_append(&s, "late"), 0) << "the first append tries again";
    EXPECT_STREQ(s.text, "late");
    EXPECT_EQ(s.capacity, 64u);
    KC__string_destroy(&s);
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}
