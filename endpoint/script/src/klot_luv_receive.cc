/*
 * klot_luv_receive.cc - allocation-free receives in the event-loop binding.
 *
 * Debian's luv exports little beyond luaopen_luv, but its per-handle record
 * (luv_handle_t, <luv/lhandle.h>) is public, a handle's userdata holds the
 * handle pointer, and the registry holds the "uv_stream" set and the
 * handle metatables. So the receive functions are replaced here without
 * patching the binding: every handle that starts receiving gets a cache of
 * one receive buffer hung on the record's extra/extra_gc (chaining what
 * luv keeps there: the message count of a UDP handle made with {mmsgs}),
 * its Lua callback stays in callbacks[1] and runs through the context's
 * cb_pcall. The two new functions hand the bytes over as a pointer and a
 * count; set_string copies from that pointer only while the callback runs.
 * Flags tables and IPv4 address tables are shared, so a steady stream of
 * datagrams allocates nothing.
 */
#include <arpa/inet.h>
#include <lua.hpp>
#include <luv/lhandle.h>
#include <luv/luv.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

#include "klot_script.h"
#include "klot_script_internal.h"

namespace {

/* The handle's receive cache. The first word mirrors the message count
 * luv keeps in extra, for any of its code that still reads it there. */
struct Cache {
    int mmsgs;
    char *buffer;
    size_t length;
    void *chained_extra;
    luv_handle_extra_gc chained_gc;
};

void cache_gc(void *ptr)
{
    auto *c = static_cast<Cache *>(ptr);
    if (!c)
        return;
    free(c->buffer);
    if (c->chained_gc)
        c->chained_gc(c->chained_extra);
    free(c);
}

luv_handle_t *record_of(uv_handle_t *h)
{
    return static_cast<luv_handle_t *>(h->data);
}

Cache *cache_of(uv_handle_t *h)
{
    luv_handle_t *data = record_of(h);
    if (!data || data->extra_gc != cache_gc)
        return nullptr;
    return static_cast<Cache *>(data->extra);
}

/* The cache of the handle, made on first use; null when memory runs out. */
Cache *attach(uv_handle_t *h)
{
    if (Cache *c = cache_of(h))
        return c;
    luv_handle_t *data = record_of(h);
    auto *c = static_cast<Cache *>(calloc(1, sizeof(Cache)));
    if (!c)
        return nullptr;
    c->chained_extra = data->extra;
    c->chained_gc = data->extra_gc;
    if (h->type == UV_UDP && data->extra)
        c->mmsgs = *static_cast<int *>(data->extra);
    data->extra = c;
    data->extra_gc = cache_gc;
    return c;
}

void alloc_cb(uv_handle_t *h, size_t suggested, uv_buf_t *buf)
{
    klot::luv_receive_alloc(h, suggested, buf);
}

void release(uv_handle_t *h, const uv_buf_t *buf)
{
    klot::luv_receive_release(h, buf);
}

/* ---- shared tables ---- */

const char k_flag_keys[2][4] = {};
const char k_address_key = 0;

/* The shared flags table of the shape, per kind of callback. */
void push_flags(lua_State *L, bool noalloc, unsigned flags)
{
    int shape = ((flags & UV_UDP_PARTIAL) ? 1 : 0) | ((flags & UV_UDP_MMSG_CHUNK) ? 2 : 0);
    const void *key = &k_flag_keys[noalloc ? 1 : 0][shape];
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE)
        return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    if (shape & 1) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "partial");
    }
    if (shape & 2) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "mmsg_chunk");
    }
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

const lua_Integer k_address_cache_limit = 1024;

/* The address cache table on the stack (emptied when full). */
int push_address_cache(lua_State *L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &k_address_key) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &k_address_key);
    }
    return lua_gettop(L);
}

lua_Integer address_key(const sockaddr_in *in)
{
    return static_cast<lua_Integer>(static_cast<uint64_t>(in->sin_addr.s_addr) << 16 |
                                    ntohs(in->sin_port));
}

/* Looks the key up; on a miss stores the table at table_index (if any) or
 * makes one. Leaves the shared table on the stack. */
