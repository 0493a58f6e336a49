/*
 * klot_buffer.cc - the module "buffer": growable byte buffers for scripts,
 * with a read/write position, typed accessors of every usual width in both
 * byte orders, string access, a block copy and a byte-remapping copy.
 *
 * Scripts come from the network, so every offset and count is checked as a
 * 64-bit value against 32-bit limits before any byte moves, and every
 * allocation is zeroed: a buffer never shows what the heap held before.
 * The functions are plain C in shape: a Lua error leaves them by longjmp.
 */
#include <lua.hpp>
#include <stdint.h>
#include <stdio.h>
#include <string.h>


#include "klot_script.h"
#include "klot_script_internal.h"

namespace {

// Gives scripts a userdata byte buffer with typed, string and block access. Offsets and counts are
// checked in 64 bits before storage is touched, against the length or, for writes at the position,
// by growing the capacity first. Kind converts between Lua values and C types, Codec between C
// types and bytes, and the accessor templates join the two; open_buffer registers a set of them
// per type and byte order. One table serves as module, metatable and method table. Code that may
// run a script's metamethods has to do so before the bounds are checked, since a metamethod may
// resize the buffer.
const char k_buffer_type[] = "KLOT__ScriptBuffer";
const uint64_t k_max_size = UINT32_MAX;
// Only the address of this byte matters: it is a registry key that no string key can equal.
const char k_window_key = 0;

[[noreturn]] void fail(lua_State *L, const char *text)
{
    // The text goes through "%s" so that a percent sign in it is not read as a format. luaL_error
    // is declared as returning, hence the unreachable mark after it.
    luaL_error(L, "%s", text);
    __builtin_unreachable();
}

[[noreturn]] void out_of_bounds(lua_State *L)
{
    fail(L, "buffer index out of bounds");
}

void check_count(lua_State *L, int expected)
{
    // The match is exact, and an explicit trailing nil counts as an argument.
    if (lua_gettop(L) != expected)
        fail(L, "invalid argument count");
}

KLOT__ScriptBuffer *check(lua_State *L, int index)
{
    return static_cast<KLOT__ScriptBuffer *>(luaL_checkudata(L, index, k_buffer_type));
}

/* offset .. offset + count x size lies within limit; all as signed 64-bit
 * values from the script, so negative values and overflow fail. */
bool in_range(lua_Integer offset, lua_Integer count, uint64_t size, uint64_t limit)
{
    if (offset < 0 || count < 0)
        return false;
    uint64_t o = static_cast<uint64_t>(offset), c = static_cast<uint64_t>(count);
    // An offset equal to the limit passes, so an empty access at the very end is allowed.
    if (o > limit)
        return false;
    // Dividing the room instead of multiplying the count avoids overflow: limit 10, offset 4 and
    // size 4 leave 6 / 4 = 1 element, so a count of 1 passes and 2 fails. A size of 0, which only
    // buffer_transform_copy can pass, puts no bound on the count.
    if (size && c > (limit - o) / size)
        return false;
    return true;
}

void require_range(lua_State *L, lua_Integer offset, lua_Integer count, uint64_t size,
                   uint64_t limit)
{
    if (!in_range(offset, count, size, limit))
        out_of_bounds(L);
}

/* Resizes the storage to exactly n bytes, zeroing what is new; false when
 * the allocation fails (the buffer is then unchanged). */
bool resize(lua_State *L, KLOT__ScriptBuffer *b, uint64_t n)
{
    if (n > k_max_size)
        return false;
    if (n == b->capacity)
        return true;
    // Lua's allocation functions expect the true old size of a block; a buffer without storage
    // passes null and 0.
    void *block = lua_alloc(L, b->data, b->data ? b->capacity : 0, static_cast<size_t>(n));
    // Null means failure only for a nonzero size. With n at 0 the block has been freed, and data
    // becomes null below.
    if (n && !block)
        return false;
    if (n > b->capacity)
        memset(static_cast<uint8_t *>(block) + b->capacity, 0, static_cast<size_t>(n - b->capacity));
    b->data = static_cast<uint8_t *>(n ? block : nullptr);
    b->capacity = static_cast<uint32_t>(n);
    return true;
}

/* The growth rule: from the capacity (at least 64), doubling until the
 * needed size fits. */
void grow(lua_State *L, KLOT__ScriptBuffer *b, uint64_t needed)
{
    if (needed > k_max_size)
        fail(L, "buffer allocation failure");
    // A capacity under 64 rises to 64 even when the needed size already fits, so data is not null
    // once grow returns. Capacity 100 with 250 needed goes 100, 200, 400.
    uint64_t cap = b->capacity < 64 ? 64 : b->capacity;
    while (cap < needed)
        cap *= 2;
    // The doubling runs in 64 bits and may pass the 32-bit limit. The needed size was held to that
    // limit above, so the clamped capacity still covers it.
    if (cap > k_max_size)
        cap = k_max_size;
    if (cap != b->capacity && !resize(L, b, cap))
        fail(L, "buffer allocation failure");
}

/* Room for bytes more at the position. */
uint8_t *room_at_position(lua_State *L, KLOT__ScriptBuffer *b, uint64_t bytes)
{
    // Summed in 64 bits, as a position near the 32-bit limit would otherwise wrap to a small size.
    // Since grow refuses anything larger, the callers can add the same bytes to the 32-bit
    // position without wrapping.
    grow(L, b, static_cast<uint64_t>(b->position) + bytes);
    return b->data + b->position;
}

// Leaves the new userdata on the stack. Callers create it before they take storage, so buffer_gc
// can release that storage if a later step raises an error.
KLOT__ScriptBuffer *push_new(lua_State *L)
{
    auto *b = static_cast<KLOT__ScriptBuffer *>(lua_newuserdata(L, sizeof(KLOT__ScriptBuffer)));
    // Has to precede the metatable: from then on buffer_gc may run on this block and must find
    // null data.
    memset(b, 0, sizeof *b);
    luaL_setmetatable(L, k_buffer_type);
    return b;
}

/* ---- values ---- */

template <typename T> struct Kind;
// In these kinds, check raises an error for an argument that has no integer value, while element
// reads a table entry without raising: 3.0 gives 3, but 1.5, nil and the string "3" give 0. Both
// keep only the low bits, so 300 as int8_t becomes 44. A uint64_t above the signed range is pushed
// as a negative Lua integer.
#define INT_KIND(T)                                                                                \
    template <> struct Kind<T> {                                                                   \
        static void push(lua_State *L, T v) { lua_pushinteger(L, static_cast<lua_Integer>(v)); }   \
        static T check(lua_State *L, int i) { return static_cast<T>(luaL_checkinteger(L, i)); }    \
        static T element(lua_State *L, int i)                                                      \
        {                                                                                          \
            int ok = 0;                                                                            \
            lua_Integer v = lua_type(L, i) == LUA_TNUMBER ? lua_tointegerx(L, i, &ok) : 0;         \
            return ok ? static_cast<T>(v) : 0;                                                     \
        }                                                                                          \
    };
INT_KIND(int8_t)
INT_KIND(int16_t)
INT_KIND(int32_t)
INT_KIND(int64_t)
INT_KIND(uint8_t)
INT_KIND(uint16_t)
INT_KIND(uint32_t)
INT_KIND(uint64_t)
#undef INT_KIND
template <> struct Kind<float> {
    static void push(lua_State *L, float v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
    static float check(lua_State *L, int i) { return static_cast<float>(luaL_checknumber(L, i)); }
    // A table entry has to be a real number; a numeric string, which check accepts, counts as 0
    // here.
    static float element(lua_State *L, int i)
    {
        return lua_type(L, i) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, i)) : 0.0f;
    }
};
template <> struct Kind<double> {
    static void push(lua_State *L, double v) { lua_pushnumber(L, v); }
    static double check(lua_State *L, int i) { return luaL_checknumber(L, i); }
    static double element(lua_State *L, int i)
    {
        return lua_type(L, i) == LUA_TNUMBER ? lua_tonumber(L, i) : 0.0;
    }
};

