/*
 * The scripts' pattern functions give what the interpreter's own give on a
 * table of ordinary patterns, end a backtracking call by their budget
 * with an ordinary Lua error, and still do ordinary work on subjects of
 * several MB. The sandbox's bounds on the other long C calls: string.rep of
 * nothing, and the table functions over index ranges no table could fill.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "lua_pattern_compare.h"

namespace {

using namespace lua_pattern_test;

struct States {
    lua_State *reference = reference_state();
    lua_State *budgeted = budgeted_state();
    ~States()
    {
        lua_close(reference);
        lua_close(budgeted);
    }
};

struct Case {
    const char *subject;
    const char *pattern;
    const char *replacement;
};

/* Anchors, captures (position ones too), back references, %b, %f, the
 * classes and sets, each repetition, and malformed patterns. */
const Case k_cases[] = {
    {"hello world", "o", "0"},
    {"hello world", "^hello", "<%0>"},
    {"hello world", "world$", "%0!"},
    {"hello world", "^world", "x"},
    {"hello", "$", "."},
    {"hello", "^", "."},
    {"hello world from lua", "(%w+) (%w+)", "%2 %1"},
    {"key = value", "(%w+)%s*=%s*(%w+)", "%1:%2"},
    {"abc", "()b()", "[%1,%2]"},
    {"aaa", "a-", "x"},
    {"aaa", "a-$", "x"},
    {"aaab", "a*b", "x"},
    {"b", "a*b", "x"},
    {"aaab", "a+b", "x"},
    {"b", "a+b", "x"},
    {"colour color", "colou?r", "C"},
    {"f(a(b)c) g(d)", "%b()", "B"},
    {"if x then y end", "%bie", "_"},
    {"THE (quick) fox", "%f[%a]%a+", "W"},
    {"THE (quick) fox", "%f[%l]%a+", "W"},
    {"hello\0world", "%z", "Z"},
    {"a1 b22 c333", "%a%d+", "#"},
    {"a1 b22 c333", "%d%d?", "#"},
    {" \t\nx", "%s+", "_"},
    {"x.y-z", "%p", "P"},
    {"AbC dEf", "%u%l", "_"},
    {"AbC dEf", "[%u]+", "_"},
    {"deadBEEF 0x1f", "%x+", "h"},
    {"a]b-c^d", "[]^-]", "."},
    {"a]b-c^d", "[^]^-]", "."},
    {"abcxyz", "[a-c]+", "R"},
    {"abcxyz", "[^a-c]+", "R"},
    {"tab\tctl\1", "%c", "C"},
    {"one two  three", "%S+", "<%0>"},
    {"a,b,,c", "([^,]*)", "[%1]"},
    {"abab", "(ab)%1", "D"},
    {"xyzxyz", "(x(y)(z))", "%3%2%1"},
    {"ABA", "(.)%w%1", "+"},
    {"100%", "%%", " percent"},
    {"x = 1, y = 2", "(%w+) = (%w+)", "%1 is %2"},
    {"path/to/file.txt", "[^/]+$", "F"},
    {"path/to/file.txt", "^(.-)/", "R"},
    {"path/to/file.txt", "^(.*)/", "R"},
    {"  trim me  ", "^%s*(.-)%s*$", "%1"},
    {"nested ((x))", "%b()", "%0%0"},
    {"", "", "e"},
    {"", "a*", "e"},
    {"abc", "", "-"},
    {"ab", ".-", "."},
    {"hello", "l+", "%%"},
    {"hello", "(l)(l)", "%0%1%2"},
    {"abc", "[a", "x"},
    {"abc", "%", "x"},
    {"abc", "(a", "x"},
    {"abc", "a)", "x"},
    {"abc", "%1", "x"},
    {"abc", "%b", "x"},
    {"abc", "%fa", "x"},
    {"abc", "a", "%2"},
    {"abc", "a", "%x"},
    {"abc", "[%a-z]", "."},
    {"a-z", "[a%-z]+", "."},
    {"x^y", "x^y", "."},
    {"x$y", "x$y", "."},
    {"a.b", "a.b", "."},
    {"a+b", "a+b", "."},
    {"a+b", "a%+b", "."},
};

std::string shown(const char *s)
{
    return std::string("[") + s + "]";
}

} // namespace

