/*
 * encode_util.cc - text encoding detection (uchardet) and conversion to
 * UTF-8 (iconv), and the UTF-8, hexadecimal and unescaping helpers that go
 * with them.
 *
 * Nothing here keeps state between calls: each conversion owns its iconv
 * descriptor and each detection its detector for the length of the call.
 * Conversions run under a UTF-8 LC_CTYPE set for the calling thread only,
 * because iconv's transliteration consults the current character-type
 * locale and gives "?" for everything in the C locale.
 */
#include "encode_util.h"

#include <iconv.h>
#include <locale.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace {

/* ---- owners of the C handles ------------------------------------------ */

class IconvDescriptor {
public:
    IconvDescriptor(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~IconvDescriptor()
    {
        if (valid())
            iconv_close(cd_);
    }
    IconvDescriptor(const IconvDescriptor &) = delete;
    IconvDescriptor &operator=(const IconvDescriptor &) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

using Detector = std::unique_ptr<uchardet, decltype(&uchardet_delete)>;

/* Switches the calling thread to a UTF-8 LC_CTYPE for its lifetime and puts
 * back whatever the thread used before. Where no UTF-8 locale exists the
 * thread's own locale stays and transliteration degrades to "?". */
class Utf8CtypeScope {
public:
    Utf8CtypeScope()
    {
        if (locale_t utf8 = utf8_ctype())
            previous_ = uselocale(utf8);
    }
    ~Utf8CtypeScope()
    {
        if (previous_)
            uselocale(previous_);
    }
    Utf8CtypeScope(const Utf8CtypeScope &) = delete;
    Utf8CtypeScope &operator=(const Utf8CtypeScope &) = delete;

private:
    static locale_t utf8_ctype()
    {
        // Made once and kept for the life of the process; every other
        // category stays that of the POSIX locale, which iconv ignores.
        static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return loc;
    }

    locale_t previous_ = static_cast<locale_t>(0);
};

/* The detector's best candidate. uchardet grew a candidate list after 0.0.7;
 * the build picks whichever call this uchardet has. */
const char *detector_best_charset(uchardet_t ud)
{
#ifdef TQ58_HAVE_UCHARDET_GET_ENCODING
    return uchardet_get_encoding(ud, 0);
#else
    return uchardet_get_charset(ud);
#endif
}

/* The detected charset name of len bytes, or "" when there is none. */
std::string detect_name(const char *buf, size_t len)
{
    if (!buf || len == 0)
        return {};
    Detector ud(uchardet_new(), &uchardet_delete);
    if (!ud) {
        printf("Failed to create uchardet instance.\n");
        return {};
    }
    if (uchardet_handle_data(ud.get(), buf, len) != 0) {
        printf("Failed to handle data.\n");
        return {};
    }
    uchardet_data_end(ud.get());
    const char *name = detector_best_charset(ud.get());
    return name ? std::string(name) : std::string();
}

/* ---- conversion ------------------------------------------------------- */

int convert(const char *to, const char *from, const char *in, char *out, size_t *in_len,
            size_t *out_len)
{
    if (!to || !from) {
        log_error("error--> charset is null\n");
        return -1;
    }
    if (!in) {
        log_error("error--> in is null\n");
        return -1;
    }
    if (!out) {
        log_error("error--> out is null\n");
        return -1;
    }
    if (!in_len || !out_len) {
        log_error("error--> length is null\n");
        return -1;
    }

    char *src = const_cast<char *>(in);  // iconv's prototype; it never writes the input
    char *dst = out;
    bool opened = false;
    size_t ret = static_cast<size_t>(-1);
    int err = 0;
    {
        Utf8CtypeScope ctype;
        IconvDescriptor cd(to, from);
        if (cd.valid()) {
            opened = true;
            ret = iconv(cd.get(), &src, in_len, &dst, out_len);
        }
        err = errno;
    }
    if (!opened) {
        log_error("error--> iconv_open failed: %s\n", strerror(err));
        return -1;
    }
    if (ret == static_cast<size_t>(-1)) {
        // The input need not be terminated (UTF-16 holds zero bytes), so the
        // rest is shown by its count, never read past it.
        int rest = *in_len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*in_len);
        log_error("iconv failed: %s\n", strerror(err));
        log_error("iconv failed, ret=%d, src=%.*s\n", static_cast<int>(ret), rest, src);
        return -1;
    }
    *dst = '\0';
    return 0;
}

/* How many leading bytes of buf form well-formed UTF-8 by lead and
 * continuation bytes: the position of the first fault, or len. */
size_t utf8_valid_prefix(const unsigned char *b, size_t len)
{
    size_t pos = 0;
    while (pos < len) {
        unsigned char c = b[pos];
        size_t follow;
        if (c < 0x80)
            follow = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            follow = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            follow = 2;
        else if (c >= 0xF0 && c <= 0xF7)
            follow = 3;
        else
            return pos;
        if (follow > len - pos - 1)
            return pos;
        for (size_t k = 1; k <= follow; k++)
            if ((b[pos + k] & 0xC0) != 0x80)
                return pos;
        pos += follow + 1;
    }
    return len;
}

/* glibc's UTF-8 decoder still takes the old five- and six-byte forms and
 * writes them out again, so a text "detected" as UTF-8 can come out of
 * iconv holding sequences that no UTF-8 reader accepts: the converted text
 * is kept up to the first of them. */
void keep_well_formed(char *out)
{
    size_t len = strlen(out);
    size_t ok = utf8_valid_prefix(reinterpret_cast<const unsigned char *>(out), len);
    if (ok < len)
        memset(out + ok, 0, len - ok);
}

/* Bytes of a sequence by its lead byte; anything that is no lead counts as
 * one byte so that a walk always moves on. */
size_t utf8_seq_len(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC0 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF7)
        return 4;
    return 1;
}

