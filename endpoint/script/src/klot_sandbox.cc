/*
 * klot_sandbox.cc - what a script from the network may reach. Scripts come
 * from any peer on the LAN, so a script reaches only the C functions the
 * allowlist below names, each with the reason it is safe; every other one
 * (the base library's file loaders, the package's C loaders, most of os
 * and debug, the parts of the event-loop binding that touch files, pipes,
 * terminals, signals, processes and threads, and whatever a newer release
 * adds) is taken away when the session is made, wherever a script could
 * find it: its globals, the tables under them, and the metatables and
 * methods of every kind of userdata.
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
 * string.rep of nothing any number of times is nothing at once. Should a
 * road to a wait in the kernel be missed all the same, the halt wakes the
 * session thread out of it (klot_wake.cc).
 *
 * Sockets: a script binds only ports that are none of the box's own
 * services' (box_ports.h), whether that service runs at the time or not,
 * and never a UDP port other than 0 with reuseaddr or reuseport, so it can
 * neither take a service's port nor share one the box holds (its unicast
 * datagrams would go to the script). Both roads to a bind are wrapped: the
 * binding's tcp_bind and udp_bind and the handles' bind methods.
 *
 * Nor does a script reach the box itself: a connection, a datagram or a
 * UDP connect to loopback, the unspecified address or any address of the
 * box's own (in IPv6, v4-mapped and v4-compatible forms too) fails with
 * "EACCES: the address is the box's own", so the box's services (the
 * endpoint's own door among them, and what listens on loopback only) see
 * scripts only as the LAN sees them. The kernel says which addresses are
 * the box's: a datagram socket connected to the address takes it as its
 * own source address only when it is local. Every road to a peer is
 * wrapped: tcp_connect, udp_send, udp_try_send and udp_connect of the
 * binding and the handles' methods of the same names.
 *
 * Every socket a script makes books bounded kernel memory: whichever call
 * of the binding gave a TCP or UDP handle its socket (a bind, a connect,
 * a send, a listen, an accept, a receive, a membership, a family given at
 * the making), the socket's send and receive buffers are set to
 * k_script_socket_buffer before the script runs on; a script may lower
 * them but not raise them, and a listener queues at most
 * k_script_listen_backlog connections (klot_host_budget.h states what a
 * session's sockets then book at most).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <lua.hpp>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <deque>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include "box_ports.h"
#include "klot_host_budget.h"
#include "klot_discovery.h"
#include "klot_script.h"

static_assert(KLOT__DISCOVERY_PORT == BOX_PORT_ENDPOINT_DISCOVERY,
              "the endpoint's discovery port is one of the box's own");

namespace klot {

namespace {

/* The reasons, shared by the entries they fit. */
const char k_pure[] = "computes on its arguments alone";
const char k_budgeted[] = "its loop over script data charges a budget the halt ends";
const char k_scripted[] = "runs script code, which the halt's hook ends";
const char k_sandboxed[] = "the sandbox's own form: its checked bind (sandbox_bind below)";
const char k_reaching[] = "the sandbox's own form: refused for the box's own addresses (sandbox_reach below)";
const char k_own_data[] = "reads or changes the script's own data in the interpreter";
const char k_info[] = "reads a fact of the process or the host, without waiting";
const char k_handle[] = "reads or changes the state of the script's own handle";
const char k_new_handle[] = "makes a handle on the session's loop (no descriptor, or a socket the script binds only "
                            "through the checked bind)";
const char k_socket[] = "a non-blocking socket call on the script's own socket";
const char k_queued[] = "queued on the session's loop; answered through a callback, dropped at the close";
const char k_closes[] = "closes or frees what the script made; runs with the script's callbacks off";
const char k_host[] = "the host's own binding for scripts: answers from the session's own state";
const char k_plugin[] = "the device's plugin, called through the session's device guard";

} // namespace

/* Everything a script may call or trigger. A function missing here is
 * taken away when the session is made, so a function a newer binding
 * adds (a method, a module function) stays out until judged. Left out on
 * purpose, among others: files, pipes, terminals, processes, threads,
 * signals, the environment, the thread pool's work (uv.new_work,
 * uv.queue_work), blocking mode for streams (uv.stream_set_blocking and
 * the handles' set_blocking), opening a descriptor of the process as a
 * handle (tcp_open, udp_open, open), sleeping, walking the loop's handles,
 * and printing the loop's handles to the daemon's standard error. */
