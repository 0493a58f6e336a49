/*
 * klot_sandbox.cc - what a script from the network may reach. Scripts come
 * from any peer on the LAN, so the interpreter loses the ways to files,
 * processes, threads, the environment and native code: the base library's
 * file loaders and binary chunks, the package paths and C loaders, most of
 * os and debug, and the parts of the event-loop binding that touch files,
 * pipes, terminals, signals, processes and threads. The two lists below
 * name every function of the binding; a name in neither is a new one that
 * must be judged before it reaches scripts.
 *
 * Nothing can bring a removed function back: require gives the sandbox's
 * own (trimmed) table for every module name the interpreter was built
 * with and runs only the preloaded chunks scripts were given; the
 * binding's opener is not kept anywhere a script can reach; the metatables
 * of strings and of the host's userdata (handles, requests, buffers,
 * streams) are hidden, so neither a method table nor a __gc can be taken
 * out of one; scripts cannot give their own tables a __gc (a finalizer runs
 * with the hooks off, out of reach of the stop); collectgarbage keeps only
 * the options that cannot upset the collector.
 *
 * Once a session is halted (a count hook raising "session stopped" at
 * every instruction), nothing may keep its thread: no message handler runs
 * for the halt's error (the interpreter runs it inside the hook, with the
 * hooks off), every C call that loops over script data charges a budget
 * that ends it at the halt or after its steps or time (the pattern
 * functions, klot_pattern.cc; the table functions, klot_table.cc), and
 * nothing waits in the kernel or on another host: no blocking mode for
 * streams, names resolved only by the session's own resolver
 * (klot_resolver.cc: on the loop, bounded in time, abandoned at the
 * close), no nested run of the loop (which would wait for events with
 * nothing to wake it after the stop).
 * string.rep of nothing any number of times is nothing at once.
 *
 * Sockets: a script binds only ports that are none of the box's own
 * services' (box_ports.h), whether that service runs at the time or not,
 * and never with reuseaddr or reuseport, so it can neither take a
 * service's port nor share one the box holds (its unicast datagrams would
 * go to the script). Both roads to a bind are wrapped: the binding's
 * tcp_bind and udp_bind and the handles' bind methods.
 */
#include <lua.hpp>
#include <string.h>

#include <initializer_list>

#include "box_ports.h"
#include "klot_discovery.h"
#include "klot_script.h"

static_assert(KLOT__DISCOVERY_PORT == BOX_PORT_ENDPOINT_DISCOVERY,
              "the endpoint's discovery port is one of the box's own");

