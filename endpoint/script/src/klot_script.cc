/*
 * klot_script.cc - the binding base (registry, lua_alloc, klot.platform),
 * klot.info, klot.log and klot.session. The functions that scripts call
 * are plain C in shape: a Lua error may leave any of them by longjmp, so
 * none holds an object with a destructor.
 */
#include "klot_script.h"

#include "klot_script_internal.h"
#include "klot_session_internal.h"

#include <arpa/inet.h>
#include <lua.hpp>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <uv.h>

namespace {

// The target table must be on top of the stack: pushing the value moves it to -2, and lua_setfield
// pops the value again, so calls can follow one another.
void set_field_string(lua_State *L, const char *key, const char *value)
{
    lua_pushstring(L, value);
    lua_setfield(L, -2, key);
}

/* klot.log.<level>(...): one line of the prefix and every argument's
 * tostring, cut at 1,023 bytes. */
int log_call(lua_State *L)
{
    int level = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
    KLOT__Log *log = static_cast<KLOT__Log *>(KLOT__script_get_registry(L, "klot_log"));
    KLOT__Session *session = static_cast<KLOT__Session *>(KLOT__script_get_registry(L, "klot_session"));
    char line[1024];
    int n = snprintf(line, sizeof line, "[lua@%p] [%s] ", static_cast<void *>(L),
                     session ? KLOT__session_get_display_addr(session) : "");
    // snprintf returns the length it wanted, which may exceed the buffer, or a negative value on
    // failure. used is the number of bytes really in line, at most 1,023.
    size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    // Taken before tostring is pushed, so that the loop covers the arguments alone.
    int top = lua_gettop(L);
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= top; i++) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        // The test keeps room for the space and the terminator: at used = 1,022 the space takes
        // the last free byte, room is 0 and no text is copied. Later arguments still go through
        // tostring but add nothing, as does a result that is not a string.
        if (lua_type(L, -1) == LUA_TSTRING && used + 1 < sizeof line) {
            size_t len = 0;
            const char *text = lua_tolstring(L, -1, &len);
            line[used++] = ' ';
            size_t room = sizeof line - 1 - used;
            size_t take = len < room ? len : room;
            memcpy(line + used, text, take);
            used += take;
        }
        lua_pop(L, 1);
    }
    line[used] = '\0';
    if (session)
        klot::session_write_log(session, level, line);
    else
        KLOT__log_writef(log, level, "%s", line);
    return 0;
}

int session_send_message(lua_State *L)
{
    lua_Integer type = luaL_checkinteger(L, 1);
    size_t length = 0;
    const uint8_t *data = klot::data_argument(L, 2, &length);
    KLOT__Session *session = static_cast<KLOT__Session *>(KLOT__script_get_registry(L, "klot_session"));
    KLOT__SessionMessage *message = nullptr;
    // A missing session and a message that cannot be built raise the same error.
    if (!session || KLOT__session_message_new(nullptr, static_cast<int32_t>(type), data,
                                              static_cast<uint32_t>(length), 0, &message) != 0)
        return luaL_error(L, "Failed to instantiate message");
    KLOT__session_send_message(session, message);
    return 0;
}

int session_set_client_type(lua_State *L)
{
    const char *type = luaL_checkstring(L, 1);
    KLOT__Session *session = static_cast<KLOT__Session *>(KLOT__script_get_registry(L, "klot_session"));
    // Without a session the call does nothing, where send_message raises an error.
    if (session)
        KLOT__session_set_client_type(session, type);
    return 0;
}

// Runs inside KLOT__info_foreach, with the interpreter as user; the info table must be on top of
// the stack at each call.
int info_field(const char *key, const char *value, void *user)
{
    lua_State *L = static_cast<lua_State *>(user);
    set_field_string(L, key, value);
    return 0;
}

/* The global klot table on the stack. */
void push_klot(lua_State *L)
{
    // The first init function to run creates the table and later ones add to it, so their order is
    // free. A global klot that is not a table is replaced.
    if (lua_getglobal(L, "klot") != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setglobal(L, "klot");
    }
}

} // namespace

