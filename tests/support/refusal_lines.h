/*
 * refusal_lines.h - a door's refusal lines as util's RefusalLog writes them
 * (the first refusal at once, the next line at most a second after the
 * last, each telling of the refusal that brought it and saying "N refused
 * since the last such line" of the others), read from the door's log and
 * set against the refusals its peers saw.
 *
 * A door's RefusalLog lives as long as the process, so a test begins with
 * refusals one at a time until a line comes (refuse_until_line): that line
 * counts whatever the tests before left uncounted, and after it every
 * refusal is the test's own. The test ends the same way, so that the last
 * line carries every refusal of the test.
 */
#ifndef TQ58_TEST_REFUSAL_LINES_H
#define TQ58_TEST_REFUSAL_LINES_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "wait_for.h"

/* The counts of the lines from `from` on that hold `marker` and "N refused
 * since the last such line", in order (k_no_count for such a line without
 * its number); end: just past the last of them. */
constexpr unsigned long long k_no_count = ~0ull;

struct RefusalLines {
    std::vector<unsigned long long> counts;
    size_t end = 0;
};

inline RefusalLines refusal_lines(const std::string &text, const std::string &marker, size_t from = 0)
{
    static const std::string k_since = " refused since the last such line";
    RefusalLines out;
    out.end = from;
    for (size_t at = from; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        const std::string line = text.substr(at, eol - at);
        const size_t since = line.find(k_since);
        if (line.find(marker) != std::string::npos && since != std::string::npos) {
            size_t digits = since;
            while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9')
                digits--;
            out.counts.push_back(digits < since ? std::strtoull(line.c_str() + digits, nullptr, 10) : k_no_count);
            out.end = eol;
        }
        at = eol + 1;
    }
    return out;
}

/* Refusals one at a time until a new line of the door's comes: refuse_one()
 * makes one and returns once its peer has seen the answer (true when it
 * was refused); lines() is how many of the door's lines the log holds. The
 * door writes a refusal's line before it answers, so the line that comes
 * is the last of these refusals' and counts none after it. */
struct RefusalsUntilLine {
    bool line = false; /* a line came within the bound */
    long refused = 0;  /* refusals made, the last one's included */
    /* Just before the refusal that brought the line. */
    std::chrono::steady_clock::time_point before_line{};
};

inline RefusalsUntilLine refuse_until_line(const std::function<bool()> &refuse_one,
                                           const std::function<size_t()> &lines)
{
    RefusalsUntilLine r;
    const size_t before = lines();
    r.line = wait_for(
        [&] {
            r.before_line = std::chrono::steady_clock::now();
            r.refused += refuse_one();
            return lines() > before;
        },
        k_event_bound, std::chrono::milliseconds(20));
    return r;
}

/* The lines a flood brought, after the line it started from, over
 * `seconds` from just before that line to the flood's last line: one a
 * second at most (each line is a second after the one before), each with
 * its count, and the lines with the others they count add up to the
 * refusals the peers saw. */
inline ::testing::AssertionResult counted_once_a_second(const std::vector<unsigned long long> &counts, long refused,
                                                        double seconds)
{
    unsigned long long sum = counts.size();
    std::string each;
    for (unsigned long long n : counts) {
        sum += n;
        if (each.size() < 200)
            each += " " + std::to_string(n);
    }
    const std::string what = std::to_string(counts.size()) + " lines over " + std::to_string(seconds) +
                             " s (counts" + each + "), " + std::to_string(refused) + " refused";
    if (counts.empty())
        return ::testing::AssertionFailure() << "no line: " << what;
    if (static_cast<double>(counts.size()) > seconds)
        return ::testing::AssertionFailure() << "more lines than seconds: " << what;
    for (unsigned long long n : counts)
        if (n == k_no_count)
            return ::testing::AssertionFailure() << "a line without its count: " << what;
    if (sum != static_cast<unsigned long long>(refused))
        return ::testing::AssertionFailure() << "the lines and their counts add up to " << sum << ": " << what;
    return ::testing::AssertionSuccess() << what;
}

#endif