namespace klot {

const char *const k_luv_kept[] = {
    "accept", "async_send", "available_parallelism", "backend_fd", "backend_timeout", "cancel",
    "check_start", "check_stop", "close", "cpu_info", "cwd", "exepath", "fileno",
    "get_constrained_memory", "get_free_memory", "get_process_title", "get_total_memory",
    "getaddrinfo", "getgid", "getpid", "getrusage", "gettimeofday", "getuid",
    "handle_get_type", "has_ref", "hrtime", "idle_start", "idle_stop", "if_indextoiid",
    "if_indextoname", "interface_addresses", "is_active", "is_closing", "is_readable",
    "is_writable", "listen", "loadavg", "loop_alive", "loop_configure", "loop_mode",
    "metrics_idle_time", "new_async", "new_check", "new_idle", "new_prepare", "new_tcp",
    "new_timer", "new_udp", "now", "os_gethostname", "os_getpid", "os_getppid", "os_getpriority",
    "os_uname", "prepare_start", "prepare_stop", "print_active_handles", "print_all_handles",
    "random", "read_start", "read_start_noalloc", "read_stop", "recv_buffer_size", "ref", "req_get_type",
    "resident_set_memory", "run", "send_buffer_size", "shutdown", "stop",
    "stream_get_write_queue_size", "tcp_bind", "tcp_close_reset",
    "tcp_connect", "tcp_getpeername", "tcp_getsockname", "tcp_keepalive", "tcp_nodelay",
    "tcp_simultaneous_accepts", "tcp_write_queue_size", "timer_again", "timer_get_due_in",
    "timer_get_repeat", "timer_set_repeat", "timer_start", "timer_stop", "translate_sys_error",
    "try_write2", "try_write", "udp_bind", "udp_connect", "udp_get_send_queue_count",
    "udp_get_send_queue_size", "udp_getpeername", "udp_getsockname", "udp_recv_start", "udp_recv_start_noalloc",
    "udp_recv_stop", "udp_send", "udp_set_broadcast", "udp_set_membership",
    "udp_set_multicast_interface", "udp_set_multicast_loop", "udp_set_multicast_ttl",
    "udp_set_source_membership", "udp_set_ttl", "udp_try_send", "unref", "update_time", "uptime",
    "version", "version_string", "write2", "write", "constants", "_loop", nullptr};

const char *const k_luv_removed[] = {
    "chdir", "disable_stdio_inheritance", "fs_access", "fs_chmod", "fs_chown", "fs_close",
    "fs_closedir", "fs_copyfile", "fs_event_getpath", "fs_event_start", "fs_event_stop",
    "fs_fchmod", "fs_fchown", "fs_fdatasync", "fs_fstat", "fs_fsync", "fs_ftruncate", "fs_futime",
    "fs_lchown", "fs_link", "fs_lstat", "fs_lutime", "fs_mkdir", "fs_mkdtemp", "fs_mkstemp",
    "fs_open", "fs_opendir", "fs_poll_getpath", "fs_poll_start", "fs_poll_stop", "fs_read",
    "fs_readdir", "fs_readlink", "fs_realpath", "fs_rename", "fs_rmdir", "fs_scandir",
    "fs_scandir_next", "fs_sendfile", "fs_stat", "fs_statfs", "fs_symlink", "fs_unlink",
    "fs_utime", "fs_write", "getnameinfo", "guess_handle", "kill", "loop_close", "new_fs_event", "new_fs_poll",
    "new_pipe", "new_poll", "new_signal", "new_socket_poll", "new_thread", "new_tty", "new_work",
    "os_environ", "os_get_passwd", "os_getenv", "os_homedir", "os_setenv", "os_setpriority",
    "os_tmpdir", "os_unsetenv", "pipe", "pipe_bind", "pipe_chmod", "pipe_connect",
    "pipe_getpeername", "pipe_getsockname", "pipe_open", "pipe_pending_count",
    "pipe_pending_instances", "pipe_pending_type", "poll_start", "poll_stop", "process_get_pid",
    "process_kill", "queue_work", "set_process_title", "setgid", "setuid", "signal_start",
    "signal_start_oneshot", "signal_stop", "sleep", "socketpair", "spawn", "stream_set_blocking",
    "tcp_open",
    "thread_equal", "thread_join", "thread_self", "tty_get_vterm_state", "tty_get_winsize",
    "tty_reset_mode", "tty_set_mode", "tty_set_vterm_state", "udp_open", "walk", nullptr};

} // namespace klot

namespace {

void clear_fields(lua_State *L, const char *const *names)
{
    for (; *names; names++) {
        lua_pushnil(L);
        lua_setfield(L, -2, *names);
    }
}

/* load(chunk [, name [, mode [, env]]]) with the mode fixed to text. */
int text_load(lua_State *L)
{
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    if (top >= 2)
        lua_pushvalue(L, 2);
    else
        lua_pushnil(L);
    lua_pushliteral(L, "t");
    int args = 3;
    if (top >= 4) {
        lua_pushvalue(L, 4);
        args = 4;
    }
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L) - top;
}

/* ---- require ---- */

const char k_modules_key[] = "klot_sandbox_modules";

/* require(name): a module of the sandbox gives its own table; else what
 * package.loaded holds, else a chunk of package.preload (run once, as the
 * interpreter's require would); nothing else loads. */
int sandbox_require(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    lua_settop(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, k_modules_key);
    if (lua_istable(L, 2) && lua_getfield(L, 2, name) != LUA_TNIL)
        return 1;
    lua_settop(L, 1);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE); /* 2 */
    if (lua_getfield(L, 2, name) != LUA_TNIL && lua_toboolean(L, -1))
        return 1;
    lua_settop(L, 2);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE); /* 3 */
    if (lua_getfield(L, 3, name) != LUA_TFUNCTION)
        return luaL_error(L, "module '%s' not found", name);
    lua_pushvalue(L, 1);
    lua_pushliteral(L, ":preload:");
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1))
        lua_setfield(L, 2, name);
    else
        lua_pop(L, 1);
    if (lua_getfield(L, 2, name) == LUA_TNIL) {
        lua_pushboolean(L, 1);
        lua_pushvalue(L, -1);
        lua_setfield(L, 2, name);
    }
    return 1;
}

/* ---- collectgarbage ---- */

int sandbox_collectgarbage(lua_State *L)
{
    static const char *const allowed[] = {"collect", "count", "step", "isrunning", nullptr};
    const char *option = luaL_optstring(L, 1, "collect");
    bool ok = false;
    for (const char *const *a = allowed; *a; a++)
        ok = ok || strcmp(option, *a) == 0;
    if (!ok)
        return luaL_error(L, "collectgarbage option '%s' is not available", option);
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, top, LUA_MULTRET);
    return lua_gettop(L);
}