// Goes through a local byte array, so the address needs no alignment. The little-endian form
// copies bytes as they lie and the big-endian form reverses them, which is right on a
// little-endian host only: the int16_t 258 is stored as 02 01 by the first and as 01 02 by the
// second.
template <typename T, bool BigEndian> struct Codec {
    static constexpr size_t size = sizeof(T);
    static T load(const uint8_t *p)
    {
        uint8_t bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); i++)
            bytes[i] = BigEndian ? p[sizeof(T) - 1 - i] : p[i];
        T v;
        memcpy(&v, bytes, sizeof v);
        return v;
    }
    static void store(uint8_t *p, T v)
    {
        uint8_t bytes[sizeof(T)];
        memcpy(bytes, &v, sizeof v);
        for (size_t i = 0; i < sizeof(T); i++)
            p[i] = BigEndian ? bytes[sizeof(T) - 1 - i] : bytes[i];
    }
};

template <typename T, bool BE> int get_value(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer offset = luaL_checkinteger(L, 2);
    check_count(L, 2);
    // The whole value has to lie within the length: with length 10 an int32_t can be read at
    // offset 6 but not at 7.
    require_range(L, offset, 1, sizeof(T), b->length);
    Kind<T>::push(L, Codec<T, BE>::load(b->data + offset));
    return 1;
}

