/*
 * klot_table.cc - table.concat, insert, remove, move, sort and unpack for
 * scripts, with the interpreter's own results and errors, each loop
 * charging its call's budget (klot_budget.cc).
 *
 * The interpreter's versions read and write elements through the tables'
 * metamethods inside one C call: a __len that reports a huge length, an
 * __index chain or an __index that is a C function (rawlen, say) makes
 * one call run for minutes with no Lua instruction for the stop's count
 * hook to catch. Here every element read or written, and every
 * comparison, is a step: the call ends once the session is halted, or once
 * it has used up its steps or its time.
 */
#include <limits.h>
#include <lua.hpp>
#include <time.h>

#include "klot_script.h"

namespace {

// Bits for what a call does to its table; they are combined, so k_read | k_write asks for both
// __index and __newindex.
const int k_read = 1;
const int k_write = 2;
const int k_length = 4;

// Looks the key up raw in the metatable, which must be at -n once the key is pushed. The value
// found, even nil, stays on the stack for the caller to pop.
bool has_field(lua_State *L, const char *key, int n)
{
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

/* A table, or a value whose metatable gives what the call needs. */
void check_table(lua_State *L, int arg, int what)
{
    if (lua_type(L, arg) == LUA_TTABLE)
        return;
    // n counts what lies on the stack, the metatable first, and is raised before each lookup so
    // that -n still reaches the metatable. With all three bits set, four values are popped at the
    // end.
    int n = 1;
    if (lua_getmetatable(L, arg) && (!(what & k_read) || has_field(L, "__index", ++n)) &&
        (!(what & k_write) || has_field(L, "__newindex", ++n)) &&
        (!(what & k_length) || has_field(L, "__len", ++n))) {
        lua_pop(L, n);
    } else {
        // The argument is known not to be a table here, so this always raises the usual type
        // error, and what is left on the stack does not matter.
        luaL_checktype(L, arg, LUA_TTABLE);
    }
}

lua_Integer length_of(lua_State *L, int arg, int what)
{
    check_table(L, arg, what | k_length);
    return luaL_len(L, arg);
}

/* Index ranges wider than any table a session can hold (its memory cap
 * fits a few million slots) are refused at once rather than walked until
 * the budget ends them. */
const lua_Integer k_longest_range = lua_Integer(1) << 24;

bool too_long(lua_Integer first, lua_Integer last)
{
    // Subtracting as unsigned cannot overflow, even from the lowest integer to the highest. The
    // range 1 to 16,777,216 differs by 2^24 - 1 and passes; one element more is refused. An empty
    // range is never too long.
    return last >= first && static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first) >=
                                static_cast<lua_Unsigned>(k_longest_range);
}

int concat(lua_State *L)
{
    klot::Budget b;
    klot::budget_begin(&b, L, "table.concat");
    size_t separator_length;
    lua_Integer last = length_of(L, 1, k_read);
    const char *separator = luaL_optlstring(L, 2, "", &separator_length);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    // An explicit end replaces the length, but the length has been taken by then, so a __len runs
    // in either case.
    last = luaL_opt(L, luaL_checkinteger, 4, last);
    if (too_long(i, last))
        return luaL_error(L, "too many elements to concatenate");
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (; i <= last; i++) {
        klot::budget_charge(&b);
        lua_geti(L, 1, i);
        // Numbers count as strings here and are converted when added.
        if (!lua_isstring(L, -1))
            luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1), i);
        luaL_addvalue(&buffer);
        // Leaving here puts no separator after the last element, and keeps i from being raised
        // past the highest integer when last is that integer.
        if (i == last)
            break;
        luaL_addlstring(&buffer, separator, separator_length);
    }
    luaL_pushresult(&buffer);
    return 1;
}

int unpack(lua_State *L)
{
    klot::Budget b;
    klot::budget_begin(&b, L, "table.unpack");
    lua_Integer first = luaL_optinteger(L, 2, 1);
    lua_Integer last = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
    if (first > last)
        return 0;
    lua_Unsigned n = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first);
    // n is still the count less one; the increment makes it the count. For 1 to 3 it goes from 2
    // to 3, and the stack is grown for that many results before any is pushed.
    if (n >= static_cast<unsigned>(INT_MAX) || !lua_checkstack(L, static_cast<int>(++n)))
        return luaL_error(L, "too many results to unpack");
    for (; first < last; first++) {
        klot::budget_charge(&b);
        lua_geti(L, 1, first);
    }
    // The last element is read outside the loop so that first is never raised beyond last, which
    // may be the highest integer.
    lua_geti(L, 1, last);
    return static_cast<int>(n);
}

