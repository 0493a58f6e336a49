/*
 * klot_budget.cc - the bound on one C call of the sandbox that loops over
 * script data.
 *
 * The count hook that stops a session acts between Lua instructions only;
 * a C function that loops (the pattern functions, the table functions,
 * whose element reads and writes may run metamethods that are C functions
 * themselves) runs on until it returns. So each such loop charges its
 * steps here: every few hundred steps the call looks at the session's halt
 * flag and ends with "session stopped" once it is set, and a call that has
 * used up its steps or its time (the thread's own processor time, so that
 * a loaded machine does not cut a call short and a slow core does not let
 * it run longer) ends with an ordinary Lua error.
 */
#include <lua.hpp>
#include <time.h>

#include <atomic>

#include "klot_script.h"

namespace klot {

namespace {

const char k_halt_key[] = "klot_halt_flag";

/* How often a call looks at the halt flag, and how many such looks make
 * one look at the clock (a system call). */
const unsigned long long k_check_every = 256;
const unsigned k_clock_every = 16;

std::atomic<unsigned long long> g_budget_steps{k_default_pattern_budget};
std::atomic<long long> g_budget_ns{k_default_call_time_ns};

long long thread_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000ll + t.tv_nsec;
}

} // namespace

unsigned long long pattern_budget()
{
    return g_budget_steps.load(std::memory_order_relaxed);
}

void set_pattern_budget(unsigned long long steps)
{
    g_budget_steps.store(steps, std::memory_order_relaxed);
}

long long call_time_budget_ns()
{
    return g_budget_ns.load(std::memory_order_relaxed);
}

void set_call_time_budget_ns(long long ns)
{
    g_budget_ns.store(ns, std::memory_order_relaxed);
}

void set_halt_flag(lua_State *L, const std::atomic<bool> *halted)
{
    lua_pushlightuserdata(L, const_cast<std::atomic<bool> *>(halted));
    lua_setfield(L, LUA_REGISTRYINDEX, k_halt_key);
}

const std::atomic<bool> *halt_flag(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, k_halt_key);
    auto *flag = static_cast<const std::atomic<bool> *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return flag;
}

bool halted(lua_State *L)
{
    const std::atomic<bool> *flag = halt_flag(L);
    return flag && flag->load(std::memory_order_acquire);
}

void budget_begin(Budget *b, lua_State *L, const char *what)
{
    b->L = L;
    b->what = what;
    b->halted = halt_flag(L);
    b->steps = 0;
    b->limit = pattern_budget();
    b->next_check = k_check_every;
    b->checks = 0;
    b->started_ns = thread_ns();
    b->time_limit_ns = call_time_budget_ns();
    if (b->halted && b->halted->load(std::memory_order_acquire))
        luaL_error(L, "session stopped");
}

void budget_check(Budget *b)
{
    b->next_check = b->steps + k_check_every;
    if (b->halted && b->halted->load(std::memory_order_acquire))
        luaL_error(b->L, "session stopped");
    if (b->steps > b->limit)
        luaL_error(b->L, "%s used up its step budget", b->what);
    if (++b->checks % k_clock_every == 0 && b->time_limit_ns >= 0 &&
        thread_ns() - b->started_ns > b->time_limit_ns)
        luaL_error(b->L, "%s used up its time budget", b->what);
}

} // namespace klot
