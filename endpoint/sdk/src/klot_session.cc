/*
 * klot_session.cc - one control connection's interpreter, loop and thread.
 *
 * The interpreter allocates through a counting allocator that charges the
 * script's memory account (klot_memory_account.h: its streams' rings
 * charge the same one, under the one cap), runs in a sandbox, and reaches
 * luv through this file's own callback runner.
 * Every Lua call made from C here is protected: a Lua error never unwinds
 * through a frame of this file that owns something.
 *
 * Stopping never waits on the session thread for long. The stop wake-up
 * gives the work posted before it its turn, then the shutdown handlers;
 * a session still busy a quarter of a second later (or half a second,
 * when it got as far as its stop) is halted: a
 * count hook raises "session stopped" at every instruction, on the main
 * thread at once and on each coroutine (which checks every thousand
 * instructions), and no handler or luv callback of the session is called
 * again. The session thread closes its own interpreter and loop; the
 * object goes with the last of its holders (the thread, the one stopping
 * it, the watchdog). Once detached, a session calls none of its callbacks
 * and changes no client type; once halted or abandoned it writes nothing to
 * the device's log: the server and the device may be gone while its thread
 * finishes.
 */
#include "klot_session.h"

#include <lua.hpp>
#include <luv/luv.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kc_list.h"
#include "kc_netstatus.h"
#include "klot_limits.h"
#include "klot_memory_account.h"
#include "klot_script.h"
#include "klot_session_internal.h"
#include "klot_session_host.h"
#include "klot_status.h"
#include "klot_wake.h"

namespace {

struct Posted {
    KLOT__SessionWork function;
    void *user;
    void (*discard)(void *user); /* frees user when never run; may be null */
};

} // namespace

struct KLOT__Session {
    const KC__Allocator *allocator;
    KLOT__Log *log;
    KLOT__Device *device;
    sockaddr_storage peer;
    char display[KC__SOCKADDR_STRING_SIZE];
    lua_State *L;
    uv_loop_t *loop;
    pthread_t thread;
    bool thread_started;
    pthread_mutex_t mutex;
    bool running;
    KLOT__SessionFailureCallback failure;
    void *failure_user;
    KLOT__SessionMessageCallback message;
    void *message_user;
    KC__List posted; /* Posted* */
    uv_async_t post_async;
    bool post_open;
    uv_async_t stop_async;
    bool stop_open;
    bool stop_requested;
    bool shutdown_done;
    char *client_type;
    klot::MemoryAccount *account; /* the interpreter's blocks and the script's streams */
    std::atomic<size_t> pending_inbound;
    std::mutex *state_mutex;
    std::condition_variable *state_changed;
    bool reached_stop;
    bool thread_done;
    bool closing;       /* (state_mutex) the thread is closing the interpreter */
    bool handles_open;  /* post_async and stop_async not yet closed */
    std::atomic<bool> *halted;
    std::atomic<int> *holders;
    pthread_mutex_t gate; /* guards detached and run; held while a callback runs */
    bool detached;
    bool log_off; /* (gate) abandoned: the device's log may go before it ends */
    bool device_off; /* (gate) abandoned by its server: the device may go before it ends */
    bool callbacks_off; /* (session thread) the interpreter is closing: no script runs */
    bool counted; /* (state_mutex) counts in its tally towards the session cap */
    bool watch_over; /* (state_mutex) its watchdog's bound has passed */
    struct ScriptRun *run; /* the script being run, whose completion is still owed */
    klot::SessionTally *tally;
    klot::HostedSession *host; /* the script host running its script, or null */
    void (*stopped)(void *user); /* (gate) told once the stop's work is over */
    void *stopped_user;
    bool watched; /* a watchdog bounds its stop */
};

struct ScriptRun;

namespace {
void script_work(KLOT__Session *s, void *user);
} // namespace

namespace klot {

/* The sessions a server let go: live counts those run in this process
 * that still hold a place under the cap (until their thread ends, at most
 * a second), running those whose thread or host has not ended (the server
 * waits for them before its device goes, and marks the ones it stops
 * waiting for). A hosted session keeps its peer's place in the server's
 * accounting until its host is reaped; freed lists those places since the
 * server last took them. */
struct SessionTally {
    std::atomic<int> live{0};
    std::atomic<int> running{0};
    std::atomic<int> holders{1};
    std::mutex mutex;
    std::vector<KLOT__Session *> sessions; /* (mutex) those running */
    std::vector<uint64_t> freed;           /* (mutex) places given back */
};

} // namespace klot

namespace {

const char k_on_script_error[] =
    "local tostring, traceback = tostring, debug.traceback\n"
    "function on_script_error(emsg)\n"
    "  klot.log.error('script error: ' .. tostring(emsg))\n"
    "  klot.log.error(traceback())\n"
    "end\n";

void *session_alloc(void *ud, void *block, size_t old_size, size_t new_size)
{
    klot::MemoryAccount *account = static_cast<KLOT__Session *>(ud)->account;
    if (!block)
        old_size = 0;
    if (new_size == 0) {
        free(block);
        account->release(old_size);
        return nullptr;
    }
    if (new_size > old_size && !account->charge(new_size - old_size))
        return nullptr;
    void *grown = realloc(block, new_size);
    if (!grown) {
        if (new_size > old_size)
            account->release(new_size - old_size);
        return nullptr;
    }
    if (new_size < old_size)
        account->release(old_size - new_size);
    return grown;
}

KLOT__Session *session_of(lua_State *L)
{
    return static_cast<KLOT__Session *>(KLOT__script_get_registry(L, "klot_session"));
}

KLOT__Session *&extra_session(lua_State *L)
{
    return *static_cast<KLOT__Session **>(lua_getextraspace(L));
}

bool is_halted(KLOT__Session *s)
{
    return s->halted->load(std::memory_order_acquire);
}

/* Raises at every instruction once the session is halted. */
void halt_hook(lua_State *L, lua_Debug *)
{
    KLOT__Session *s = extra_session(L);
    if (s && is_halted(s)) {
        lua_sethook(L, halt_hook, LUA_MASKCOUNT, 1);
        luaL_error(L, "session stopped");
    }
}

const int k_coroutine_hook_count = 1000;

/* coroutine.create and coroutine.wrap: the new thread checks the halt. */
int hooked_create(lua_State *L)
{
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, top, 1);
    lua_State *co = lua_tothread(L, -1);
    if (!co && lua_getupvalue(L, -1, 1)) {
        co = lua_tothread(L, -1);
        lua_pop(L, 1);
    }
    if (co)
        lua_sethook(co, halt_hook, LUA_MASKCOUNT, k_coroutine_hook_count);
    return 1;
}