TEST(Pattern, OrdinaryPatternsGiveWhatTheInterpretersOwnGive)
{
    States st;
    for (const Case &c : k_cases) {
        std::string subject = c.subject;
        if (std::string(c.pattern) == "%z")
            subject = std::string("hello\0world", 11);
        for (lua_State *L : {st.reference, st.budgeted}) {
            set_global(L, "S", subject);
            set_global(L, "P", c.pattern);
            set_global(L, "R", c.replacement);
        }
        for (const char *call : k_calls) {
            Outcome theirs = run(st.reference, call), ours = run(st.budgeted, call);
            EXPECT_EQ(ours.ok, theirs.ok) << call << " " << shown(c.subject) << " " << shown(c.pattern)
                                          << "\nours: " << ours.text << "\ntheirs: " << theirs.text;
            if (ours.ok && theirs.ok) {
                EXPECT_EQ(ours.text, theirs.text)
                    << call << " " << shown(c.subject) << " " << shown(c.pattern) << " " << shown(c.replacement);
            }
        }
    }
}

/* Methods on strings, plain finds, start positions and gsub's other
 * replacement kinds. */
TEST(Pattern, CallFormsGiveWhatTheInterpretersOwnGive)
{
    States st;
    const char *const chunks[] = {
        "return ('hello world'):find('o w')",
        "return ('a.b.c'):find('.', 1, true)",
        "return ('a.b.c'):find('.', 3, true)",
        "return ('a.b.c'):find('', 10)",
        "return ('a.b.c'):find('', 6)",
        "return ('a.b.c'):find('b', -3)",
        "return ('a.b.c'):find('b', -30)",
        "return ('a.b.c'):match('%.(%a)', 3)",
        "return ('a.b.c'):match('()', 0)",
        "return ('abc'):gsub('%w', '%0%0')",
        "return ('abc'):gsub('', '-')",
        "return ('abc'):gsub('%w', {a = 1, b = true})",
        "return pcall(string.gsub, 'abc', '%w', {a = {}})",
        "return ('abc'):gsub('%w', function(c) if c == 'b' then return nil end return c:upper() end)",
        "return ('abc'):gsub('(%w)', '%1', 0)",
        "return ('abc'):gsub('(%w)', '%1', -1)",
        "return ('abc'):gsub('^%w', 'X')",
        "return pcall(string.gsub, 'abc', '%w', true)",
        "return pcall(string.find, nil, 'x')",
        "local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
        "return table.concat(t, ';')",
        "local t = {} for w in ('one two'):gmatch('%a*') do t[#t + 1] = '[' .. w .. ']' end "
        "return table.concat(t)",
        "local t = {} for p in ('abc'):gmatch('()') do t[#t + 1] = p end return table.concat(t, ',')",
        "local t = {} for w in ('^a^b'):gmatch('^%a') do t[#t + 1] = w end return table.concat(t, ',')",
        "return string.find(string.rep('a', 40) .. 'b', '(a+)(a-)b')",
        "return string.find(string.rep('(', 300), string.rep('%(', 300))",
        "return pcall(string.find, 'x', string.rep('(', 40) .. 'x' .. string.rep(')', 40))",
        "return pcall(string.find, string.rep('a', 300), string.rep('a?', 300))",
    };
    for (const char *chunk : chunks) {
        Outcome theirs = run(st.reference, chunk), ours = run(st.budgeted, chunk);
        EXPECT_EQ(ours.ok, theirs.ok) << chunk << "\nours: " << ours.text << "\ntheirs: " << theirs.text;
        if (ours.ok && theirs.ok) {
            EXPECT_EQ(ours.text, theirs.text) << chunk;
        }
    }
}

/* Long patterns, given as Lua expressions: the depth that counts is the
 * matcher's frames still open (captures, repetitions and optional items
 * that matched), not the number of items, so a long pattern either
 * matches as the interpreter's own does or is "too complex" where it is
 * too. The rows sit on both sides of that bound. */
