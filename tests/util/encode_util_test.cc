/*
 * encode_util_test.cc - encoding detection and conversion against the
 * system's iconv command (fixtures in GBK, Big5, Shift_JIS, cp1252 and
 * UTF-16BE made at test time), hex-coded tag texts, the byte-statistics
 * guesser and the UTF-8 checks, safe truncation and the unescaping helpers.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "box.h"
#include "box_root.h"
#include "encode_util.h"
#include "run_command.h"
#include "util.h"

namespace {

using Bytes = std::string;

/* Converts bytes with the iconv command, the reference for every fixture. */
Bytes iconv_cmd(const std::string &from, const std::string &to, const Bytes &in)
{
    // mkstemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/encode_util_test.XXXXXX";
    int fd = mkstemp(path);
    // This helper returns a value, and gtest's ASSERT macros need a void function, so a failed
    // step is recorded and the run goes on.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    close(fd);
    std::string cmd = "iconv -f " + shell_quote(from) + " -t " + shell_quote(to) + " " + shell_quote(path);
    // Starting at -1 makes the check below fail unless the command's real exit status is stored
    // here.
    int status = -1;
    Bytes out = shell_output(cmd, &status);
    unlink(path);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

// The loop reads unsigned bytes because a plain char may be signed: 0xC4 would then be negative
// and index in front of the table. As unsigned, 0xC4 splits into 12 and 4 and gives "C4".
std::string to_hex(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : b) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// The same charset name goes to the iconv command and to the function under test, so it has to be
// one that both accept.
struct Fixture {
    const char *charset;  // as iconv names it
    const char *utf8;     // the source text
    bool detectable;      // long and typical enough for the detector
};

// Other tests pick entries by position: 0 for a long GBK text and 4 for UTF-16BE with a character
// outside the 16-bit range. Add new entries at the end, or adjust those indexes.
const Fixture kFixtures[] = {
    {"GBK", "你好，世界。这是一首中文歌曲的标题：月亮代表我的心，演唱者邓丽君", true},
    {"BIG5", "月亮代表我的心，甜蜜蜜，你笑得多麼甜蜜，好像花兒開在春風裡，開在春風裡", true},
    {"SHIFT_JIS", "さくら さくら 野山も里も 見わたすかぎり かすみか雲か 朝日ににおう さくら さくら 花ざかり", true},
    {"CP1252", "Café Müller – Señor’s «Crème brûlée» für die Straße, naïve façade", false},
    {"UTF-16BE", "Ünïcödé 你好 🎵 music", false},
};

// Returns the text up to the first zero byte and the return code through result. The buffer is
// filled with 'x' so that the terminator must come from the conversion and not from a zeroed
// vector. Four output bytes per input byte are ample even for cp1252, where the one-byte dash
// grows to three bytes.
std::string convert_with(const char *charset, const Bytes &in, int *result)
{
    std::vector<char> out(4 * in.size() + 1, 'x');
    size_t in_len = in.size();
    // One byte is held back from the room, since the terminator is written after the converted
    // text and is not counted in it.
    size_t room = out.size() - 1;
    *result = iconv_str_to_utf8(charset, in.data(), out.data(), &in_len, &room);
    return std::string(out.data());
}

}  // namespace

/* ---- conversion against the iconv command -------------------------------- */

TEST(EncodeUtilConvert, FixturesComeOutAsTheIconvCommandGivesThem)
{
    for (const Fixture &f : kFixtures) {
        SCOPED_TRACE(f.charset);
        Bytes encoded = iconv_cmd("UTF-8", f.charset, f.utf8);
        Bytes expected = iconv_cmd(f.charset, "UTF-8", encoded);
        // The round trip through the command must restore the source first. A character that the
        // charset cannot hold then shows up as a bad fixture and not as a failure of the function.
        ASSERT_EQ(expected, f.utf8);
        int rc;
        EXPECT_EQ(convert_with(f.charset, encoded, &rc), expected);
        EXPECT_EQ(rc, 0);
    }
}

