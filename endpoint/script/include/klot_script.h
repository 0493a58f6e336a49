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
#include <sys/socket.h>

#include "kc_api.h"
#include "klot_info.h"
#include "klot_log.h"
#include "klot_session.h"

struct lua_State;

KC_EXTERN_C_BEGIN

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

KC_EXTERN_C_END

#ifdef __cplusplus
namespace klot {

/* Removes from the interpreter what a script from the network must not
 * reach (files, processes, threads, the environment, native code); run
 * after the built-in chunks, before the first script. */
void script_sandbox(struct lua_State *L);

/* The event-loop binding's functions a script keeps and those removed. */
extern const char *const k_luv_kept[];
extern const char *const k_luv_removed[];

} // namespace klot
#endif

#endif