void push_cached_ipv4(lua_State *L, const sockaddr_in *in, int table_index)
{
    int cache = push_address_cache(L);
    lua_Integer key = address_key(in);
    if (lua_rawgeti(L, cache, key) == LUA_TTABLE) {
        lua_remove(L, cache);
        return;
    }
    lua_pop(L, 1);
    lua_getfield(L, cache, "n");
    lua_Integer n = lua_tointeger(L, -1);
    lua_pop(L, 1);
    if (n >= k_address_cache_limit) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &k_address_key);
        cache = lua_gettop(L);
        n = 0;
    }
    if (table_index) {
        lua_pushvalue(L, table_index);
    } else {
        char ip[INET6_ADDRSTRLEN] = "";
        uv_ip4_name(in, ip, sizeof ip);
        lua_createtable(L, 0, 3);
        lua_pushliteral(L, "inet");
        lua_setfield(L, -2, "family");
        lua_pushinteger(L, ntohs(in->sin_port));
        lua_setfield(L, -2, "port");
        lua_pushstring(L, ip);
        lua_setfield(L, -2, "ip");
    }
    lua_pushvalue(L, -1);
    lua_rawseti(L, cache, key);
    lua_pushinteger(L, n + 1);
    lua_setfield(L, cache, "n");
    lua_remove(L, cache);
}

void push_address(lua_State *L, const sockaddr *addr)
{
    if (!addr) {
        lua_pushnil(L);
        return;
    }
    if (addr->sa_family == AF_INET) {
        push_cached_ipv4(L, reinterpret_cast<const sockaddr_in *>(addr), 0);
        return;
    }
    char ip[INET6_ADDRSTRLEN] = "";
    int port = 0;
    const char *family = "unknown";
    if (addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        uv_ip6_name(in6, ip, sizeof ip);
        port = ntohs(in6->sin6_port);
        family = "inet6";
    }
    lua_createtable(L, 0, 3);
    lua_pushstring(L, family);
    lua_setfield(L, -2, "family");
    lua_pushinteger(L, port);
    lua_setfield(L, -2, "port");
    lua_pushstring(L, ip);
    lua_setfield(L, -2, "ip");
}

/* ---- calling the script ---- */

void call_callback(lua_State *L, luv_handle_t *data, int nargs)
{
    int ref = data->callbacks[1];
    if (ref == LUA_NOREF || ref == LUA_REFNIL) {
        lua_pop(L, nargs);
        return;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    if (nargs)
        lua_insert(L, -1 - nargs);
    data->ctx->cb_pcall(L, nargs, 0, 0);
}

/* Runs the callback with the receive window open on the bytes. */
void call_with_window(lua_State *L, luv_handle_t *data, int nargs, const void *bytes, size_t n)
{
    klot::ReceiveWindow *w = klot::receive_window(L);
    klot::ReceiveWindow saved = *w;
    w->data = bytes;
    w->length = n;
    call_callback(L, data, nargs);
    /* The callback may have run a nested loop that closed the state's
     * window record; it is the same record while the interpreter lives. */
    *w = saved;
}

void push_status(lua_State *L, ssize_t status)
{
    if (status < 0)
        lua_pushstring(L, uv_err_name(static_cast<int>(status)));
    else
        lua_pushnil(L);
}

template <bool NoAlloc> void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    uv_handle_t *h = reinterpret_cast<uv_handle_t *>(stream);
    luv_handle_t *data = record_of(h);
    lua_State *L = data->ctx->L;
    if (nread > 0) {
        lua_pushnil(L);
        if (NoAlloc) {
            lua_pushlightuserdata(L, buf->base);
            lua_pushinteger(L, nread);
            call_with_window(L, data, 3, buf->base, static_cast<size_t>(nread));
        } else {
            lua_pushlstring(L, buf->base, static_cast<size_t>(nread));
            release(h, buf);
            call_callback(L, data, 2);
            return;
        }
        release(h, buf);
        return;
    }
    release(h, buf);
    if (nread == 0)
        return;
    if (nread == UV_EOF) {
        call_callback(L, data, 0);
        return;
    }
    push_status(L, nread);
    call_callback(L, data, 1);
}