template <typename T, bool BE> int set_value(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer offset = luaL_checkinteger(L, 2);
    T v = Kind<T>::check(L, 3);
    check_count(L, 3);
    require_range(L, offset, 1, sizeof(T), b->length);
    Codec<T, BE>::store(b->data + offset, v);
    return 0;
}

template <typename T, bool BE> int read_value(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    check_count(L, 1);
    // A position left beyond the length by an earlier shrink fails here too. The position moves
    // only after a successful read.
    require_range(L, b->position, 1, sizeof(T), b->length);
    Kind<T>::push(L, Codec<T, BE>::load(b->data + b->position));
    b->position += static_cast<uint32_t>(sizeof(T));
    return 1;
}

template <typename T, bool BE> int write_value(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    T v = Kind<T>::check(L, 2);
    check_count(L, 2);
    // The value is converted by now, so a wrong argument raises its error before the buffer grows.
    Codec<T, BE>::store(room_at_position(L, b, sizeof(T)), v);
    b->position += static_cast<uint32_t>(sizeof(T));
    // Overwriting inside the length leaves it alone; only passing the end extends it. At length 10
    // and position 8, a 4-byte write moves both to 12.
    if (b->position > b->length)
        b->length = b->position;
    return 0;
}

template <typename T, bool BE> void push_array(lua_State *L, const uint8_t *p, lua_Integer count)
{
    lua_createtable(L, static_cast<int>(count), 0);
    for (lua_Integer i = 0; i < count; i++) {
        Kind<T>::push(L, Codec<T, BE>::load(p + i * sizeof(T)));
        // Element 0 of the bytes becomes index 1 of the Lua table.
        lua_rawseti(L, -2, i + 1);
    }
}

/* #table as an integer (0 when it is none). */
lua_Integer table_count(lua_State *L, int index)
{
    // Honours a __len metamethod, so script code may run here and the result may be negative, huge
    // or not a number. Callers check the count, and use the buffer's fields, only afterwards.
    lua_len(L, index);
    int ok = 0;
    lua_Integer n = lua_tointegerx(L, -1, &ok);
    lua_pop(L, 1);
    return ok ? n : 0;
}

template <typename T, bool BE> void store_array(lua_State *L, int table, uint8_t *p, lua_Integer n)
{
    for (lua_Integer i = 0; i < n; i++) {
        // Raw access runs no metamethod, so no script code can resize the buffer while p points
        // into it. A hole in the table reads as nil and is stored as 0.
        lua_rawgeti(L, table, i + 1);
        Codec<T, BE>::store(p + i * sizeof(T), Kind<T>::element(L, -1));
        lua_pop(L, 1);
    }
}

template <typename T, bool BE> int get_array(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer offset = luaL_checkinteger(L, 2);
    lua_Integer count = luaL_checkinteger(L, 3);
    check_count(L, 4);
    require_range(L, offset, count, sizeof(T), b->length);
    push_array<T, BE>(L, b->data ? b->data + offset : nullptr, count);
    return 1;
}

template <typename T, bool BE> int set_array(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer offset = luaL_checkinteger(L, 2);
    luaL_checktype(L, 3, LUA_TTABLE);
    check_count(L, 3);
    lua_Integer n = table_count(L, 3);
    // Must follow table_count, whose metamethod may have changed the length or moved the storage.
    require_range(L, offset, n, sizeof(T), b->length);
    if (n)
        store_array<T, BE>(L, 3, b->data + offset, n);
    return 0;
}

