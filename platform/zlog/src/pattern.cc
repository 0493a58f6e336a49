/*
 * pattern.cc - format patterns of the logging library: compiling a pattern
 * text ("%d(%T).%ms %-5V %m%n") once at load time, and rendering a record
 * through it for every write.
 */
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "zlog_internal.h"

namespace zlog_impl {

namespace {

// Turns a pattern text into a list of items once, then replays that list for each record.
// compile_pattern does all the parsing and reports each error; render has no way to fail, and an
// item that yields nothing simply adds no text. Every helper appends to the caller's string, so
// render can tell an item's own text by the length before and after it, and cuts or pads just that
// part. Nothing here is kept between calls, and rendering takes the compiled pattern as const, so
// threads may share one.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* Reads a decimal width; false when there is no digit or it is absurd. */
bool read_width(std::string_view src, size_t &i, size_t &width)
{
    size_t start = i;
    width = 0;
    while (i < src.size() && is_digit(src[i])) {
        width = width * 10 + static_cast<size_t>(src[i] - '0');
        // Tested after every digit, so the number stays small enough never to overflow however
        // many digits follow; 4096 passes, 4097 fails.
        if (width > 4096)
            return false;
        i++;
    }
    return i > start;
}

/* Whether a strftime format holds %ms or %us (a "%%" is a literal percent). */
bool has_subsecond(std::string_view fmt)
{
    for (size_t i = 0; i + 1 < fmt.size(); i++) {
        if (fmt[i] != '%')
            continue;
        // Both percent signs are stepped over together; otherwise the second one in "%%ms" would
        // look like the start of %ms.
        if (fmt[i + 1] == '%') {
            i++;
            continue;
        }
        // The s is required because a plain %m is strftime's month and must be left to it.
        if (i + 2 < fmt.size() && (fmt[i + 1] == 'm' || fmt[i + 1] == 'u') && fmt[i + 2] == 's')
            return true;
    }
    return false;
}

// Divides instead of rounding, so 999999999 ns gives "999" and never a fourth digit. Leading zeros
// are kept: 7000000 ns gives "007" with 3 digits and "007000" with 6.
void append_fraction(std::string &out, long nsec, int digits)
{
    char buf[16];
    long value = digits == 3 ? nsec / 1000000 : nsec / 1000;
    int n = std::snprintf(buf, sizeof buf, "%0*ld", digits, value);
    out.append(buf, static_cast<size_t>(n));
}

void append_date(std::string &out, const PatternItem &item, const Record &rec)
{
    std::string expanded;
    const std::string *fmt = &item.text;
    if (item.subsecond) {
        // The sub-second digits hold no '%', so they pass strftime untouched.
        for (size_t i = 0; i < item.text.size(); i++) {
            char c = item.text[i];
            if (c == '%' && i + 1 < item.text.size() && item.text[i + 1] == '%') {
                // Copied as a pair, since strftime still has to reduce it to one percent sign.
                expanded += "%%";
                i++;
            } else if (c == '%' && i + 2 < item.text.size() && item.text[i + 2] == 's' &&
                       (item.text[i + 1] == 'm' || item.text[i + 1] == 'u')) {
                append_fraction(expanded, rec.now.tv_nsec, item.text[i + 1] == 'm' ? 3 : 6);
                i += 2;
            } else {
                expanded += c;
            }
        }
        fmt = &expanded;
    }
    // "%d()" has an empty format, which could only ever give an empty result, so the growing
    // attempts are skipped.
    if (fmt->empty())
        return;
    // strftime answers 0 both for "too small" and for an empty result, so
    // grow a few times and then accept the empty text.
    for (size_t cap = 128; cap <= 8192; cap *= 4) {
        // strftime writes straight into the tail of out. The second resize drops the unused room
        // and the terminator, and after a failed attempt puts out back to its old length before
        // the next, four times larger one.
        size_t at = out.size();
        out.resize(at + cap);
        size_t n = std::strftime(out.data() + at, cap, fmt->c_str(), &rec.local);
        out.resize(at + n);
        if (n > 0)
            return;
    }
}

void append_number(std::string &out, const char *fmt, unsigned long long v)
{
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, fmt, v);
    out.append(buf, static_cast<size_t>(n));
}

void append_item(std::string &out, const PatternItem &item, const Record &rec)
{
    switch (item.conv) {
    case Conv::Literal: out += item.text; break;
    case Conv::Date: append_date(out, item, rec); break;
    case Conv::Msec: append_fraction(out, rec.now.tv_nsec, 3); break;
    case Conv::Usec: append_fraction(out, rec.now.tv_nsec, 6); break;
    case Conv::LevelUpper: out += level_name(rec.level); break;
    case Conv::LevelLower:
        for (const char *p = level_name(rec.level); *p; p++)
            out += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
        break;
    case Conv::File: out += rec.file; break;
    case Conv::FileBase: {
        // "src/a.cc" gives "a.cc"; a name without a slash is taken whole.
        size_t slash = rec.file.rfind('/');
        out += slash == std::string_view::npos ? rec.file : rec.file.substr(slash + 1);
        break;
    }
    case Conv::Line: {
        char buf[32];
        // The line number is signed, while append_number takes unsigned values only.
        int n = std::snprintf(buf, sizeof buf, "%ld", rec.line);
        out.append(buf, static_cast<size_t>(n));
        break;
    }
    case Conv::Func: out += rec.func; break;
    case Conv::Message: out += rec.message; break;
    case Conv::Newline: out += '\n'; break;
    case Conv::Pid: append_number(out, "%llu", static_cast<unsigned long long>(getpid())); break;
    case Conv::ThreadHex:
        append_number(out, "%llx", static_cast<unsigned long long>(pthread_self()));
        break;
    case Conv::Tid: append_number(out, "%llu", static_cast<unsigned long long>(gettid())); break;
    case Conv::Category: out += rec.category; break;
    case Conv::Hostname: {
        std::array<char, 256> host{};
        // The last byte is held back and stays zero, so the name is terminated even if a long one
        // was cut short.
        if (gethostname(host.data(), host.size() - 1) == 0)
            out += host.data();
        break;
    }
    }
}

} // namespace