int insert(lua_State *L)
{
    klot::Budget b;
    klot::budget_begin(&b, L, "table.insert");
    lua_Integer end = length_of(L, 1, k_read | k_write) + 1;
    lua_Integer position;
    switch (lua_gettop(L)) {
    case 2:
        position = end;
        break;
    case 3:
        position = luaL_checkinteger(L, 2);
        // As unsigned, position 0 wraps to a huge number, so one comparison checks both ends. With
        // four elements end is 5, and positions 1 to 5 pass.
        luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u < static_cast<lua_Unsigned>(end), 2,
                      "position out of bounds");
        // Works from the end down, so each element is copied before its slot is overwritten.
        for (lua_Integer i = end; i > position; i--) {
            klot::budget_charge(&b);
            lua_geti(L, 1, i - 1);
            lua_seti(L, 1, i);
        }
        break;
    default:
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    // The new value is the last argument and is on top of the stack again, since each pass above
    // pops what it pushes.
    lua_seti(L, 1, position);
    return 0;
}

int remove(lua_State *L)
{
    klot::Budget b;
    klot::budget_begin(&b, L, "table.remove");
    lua_Integer size = length_of(L, 1, k_read | k_write);
    lua_Integer position = luaL_optinteger(L, 2, size);
    // The default position skips the check, so removing from an empty table is allowed: it works
    // on index 0. A given position may also be size + 1.
    if (position != size)
        luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u <= static_cast<lua_Unsigned>(size), 1,
                      "position out of bounds");
    // This value stays under the loop's work and is the result. Removing 2 from {a, b, c} returns
    // b, moves c to 2 and clears 3.
    lua_geti(L, 1, position);
    for (; position < size; position++) {
        klot::budget_charge(&b);
        lua_geti(L, 1, position + 1);
        lua_seti(L, 1, position);
    }
    lua_pushnil(L);
    lua_seti(L, 1, position);
    return 1;
}

int move(lua_State *L)
{
    klot::Budget b;
    klot::budget_begin(&b, L, "table.move");
    lua_Integer first = luaL_checkinteger(L, 2);
    lua_Integer last = luaL_checkinteger(L, 3);
    lua_Integer to = luaL_checkinteger(L, 4);
    int destination = !lua_isnoneornil(L, 5) ? 5 : 1;
    check_table(L, 1, k_read);
    check_table(L, destination, k_write);
    if (too_long(first, last))
        return luaL_error(L, "too many elements to move");
    if (last >= first) {
        luaL_argcheck(L, first > 0 || last < LUA_MAXINTEGER + first, 3, "too many elements to move");
        lua_Integer n = last - first + 1;
        // The last index written is to + n - 1, which must not pass the highest integer.
        luaL_argcheck(L, to <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
        // Going upwards is right unless the target starts inside the source range of the same
        // table. Moving 1 to 3 onto 2 must go downwards, or the first element would be copied over
        // the rest.
        if (to > last || to <= first || (destination != 1 && !lua_compare(L, 1, destination, LUA_OPEQ))) {
            for (lua_Integer i = 0; i < n; i++) {
                klot::budget_charge(&b);
                lua_geti(L, 1, first + i);
                lua_seti(L, destination, to + i);
            }
        } else {
            for (lua_Integer i = n - 1; i >= 0; i--) {
                klot::budget_charge(&b);
                lua_geti(L, 1, first + i);
                lua_seti(L, destination, to + i);
            }
        }
    }
    lua_pushvalue(L, destination);
    return 1;
}

/* ---- sort: the interpreter's quicksort, charged per comparison ---- */

typedef unsigned int Index;

// One budget is passed through the whole recursion, so the limits hold for the sort and not for
// each part.
struct Sort {
    lua_State *L;
    klot::Budget budget;
};

// Pops two values: the top one goes to i, the one below it to j.
void set2(lua_State *L, Index i, Index j)
{
    lua_seti(L, 1, i);
    lua_seti(L, 1, j);
}

/* a < b for the values at the (negative) indices. Comparing two strings
 * reads them: a long pair costs in proportion. */
bool less(Sort *s, int a, int b)
{
    lua_State *L = s->L;
    if (lua_isnil(L, 2)) {
        unsigned long long cost = 1;
        // A string a of 1,024 bytes costs 1 + 4 = 5 steps.
        if (lua_type(L, a) == LUA_TSTRING && lua_type(L, b) == LUA_TSTRING)
            cost += lua_rawlen(L, a) / 256;
        klot::budget_charge(&s->budget, cost);
        return lua_compare(L, a, b, LUA_OPLT);
    }
    klot::budget_charge(&s->budget);
    lua_pushvalue(L, 2);
    // The indices are relative to the top, so a is shifted by one for the pushed function, and b
    // by two for the function and a.
    lua_pushvalue(L, a - 1);
    lua_pushvalue(L, b - 2);
    lua_call(L, 2, 1);
    bool result = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return result;
}

// Needs the pivot on top of the stack and also at up - 1, with the element at lo not above it and
// the one at up not below it. Those ends stop the scans; the pivot is popped and its final index
// returned.
Index partition(Sort *s, Index lo, Index up)
{
    lua_State *L = s->L;
    Index i = lo;
    Index j = up - 1;
    for (;;) {
        while (lua_geti(L, 1, ++i), less(s, -1, -2)) {
            // A consistent order cannot put the pivot's own slot below the pivot, so reaching it
            // convicts the comparator before the scan leaves the range.
            if (i == up - 1)
                luaL_error(L, "invalid order function for sorting");
            lua_pop(L, 1);
        }
        while (lua_geti(L, 1, --j), less(s, -3, -1)) {
            if (j < i)
                luaL_error(L, "invalid order function for sorting");
            lua_pop(L, 1);
        }
        if (j < i) {
            lua_pop(L, 1);
            // The element at i goes to up - 1 and the pivot takes its place at i.
            set2(L, up - 1, i);
            return i;
        }
        set2(L, i, j);
    }
}

unsigned random_pivot_seed()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<unsigned>(t.tv_nsec) ^ static_cast<unsigned>(t.tv_sec);
}