template <typename T, bool BE> int read_array(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer count = luaL_checkinteger(L, 2);
    check_count(L, 2);
    require_range(L, b->position, count, sizeof(T), b->length);
    // A buffer without storage has length 0, so only a count of 0 gets this far and the null
    // pointer is not read.
    push_array<T, BE>(L, b->data ? b->data + b->position : nullptr, count);
    // Cannot wrap, as the range check has placed the end of the array within the 32-bit length.
    b->position += static_cast<uint32_t>(static_cast<uint64_t>(count) * sizeof(T));
    return 1;
}

template <typename T, bool BE> int write_array(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    check_count(L, 2);
    lua_Integer n = table_count(L, 2);
    if (n < 0)
        out_of_bounds(L);
    // Keeps the product below within 32 bits: for a 4-byte type the largest count is 4294967295 /
    // 4 = 1073741823.
    if (static_cast<uint64_t>(n) > k_max_size / sizeof(T))
        fail(L, "buffer allocation failure");
    uint64_t bytes = static_cast<uint64_t>(n) * sizeof(T);
    uint8_t *p = room_at_position(L, b, bytes);
    store_array<T, BE>(L, 2, p, n);
    b->position += static_cast<uint32_t>(bytes);
    return 0;
}

/* ---- the other functions ---- */

int buffer_new(lua_State *L)
{
    int n = lua_gettop(L);
    if (n >= 2)
        fail(L, "invalid argument count");
    if (n == 0) {
        KLOT__ScriptBuffer *b = push_new(L);
        // These 64 bytes are capacity only; the length stays 0.
        if (!resize(L, b, 64))
            fail(L, "buffer allocation failure");
        return 1;
    }
    // Only a number of Lua's integer subtype is a size: buffer.new(100) gives 100 zero bytes that
    // count as length at once.
    if (lua_isinteger(L, 1)) {
        lua_Integer size = lua_tointeger(L, 1);
        if (size < 0)
            fail(L, "invalid argument to buffer.new");
        KLOT__ScriptBuffer *b = push_new(L);
        // A size above the 32-bit limit is refused by resize before the cast to size_t, and ends
        // in the same error as a failed allocation.
        if (!resize(L, b, static_cast<uint64_t>(size)))
            fail(L, "buffer allocation failure");
        b->length = b->capacity;
        return 1;
    }
    // A float is taken as text, not as a size: buffer.new(2.5) holds the three characters of
    // "2.5", and buffer.new("10") holds two.
    if (lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER) {
        size_t len = 0;
        const char *text = lua_tolstring(L, 1, &len);
        KLOT__ScriptBuffer *b = push_new(L);
        if (!resize(L, b, len))
            fail(L, "buffer allocation failure");
        if (len)
            memcpy(b->data, text, len);
        b->length = b->capacity;
        return 1;
    }
    if (auto *src = static_cast<KLOT__ScriptBuffer *>(luaL_testudata(L, 1, k_buffer_type))) {
        KLOT__ScriptBuffer *b = push_new(L);
        if (!resize(L, b, src->capacity))
            fail(L, "buffer allocation failure");
        if (src->length)
            memcpy(b->data, src->data, src->length);
        return 1;
    }
    fail(L, "invalid argument to buffer.new");
}

int buffer_position(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    if (lua_gettop(L) < 2) {
        lua_pushinteger(L, b->position);
        return 1;
    }
    lua_Integer p = luaL_checkinteger(L, 2);
    // The length itself is a valid position: a typed write there appends.
    if (p < 0 || p > static_cast<lua_Integer>(b->length))
        fail(L, "position out of bounds");
    b->position = static_cast<uint32_t>(p);
    return 0;
}

int buffer_length(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    if (lua_gettop(L) < 2) {
        lua_pushinteger(L, b->length);
        return 1;
    }
    lua_Integer n = luaL_checkinteger(L, 2);
    if (n < 0)
        fail(L, "length must be non-negative");
    // Bytes that a longer length uncovers are zero, or what this buffer held there before its
    // length was reduced.
    if (n > static_cast<lua_Integer>(b->length))
        grow(L, b, static_cast<uint64_t>(n));
    // Shrinking keeps the storage and the position. A read at a position now past the end fails,
    // while a typed write there extends the length over the gap.
    b->length = static_cast<uint32_t>(n);
    return 0;
}

