/*
 * Fuzz target: the stream splitter. The input is read as a recipe for a
 * stream of well-formed texts (codes, lengths and bodies from its bytes)
 * and for the pieces the stream arrives in; every text must come out
 * exactly once, in order, whatever the pieces. The raw input, fed in the
 * same pieces, must never yield more than it holds.
 */
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "zuvo_link.h"

namespace {

const char *const k_codes[] = {"0401", "0105", "0501", "0103", "0511", "06a3", "a102", "0599"};

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    size_t number(size_t max)
    {
        size_t v = static_cast<size_t>(byte()) << 8 | byte();
        return max ? v % (max + 1) : 0;
    }
};

std::vector<size_t> pieces(Reader &r, size_t total)
{
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
        at += 1 + r.number(1499);
        if (at >= total)
            break;
        cuts.push_back(at);
    }
    return cuts;
}

std::vector<std::string> feed(const std::string &stream, const std::vector<size_t> &cuts)
{
    ZuvoLinkSplitter s;
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t end = i < cuts.size() ? cuts[i] : stream.size();
        s.feed(stream.data() + at, end - at, [&](const std::string &t) { out.push_back(t); });
        at = end;
    }
    if (s.pending() > static_cast<size_t>(zuvo_link_text_max_len("0511")))
        abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    std::vector<std::string> texts;
    std::string stream;
    int count = r.byte() % 40;
    for (int i = 0; i < count; i++) {
        const char *code = k_codes[r.byte() % 8];
        size_t longest = static_cast<size_t>(zuvo_link_text_max_len(code));
        size_t len = 8 + r.number(std::min<size_t>(longest, 3000) - 8);
        std::string t = code;
        char field[24];
        snprintf(field, sizeof field, "%04zx", len);
        t += field;
        for (size_t k = 8; k < len; k++)
            t += static_cast<char>(r.byte());
        texts.push_back(t);
        stream += t;
    }
    std::vector<size_t> cuts = pieces(r, stream.size());
    if (feed(stream, cuts) != texts)
        abort();

    std::string raw(reinterpret_cast<const char *>(data), size);
    size_t total = 0;
    for (const std::string &t : feed(raw, pieces(r, raw.size())))
        total += t.size();
    if (total > raw.size())
        abort();
    return 0;
}
