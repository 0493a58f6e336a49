/*
 * fuzz_buffer_ops.cc - random sequences of buffer calls through a small Lua
 * harness: each step picks a function of the module, three buffers and
 * arguments from edge values (negative, huge, 2^62, 4 GiB, the current
 * length and position) and calls it protected. Every buffer must keep
 * length <= capacity and give back exactly length bytes; the interpreter's
 * blocks must all come back when it closes. ASan catches any access past a
 * block.
 */
#include <lua.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "klot_script.h"

namespace {

struct Capped {
    size_t used = 0;
};

void *capped_alloc(void *ud, void *block, size_t old_size, size_t new_size)
{
    auto *c = static_cast<Capped *>(ud);
    if (!block)
        old_size = 0;
    if (new_size == 0) {
        free(block);
        c->used -= old_size;
        return nullptr;
    }
    if (new_size > old_size && c->used - old_size + new_size > (8u << 20))
        return nullptr;
    void *grown = realloc(block, new_size);
    if (grown)
        c->used = c->used - old_size + new_size;
    return grown;
}

const char k_harness[] = R"(
local input = ...
local at = 1
local function byte()
  local b = input:byte(at) or 0
  at = at + 1
  return b
end
local names = {}
for k, v in pairs(buffer) do
  if type(v) == 'function' and k ~= '__gc' then names[#names + 1] = k end
end
table.sort(names)
local bufs = {buffer.new(), buffer.new(16), buffer.new('0123456789abcdef')}
local function pick_buf() return bufs[byte() % #bufs + 1] end
local function value(b)
  local k = byte() % 20
  if k == 0 then return -1
  elseif k == 1 then return 1 << 62
  elseif k == 2 then return 4294967296
  elseif k == 3 then return math.maxinteger
  elseif k == 4 then return math.mininteger
  elseif k == 5 then return #b
  elseif k == 6 then return b:position()
  elseif k == 7 then return b:capacity()
  elseif k == 8 then return 'xy\0z'
  elseif k == 9 then return {byte(), byte(), -1, 2.5, 'q'}
  elseif k == 10 then return pick_buf()
  elseif k == 11 then return nil
  elseif k == 12 then return 0.5
  elseif k == 13 then return setmetatable({}, {__index = function(_, i) return byte() % 9 end})
  elseif k == 14 then return 4294967295
  else return byte() % 70 end
end
while at <= #input do
  local name = names[byte() % #names + 1]
  local b = pick_buf()
  local n = byte() % 9
  local args = {}
  for i = 1, n do args[i] = value(b) end
  pcall(buffer[name], b, table.unpack(args, 1, n))
  for _, x in ipairs(bufs) do
    assert(#x <= x:capacity())
    assert(#x:to_string() == #x)
  end
  if byte() % 16 == 0 then collectgarbage() end
end
)";

int run(lua_State *L)
{
    luaL_openlibs(L);
    KLOT__script_init_buffer(L);
    if (luaL_loadbuffer(L, k_harness, sizeof k_harness - 1, "harness") != LUA_OK)
        return lua_error(L);
    lua_pushvalue(L, 1);
    lua_call(L, 1, 0);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Capped cap;
    lua_State *L = lua_newstate(capped_alloc, &cap);
    if (!L)
        return 0;
    lua_pushcfunction(L, run);
    lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        const char *m = lua_tostring(L, -1);
        /* Only the invariants' own failures count; memory errors of the cap
         * are the interpreter's business. */
        if (m && strstr(m, "assertion failed"))
            abort();
    }
    lua_close(L);
    if (cap.used != 0)
        abort();
    return 0;
}