void hook_coroutines(lua_State *L)
{
    if (lua_getglobal(L, "coroutine") == LUA_TTABLE) {
        for (const char *name : {"create", "wrap"}) {
            lua_getfield(L, -1, name);
            lua_pushcclosure(L, hooked_create, 1);
            lua_setfield(L, -2, name);
        }
    }
    lua_pop(L, 1);
}

/* The device's log stays while a stopped session's shutdown handlers run
 * (the server, and the device after it, go only once the sessions it let
 * go have ended); a halted session writes nothing more, nor one left to
 * end by itself. */
void log_attached(KLOT__Session *s, int level, const char *format, const char *a, const char *b)
{
    pthread_mutex_lock(&s->gate);
    if (!s->log_off && !is_halted(s))
        KLOT__log_writef(s->log, level, format, a, b);
    pthread_mutex_unlock(&s->gate);
}

void report_failure(KLOT__Session *s)
{
    pthread_mutex_lock(&s->gate);
    pthread_mutex_lock(&s->mutex);
    KLOT__SessionFailureCallback cb = s->detached ? nullptr : s->failure;
    void *user = s->failure_user;
    pthread_mutex_unlock(&s->mutex);
    if (cb)
        cb(s, user);
    pthread_mutex_unlock(&s->gate);
}

/* luv's callback runner: an error goes through on_script_error to the
 * failure callback instead of ending the process. */
int luv_runner(lua_State *L, int nargs, int nresults, int)
{
    KLOT__Session *s = session_of(L);
    int base = lua_gettop(L) - nargs - 1;
    if (s && (is_halted(s) || s->callbacks_off)) {
        lua_settop(L, base);
        return -LUA_ERRRUN;
    }
    if (s && KLOT__session_lua_pcall(s, nargs, nresults))
        return nresults == LUA_MULTRET ? lua_gettop(L) - base : nresults;
    if (!s)
        lua_settop(L, base);
    return -LUA_ERRRUN;
}

/* ---- the protected set-up of a new interpreter ---- */

int setup_state(lua_State *L)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(lua_touserdata(L, 1));
    const luaL_Reg libs[] = {{"_G", luaopen_base},           {LUA_LOADLIBNAME, luaopen_package},
                             {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
                             {LUA_OSLIBNAME, luaopen_os},     {LUA_STRLIBNAME, luaopen_string},
                             {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8},
                             {LUA_DBLIBNAME, luaopen_debug}};
    for (const luaL_Reg &lib : libs) {
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
    KLOT__script_set_registry(L, "klot_session", s);
    KLOT__script_set_registry(L, klot::k_memory_account_key, s->account);
    klot::set_halt_flag(L, s->halted);
    luv_set_callback(L, luv_runner);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_luv);
    lua_setfield(L, -2, "luv");
    lua_pop(L, 1);
    if (luaL_loadbuffer(L, "uv = require('luv')", 19, "line") != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, 0);
    klot::luv_extend(L);
    /* The loop runner, kept where scripts cannot replace it. */
    lua_getglobal(L, "uv");
    lua_getfield(L, -1, "run");
    lua_setfield(L, LUA_REGISTRYINDEX, "klot_uv_run");
    lua_pop(L, 1);
    if (luaL_loadbuffer(L, k_on_script_error, sizeof k_on_script_error - 1, "line") != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, 0);
    lua_getglobal(L, "on_script_error");
    /* (it calls klot.log.error, which a script may replace) */
    klot::guard_message_handler(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "klot_on_script_error");

    lua_newtable(L);
    lua_setglobal(L, "klot");
    KLOT__script_init_misc(L);
    KLOT__script_init_buffer(L);
    KLOT__script_init_stream(L);
    KLOT__script_init_log(L, s->log);
    KLOT__script_init_session(L, s, reinterpret_cast<sockaddr *>(&s->peer));
    KLOT__script_init_info(L, s->device ? KLOT__device_get_info(s->device) : nullptr);
    KLOT__script_init_plugin_output(L, s, s->device);
    KLOT__script_init_plugin_volume(L, s, s->device);
    KLOT__script_init_plugin_source_selection(L, s, s->device);
    KLOT__script_init_plugin_transport(L, s, s->device);
    lua_getglobal(L, "klot");
    lua_getfield(L, -1, "session");
    lua_setfield(L, LUA_REGISTRYINDEX, "klot_session_table");
    lua_pop(L, 1);
    klot::script_sandbox(L);
    hook_coroutines(L);
    return 0;
}

/* luv made its own loop for the interpreter and named it in its context
 * before initialising it; when the initialisation failed (no descriptor
 * for the poller or the wake-ups, no memory), libuv has taken its parts
 * back but for the poller's descriptor, and luv's finalizer would close
 * the loop all the same (a crash): the poller is closed here (it was made
 * when the inotify descriptor reads -1: before, the loop is all zeros) and
 * the context forgets a loop that was never made. */
int forget_unmade_loop(lua_State *L)
{
    luv_ctx_t *ctx = luv_context(L);
    uv_loop_t *loop = ctx->loop;
    if (loop && !loop->internal_fields) {
        if (loop->inotify_fd == -1 && loop->backend_fd >= 0)
            close(loop->backend_fd);
        ctx->loop = nullptr;
    }
    return 0;
}