const Reachable k_script_allowlist[] = {
    /* the base library */
    {"assert", k_pure},
    {"collectgarbage", "only the options that cannot upset the collector"},
    {"error", k_pure},
    {"getmetatable", "answers the hidden metatables with false"},
    {"ipairs", k_pure},
    {"ipairs()", k_pure},
    {"load", "text chunks only"},
    {"next", k_pure},
    {"pairs", k_pure},
    {"pairs()", k_pure},
    {"pcall", k_scripted},
    {"print", "a line on the daemon's standard output (a wait there is the halt's to end)"},
    {"rawequal", k_pure},
    {"rawget", k_own_data},
    {"rawlen", k_pure},
    {"rawset", k_own_data},
    {"require", "the sandbox's own tables and the preloaded chunks only"},
    {"select", k_pure},
    {"setmetatable", "no __gc for script tables"},
    {"tonumber", k_pure},
    {"tostring", k_scripted},
    {"type", k_pure},
    {"xpcall", "its message handler is not run once halted"},
    {"package.searchers.[1]", "looks in package.preload only"},
    {"coroutine.create", "the new coroutine checks the halt"},
    {"coroutine.isyieldable", k_pure},
    {"coroutine.resume", k_scripted},
    {"coroutine.running", k_pure},
    {"coroutine.status", k_pure},
    {"coroutine.wrap", "the new coroutine checks the halt"},
    {"coroutine.wrap()", k_scripted},
    {"coroutine.yield", k_pure},
    {"debug.traceback", k_pure},
    {"os.clock", k_info},
    {"os.date", k_pure},
    {"os.difftime", k_pure},
    {"os.time", k_pure},
    {"string.byte", k_pure},
    {"string.char", k_pure},
    {"string.dump", "bytes no load here takes (text chunks only)"},
    {"string.find", k_budgeted},
    {"string.format", k_pure},
    {"string.gmatch", k_budgeted},
    {"string.gmatch()", k_budgeted},
    {"string.gsub", k_budgeted},
    {"string.len", k_pure},
    {"string.lower", k_pure},
    {"string.match", k_budgeted},
    {"string.pack", k_pure},
    {"string.packsize", k_pure},
    {"string.rep", "nothing repeated is nothing at once; else bounded by the memory cap"},
    {"string.reverse", k_pure},
    {"string.sub", k_pure},
    {"string.unpack", k_pure},
    {"string.upper", k_pure},
    {"table.concat", k_budgeted},
    {"table.insert", k_budgeted},
    {"table.move", k_budgeted},
    {"table.pack", k_pure},
    {"table.remove", k_budgeted},
    {"table.sort", k_budgeted},
    {"table.unpack", k_budgeted},
    {"utf8.char", k_pure},
    {"utf8.codepoint", k_pure},
    {"utf8.codes", k_pure},
    {"utf8.codes()", k_pure},
    {"utf8.len", k_pure},
    {"utf8.offset", k_pure},
    {"math.abs", k_pure},
    {"math.acos", k_pure},
    {"math.asin", k_pure},
    {"math.atan", k_pure},
    {"math.atan2", k_pure},
    {"math.ceil", k_pure},
    {"math.cos", k_pure},
    {"math.cosh", k_pure},
    {"math.deg", k_pure},
    {"math.exp", k_pure},
    {"math.floor", k_pure},
    {"math.fmod", k_pure},
    {"math.frexp", k_pure},
    {"math.ldexp", k_pure},
    {"math.log", k_pure},
    {"math.log10", k_pure},
    {"math.max", k_pure},
    {"math.min", k_pure},
    {"math.modf", k_pure},
    {"math.pow", k_pure},
    {"math.rad", k_pure},
    {"math.random", k_pure},
    {"math.randomseed", k_pure},
    {"math.sin", k_pure},
    {"math.sinh", k_pure},
    {"math.sqrt", k_pure},
    {"math.tan", k_pure},
    {"math.tanh", k_pure},
    {"math.tointeger", k_pure},
    {"math.type", k_pure},
    {"math.ult", k_pure},

    /* the event-loop binding's module table */
    {"uv.accept", k_socket},
    {"uv.async_send", "wakes the session's own loop"},
    {"uv.available_parallelism", k_info},
    {"uv.backend_fd", k_info},
    {"uv.backend_timeout", k_info},
    {"uv.cancel", k_handle},
    {"uv.check_start", k_handle},
    {"uv.check_stop", k_handle},
    {"uv.close", k_closes},
    {"uv.cpu_info", k_info},
    {"uv.cwd", k_info},
    {"uv.exepath", k_info},
    {"uv.fileno", k_handle},
    {"uv.get_constrained_memory", k_info},
    {"uv.get_free_memory", k_info},
    {"uv.get_process_title", k_info},
    {"uv.get_total_memory", k_info},
    {"uv.getaddrinfo", "with a callback only, resolved without holding the session's close"},
    {"uv.getnameinfo", "with a callback only, resolved without holding the session's close"},
    {"uv.getgid", k_info},
    {"uv.getpid", k_info},
    {"uv.getrusage", k_info},
    {"uv.gettimeofday", k_info},
    {"uv.getuid", k_info},
    {"uv.handle_get_type", k_handle},
    {"uv.has_ref", k_handle},
    {"uv.hrtime", k_info},
    {"uv.idle_start", k_handle},
    {"uv.idle_stop", k_handle},
    {"uv.if_indextoiid", k_info},
    {"uv.if_indextoname", k_info},
    {"uv.interface_addresses", k_info},
    {"uv.is_active", k_handle},
    {"uv.is_closing", k_handle},
    {"uv.is_readable", k_handle},
    {"uv.is_writable", k_handle},
    {"uv.listen", k_socket},
    {"uv.loadavg", k_info},
    {"uv.loop_alive", k_info},
    {"uv.loop_configure", "only blocks SIGPROF in the loop's wait"},
    {"uv.loop_mode", k_info},
    {"uv.metrics_idle_time", k_info},
    {"uv.new_async", k_new_handle},
    {"uv.new_check", k_new_handle},
    {"uv.new_idle", k_new_handle},
    {"uv.new_prepare", k_new_handle},
    {"uv.new_tcp", k_new_handle},
    {"uv.new_timer", k_new_handle},
    {"uv.new_udp", k_new_handle},
    {"uv.now", k_info},
    {"uv.os_gethostname", k_info},
    {"uv.os_getpid", k_info},
    {"uv.os_getppid", k_info},
    {"uv.os_getpriority", k_info},
    {"uv.os_uname", k_info},
    {"uv.prepare_start", k_handle},
    {"uv.prepare_stop", k_handle},
    {"uv.random", "the kernel's random bytes; with a callback, a short job on the loop's pool"},
    {"uv.read_start", k_socket},
    {"uv.read_start_noalloc", k_socket},
    {"uv.read_stop", k_socket},
    {"uv.recv_buffer_size", k_socket},
    {"uv.ref", k_handle},
    {"uv.req_get_type", k_handle},
    {"uv.resident_set_memory", k_info},
    {"uv.run", "refuses (the session runs the loop)"},
    {"uv.send_buffer_size", k_socket},
    {"uv.shutdown", k_queued},
    {"uv.stop", "ends the session's loop: the connection's session ends"},
    {"uv.stream_get_write_queue_size", k_handle},
    {"uv.tcp_bind", k_sandboxed},
    {"uv.tcp_close_reset", k_closes},
    {"uv.tcp_connect", k_reaching},
    {"uv.tcp_getpeername", k_socket},
    {"uv.tcp_getsockname", k_socket},
    {"uv.tcp_keepalive", k_socket},
    {"uv.tcp_nodelay", k_socket},
    {"uv.tcp_simultaneous_accepts", k_socket},
    {"uv.tcp_write_queue_size", k_handle},
    {"uv.timer_again", k_handle},
    {"uv.timer_get_due_in", k_handle},
    {"uv.timer_get_repeat", k_handle},
    {"uv.timer_set_repeat", k_handle},
    {"uv.timer_start", k_handle},
    {"uv.timer_stop", k_handle},
    {"uv.translate_sys_error", k_pure},
    {"uv.try_write", k_socket},
    {"uv.try_write2", k_socket},
    {"uv.udp_bind", k_sandboxed},
    {"uv.udp_connect", k_reaching},
    {"uv.udp_get_send_queue_count", k_handle},
    {"uv.udp_get_send_queue_size", k_handle},
    {"uv.udp_getpeername", k_socket},
    {"uv.udp_getsockname", k_socket},
    {"uv.udp_recv_start", k_socket},
    {"uv.udp_recv_start_noalloc", k_socket},
    {"uv.udp_recv_stop", k_socket},
    {"uv.udp_send", k_reaching},
    {"uv.udp_set_broadcast", k_socket},
    {"uv.udp_set_membership", k_socket},
    {"uv.udp_set_multicast_interface", k_socket},
    {"uv.udp_set_multicast_loop", k_socket},
    {"uv.udp_set_multicast_ttl", k_socket},
    {"uv.udp_set_source_membership", k_socket},
    {"uv.udp_set_ttl", k_socket},
    {"uv.udp_try_send", k_reaching},
    {"uv.unref", k_handle},
    {"uv.update_time", k_info},
    {"uv.uptime", k_info},
    {"uv.version", k_info},
    {"uv.version_string", k_info},
    {"uv.write", k_queued},
    {"uv.write2", k_queued},
    {"uv_loop.meta.__gc", k_closes},

    /* every handle kind (uv_tcp, uv_udp, uv_timer, uv_idle, uv_check,
     * uv_prepare, uv_async) */
    {"handle.__gc", k_closes},
    {"handle.__tostring", k_pure},
    {"handle:close", k_closes},
    {"handle:fileno", k_handle},
    {"handle:get_type", k_handle},
    {"handle:has_ref", k_handle},
    {"handle:is_active", k_handle},
    {"handle:is_closing", k_handle},
    {"handle:recv_buffer_size", k_socket},
    {"handle:ref", k_handle},
    {"handle:send_buffer_size", k_socket},
    {"handle:unref", k_handle},
    {"uv_tcp:accept", k_socket},
    {"uv_tcp:bind", k_sandboxed},
    {"uv_tcp:close_reset", k_closes},
    {"uv_tcp:connect", k_reaching},
    {"uv_tcp:get_write_queue_size", k_handle},
    {"uv_tcp:getpeername", k_socket},
    {"uv_tcp:getsockname", k_socket},
    {"uv_tcp:is_readable", k_handle},
    {"uv_tcp:is_writable", k_handle},
    {"uv_tcp:keepalive", k_socket},
    {"uv_tcp:listen", k_socket},
    {"uv_tcp:nodelay", k_socket},
    {"uv_tcp:read_start", k_socket},
    {"uv_tcp:read_start_noalloc", k_socket},
    {"uv_tcp:read_stop", k_socket},
    {"uv_tcp:shutdown", k_queued},
    {"uv_tcp:simultaneous_accepts", k_socket},
    {"uv_tcp:try_write", k_socket},
    {"uv_tcp:try_write2", k_socket},
    {"uv_tcp:write", k_queued},
    {"uv_tcp:write2", k_queued},
    {"uv_tcp:write_queue_size", k_handle},
    {"uv_udp:bind", k_sandboxed},
    {"uv_udp:connect", k_reaching},
    {"uv_udp:get_send_queue_count", k_handle},
    {"uv_udp:get_send_queue_size", k_handle},
    {"uv_udp:getpeername", k_socket},
    {"uv_udp:getsockname", k_socket},
    {"uv_udp:recv_start", k_socket},
    {"uv_udp:recv_stop", k_socket},
    {"uv_udp:send", k_reaching},
    {"uv_udp:set_broadcast", k_socket},
    {"uv_udp:set_membership", k_socket},
    {"uv_udp:set_multicast_interface", k_socket},
    {"uv_udp:set_multicast_loop", k_socket},
    {"uv_udp:set_multicast_ttl", k_socket},
    {"uv_udp:set_source_membership", k_socket},
    {"uv_udp:set_ttl", k_socket},
    {"uv_udp:try_send", k_reaching},
    {"uv_timer:again", k_handle},
    {"uv_timer:get_due_in", k_handle},
    {"uv_timer:get_repeat", k_handle},
    {"uv_timer:set_repeat", k_handle},
    {"uv_timer:start", k_handle},
    {"uv_timer:stop", k_handle},
    {"uv_idle:start", k_handle},
    {"uv_idle:stop", k_handle},
    {"uv_check:start", k_handle},
    {"uv_check:stop", k_handle},
    {"uv_prepare:start", k_handle},
    {"uv_prepare:stop", k_handle},
    {"uv_async:send", "wakes the session's own loop"},
    /* requests */
    {"uv_req.__tostring", k_pure},
    {"uv_req:cancel", k_handle},
    {"uv_req:get_type", k_handle},

    /* the host's buffers ("<number>": each number type of the buffer) and
     * streams */
    {"buffer.__gc", k_closes},
    {"buffer.__len", k_own_data},
    {"buffer.__tostring", k_own_data},
    {"buffer.new", "a block of the interpreter's capped memory"},
    {"buffer.capacity", k_own_data},
    {"buffer.copy", k_own_data},
    {"buffer.ensure_capacity", "grows within the interpreter's capped memory"},
    {"buffer.length", k_own_data},
    {"buffer.position", k_own_data},
    {"buffer.get_string", k_own_data},
    {"buffer.set_string", k_own_data},
    {"buffer.read_string", k_own_data},
    {"buffer.write_string", k_own_data},
    {"buffer.to_string", k_own_data},
    {"buffer.transform_copy", k_own_data},
    {"buffer.get_<number>", k_own_data},
    {"buffer.get_<number>_array", k_own_data},
    {"buffer.set_<number>", k_own_data},
    {"buffer.set_<number>_array", k_own_data},
    {"buffer.read_<number>", k_own_data},
    {"buffer.read_<number>_array", k_own_data},
    {"buffer.write_<number>", k_own_data},
    {"buffer.write_<number>_array", k_own_data},
    {"stream.__gc", k_closes},
    {"stream.new", "a ring of the interpreter's capped memory"},
    {"stream.clear", k_own_data},
    {"stream.get_stats", k_own_data},
    {"stream.write", k_own_data},
    {"stream.write_chmap", k_own_data},

    /* the host's tables */
    {"klot.log.critical", "a line in the device's log"},
    {"klot.log.debug", "a line in the device's log"},
    {"klot.log.error", "a line in the device's log"},
    {"klot.log.info", "a line in the device's log"},
    {"klot.log.trace", "a line in the device's log"},
    {"klot.log.warning", "a line in the device's log"},
    {"klot.session.send_message", "queued to the session's own connection"},
    {"klot.session.set_client_type", k_host},
    {"klot.output.force_teardown", k_plugin},
    {"klot.output.get_local_time", k_plugin},
    {"klot.output.get_output_delay", k_plugin},
    {"klot.output.refresh_supported_formats", k_plugin},
    {"klot.output.send_message", k_plugin},
    {"klot.output.set_remote_time", k_plugin},
    {"klot.output.setup", k_plugin},
    {"klot.output.start", k_plugin},
    {"klot.output.stop", k_plugin},
    {"klot.output.teardown", k_plugin},
    {"klot.output (metatable).__gc", k_closes},
    {"klot.volume.increment_volume", k_plugin},
    {"klot.volume.set_mute", k_plugin},
    {"klot.volume.set_volume", k_plugin},
    {"klot.volume.toggle_mute", k_plugin},
    {"klot.volume (metatable).__gc", k_closes},
    {"klot.transport.update_artwork", k_plugin},
    {"klot.transport.update_status", k_plugin},
    {"klot.transport (metatable).__gc", k_closes},
    {"klot.source_selection.request_source", k_plugin},
    {"klot.source_selection.request_standby", k_plugin},
    {"klot.source_selection (metatable).__gc", k_closes},
    {nullptr, nullptr}};

