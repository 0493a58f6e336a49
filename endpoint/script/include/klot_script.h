/*
 * klot_script.h - the Lua side of a session: registry helpers, the
 * interpreter's own allocation function, and the builders of the klot
 * table's members (platform, log, session, info). Everything here runs on
 * the session thread of the interpreter it is given; the builders run
 * inside a protected call, as they may raise Lua errors.
 */
#ifndef KLOT_SCRIPT_H
#define KLOT_SCRIPT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "kc_api.h"
#include "klot_info.h"
#include "klot_log.h"
#include "klot_session.h"

struct lua_State;

KC_EXTERN_C_BEGIN

typedef struct KLOT__StreamFormat KLOT__StreamFormat;
typedef struct KLOT__Stream KLOT__Stream;

/* A script's byte buffer: four 32-bit words on the box. Length <= capacity;
 * the position may lie beyond the length after the length shrank. Storage
 * comes from the interpreter's allocator and is zeroed when it is taken,
 * so bytes no function wrote read as zero. */
typedef struct KLOT__ScriptBuffer {
    uint32_t length;
    uint32_t position;
    uint32_t capacity;
    uint8_t *data; /* null while the capacity is 0 */
} KLOT__ScriptBuffer;

/* registry[key] := the pointer as light userdata, or nil for null. */
KC_API void KLOT__script_set_registry(struct lua_State *L, const char *key, void *pointer);
/* The stored pointer, or null when the entry is not a light userdata. */
KC_API void *KLOT__script_get_registry(struct lua_State *L, const char *key);
/* Allocates, resizes or (new size 0) frees through the interpreter's own
 * allocation function. */
KC_API void *lua_alloc(struct lua_State *L, void *block, size_t old_size, size_t new_size);

/* klot.platform: {os = "linux", uname = {...}}; the global klot exists. */
KC_API void KLOT__script_init_misc(struct lua_State *L);
/* klot.info: a snapshot of the device information. */
KC_API void KLOT__script_init_info(struct lua_State *L, KLOT__Info *info);
/* klot.log with its six levels; the log goes under "klot_log". */
KC_API void KLOT__script_init_log(struct lua_State *L, KLOT__Log *log);
/* klot.session; the session goes under "klot_session". */
KC_API void KLOT__script_init_session(struct lua_State *L, KLOT__Session *session,
                                      const struct sockaddr *peer);
/* Fills the format from the table at the index (cleared first); raises
 * "Invalid sample type" or "Invalid sample subtype". */
KC_API void KLOT__unpack_stream_format(struct lua_State *L, int index, KLOT__StreamFormat *out);

/* The module "buffer", also the global buffer. */
KC_API void KLOT__script_init_buffer(struct lua_State *L);
/* The buffer at the index, or Lua's argument error. */
KC_API KLOT__ScriptBuffer *KLOT__check_buffer(struct lua_State *L, int index);
/* The module "stream", also the global stream. */
KC_API void KLOT__script_init_stream(struct lua_State *L);
/* The stream of the stream object at the index, or Lua's argument error. */
KC_API KLOT__Stream *KLOT__check_stream(struct lua_State *L, int index);

/* klot.output, klot.volume, klot.transport and klot.source_selection for
 * the device's plugins ({is_supported = false} for an empty slot). */
KC_API void KLOT__script_init_plugin_output(struct lua_State *L, KLOT__Session *session,
                                            KLOT__Device *device);
KC_API void KLOT__script_init_plugin_volume(struct lua_State *L, KLOT__Session *session,
                                            KLOT__Device *device);
KC_API void KLOT__script_init_plugin_transport(struct lua_State *L, KLOT__Session *session,
                                               KLOT__Device *device);
KC_API void KLOT__script_init_plugin_source_selection(struct lua_State *L,
                                                      KLOT__Session *session,
                                                      KLOT__Device *device);

KC_EXTERN_C_END

#ifdef __cplusplus
#include <uv.h>

#include <atomic>

namespace klot {

/* Gives the event-loop binding of the interpreter its receive functions
 * with a per-handle buffer cache ("read_start", "udp_recv_start" and the
 * allocation-free "read_start_noalloc" and "udp_recv_start_noalloc") and
 * shared IPv4 address tables; run after the binding is loaded. */
void luv_extend(struct lua_State *L);
/* The receive buffer of a handle: the cached one when it holds the size
 * (an mmsgs handle asks for one per message), else a new block. */
void luv_receive_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);
/* Back into the cache when it is empty, else freed. */
void luv_receive_release(uv_handle_t *handle, const uv_buf_t *buf);
/* The length of the cached buffer, 0 when none. */
size_t luv_cached_length(uv_handle_t *handle);

/* Removes from the interpreter what a script from the network must not
 * reach (files, processes, threads, the environment, native code); run
 * after the built-in chunks, before the first script. */