/* An interpreter whose set-up failed part way, closed: what was made is
 * taken back, what was not is not touched. */
void close_unfinished(KLOT__Session *s)
{
    /* (the few blocks this needs are the cleaning's, not the script's) */
    s->account->set_cap(SIZE_MAX);
    lua_settop(s->L, 0);
    lua_pushcfunction(s->L, forget_unmade_loop);
    lua_pcall(s->L, 0, 0, 0);
    lua_close(s->L);
    s->L = nullptr;
}

/* ---- work on the session thread ---- */

void run_posted(uv_async_t *async)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(async->data);
    for (;;) {
        /* A script taken here owes its completion from now on (detach
         * answers it when the session is stopped first). */
        pthread_mutex_lock(&s->gate);
        pthread_mutex_lock(&s->mutex);
        /* Once detached or halted nothing queued runs (it is discarded). */
        Posted *p = s->detached || is_halted(s) ? nullptr
                                                : static_cast<Posted *>(KC__list_shift(&s->posted));
        if (p && p->function == script_work)
            s->run = static_cast<ScriptRun *>(p->user);
        pthread_mutex_unlock(&s->mutex);
        pthread_mutex_unlock(&s->gate);
        if (!p)
            return;
        KLOT__SessionWork fn = p->function;
        void *user = p->user;
        KC__allocator_free(s->allocator, p);
        fn(s, user);
    }
}

int post(KLOT__Session *s, KLOT__SessionWork work, void *user, void (*discard)(void *))
{
    Posted *p = static_cast<Posted *>(KC__allocator_alloc0(s->allocator, sizeof(Posted)));
    if (!p)
        return KC__STATUS_OUT_OF_MEMORY;
    p->function = work;
    p->user = user;
    p->discard = discard;
    pthread_mutex_lock(&s->mutex);
    if (!s->post_open || !KC__list_push(&s->posted, p)) {
        bool open = s->post_open;
        pthread_mutex_unlock(&s->mutex);
        KC__allocator_free(s->allocator, p);
        return open ? KC__STATUS_OUT_OF_MEMORY : KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    }
    uv_async_send(&s->post_async);
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

/* Calls every value of klot.session[field] with the given arguments; the
 * first error ends the call. Arguments: field, then the handler arguments. */
int call_handlers(lua_State *L)
{
    int nargs = lua_gettop(L) - 1;
    lua_getfield(L, LUA_REGISTRYINDEX, "klot_session_table");
    if (!lua_istable(L, -1))
        return 0;
    lua_pushvalue(L, 1);
    lua_gettable(L, -2);
    if (!lua_istable(L, -1))
        return 0;
    int table = lua_gettop(L);
    /* A copy first: handlers may change the table while they run. */
    lua_newtable(L);
    int copy = lua_gettop(L);
    lua_Integer n = 0;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        lua_rawseti(L, copy, ++n);
    }
    for (lua_Integer i = 1; i <= n; i++) {
        lua_rawgeti(L, copy, i);
        for (int a = 2; a <= nargs + 1; a++)
            lua_pushvalue(L, a);
        lua_call(L, nargs, 0);
    }
    return 0;
}

int deliver_message(lua_State *L)
{
    KLOT__SessionMessage *m = static_cast<KLOT__SessionMessage *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_pushcfunction(L, call_handlers);
    lua_pushliteral(L, "message_handlers");
    lua_pushinteger(L, m->type);
    lua_pushlstring(L, reinterpret_cast<const char *>(m->data), m->length);
    lua_call(L, 3, 0);
    return 0;
}

void message_work(KLOT__Session *s, void *user)
{
    KLOT__SessionMessage *m = static_cast<KLOT__SessionMessage *>(user);
    lua_pushcfunction(s->L, deliver_message);
    lua_pushlightuserdata(s->L, m);
    KLOT__session_lua_pcall(s, 1, 0);
    s->pending_inbound -= m->length;
    KLOT__session_message_delete(m);
}

void message_discard(void *user)
{
    KLOT__session_message_delete(static_cast<KLOT__SessionMessage *>(user));
}

/* A sequence copy of the shutdown handlers (raised errors stay inside the
 * protected call that runs this). */
int collect_shutdown_handlers(lua_State *L)
{
    lua_newtable(L);
    int copy = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "klot_session_table");
    if (lua_istable(L, -1) && lua_getfield(L, -1, "shutdown_handlers") == LUA_TTABLE) {
        int table = lua_gettop(L);
        lua_Integer n = 0;
        lua_pushnil(L);
        while (lua_next(L, table))
            lua_rawseti(L, copy, ++n);
    }
    lua_settop(L, copy);
    return 1;
}

/* Each shutdown handler in its own protected call. */
void run_shutdown_handlers(KLOT__Session *s)
{
    s->shutdown_done = true;
    lua_State *L = s->L;
    int top = lua_gettop(L);
    lua_pushcfunction(L, collect_shutdown_handlers);
    if (lua_pcall(L, 0, 1, 0) == LUA_OK && lua_istable(L, -1)) {
        lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; i <= n; i++) {
            lua_rawgeti(L, -1, i);
            KLOT__session_lua_pcall(s, 0, 0);
        }
    }
    lua_settop(L, top);
}

} // namespace

struct ScriptRun {
    KLOT__Script *script;
    KLOT__ScriptCompletion completion;
    void *user;
};

namespace {


int preload_chunk(lua_State *L)
{
    /* the chunk, and the module name as a light userdata */
    const char *module = static_cast<const char *>(lua_touserdata(L, 2));
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, module);
    return 0;
}