/* ---- long C calls ---- */

/* Calls the wrapped function (upvalue 1) with the arguments. */
int call_wrapped(lua_State *L)
{
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, top, LUA_MULTRET);
    return lua_gettop(L);
}

/* string.rep(s, n [, sep]): nothing repeated is nothing, at once. */
int sandbox_rep(lua_State *L)
{
    size_t length = 0, separator = 0;
    luaL_checklstring(L, 1, &length);
    luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &separator);
    if (length == 0 && separator == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    return call_wrapped(L);
}

void wrap_field(lua_State *L, const char *name, lua_CFunction wrapper)
{
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, -2, name);
}

/* ---- binding ports ---- */

/* The binding's way of saying a call failed: nil, "NAME: text", "NAME". */
int bind_refused(lua_State *L, const char *name, const char *text)
{
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", name, text);
    lua_pushstring(L, name);
    return 3;
}

/* tcp_bind and udp_bind, and the handles' bind: (handle, host, port
 * [, flags]). The wrapped function (upvalue 1) gets the host and port as
 * checked here and a flags table of its own that keeps only ipv6only (read
 * once, raw: nothing of the script's answers again after the check). */
int sandbox_bind(lua_State *L)
{
    luaL_checkany(L, 1);
    luaL_checkstring(L, 2);
    lua_Integer port = luaL_checkinteger(L, 3);
    /* (the binding would cut the number to 16 bits) */
    if (port < 0 || port > 65535)
        return bind_refused(L, "EINVAL", "port out of range");
    if (box_port_reserved(port))
        return bind_refused(L, "EACCES", "the port is one of the box's own services'");
    lua_pushinteger(L, port);
    lua_replace(L, 3);
    if (lua_type(L, 4) != LUA_TTABLE)
        return call_wrapped(L); /* (no flags; the binding judges anything else) */
    for (const char *sharing : {"reuseaddr", "reuseport"}) {
        lua_pushstring(L, sharing);
        bool wanted = lua_rawget(L, 4) != LUA_TNIL && lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (wanted)
            return bind_refused(L, "EACCES", "scripts cannot share a port");
    }
    lua_pushliteral(L, "ipv6only");
    bool ipv6only = lua_rawget(L, 4) != LUA_TNIL && lua_toboolean(L, -1);
    lua_settop(L, 3);
    lua_createtable(L, 0, 1);
    lua_pushboolean(L, ipv6only);
    lua_setfield(L, -2, "ipv6only");
    return call_wrapped(L);
}

/* The field's function, wrapped; nothing when there is none. */
void wrap_function(lua_State *L, const char *name, lua_CFunction wrapper)
{
    if (lua_getfield(L, -1, name) == LUA_TFUNCTION) {
        lua_pushcclosure(L, wrapper, 1);
        lua_setfield(L, -2, name);
    } else {
        lua_pop(L, 1);
    }
}

/* ---- message handlers ---- */

/* Upvalue 1: the script's message handler. Not run once halted: the error
 * object goes on as it is. */
int guarded_handler(lua_State *L)
{
    if (klot::halted(L)) {
        lua_settop(L, 1);
        return 1;
    }
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, top, 1);
    return 1;
}

int call_results(lua_State *L, int, lua_KContext)
{
    return lua_gettop(L);
}

/* Calls the wrapped function (upvalue 1) so that a yield inside it still
 * reaches the coroutine's resume. */
int call_wrapped_yieldable(lua_State *L)
{
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_callk(L, top, LUA_MULTRET, 0, call_results);
    return call_results(L, LUA_OK, 0);
}

/* xpcall(f, handler, ...) with the handler guarded. */
int sandbox_xpcall(lua_State *L)
{
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guarded_handler, 1);
    lua_replace(L, 2);
    return call_wrapped_yieldable(L);
}

/* ---- calls that would wait in the kernel ---- */

int refused_run(lua_State *L)
{
    return luaL_error(L, "uv.run is not available to scripts (the session runs the loop)");
}

/* ---- metatables ---- */

/* setmetatable(t, mt) without __gc: the interpreter runs finalizers with
 * its hooks off, so a finalizer that does not return could never be
 * stopped. */
int sandbox_setmetatable(lua_State *L)
{
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL)
            return luaL_error(L, "__gc metamethods are not available to scripts");
        lua_pop(L, 1);
    }
    return call_wrapped(L);
}

void hide_metatable(lua_State *L)
{
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
}

/* The string metatable and every named metatable of the registry (those
 * the host's userdata types made with luaL_newmetatable). */