TEST(EncodeUtilConvert, FixedSourceFormsUseTheirCharset)
{
    // UCS-2 holds no character beyond U+FFFF, GBK no Latin accents.
    const char *wide = "Zoë 你好 🎵";
    const char *bmp = "Zoë 你好";
    const char *cjk = "Zo 你好";
    // The functions differ just in their source charset and share one signature, so a single loop
    // can drive them through a pointer.
    struct Case {
        const char *charset;
        int (*fn)(const char *, char *, size_t *, size_t *);
        const char *text;
    } cases[] = {
        {"UCS-2BE", ucs2be_to_utf8, bmp},  {"UCS-4", ucs4_to_utf8, wide},
        {"UCS-2", ucs2_to_utf8, bmp},      {"UTF-16LE", utf16le_to_utf8, wide},
        {"UTF-16", utf16_to_utf8, wide},   {"UTF-16BE", utf16be_to_utf8, wide},
        {"GBK", gbk_to_utf8, cjk},         {"WCHAR_T", wchar_to_utf8, wide},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.charset);
        std::string source = c.text;
        // Encoding under the name paired with the function leaves the byte order to iconv for
        // names that do not state one, such as UTF-16 or WCHAR_T.
        Bytes encoded = iconv_cmd("UTF-8", c.charset, source);
        std::vector<char> out(4 * encoded.size() + 1, 'x');
        size_t in_len = encoded.size(), room = out.size() - 1;
        ASSERT_EQ(c.fn(encoded.data(), out.data(), &in_len, &room), 0);
        EXPECT_EQ(std::string(out.data()), source);
        // On return the first counter holds the input bytes left and the second the output bytes
        // left. For "Zo 你好" in GBK, 7 bytes go in and 9 come out: the buffer has 29 bytes, the
        // room starts at 28 and ends at 19.
        EXPECT_EQ(in_len, 0u);
        EXPECT_EQ(room, out.size() - 1 - source.size());
    }
}

TEST(EncodeUtilConvert, FailuresLeaveCountersWhereIconvStopped)
{
    char out[64];
    // These counters are shared by the four refused calls below: no charset, no input, no output
    // and an unknown charset name. Both are set again before the next part.
    size_t in_len = 3, room = sizeof out - 1;
    EXPECT_EQ(iconv_str_to_utf8(nullptr, "abc", out, &in_len, &room), -1);
    EXPECT_EQ(iconv_str_to_utf8("GBK", nullptr, out, &in_len, &room), -1);
    EXPECT_EQ(iconv_str_to_utf8("GBK", "abc", nullptr, &in_len, &room), -1);
    EXPECT_EQ(iconv_str_to_utf8("NO-SUCH-CHARSET", "abc", out, &in_len, &room), -1);

    // "ab", then a GBK lead byte with a bad trail byte: stops after "ab".
    const char bad[] = "ab\x81\x20zz";
    // The fill makes the missing terminator visible: after the two converted letters the third
    // byte must still be 'x'.
    memset(out, 'x', sizeof out);
    in_len = 6;
    room = sizeof out - 1;
    EXPECT_EQ(iconv_str_to_utf8("GBK", bad, out, &in_len, &room), -1);
    // Of the 6 input bytes, 4 remain, counted from the bad lead byte. The room went from 63 to 61
    // for the two letters.
    EXPECT_EQ(in_len, 4u);
    EXPECT_EQ(room, sizeof out - 3);
    EXPECT_EQ(std::string(out, 3), "abx");  // converted so far, unterminated

    // Too little room: never a byte past room + terminator, never a split character.
    Bytes gbk = iconv_cmd("UTF-8", "GBK", "你好世界");
    char small[8];
    memset(small, 'x', sizeof small);
    in_len = gbk.size();
    // With 4 bytes of room the first character takes 3, and the 1 left cannot hold the next.
    // Counting the terminator, the call may touch bytes 0 to 4, so bytes 5 to 7 must keep their
    // fill.
    room = 4;
    EXPECT_EQ(iconv_str_to_utf8("GBK", gbk.data(), small, &in_len, &room), -1);
    EXPECT_EQ(std::string(small, 3), "你");
    EXPECT_EQ(room, 1u);
    EXPECT_EQ(std::string(small + 5, 3), "xxx");
}