void script_work(KLOT__Session *s, void *user)
{
    ScriptRun *run = static_cast<ScriptRun *>(user);
    KLOT__Script *script = run->script;
    lua_State *L = s->L;
    int top = lua_gettop(L);
    const char *name = script->name ? script->name : "script";
    int status = 0;
    char *text = nullptr;
    if (script->module)
        log_attached(s, 4, "[session] [%s] pre-loading lua module %s", s->display, script->module);
    else
        log_attached(s, 4, "[session] [%s] executing lua script%s", s->display, "");
    if (luaL_loadbufferx(L, script->source, script->length, name, "t") != LUA_OK) {
        status = KLOT__SESSION_STATUS_INVALID_SCRIPT;
        const char *e = lua_tostring(L, -1);
        text = KC__allocator_strdup(s->allocator, e ? e : "load failed");
    } else if (script->module) {
        lua_pushcfunction(L, preload_chunk);
        lua_insert(L, -2);
        lua_pushlightuserdata(L, script->module);
        if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
            status = KLOT__SESSION_STATUS_INVALID_SCRIPT;
            const char *e = lua_tostring(L, -1);
            text = KC__allocator_strdup(s->allocator, e ? e : "preload failed");
        }
    } else {
        lua_getfield(L, LUA_REGISTRYINDEX, "klot_on_script_error");
        lua_insert(L, -2);
        if (lua_pcall(L, 0, 0, -2) != LUA_OK)
            status = KLOT__SESSION_STATUS_INVALID_SCRIPT;
    }
    lua_settop(L, top);
    /* Unless the session was stopped meanwhile: then whoever stopped it
     * has answered the completion already. */
    pthread_mutex_lock(&s->gate);
    if (s->run == run) {
        s->run = nullptr;
        run->completion(s, status, text, run->user);
    }
    pthread_mutex_unlock(&s->gate);
    KC__allocator_free(s->allocator, text);
    KLOT__script_delete(script);
    KC__allocator_free(s->allocator, run);
}

void script_discard(void *user)
{
    ScriptRun *run = static_cast<ScriptRun *>(user);
    const KC__Allocator *allocator = run->script->allocator;
    run->completion(nullptr, KC__STATUS_CANCELED, nullptr, run->user);
    KLOT__script_delete(run->script);
    KC__allocator_free(allocator, run);
}

void mark(KLOT__Session *s, bool KLOT__Session::*flag)
{
    std::lock_guard<std::mutex> lock(*s->state_mutex);
    s->*flag = true;
    s->state_changed->notify_all();
}

void close_own_handles(KLOT__Session *s)
{
    pthread_mutex_lock(&s->mutex);
    s->post_open = false;
    bool stop_open = s->stop_open;
    s->stop_open = false;
    pthread_mutex_unlock(&s->mutex);
    if (!s->handles_open)
        return;
    s->handles_open = false;
    uv_close(reinterpret_cast<uv_handle_t *>(&s->post_async), nullptr);
    if (stop_open)
        uv_close(reinterpret_cast<uv_handle_t *>(&s->stop_async), nullptr);
}

/* Tells whoever stopped the session that the stop's work is over (once,
 * and never once the session is detached). */
void tell_stopped(KLOT__Session *s)
{
    pthread_mutex_lock(&s->gate);
    void (*stopped)(void *) = s->detached ? nullptr : s->stopped;
    s->stopped = nullptr;
    if (stopped)
        stopped(s->stopped_user);
    pthread_mutex_unlock(&s->gate);
}

/* What was posted before the stop runs first (nothing is posted after
 * it): the script hears of what happened before it hears of its end. */
void on_stop(uv_async_t *async)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(async->data);
    mark(s, &KLOT__Session::reached_stop);
    uv_stop(s->loop);
    run_posted(&s->post_async);
    if (!s->shutdown_done && !is_halted(s))
        run_shutdown_handlers(s);
    close_own_handles(s);
    tell_stopped(s);
}

void discard_posted(KLOT__Session *s)
{
    for (;;) {
        pthread_mutex_lock(&s->mutex);
        Posted *p = static_cast<Posted *>(KC__list_shift(&s->posted));
        pthread_mutex_unlock(&s->mutex);
        if (!p)
            return;
        if (p->discard)
            p->discard(p->user);
        KC__allocator_free(s->allocator, p);
    }
}