TEST(Pattern, LongPatternsGiveWhatTheInterpretersOwnGive)
{
    States st;
    struct Long {
        const char *subject;
        const char *pattern;
    };
    const Long rows[] = {
        {"'b'", "('a*'):rep(250) .. 'b'"},
        {"'b'", "('a-'):rep(250) .. 'b'"},
        {"'b'", "('a?'):rep(250) .. 'b'"},
        {"('a'):rep(300) .. 'b'", "('a*'):rep(250) .. 'b'"},
        {"('a'):rep(300) .. 'b'", "('a-'):rep(250) .. 'b'"},
        {"('x'):rep(500)", "('x*'):rep(300)"},
        {"('a'):rep(300)", "('a?'):rep(198)"},
        {"('a'):rep(300)", "('a?'):rep(199)"},
        {"('a'):rep(300)", "('a?'):rep(200)"},
        {"('a'):rep(300)", "('a?'):rep(250)"},
        {"('ab'):rep(150)", "('a+b'):rep(150)"},
        {"('ab'):rep(150)", "('a-b'):rep(150)"},
        {"('ab'):rep(150)", "('a*b'):rep(199)"},
        {"('ab'):rep(150)", "('[ab]'):rep(300)"},
        {"('x'):rep(1000)", "('.'):rep(1000)"},
        {"('()'):rep(300)", "('%b()'):rep(300)"},
        {"('a b'):rep(200)", "('%f[%a]%a%s?'):rep(200)"},
        {"('a'):rep(40)", "('(a)'):rep(32)"},
        {"('a'):rep(40)", "('(a)'):rep(33)"},
        {"'a'", "('('):rep(32) .. 'a' .. (')'):rep(32)"},
        {"('a'):rep(40)", "('()a'):rep(32)"},
        {"('aa'):rep(120)", "'(a)' .. ('%1'):rep(239)"},
    };
    for (const Long &row : rows) {
        const std::string setup = std::string("S = ") + row.subject + " P = " + row.pattern + " R = '<%0>'";
        for (lua_State *L : {st.reference, st.budgeted})
            ASSERT_TRUE(run(L, setup).ok) << setup;
        for (const char *call : k_calls) {
            Outcome theirs = run(st.reference, call), ours = run(st.budgeted, call);
            EXPECT_EQ(ours.ok, theirs.ok) << call << " " << row.subject << " " << row.pattern
                                          << "\nours: " << ours.text << "\ntheirs: " << theirs.text;
            EXPECT_EQ(ours.text, theirs.text) << call << " " << row.subject << " " << row.pattern;
        }
    }
    /* The example that was refused: found, as the interpreter finds it. */
    EXPECT_EQ(run(st.budgeted, "return string.find('b', ('a*'):rep(250) .. 'b')").text, "number:1\nnumber:1\n");
}

