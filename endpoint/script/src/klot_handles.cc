/*
 * klot_handles.cc - the share of the process's descriptors one session's
 * script may hold.
 *
 * The descriptors a script holds are tunecore's: without a bound, one
 * connection's script could open sockets until the process has none left
 * for its other sessions, its sources and its files. A session has a loop
 * of its own, so what its script holds is what that loop holds: every
 * handle not yet closing (whatever its kind: the ones without a descriptor
 * are made of memory the interpreter's cap does not see), the resolver's
 * sockets among them, and a listening socket twice (it keeps one
 * connection it accepted until the script takes it). The session's own
 * wake-ups, whose data is the session, are not the script's. Making a
 * handle, or listening, beyond the bound fails as the binding's calls do:
 * nil, "EMFILE: ...", "EMFILE".
 */
#include <lua.hpp>
#include <luv/luv.h>

#include "klot_limits.h"
#include "klot_script.h"

namespace {

struct Tally {
    const void *own; /* the session: its wake-ups are not the script's */
    int held;
};

void count_handle(uv_handle_t *handle, void *arg)
{
    Tally *t = static_cast<Tally *>(arg);
    if (uv_is_closing(handle) || handle->data == t->own)
        return;
    t->held++;
    if (handle->type == UV_TCP && reinterpret_cast<uv_stream_t *>(handle)->connection_cb)
        t->held++;
}

/* Room for `more` descriptors in the script's share, else the binding's
 * failure on the stack (3 values). */
bool room_for(lua_State *L, int more)
{
    int bound = klot::limits().script_handles.load();
    if (klot::script_handles_held(L) + more <= bound)
        return true;
    lua_pushnil(L);
    lua_pushfstring(L, "EMFILE: a session's script holds %d handles at most", bound);
    lua_pushliteral(L, "EMFILE");
    return false;
}

/* The wrapped function (upvalue 1) once there is room for one more. */
int budgeted(lua_State *L)
{
    if (!room_for(L, 1))
        return 3;
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, top, LUA_MULTRET);
    return lua_gettop(L);
}

void wrap(lua_State *L, const char *name)
{
    if (lua_getfield(L, -1, name) == LUA_TFUNCTION) {
        lua_pushcclosure(L, budgeted, 1);
        lua_setfield(L, -2, name);
    } else {
        lua_pop(L, 1);
    }
}

} // namespace

namespace klot {

int script_handles_held(lua_State *L)
{
    Tally t{KLOT__script_get_registry(L, "klot_session"), 0};
    uv_walk(luv_loop(L), count_handle, &t);
    return t.held;
}

bool script_handle_room(lua_State *L, int more)
{
    return room_for(L, more);
}

void handle_budget_install(lua_State *L)
{
    for (const char *name : {"new_tcp", "new_udp", "new_timer", "new_idle", "new_check", "new_prepare",
                             "new_async", "listen"})
        wrap(L, name);
    int top = lua_gettop(L);
    if (luaL_getmetatable(L, "uv_tcp") == LUA_TTABLE && lua_getfield(L, -1, "__index") == LUA_TTABLE)
        wrap(L, "listen");
    lua_settop(L, top);
}

} // namespace klot
