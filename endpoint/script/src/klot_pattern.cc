/*
 * klot_pattern.cc - string.find, string.match, string.gmatch and
 * string.gsub for scripts, with a bound on the work of one call.
 *
 * A backtracking pattern can take time that grows as a high power of the
 * subject's length, and a count hook cannot stop a C function, so the
 * matcher here counts its steps (one per attempt at a pattern position,
 * per character a repetition or a balance scan looks at, one per
 * replacement of gsub, which may call out) against the call's budget
 * (klot_budget.cc): an ordinary Lua error once it is used up, "session
 * stopped" as soon as the session is halted. The
 * pattern language is the interpreter's own: single-character classes
 * (".", "%a" and the other letters, "%x" escapes, sets "[...]" with ranges
 * and classes, "[^...]"), the repetitions "*", "+", "-" and "?", anchors
 * "^" and "$", captures with position captures "()", back references
 * "%1".."%9", "%b" and the frontier "%f[...]".
 *
 * Everything that may raise a Lua error is plain C in shape: no object
 * with a destructor lives in a frame a longjmp can cross.
 */
#include <ctype.h>
#include <lua.hpp>
#include <string.h>

#include "klot_script.h"

namespace {

const int k_max_captures = 32;
/* Frames of match still open, as the interpreter's own matcher allows:
 * a pattern either matcher calls "too complex" is one for both. */
const int k_max_depth = 200;
const ptrdiff_t k_open = -1;     /* a capture still being matched */
const ptrdiff_t k_position = -2; /* a position capture "()" */

struct Capture {
    const char *start;
    ptrdiff_t length;
};

struct Matcher {
    lua_State *L;
    const char *subject;
    const char *subject_end;
    const char *pattern_end;
    int depth;
    int level;
    klot::Budget budget;
    Capture captures[k_max_captures];
};

void step(Matcher *m)
{
    klot::budget_charge(&m->budget);
}

void restart(Matcher *m)
{
    m->level = 0;
    m->depth = 0;
}

/* Whether the character belongs to the class letter ("a", "d", ... or an
 * upper-case letter for the complement); any other letter stands for
 * itself. */
bool in_class(int c, int letter)
{
    bool yes;
    switch (tolower(letter)) {
    case 'a': yes = isalpha(c); break;
    case 'c': yes = iscntrl(c); break;
    case 'd': yes = isdigit(c); break;
    case 'g': yes = isgraph(c); break;
    case 'l': yes = islower(c); break;
    case 'p': yes = ispunct(c); break;
    case 's': yes = isspace(c); break;
    case 'u': yes = isupper(c); break;
    case 'w': yes = isalnum(c); break;
    case 'x': yes = isxdigit(c); break;
    case 'z': yes = c == 0; break; /* (the interpreter's older spelling of "\0") */
    default: return letter == c;
    }
    return isupper(letter) ? !yes : yes;
}

/* The set from "[" at open to its "]" at close. A "%" in a set always has
 * its class letter before close (class_end saw to that). */
bool in_set(int c, const char *open, const char *close)
{
    const char *p = open;
    bool yes = true;
    if (p[1] == '^') {
        yes = false;
        p++;
    }
    while (++p < close) {
        if (*p == '%') {
            p++;
            if (in_class(c, static_cast<unsigned char>(*p)))
                return yes;
        } else if (p[1] == '-' && p + 2 < close) {
            p += 2;
            if (static_cast<unsigned char>(p[-2]) <= c && c <= static_cast<unsigned char>(*p))
                return yes;
        } else if (static_cast<unsigned char>(*p) == c) {
            return yes;
        }
    }
    return !yes;
}

/* Where the single-character class at p ends. The pattern lies in a Lua
 * string, so the byte at pattern_end is its terminating zero and may be
 * read. */
const char *class_end(Matcher *m, const char *p)
{
    char first = *p++;
    if (first == '%') {
        if (p == m->pattern_end)
            luaL_error(m->L, "malformed pattern (ends with '%%')");
        return p + 1;
    }
    if (first != '[')
        return p;
    if (*p == '^')
        p++;
    /* The first member may be a "]" of its own. */
    do {
        if (p == m->pattern_end)
            luaL_error(m->L, "malformed pattern (missing ']')");
        if (*p++ == '%' && p < m->pattern_end)
            p++;
    } while (*p != ']');
    return p + 1;
}

/* Whether the character at s exists and is one of the class p..end. */
bool single(Matcher *m, const char *s, const char *p, const char *end)
{
    if (s >= m->subject_end)
        return false;
    int c = static_cast<unsigned char>(*s);
    switch (*p) {
    case '.': return true;
    case '%': return in_class(c, static_cast<unsigned char>(p[1]));
    case '[': return in_set(c, p, end - 1);
    default: return static_cast<unsigned char>(*p) == c;
    }
}

const char *match(Matcher *m, const char *s, const char *p);

/* "%b" with its two characters at p: a loop, no frame of its own. */
const char *balance(Matcher *m, const char *s, const char *p)
{
    if (p >= m->pattern_end - 1)
        luaL_error(m->L, "malformed pattern (missing arguments to '%%b')");
    if (s >= m->subject_end || *s != p[0])
        return nullptr;
    int open = 1;
    while (++s < m->subject_end) {
        step(m);
        if (*s == p[1]) {
            if (--open == 0)
                return s + 1;
        } else if (*s == p[0]) {
            open++;
        }
    }
    return nullptr;
}

/* As many as possible, then fewer until the rest matches. */
const char *longest(Matcher *m, const char *s, const char *p, const char *end)
{
    ptrdiff_t n = 0;
    while (single(m, s + n, p, end)) {
        step(m);
        n++;
    }
    for (; n >= 0; n--) {
        const char *r = match(m, s + n, end + 1);
        if (r)
            return r;
    }
    return nullptr;
}

/* As few as possible, more until the rest matches. */
const char *shortest(Matcher *m, const char *s, const char *p, const char *end)
{
    for (;;) {
        const char *r = match(m, s, end + 1);
        if (r)
            return r;
        if (!single(m, s, p, end))
            return nullptr;
        step(m);
        s++;
    }
}

const char *open_capture(Matcher *m, const char *s, const char *p, ptrdiff_t what)
{
    if (m->level >= k_max_captures)
        luaL_error(m->L, "too many captures");
    m->captures[m->level].start = s;
    m->captures[m->level].length = what;
    m->level++;
    const char *r = match(m, s, p);
    if (!r)
        m->level--;
    return r;
}

const char *close_capture(Matcher *m, const char *s, const char *p)
{
    int l = m->level - 1;
    while (l >= 0 && m->captures[l].length != k_open)
        l--;
    if (l < 0)
        luaL_error(m->L, "invalid pattern capture");
    m->captures[l].length = s - m->captures[l].start;
    const char *r = match(m, s, p);
    if (!r)
        m->captures[l].length = k_open;
    return r;
}

/* The capture a "%1".."%9" names (the digit at p). */
int capture_index(Matcher *m, int digit)
{
    int l = digit - '1';
    if (l < 0 || l >= m->level || m->captures[l].length == k_open)
        luaL_error(m->L, "invalid capture index %%%d", l + 1);
    return l;
}

const char *back_reference(Matcher *m, const char *s, int digit)
{
    const Capture &c = m->captures[capture_index(m, digit)];
    if (c.length < 0 || m->subject_end - s < c.length)
        return nullptr;
    step(m);
    return memcmp(c.start, s, static_cast<size_t>(c.length)) == 0 ? s + c.length : nullptr;
}

/* The end of the match of the pattern from p against the subject from s,
 * or null. A frame is taken only where the match must come back to try
 * another way (a capture to undo, a repetition or an optional item that
 * matched and may give back); everything else goes on in the same frame.
 * So the depth is the number of those still open, whatever the pattern's
 * length, and a pattern deeper than k_max_depth is "too complex" exactly
 * where the interpreter's own matcher says so. */
const char *match(Matcher *m, const char *s, const char *p)
{
    if (++m->depth > k_max_depth)
        luaL_error(m->L, "pattern too complex");
    for (;;) {
        step(m);
        if (p == m->pattern_end)
            break;
        if (*p == '(') {
            if (p[1] == ')')
                s = open_capture(m, s, p + 2, k_position);
            else
                s = open_capture(m, s, p + 1, k_open);
            break;
        }
        if (*p == ')') {
            s = close_capture(m, s, p + 1);
            break;
        }
        if (*p == '$' && p + 1 == m->pattern_end) {
            if (s != m->subject_end)
                s = nullptr;
            break;
        }
        if (*p == '%' && p[1] == 'b') {
            s = balance(m, s, p + 2);
            if (!s)
                break;
            p += 4;
            continue;
        }
        if (*p == '%' && p[1] == 'f') {
            p += 2;
            if (*p != '[')
                luaL_error(m->L, "missing '[' after '%%f' in pattern");
            const char *end = class_end(m, p);
            int before = s == m->subject ? 0 : static_cast<unsigned char>(s[-1]);
            int here = static_cast<unsigned char>(*s); /* (the subject's zero at its end) */
            if (in_set(before, p, end - 1) || !in_set(here, p, end - 1)) {
                s = nullptr;
                break;
            }
            p = end;
            continue;
        }
        if (*p == '%' && isdigit(static_cast<unsigned char>(p[1]))) {
            s = back_reference(m, s, static_cast<unsigned char>(p[1]));
            if (!s)
                break;
            p += 2;
            continue;
        }
        const char *end = class_end(m, p);
        char suffix = *end;
        if (!single(m, s, p, end)) {
            if (suffix == '*' || suffix == '?' || suffix == '-') {
                /* Nothing to give back: the rest goes on here. */
                p = end + 1;
                continue;
            }
            s = nullptr;
            break;
        }
        if (suffix == '?') {
            const char *r = match(m, s + 1, end + 1);
            if (r) {
                s = r;
                break;
            }
            p = end + 1;
            continue;
        }
        if (suffix == '+') {
            s = longest(m, s + 1, p, end);
            break;
        }
        if (suffix == '*') {
            s = longest(m, s, p, end);
            break;
        }
        if (suffix == '-') {
            s = shortest(m, s, p, end);
            break;
        }
        s++;
        p = end;
    }
    m->depth--;
    return s;
}

void push_capture(Matcher *m, int i, const char *s, const char *e)
{
    if (i >= m->level) {
        if (i != 0)
            luaL_error(m->L, "invalid capture index %%%d", i + 1);
        lua_pushlstring(m->L, s, static_cast<size_t>(e - s));
        return;
    }
    const Capture &c = m->captures[i];
    if (c.length == k_open)
        luaL_error(m->L, "unfinished capture");
    if (c.length == k_position)
        lua_pushinteger(m->L, static_cast<lua_Integer>(c.start - m->subject) + 1);
    else
        lua_pushlstring(m->L, c.start, static_cast<size_t>(c.length));
}

/* The captures (or the whole match when there are none and s is given). */
int push_captures(Matcher *m, const char *s, const char *e)
{
    int n = m->level == 0 && s ? 1 : m->level;
    luaL_checkstack(m->L, n, "too many captures");
    for (int i = 0; i < n; i++)
        push_capture(m, i, s, e);
    return n;
}

void begin(Matcher *m, lua_State *L, const char *s, size_t ls, const char *p, size_t lp)
{
    m->L = L;
    m->subject = s;
    m->subject_end = s + ls;
    m->pattern_end = p + lp;
    klot::budget_begin(&m->budget, L, "pattern matching");
    restart(m);
}

/* A negative position counts from the end. */
size_t start_offset(lua_Integer init, size_t length)
{
    if (init > 0)
        return static_cast<size_t>(init);
    if (init == 0)
        return 1;
    if (init < -static_cast<lua_Integer>(length))
        return 1;
    return length + static_cast<size_t>(init) + 1;
}

bool has_specials(const char *p, size_t lp)
{
    for (size_t i = 0; i < lp; i++)
        if (strchr("^$*+?.([%-", p[i]) && p[i] != '\0')
            return true;
    return false;
}

int find_or_match(lua_State *L, bool find)
{
    size_t ls, lp;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    size_t init = start_offset(luaL_optinteger(L, 3, 1), ls);
    if (init > ls + 1) {
        lua_pushnil(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || !has_specials(p, lp))) {
        /* (a linear search: no budget needed) */
        const void *at = lp == 0 ? s + init - 1 : memmem(s + init - 1, ls - init + 1, p, lp);
        if (!at) {
            lua_pushnil(L);
            return 1;
        }
        lua_Integer first = static_cast<const char *>(at) - s + 1;
        lua_pushinteger(L, first);
        lua_pushinteger(L, first + static_cast<lua_Integer>(lp) - 1);
        return 2;
    }
    Matcher m;
    begin(&m, L, s, ls, p, lp);
    bool anchored = lp > 0 && *p == '^';
    if (anchored) {
        p++;
        lp--;
    }
    const char *from = s + init - 1;
    do {
        restart(&m);
        const char *e = match(&m, from, p);
        if (e) {
            if (!find)
                return push_captures(&m, from, e);
            lua_pushinteger(L, from - s + 1);
            lua_pushinteger(L, e - s);
            return push_captures(&m, nullptr, nullptr) + 2;
        }
    } while (from++ < m.subject_end && !anchored);
    lua_pushnil(L);
    return 1;
}

int str_find(lua_State *L)
{
    return find_or_match(L, true);
}

int str_match(lua_State *L)
{
    return find_or_match(L, false);
}

/* Upvalues: subject, pattern, next offset, end offset of the last match
 * (-1 before the first). */
int gmatch_next(lua_State *L)
{
    size_t ls, lp;
    const char *s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char *p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    lua_Integer offset = lua_tointeger(L, lua_upvalueindex(3));
    lua_Integer last = lua_tointeger(L, lua_upvalueindex(4));
    Matcher m;
    begin(&m, L, s, ls, p, lp);
    for (const char *from = s + offset; from <= m.subject_end; from++) {
        restart(&m);
        const char *e = match(&m, from, p);
        if (e && e - s != last) {
            lua_pushinteger(L, e - s);
            lua_pushvalue(L, -1);
            lua_replace(L, lua_upvalueindex(3));
            lua_replace(L, lua_upvalueindex(4));
            return push_captures(&m, from, e);
        }
    }
    lua_pushinteger(L, static_cast<lua_Integer>(ls) + 1);
    lua_replace(L, lua_upvalueindex(3));
    return 0;
}

int str_gmatch(lua_State *L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushinteger(L, -1);
    lua_pushcclosure(L, gmatch_next, 4);
    return 1;
}

/* The replacement string with its "%0".."%9" and "%%". */
void add_template(Matcher *m, luaL_Buffer *b, const char *s, const char *e)
{
    lua_State *L = m->L;
    size_t length;
    const char *t = lua_tolstring(L, 3, &length);
    for (size_t i = 0; i < length; i++) {
        if (t[i] != '%') {
            luaL_addchar(b, t[i]);
            continue;
        }
        i++;
        if (i < length && t[i] == '%') {
            luaL_addchar(b, '%');
        } else if (i < length && isdigit(static_cast<unsigned char>(t[i]))) {
            if (t[i] == '0') {
                luaL_addlstring(b, s, static_cast<size_t>(e - s));
            } else {
                push_capture(m, t[i] - '1', s, e);
                luaL_tolstring(L, -1, nullptr);
                lua_remove(L, -2);
                luaL_addvalue(b);
            }
        } else {
            luaL_error(L, "invalid use of '%%' in replacement string");
        }
    }
}

void add_replacement(Matcher *m, luaL_Buffer *b, const char *s, const char *e, int kind)
{
    lua_State *L = m->L;
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        int n = push_captures(m, s, e);
        lua_call(L, n, 1);
    } else if (kind == LUA_TTABLE) {
        push_capture(m, 0, s, e);
        lua_gettable(L, 3);
    } else {
        add_template(m, b, s, e);
        return;
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        lua_pushlstring(L, s, static_cast<size_t>(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
}

int str_gsub(lua_State *L)
{
    size_t ls, lp;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    int kind = lua_type(L, 3);
    luaL_argcheck(L,
                  kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION ||
                      kind == LUA_TTABLE,
                  3, "string/function/table expected");
    lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
    bool anchored = lp > 0 && *p == '^';
    if (anchored) {
        p++;
        lp--;
    }
    Matcher m;
    begin(&m, L, s, ls, p, lp);
    if (kind == LUA_TFUNCTION && !lua_iscfunction(L, 3))
        klot::budget_untimed(&m.budget);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    const char *from = s;
    const char *last = nullptr;
    lua_Integer n = 0;
    while (n < most) {
        restart(&m);
        const char *e = match(&m, from, p);
        step(&m);
        if (e && e != last) {
            n++;
            add_replacement(&m, &b, from, e, kind);
            from = last = e;
        } else if (from < m.subject_end) {
            luaL_addchar(&b, *from++);
        } else {
            break;
        }
        if (anchored)
            break;
    }
    luaL_addlstring(&b, from, static_cast<size_t>(m.subject_end - from));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

} // namespace

namespace klot {

void pattern_install(lua_State *L)
{
    const luaL_Reg functions[] = {{"find", str_find},
                                  {"match", str_match},
                                  {"gmatch", str_gmatch},
                                  {"gsub", str_gsub},
                                  {nullptr, nullptr}};
    luaL_setfuncs(L, functions, 0);
}

} // namespace klot