namespace {

/* The process's call budgets, set for one test and put back after it. */
struct CallBudgets {
    unsigned long long steps = klot::pattern_budget();
    long long time_ns = klot::call_time_budget_ns();
    CallBudgets(unsigned long long s, long long t)
    {
        klot::set_pattern_budget(s);
        klot::set_call_time_budget_ns(t);
    }
    ~CallBudgets()
    {
        klot::set_pattern_budget(steps);
        klot::set_call_time_budget_ns(time_ns);
    }
};

/* Halts the interpreter once the bound has passed: a call its budget did
 * not end then ends with "session stopped" (and every later call at once),
 * so the test fails rather than hangs. The bound only ends a hung test. */
class Halter {
public:
    Halter(lua_State *L, std::chrono::seconds bound)
    {
        klot::set_halt_flag(L, &halted_);
        thread_ = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(lock_);
            if (!wake_.wait_for(lock, bound, [this] { return done_; }))
                halted_ = true;
        });
    }
    ~Halter()
    {
        {
            std::lock_guard<std::mutex> lock(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::atomic<bool> halted_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

/* The backtracking example in each of the functions: its cost grows as the
 * fourth power of the subject, so the interpreter's own would run for
 * minutes. */
const char *const k_runaways[] = {
    "return pcall(string.find, string.rep('a', 700), 'a*a*a*b')",
    "return pcall(string.gsub, string.rep('a', 700), 'a*a*a*b', '')",
    "return pcall(string.gmatch(string.rep('a', 700), 'a*a*a*b'))",
};

} // namespace

/* Ours ends a runaway with a Lua error a script can catch, by whichever
 * budget runs out first: each is checked with the other out of the way, so
 * neither passes on the other's account. (Times printed for the record.) */
TEST(Pattern, BacktrackingEndsWithAnOrdinaryError)
{
    States st;
    Halter halter(st.budgeted, std::chrono::seconds(180));
    struct Row {
        const char *budget;
        unsigned long long steps;
        long long time_ns; /* -1: no time budget */
    } rows[] = {
        /* a tenth of the default steps, however long a slow core takes */
        {"step budget", klot::k_default_pattern_budget / 10, -1},
        /* a third of a second of this thread's own processor time, however
         * loaded the machine */
        {"time budget", ~0ull, 300000000ll},
    };
    for (const Row &row : rows) {
        CallBudgets budgets(row.steps, row.time_ns);
        for (const char *chunk : k_runaways) {
            auto begun = std::chrono::steady_clock::now();
            Outcome o = run(st.budgeted, chunk);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
            ASSERT_TRUE(o.ok) << chunk << ": " << o.text;
            EXPECT_NE(o.text.find("boolean:false"), std::string::npos) << chunk << ": " << o.text;
            EXPECT_NE(o.text.find(std::string("pattern matching used up its ") + row.budget), std::string::npos)
                << chunk << ": " << o.text;
            printf("%.3f s with only the %s: %s\n", seconds, row.budget, chunk);
        }
    }
    /* The same state goes on matching. */
    EXPECT_EQ(run(st.budgeted, "return ('ab'):find('b')").text, "number:2\nnumber:2\n");
}

/* Ordinary work over several MB stays inside the budget and agrees. */
TEST(Pattern, OrdinaryPatternsOverSeveralMegabytes)
{
    States st;
    const char *const chunks[] = {
        "local s = string.rep('word 12 ', 600000) return select(2, s:gsub('%s+', '_'))",
        ("local s = string.rep('word 12 ', 600000) local n = 0 for w in s:gmatch('%a+') do n = n + 1 end "
         "return n"),
        "local s = string.rep('word 12 ', 600000) .. 'end' return s:find('(%a+)$')",
        "local s = string.rep('k=v;', 1000000) return select(2, s:gsub('(%w)=(%w)', '%2=%1'))",
    };
    for (const char *chunk : chunks) {
        auto begun = std::chrono::steady_clock::now();
        Outcome ours = run(st.budgeted, chunk);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        Outcome theirs = run(st.reference, chunk);
        EXPECT_TRUE(ours.ok) << chunk << ": " << ours.text;
        EXPECT_EQ(ours.text, theirs.text) << chunk;
        printf("%.3f s: %s\n", seconds, chunk);
    }
}

namespace {

size_t g_used = 0;

/* The session's cap on an interpreter's memory. */
void *capped(void *, void *block, size_t old_size, size_t new_size)
{
    if (!block)
        old_size = 0;
    if (new_size == 0) {
        free(block);
        g_used -= old_size;
        return nullptr;
    }
    if (new_size > old_size && g_used - old_size + new_size > (32u << 20))
        return nullptr;
    void *grown = realloc(block, new_size);
    if (grown)
        g_used = g_used - old_size + new_size;
    return grown;
}

} // namespace

/* The other C calls a script can make long: each either finishes within
 * the cap of an interpreter's memory quickly (times printed for the
 * record) or is refused at once. */
TEST(Sandbox, LongCCallsAreBounded)
{
    // What bounds these is the memory cap; the time budget has cases of its
    // own and is off here: a million-element sort takes most of its 10 s of
    // processor time on an emulated core, more with the machine crowded.
    CallBudgets budgets(klot::pattern_budget(), -1);
    lua_State *L = lua_newstate(capped, nullptr);
    luaL_openlibs(L);
    klot::script_sandbox(L);
    struct Row {
        const char *chunk;
        const char *expect; /* a piece of the outcome */
    };
    const Row rows[] = {
        {"return #string.rep('', 1 << 60)", "number:0"},
        {"return #string.rep('', 1 << 60, '')", "number:0"},
        {"return pcall(string.rep, 'x', 1 << 40)", "boolean:false"},
        {"return #string.rep('x', 1 << 22, ',')", "number:8388607"},
        {"return pcall(table.move, {}, 1, 1 << 50, 2)", "too many elements to move"},
        {"return pcall(table.move, {}, -(1 << 62), 1 << 62, 1)", "too many elements to move"},
        {"return #table.move({1, 2, 3}, 1, 3, 2)", "number:4"},
        {"return pcall(table.concat, {}, '', 1, 1 << 50)", "too many elements to concatenate"},
        {"return table.concat({1, 2, 3}, ',')", "string:1,2,3"},
        {"local t = {} for i = 1, 1000000 do t[i] = 'ab' end return #table.concat(t, ',')",
         "number:2999999"},
        {"return #string.format('%99.99f', 1e308)", "number:"},
        {"return pcall(string.format, '%100d', 1)", "boolean:false"},
        {"local t = {} for i = 1, 1000000 do t[i] = (i * 7919) % 1000003 end "
         "table.sort(t, function(a, b) return a > b end) return t[1] > t[2]",
         "boolean:true"},
        {"local t = {} for i = 1, 1000000 do t[i] = (i * 7919) % 1000003 end table.sort(t) return t[1] < t[2]",
         "boolean:true"},
        {"return pcall(collectgarbage, 'stop')", "not available"},
        {"return pcall(collectgarbage, 'setpause', 0)", "not available"},
        {"return collectgarbage('count') > 0", "boolean:true"},
    };
    for (const Row &r : rows) {
        auto begun = std::chrono::steady_clock::now();
        Outcome o = run(L, r.chunk);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        EXPECT_TRUE(o.ok) << r.chunk << ": " << o.text;
        EXPECT_NE(o.text.find(r.expect), std::string::npos) << r.chunk << ": " << o.text;
        printf("%.3f s: %s\n", seconds, r.chunk);
    }
    lua_close(L);
}
