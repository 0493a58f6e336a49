/*
 * klot_resolver.cc - host names for scripts: uv.getaddrinfo and
 * uv.getnameinfo with a callback, answered from the session's own loop.
 *
 * The binding's own forms run the system resolver on libuv's thread pool,
 * and the interpreter's close waits for every such request: a name server
 * that never answers would hold the close for the resolver's whole time-out.
 * Here an asynchronous resolver is driven from the session's loop instead
 * (its sockets watched by poll handles, its time-outs by a timer), so
 * nothing waits in the kernel or on another host:
 * - every lookup is answered on a later turn of the loop, never inside the
 *   call (as the binding's are), and within k_lookup_deadline_ms at most:
 *   a lookup whose servers have not answered by then is answered
 *   "EAI_AGAIN" (what it asked may still be out; its late answer is
 *   dropped);
 * - the interpreter's close abandons every lookup still out at once (the
 *   resolver is destroyed, its sockets closed, no callback runs);
 * - a lookup holds a handle (its deadline), and the resolver its timer and
 *   one for each of its sockets: they count in the script's share of
 *   handles, so a lookup beyond the share fails as a handle's maker does.
 * The forms without a callback stay refused: they would stop the loop.
 * The resolver's sockets get the small buffers of every other socket a
 * script makes (klot_host_budget.h).
 */
#include <ares.h>
#include <arpa/inet.h>
#include <lua.hpp>
#include <luv/luv.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "klot_host_budget.h"
#include "klot_script.h"

namespace {

/* The whole of one lookup, however many servers and tries it takes. */
const uint64_t k_lookup_deadline_ms = 10000;
/* Each try of a query (the resolver doubles it at each round). */
const int k_try_ms = 2000;
const int k_tries = 2;

const char k_resolver_key[] = "klot_resolver";
const char k_resolver_type[] = "klot.resolver";

struct Lookup;

/* A socket of the resolver, watched on the loop. */
struct Watch {
    uv_poll_t poll;
    struct Resolver *resolver;
    ares_socket_t fd;
};

struct Resolver {
    lua_State *L = nullptr; /* the interpreter's main thread */
    uv_loop_t *loop = nullptr;
    ares_channel channel = nullptr;
    uv_timer_t timer{}; /* the resolver's own time-outs */
    bool closing = false; /* the interpreter is closing: nothing reaches Lua */
    std::vector<Watch *> watches;
    std::vector<Lookup *> waiting; /* those whose deadline handle is open */
};

struct Lookup {
    Resolver *resolver = nullptr;
    uv_timer_t deadline{};
    bool deadline_open = false;
    bool deadline_gone = false; /* its close has completed */
    int callback = LUA_NOREF; /* registry reference */
    bool nameinfo = false;
    bool canonname = false;
    bool out = false; /* the resolver still owes its answer */
    bool answered = false; /* its answer is here */
    int status = ARES_SUCCESS;
    ares_addrinfo *addresses = nullptr;
    std::string host;
    std::string service;

    ~Lookup()
    {
        if (addresses)
            ares_freeaddrinfo(addresses);
    }
};

const char *error_name(int status)
{
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
        return "EAI_NONAME";
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
        return "EAI_AGAIN";
    case ARES_ENOMEM:
        return "EAI_MEMORY";
    case ARES_EBADFAMILY:
        return "EAI_FAMILY";
    case ARES_ESERVICE:
        return "EAI_SERVICE";
    case ARES_EBADFLAGS:
        return "EAI_BADFLAGS";
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
        return "ECANCELED";
    default:
        return "EAI_FAIL";
    }
}

/* ---- the resolver's sockets and time-outs on the loop ---- */

/* The resolver's timer set to its next time-out. */
void schedule(Resolver *r);

void on_socket(uv_poll_t *poll, int status, int events)
{
    Watch *w = static_cast<Watch *>(poll->data);
    Resolver *r = w->resolver;
    /* (an error on the socket: the resolver reads it and fails the query) */
    bool readable = status < 0 || (events & UV_READABLE);
    bool writable = status < 0 || (events & UV_WRITABLE);
    ares_process_fd(r->channel, readable ? w->fd : ARES_SOCKET_BAD, writable ? w->fd : ARES_SOCKET_BAD);
    schedule(r);
}