/* The object goes with its last holder. */
void drop(KLOT__Session *s)
{
    if (s->holders->fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    const KC__Allocator *allocator = s->allocator;
    KC__allocator_free(allocator, s->client_type);
    pthread_mutex_destroy(&s->mutex);
    pthread_mutex_destroy(&s->gate);
    delete s->state_mutex;
    delete s->state_changed;
    delete s->halted;
    delete s->holders;
    if (s->account)
        s->account->drop();
    KC__allocator_free(allocator, s);
}

void tally_drop(klot::SessionTally *t)
{
    if (t && t->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete t;
}

/* Gives the session's place under the cap back (once); its tally. */
klot::SessionTally *uncount(KLOT__Session *s)
{
    std::lock_guard<std::mutex> lock(*s->state_mutex);
    if (s->counted) {
        s->counted = false;
        s->tally->live.fetch_sub(1, std::memory_order_acq_rel);
    }
    return s->tally;
}

/* The interpreter closes on the thread that ran it; a finalizer that
 * does not return is ended by the halt like any other script. */
void close_interpreter(KLOT__Session *s)
{
    {
        std::lock_guard<std::mutex> lock(*s->state_mutex);
        s->closing = true;
    }
    close_own_handles(s);
    /* The close runs the binding's finalizers with the hooks off, and they
     * run the loop to close the handles: no callback of the script may run
     * there. */
    s->callbacks_off = true;
    lua_sethook(s->L, halt_hook, LUA_MASKCOUNT, is_halted(s) ? 1 : k_coroutine_hook_count);
    lua_close(s->L);
    s->L = nullptr;
    discard_posted(s);
}

void *session_thread(void *arg)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(arg);
    klot::wake_attach();
    lua_State *L = s->L;
    lua_getfield(L, LUA_REGISTRYINDEX, "klot_uv_run");
    KLOT__session_lua_pcall(s, 0, 0);
    lua_settop(L, 0);
    pthread_mutex_lock(&s->mutex);
    bool asked = s->stop_requested;
    pthread_mutex_unlock(&s->mutex);
    if (!asked) {
        /* The loop ran out or a script stopped it: nothing will serve this
         * connection any more. */
        log_attached(s, 2, "[session] [%s] loop ended by itself%s", s->display, "");
        report_failure(s);
    }
    if (!s->shutdown_done && !is_halted(s))
        run_shutdown_handlers(s);
    close_interpreter(s);
    mark(s, &KLOT__Session::thread_done);
    klot::SessionTally *tally = uncount(s);
    if (tally) {
        {
            std::lock_guard<std::mutex> lock(tally->mutex);
            auto &v = tally->sessions;
            for (size_t i = 0; i < v.size(); i++)
                if (v[i] == s) {
                    v[i] = v.back();
                    v.pop_back();
                    break;
                }
        }
        tally->running.fetch_sub(1, std::memory_order_acq_rel);
    }
    drop(s);
    tally_drop(tally);
    return nullptr;
}

/* Waits until the flag is set or the time has come; false when it did not
 * come. */
bool wait_flag(KLOT__Session *s, bool KLOT__Session::*flag, std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(*s->state_mutex);
    return s->state_changed->wait_until(lock, until, [&] { return s->*flag; });
}

/* Halts the session: the main thread at its next instruction (unless it is
 * already closing its interpreter, whose own hook sees the flag). */
void halt(KLOT__Session *s)
{
    std::lock_guard<std::mutex> lock(*s->state_mutex);
    s->halted->store(true, std::memory_order_release);
    if (!s->closing && !s->thread_done)
        lua_sethook(s->L, halt_hook, LUA_MASKCOUNT, 1);
}

const auto k_grace = std::chrono::milliseconds(250);
const auto k_abandon_after = std::chrono::seconds(2);
/* A session let go holds its place under the cap no longer than this. */
const auto k_place_held = std::chrono::seconds(1);

/* A thread the halt's hook has not ended sits in the kernel: the wake
 * signal gets it out (unless it is closing its interpreter already). */
void wake(KLOT__Session *s)
{
    std::lock_guard<std::mutex> lock(*s->state_mutex);
    if (!s->closing && !s->thread_done)
        klot::wake_thread(s->thread);
}

/* A quarter of a second for the stop wake-up, as much again for the
 * shutdown handlers, then the halt; from a quarter of a second later the
 * wake, every quarter of a second while the session holds its place (a
 * wake that came between two calls finds none to end). True when the
 * thread had ended by then. */
bool watch(KLOT__Session *s, std::chrono::steady_clock::time_point begun)
{
    bool reached = wait_flag(s, &KLOT__Session::reached_stop, begun + k_grace) ||
                   wait_flag(s, &KLOT__Session::thread_done, begun);
    auto second = reached ? std::chrono::steady_clock::now() + k_grace : begun + k_grace;
    if (wait_flag(s, &KLOT__Session::thread_done, second))
        return true;
    halt(s);
    const auto last = begun + k_place_held;
    for (auto next = std::chrono::steady_clock::now() + k_grace;; next += k_grace) {
        if (wait_flag(s, &KLOT__Session::thread_done, std::min(next, last)))
            return true;
        if (next >= last)
            return false;
        wake(s);
    }
}

void *watchdog_thread(void *arg)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(arg);
    auto begun = std::chrono::steady_clock::now();
    if (!watch(s, begun) && !wait_flag(s, &KLOT__Session::thread_done, begun + k_place_held)) {
        /* (a session let go from now on holds no place under the cap) */
        {
            std::lock_guard<std::mutex> lock(*s->state_mutex);
            s->watch_over = true;
        }
        uncount(s);
    }
    tell_stopped(s);
    drop(s);
    return nullptr;
}

/* The watchdog that bounds the stop; false when none could be started. */
bool start_watchdog(KLOT__Session *s)
{
    s->holders->fetch_add(1);
    pthread_t watchdog;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool started = pthread_create(&watchdog, &attr, watchdog_thread, s) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        s->holders->fetch_sub(1);
    s->watched = started;
    return started;
}

/* No callback of the session runs after this returns; the script being
 * run is answered as cancelled, here, and what is still posted never runs
 * (it is freed with the interpreter). */
void detach(KLOT__Session *s)
{
    pthread_mutex_lock(&s->gate);
    bool was = s->detached;
    s->detached = true;
    ScriptRun *run = s->run;
    s->run = nullptr;
    KLOT__ScriptCompletion completion = run ? run->completion : nullptr;
    void *user = run ? run->user : nullptr;
    if (!was && s->client_type && s->device)
        KLOT__device_notify_client_type(s->device, s->client_type, false);
    pthread_mutex_unlock(&s->gate);
    if (completion)
        completion(nullptr, KC__STATUS_CANCELED, nullptr, user);
}

/* Clears the running flag and sends the stop wake-up: true when the thread
 * had been started (it then owns the interpreter until it ends). What is
 * posted stays for the stop (or is discarded when the session is
 * detached first). */
bool ask_stop(KLOT__Session *s)
{
    pthread_mutex_lock(&s->mutex);
    bool was_running = s->running;
    s->running = false;
    s->post_open = false;
    if (was_running) {
        s->stop_requested = true;
        if (s->stop_open)
            uv_async_send(&s->stop_async);
    }
    pthread_mutex_unlock(&s->mutex);
    return s->thread_started;
}

/* A session whose thread never started: everything goes here and now. */
void delete_unstarted(KLOT__Session *s)
{
    discard_posted(s);
    if (s->handles_open) {
        s->handles_open = false;
        uv_close(reinterpret_cast<uv_handle_t *>(&s->post_async), nullptr);
        if (s->stop_open)
            uv_close(reinterpret_cast<uv_handle_t *>(&s->stop_async), nullptr);
        s->stop_open = false;
        uv_run(s->loop, UV_RUN_NOWAIT);
    }
    lua_close(s->L);
    s->L = nullptr;
    drop(s);
}

} // namespace