/* How many of the first bytes of data (all n of them readable, zero bytes
 * included) fit into room without splitting a sequence. */
size_t utf8_prefix_fitting(const char *data, size_t n, size_t room)
{
    if (n <= room)
        return n;
    size_t pos = 0;
    while (pos < room) {
        size_t len = utf8_seq_len(static_cast<unsigned char>(data[pos]));
        if (pos + len > room)
            break;
        pos += len;
    }
    return pos;
}

/* Stores decoded bytes into out (size bytes, terminator included), cut on a
 * character boundary when they do not fit. */
int store_bounded(const std::string &bytes, char *out, size_t size)
{
    size_t n = utf8_prefix_fitting(bytes.data(), bytes.size(), size - 1);
    memcpy(out, bytes.data(), n);
    out[n] = '\0';
    return static_cast<int>(n);
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

/* "00" + GBK or "01"/"02" + UTF-16BE, all in hexadecimal digits. */
bool is_hex_coded(const char *text)
{
    if (text[0] != '0' || text[1] < '0' || text[1] > '2')
        return false;
    for (const char *p = text + 2; *p; p++)
        if (!is_hex_digit(*p))
            return false;
    return true;
}

}  // namespace

/* ---- conversion ------------------------------------------------------- */

int iconv_str_to_utf8(const char *charset, const char *in, char *out, size_t *in_len,
                      size_t *out_len)
{
    return convert("UTF-8//TRANSLIT", charset, in, out, in_len, out_len);
}

int ucs2be_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("UCS-2BE", in, out, in_len, out_len);
}

int ucs4_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("UCS-4", in, out, in_len, out_len);
}

int ucs2_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("UCS-2", in, out, in_len, out_len);
}

int utf16le_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("UTF-16LE", in, out, in_len, out_len);
}

int utf16_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("UTF-16", in, out, in_len, out_len);
}

int utf16be_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("UTF-16BE", in, out, in_len, out_len);
}

int gbk_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("GBK", in, out, in_len, out_len);
}

int wchar_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len)
{
    return iconv_str_to_utf8("WCHAR_T", in, out, in_len, out_len);
}

int iconv_str_encode(const char *to_charset, const char *from_charset, const char *in, char *out,
                     size_t *in_len, size_t *out_len)
{
    return convert(to_charset, from_charset, in, out, in_len, out_len);
}

int iconv_utf8_to_str(const char *to_charset, const char *in, char *out, size_t *in_len,
                      size_t *out_len)
{
    if (!to_charset) {
        log_error("error--> charset is null\n");
        return -1;
    }
    std::string target = std::string(to_charset) + "//TRANSLIT";
    return convert(target.c_str(), "UTF-8", in, out, in_len, out_len);
}

/* ---- detection -------------------------------------------------------- */

int detect_charset(const char *buf, size_t len, char **charset)
{
    if (!charset)
        return -1;
    std::string name = detect_name(buf, len);
    if (name.empty())
        return -1;
    char *copy = strdup(name.c_str());
    if (!copy)
        return -1;
    *charset = copy;
    return 0;
}