TEST(EncodeUtilConvert, TransliterationUsesUtf8CtypeOnlyDuringTheCall)
{
    // A zero argument makes uselocale report the thread's current locale without changing it, here
    // and in the comparison after the call.
    locale_t before = uselocale(static_cast<locale_t>(0));
    const char text[] = "Café Ærø";
    char out[32];
    size_t in_len = strlen(text), room = sizeof out - 1;
    ASSERT_EQ(iconv_utf8_to_str("ASCII", text, out, &in_len, &room), 0);
    // One character may turn into several: Æ becomes "AE", while é and ø become one letter each.
    EXPECT_STREQ(out, "Cafe AEro");
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), before);
    // A null argument queries the global locale. It must still be "C", so the conversion may not
    // switch the whole process either.
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");

    // Without a suffix nothing is transliterated: the é stops the conversion.
    in_len = strlen(text);
    room = sizeof out - 1;
    EXPECT_EQ(iconv_str_encode("ASCII", "UTF-8", text, out, &in_len, &room), -1);
    in_len = strlen(text);
    room = sizeof out - 1;
    ASSERT_EQ(iconv_str_encode("ISO-8859-1", "UTF-8", text, out, &in_len, &room), 0);
    // Latin-1 has a byte for each of these characters, so this conversion succeeds without any
    // transliteration.
    EXPECT_STREQ(out, "Caf\xE9 \xC6r\xF8");
}

/* ---- detection ------------------------------------------------------------ */

TEST(EncodeUtilDetect, UnlabelledTextsAreDetectedAndConverted)
{
    for (const Fixture &f : kFixtures) {
        if (!f.detectable)
            continue;
        SCOPED_TRACE(f.charset);
        Bytes encoded = iconv_cmd("UTF-8", f.charset, f.utf8);
        char *name = nullptr;
        // The detected name belongs to the caller, who frees it. It is not compared, because the
        // test judges detection by the converted text below.
        ASSERT_EQ(detect_charset(encoded.data(), encoded.size(), &name), 0);
        free(name);

        // In these fixtures a two-byte character becomes three bytes and a space stays one, so
        // twice the input plus a terminator is enough.
        std::vector<char> out(2 * encoded.size() + 1);
        ansi_to_utf8(encoded.c_str(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), f.utf8);
        // None of these texts is hex-coded, so the tag decoder has to detect the charset too and
        // reach the same result.
        decode_tag_text(encoded.c_str(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), f.utf8);
    }
}

TEST(EncodeUtilDetect, NothingToDetect)
{
    char *name = nullptr;
    // A null text and a zero length are both refused, and the name pointer stays as it was, so
    // there is nothing to free.
    EXPECT_EQ(detect_charset(nullptr, 4, &name), -1);
    EXPECT_EQ(detect_charset("abc", 0, &name), -1);
    EXPECT_EQ(name, nullptr);

    char out[8] = "junk";
    // An empty text and a null one differ: the empty text clears the output, a null one leaves the
    // old content standing.
    ansi_to_utf8("", out, sizeof out);
    EXPECT_STREQ(out, "");
    ansi_to_utf8(nullptr, out, sizeof out);  // nothing happens
    strcpy(out, "junk");
    decode_tag_text(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "junk");
}

TEST(EncodeUtilDetect, AnsiFallbackKeepsTheTextCutOnACharacterBoundary)
{
    // Converted it would not fit: the unchanged text comes back instead,
    // cut so that no sequence is split.
    Bytes gbk = iconv_cmd("UTF-8", "GBK", kFixtures[0].utf8);
    char out[9];
    memset(out, 'x', sizeof out);
    ansi_to_utf8(gbk.c_str(), out, sizeof out);
    EXPECT_LT(strlen(out), sizeof out);
    // The length of the cut is not fixed here. Whatever came out must be a prefix of the GBK bytes
    // and not of the converted text.
    EXPECT_EQ(Bytes(out), gbk.substr(0, strlen(out)));
}

/* ---- tag texts ------------------------------------------------------------ */

