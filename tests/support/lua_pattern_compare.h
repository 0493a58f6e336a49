/*
 * lua_pattern_compare.h - the scripts' pattern functions beside the
 * interpreter's own: two Lua states, one with the standard string library
 * as it comes, one whose string.find, match, gmatch and gsub are the
 * endpoint's budgeted matcher; a chunk run in either gives one text of all
 * its results (type and value of each), or the error. Header-only: the
 * tests that use it link the endpoint's script library themselves.
 */
#ifndef TQ58_TESTS_LUA_PATTERN_COMPARE_H
#define TQ58_TESTS_LUA_PATTERN_COMPARE_H

#include <lua.hpp>

#include <string>

#include "klot_script.h"

namespace lua_pattern_test {

struct Outcome {
    bool ok = false;
    std::string text; /* the results, or the error message */
    bool operator==(const Outcome &o) const { return ok == o.ok && (!ok || text == o.text); }
};

/* The state with the interpreter's own string library. */
inline lua_State *reference_state()
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    return L;
}

/* The state whose pattern functions are the endpoint's. */
inline lua_State *budgeted_state()
{
    lua_State *L = reference_state();
    lua_getglobal(L, "string");
    klot::pattern_install(L);
    lua_pop(L, 1);
    return L;
}

inline void set_global(lua_State *L, const char *name, const std::string &value)
{
    lua_pushlstring(L, value.data(), value.size());
    lua_setglobal(L, name);
}

/* Runs the chunk (with the globals it reads already set). */
inline Outcome run(lua_State *L, const std::string &chunk)
{
    Outcome out;
    int top = lua_gettop(L);
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "case") != LUA_OK ||
        lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        out.text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_settop(L, top);
        return out;
    }
    out.ok = true;
    for (int i = top + 1; i <= lua_gettop(L); i++) {
        out.text += luaL_typename(L, i);
        out.text += ':';
        size_t n = 0;
        const char *s = luaL_tolstring(L, i, &n);
        out.text.append(s, n);
        lua_pop(L, 1);
        out.text += '\n';
    }
    lua_settop(L, top);
    return out;
}

/* The chunks that call each function on the globals S (subject), P
 * (pattern) and R (a replacement string); gmatch gives all its
 * iterations. */
const char *const k_calls[] = {
    "return string.find(S, P)",
    "return string.find(S, P, 2)",
    "return string.match(S, P)",
    "return string.match(S, P, -3)",
    ("local out = {} for a, b in string.gmatch(S, P) do out[#out + 1] = tostring(a) .. '|' .. "
     "tostring(b) if #out > 300 then break end end return table.concat(out, ',')"),
    "return string.gsub(S, P, R)",
    "return string.gsub(S, P, R, 2)",
    "return string.gsub(S, P, function(a, b) return tostring(a) .. '.' .. tostring(b) end)",
    "return string.gsub(S, P, {a = 'A', b = false, ['1'] = 1})",
};

} // namespace lua_pattern_test

#endif