void on_resolver_timer(uv_timer_t *timer)
{
    Resolver *r = static_cast<Resolver *>(timer->data);
    ares_process_fd(r->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    schedule(r);
}

void schedule(Resolver *r)
{
    if (r->closing)
        return;
    timeval longest{3600, 0}, next{};
    timeval *t = ares_timeout(r->channel, &longest, &next);
    uint64_t ms = static_cast<uint64_t>(t->tv_sec) * 1000 + static_cast<uint64_t>(t->tv_usec + 999) / 1000;
    uv_timer_start(&r->timer, on_resolver_timer, ms, 0);
}

/* The resolver opens, changes and closes its sockets through this (a
 * socket is closed right after its last call, so its watch goes first). */
void socket_state(void *data, ares_socket_t fd, int readable, int writable)
{
    Resolver *r = static_cast<Resolver *>(data);
    auto at = std::find_if(r->watches.begin(), r->watches.end(), [&](Watch *w) { return w->fd == fd; });
    Watch *w = at == r->watches.end() ? nullptr : *at;
    if (!readable && !writable) {
        if (w) {
            r->watches.erase(at);
            uv_close(reinterpret_cast<uv_handle_t *>(&w->poll),
                     [](uv_handle_t *h) { delete static_cast<Watch *>(h->data); });
        }
        return;
    }
    if (!w) {
        w = new (std::nothrow) Watch{};
        if (!w)
            return; /* (never watched: its query ends at its time-out) */
        w->resolver = r;
        w->fd = fd;
        w->poll.data = w;
        if (uv_poll_init_socket(r->loop, &w->poll, fd) != 0) {
            delete w;
            return;
        }
        r->watches.push_back(w);
    }
    uv_poll_start(&w->poll, (readable ? UV_READABLE : 0) | (writable ? UV_WRITABLE : 0), on_socket);
}

/* ---- lookups ---- */

void on_deadline_closed(uv_handle_t *handle)
{
    Lookup *k = static_cast<Lookup *>(handle->data);
    k->deadline_gone = true;
    if (!k->out)
        delete k;
}

void close_deadline(Lookup *k)
{
    if (!k->deadline_open)
        return;
    k->deadline_open = false;
    Resolver *r = k->resolver;
    r->waiting.erase(std::remove(r->waiting.begin(), r->waiting.end(), k), r->waiting.end());
    uv_close(reinterpret_cast<uv_handle_t *>(&k->deadline), on_deadline_closed);
}

void on_deadline(uv_timer_t *timer);

/* The resolver's answer: kept for the next turn of the loop (it may come
 * inside the call that asked), dropped once the script has been answered
 * or the interpreter is closing. */
void answer_later(Lookup *k, int status)
{
    k->out = false;
    if (!k->deadline_open) {
        /* (else the deadline's close, still to come, deletes it) */
        if (k->deadline_gone)
            delete k;
        return;
    }
    if (k->resolver->closing)
        return;
    k->answered = true;
    k->status = status;
    uv_timer_start(&k->deadline, on_deadline, 0, 0);
}

void on_addresses(void *arg, int status, int, ares_addrinfo *result)
{
    Lookup *k = static_cast<Lookup *>(arg);
    k->addresses = result;
    answer_later(k, status);
}

void on_name(void *arg, int status, int, char *host, char *service)
{
    Lookup *k = static_cast<Lookup *>(arg);
    if (status == ARES_SUCCESS) {
        k->host = host ? host : "";
        k->service = service ? service : "";
    }
    answer_later(k, status);
}

struct Named {
    const char *name;
    int value;
};

/* The binding's names of families, socket types, protocols and flags. */
const Named k_families[] = {{"inet", AF_INET}, {"inet6", AF_INET6}, {nullptr, 0}};
const Named k_socktypes[] = {{"stream", SOCK_STREAM}, {"dgram", SOCK_DGRAM}, {"raw", SOCK_RAW},
                             {"seqpacket", SOCK_SEQPACKET}, {nullptr, 0}};
const Named k_protocols[] = {{"ip", 0},           {"tcp", IPPROTO_TCP},          {"udp", IPPROTO_UDP},
                             {"icmp", IPPROTO_ICMP}, {"ipv6-icmp", IPPROTO_ICMPV6}, {nullptr, 0}};
const Named k_flags[] = {{"addrconfig", ARES_AI_ADDRCONFIG}, {"v4mapped", ARES_AI_V4MAPPED},
                         {"all", ARES_AI_ALL},               {"numerichost", ARES_AI_NUMERICHOST},
                         {"passive", ARES_AI_PASSIVE},       {"numericserv", ARES_AI_NUMERICSERV},
                         {"canonname", ARES_AI_CANONNAME},   {nullptr, 0}};

/* The name of a value (none for 0: "not given"). */
const char *name_of(const Named *names, int value)
{
    for (const Named *n = names; value && n->name; n++)
        if (n->value == value)
            return n->name;
    return nullptr;
}

void set_string(lua_State *L, const char *field, const char *value)
{
    if (value) {
        lua_pushstring(L, value);
        lua_setfield(L, -2, field);
    }
}

/* The callback and what it is given, as the binding gives them: (err) or
 * (nil, addresses) or (nil, host, service). Protected: a failure to
 * allocate leaves nothing to call. */
int push_answer(lua_State *L)
{
    Lookup *k = static_cast<Lookup *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, k->callback);
    if (!k->answered) {
        lua_pushliteral(L, "EAI_AGAIN");
        return 2;
    }
    if (k->status != ARES_SUCCESS) {
        lua_pushstring(L, error_name(k->status));
        return 2;
    }
    lua_pushnil(L);
    if (k->nameinfo) {
        lua_pushstring(L, k->host.c_str());
        lua_pushstring(L, k->service.c_str());
        return 4;
    }
    lua_newtable(L);
    lua_Integer i = 0;
    for (ares_addrinfo_node *n = k->addresses ? k->addresses->nodes : nullptr; n; n = n->ai_next) {
        char ip[INET6_ADDRSTRLEN] = "";
        int port = 0;
        if (n->ai_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(n->ai_addr);
            inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
            port = ntohs(in->sin_port);
        } else if (n->ai_family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(n->ai_addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
            port = ntohs(in6->sin6_port);
        } else {
            continue;
        }
        /* As the system's resolver gives them: an address without a
         * socket type once for each of stream, datagram and raw, and the
         * protocol of the type when none was asked for. */
        static const int k_kinds[][2] = {{SOCK_STREAM, IPPROTO_TCP}, {SOCK_DGRAM, IPPROTO_UDP}, {SOCK_RAW, 0}};
        for (const auto &kind : k_kinds) {
            if (n->ai_socktype && n->ai_socktype != kind[0])
                continue;
            lua_newtable(L);
            set_string(L, "addr", ip);
            set_string(L, "family", name_of(k_families, n->ai_family));
            if (port) {
                lua_pushinteger(L, port);
                lua_setfield(L, -2, "port");
            }
            set_string(L, "socktype", name_of(k_socktypes, kind[0]));
            set_string(L, "protocol", name_of(k_protocols, n->ai_protocol ? n->ai_protocol : kind[1]));
            if (i == 0 && k->canonname && k->addresses->name)
                set_string(L, "canonname",
                           k->addresses->cnames ? k->addresses->cnames->name : k->addresses->name);
            lua_rawseti(L, -2, ++i);
        }
        if (n->ai_socktype && n->ai_socktype != SOCK_STREAM && n->ai_socktype != SOCK_DGRAM &&
            n->ai_socktype != SOCK_RAW) {
            lua_newtable(L);
            set_string(L, "addr", ip);
            set_string(L, "family", name_of(k_families, n->ai_family));
            set_string(L, "socktype", name_of(k_socktypes, n->ai_socktype));
            lua_rawseti(L, -2, ++i);
        }
    }
    return 3;
}

/* The deadline: the answer on the loop's turn after it came, or the
 * lookup's time is up. The script is answered once. */
void on_deadline(uv_timer_t *timer)
{
    Lookup *k = static_cast<Lookup *>(timer->data);
    Resolver *r = k->resolver;
    lua_State *L = r->L;
    int top = lua_gettop(L);
    lua_pushcfunction(L, push_answer);
    lua_pushlightuserdata(L, k);
    bool ready = lua_pcall(L, 1, LUA_MULTRET, 0) == LUA_OK;
    luaL_unref(L, LUA_REGISTRYINDEX, k->callback);
    k->callback = LUA_NOREF;
    close_deadline(k);
    if (ready)
        luv_context(L)->cb_pcall(L, lua_gettop(L) - top - 1, 0, 0);
    lua_settop(L, top);
}

/* ---- the resolver of an interpreter ---- */

/* At the interpreter's close (before the loop's own finalizer, which then
 * runs the loop until every handle closed here is closed). */
int resolver_gc(lua_State *L)
{
    Resolver *r = *static_cast<Resolver **>(lua_touserdata(L, 1));
    if (!r)
        return 0;
    r->closing = true;
    /* (every query still out is answered "destroyed", its socket closed) */
    ares_destroy(r->channel);
    for (Lookup *k : std::vector<Lookup *>(r->waiting))
        close_deadline(k);
    uv_close(reinterpret_cast<uv_handle_t *>(&r->timer),
             [](uv_handle_t *h) { delete static_cast<Resolver *>(h->data); });
    return 0;
}

void init_library()
{
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

/* The system's configuration read before the process left the file
 * system, when it was (see resolver_take_system_config). */
std::mutex system_config_mutex;
bool system_config_taken = false;
ares_options system_config{};
int system_config_mask = 0;

/* The interpreter's resolver, made at its first lookup; null (and the
 * binding's failure on the stack) when it cannot be made. */
Resolver *resolver_of(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, k_resolver_key);
    if (lua_type(L, -1) == LUA_TUSERDATA) {
        Resolver *r = *static_cast<Resolver **>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return r;
    }
    lua_pop(L, 1);
    auto **box = static_cast<Resolver **>(lua_newuserdata(L, sizeof(Resolver *)));
    *box = nullptr;
    if (luaL_newmetatable(L, k_resolver_type)) {
        lua_pushcfunction(L, resolver_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
    lua_setmetatable(L, -2);
    init_library();
    Resolver *r = new (std::nothrow) Resolver();
    int status = r ? ARES_SUCCESS : ARES_ENOMEM;
    if (r) {
        r->L = luv_state(L);
        r->loop = luv_loop(L);
        ares_options options{};
        int mask = 0;
        {
            std::lock_guard<std::mutex> lock(system_config_mutex);
            if (system_config_taken) {
                options = system_config;
                mask = system_config_mask & ~(ARES_OPT_TIMEOUT | ARES_OPT_SOCK_STATE_CB);
            }
        }
        options.sock_state_cb = socket_state;
        options.sock_state_cb_data = r;
        options.timeout = k_try_ms;
        options.tries = k_tries;
        options.socket_send_buffer_size = klot::k_script_socket_buffer;
        options.socket_receive_buffer_size = klot::k_script_socket_buffer;
        status = ares_init_options(&r->channel, &options,
                                   mask | ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                                       ARES_OPT_SOCK_SNDBUF | ARES_OPT_SOCK_RCVBUF);
        if (status == ARES_SUCCESS && uv_timer_init(r->loop, &r->timer) != 0) {
            ares_destroy(r->channel);
            status = ARES_ENOMEM;
        }
        if (status != ARES_SUCCESS) {
            delete r;
            r = nullptr;
        }
    }
    if (!r) {
        lua_pop(L, 1);
        lua_pushnil(L);
        lua_pushfstring(L, "%s: %s", error_name(status), ares_strerror(status));
        lua_pushstring(L, error_name(status));
        return nullptr;
    }
    r->timer.data = r;
    *box = r; /* (closed by the finalizer from here on) */
    lua_setfield(L, LUA_REGISTRYINDEX, k_resolver_key);
    return r;
}

} // namespace

void klot::resolver_take_system_config()
{
    init_library();
    ares_channel channel = nullptr;
    if (ares_init(&channel) != ARES_SUCCESS)
        return;
    std::lock_guard<std::mutex> lock(system_config_mutex);
    if (!system_config_taken &&
        ares_save_options(channel, &system_config, &system_config_mask) == ARES_SUCCESS)
        system_config_taken = true;
    ares_destroy(channel);
}

namespace {

/* A new lookup of the interpreter's resolver with its deadline running and
 * the callback (at `callback`) referenced; null (and the binding's failure
 * on the stack) when there is no room for it. */
Lookup *new_lookup(lua_State *L, int callback)
{
    if (!klot::script_handle_room(L, 1))
        return nullptr;
    Resolver *r = resolver_of(L);
    if (!r)
        return nullptr;
    lua_pushvalue(L, callback);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    Lookup *k = new (std::nothrow) Lookup();
    if (!k || uv_timer_init(r->loop, &k->deadline) != 0) {
        delete k;
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        lua_pushnil(L);
        lua_pushliteral(L, "EAI_MEMORY: out of memory");
        lua_pushliteral(L, "EAI_MEMORY");
        return nullptr;
    }
    k->resolver = r;
    k->callback = ref;
    k->deadline.data = k;
    k->deadline_open = true;
    k->out = true;
    r->waiting.push_back(k);
    uv_timer_start(&k->deadline, on_deadline, k_lookup_deadline_ms, 0);
    return k;
}

void only_with_callback(lua_State *L, int at)
{
    if (lua_type(L, at) != LUA_TFUNCTION)
        luaL_error(L, "only the form with a callback is available to scripts");
}

/* A hint given by name (as the binding names them) or by number. */
int hint(lua_State *L, int table, const char *field, const Named *names)
{
    int type = lua_getfield(L, table, field);
    int value = 0;
    if (type == LUA_TNUMBER) {
        value = static_cast<int>(lua_tointeger(L, -1));
    } else if (type == LUA_TSTRING) {
        const char *given = lua_tostring(L, -1);
        const Named *n = names;
        while (n->name && strcmp(n->name, given) != 0)
            n++;
        if (!n->name)
            return luaL_error(L, "invalid %s hint: %s", field, given);
        value = n->value;
    } else if (type != LUA_TNIL) {
        return luaL_error(L, "invalid %s hint", field);
    }
    lua_pop(L, 1);
    return value;
}

/* uv.getaddrinfo(host, service, hints, callback) */
int resolver_getaddrinfo(lua_State *L)
{
    const char *host = luaL_optstring(L, 1, nullptr);
    const char *service = luaL_optstring(L, 2, nullptr);
    only_with_callback(L, 4);
    ares_addrinfo_hints hints{};
    bool canonname = false;
    if (lua_type(L, 3) == LUA_TTABLE) {
        hints.ai_family = hint(L, 3, "family", k_families);
        hints.ai_socktype = hint(L, 3, "socktype", k_socktypes);
        hints.ai_protocol = hint(L, 3, "protocol", k_protocols);
        for (const Named *f = k_flags; f->name; f++) {
            lua_getfield(L, 3, f->name);
            if (lua_toboolean(L, -1))
                hints.ai_flags |= f->value;
            lua_pop(L, 1);
        }
        canonname = hints.ai_flags & ARES_AI_CANONNAME;
    } else if (!lua_isnoneornil(L, 3)) {
        return luaL_argerror(L, 3, "table of hints expected");
    }
    if (!host && !service)
        return luaL_error(L, "a host or a service is needed");
    Lookup *k = new_lookup(L, 4);
    if (!k)
        return 3;
    k->canonname = canonname;
    /* (the resolver copies the name; a numeric one is answered at once,
     * kept for the next turn of the loop) */
    ares_getaddrinfo(k->resolver->channel, host ? host : "", service, &hints, on_addresses, k);
    schedule(k->resolver);
    lua_pushinteger(L, 0);
    return 1;
}

/* uv.getnameinfo({ip = ..., port = ..., family = ...}, callback) */
int resolver_getnameinfo(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    only_with_callback(L, 2);
    sockaddr_storage address{};
    socklen_t length = 0;
    lua_getfield(L, 1, "ip");
    const char *ip = lua_tostring(L, -1);
    lua_getfield(L, 1, "port");
    int port = static_cast<int>(lua_tointeger(L, -1));
    lua_getfield(L, 1, "family");
    const char *family = lua_tostring(L, -1);
    auto *in = reinterpret_cast<sockaddr_in *>(&address);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
    bool want6 = family && strcmp(family, "inet6") == 0;
    if (!ip)
        ip = want6 ? "::" : "0.0.0.0";
    if (!want6 && inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in;
    } else if (inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in6;
    } else {
        return luaL_error(L, "invalid IP address or port");
    }
    lua_settop(L, 2);
    Lookup *k = new_lookup(L, 2);
    if (!k)
        return 3;
    k->nameinfo = true;
    ares_getnameinfo(k->resolver->channel, reinterpret_cast<sockaddr *>(&address), length,
                     ARES_NI_LOOKUPHOST | ARES_NI_LOOKUPSERVICE, on_name, k);
    schedule(k->resolver);
    lua_pushinteger(L, 0);
    return 1;
}

} // namespace

namespace klot {

void resolver_install(lua_State *L)
{
    lua_pushcfunction(L, resolver_getaddrinfo);
    lua_setfield(L, -2, "getaddrinfo");
    lua_pushcfunction(L, resolver_getnameinfo);
    lua_setfield(L, -2, "getnameinfo");
}

} // namespace klot