void ansi_to_utf8(const char *text, char *out, size_t out_size)
{
    if (!text || !out || out_size == 0)
        return;
    memset(out, 0, out_size);
    size_t len = strlen(text);
    std::string name = detect_name(text, len);
    if (name.empty()) {
        log_error("get encode failed\n");
        return;
    }
    size_t in_len = len;
    size_t room = out_size - 1;
    if (iconv_str_to_utf8(name.c_str(), text, out, &in_len, &room) != 0) {
        log_error("iconv_str_to_utf8 failed\n");
        utf8_safe_copy(text, out, out_size);
        return;
    }
    keep_well_formed(out);
}

void decode_tag_text(const char *text, char *out, size_t out_size)
{
    if (!text || !out || out_size == 0)
        return;
    memset(out, 0, out_size);
    size_t len = strlen(text);

    if (is_hex_coded(text)) {
        // Sized by the payload, so no hex-coded text is ever cut before it
        // is converted; the output room alone bounds the result.
        std::vector<unsigned char> bytes((len - 2) / 2 + 1, 0);
        int n = hex_to_bytes(text + 2, bytes.data(), bytes.size());
        size_t in_len = static_cast<size_t>(n);
        size_t room = out_size - 1;
        const char *charset = text[1] == '0' ? "GBK" : "UTF-16BE";
        // A failure keeps what was converted; out was cleared, so it stays
        // terminated.
        iconv_str_to_utf8(charset, reinterpret_cast<const char *>(bytes.data()), out, &in_len, &room);
        keep_well_formed(out);
        return;
    }

    if (len <= static_cast<size_t>(INT_MAX) && is_utf8_text(text, static_cast<int>(len))) {
        utf8_safe_copy(text, out, out_size);
        return;
    }

    std::string name = detect_name(text, len);
    if (name.empty()) {
        log_error("get encode failed\n");
        return;
    }
    size_t in_len = len;
    size_t room = out_size - 1;
    if (iconv_str_to_utf8(name.c_str(), text, out, &in_len, &room) != 0)
        log_error("iconv_str_to_utf8 failed\n");
    keep_well_formed(out);
}

int guess_text_encoding(const char *buf, int len)
{
    if (!buf || len <= 0)
        return TEXT_ENCODING_ASCII;
    const auto *b = reinterpret_cast<const unsigned char *>(buf);
    if (len >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE)))
        return TEXT_ENCODING_UNICODE;

    // Pair score: 7-bit bytes are stepped over in pairs, so the fewer of
    // them a text holds, the higher the score.
    int counter = 1;
    for (int pos = 0; pos < len - 1;) {
        if (b[pos] < 0x7F) {
            counter++;
            pos += 2;
        } else {
            pos++;
        }
    }
    int pair_score = 50 / counter;

    // ASCII score: no 8-bit byte at all, lowered by every escape.
    int ascii_score = 69;
    for (int i = 0; i < len; i++) {
        if (b[i] >= 0x80) {
            ascii_score = 0;
            break;
        }
        if (b[i] == 0x1B)
            ascii_score -= 5;
    }
    if (ascii_score < 0)
        ascii_score = 0;

    return ascii_score < pair_score ? TEXT_ENCODING_GB2312 : TEXT_ENCODING_ASCII;
}

/* ---- UTF-8 ------------------------------------------------------------ */

int is_utf8_text(const char *buf, int len)
{
    if (len <= 0)
        return 1;
    if (!buf)
        return 0;
    size_t n = static_cast<size_t>(len);
    return utf8_valid_prefix(reinterpret_cast<const unsigned char *>(buf), n) == n;
}

