/*
 * The scripts' table functions give what the interpreter's own give (their
 * results and their errors, through metamethods too), and every C call
 * that loops over script data ends soon after its interpreter is halted,
 * however the loop is fed: a table's metamethods that are C functions, a
 * __len that reports a huge length, a C function given as a callback. A
 * message handler is not run for a halted interpreter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lua_pattern_compare.h"

namespace {

using namespace lua_pattern_test;
using namespace std::chrono_literals;

lua_State *sandboxed_state()
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    klot::script_sandbox(L);
    return L;
}

} // namespace

TEST(TableFunctions, GiveTheInterpretersResults)
{
    lua_State *reference = reference_state();
    lua_State *ours = sandboxed_state();
    const char *const chunks[] = {
        "return table.concat({1, 2, 3}, ', ', 2, 3)",
        "return table.concat({}), table.concat({'a'}, ',', 3, 2)",
        "return pcall(table.concat, {1, {}, 3})",
        "return pcall(table.concat, 5)",
        "local t = setmetatable({}, {__index = function(_, i) return i * 2 end}) return table.concat(t, '-', 1, 5)",
        "local p = setmetatable({}, {__index = {10, 20, 30}, __len = function() return 3 end}) "
        "return table.concat(p, ','), table.unpack(p)",
        "return table.unpack({1, 2, 3}, 2)",
        "return table.unpack({1, 2, 3}, -1, 1)",
        "return pcall(table.unpack, {}, 1, 1e8)",
        "local t = {1, 2, 3} table.insert(t, 1, 0) table.insert(t, 9) return table.concat(t, ',')",
        "return pcall(table.insert, {1}, 5, 0)",
        "return pcall(table.insert, {}, 1, 2, 3)",
        "local t = {1, 2, 3} return table.remove(t, 1), table.remove(t), #t, t[1]",
        "local t = {} return table.remove(t), table.remove(t, 0), #t",
        "return pcall(table.remove, {1}, 5)",
        "local log = {} local t = setmetatable({}, {__newindex = function(_, k, v) log[#log + 1] = k end, "
        "__index = function(_, k) return k end, __len = function() return 4 end}) "
        "table.insert(t, 2, 'x') table.remove(t, 1) return table.concat(log, ',')",
        "return table.concat(table.move({1, 2, 3, 4, 5}, 2, 4, 1), ',')",
        "return table.concat(table.move({1, 2, 3}, 1, 3, 3), ',')",
        "local a = table.move({1, 2}, 1, 2, 1, {}) return #a, a[2]",
        "return pcall(table.move, {}, 1, 2, math.maxinteger)",
        "local t = {5, 3, 8, 1, 9, 2} table.sort(t) return table.concat(t, ',')",
        "local t = {5, 3, 8, 1, 9, 2} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',')",
        "local t = {'pear', 'apple', 'fig'} table.sort(t) return table.concat(t, ',')",
        "return pcall(table.sort, {3, 1, 'x'})",
        "local t = {} for i = 1, 300 do t[i] = (i * 37) % 101 end table.sort(t) return table.concat(t, ',')",
        "local t = {} for i = 1, 100 do t[i] = i end return pcall(table.sort, t, function(a, b) return true end)",
        "return pcall(table.sort, {1, 2}, 3)",
    };
    for (const char *chunk : chunks) {
        Outcome theirs = run(reference, chunk);
        Outcome ours_ = run(ours, chunk);
        EXPECT_TRUE(theirs.ok) << chunk << ": " << theirs.text;
        if (sizeof(void *) < 8 && theirs.text.find("in table for 'concat'") != std::string::npos) {
            /* The interpreter's own concat writes the index with %d from a
             * 64-bit integer: on a 32-bit core it prints another
             * argument's bytes. Ours must say the index itself. */
            EXPECT_EQ(ours_.text, "boolean:false\nstring:invalid value (table) at index 2 in table for 'concat'\n")
                << chunk;
            continue;
        }
        EXPECT_EQ(ours_.text, theirs.text) << chunk;
    }
    lua_close(reference);
    lua_close(ours);
}

/* Each chunk would run for many seconds in one C call (or for ever) with
 * the interpreter's own functions; halted a moment after it starts, it
 * ends with "session stopped". */
TEST(TableFunctions, LongCallsEndAtTheHalt)
{
    struct Row {
        const char *name;
        const char *chunk;
    };
    const Row rows[] = {
        {"concat through a C __index",
         "local t = setmetatable({}, {__index = rawlen}) return table.concat(t, '', 1, (1 << 24) - 1)"},
        {"gsub whose replacement table's __index is concat",
         "local t = {} for i = 1, 1000000 do t[i] = '' end setmetatable(t, {__index = table.concat}) "
         "return string.gsub(string.rep('x', 3000), '', t)"},
        {"gsub with a C function as replacement",
         "return string.gsub(string.rep('x', 8000000), '.', pcall)"},
        {"insert under a huge __len",
         "local u = setmetatable({}, {__len = function() return 1 << 40 end}) return table.insert(u, 1, 0)"},
        {"remove under a huge __len",
         "local u = setmetatable({}, {__len = function() return 1 << 40 end}) return table.remove(u, 1)"},
        {"unpack through a C __index",
         "local t = setmetatable({}, {__index = rawlen}) for i = 1, 1000 do table.unpack(t, 1, 900000) end"},
        {"move through a C __index",
         "local t = setmetatable({}, {__index = rawlen, __newindex = rawequal}) "
         "return table.move(t, 1, (1 << 24) - 1, 2)"},
        {"sort with a C comparator and a C __index",
         "local t = {} for i = 1, 1000000 do t[i] = i end "
         "for i = 1, 100 do table.sort(t, rawequal) end"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<bool> halted{false};
        lua_State *L = sandboxed_state();
        klot::set_halt_flag(L, &halted);
        auto begun = std::chrono::steady_clock::now();
        std::thread halter([&] {
            std::this_thread::sleep_for(300ms);
            halted = true;
        });
        Outcome o = run(L, r.chunk);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        halter.join();
        EXPECT_FALSE(o.ok);
        EXPECT_NE(o.text.find("session stopped"), std::string::npos) << o.text;
        printf("%s: ended %.3f s after its start (halted at 0.3 s)\n", r.name, seconds);
        lua_close(L);
    }
}

TEST(TableFunctions, NoMessageHandlerRunsForAHaltedInterpreter)
{
    std::atomic<bool> halted{false};
    lua_State *L = sandboxed_state();
    klot::set_halt_flag(L, &halted);
    Outcome o = run(L, "return xpcall(error, function(m) return 'handled ' .. m end, 'x')");
    EXPECT_EQ(o.text, "boolean:false\nstring:handled x\n");
    halted = true;
    o = run(L, "return xpcall(error, function() while true do end end, 'x')");
    EXPECT_EQ(o.text, "boolean:false\nstring:x\n");
    lua_close(L);
}
