/*
 * klot_session.cc - one control connection's interpreter, loop and thread.
 *
 * The interpreter allocates through a counting allocator with a cap, runs
 * in a sandbox, and reaches luv through this file's own callback runner.
 * Every Lua call made from C here is protected: a Lua error never unwinds
 * through a frame of this file that owns something. A script that does not
 * return when the session is being deleted is ended by a count hook that
 * raises "session stopped" at every instruction.
 */
#include "klot_session.h"

#include <lua.hpp>
#include <luv/luv.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kc_list.h"
#include "kc_netstatus.h"
#include "klot_limits.h"
#include "klot_script.h"
#include "klot_session_internal.h"
#include "klot_status.h"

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
    size_t memory_used;
    size_t memory_cap;
    std::atomic<size_t> pending_inbound;
    std::mutex *state_mutex;
    std::condition_variable *state_changed;
    bool reached_stop;
    bool thread_done;
};

namespace {

const char k_on_script_error[] =
    "local tostring, traceback = tostring, debug.traceback\n"
    "function on_script_error(emsg)\n"
    "  klot.log.error('script error: ' .. tostring(emsg))\n"
    "  klot.log.error(traceback())\n"
    "end\n";

void *session_alloc(void *ud, void *block, size_t old_size, size_t new_size)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(ud);
    if (!block)
        old_size = 0;
    if (new_size == 0) {
        free(block);
        s->memory_used -= old_size;
        return nullptr;
    }
    if (new_size > old_size && s->memory_used - old_size + new_size > s->memory_cap)
        return nullptr;
    void *grown = realloc(block, new_size);
    if (!grown)
        return nullptr;
    s->memory_used = s->memory_used - old_size + new_size;
    return grown;
}

KLOT__Session *session_of(lua_State *L)
{
    return static_cast<KLOT__Session *>(KLOT__script_get_registry(L, "klot_session"));
}

void report_failure(KLOT__Session *s)
{
    pthread_mutex_lock(&s->mutex);
    KLOT__SessionFailureCallback cb = s->failure;
    void *user = s->failure_user;
    pthread_mutex_unlock(&s->mutex);
    if (cb)
        cb(s, user);
}

/* luv's callback runner: an error goes through on_script_error to the
 * failure callback instead of ending the process. */
int luv_runner(lua_State *L, int nargs, int nresults, int)
{
    KLOT__Session *s = session_of(L);
    int base = lua_gettop(L) - nargs - 1;
    if (s && KLOT__session_lua_pcall(s, nargs, nresults))
        return nresults == LUA_MULTRET ? lua_gettop(L) - base : nresults;
    if (!s)
        lua_settop(L, base);
    return -LUA_ERRRUN;
}

void stop_hook(lua_State *L, lua_Debug *)
{
    luaL_error(L, "session stopped");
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
    return 0;
}

/* ---- work on the session thread ---- */

void run_posted(uv_async_t *async)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(async->data);
    for (;;) {
        pthread_mutex_lock(&s->mutex);
        Posted *p = static_cast<Posted *>(KC__list_shift(&s->posted));
        pthread_mutex_unlock(&s->mutex);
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

struct ScriptRun {
    KLOT__Script *script;
    KLOT__ScriptCompletion completion;
    void *user;
};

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
        KLOT__log_writef(s->log, 4, "[session] [%s] pre-loading lua module %s", s->display,
                         script->module);
    else
        KLOT__log_writef(s->log, 4, "[session] [%s] executing lua script", s->display);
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
    run->completion(s, status, text, run->user);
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

void on_stop(uv_async_t *async)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(async->data);
    mark(s, &KLOT__Session::reached_stop);
    uv_stop(s->loop);
    if (!s->shutdown_done)
        run_shutdown_handlers(s);
    pthread_mutex_lock(&s->mutex);
    s->post_open = false;
    pthread_mutex_unlock(&s->mutex);
    uv_close(reinterpret_cast<uv_handle_t *>(&s->stop_async), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&s->post_async), nullptr);
    s->stop_open = false;
}

void *session_thread(void *arg)
{
    KLOT__Session *s = static_cast<KLOT__Session *>(arg);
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
        KLOT__log_writef(s->log, 2, "[session] [%s] loop ended by itself", s->display);
        report_failure(s);
    }
    if (!s->shutdown_done)
        run_shutdown_handlers(s);
    mark(s, &KLOT__Session::thread_done);
    return nullptr;
}