namespace {

/* The kinds of handle a script can make: "handle" entries are theirs. */
const char *const k_handle_kinds[] = {"uv_tcp", "uv_udp", "uv_timer", "uv_idle", "uv_check", "uv_prepare",
                                      "uv_async"};
/* The number types of the buffer's get_, set_, read_ and write_ families. */
const char *const k_buffer_numbers[] = {
    "int8",      "uint8",      "int16_le",   "int16_be",   "uint16_le",   "uint16_be",   "int32_le",
    "int32_be",  "uint32_le",  "uint32_be",  "int64_le",   "int64_be",    "uint64_le",   "uint64_be",
    "intptr_le", "intptr_be",  "uintptr_le", "uintptr_be", "float32_le",  "float32_be",  "float64_le",
    "float64_be"};

const std::unordered_set<std::string> &allowlist()
{
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> out;
        for (const Reachable *r = k_script_allowlist; r->name; r++)
            out.insert(r->name);
        return out;
    }();
    return names;
}

} // namespace

bool script_may_reach(const char *name)
{
    const auto &listed = allowlist();
    const std::string n = name;
    if (listed.count(n))
        return true;
    for (const char *kind : k_handle_kinds) {
        const size_t length = strlen(kind);
        if (n.compare(0, length, kind) == 0 && (n[length] == ':' || n[length] == '.') &&
            listed.count("handle" + n.substr(length)))
            return true;
    }
    for (const char *family : {"buffer.get_", "buffer.set_", "buffer.read_", "buffer.write_"}) {
        const size_t length = strlen(family);
        if (n.compare(0, length, family) != 0)
            continue;
        for (const char *number : k_buffer_numbers) {
            const std::string rest = n.substr(length);
            const std::string kind = number;
            if (rest == kind || rest == kind + "_array")
                return listed.count(std::string(family) + "<number>" + rest.substr(kind.size())) > 0;
        }
    }
    return false;
}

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
 * checked here and a flags table of its own with the flags the binding
 * knows (read once, raw: nothing of the script's answers again after the
 * check). Sharing a port is refused only where it could share one: a UDP
 * bind to a port other than 0 (a TCP bind ignores the flags, and port 0
 * is a fresh port). */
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
    const bool udp = luaL_testudata(L, 1, "uv_udp") != nullptr;
    const char *const known[] = {"ipv6only", "reuseaddr", "reuseport"};
    bool wanted[3];
    for (int i = 0; i < 3; i++) {
        lua_pushstring(L, known[i]);
        wanted[i] = lua_rawget(L, 4) != LUA_TNIL && lua_toboolean(L, -1);
        lua_pop(L, 1);
    }
    if (udp && port != 0 && (wanted[1] || wanted[2]))
        return bind_refused(L, "EACCES", "scripts cannot share a port");
    lua_settop(L, 3);
    lua_createtable(L, 0, 3);
    for (int i = 0; i < 3; i++) {
        lua_pushboolean(L, wanted[i]);
        lua_setfield(L, -2, known[i]);
    }
    return call_wrapped(L);
}