// Makes the storage exactly n bytes, without the doubling of grow; a smaller n discards the bytes
// beyond it.
void set_capacity(lua_State *L, KLOT__ScriptBuffer *b, lua_Integer n)
{
    if (n < 0)
        fail(L, "capacity must be non-negative");
    if (!resize(L, b, static_cast<uint64_t>(n)))
        fail(L, "buffer allocation failure");
    if (b->length > b->capacity)
        b->length = b->capacity;
    // The bound is the capacity, not the length: with length 5 and position 12, a new capacity of
    // 10 moves the position to 10 and leaves it past the length.
    if (b->position > b->capacity)
        b->position = b->capacity;
}

int buffer_capacity(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    if (lua_gettop(L) < 2) {
        lua_pushinteger(L, b->capacity);
        return 1;
    }
    set_capacity(L, b, luaL_checkinteger(L, 2));
    return 0;
}

int buffer_ensure_capacity(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer n = luaL_checkinteger(L, 2);
    check_count(L, 2);
    set_capacity(L, b, n);
    return 0;
}

int buffer_get_string(lua_State *L)
{
    check_count(L, 3);
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer offset = luaL_checkinteger(L, 2);
    lua_Integer count = luaL_checkinteger(L, 3);
    require_range(L, offset, count, 1, b->length);
    // For a count of 0 the storage may be null, so an empty literal is passed instead.
    lua_pushlstring(L, count ? reinterpret_cast<const char *>(b->data + offset) : "",
                    static_cast<size_t>(count));
    return 1;
}

int buffer_read_string(lua_State *L)
{
    check_count(L, 2);
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer count = luaL_checkinteger(L, 2);
    require_range(L, b->position, count, 1, b->length);
    lua_pushlstring(L, count ? reinterpret_cast<const char *>(b->data + b->position) : "",
                    static_cast<size_t>(count));
    b->position += static_cast<uint32_t>(count);
    return 1;
}

/* set_string (buffer, offset, source [, count]) or (buffer, offset, source,
 * source offset, count). The source is a string, or the pointer that the
 * allocation-free receive callback running in this interpreter handed out:
 * a forged or stale pointer is refused. */
int buffer_set_string(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    lua_Integer offset = luaL_checkinteger(L, 2);
    int n = lua_gettop(L);
    // The -1 marks a count that was not given. A negative count from the script in the longer
    // forms is left as it is and fails the range check.
    lua_Integer src_offset = 0, count = -1;
    if (n == 4)
        count = luaL_checkinteger(L, 4);
    else if (n == 5) {
        src_offset = luaL_checkinteger(L, 4);
        count = luaL_checkinteger(L, 5);
    }
    if (n < 3 || n > 5)
        fail(L, "invalid argument count");
    const uint8_t *source = nullptr;
    size_t source_length = 0;
    if (lua_type(L, 3) == LUA_TSTRING) {
        source = reinterpret_cast<const uint8_t *>(lua_tolstring(L, 3, &source_length));
        if (count < 0 && n == 3)
            count = static_cast<lua_Integer>(source_length);
    } else if (lua_type(L, 3) == LUA_TLIGHTUSERDATA) {
        klot::ReceiveWindow *w = klot::receive_window(L);
        // The script's pointer is only compared, and the window's own pointer is used for the
        // copy. Null data is tested first, since a null light userdata would otherwise match an
        // empty window.
        if (!w->data || lua_touserdata(L, 3) != w->data)
            luaL_argerror(L, 3, "pointer of the running receive callback expected");
        source = static_cast<const uint8_t *>(w->data);
        source_length = w->length;
        // A pointer without a count copies nothing, whereas a string without one is copied whole.
        if (n == 3)
            count = 0;
    } else {
        luaL_argerror(L, 3, "string expected");
    }
    // Both ranges are checked before a byte moves, so a failing call leaves the buffer unchanged.
    // The target must already be long enough, as this function does not grow it.
    require_range(L, src_offset, count, 1, source_length);
    require_range(L, offset, count, 1, b->length);
    if (count)
        memmove(b->data + offset, source + src_offset, static_cast<size_t>(count));
    return 0;
}

