/*
 * sort_code_test.cc - sort codes of names with the built pinyin dictionary,
 * with none, and with dictionary rows whose pinyin is NULL or empty.
 */
#include <optional>

#include "db_manager.h"
#include "db_test_util.h"
#include "sort_code.h"

namespace {

// Packs up to three letters with the first in the highest byte, so comparing integers compares
// letters in order. 'a', 'b', 'c' gives 0x616263; unused places are zero, so "a" (0x610000) sorts
// before "ab" (0x616200).
constexpr int letters(int a, int b = 0, int c = 0)
{
    return (a << 16) | (b << 8) | c;
}

// The two expected codes differ only for names starting with a Han character that has a reading;
// without the dictionary those fall back to the code point.
struct SortCase {
    const char *what;
    const char *text; /* null: a missing name */
    int with_dic;
    int without_dic;
};

// Leading numbers are expected as their value plus 127, so 7 gives 134 and 10 gives 137, up to
// SORT_CODE_MAX. Two Han characters put their initials in the first and third bytes, leaving the
// middle one zero.
const SortCase k_cases[] = {
    {"lower-case word", "abc", letters('a', 'b', 'c'), letters('a', 'b', 'c')},
    {"upper-case word", "ABC", letters('a', 'b', 'c'), letters('a', 'b', 'c')},
    {"packing stops at a digit", "Ab1", letters('a', 'b'), letters('a', 'b')},
    {"one letter", "a", letters('a'), letters('a')},
    {"letter and dot", "a.", letters('a'), letters('a')},
    {"long word", "Zebra", letters('z', 'e', 'b'), letters('z', 'e', 'b')},
    {"number and space", "7 up", 134, 134},
    {"leading zeros", "007", 134, 134},
    {"number and letters", "10cc", 137, 137},
    {"number at the top", "2147483520 songs", SORT_CODE_MAX, SORT_CODE_MAX},
    {"number past 32 bits", "99999999999", SORT_CODE_MAX, SORT_CODE_MAX},
    {"parenthesis", "(intro)", 40, 40},
    {"space", " a", 32, 32},
    {"empty", "", 0, 0},
    {"missing", nullptr, SORT_CODE_NONE, SORT_CODE_NONE},
    {"e acute", "\xC3\xA9t\xC3\xA9", 0xE9, 0xE9},
    {"A grave", "\xC3\x80" "B", 0xC0, 0xC0},
    {"emoji", "\xF0\x9F\x8E\xB5", 0x1F3B5, 0x1F3B5},
    {"Han w + f", "\xE6\x88\x91\xE9\xA3\x9E", letters('w', 0, 'f'), 0x6211},
    {"Han w alone", "\xE6\x88\x91", letters('w'), 0x6211},
    {"Han and ASCII", "\xE6\x88\x91" "a", letters('w'), 0x6211},
    {"tone mark folded", "\xE7\x88\xB1", letters('a'), 0x7231},
    {"Han without a reading", "\xE3\x90\x82", 0x3402, 0x3402},
    {"cut sequence", "\xE4\xBD", 0, 0},
};

class SortCodeTest : public DbTest {
protected:
    // The result of the prepare is ignored on purpose: without a dictionary the statement stays
    // null, and the lookup must cope with that. Finalizing a null statement does nothing.
    int code(const char *text)
    {
        sqlite3_stmt *stmt = nullptr;
        prepare_stmt_for_sort_code(&stmt);
        int c = get_name_sort_code(text, stmt);
        sqlite3_finalize(stmt);
        return c;
    }
};

} // namespace

TEST_F(SortCodeTest, WithTheBuiltDictionary)
{
    if (!install_dic())
        GTEST_SKIP() << "no dic.db was built (package unicode-data)";
    // The fixture has no SetUp() of its own, so each test puts its dictionary in place before
    // starting.
    start();
    for (const SortCase &c : k_cases)
        EXPECT_EQ(code(c.text), c.with_dic) << c.what;
}

TEST_F(SortCodeTest, WithoutADictionaryNamesSortByCodePoint)
{
    start();
    sqlite3_stmt *stmt = nullptr;
    EXPECT_NE(prepare_stmt_for_sort_code(&stmt), SQLITE_OK);
    EXPECT_EQ(stmt, nullptr);
    for (const SortCase &c : k_cases)
        EXPECT_EQ(code(c.text), c.without_dic) << c.what;
}

TEST_F(SortCodeTest, NullOrEmptyPinyinCountsAsNoRow)
{
    // The keys are decimal code points: 25105 is 0x6211, 39134 is 0x98DE and 20013 is 0x4E2D. A
    // handmade table lets this test run without the built dictionary.
    shell("dic.db", "CREATE TABLE HAN_PINYIN (CODE INTEGER PRIMARY KEY, PINYIN TEXT);"
                    "INSERT INTO HAN_PINYIN VALUES (25105, NULL), (39134, ''), (20013, 'zhong');");
    start();
    EXPECT_EQ(code("\xE6\x88\x91"), 0x6211);                     /* NULL pinyin */
    EXPECT_EQ(code("\xE9\xA3\x9E"), 0x98DE);                     /* empty pinyin */
    EXPECT_EQ(code("\xE4\xB8\xAD\xE9\xA3\x9E"), letters('z'));   /* second has empty pinyin */
    EXPECT_EQ(code("\xE4\xB8\xAD\xE4\xB8\xAD"), letters('z', 0, 'z'));
}

TEST_F(SortCodeTest, HanNamesSortAmongTheirLatinInitials)
{
    if (!install_dic())
        GTEST_SKIP() << "no dic.db was built (package unicode-data)";
    start();
    /* "wo fei" sorts after "Vivaldi", before "Wagner", and before "wolf". */
    EXPECT_LT(code("Vivaldi"), code("\xE6\x88\x91\xE9\xA3\x9E"));
    // The zero middle byte decides this: 0x770066 is below "wag", 0x776167.
    EXPECT_LT(code("\xE6\x88\x91\xE9\xA3\x9E"), code("Wagner"));
    EXPECT_LT(code("\xE6\x88\x91\xE9\xA3\x9E"), code("wolf"));
    // A bare code point such as 0x3402 is far below any packed letter, which starts at 0x610000.
    EXPECT_LT(code("\xE3\x90\x82"), code("a"));
    // Missing names sort after the letters.
    EXPECT_LT(code("zz"), code(nullptr));
}