/* Waits up to 500 ms for the flag; false when it did not come. */
bool wait_flag(KLOT__Session *s, bool KLOT__Session::*flag)
{
    std::unique_lock<std::mutex> lock(*s->state_mutex);
    return s->state_changed->wait_for(lock, std::chrono::milliseconds(500),
                                      [&] { return s->*flag; });
}

void discard_posted(KLOT__Session *s)
{
    while (Posted *p = static_cast<Posted *>(KC__list_shift(&s->posted))) {
        if (p->discard)
            p->discard(p->user);
        KC__allocator_free(s->allocator, p);
    }
}

} // namespace

namespace klot {

size_t session_pending_inbound(KLOT__Session *s)
{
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
    if (!s->state_mutex || !s->state_changed) {
        delete s->state_mutex;
        delete s->state_changed;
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
    s->memory_cap = klot::limits().script_memory.load();
    s->L = lua_newstate(session_alloc, s);
    int status = 0;
    if (!s->L) {
        status = KC__STATUS_OUT_OF_MEMORY;
    } else {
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
            }
        }
        lua_settop(s->L, 0);
    }
    if (status != 0) {
        if (s->L)
            lua_close(s->L);
        pthread_mutex_destroy(&s->mutex);
        delete s->state_mutex;
        delete s->state_changed;
        KC__allocator_free(allocator, s);
        return status;
    }
    KLOT__log_writef(s->log, 4, "[session] [%s] created: %p (%p)", s->display,
                     static_cast<void *>(s), static_cast<void *>(s->loop));
    *out = s;
    return 0;
}

int KLOT__session_set_failure_callback(KLOT__Session *s, KLOT__SessionFailureCallback cb, void *user)
{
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
    int r = pthread_create(&s->thread, nullptr, session_thread, s);
    if (r != 0) {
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
    return post(s, work, user, nullptr);
}

int KLOT__session_run_script(KLOT__Session *s, KLOT__Script *script,
                             KLOT__ScriptCompletion completion, void *user)
{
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
    pthread_mutex_lock(&s->mutex);
    KLOT__SessionMessageCallback cb = s->message;
    void *user = s->message_user;
    pthread_mutex_unlock(&s->mutex);
    if (!cb) {
        KLOT__session_message_delete(m);
        return KLOT__SESSION_STATUS_PRECONDITION_NOT_MET;
    }
    cb(s, m, user);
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
    if (s->client_type && s->device)
        KLOT__device_notify_client_type(s->device, s->client_type, false);
    KC__allocator_free(s->allocator, s->client_type);
    s->client_type = copy;
    if (copy && s->device)
        KLOT__device_notify_client_type(s->device, copy, true);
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
    if (s->client_type) {
        if (s->device)
            KLOT__device_notify_client_type(s->device, s->client_type, false);
        KC__allocator_free(s->allocator, s->client_type);
        s->client_type = nullptr;
    }
    pthread_mutex_lock(&s->mutex);
    bool was_running = s->running;
    s->running = false;
    if (was_running) {
        s->stop_requested = true;
        uv_async_send(&s->stop_async);
    }
    pthread_mutex_unlock(&s->mutex);
    if (s->thread_started) {
        /* A script that does not return is stopped at its next instruction,
         * and at every one after, until it has unwound. */
        bool hooked = false;
        if (!wait_flag(s, &KLOT__Session::reached_stop)) {
            lua_sethook(s->L, stop_hook, LUA_MASKCOUNT, 1);
            hooked = true;
        }
        if (!wait_flag(s, &KLOT__Session::thread_done) && !hooked)
            lua_sethook(s->L, stop_hook, LUA_MASKCOUNT, 1);
        pthread_join(s->thread, nullptr);
        lua_sethook(s->L, nullptr, 0, 0);
    }
    if (s->post_open || s->stop_open) {
        /* Never started (or the thread never reached its stop): the session's
         * own handles close before the interpreter closes the loop. */
        if (s->post_open && !uv_is_closing(reinterpret_cast<uv_handle_t *>(&s->post_async)))
            uv_close(reinterpret_cast<uv_handle_t *>(&s->post_async), nullptr);
        if (s->stop_open && !uv_is_closing(reinterpret_cast<uv_handle_t *>(&s->stop_async)))
            uv_close(reinterpret_cast<uv_handle_t *>(&s->stop_async), nullptr);
        s->post_open = s->stop_open = false;
        if (!s->thread_started)
            uv_run(s->loop, UV_RUN_NOWAIT);
    }
    discard_posted(s);
    lua_close(s->L);
    pthread_mutex_destroy(&s->mutex);
    delete s->state_mutex;
    delete s->state_changed;
    KC__allocator_free(s->allocator, s);
}

} // extern "C"
