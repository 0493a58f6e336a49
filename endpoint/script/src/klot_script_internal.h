/*
 * klot_script_internal.h - what the bindings of one interpreter share
 * beyond the C API: the receive window of the allocation-free receive
 * callback that is running, the data of a buffer-or-string argument and
 * the status names raised as errors.
 */
#ifndef KLOT_SCRIPT_INTERNAL_H
#define KLOT_SCRIPT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "klot_script.h"

struct lua_State;

namespace klot {

/* The bytes an allocation-free receive callback of this interpreter is
 * handing to the script; set_string copies from them only while the
 * callback runs. A null pointer means none. */
struct ReceiveWindow {
    const void *data;
    size_t length;
};

/* The interpreter's window record (made on first use, kept in the registry). */
ReceiveWindow *receive_window(lua_State *L);

/* The bytes of the argument at the index: a buffer's content from 0 to its
 * length, or a string's bytes; anything else is Lua's argument error. */
const uint8_t *data_argument(lua_State *L, int index, size_t *length);

/* The status name of a non-zero status as a Lua error. */
[[noreturn]] void raise_status(lua_State *L, int status);

} // namespace klot

#endif