/* ---- reaching peers ---- */

std::atomic<bool> reach_box_flag{false};

bool loopback_or_unspecified_v4(const unsigned char *a)
{
    return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

/* The kernel's answer: a datagram socket connected to the address takes
 * the address itself as its source only when it is one of the box's. -1
 * (errno set) when the socket cannot be made; an address with no route
 * is nobody's here. */
int local_by_kernel(const sockaddr *to, socklen_t length)
{
    int fd = socket(to->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int own = 0;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    if (connect(fd, to, length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&from), &from_length) == 0) {
        if (to->sa_family == AF_INET)
            own = memcmp(&reinterpret_cast<const sockaddr_in *>(to)->sin_addr,
                         &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, 4) == 0;
        else
            own = memcmp(&reinterpret_cast<const sockaddr_in6 *>(to)->sin6_addr,
                         &reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, 16) == 0;
    }
    close(fd);
    return own;
}

/* 1 when the address is the box itself (loopback, unspecified, one of its
 * own, in any IPv6 form of an IPv4 one), 0 when it is another host or a
 * group, -1 with errno when it cannot be told. */
int box_address(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET) {
        sockaddr_in v4 = reinterpret_cast<const sockaddr_in &>(a);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&v4.sin_addr);
        if (loopback_or_unspecified_v4(b))
            return 1;
        if (b[0] >= 224 && b[0] < 240)
            return 0; /* (a group, not an address of the box) */
        v4.sin_port = htons(9);
        return local_by_kernel(reinterpret_cast<const sockaddr *>(&v4), sizeof v4);
    }
    sockaddr_in6 v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    const unsigned char *b = v6.sin6_addr.s6_addr;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char zeros[12] = {};
    if (memcmp(b, mapped, 12) == 0 || memcmp(b, zeros, 12) == 0) {
        /* ::ffff:a.b.c.d reaches a.b.c.d; so may ::a.b.c.d (and :: and ::1
         * are the box) */
        if (memcmp(b, zeros, 12) == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1)
            return 1;
        sockaddr_storage v4{};
        auto *in = reinterpret_cast<sockaddr_in *>(&v4);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, b + 12, 4);
        return box_address(v4);
    }
    if (b[0] == 0xff)
        return 0;
    v6.sin6_port = htons(9);
    return local_by_kernel(reinterpret_cast<const sockaddr *>(&v6), sizeof v6);
}