void hide_metatables(lua_State *L)
{
    lua_pushliteral(L, "");
    if (lua_getmetatable(L, -1)) {
        hide_metatable(L);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX)) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_istable(L, -1)) {
            if (lua_getfield(L, -1, "__name") == LUA_TSTRING) {
                lua_pop(L, 1);
                hide_metatable(L);
            } else {
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
}

void keep_only(lua_State *L, const char *table, const char *const *kept)
{
    if (lua_getglobal(L, table) != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    lua_newtable(L);
    for (const char *const *k = kept; *k; k++) {
        lua_getfield(L, -2, *k);
        lua_setfield(L, -2, *k);
    }
    lua_setglobal(L, table);
    lua_pop(L, 1);
}

} // namespace

namespace klot {

void guard_message_handler(lua_State *L)
{
    lua_pushcclosure(L, guarded_handler, 1);
}

void script_sandbox(lua_State *L)
{
    lua_pushglobaltable(L);
    const char *const base[] = {"dofile", "loadfile", nullptr};
    clear_fields(L, base);
    lua_getfield(L, -1, "load");
    lua_pushcclosure(L, text_load, 1);
    lua_setfield(L, -2, "load");
    lua_pushcfunction(L, sandbox_require);
    lua_setfield(L, -2, "require");
    wrap_field(L, "collectgarbage", sandbox_collectgarbage);
    wrap_field(L, "setmetatable", sandbox_setmetatable);
    wrap_field(L, "xpcall", sandbox_xpcall);
    lua_pop(L, 1);

    if (lua_getglobal(L, "package") == LUA_TTABLE) {
        const char *const package[] = {"loadlib", "searchpath", "path", "cpath", nullptr};
        clear_fields(L, package);
        /* Only the preload searcher stays (require itself searches
         * nothing: changing the list changes nothing). */
        lua_getfield(L, -1, "searchers");
        if (lua_istable(L, -1)) {
            lua_rawgeti(L, -1, 1);
            lua_newtable(L);
            lua_insert(L, -2);
            lua_rawseti(L, -2, 1);
            lua_setfield(L, -3, "searchers");
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    /* The binding is open: its opener goes (a fresh opening would bring
     * back everything trimmed below). */
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    const char *const preload[] = {"luv", nullptr};
    clear_fields(L, preload);
    lua_pop(L, 1);

    if (lua_getglobal(L, "string") == LUA_TTABLE) {
        pattern_install(L);
        wrap_field(L, "rep", sandbox_rep);
    }
    lua_pop(L, 1);
    if (lua_getglobal(L, "table") == LUA_TTABLE) {
        table_install(L);
    }
    lua_pop(L, 1);

    const char *const os_kept[] = {"clock", "date", "difftime", "time", nullptr};
    keep_only(L, "os", os_kept);
    const char *const debug_kept[] = {"traceback", nullptr};
    keep_only(L, "debug", debug_kept);
    lua_pushnil(L);
    lua_setglobal(L, "io");
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    const char *const loaded[] = {"io", nullptr};
    clear_fields(L, loaded);
    /* The loaded os and debug are the trimmed ones. */
    lua_getglobal(L, "os");
    lua_setfield(L, -2, "os");
    lua_getglobal(L, "debug");
    lua_setfield(L, -2, "debug");

    if (lua_getfield(L, -1, "luv") == LUA_TTABLE) {
        clear_fields(L, k_luv_removed);
        wrap_function(L, "tcp_bind", sandbox_bind);
        wrap_function(L, "udp_bind", sandbox_bind);
        handle_budget_install(L);
        resolver_install(L);
        lua_pushcfunction(L, refused_run);
        lua_setfield(L, -2, "run");
    }
    lua_pop(L, 1);
    /* What require gives for the modules the interpreter was built with:
     * the loaded tables as trimmed here, out of the scripts' reach. */
    lua_newtable(L);
    lua_pushnil(L);
    while (lua_next(L, -3)) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_settable(L, -4);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, k_modules_key);
    lua_pop(L, 1);

    /* The handles' own open methods go, their bind is the checked one. */
    const char *const handle_types[] = {"uv_tcp", "uv_udp", nullptr};
    for (const char *const *t = handle_types; *t; t++) {
        if (luaL_getmetatable(L, *t) == LUA_TTABLE && lua_getfield(L, -1, "__index") == LUA_TTABLE) {
            lua_pushnil(L);
            lua_setfield(L, -2, "open");
            wrap_function(L, "bind", sandbox_bind);
        }
        lua_settop(L, 0);
    }
    hide_metatables(L);
}

} // namespace klot