int buffer_write_string(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    size_t len = 0;
    const char *text = luaL_checklstring(L, 2, &len);
    int n = lua_gettop(L);
    lua_Integer src_offset = 0;
    lua_Integer count = static_cast<lua_Integer>(len);
    if (n >= 3)
        src_offset = luaL_checkinteger(L, 3);
    if (n == 4)
        count = luaL_checkinteger(L, 4);
    if (n < 2 || n > 4)
        fail(L, "invalid argument count");
    if (n == 3) {
        /* the rest of the text from the offset: the offset is checked
         * first, so that the subtraction cannot overflow */
        require_range(L, src_offset, 0, 1, len);
        // With a text of 10 bytes and an offset of 4, the remaining 6 are written.
        count = static_cast<lua_Integer>(len) - src_offset;
    }
    // Also stops a negative count from the script before the cast to unsigned below.
    require_range(L, src_offset, count, 1, len);
    uint8_t *p = room_at_position(L, b, static_cast<uint64_t>(count));
    if (count)
        memcpy(p, text + src_offset, static_cast<size_t>(count));
    b->position += static_cast<uint32_t>(count);
    return 0;
}

int buffer_len(lua_State *L)
{
    // Lua passes the operand of # to __len twice, so an exact argument count would break the
    // operator.
    lua_pushinteger(L, check(L, 1)->length);
    return 1;
}

int buffer_to_string(lua_State *L)
{
    KLOT__ScriptBuffer *b = check(L, 1);
    // Serves as __tostring as well, so tostring gives the raw bytes up to the length, zeros
    // included.
    lua_pushlstring(L, b->length ? reinterpret_cast<const char *>(b->data) : "", b->length);
    return 1;
}

int buffer_copy(lua_State *L)
{
    check_count(L, 5);
    KLOT__ScriptBuffer *src = check(L, 1);
    lua_Integer src_offset = luaL_checkinteger(L, 2);
    KLOT__ScriptBuffer *dst = check(L, 3);
    lua_Integer dst_offset = luaL_checkinteger(L, 4);
    lua_Integer count = luaL_checkinteger(L, 5);
    require_range(L, src_offset, count, 1, src->length);
    require_range(L, dst_offset, count, 1, dst->length);
    // Source and target may be the same buffer with overlapping ranges, which memcpy does not
    // allow. The target's length has to cover the range beforehand.
    if (count)
        memmove(dst->data + dst_offset, src->data + src_offset, static_cast<size_t>(count));
    return 0;
}