/* The last answer on this thread, for a script that sends to one peer
 * over and over: kept for a second. */
struct ReachMemo {
    sockaddr_storage address{};
    int answer = 0;
    struct timespec at{};
};
thread_local ReachMemo reach_memo;

bool same_address(const sockaddr_storage &x, const sockaddr_storage &y)
{
    if (x.ss_family != y.ss_family)
        return false;
    if (x.ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in &>(x).sin_addr,
                      &reinterpret_cast<const sockaddr_in &>(y).sin_addr, 4) == 0;
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(x);
    const auto &b = reinterpret_cast<const sockaddr_in6 &>(y);
    return memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0 && a.sin6_scope_id == b.sin6_scope_id;
}

int box_address_remembered(const sockaddr_storage &a)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    ReachMemo &m = reach_memo;
    if (m.address.ss_family != AF_UNSPEC && same_address(m.address, a) && now.tv_sec - m.at.tv_sec < 1)
        return m.answer;
    int answer = box_address(a);
    if (answer >= 0) {
        m.address = a;
        m.answer = answer;
        m.at = now;
    }
    return answer;
}

/* The wrapped call (upvalue 1), unless the host at argument `at` is the
 * box itself. The host is read as the binding reads it (a string or a
 * number, an IPv4 then an IPv6 text); nil (a connected datagram socket)
 * and what the binding cannot read are left to the binding. */