TEST(EncodeUtilTagText, HexCodedAndPlainTexts)
{
    // The first two digits choose the charset of the hex digits behind them: "00" is followed by
    // GBK, "01" and "02" by UTF-16BE. So "00C4E3BAC3" is C4E3 and BAC3, 你 and 好, and "010041" is
    // 0041, A. "03" is no such prefix and a lone "0" is too short for one, so both are copied as
    // they stand, while "00" with nothing behind it gives an empty text.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"00C4E3BAC3", "你好"},
        {"00c4e3bac3", "你好"},
        {"010041", "A"},
        {"0200410042", "AB"},
        {"02004100420", "AB"},  // an odd last digit is ignored
        {"00G1", "00G1"},       // not hex-coded: copied as UTF-8
        {"00", ""},
        {"03414243", "03414243"},
        {"0", "0"},
        {"Plain title", "Plain title"},
        {"Crème brûlée", "Crème brûlée"},
        // Detected as UTF-8, and glibc's decoder takes the old five-byte form:
        // the output keeps only the well-formed part.
        {"\"\xFB\xA6\xA6\xA6\xA6", "\""},
        {"00" + to_hex(iconv_cmd("UTF-8", "GBK", kFixtures[0].utf8)), kFixtures[0].utf8},
        {"01" + to_hex(iconv_cmd("UTF-8", "UTF-16BE", kFixtures[4].utf8)), kFixtures[4].utf8},
        {"02" + to_hex(iconv_cmd("UTF-8", "UTF-16BE", "月亮")), "月亮"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> out(2 * c.text.size() + 1, 'x');
        decode_tag_text(c.text.c_str(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), c.expected);
    }
}

TEST(EncodeUtilTagText, OutputIsBoundedAndNeverSplitsACharacter)
{
    // The three inputs take different routes to the same text: GBK digits, UTF-16BE digits and a
    // plain UTF-8 copy.
    std::string hex_gbk = "00" + to_hex(iconv_cmd("UTF-8", "GBK", "你好世界"));
    std::string hex_utf16 = "01" + to_hex(iconv_cmd("UTF-8", "UTF-16BE", "你好世界"));
    for (const std::string &text : {hex_gbk, hex_utf16, std::string("你好世界")}) {
        // The whole text is 12 bytes, so sizes 1 to 12 must cut it, 13 fits exactly and 14 leaves
        // a byte spare.
        for (size_t size = 1; size <= 14; size++) {
            SCOPED_TRACE(text + " size " + std::to_string(size));
            std::vector<char> out(size + 4, 'x');
            decode_tag_text(text.c_str(), out.data(), size);
            std::string got(out.data());
            EXPECT_LE(got.size(), size - 1);
            // Each character here is 3 bytes long, so a length divisible by 3 means no split. At
            // size 9 there is room for 8 bytes, hence two characters, 6 bytes, at most.
            EXPECT_EQ(got.size() % 3, 0u);
            EXPECT_EQ(got, std::string("你好世界").substr(0, got.size()));
            EXPECT_EQ(std::string(out.data() + size, 4), "xxxx");
        }
    }
}

/* ---- guesser and UTF-8 ----------------------------------------------------- */

TEST(EncodeUtilGuess, ByteStatistics)
{
    // One byte 0xFE is not yet a byte order mark; two are needed, in either order. The rows with
    // trailing 'a' bytes lie on both sides of the limit of 50: a counter of 49 still gives GB2312,
    // one above 50 gives ASCII. The literal before "abc" is split because a hex escape would
    // otherwise swallow the letters as further digits.
    struct Case {
        Bytes bytes;
        int expected;
    } cases[] = {
        {"", TEXT_ENCODING_ASCII},
        {"\xFE", TEXT_ENCODING_GB2312},
        {"\xFE\xFF", TEXT_ENCODING_UNICODE},
        {"\xFF\xFE" "abc", TEXT_ENCODING_UNICODE},
        {"\xFE\xFF\xC4\xE3", TEXT_ENCODING_UNICODE},
        {"Hello, world", TEXT_ENCODING_ASCII},
        {Bytes(14, '\x1B'), TEXT_ENCODING_GB2312},  // S 0, P 6
        {Bytes(12, '\x1B'), TEXT_ENCODING_ASCII},   // S 9, P 7
        {"\xC4\xE3\xBA\xC3", TEXT_ENCODING_GB2312},
        {"\xC4\xE3\xBA\xC3" + Bytes(200, 'a'), TEXT_ENCODING_ASCII},  // counter above 50
        {"\xC4\xE3\xBA\xC3" + Bytes(96, 'a'), TEXT_ENCODING_GB2312},  // counter 49
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.bytes));
        EXPECT_EQ(guess_text_encoding(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected);
    }
    EXPECT_EQ(guess_text_encoding(nullptr, 5), TEXT_ENCODING_ASCII);
}