int buffer_transform_copy(lua_State *L)
{
    // Rearranges count frames. Argument 8 is a table read from index 0 that names, for each byte
    // of a target frame, the source byte within its frame. With both strides 2 and the mapping
    // {[0] = 1, [1] = 0}, the bytes 01 02 03 04 become 02 01 04 03.
    check_count(L, 8);
    check(L, 1);
    lua_Integer src_offset = luaL_checkinteger(L, 2);
    lua_Integer src_stride = luaL_checkinteger(L, 3);
    check(L, 4);
    lua_Integer dst_offset = luaL_checkinteger(L, 5);
    lua_Integer dst_stride = luaL_checkinteger(L, 6);
    lua_Integer count = luaL_checkinteger(L, 7);
    // This bound also keeps j inside the fixed map array, which has 4096 entries.
    if (dst_stride < 0 || dst_stride > 4096)
        fail(L, "dst_stride must be >= 0, <= 4096");
    if (src_stride < 0 || src_stride > 4096)
        fail(L, "src_stride must be >= 0, <= 4096");
    /* The mapping first (its metamethods may run any code), then the
     * bounds of the buffers as they are afterwards. */
    int16_t map[4096];
    int largest = -1;
    for (lua_Integer j = 0; j < dst_stride; j++) {
        lua_geti(L, 8, j);
        int ok = 0;
        // An entry that is missing, not a number or without an integer value gets -1 in the map,
        // and its target byte is written as 0.
        lua_Integer m = lua_type(L, -1) == LUA_TNUMBER ? lua_tointegerx(L, -1, &ok) : 0;
        lua_pop(L, 1);
        if (!ok) {
            map[j] = -1;
            continue;
        }
        if (m < 0 || m > src_stride)
            fail(L, "invalid mapping (src offset exceeds src stride)");
        // The source stride is at most 4096, so an accepted entry fits 16 bits and cannot be
        // mistaken for the -1 marker.
        map[j] = static_cast<int16_t>(m);
        if (m > largest)
            largest = static_cast<int>(m);
    }
    KLOT__ScriptBuffer *src = check(L, 1);
    KLOT__ScriptBuffer *dst = check(L, 4);
    require_range(L, src_offset, count, static_cast<uint64_t>(src_stride), src->length);
    require_range(L, dst_offset, count, static_cast<uint64_t>(dst_stride), dst->length);
    // A count of 0 would turn count - 1 below into a huge unsigned value. A target stride of 0
    // leaves the count unbounded by its range check, so returning here also avoids a pointless
    // long loop.
    if (count == 0 || dst_stride == 0)
        return 0;
    /* The last frame's read: a mapping entry equal to the stride reads the
     * first byte of the next frame. */
    if (largest >= 0) {
        // From offset 0, three frames of stride 4 with a largest entry of 4 need 2 x 4 + 4 + 1 =
        // 13 bytes, one more than the 12 that the range check asked for.
        uint64_t last = static_cast<uint64_t>(src_offset) +
                        static_cast<uint64_t>(count - 1) * static_cast<uint64_t>(src_stride) +
                        static_cast<uint64_t>(largest) + 1;
        if (last > src->length)
            out_of_bounds(L);
    }
    for (lua_Integer i = 0; i < count; i++) {
        // When no entry names a source byte, s is not read and stays null.
        const uint8_t *s = largest >= 0 ? src->data + src_offset + i * src_stride : nullptr;
        uint8_t *d = dst->data + dst_offset + i * dst_stride;
        for (lua_Integer j = 0; j < dst_stride; j++)
            d[j] = map[j] < 0 ? 0 : s[map[j]];
    }
    return 0;
}

int buffer_gc(lua_State *L)
{
    // The metatable is its own __index, so this can also be called as a method. Clearing the
    // fields makes a second run do nothing and leaves an empty buffer that can take storage again.
    KLOT__ScriptBuffer *b = static_cast<KLOT__ScriptBuffer *>(luaL_testudata(L, 1, k_buffer_type));
    if (b && b->data) {
        lua_alloc(L, b->data, b->capacity, 0);
        b->data = nullptr;
        b->capacity = b->length = b->position = 0;
    }
    return 0;
}

/* ---- the typed family ---- */

template <typename T, bool BE> void add_family(lua_State *L, const char *name)
{
    const struct {
        const char *prefix, *suffix;
        lua_CFunction f;
    } parts[] = {{"get_", "", get_value<T, BE>},          {"set_", "", set_value<T, BE>},
                 {"read_", "", read_value<T, BE>},        {"write_", "", write_value<T, BE>},
                 {"get_", "_array", get_array<T, BE>},    {"set_", "_array", set_array<T, BE>},
                 {"read_", "_array", read_array<T, BE>}, {"write_", "_array", write_array<T, BE>}};
    for (const auto &p : parts) {
        char field[64];
        // The type name goes in the middle: "get_", "int16_le" and "_array" give
        // get_int16_le_array.
        snprintf(field, sizeof field, "%s%s%s", p.prefix, name, p.suffix);
        lua_pushcfunction(L, p.f);
        lua_setfield(L, -2, field);
    }
}

/* intptr and uintptr are 4 bytes, as on the box: the int32 and uint32
 * functions of the same byte order under their own names. */
void alias_family(lua_State *L, const char *from, const char *to)
{
    const char *const forms[][2] = {{"get_", ""},       {"set_", ""},       {"read_", ""},
                                    {"write_", ""},     {"get_", "_array"}, {"set_", "_array"},
                                    {"read_", "_array"}, {"write_", "_array"}};
    for (const auto &f : forms) {
        char field[64];
        snprintf(field, sizeof field, "%s%s%s", f[0], from, f[1]);
        lua_getfield(L, -1, field);
        snprintf(field, sizeof field, "%s%s%s", f[0], to, f[1]);
        lua_setfield(L, -2, field);
    }
}