template <bool NoAlloc>
void recv_cb(uv_udp_t *udp, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr,
             unsigned flags)
{
    uv_handle_t *h = reinterpret_cast<uv_handle_t *>(udp);
    luv_handle_t *data = record_of(h);
    lua_State *L = data->ctx->L;
    /* A batch of an mmsgs handle ends here; its buffer goes back. */
    if (flags & UV_UDP_MMSG_FREE) {
        release(h, buf);
        return;
    }
    const bool chunk = (flags & UV_UDP_MMSG_CHUNK) != 0;
    if (nread == 0 && !addr) {
        if (!chunk)
            release(h, buf);
        return;
    }
    push_status(L, nread);
    if (NoAlloc) {
        lua_pushlightuserdata(L, nread > 0 ? buf->base : nullptr);
        lua_pushinteger(L, nread > 0 ? nread : 0);
        push_address(L, addr);
        push_flags(L, true, flags);
        call_with_window(L, data, 5, nread > 0 ? buf->base : nullptr,
                         nread > 0 ? static_cast<size_t>(nread) : 0);
        if (!chunk)
            release(h, buf);
        return;
    }
    if (nread > 0)
        lua_pushlstring(L, buf->base, static_cast<size_t>(nread));
    else if (nread == 0)
        lua_pushliteral(L, "");
    else
        lua_pushnil(L);
    if (!chunk)
        release(h, buf);
    push_address(L, addr);
    push_flags(L, false, flags);
    call_callback(L, data, 4);
}

/* ---- argument checks as the binding's own ---- */

uv_stream_t *check_stream(lua_State *L, int index)
{
    auto **udata = static_cast<uv_stream_t **>(lua_touserdata(L, index));
    uv_stream_t *handle = udata ? *udata : nullptr;
    if (handle && handle->data) {
        lua_getfield(L, LUA_REGISTRYINDEX, "uv_stream");
        if (lua_istable(L, -1) && lua_getmetatable(L, index)) {
            lua_rawget(L, -2);
            bool is_stream = lua_toboolean(L, -1);
            lua_pop(L, 2);
            if (is_stream)
                return handle;
        } else {
            lua_pop(L, 1);
        }
    }
    luaL_argerror(L, index, "Expected uv_stream userdata");
    return nullptr;
}

uv_udp_t *check_udp(lua_State *L, int index)
{
    auto **udata = static_cast<uv_udp_t **>(luaL_checkudata(L, index, "uv_udp"));
    uv_udp_t *handle = *udata;
    luaL_argcheck(L, handle && handle->type == UV_UDP && handle->data, index, "Expected uv_udp_t");
    return handle;
}

/* The binding's result convention: 0, or nil, "NAME: message", "NAME". */
int result(lua_State *L, int status)
{
    if (status >= 0) {
        lua_pushinteger(L, status);
        return 1;
    }
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", uv_err_name(status), uv_strerror(status));
    lua_pushstring(L, uv_err_name(status));
    return 3;
}

void set_callback(lua_State *L, luv_handle_t *data, int index)
{
    luaL_checktype(L, index, LUA_TFUNCTION);
    luaL_unref(L, LUA_REGISTRYINDEX, data->callbacks[1]);
    lua_pushvalue(L, index);
    data->callbacks[1] = luaL_ref(L, LUA_REGISTRYINDEX);
}

template <bool NoAlloc> int read_start(lua_State *L)
{
    uv_stream_t *handle = check_stream(L, 1);
    luv_handle_t *data = record_of(reinterpret_cast<uv_handle_t *>(handle));
    set_callback(L, data, 2);
    if (!attach(reinterpret_cast<uv_handle_t *>(handle)))
        return result(L, UV_ENOMEM);
    return result(L, uv_read_start(handle, alloc_cb, read_cb<NoAlloc>));
}

template <bool NoAlloc> int udp_recv_start(lua_State *L)
{
    uv_udp_t *handle = check_udp(L, 1);
    luv_handle_t *data = record_of(reinterpret_cast<uv_handle_t *>(handle));
    set_callback(L, data, 2);
    if (!attach(reinterpret_cast<uv_handle_t *>(handle)))
        return result(L, UV_ENOMEM);
    return result(L, uv_udp_recv_start(handle, alloc_cb, recv_cb<NoAlloc>));
}