// Refused are overlong forms (C0 AF would spell "/" in two bytes), sequences cut short, a wrong
// continuation byte, a stray 0x80 and the five-byte form. The check is not fully strict, as the
// surrogate row shows.
TEST(EncodeUtilUtf8, Validation)
{
    struct Case {
        Bytes bytes;
        int expected;
    } cases[] = {
        {"", 1},
        {"plain", 1},
        {"\xC3\xA9", 1},
        {"\xC0\xAF", 0},
        {"\xC1\xBF", 0},
        {"\xE4\xBD", 0},
        {"\xE4\xBD\xA0", 1},
        {"\xE4\x41\xA0", 0},
        {"\x80", 0},
        {"\xF0\x9F\x8E\xB5", 1},
        {"\xF0\x9F\x8E", 0},
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\xED\xA0\x80", 1},  // a surrogate: not tested
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.bytes));
        EXPECT_EQ(is_utf8_text(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected);
    }
    EXPECT_EQ(is_utf8_text("\xC3\xA9", 1), 0);  // the length cuts the sequence
    // A length of zero or less means an empty text, which is valid whatever byte the pointer
    // shows.
    EXPECT_EQ(is_utf8_text("\x80", 0), 1);
    EXPECT_EQ(is_utf8_text("\x80", -3), 1);
}

// The lead byte gives the top bits and each further byte adds six: E4 BD A0 is 0x4 << 12, 0x3D <<
// 6 and 0x20, together 0x4F60. The decoder takes five- and six-byte forms that is_utf8_text
// refuses, so a decoded value does not show that the text was well-formed. A stray 0xA9 gives 0x29
// and advances one byte.
TEST(EncodeUtilUtf8, CodePointsOfOneToSixBytes)
{
    struct Case {
        Bytes bytes;
        uint32_t expected;
        size_t advance;  // 0: out-position left unset
    } cases[] = {
        {"A", 0x41, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE4\xBD\xA0", 0x4F60, 3},
        {"\xF0\x9F\x8E\xB5", 0x1F3B5, 4},
        {"\xF8\x88\x80\x80\x80", 0x200000, 5},
        {"\xFC\x84\x80\x80\x80\x80", 0x4000000, 6},
        {"\xE4\xBD", 0, 0},
        {"\xFC\x84\x80\x80\x80", 0, 0},
        {"\xA9", 0x29, 1},
        {"", 0, 0},
        {"\xE4\xBD\xA0rest", 0x4F60, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.bytes));
        // Set to null for each row, so that a position the decoder never stored can be told from
        // one it did.
        const char *next = nullptr;
        EXPECT_EQ(utf8_to_unicode(c.bytes.c_str(), &next), c.expected);
        EXPECT_EQ(next, c.advance ? c.bytes.c_str() + c.advance : nullptr);
        EXPECT_EQ(utf8_to_unicode(c.bytes.c_str(), nullptr), c.expected);
    }
}