extern "C" {

// Stores the bare address and takes no reference, so the object must outlive its use by scripts or
// be replaced here. A null pointer stores nil, which removes the key.
void KLOT__script_set_registry(lua_State *L, const char *key, void *pointer)
{
    if (pointer)
        lua_pushlightuserdata(L, pointer);
    else
        lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
}

void *KLOT__script_get_registry(lua_State *L, const char *key)
{
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    // A key that is absent or holds another kind of value reads as null, so callers can test for
    // an object that was not set.
    void *pointer = lua_islightuserdata(L, -1) ? lua_touserdata(L, -1) : nullptr;
    lua_pop(L, 1);
    return pointer;
}

// Goes through the interpreter's own allocator, so such blocks are handled just as Lua's are. By
// the lua_Alloc contract old_size must be the block's true size, and a new_size of 0 frees it.
void *lua_alloc(lua_State *L, void *block, size_t old_size, size_t new_size)
{
    void *user = nullptr;
    lua_Alloc alloc = lua_getallocf(L, &user);
    return alloc(user, block, old_size, new_size);
}

void KLOT__script_init_misc(lua_State *L)
{
    push_klot(L);
    lua_newtable(L);
    set_field_string(L, "os", "linux");
    lua_newtable(L);
    struct utsname u;
    // If uname fails, klot.platform.uname is still set, as an empty table.
    if (uname(&u) == 0) {
        const struct {
            const char *key;
            const char *value;
        } fields[] = {{"sysname", u.sysname},
                      {"nodename", u.nodename},
                      {"release", u.release},
                      {"version", u.version},
                      {"machine", u.machine}};
        for (const auto &f : fields)
            if (f.value[0])
                set_field_string(L, f.key, f.value);
    }
    // The tables are closed from the inside out: uname goes into platform, then platform into
    // klot.
    lua_setfield(L, -2, "uname");
    lua_setfield(L, -2, "platform");
    lua_pop(L, 1);
}

void KLOT__script_init_info(lua_State *L, KLOT__Info *info)
{
    push_klot(L);
    lua_newtable(L);
    // Without an info object scripts find an empty klot.info rather than nil.
    if (info)
        KLOT__info_foreach(info, info_field, L);
    lua_setfield(L, -2, "info");
    lua_pop(L, 1);
}

void KLOT__script_init_log(lua_State *L, KLOT__Log *log)
{
    KLOT__script_set_registry(L, "klot_log", log);
    push_klot(L);
    lua_newtable(L);
    // One C function serves all six names. The number becomes its upvalue, so klot.log.warning
    // reaches log_call with level 2.
    const struct {
        const char *name;
        int level;
    } levels[] = {{"trace", 4}, {"info", 3}, {"warning", 2}, {"debug", 5}, {"critical", 0}, {"error", 1}};
    for (const auto &l : levels) {
        lua_pushinteger(L, l.level);
        lua_pushcclosure(L, log_call, 1);
        lua_setfield(L, -2, l.name);
    }
    lua_setfield(L, -2, "log");
    lua_pop(L, 1);
}

void KLOT__script_init_session(lua_State *L, KLOT__Session *session, const struct sockaddr *peer)
{
    // The functions below look the session up in the registry on each call, so changing this entry
    // redirects them without rebuilding the table.
    KLOT__script_set_registry(L, "klot_session", session);
    push_klot(L);
    lua_newtable(L);
    lua_pushcfunction(L, session_send_message);
    lua_setfield(L, -2, "send_message");
    lua_pushcfunction(L, session_set_client_type);
    lua_setfield(L, -2, "set_client_type");
    lua_newtable(L);
    lua_setfield(L, -2, "message_handlers");
    lua_newtable(L);
    lua_setfield(L, -2, "shutdown_handlers");
    lua_newtable(L);
    // With no peer, or one of another address family, scripts see family "unknown", port 0 and an
    // empty ip. The buffer is sized for the longest IPv6 text, so IPv4 fits too.
    char ip[INET6_ADDRSTRLEN] = "";
    int port = 0;
    const char *family = "unknown";
    if (peer && peer->sa_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(peer);
        uv_ip4_name(in, ip, sizeof ip);
        // The port is stored in network byte order and must be converted before Lua sees it.
        port = ntohs(in->sin_port);
        family = "inet";
    } else if (peer && peer->sa_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(peer);
        uv_ip6_name(in6, ip, sizeof ip);
        port = ntohs(in6->sin6_port);
        family = "inet6";
    }
    set_field_string(L, "family", family);
    lua_pushinteger(L, port);
    lua_setfield(L, -2, "port");
    set_field_string(L, "ip", ip);
    lua_setfield(L, -2, "remote_address");
    lua_setfield(L, -2, "session");
    lua_pop(L, 1);
}

} // extern "C"