/* getsockname/getpeername: the binding's own, with IPv4 results shared. */
int address_wrapper(lua_State *L)
{
    int top = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, top, LUA_MULTRET);
    if (lua_gettop(L) < 1 || !lua_istable(L, 1))
        return lua_gettop(L);
    lua_getfield(L, 1, "family");
    lua_getfield(L, 1, "ip");
    lua_getfield(L, 1, "port");
    const char *family = lua_tostring(L, -3);
    const char *ip = lua_tostring(L, -2);
    int ok = 0;
    lua_Integer port = lua_tointegerx(L, -1, &ok);
    sockaddr_in in{};
    bool v4 = family && ip && ok && strcmp(family, "inet") == 0 && port >= 0 && port <= 65535 &&
              inet_pton(AF_INET, ip, &in.sin_addr) == 1;
    lua_pop(L, 3);
    if (!v4)
        return lua_gettop(L);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    push_cached_ipv4(L, &in, 1);
    lua_replace(L, 1);
    return lua_gettop(L);
}

void wrap(lua_State *L, int table, const char *name)
{
    if (lua_getfield(L, table, name) != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return;
    }
    lua_pushcclosure(L, address_wrapper, 1);
    lua_setfield(L, table, name);
}

void set(lua_State *L, int table, const char *name, lua_CFunction f)
{
    lua_pushcfunction(L, f);
    lua_setfield(L, table, name);
}

/* The method table of a handle metatable, or nothing pushed (false). */
bool push_methods(lua_State *L, const char *type)
{
    if (luaL_getmetatable(L, type) != LUA_TTABLE) {
        lua_pop(L, 1);
        return false;
    }
    if (lua_getfield(L, -1, "__index") != LUA_TTABLE) {
        lua_pop(L, 2);
        return false;
    }
    lua_remove(L, -2);
    return true;
}

} // namespace

namespace klot {

void luv_receive_alloc(uv_handle_t *h, size_t suggested, uv_buf_t *buf)
{
    Cache *c = cache_of(h);
    size_t size = suggested;
    if (c && h->type == UV_UDP && c->mmsgs > 1)
        size *= static_cast<size_t>(c->mmsgs);
    if (c && c->buffer && c->length >= size) {
        buf->base = c->buffer;
        buf->len = c->length;
        c->buffer = nullptr;
        c->length = 0;
        return;
    }
    buf->base = static_cast<char *>(malloc(size));
    buf->len = buf->base ? size : 0;
}

void luv_receive_release(uv_handle_t *h, const uv_buf_t *buf)
{
    if (!buf || !buf->base)
        return;
    Cache *c = cache_of(h);
    if (c && !c->buffer) {
        c->buffer = buf->base;
        c->length = buf->len;
        return;
    }
    free(buf->base);
}

size_t luv_cached_length(uv_handle_t *h)
{
    Cache *c = cache_of(h);
    return c && c->buffer ? c->length : 0;
}

void luv_extend(lua_State *L)
{
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    if (lua_getfield(L, -1, "luv") != LUA_TTABLE) {
        lua_pop(L, 2);
        return;
    }
    int uv = lua_gettop(L);
    set(L, uv, "read_start", read_start<false>);
    set(L, uv, "read_start_noalloc", read_start<true>);
    set(L, uv, "udp_recv_start", udp_recv_start<false>);
    set(L, uv, "udp_recv_start_noalloc", udp_recv_start<true>);
    const char *const wrapped[] = {"tcp_getsockname", "tcp_getpeername", "udp_getsockname",
                                   "udp_getpeername"};
    for (const char *name : wrapped)
        wrap(L, uv, name);
    const char *const streams[] = {"uv_tcp", "uv_pipe", "uv_tty"};
    for (const char *type : streams) {
        if (!push_methods(L, type))
            continue;
        int methods = lua_gettop(L);
        set(L, methods, "read_start", read_start<false>);
        set(L, methods, "read_start_noalloc", read_start<true>);
        if (strcmp(type, "uv_tcp") == 0) {
            wrap(L, methods, "getsockname");
            wrap(L, methods, "getpeername");
        }
        lua_pop(L, 1);
    }
    if (push_methods(L, "uv_udp")) {
        int methods = lua_gettop(L);
        set(L, methods, "recv_start", udp_recv_start<false>);
        wrap(L, methods, "getsockname");
        wrap(L, methods, "getpeername");
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
}

} // namespace klot