uint32_t utf8_to_unicode(const char *text, const char **next)
{
    if (!text)
        return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(text);
    // Only whether the sequence's bytes are there matters: look no further
    // than the longest form.
    size_t avail = strnlen(text, 6);
    if (avail == 0)
        return 0;

    size_t need;
    uint32_t cp;
    unsigned char b0 = b[0];
    if ((b0 & 0xFC) == 0xFC) {
        need = 6;
        cp = static_cast<uint32_t>(b0 & 0x03);
    } else if ((b0 & 0xF8) == 0xF8) {
        need = 5;
        cp = static_cast<uint32_t>(b0 & 0x07);
    } else if ((b0 & 0xF0) == 0xF0) {
        need = 4;
        cp = static_cast<uint32_t>(b0 & 0x07);
    } else if ((b0 & 0xE0) == 0xE0) {
        need = 3;
        cp = static_cast<uint32_t>(b0 & 0x0F);
    } else if ((b0 & 0xC0) == 0xC0) {
        need = 2;
        cp = static_cast<uint32_t>(b0 & 0x1F);
    } else {
        need = 1;
        cp = static_cast<uint32_t>(b0 & 0x7F);
    }
    if (avail < need)
        return 0;
    for (size_t k = 1; k < need; k++)
        cp = (cp << 6) | static_cast<uint32_t>(b[k] & 0x3F);
    if (next)
        *next = text + need;
    return cp;
}

void utf8_safe_copy(const char *src, char *dst, size_t size)
{
    if (!src || !dst || size == 0)
        return;
    size_t pos = 0;
    while (pos < size - 1 && src[pos] != '\0') {
        size_t len = utf8_seq_len(static_cast<unsigned char>(src[pos]));
        if (pos + len >= size)
            break;
        size_t k = 1;
        while (k < len && src[pos + k] != '\0')
            k++;
        if (k < len)
            break;  // the terminator cuts the last sequence short
        memcpy(dst + pos, src + pos, len);
        pos += len;
    }
    dst[pos] = '\0';
}

/* ---- small text helpers ----------------------------------------------- */

int trim_leading_spaces(char *text)
{
    if (!text)
        return -1;
    size_t skip = 0;
    while (text[skip] == ' ')
        skip++;
    if (text[skip] == '\0')
        return -1;
    if (skip > 0)
        memmove(text, text + skip, strlen(text + skip) + 1);
    return 0;
}

int char_to_int(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // The character itself stays out of the log: passwords are decoded here.
    log_error("error return 0\n");
    return 0;
}

unsigned char hex_pair_to_byte(char high, char low)
{
    return static_cast<unsigned char>((char_to_int(high) << 4) | char_to_int(low));
}

int hex_to_bytes(const char *hex, unsigned char *out, size_t out_size)
{
    if (!hex || !out)
        return 0;
    size_t n = 0;
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0' && n < out_size; p += 2)
        out[n++] = hex_pair_to_byte(p[0], p[1]);
    return static_cast<int>(n);
}

int url_decode(const char *text, int len, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    out[0] = '\0';
    if (!text || len < 1)
        return 0;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(len));
    for (int i = 0; i < len;) {
        char c = text[i];
        if (c == '%') {
            char high = i + 1 < len ? text[i + 1] : '\0';
            char low = i + 2 < len ? text[i + 2] : '\0';
            bytes.push_back(static_cast<char>(hex_pair_to_byte(high, low)));
            i += 3;
        } else {
            bytes.push_back(c == '+' ? ' ' : c);
            i++;
        }
    }
    return store_bounded(bytes, out, out_size);
}

int unescape_hex_escapes(const char *text, int len, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    out[0] = '\0';
    if (!text || len < 1)
        return 0;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(len));
    for (int i = 0; i < len;) {
        if (text[i] == '\\' && i + 1 < len && text[i + 1] == 'x') {
            char high = i + 2 < len ? text[i + 2] : '\0';
            char low = i + 3 < len ? text[i + 3] : '\0';
            bytes.push_back(static_cast<char>(hex_pair_to_byte(high, low)));
            i += 4;
        } else {
            bytes.push_back(text[i]);
            i++;
        }
    }
    return store_bounded(bytes, out, out_size);
}

void swap_utf16_bytes(void *buf, size_t len)
{
    if (!buf)
        return;
    auto *b = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i + 1 < len; i += 2) {
        unsigned char t = b[i];
        b[i] = b[i + 1];
        b[i + 1] = t;
    }
}

int is_hex_text(const char *text)
{
    if (!text)
        return 0;
    for (const char *p = text; *p; p++)
        if (!is_hex_digit(*p))
            return 0;
    return 1;
}

int has_utf16le_bom(const char *buf, size_t len)
{
    if (!buf || len < 2)
        return 0;
    return static_cast<unsigned char>(buf[0]) == 0xFF && static_cast<unsigned char>(buf[1]) == 0xFE;
}

int get_bit(int value, int bit_number)
{
    if (bit_number < 1 || bit_number > 8)
        return -1;
    return ((value & 0xFF) >> (bit_number - 1)) & 1;
}