TEST(EncodeUtilUtf8, SafeCopyNeverCutsACharacter)
{
    char dst[8];
    memset(dst, 'x', sizeof dst);
    // The text needs 4 bytes and a terminator. Size 4 leaves room for 3, so the whole three-byte
    // character goes; size 5 fits it all.
    utf8_safe_copy("a\xE4\xBD\xA0", dst, 4);
    EXPECT_STREQ(dst, "a");
    utf8_safe_copy("a\xE4\xBD\xA0", dst, 5);
    EXPECT_STREQ(dst, "a\xE4\xBD\xA0");
    utf8_safe_copy("abc", dst, 1);
    EXPECT_STREQ(dst, "");
    utf8_safe_copy("a\xE4\xBD", dst, sizeof dst);  // cut short by the terminator
    EXPECT_STREQ(dst, "a");
    strcpy(dst, "keep");
    utf8_safe_copy(nullptr, dst, sizeof dst);
    EXPECT_STREQ(dst, "keep");
    // With size 0 not even a terminator may be written, so the old text stays.
    utf8_safe_copy("abc", dst, 0);
    EXPECT_STREQ(dst, "keep");

    // Every size over a text of one- to four-byte characters: the longest
    // prefix of whole characters that fits, and nothing past the size.
    const std::string text = "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x8E\xB5z\xE4\xBD\xA0";
    // Offsets at which a character of the text ends, with 0 for none: the lengths 1, 2, 3, 4, 1
    // and 3 added up. Keep them in step with the text.
    const size_t bounds[] = {0, 1, 3, 6, 10, 11, 14};
    for (size_t size = 1; size <= text.size() + 2; size++) {
        SCOPED_TRACE(size);
        std::vector<char> out(size + 4, 'x');
        utf8_safe_copy(text.c_str(), out.data(), size);
        // The last offset within size - 1 wins: at size 9 there is room for 8 bytes, so 6 is
        // wanted, because the four-byte character would end at 10. The loop starts at size 1, so
        // size - 1 cannot wrap.
        size_t want = 0;
        for (size_t b : bounds)
            if (b <= size - 1)
                want = b;
        EXPECT_EQ(std::string(out.data()), text.substr(0, want));
        EXPECT_EQ(std::string(out.data() + size, 4), "xxxx");
    }
}

/* ---- small helpers ---------------------------------------------------------- */

TEST(EncodeUtilHelpers, UrlDecodeAndEscapes)
{
    // Bad or missing digits count as zero: "%4" gives 0x40, while "%zz" and a lone "%" give a zero
    // byte.
    struct Case {
        Bytes text;
        Bytes expected;
    } url_cases[] = {
        {"a%20b+c", "a b c"},
        {"pass%4", "pass\x40"},
        {"%zz", Bytes(1, '\0')},
        {"%e4%BD%a0!", "你!"},
        {"%", Bytes(1, '\0')},
        {"", ""},
    };
    for (const Case &c : url_cases) {
        SCOPED_TRACE(c.text);
        char out[32];
        memset(out, 'x', sizeof out);
        int n = url_decode(c.text.c_str(), static_cast<int>(c.text.size()), out, sizeof out);
        // The result may hold zero bytes, so it is built from the returned count and not read up
        // to a terminator.
        EXPECT_EQ(Bytes(out, static_cast<size_t>(n)), c.expected);
        EXPECT_EQ(out[n], '\0');
    }

    // A backslash without an "x" behind it is ordinary text, but "\x" with no digits left still
    // yields a zero byte.
    Case escape_cases[] = {
        {"My\\x20Net", "My Net"},
        {"\\xe4\\xbd\\xa0\\x", Bytes("你") + Bytes(1, '\0')},
        {"back\\slash\\", "back\\slash\\"},
    };
    for (const Case &c : escape_cases) {
        SCOPED_TRACE(c.text);
        char out[32];
        memset(out, 0, sizeof out);
        int n = unescape_hex_escapes(c.text.c_str(), static_cast<int>(c.text.size()), out, sizeof out);
        EXPECT_EQ(Bytes(out, static_cast<size_t>(n)), c.expected);
    }

    // Bounded by the destination, cut on a character boundary.
    char small[6];
    memset(small, 'x', sizeof small);
    const char enc[] = "ab%E4%BD%A0cd";
    // Size 5 leaves 4 bytes: "ab" takes 2 and the decoded character needs 3, so output ends there
    // and the "cd" behind it is not pulled forward.
    EXPECT_EQ(url_decode(enc, static_cast<int>(strlen(enc)), small, 5), 2);
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(small[5], 'x');
    const char esc[] = "\\x41\\xe4\\xbd\\xa0";
    // The same cut for the other decoder: after "A", 2 of the 3 usable bytes are left, too few for
    // the character.
    EXPECT_EQ(unescape_hex_escapes(esc, static_cast<int>(strlen(esc)), small, 4), 1);
    EXPECT_STREQ(small, "A");

    unsigned char bytes[3];
    // Seven digits make three bytes, 41 42 0A, and the odd last digit is dropped. The next call is
    // bounded by its capacity of 2 instead.
    EXPECT_EQ(hex_to_bytes("41420a4", bytes, sizeof bytes), 3);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(bytes), 3), "AB\n");
    EXPECT_EQ(hex_to_bytes("414243444546", bytes, 2), 2);
    EXPECT_EQ(hex_pair_to_byte('f', 'F'), 0xFF);
}