// The parts of a conversion are read in a fixed order: minus, width, dot with precision, letter.
// "%-5V" gives left, min_width 5 and LevelUpper. After a failure out still holds the items
// compiled so far, so it is usable only when the result is true.
bool compile_pattern(std::string_view src, Pattern &out, std::string &err)
{
    out.clear();
    auto literal = [&out](std::string_view text) {
        // Neighbouring literals join into one item: "100%% done" arrives in three pieces and ends
        // as the single text "100% done". A new item relies on Literal being the default conv.
        if (out.empty() || out.back().conv != Conv::Literal)
            out.push_back(PatternItem{});
        out.back().text += text;
    };
    size_t i = 0;
    while (i < src.size()) {
        if (src[i] != '%') {
            size_t next = src.find('%', i);
            if (next == std::string_view::npos)
                next = src.size();
            literal(src.substr(i, next - i));
            i = next;
            continue;
        }
        size_t start = i++;
        PatternItem item;
        if (i < src.size() && src[i] == '-') {
            item.left = true;
            i++;
        }
        if (i < src.size() && is_digit(src[i]) && !read_width(src, i, item.min_width)) {
            err = "bad width in \"" + std::string(src.substr(start)) + "\"";
            return false;
        }
        if (i < src.size() && src[i] == '.') {
            i++;
            // Zero is refused because max_width 0 already means no limit. Only a dot inside a
            // conversion gets here; the one in "%d(%T).%ms" follows a finished conversion and is
            // literal text.
            if (!read_width(src, i, item.max_width) || item.max_width == 0) {
                err = "bad precision in \"" + std::string(src.substr(start)) + "\"";
                return false;
            }
        }
        if (i >= src.size()) {
            err = "pattern ends inside a conversion";
            return false;
        }
        char c = src[i++];
        // One character of lookahead separates %ms from %m, so a message directly followed by the
        // letter s cannot be written as "%ms".
        bool more_s = i < src.size() && src[i] == 's';
        switch (c) {
        case 'd':
            item.conv = Conv::Date;
            if (i < src.size() && src[i] == '(') {
                // The first closing parenthesis ends the format, so the format itself cannot
                // contain one.
                size_t close = src.find(')', i);
                if (close == std::string_view::npos) {
                    err = "unterminated %d(";
                    return false;
                }
                item.text = src.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                item.text = "%F %T";
            }
            // Settled once here, so that dates without fractions skip the expansion on each
            // record.
            item.subsecond = has_subsecond(item.text);
            break;
        case 'm':
            item.conv = more_s ? Conv::Msec : Conv::Message;
            i += more_s ? 1 : 0;
            break;
        case 'u':
            if (!more_s) {
                err = "unknown conversion %u";
                return false;
            }
            item.conv = Conv::Usec;
            i++;
            break;
        case 'V': item.conv = Conv::LevelUpper; break;
        case 'v': item.conv = Conv::LevelLower; break;
        case 'F': item.conv = Conv::File; break;
        case 'f': item.conv = Conv::FileBase; break;
        case 'L': item.conv = Conv::Line; break;
        case 'U': item.conv = Conv::Func; break;
        case 'n': item.conv = Conv::Newline; break;
        case 'p': item.conv = Conv::Pid; break;
        case 't': item.conv = Conv::ThreadHex; break;
        case 'T': item.conv = Conv::Tid; break;
        case 'c': item.conv = Conv::Category; break;
        case 'H': item.conv = Conv::Hostname; break;
        case '%':
            // Goes into the literal text, and the continue moves on to the next character without
            // pushing item.
            literal("%");
            continue;
        default:
            err = std::string("unknown conversion %") + c;
            return false;
        }
        out.push_back(std::move(item));
    }
    return true;
}

void render(const Pattern &pattern, const Record &rec, std::string &out)
{
    for (const PatternItem &item : pattern) {
        size_t start = out.size();
        append_item(out, item, rec);
        if (item.conv == Conv::Literal)
            continue;
        size_t len = out.size() - start;
        // Cutting comes before padding, and widths count bytes. With "%5.3V" a five-letter level
        // is cut to three letters, then gets two spaces in front.
        if (item.max_width && len > item.max_width) {
            out.resize(start + item.max_width);
            len = item.max_width;
        }
        if (len < item.min_width) {
            size_t pad = item.min_width - len;
            if (item.left)
                out.append(pad, ' ');
            else
                out.insert(start, pad, ' ');
        }
    }
}

} // namespace zlog_impl