int sandbox_reach(lua_State *L, int at)
{
    if (reach_box_flag.load(std::memory_order_relaxed) || !lua_isstring(L, at))
        return call_wrapped(L);
    const char *host = lua_tostring(L, at);
    sockaddr_storage a{};
    if (uv_ip4_addr(host, 0, reinterpret_cast<sockaddr_in *>(&a)) != 0 &&
        uv_ip6_addr(host, 0, reinterpret_cast<sockaddr_in6 *>(&a)) != 0)
        return call_wrapped(L);
    int own = box_address_remembered(a);
    if (own < 0) {
        /* (told nothing, reached nothing) */
        const int e = errno;
        return bind_refused(L, uv_err_name(uv_translate_sys_error(e)), strerror(e));
    }
    if (own)
        return bind_refused(L, "EACCES", "the address is the box's own");
    return call_wrapped(L);
}

/* connect and udp_connect: (handle, host, port ...). */
int sandbox_connect(lua_State *L)
{
    return sandbox_reach(L, 2);
}

/* udp_send and udp_try_send: (handle, data, host, port ...). */
int sandbox_send(lua_State *L)
{
    return sandbox_reach(L, 3);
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

/* ---- socket buffers ---- */

/* The TCP or UDP handle at the index, or null. */
uv_handle_t *socket_handle(lua_State *L, int index)
{
    void *p = luaL_testudata(L, index, "uv_tcp");
    if (!p)
        p = luaL_testudata(L, index, "uv_udp");
    return p ? *static_cast<uv_handle_t **>(p) : nullptr;
}

bool has_socket(uv_handle_t *h)
{
    uv_os_fd_t fd;
    return h && !uv_is_closing(h) && uv_fileno(h, &fd) == 0;
}

void bound_buffers(uv_handle_t *h)
{
    uv_os_fd_t fd;
    if (!h || uv_is_closing(h) || uv_fileno(h, &fd) != 0)
        return;
    const int size = klot::k_script_socket_buffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

/* Any call of the binding (upvalue 1) that may give a handle its socket:
 * the handles among its first two arguments that had none before and have
 * one after, and a handle it makes with one, get the bounded buffers. */
int sandbox_socket_call(lua_State *L)
{
    uv_handle_t *before[2] = {socket_handle(L, 1), socket_handle(L, 2)};
    bool had[2] = {has_socket(before[0]), has_socket(before[1])};
    int results = call_wrapped(L);
    for (int i = 0; i < 2; i++)
        if (before[i] && !had[i])
            bound_buffers(before[i]);
    if (results > 0) {
        uv_handle_t *made = socket_handle(L, 1);
        if (made && made != before[0] && made != before[1])
            bound_buffers(made);
    }
    return results;
}

/* send_buffer_size and recv_buffer_size: (handle [, size]); a size above
 * the bound is refused, a read or a lower size goes on. */
int sandbox_buffer_size(lua_State *L)
{
    if (lua_type(L, 2) == LUA_TNUMBER && lua_tonumber(L, 2) > klot::k_script_socket_buffer)
        return bind_refused(L, "EACCES", "a script's socket buffers are bounded");
    return call_wrapped(L);
}

/* listen: (handle, backlog, callback); the backlog at most the bound. */
int sandbox_listen(lua_State *L)
{
    if (lua_type(L, 2) == LUA_TNUMBER && lua_tonumber(L, 2) > klot::k_script_listen_backlog) {
        lua_pushinteger(L, klot::k_script_listen_backlog);
        lua_replace(L, 2);
    }
    return call_wrapped(L);
}

/* Every function of the table on the stack wrapped in sandbox_socket_call
 * (after the other wrappers, so it sees the socket each of them made). The
 * names are gathered in a table of the interpreter's own: a memory error
 * raised by the wrapping unwinds no frame that owns memory. */
void guard_socket_calls(lua_State *L)
{
    const int table = lua_gettop(L);
    lua_newtable(L);
    const int names = lua_gettop(L);
    lua_Integer count = 0;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_iscfunction(L, -1)) {
            lua_pushvalue(L, -2);
            lua_rawseti(L, names, ++count);
        }
        lua_pop(L, 1);
    }
    for (lua_Integer i = 1; i <= count; i++) {
        lua_rawgeti(L, names, i);
        lua_pushvalue(L, table);
        wrap_function(L, lua_tostring(L, -2), sandbox_socket_call);
        lua_pop(L, 2);
    }
    lua_settop(L, table);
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

/* ---- the allowlist's walk ---- */

/* Takes away every C function a script could reach that is not on the
 * allowlist: breadth first from the globals (so that each table is named
 * by its shortest way, uv and not package.loaded.luv), through every table
 * and the metatable of every table and userdata met, then the metatable
 * of every kind of userdata the registry names (a handle a script makes
 * later finds its methods trimmed). A metatable with a __name is named by
 * it: its fields "NAME.field", the fields of its __index table the methods
 * "NAME:field". */
class Trim {
public:
    explicit Trim(lua_State *L) : L_(L) {}
    ~Trim()
    {
        for (auto &[ref, name] : queue_)
            luaL_unref(L_, LUA_REGISTRYINDEX, ref);
    }
    void run()
    {
        lua_pushglobaltable(L_);
        enqueue(-1, "");
        lua_pop(L_, 1);
        drain();
        lua_pushnil(L_);
        while (lua_next(L_, LUA_REGISTRYINDEX)) {
            if (lua_type(L_, -2) == LUA_TSTRING && lua_istable(L_, -1))
                walk_if_named(-1);
            lua_pop(L_, 1);
        }
        drain();
    }

private:
    void enqueue(int index, const std::string &name)
    {
        if (seen_.count(lua_topointer(L_, index)))
            return;
        lua_pushvalue(L_, index);
        queue_.emplace_back(luaL_ref(L_, LUA_REGISTRYINDEX), name);
    }
    void drain()
    {
        while (!queue_.empty()) {
            auto [ref, name] = queue_.front();
            queue_.pop_front();
            lua_rawgeti(L_, LUA_REGISTRYINDEX, ref);
            luaL_unref(L_, LUA_REGISTRYINDEX, ref);
            if (seen_.insert(lua_topointer(L_, -1)).second) {
                fields(-1, name, ".");
                metatable_of(-1, name.empty() ? "_G" : name);
            }
            lua_pop(L_, 1);
        }
    }
    static std::string key_text(lua_State *L, int index)
    {
        if (lua_type(L, index) == LUA_TSTRING)
            return lua_tostring(L, index);
        if (lua_type(L, index) == LUA_TNUMBER) {
            lua_pushvalue(L, index);
            std::string text = std::string("[") + lua_tostring(L, -1) + "]";
            lua_pop(L, 1);
            return text;
        }
        return std::string("[") + luaL_typename(L, index) + "]";
    }
    /* Each field: an unlisted C function goes, a table is walked later, a
     * userdata's metatable now. (Clearing a field is allowed during a
     * traversal.) */
    void fields(int table, const std::string &prefix, const char *separator)
    {
        table = lua_absindex(L_, table);
        lua_pushnil(L_);
        while (lua_next(L_, table)) {
            const std::string key = key_text(L_, -2);
            const std::string name = prefix.empty() ? key : prefix + separator + key;
            if (lua_iscfunction(L_, -1)) {
                if (!klot::script_may_reach(name.c_str())) {
                    lua_pushvalue(L_, -2);
                    lua_pushnil(L_);
                    lua_rawset(L_, table);
                }
            } else if (lua_istable(L_, -1)) {
                enqueue(-1, name);
            } else if (lua_type(L_, -1) == LUA_TUSERDATA) {
                metatable_of(-1, name);
            }
            lua_pop(L_, 1);
        }
    }
    void metatable_of(int index, const std::string &name)
    {
        if (!lua_getmetatable(L_, index))
            return;
        if (!walk_if_named(-1))
            enqueue(-1, name + " (metatable)");
        lua_pop(L_, 1);
    }
    /* A metatable with a __name is walked as its kind's; false when it has
     * none. */
    bool walk_if_named(int index)
    {
        index = lua_absindex(L_, index);
        if (lua_getfield(L_, index, "__name") != LUA_TSTRING) {
            lua_pop(L_, 1);
            return false;
        }
        const std::string kind = lua_tostring(L_, -1);
        lua_pop(L_, 1);
        named_metatable(index, kind);
        return true;
    }
    void named_metatable(int index, const std::string &kind)
    {
        index = lua_absindex(L_, index);
        if (!seen_.insert(lua_topointer(L_, index)).second)
            return;
        if (lua_getfield(L_, index, "__index") == LUA_TTABLE && seen_.insert(lua_topointer(L_, -1)).second)
            fields(-1, kind, ":");
        lua_pop(L_, 1);
        fields(index, kind, ".");
    }

    lua_State *L_;
    std::unordered_set<const void *> seen_;
    std::deque<std::pair<int, std::string>> queue_; /* registry references, names */
};

} // namespace

