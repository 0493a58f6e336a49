/*
 * fuzz_pattern.cc - the scripts' pattern functions against the
 * interpreter's own on random patterns and subjects. The input's first
 * byte picks the call, the second the pattern's length; then the pattern,
 * a replacement of up to 8 bytes after a zero byte, and the subject. A
 * call our matcher ends by its step budget (kept small here) or as too
 * deeply nested is not compared; any other outcome must be the same on
 * both sides: the same results, or an error on both.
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

bool budget_or_depth(const Outcome &o)
{
    return !o.ok && (o.text.find("step budget") != std::string::npos ||
                     o.text.find("too complex") != std::string::npos);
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
    std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string pattern = rest.substr(0, plen);
    rest = rest.substr(pattern.size());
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
    if (budget_or_depth(ours))
        return 0;
    Outcome theirs = run(g_reference, chunk);
    if (budget_or_depth(theirs))
        return 0;
    if (!(ours == theirs)) {
        fprintf(stderr, "call %s\npattern [%s]\nsubject [%s]\nreplacement [%s]\nours %d %s\ntheirs %d %s\n",
                chunk, pattern.c_str(), rest.c_str(), replacement.c_str(), ours.ok, ours.text.c_str(),
                theirs.ok, theirs.text.c_str());
        abort();
    }
    return 0;
}