void sort_range(Sort *s, Index lo, Index up, unsigned rnd)
{
    lua_State *L = s->L;
    while (lo < up) {
        // The ends are ordered first, then the middle against both, so that the median of the
        // three becomes the pivot.
        lua_geti(L, 1, lo);
        lua_geti(L, 1, up);
        if (less(s, -1, -2))
            set2(L, lo, up);
        else
            lua_pop(L, 2);
        if (up - lo == 1)
            break;
        Index p;
        if (up - lo < 100u || rnd == 0) {
            p = (lo + up) / 2;
        } else {
            Index r4 = (up - lo) / 4;
            // Picks from the middle half: for lo = 1 and up = 401, r4 is 100 and p falls in 101 to
            // 300.
            p = rnd % (r4 * 2) + (lo + r4);
        }
        lua_geti(L, 1, p);
        lua_geti(L, 1, lo);
        if (less(s, -2, -1)) {
            set2(L, p, lo);
        } else {
            lua_pop(L, 1);
            lua_geti(L, 1, up);
            if (less(s, -1, -2))
                set2(L, p, up);
            else
                lua_pop(L, 2);
        }
        if (up - lo == 2)
            break;
        // One copy of the pivot stays on the stack for partition while the other is swapped into
        // up - 1.
        lua_geti(L, 1, p);
        lua_pushvalue(L, -1);
        lua_geti(L, 1, up - 1);
        set2(L, p, up - 1);
        p = partition(s, lo, up);
        Index n;
        // Recursing into the smaller part and looping on the larger keeps the depth logarithmic
        // even for bad splits.
        if (p - lo < up - p) {
            sort_range(s, lo, p - 1, rnd);
            n = p - lo;
            lo = p + 1;
        } else {
            sort_range(s, p + 1, up, rnd);
            n = up - p;
            up = p - 1;
        }
        // A very uneven split switches later large ranges to random pivots: with parts of 5 and
        // 1,000 elements, 1000 / 128 = 7 is above 5.
        if ((up - lo) / 128 > n)
            rnd = random_pivot_seed();
    }
}

int sort(lua_State *L)
{
    Sort s;
    s.L = L;
    klot::budget_begin(&s.budget, L, "table.sort");
    lua_Integer n = length_of(L, 1, k_read | k_write);
    if (n > 1) {
        // This bound also keeps lo + up within an unsigned Index.
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        if (!lua_isnoneornil(L, 2)) {
            luaL_checktype(L, 2, LUA_TFUNCTION);
            // A comparator written in Lua executes instructions that the count hook can catch; a C
            // function does not, so its budget stays as begun.
            if (!lua_iscfunction(L, 2))
                klot::budget_untimed(&s.budget);
        }
        // Fixes slot 2 as the comparator or nil, which less tests on each call.
        lua_settop(L, 2);
        sort_range(&s, 1, static_cast<Index>(n), 0);
    }
    return 0;
}

} // namespace

namespace klot {

// The table to fill must be on top of the stack and stays there; entries under other names are
// kept.
void table_install(lua_State *L)
{
    const luaL_Reg functions[] = {{"concat", concat}, {"insert", insert}, {"remove", remove},
                                  {"move", move},     {"sort", sort},     {"unpack", unpack},
                                  {nullptr, nullptr}};
    luaL_setfuncs(L, functions, 0);
}

} // namespace klot