namespace klot {

void guard_message_handler(lua_State *L)
{
    lua_pushcclosure(L, guarded_handler, 1);
}

void set_scripts_reach_box(bool reach)
{
    reach_box_flag.store(reach, std::memory_order_relaxed);
}

void script_sandbox(lua_State *L)
{
    lua_pushglobaltable(L);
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
        const char *const package[] = {"path", "cpath", nullptr};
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
    if (lua_getglobal(L, "string") == LUA_TTABLE) {
        pattern_install(L);
        wrap_field(L, "rep", sandbox_rep);
    }
    lua_pop(L, 1);
    if (lua_getglobal(L, "table") == LUA_TTABLE) {
        table_install(L);
    }
    lua_pop(L, 1);

    lua_pushnil(L);
    lua_setglobal(L, "io");
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    const char *const loaded[] = {"io", nullptr};
    clear_fields(L, loaded);

    /* The calls checked here, by the module's name and by the handles'
     * method's (a method named once: tcp and udp handles share it). */
    struct Checked {
        const char *module;
        const char *method;
        lua_CFunction wrapper;
    };
    const Checked checked[] = {
        {"tcp_bind", "bind", sandbox_bind},
        {"udp_bind", nullptr, sandbox_bind},
        {"tcp_connect", "connect", sandbox_connect},
        {"udp_connect", nullptr, sandbox_connect},
        {"udp_send", "send", sandbox_send},
        {"udp_try_send", "try_send", sandbox_send},
        {"listen", "listen", sandbox_listen},
        {"send_buffer_size", "send_buffer_size", sandbox_buffer_size},
        {"recv_buffer_size", "recv_buffer_size", sandbox_buffer_size},
    };
    if (lua_getfield(L, -1, "luv") == LUA_TTABLE) {
        for (const Checked &c : checked)
            wrap_function(L, c.module, c.wrapper);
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

    /* The handles' bind, connect and sends are the checked ones. */
    const char *const handle_types[] = {"uv_tcp", "uv_udp", nullptr};
    for (const char *const *t = handle_types; *t; t++) {
        if (luaL_getmetatable(L, *t) == LUA_TTABLE && lua_getfield(L, -1, "__index") == LUA_TTABLE) {
            for (const Checked &c : checked)
                if (c.method)
                    wrap_function(L, c.method, c.wrapper);
            guard_socket_calls(L);
        }
        lua_settop(L, 0);
    }
    if (lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE) == LUA_TTABLE &&
        lua_getfield(L, -1, "luv") == LUA_TTABLE)
        guard_socket_calls(L);
    lua_settop(L, 0);
    Trim(L).run();
    hide_metatables(L);
}

} // namespace klot
