/*
 * fuzz_pattern.cc - the scripts' pattern functions against the
 * interpreter's own on random patterns and subjects. The input's first
 * byte picks the call, the second the pattern's length (and, from 192 on,
 * that the pattern is that piece repeated 90, 180 or 270 times, so that
 * long patterns meet the bound on the matcher's depth from both sides);
 * then the pattern, a replacement of up to 8 bytes after a zero byte, and
 * the subject. Only a call our matcher ends by its budget (steps, kept
 * small here, or the time a slow sanitized run can take) is not compared:
 * the interpreter's own has no such bound and would only run on. Every
 * other outcome must be the same on both sides, "pattern too complex"
 * included: the same results, or the same error.
 */
#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lua_pattern_compare.h"

namespace {

using namespace lua_pattern_test;

lua_State *g_reference = nullptr;
lua_State *g_budgeted = nullptr;

bool ended_by_budget(const Outcome &o)
{
    return !o.ok && (o.text.find("used up its step budget") != std::string::npos ||
                     o.text.find("used up its time budget") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_reference) {
        g_reference = reference_state();
        g_budgeted = budgeted_state();
        /* Small: the interpreter's own matcher then also ends soon. */
        klot::set_pattern_budget(20000);
    }
    if (size < 2)
        return 0;
    const char *chunk = k_calls[data[0] % (sizeof k_calls / sizeof k_calls[0])];
    size_t plen = data[1] % 24;
    size_t times = data[1] < 192 ? 1 : 90 * size_t(data[1] / 24 - 7);
    std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string piece = rest.substr(0, plen);
    rest = rest.substr(piece.size());
    std::string pattern;
    for (size_t i = 0; i < times; i++)
        pattern += piece;
    std::string replacement = "%0";
    if (!rest.empty() && rest[0] == '\0') {
        replacement = rest.substr(1, 8);
        rest = rest.substr(1 + replacement.size());
    }
    if (rest.size() > 200)
        rest.resize(200);
    for (lua_State *L : {g_reference, g_budgeted}) {
        set_global(L, "S", rest);
        set_global(L, "P", pattern);
        set_global(L, "R", replacement);
    }
    Outcome ours = run(g_budgeted, chunk);
    if (ended_by_budget(ours))
        return 0;
    Outcome theirs = run(g_reference, chunk);
    if (ours.ok != theirs.ok || ours.text != theirs.text) {
        fprintf(stderr, "call %s\npattern [%s]\nsubject [%s]\nreplacement [%s]\nours %d %s\ntheirs %d %s\n",
                chunk, pattern.c_str(), rest.c_str(), replacement.c_str(), ours.ok, ours.text.c_str(),
                theirs.ok, theirs.text.c_str());
        abort();
    }
    return 0;
}