namespace klot {

std::atomic<ThreadStarter> session_thread_starter{pthread_create};

size_t session_pending_inbound(KLOT__Session *s)
{
    if (s && s->host)
        return hosted_pending_inbound(s->host);
    return s ? s->pending_inbound.load() : 0;
}

lua_State *session_lua(KLOT__Session *s)
{
    return s->L;
}

KLOT__Device *session_device(KLOT__Session *s)
{
    return s->device;
}

KLOT__Log *session_log(KLOT__Session *s)
{
    return s->log;
}

void session_write_log(KLOT__Session *s, int level, const char *line)
{
    log_attached(s, level, "%s%s", line, "");
}

int session_post_owned(KLOT__Session *s, KLOT__SessionWork work, void *user,
                       void (*discard)(void *user))
{
    int r = post(s, work, user, discard);
    if (r != 0 && discard)
        discard(user);
    return r;
}

} // namespace klot

extern "C" {

int KLOT__session_message_new(const KC__Allocator *allocator, int32_t type, const void *data,
                              uint32_t length, int adopt, KLOT__SessionMessage **out)
{
    *out = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *m = static_cast<KLOT__SessionMessage *>(
        KC__allocator_alloc0(allocator, sizeof(KLOT__SessionMessage)));
    if (!m)
        return KC__STATUS_OUT_OF_MEMORY;
    m->allocator = allocator;
    m->type = type;
    m->length = length;
    if (adopt) {
        m->data = static_cast<uint8_t *>(const_cast<void *>(data));
    } else if (length) {
        m->data = static_cast<uint8_t *>(KC__allocator_memdup(allocator, data, length));
        if (!m->data) {
            KC__allocator_free(allocator, m);
            return KC__STATUS_OUT_OF_MEMORY;
        }
    }
    *out = m;
    return 0;
}

void KLOT__session_message_delete(KLOT__SessionMessage *m)
{
    if (!m)
        return;
    KC__allocator_free(m->allocator, m->data);
    KC__allocator_free(m->allocator, m);
}

int KLOT__script_new(const KC__Allocator *allocator, const char *name, const char *module,
                     const char *source, uint32_t length, int adopt, KLOT__Script **out)
{
    *out = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *sc = static_cast<KLOT__Script *>(KC__allocator_alloc0(allocator, sizeof(KLOT__Script)));
    if (!sc)
        return KC__STATUS_OUT_OF_MEMORY;
    sc->allocator = allocator;
    sc->length = length;
    sc->name = name ? KC__allocator_strdup(allocator, name) : nullptr;
    sc->module = module ? KC__allocator_strdup(allocator, module) : nullptr;
    if (adopt) {
        sc->source = const_cast<char *>(source);
    } else {
        sc->source = static_cast<char *>(KC__allocator_alloc(allocator, length + 1u));
        if (sc->source) {
            memcpy(sc->source, source, length);
            sc->source[length] = '\0';
        }
    }
    if ((name && !sc->name) || (module && !sc->module) || !sc->source) {
        if (adopt)
            sc->source = nullptr;
        KLOT__script_delete(sc);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    *out = sc;
    return 0;
}

void KLOT__script_delete(KLOT__Script *sc)
{
    if (!sc)
        return;
    KC__allocator_free(sc->allocator, sc->name);
    KC__allocator_free(sc->allocator, sc->module);
    KC__allocator_free(sc->allocator, sc->source);
    KC__allocator_free(sc->allocator, sc);
}

int KLOT__session_new(const KC__Allocator *allocator, KLOT__Device *device,
                      const struct sockaddr *peer, KLOT__Session **out)
{
    *out = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    void *block = KC__allocator_alloc0(allocator, sizeof(KLOT__Session));
    if (!block)
        return KC__STATUS_OUT_OF_MEMORY;
    KLOT__Session *s = static_cast<KLOT__Session *>(block);
    s->state_mutex = new (std::nothrow) std::mutex();
    s->state_changed = new (std::nothrow) std::condition_variable();
    s->halted = new (std::nothrow) std::atomic<bool>(false);
    s->holders = new (std::nothrow) std::atomic<int>(1);
    if (!s->state_mutex || !s->state_changed || !s->halted || !s->holders) {
        delete s->state_mutex;
        delete s->state_changed;
        delete s->halted;
        delete s->holders;
        KC__allocator_free(allocator, s);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    new (&s->pending_inbound) std::atomic<size_t>(0);
    s->allocator = allocator;
    s->device = device;
    s->log = device ? KLOT__device_get_log(device) : nullptr;
    if (peer) {
        size_t len = peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        memcpy(&s->peer, peer, len);
    }
    KC__sockaddr_to_string(reinterpret_cast<sockaddr *>(&s->peer), s->display);
    KC__list_init(&s->posted, allocator);
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_mutex_init(&s->gate, nullptr);
    if (!klot::scripts_in_process()) {
        std::string program = klot::script_host_program();
        if (program.empty()) {
            KLOT__log_writef(s->log, 1,
                             "[session] [%s] no script host program (klot-script-host beside the "
                             "library): session refused",
                             s->display);
            drop(s);
            return KC__STATUS_NOT_FOUND;
        }
        /* The script runs in a host of its own: no interpreter here. */
        s->host = klot::hosted_new(s, allocator, device, s->log, s->peer, s->display, program);
        if (!s->host) {
            drop(s);
            return KC__STATUS_OUT_OF_MEMORY;
        }
        *out = s;
        return 0;
    }
    s->account = klot::MemoryAccount::make(klot::limits().script_memory.load());
    s->L = s->account ? lua_newstate(session_alloc, s) : nullptr;
    int status = 0;
    if (!s->L) {
        status = KC__STATUS_OUT_OF_MEMORY;
    } else {
        extra_session(s->L) = s;
        lua_pushcfunction(s->L, setup_state);
        lua_pushlightuserdata(s->L, s);
        int r = lua_pcall(s->L, 1, 0, 0);
        if (r != LUA_OK) {
            KLOT__log_writef(s->log, 1, "[session] [%s] interpreter set-up failed: %s", s->display,
                             lua_tostring(s->L, -1) ? lua_tostring(s->L, -1) : "?");
            status = r == LUA_ERRMEM ? KC__STATUS_OUT_OF_MEMORY : KC__STATUS_UNEXPECTED_ERROR;
        } else {
            s->loop = luv_loop(s->L);
            if (!s->loop || uv_async_init(s->loop, &s->post_async, run_posted) != 0) {
                status = KC__STATUS_UNEXPECTED_ERROR;
            } else {
                s->post_async.data = s;
                s->post_open = true;
                s->handles_open = true;
            }
        }
        lua_settop(s->L, 0);
    }
    if (status != 0) {
        if (s->L)
            close_unfinished(s);
        drop(s);
        return status;
    }
    KLOT__log_writef(s->log, 4, "[session] [%s] created: %p (%p)", s->display,
                     static_cast<void *>(s), static_cast<void *>(s->loop));
    *out = s;
    return 0;
}

int KLOT__session_set_failure_callback(KLOT__Session *s, KLOT__SessionFailureCallback cb, void *user)
{
    if (s->host)
        return klot::hosted_set_failure_callback(s->host, cb, user);
    pthread_mutex_lock(&s->mutex);
    int r = s->running ? KLOT__SESSION_STATUS_ALREADY_RUNNING : 0;
    if (r == 0) {
        s->failure = cb;
        s->failure_user = user;
    }
    pthread_mutex_unlock(&s->mutex);
    return r;
}

int KLOT__session_set_message_callback(KLOT__Session *s, KLOT__SessionMessageCallback cb, void *user)
{
    if (s->host)
        return klot::hosted_set_message_callback(s->host, cb, user);
    pthread_mutex_lock(&s->mutex);
    int r = s->running ? KLOT__SESSION_STATUS_ALREADY_RUNNING : 0;
    if (r == 0) {
        s->message = cb;
        s->message_user = user;
    }
    pthread_mutex_unlock(&s->mutex);
    return r;
}

int KLOT__session_start(KLOT__Session *s)
{
    if (s->host)
        return klot::hosted_start(s->host);
    pthread_mutex_lock(&s->mutex);
    if (!s->message) {
        pthread_mutex_unlock(&s->mutex);
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    }
    if (s->running || s->thread_started) {
        pthread_mutex_unlock(&s->mutex);
        return KLOT__SESSION_STATUS_ALREADY_RUNNING;
    }
    if (uv_async_init(s->loop, &s->stop_async, on_stop) != 0) {
        pthread_mutex_unlock(&s->mutex);
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    s->stop_async.data = s;
    s->stop_open = true;
    klot::wake_install();
    /* The thread holds the session until it ends; nobody joins it. */
    s->holders->fetch_add(1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int r = klot::session_thread_starter.load()(&s->thread, &attr, session_thread, s);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        s->holders->fetch_sub(1);
        KLOT__log_writef(s->log, 1, "[session] [%s] error creating thread: %s", s->display,
                         strerror(r));
        uv_close(reinterpret_cast<uv_handle_t *>(&s->stop_async), nullptr);
        s->stop_open = false;
        pthread_mutex_unlock(&s->mutex);
        uv_run(s->loop, UV_RUN_NOWAIT);
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    s->thread_started = true;
    s->running = true;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

int KLOT__session_post(KLOT__Session *s, KLOT__SessionWork work, void *user)
{
    /* (a hosted session has no thread of this process to run work on) */
    if (s->host)
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    return post(s, work, user, nullptr);
}

int KLOT__session_run_script(KLOT__Session *s, KLOT__Script *script,
                             KLOT__ScriptCompletion completion, void *user)
{
    if (s->host)
        return klot::hosted_run_script(s->host, script, completion, user);
    ScriptRun *run = static_cast<ScriptRun *>(KC__allocator_alloc0(s->allocator, sizeof(ScriptRun)));
    if (!run) {
        KLOT__script_delete(script);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    run->script = script;
    run->completion = completion;
    run->user = user;
    int r = post(s, script_work, run, script_discard);
    if (r != 0) {
        KLOT__script_delete(script);
        KC__allocator_free(s->allocator, run);
    }
    return r;
}

int KLOT__session_process_message(KLOT__Session *s, KLOT__SessionMessage *m)
{
    if (s->host)
        return klot::hosted_process_message(s->host, m);
    s->pending_inbound += m->length;
    int r = post(s, message_work, m, message_discard);
    if (r != 0) {
        s->pending_inbound -= m->length;
        KLOT__session_message_delete(m);
    }
    return r;
}

int KLOT__session_send_message(KLOT__Session *s, KLOT__SessionMessage *m)
{
    if (s->host)
        return klot::hosted_send_message(s->host, m);
    pthread_mutex_lock(&s->gate);
    pthread_mutex_lock(&s->mutex);
    KLOT__SessionMessageCallback cb = s->detached ? nullptr : s->message;
    void *user = s->message_user;
    pthread_mutex_unlock(&s->mutex);
    if (cb)
        cb(s, m, user);
    pthread_mutex_unlock(&s->gate);
    if (!cb) {
        KLOT__session_message_delete(m);
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    }
    return 0;
}

int KLOT__session_lua_pcall(KLOT__Session *s, int nargs, int nresults)
{
    lua_State *L = s->L;
    int base = lua_gettop(L) - nargs;
    lua_getfield(L, LUA_REGISTRYINDEX, "klot_on_script_error");
    lua_insert(L, base);
    int r = lua_pcall(L, nargs, nresults, base);
    lua_remove(L, base);
    if (r != LUA_OK) {
        lua_pop(L, 1);
        report_failure(s);
        return 0;
    }
    return 1;
}

int KLOT__session_set_client_type(KLOT__Session *s, const char *type)
{
    char *copy = type ? KC__allocator_strdup(s->allocator, type) : nullptr;
    if (type && !copy)
        return KC__STATUS_OUT_OF_MEMORY;
    pthread_mutex_lock(&s->gate);
    if (s->detached) {
        /* The device may be gone: a stopped session declares nothing. */
        pthread_mutex_unlock(&s->gate);
        KC__allocator_free(s->allocator, copy);
        return 0;
    }
    if (s->client_type && s->device)
        KLOT__device_notify_client_type(s->device, s->client_type, false);
    KC__allocator_free(s->allocator, s->client_type);
    s->client_type = copy;
    if (copy && s->device)
        KLOT__device_notify_client_type(s->device, copy, true);
    pthread_mutex_unlock(&s->gate);
    return 0;
}

void KLOT__session_get_remote_addr(KLOT__Session *s, struct sockaddr *out)
{
    memcpy(out, &s->peer, 128);
}

const char *KLOT__session_get_display_addr(KLOT__Session *s)
{
    return s->display;
}

void KLOT__session_delete(KLOT__Session *s)
{
    if (!s)
        return;
    KLOT__log_writef(s->log, 4, "[session] [%s] destroying session", s->display);
    if (s->host) {
        detach(s); /* (its client type leaves the device) */
        klot::hosted_delete(s->host);
        drop(s);
        return;
    }
    auto begun = std::chrono::steady_clock::now();
    if (!ask_stop(s)) {
        detach(s);
        delete_unstarted(s);
        return;
    }
    /* The shutdown handlers still reach the callbacks while this waits; a
     * session that has not ended within 2 s is left to end by itself. */
    if (!watch(s, begun) && !wait_flag(s, &KLOT__Session::thread_done, begun + k_abandon_after)) {
        KLOT__log_writef(s->log, 2, "[session] [%s] still running after 2 s: abandoned", s->display);
        pthread_mutex_lock(&s->gate);
        s->log_off = true;
        pthread_mutex_unlock(&s->gate);
    }
    detach(s);
    drop(s);
}

} // extern "C"

namespace klot {

SessionTally *session_tally_new()
{
    return new (std::nothrow) SessionTally();
}

void session_tally_delete(SessionTally *tally)
{
    tally_drop(tally);
}

void tally_hold(SessionTally *tally)
{
    tally->holders.fetch_add(1, std::memory_order_relaxed);
    tally->running.fetch_add(1, std::memory_order_acq_rel);
}

void tally_let_go(SessionTally *tally, uint64_t place)
{
    if (place) {
        std::lock_guard<std::mutex> lock(tally->mutex);
        /* (a place that cannot be listed is never given back to its peer
         * in the accounting: the peer holds one place less, nobody more) */
        try {
            tally->freed.push_back(place);
        } catch (const std::bad_alloc &) {
        }
    }
    tally->running.fetch_sub(1, std::memory_order_acq_rel);
    tally_drop(tally);
}

std::vector<uint64_t> session_tally_freed(SessionTally *tally)
{
    std::vector<uint64_t> out;
    if (tally) {
        std::lock_guard<std::mutex> lock(tally->mutex);
        out.swap(tally->freed);
    }
    return out;
}

int session_tally_live(SessionTally *tally)
{
    return tally ? tally->live.load(std::memory_order_acquire) : 0;
}

int session_tally_running(SessionTally *tally)
{
    return tally ? tally->running.load(std::memory_order_acquire) : 0;
}

void session_tally_abandon(SessionTally *tally)
{
    if (!tally)
        return;
    std::lock_guard<std::mutex> lock(tally->mutex);
    for (KLOT__Session *s : tally->sessions) {
        pthread_mutex_lock(&s->gate);
        s->log_off = true;
        s->device_off = true;
        pthread_mutex_unlock(&s->gate);
    }
}

bool session_device_enter(KLOT__Session *s)
{
    if (!s)
        return true;
    pthread_mutex_lock(&s->gate);
    if (!s->device_off)
        return true;
    pthread_mutex_unlock(&s->gate);
    return false;
}

void session_device_leave(KLOT__Session *s)
{
    if (s)
        pthread_mutex_unlock(&s->gate);
}

bool session_release(KLOT__Session *s, SessionTally *tally, uint64_t place)
{
    if (!s)
        return false;
    KLOT__log_writef(s->log, 4, "[session] [%s] destroying session", s->display);
    if (s->host) {
        detach(s); /* (its client type leaves the device) */
        bool held = klot::hosted_release(s->host, tally, place);
        drop(s);
        return held;
    }
    /* Stopped first (nothing more is queued), then detached (nothing
     * queued runs, no callback is called). */
    bool started = ask_stop(s);
    detach(s);
    if (!started) {
        delete_unstarted(s);
        return false;
    }
    if (tally) {
        /* (the thread gives all back when it ends; the watchdog the place
         * under the cap a second after the stop began) */
        std::lock_guard<std::mutex> lock(*s->state_mutex);
        if (!s->thread_done) {
            tally->holders.fetch_add(1, std::memory_order_relaxed);
            if (!s->watch_over)
                tally->live.fetch_add(1, std::memory_order_acq_rel);
            tally->running.fetch_add(1, std::memory_order_acq_rel);
            s->tally = tally;
            s->counted = !s->watch_over;
            std::lock_guard<std::mutex> tally_lock(tally->mutex);
            tally->sessions.push_back(s);
        }
    }
    /* No time for its stop without a watchdog: halted at once. */
    if (!s->watched && !start_watchdog(s))
        halt(s);
    drop(s);
    return false;
}

bool session_in_process(KLOT__Session *s)
{
    return !s->host;
}

void session_stop(KLOT__Session *s, void (*stopped)(void *user), void *user)
{
    if (s->host) {
        klot::hosted_stop(s->host, stopped, user);
        return;
    }
    pthread_mutex_lock(&s->gate);
    s->stopped = stopped;
    s->stopped_user = user;
    pthread_mutex_unlock(&s->gate);
    if (!ask_stop(s)) {
        tell_stopped(s);
    } else if (!s->watched && !start_watchdog(s)) {
        halt(s);
        tell_stopped(s);
    }
}

} // namespace klot