TEST(EncodeUtilHelpers, SmallTextHelpers)
{
    // A text with nothing but spaces, or with nothing at all, returns -1 and is left unchanged.
    // Inner and trailing spaces are kept.
    struct Trim {
        const char *text;
        int rc;
        const char *after;
    } trims[] = {{"   a", 0, "a"}, {"a", 0, "a"}, {"   ", -1, "   "}, {"", -1, ""}, {" a b ", 0, "a b "}};
    for (const Trim &t : trims) {
        // The text is trimmed in place, so it is copied into a writable buffer first.
        char buf[16];
        strcpy(buf, t.text);
        EXPECT_EQ(trim_leading_spaces(buf), t.rc) << t.text;
        EXPECT_STREQ(buf, t.after);
    }
    EXPECT_EQ(trim_leading_spaces(nullptr), -1);

    // Bits are numbered from 1 at the low end to 8. 0x05 is binary 101, so bit 3 is set and bit 2
    // is not. Position 9 is refused even though 0x105 has that bit set.
    EXPECT_EQ(get_bit(0x05, 3), 1);
    EXPECT_EQ(get_bit(0x05, 2), 0);
    EXPECT_EQ(get_bit(0x105, 9), -1);
    EXPECT_EQ(get_bit(0x05, 0), -1);
    EXPECT_EQ(get_bit(0x80, 8), 1);

    // Bytes are swapped in pairs, and the odd last one, 'z', stays where it is. The comparison
    // gives its length because the result holds a zero byte.
    char units[] = {'\x00', 'A', '\x4F', '\x60', 'z'};
    swap_utf16_bytes(units, sizeof units);
    EXPECT_EQ(Bytes(units, sizeof units), Bytes("A\x00\x60\x4Fz", 5));

    // An empty text counts as hex, so a caller that needs digits has to test for emptiness itself.
    EXPECT_EQ(is_hex_text(""), 1);
    EXPECT_EQ(is_hex_text("09afAF"), 1);
    EXPECT_EQ(is_hex_text("0x12"), 0);
    EXPECT_EQ(has_utf16le_bom("\xFF\xFE", 2), 1);
    EXPECT_EQ(has_utf16le_bom("\xFF\xFE", 1), 0);
    EXPECT_EQ(has_utf16le_bom("\xFE\xFF", 2), 0);
    EXPECT_EQ(char_to_int('b'), 11);
    // A bad digit gives 0 just as '0' does, so the result alone cannot tell them apart.
    EXPECT_EQ(char_to_int('g'), 0);
}

TEST(EncodeUtilHelpers, BadDigitsAreLoggedWithoutTheCharacter)
{
    BoxRoot box;
    std::string log = box.path("/tmp/encode.log");
    // The configuration must exist before log_init reads it. Its format writes the bare message,
    // so no date or category name can bring in the letters searched for below.
    box.write("/usr/data/zuvo/log/zlog.conf",
              "[formats]\nplain = \"%m\"\n[rules]\nmy_cat.DEBUG \"" + log + "\"; plain\n");
    ASSERT_EQ(log_init(nullptr), 0);
    char out[32];
    const char secret[] = "s%qwcr%Zt%";
    url_decode(secret, static_cast<int>(strlen(secret)), out, sizeof out);
    // Logging is shut down before the file is read, so that the messages counted below have been
    // written out.
    log_fini();

    std::string text = read_file(log);
    size_t lines = 0;
    // Stepping one past the start of a match keeps the search from finding the same message again.
    for (size_t pos = 0; (pos = text.find("error return 0", pos)) != std::string::npos; pos++)
        lines++;
    EXPECT_EQ(lines, 6u);  // q w, Z t, and the missing pair after the last %
    // The bad digit "t" is left out of this list because the message itself contains it, in
    // "return".
    for (char c : std::string("qwZ"))
        EXPECT_EQ(text.find(c), std::string::npos) << c;
}