int open_buffer(lua_State *L)
{
    luaL_newmetatable(L, k_buffer_type);
    add_family<int8_t, false>(L, "int8");
    add_family<uint8_t, false>(L, "uint8");
    add_family<int16_t, false>(L, "int16_le");
    add_family<int16_t, true>(L, "int16_be");
    add_family<uint16_t, false>(L, "uint16_le");
    add_family<uint16_t, true>(L, "uint16_be");
    add_family<int32_t, false>(L, "int32_le");
    add_family<int32_t, true>(L, "int32_be");
    add_family<uint32_t, false>(L, "uint32_le");
    add_family<uint32_t, true>(L, "uint32_be");
    add_family<int64_t, false>(L, "int64_le");
    add_family<int64_t, true>(L, "int64_be");
    add_family<uint64_t, false>(L, "uint64_le");
    add_family<uint64_t, true>(L, "uint64_be");
    // Has to come after the 32-bit families: alias_family copies entries that are already in the
    // table, and a missing one would read as nil.
    alias_family(L, "int32_le", "intptr_le");
    alias_family(L, "int32_be", "intptr_be");
    alias_family(L, "uint32_le", "uintptr_le");
    alias_family(L, "uint32_be", "uintptr_be");
    add_family<float, false>(L, "float32_le");
    add_family<float, true>(L, "float32_be");
    add_family<double, false>(L, "float64_le");
    add_family<double, true>(L, "float64_be");
    const luaL_Reg others[] = {{"new", buffer_new},
                               {"position", buffer_position},
                               {"length", buffer_length},
                               {"capacity", buffer_capacity},
                               {"ensure_capacity", buffer_ensure_capacity},
                               {"get_string", buffer_get_string},
                               {"set_string", buffer_set_string},
                               {"read_string", buffer_read_string},
                               {"write_string", buffer_write_string},
                               {"to_string", buffer_to_string},
                               {"copy", buffer_copy},
                               {"transform_copy", buffer_transform_copy},
                               {"__len", buffer_len},
                               {"__tostring", buffer_to_string},
                               {"__gc", buffer_gc},
                               {nullptr, nullptr}};
    luaL_setfuncs(L, others, 0);
    // As its own __index, the table lets buffer.length(b) and b:length() reach the same function.
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    // These are constants, not probed at run time. Codec relies on the same byte order, and the
    // pointer aliases on the same 4-byte size.
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "is_little_endian");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "is_big_endian");
    lua_pushinteger(L, 4);
    lua_setfield(L, -2, "pointer_size");
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "has_working_copy_method");
    return 1;
}

} // namespace

namespace klot {

ReceiveWindow *receive_window(lua_State *L)
{
    // One window exists per interpreter; later calls find the userdata stored by the first.
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &k_window_key) == LUA_TUSERDATA) {
        auto *w = static_cast<ReceiveWindow *>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return w;
    }
    lua_pop(L, 1);
    auto *w = static_cast<ReceiveWindow *>(lua_newuserdata(L, sizeof(ReceiveWindow)));
    // A null pointer means an empty window, and buffer_set_string refuses any pointer while it
    // lasts.
    w->data = nullptr;
    w->length = 0;
    // The registry reference keeps the userdata from being collected, and Lua does not move it, so
    // the returned pointer stays usable.
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_window_key);
    return w;
}

const uint8_t *data_argument(lua_State *L, int index, size_t *length)
{
    // Lends the bytes without copying them. The pointer holds only while the argument is kept
    // alive and the buffer is not resized, and it may be null when the length is 0.
    if (auto *b = static_cast<KLOT__ScriptBuffer *>(luaL_testudata(L, index, k_buffer_type))) {
        *length = b->length;
        return b->data;
    }
    return reinterpret_cast<const uint8_t *>(luaL_checklstring(L, index, length));
}

} // namespace klot

extern "C" {

void KLOT__script_init_buffer(lua_State *L)
{
    // Makes the window up front, so later lookups in this interpreter need no allocation.
    klot::receive_window(L);
    luaL_requiref(L, "buffer", open_buffer, 1);
    // luaL_requiref leaves the module on the stack; removing it keeps the caller's stack balanced.
    lua_pop(L, 1);
}

KLOT__ScriptBuffer *KLOT__check_buffer(lua_State *L, int index)
{
    return check(L, index);
}

} // extern "C"