void script_sandbox(struct lua_State *L);
/* Scripts reach no address of the box itself (their connections and
 * datagrams to one fail with "EACCES"). Only the engine's own unit tests,
 * whose scripts run in the test's process and whose peers can only be on
 * loopback, lift it; nothing else sets it, so a script host never does. */
void set_scripts_reach_box(bool reach);

/* Bounds the handles a script holds (limits().script_handles): the
 * binding's handle makers and listen, in the binding's table on the stack
 * and among the TCP handles' methods, fail beyond it. */
void handle_budget_install(struct lua_State *L);
/* The handles the script of the interpreter holds, as the bound counts
 * them. */
int script_handles_held(struct lua_State *L);
/* True when `more` handles fit in the script's share; else false with the
 * binding's failure on the stack (nil, "EMFILE: ...", "EMFILE"). */
bool script_handle_room(struct lua_State *L, int more);

/* Sets getaddrinfo and getnameinfo of the binding's table on the stack to
 * the session's own resolver (klot_resolver.cc): asynchronous, bounded in
 * time, abandoned at the interpreter's close. */
void resolver_install(struct lua_State *L);
/* Reads the system's resolver configuration (name servers, search
 * domains, options) now, for every resolver made later: a process that
 * then leaves the file system (the script host in its empty root) still
 * resolves as the system does. */
void resolver_take_system_config();

/* Sets string.find, match, gmatch and gsub of the table on the stack to
 * the budgeted matcher (a Budget named "pattern matching"). */
void pattern_install(struct lua_State *L);
/* Sets table.concat, insert, remove, move, sort and unpack of the table on
 * the stack to versions whose loops charge a Budget. */
void table_install(struct lua_State *L);

/* The bound on one C call of the sandbox that loops over script data: at
 * most pattern_budget() steps and call_time_budget_ns() of the thread's
 * processor time, and no step once the interpreter's halt flag is set (so
 * a halt acts within a few hundred steps on any core). The steps are well
 * under a second of the worst matching on a loaded machine here, and room
 * for ordinary patterns over a subject of about ten MB (two or three steps
 * a byte). The time bounds the same call on a slower core; it leaves room
 * for that ordinary work on a core several times slower than this one (the
 * box's), since a halt never waits for it: the halt flag is looked at every
 * few hundred steps whatever the time. A call that hands
 * each step to a script function (a sort's comparator, a replacement
 * function) spends its time in code the count hook reaches: it has no
 * time bound (budget_untimed). Plain C in shape: it lives in frames a Lua
 * error crosses. */
constexpr unsigned long long k_default_pattern_budget = 50000000ull;
constexpr long long k_default_call_time_ns = 10000000000ll;
unsigned long long pattern_budget();
void set_pattern_budget(unsigned long long steps);
long long call_time_budget_ns();
void set_call_time_budget_ns(long long ns);

struct Budget {
    struct lua_State *L;
    const char *what;
    const std::atomic<bool> *halted;
    unsigned long long steps;
    unsigned long long limit;
    unsigned long long next_check;
    unsigned checks;
    long long started_ns;
    long long time_limit_ns;
};
/* Starts a call's budget; "session stopped" at once when halted. */
inline void budget_untimed(Budget *b)
{
    b->time_limit_ns = -1;
}
void budget_begin(Budget *b, struct lua_State *L, const char *what);
/* Raises "session stopped" once the halt flag is set, else
 * "<what> used up its step budget" or "... its time budget". */
void budget_check(Budget *b);
inline void budget_charge(Budget *b, unsigned long long steps = 1)
{
    b->steps += steps;
    if (b->steps >= b->next_check)
        budget_check(b);
}

/* The session's halt flag, kept in the registry: set once, before the
 * sandbox is made; budgets and the message handler guard read it. */
void set_halt_flag(struct lua_State *L, const std::atomic<bool> *halted);
bool halted(struct lua_State *L);
/* Replaces the function on top of the stack by a message handler that is
 * not run once the interpreter is halted (the halt raises its error from
 * the count hook, where the interpreter runs a message handler with the
 * hooks off: a handler that did not return could never be stopped). */
void guard_message_handler(struct lua_State *L);

/* One C function a script may reach, and why that is safe: it neither
 * waits in the kernel nor on another host, nor reaches files, processes
 * or the box's own ports. Named as a script reaches it: "print",
 * "string.find", "uv.new_tcp", "klot.session.send_message"; a method of a
 * kind of userdata "uv_tcp:write" and its metamethod "uv_tcp.__gc"; a
 * method or metamethod of every handle kind "handle:close",
 * "handle.__gc"; a function another one returns "string.gmatch()". */
struct Reachable {
    const char *name;
    const char *reason;
};
/* The allowlist, ended by a null name. Whatever C function is not on it is
 * taken away when a session's interpreter is made. */
extern const Reachable k_script_allowlist[];
bool script_may_reach(const char *name);

} // namespace klot
#endif

#endif
