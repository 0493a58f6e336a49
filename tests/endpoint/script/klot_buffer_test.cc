// The buffer and stream modules and the stream-format table on an
// interpreter of their own, with an allocation cap: typed accessors, bounds
// and overflow, growth, zeroed storage, strings, copies, and stream writes
// from strings and buffers.
#include <gtest/gtest.h>

#include <lua.hpp>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "klot_script.h"
#include "klot_stream.h"

namespace {

// Byte count of one interpreter, handed to capped_alloc as its user pointer. used is the sum of
// the sizes of the blocks now held, so it must be back at 0 once the interpreter has closed.
struct Capped {
    size_t used = 0;
    // 64 MiB, 67108864 bytes. The case that asks for 100 << 20 (104857600) bytes counts on this
    // being smaller, so raising the cap past that number changes its outcome.
    size_t cap = 64u << 20;
};

// The interpreter's allocator: one function that allocates, resizes and frees, told apart by block
// and new_size. A null return for a nonzero new_size is how Lua learns that memory ran out. Only
// growth is held against the cap; a block that shrinks skips that test.
void *capped_alloc(void *ud, void *block, size_t old_size, size_t new_size)
{
    auto *c = static_cast<Capped *>(ud);
    // With a null block Lua passes a type tag here, not a size. Left in, a new table (tag 5) of 56
    // bytes would count as 51, and freeing it later would take off 56 and wrap used below zero.
    if (!block)
        old_size = 0;
    // Lua frees by asking for zero bytes. A null block may come this way too: free accepts it, and
    // old_size is already 0, so the count stays as it was.
    if (new_size == 0) {
        free(block);
        c->used -= old_size;
        return nullptr;
    }
    // old_size is part of used, so the subtraction comes first and cannot go below zero. With 60
    // MiB in use, a block growing from 10 to 20 MiB would make 70 and is refused; a result of
    // exactly the cap is allowed.
    if (new_size > old_size && c->used - old_size + new_size > c->cap)
        return nullptr;
    // A failed realloc leaves the old block valid and still owned by Lua, so used changes only on
    // success.
    void *grown = realloc(block, new_size);
    if (grown)
        c->used = c->used - old_size + new_size;
    return grown;
}

// Runs as a C function under lua_pcall, so that an error raised while the libraries open comes
// back as a status and not as a panic that ends the process. The empty table klot is in place
// before the two modules are initialized; the cases reach those as the globals buffer and stream.
int open_all(lua_State *L)
{
    luaL_openlibs(L);
    lua_newtable(L);
    lua_setglobal(L, "klot");
    KLOT__script_init_buffer(L);
    KLOT__script_init_stream(L);
    return 0;
}

// Gives each test a new interpreter and a new byte count. Within one test the interpreter is kept
// from chunk to chunk, so a global set by one call of run is still there for the next.
class Lua : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Lua keeps the address of cap until it is closed, so the count has to outlive the
        // interpreter; as a member of the fixture it does.
        L = lua_newstate(capped_alloc, &cap);
        ASSERT_NE(L, nullptr);
        lua_pushcfunction(L, open_all);
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
    }
    void TearDown() override
    {
        // Closing runs the remaining finalizers and gives back the interpreter's blocks, so the
        // count means something only after this call. A buffer or stream that kept a block from
        // the interpreter's allocator would show here as a nonzero rest.
        lua_close(L);
        EXPECT_EQ(cap.used, 0u) << "the interpreter's blocks all came back";
    }
    /* Runs the chunk: "ok:" and the tostring of its result, or "error:"
     * and the message without its position. */
    std::string run(const std::string &code)
    {
        // A result, an error message and the string made from a result all stay on the stack at
        // different depths; going back to this height drops them whichever way the chunk ended.
        int top = lua_gettop(L);
        std::string out;
        // The second half of the condition runs only if the chunk compiled, and either failure
        // leaves its message on top of the stack, so one branch serves syntax and run-time errors.
        // The = makes Lua use the chunk name as it stands, which gives messages the form "case:1:
        // text".
        if (luaL_loadbuffer(L, code.data(), code.size(), "=case") != LUA_OK ||
            lua_pcall(L, 0, 1, 0) != LUA_OK) {
            // lua_tostring gives null for an error value that is neither a string nor a number,
            // and a std::string must not be built from null.
            std::string m = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            size_t p = m.find("case:");
            if (p == 0) {
                // In "case:1: length must be non-negative" the first colon followed by a space is
                // at 6, so the text kept starts at 8. The colon after "case" is followed by the
                // line number and does not match. Messages that do not start with the chunk name
                // stay whole.
                size_t colon = m.find(": ");
                m = colon == std::string::npos ? m : m.substr(colon + 2);
            }
            out = "error:" + m;
        } else {
            // Unlike lua_tostring this turns nil, booleans and objects with __tostring into text
            // as well, and pushes that text as a new value; a chunk that returns nothing yields
            // "ok:nil", since the call asked for exactly one result.
            luaL_tolstring(L, -1, nullptr);
            out = std::string("ok:") + lua_tostring(L, -1);
        }
        lua_settop(L, top);
        return out;
    }
    Capped cap;
    lua_State *L = nullptr;
};

// One row of a table of cases: a chunk for run and what must come back. Rows of a table run from
// top to bottom on the same interpreter, so a later row may use what an earlier one stored in a
// global.
struct Case {
    const char *code;
    const char *expected; // "ok:..." exactly, or "error:" and a part of the message
};

} // namespace

// Offsets into buffers and strings count from 0. A scalar write moves position and length, while
// array and string writes move just the position: write_uint16_be_array({1, 2}) leaves position 4
// and length 0, which is why the string rows set the length before they read the text back. For
// byte order, 258 is 0x0102, so the big-endian write stores 1 and 2 and the little-endian read
// gives 0x0201, or 513.
TEST_F(Lua, BufferCases)
{
    // The huge counts are chosen to wrap: 1 << 62 elements of 4 bytes make 2^64, which is 0 in 64
    // bits and would pass a bounds check done after the multiplication. In transform_copy the
    // mapping gives, for each byte of a destination frame, its offset in the source frame, so {[0]
    // = 1, [1] = 0} turns abcd into badc. With {[0] = 2} and a source stride of 2 the second frame
    // reads byte 4, which abcd lacks and abcde has. Unmapped bytes become 0.
    const Case cases[] = {
        // construction
        {"local b = buffer.new() return b:capacity() .. ' ' .. b:length() .. ' ' .. b:position()",
         "ok:64 0 0"},
        {"local b = buffer.new(2) return #b", "ok:2"},
        {"local b = buffer.new(0) return b:capacity() .. ' ' .. #b", "ok:0 0"},
        {"return buffer.new('abc'):to_string()", "ok:abc"},
        {"return tostring(buffer.new('a\\0b'))", "ok:a\0b"},
        {"return buffer.new(1.5):to_string()", "ok:1.5"},
        {"local a = buffer.new(10) a:length(3) local b = buffer.new(a) "
         "return b:capacity() .. ' ' .. #b .. ' ' .. b:position()",
         "ok:10 0 0"},
        {"return buffer.new(1, 2)", "error:invalid argument count"},
        {"return buffer.new({})", "error:invalid argument to buffer.new"},
        {"return buffer.new(-1)", "error:invalid argument to buffer.new"},
        {"return buffer.new(4294967296)", "error:buffer allocation failure"},
        {"return buffer.new(1 << 62)", "error:buffer allocation failure"},
        {"return buffer.new(100 << 20)", "error:buffer allocation failure"}, // over the cap
        // typed accessors and byte order
        {"local b = buffer.new(2) b:set_uint16_be(0, 258) "
         "return b:get_uint16_le(0) .. ' ' .. #b .. ' ' .. b:to_string():byte(1) .. b:to_string():byte(2)",
         "ok:513 2 12"},
        {"local b = buffer.new() b:write_int16_le(-2) local p, l = b:position(), #b b:position(0) "
         "return p .. ' ' .. l .. ' ' .. b:read_int16_le()",
         "ok:2 2 -2"},
        {"local b = buffer.new() b:write_int16_le(-2) b:position(0) b:read_int16_le() "
         "return b:read_uint16_le()",
         "error:buffer index out of bounds"},
        {"local b = buffer.new(8) b:set_uint32_le(0, 0xffffffff) b:set_uint32_le(4, 0xffffffff) "
         "return b:get_uint64_le(0)",
         "ok:-1"},
        {"local b = buffer.new(8) b:set_int64_be(0, 0x0102030405060708) return b:get_uint8(0) .. b:get_uint8(7)",
         "ok:18"},
        {"local b = buffer.new(4) b:set_float32_le(0, 1.5) return b:get_float32_le(0)", "ok:1.5"},
        {"local b = buffer.new(8) b:set_float64_be(0, -2.25) return b:get_float64_be(0)", "ok:-2.25"},
        {"local b = buffer.new(4) b:set_intptr_le(0, -1) return b:get_uintptr_le(0)", "ok:4294967295"},
        {"local b = buffer.new(1) b:set_int8(0, 255) return b:get_int8(0)", "ok:-1"},
        {"local b = buffer.new(2) return b.get_int8_array == b.get_int8_array and buffer.pointer_size",
         "ok:4"},
        {"return buffer.intptr_le == nil and buffer.get_intptr_le_array == buffer.get_int32_le_array",
         "ok:true"},
        {"return buffer.is_little_endian and not buffer.is_big_endian and buffer.has_working_copy_method",
         "ok:true"},
        // argument errors
        {"local b = buffer.new(4) return b:get_uint8(0, 1)", "error:invalid argument count"},
        {"local b = buffer.new(4) return b:get_uint8()", "error:number expected"},
        {"local b = buffer.new(4) return b:set_uint8(0, 1.5)", "error:number has no integer representation"},
        {"local b = buffer.new(4) return b:set_uint8(0, 'x')", "error:number expected"},
        {"return buffer.get_uint8({}, 0)", "error:KLOT__ScriptBuffer expected"},
        {"local b = buffer.new(4) b:set_float32_le(0, 2) return b:get_float32_le(0)", "ok:2.0"},
        // bounds and overflow
        {"local b = buffer.new(4) return b:get_uint8(-1)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:get_uint32_le(1)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:get_uint8(1 << 62)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:get_uint8(math.maxinteger)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return #b:get_uint32_le_array(0, 1 << 62, nil)",
         "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return #b:get_uint32_le_array(0, -1, nil)",
         "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:get_string(2, (1 << 64) - 1)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:get_string(1, 4)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:length(4294967296)", "error:buffer allocation failure"},
        {"local b = buffer.new(4) return b:capacity(1 << 62)", "error:buffer allocation failure"},
        {"local b = buffer.new(4) return b:ensure_capacity(-5)", "error:capacity must be non-negative"},
        {"local b = buffer.new(4) return b:length(-1)", "error:length must be non-negative"},
        {"local b = buffer.new(4) return b:position(5)", "error:position out of bounds"},
        {"local b = buffer.new(4) return b:position(-1)", "error:position out of bounds"},
        {"local b = buffer.new(4) local t = {} t[1] = 1 setmetatable(t, {__len = function() return 1 << 62 end}) "
         "return b:write_uint32_le_array(t)",
         "error:buffer allocation failure"},
        {"local b = buffer.new(4) local t = setmetatable({}, {__len = function() return -3 end}) "
         "return b:set_uint8_array(0, t)",
         "error:buffer index out of bounds"},
        // arrays
        {"local b = buffer.new(2) return #b:get_int8_array(0, 2, nil)", "ok:2"},
        {"local b = buffer.new(2) return #b:get_int8_array(0, 2)", "error:invalid argument count"},
        {"local b = buffer.new(2) return #b:get_int8_array(0, 0, nil)", "ok:0"},
        {"local b = buffer.new(3) b:set_uint8_array(0, {1, 2, 3}) return b:get_string(0, 3)", "ok:\1\2\3"},
        {"local b = buffer.new(2) local ok = pcall(b.set_uint8_array, b, 0, {1, 2, 3}) "
         "return tostring(ok) .. b:get_uint8(0) .. b:get_uint8(1)",
         "ok:false00"},
        {"local b = buffer.new(2) return b:set_uint8_array(0, {1, 2, 3})", "error:buffer index out of bounds"},
        {"local b = buffer.new(2) return b:set_uint8_array(0, 'x')", "error:table expected"},
        {"local b = buffer.new(3) b:set_uint8_array(0, {1, 'x', 2.5}) return b:get_uint8(1) .. b:get_uint8(2)",
         "ok:00"},
        {"local b = buffer.new() b:write_uint16_be_array({1, 2}) "
         "return b:position() .. ' ' .. #b",
         "ok:4 0"},
        {"local b = buffer.new(4) b:set_uint16_le_array(0, {7, 9}) local t = b:read_uint16_le_array(2) "
         "return t[1] + t[2] .. ' ' .. b:position()",
         "ok:16 4"},
        // strings
        {"local b = buffer.new() b:write_string('abc') local s = b:to_string() b:length(3) "
         "return b:position() .. '[' .. s .. '] ' .. b:to_string()",
         "ok:3[] abc"},
        {"local b = buffer.new() b:write_string('abcdef', 2) b:length(4) return b:to_string()", "ok:cdef"},
        {"local b = buffer.new() b:write_string('abcdef', 1, 2) b:length(2) return b:to_string()", "ok:bc"},
        {"local b = buffer.new() return b:write_string('abc', 2, 5)", "error:buffer index out of bounds"},
        {"local b = buffer.new() return b:write_string('abc', 4)", "error:buffer index out of bounds"},
        {"local b = buffer.new() return b:write_string('abc', math.mininteger)", "error:buffer index out of bounds"},
        {"local b = buffer.new() b:write_string('abc', 3) return b:position()", "ok:0"},
        {"local b = buffer.new() return b:write_string('abc', -1, 1)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) b:set_string(1, 'xy') return b:get_string(1, 2) .. #b", "ok:xy4"},
        {"local b = buffer.new(4) b:set_string(0, 'xyz', 1, 2) return b:get_string(0, 2)", "ok:yz"},
        {"local b = buffer.new(4) return b:set_string(0, 'xyz', 2, 2)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:set_string(0, 'xyz', 4)", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:set_string(3, 'xy')", "error:buffer index out of bounds"},
        {"local b = buffer.new(4) return b:set_string(0, 12345, 2)", "error:string expected"},
        {"local b = buffer.new(4) return b:set_string(0, {}, 2)", "error:string expected"},
        {"local b = buffer.new(4) return b:set_string(0)", "error:invalid argument count"},
        {"local b = buffer.new('abcd') b:position(1) return b:read_string(2) .. b:position()", "ok:bc3"},
        {"local b = buffer.new('abcd') b:position(3) return b:read_string(2)", "error:buffer index out of bounds"},
        // length, capacity, growth
        {"local b = buffer.new() b:length(1000) return b:capacity()", "ok:1024"},
        {"local b = buffer.new(10) b:position(5) b:capacity(2) return #b .. ' ' .. b:position()", "ok:2 2"},
        {"local b = buffer.new(3) b:write_uint8(1) return b:capacity()", "ok:64"},
        {"local b = buffer.new(10) b:length(2) b:position(2) b:length(0) b:write_uint8(7) "
         "return b:position() .. ' ' .. #b",
         "ok:3 3"},
        {"local b = buffer.new(10) b:length(2) b:position(2) b:length(0) return b:read_uint8()",
         "error:buffer index out of bounds"},
        // zeroed storage
        {"local b = buffer.new(1000) for i = 0, 999 do if b:get_uint8(i) ~= 0 then return i end end return 'zero'",
         "ok:zero"},
        {"local b = buffer.new() b:length(5000) return b:get_string(4990, 10) == string.rep('\\0', 10)",
         "ok:true"},
        {"local b = buffer.new(2) b:capacity(3000) b:length(3000) return b:get_uint32_le(2996)", "ok:0"},
        // copy
        {"local a = buffer.new('abcdef') a:copy(0, a, 2, 4) return a:to_string()", "ok:ababcd"},
        {"local a, b = buffer.new('abc'), buffer.new(2) a:copy(1, b, 0, 2) return b:to_string()", "ok:bc"},
        {"local a, b = buffer.new('abc'), buffer.new(2) return a:copy(2, b, 0, 2)",
         "error:buffer index out of bounds"},
        {"local a, b = buffer.new('abc'), buffer.new(2) return a:copy(0, b, 1, 2)",
         "error:buffer index out of bounds"},
        {"local a, b = buffer.new('abc'), buffer.new(2) return a:copy(0, b, 0, 1 << 62)",
         "error:buffer index out of bounds"},
        {"local a = buffer.new('abc') return a:copy(0, a, 0)", "error:invalid argument count"},
        // transform_copy
        {"local a, b = buffer.new('abcd'), buffer.new(4) a:transform_copy(0, 2, b, 0, 2, 2, {[0] = 1, [1] = 0}) "
         "return b:to_string()",
         "ok:badc"},
        {"local a, b = buffer.new('abcd'), buffer.new(4) a:transform_copy(0, 2, b, 0, 2, 2, {[0] = 1}) "
         "return b:get_uint8(1) .. b:get_uint8(3)",
         "ok:00"},
        {"local a, b = buffer.new('abcd'), buffer.new(2) a:transform_copy(0, 2, b, 0, 1, 2, {[0] = 2}) "
         "return b:to_string()",
         "error:buffer index out of bounds"}, // the last frame would read past the source
        {"local a, b = buffer.new('abcde'), buffer.new(2) a:transform_copy(0, 2, b, 0, 1, 2, {[0] = 2}) "
         "return b:to_string()",
         "ok:ce"},
        {"local a, b = buffer.new('ab'), buffer.new(2) return a:transform_copy(0, 2, b, 0, 2, 1, {[0] = 3})",
         "error:invalid mapping (src offset exceeds src stride)"},
        {"local a, b = buffer.new('ab'), buffer.new(2) return a:transform_copy(0, 2, b, 0, 4097, 1, {})",
         "error:dst_stride must be >= 0, <= 4096"},
        {"local a, b = buffer.new('ab'), buffer.new(2) return a:transform_copy(0, -1, b, 0, 1, 1, {})",
         "error:src_stride must be >= 0, <= 4096"},
        {"local a, b = buffer.new('ab'), buffer.new(2) return a:transform_copy(0, 2, b, 0, 2, 1 << 62, {})",
         "error:buffer index out of bounds"},
        {"local a, b = buffer.new('ab'), buffer.new(2) return a:transform_copy(0, 2, b, 0, 2, 1)",
         "error:invalid argument count"},
        // a mapping whose index shrinks the source while it is read
        {"local a, b = buffer.new('abcd'), buffer.new(4) "
         "local m = setmetatable({}, {__index = function(_, k) a:capacity(0) return 0 end}) "
         "return a:transform_copy(0, 2, b, 0, 2, 2, m)",
         "error:buffer index out of bounds"},
        // stream-format tables and the stream module
        {"return tostring(stream.has_write_chmap) .. tostring(stream.new == "
         "stream.new({sample_type='pcm', sample_rate=44100, bits_per_sample=16, channels=2}, 4800).new)",
         "ok:truetrue"},
        {"return stream.new({sample_type='PCM', sample_rate=44100, bits_per_sample=16, channels=2}, 10)",
         "error:Invalid sample type"},
        {"return stream.new({sample_rate=44100, bits_per_sample=16, channels=2}, 10)", "error:Invalid sample type"},
        {"return stream.new({sample_type='pcm', sample_rate=44100, bits_per_sample=16, channels=2, "
         "sample_subtype='MQA'}, 10)",
         "error:Invalid sample subtype"},
        {"return stream.new({sample_type='pcm', sample_rate=44100, bits_per_sample=12, channels=2}, 10)",
         "error:KC__STATUS_INVALID_ARGUMENT"},
    };
    // The checks do not stop the test, so one wrong row is reported with its code and the rows
    // after it still run.
    for (const Case &c : cases) {
        std::string got = run(c.code);
        std::string want = c.expected;
        // rfind with position 0 asks whether the text starts with the prefix, and 6 is the
        // prefix's length. An error row needs a failure whose message holds the given part
        // somewhere: "error:number expected" accepts Lua's longer text about a bad argument. A row
        // with "ok:" must match from end to end.
        if (want.rfind("error:", 0) == 0)
            EXPECT_TRUE(got.rfind("error:", 0) == 0 && got.find(want.substr(6)) != std::string::npos)
                << c.code << "\n  got " << got;
        else
            EXPECT_EQ(got, want) << c.code;
    }
}

// A sample here is 16 bits on 2 channels, 4 bytes, so 480 samples need 1920 bytes: 1919 are
// refused, and of 2000 just the first 1920 count. For a buffer its length decides, not its
// capacity: 1916 bytes hold 479 samples. The write_chmap rows pass 1 as the last argument and need
// 2 bytes a sample, so 960 bytes do and 959 do not.
TEST_F(Lua, StreamWritesTakeStringsAndBuffers)
{
    // The order of the rows matters. The first one creates the global s, and the counters add up
    // over the accepted writes: write_count is 3 at the third of them because the refused calls in
    // between leave it alone, and fill_samples is 1920 after four writes of 480. Putting in a row
    // that writes shifts the numbers below it.
    const Case cases[] = {
        {"s = stream.new({sample_type='pcm', sample_rate=44100, bits_per_sample=16, channels=2}, 48000) "
         "s:write(0, 1, 2, string.rep('a', 1920), 480) return s:get_stats().samples_in",
         "ok:480"},
        {"return s:write(480, 1, 2, string.rep('a', 1919), 480)", "error:nsamples exceeds buffer size"},
        {"s:write(480, 1, 2, string.rep('a', 2000), 480) return s:get_stats().samples_in", "ok:960"},
        {"local b = buffer.new(1920) b:length(1916) return s:write(960, 0, 0, b, 480)",
         "error:nsamples exceeds buffer size"},
        {"local b = buffer.new(1920) s:write(960, 0, 0, b, 480) return s:get_stats().write_count", "ok:3"},
        {"local b = buffer.new(960) s:write_chmap(1440, 0, 0, b, 480, 1) return s:get_stats().fill_samples",
         "ok:1920"},
        {"local b = buffer.new(959) return s:write_chmap(1920, 0, 0, b, 480, 1)", "error:nsamples exceeds buffer size"},
        {"return s:write(0, 0, 0, '', -1)", "error:KC__STATUS_INVALID_ARGUMENT"},
        {"return s:write(0, 0, 0, '', 1 << 40)", "error:KC__STATUS_INVALID_ARGUMENT"},
        {"return s:write(0, 0, 0, {}, 0)", "error:string expected"},
        {"return stream.write(buffer.new(1), 0, 0, 0, '', 0)", "error:KLOT__Stream expected"},
        {"local t = {} return tostring(s:get_stats(t) == t) .. t.capacity_samples", "ok:true48000"},
        {"s:clear() return s:get_stats().fill_samples", "ok:0"},
    };
    // Same rule as for the buffer cases: error rows by a part of the message, the others exactly.
    // A failed first row makes the rest fail too, since they use its stream.
    for (const Case &c : cases) {
        std::string got = run(c.code);
        std::string want = c.expected;
        if (want.rfind("error:", 0) == 0)
            EXPECT_TRUE(got.rfind("error:", 0) == 0 && got.find(want.substr(6)) != std::string::npos)
                << c.code << "\n  got " << got;
        else
            EXPECT_EQ(got, want) << c.code;
    }
}

namespace {

// What one unpacking gave: the status of the protected call, the message if it failed (empty
// otherwise) and the format as far as it was filled in.
struct Unpacked {
    int status;
    std::string error;
    KLOT__StreamFormat format;
};

// Lets KLOT__unpack_stream_format raise its Lua errors inside a protected call. Argument 1 is the
// table, argument 2 the address of the caller's format, which has to stay valid until the call
// returns.
int unpack(lua_State *L)
{
    auto *out = static_cast<KLOT__StreamFormat *>(lua_touserdata(L, 2));
    KLOT__unpack_stream_format(L, 1, out);
    return 0;
}

// Evaluates a table constructor given as Lua source and unpacks the result. The stack is left as
// it was found on success and on a refused table.
Unpacked unpack_table(lua_State *L, const std::string &table)
{
    // The braces set the format to zero, so a member the unpacking does not touch is compared as 0
    // and not as whatever was on the stack.
    Unpacked u{};
    std::string code = "return " + table;
    EXPECT_EQ(luaL_loadstring(L, code.c_str()), LUA_OK);
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    lua_pushcfunction(L, unpack);
    // The table was on the stack before the function, but lua_pcall wants the function below its
    // arguments; this moves it under the table.
    lua_insert(L, -2);
    lua_pushlightuserdata(L, &u.format);
    u.status = lua_pcall(L, 2, 0, 0);
    if (u.status != LUA_OK) {
        // The text belongs to the Lua string on the stack, so it is copied before the pop lets
        // that string be collected.
        u.error = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    return u;
}

} // namespace

// Pins the numbers the names turn into: 1 for 'dsd', 1 for 'mqa', 2 for 'mqa_core', and 0 for a
// subtype that is absent.
TEST_F(Lua, StreamFormatTables)
{
    Unpacked u = unpack_table(L, "{sample_type = 'dsd', sample_rate = 5644800, bits_per_sample = 1, channels = 2}");
    ASSERT_EQ(u.status, LUA_OK);
    EXPECT_EQ(u.format.sample_type, 1);
    EXPECT_EQ(u.format.sample_rate, 5644800);
    EXPECT_EQ(u.format.bits_per_sample, 1);
    EXPECT_EQ(u.format.channels, 2);
    EXPECT_EQ(u.format.sample_subtype, 0);
    EXPECT_EQ(u.format.mqa_original_sample_rate, 0);
    u = unpack_table(L, "{sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2, "
                        "sample_subtype = 'mqa', mqa_original_sample_rate = 352800}");
    ASSERT_EQ(u.status, LUA_OK);
    EXPECT_EQ(u.format.sample_subtype, 1);
    EXPECT_EQ(u.format.mqa_original_sample_rate, 352800);
    // A numeric field that is missing or holds text that is not a number becomes 0 without an
    // error. Here that goes for bits_per_sample, which is absent, and for sample_rate, which is
    // 'x'.
    u = unpack_table(L, "{sample_type = 'pcm', sample_rate = 'x', channels = 2, sample_subtype = 'mqa_core'}");
    ASSERT_EQ(u.status, LUA_OK);
    EXPECT_EQ(u.format.sample_rate, 0);
    EXPECT_EQ(u.format.bits_per_sample, 0);
    EXPECT_EQ(u.format.sample_subtype, 2);
    // Names are compared with their case, and an unknown one is an error rather than a default.
    // The message is looked for inside the text, so a position in front of it does no harm.
    u = unpack_table(L, "{sample_type = 'PCM'}");
    EXPECT_NE(u.error.find("Invalid sample type"), std::string::npos);
    u = unpack_table(L, "{sample_type = 'pcm', sample_subtype = 'MQA'}");
    EXPECT_NE(u.error.find("Invalid sample subtype"), std::string::npos);
}

// Looks up a key nobody has stored, on an interpreter where no module was opened, and expects null
// instead of an error. The call is made outside a protected call, so a raised error would end the
// test program.
TEST(ScriptRegistry, UnsetKeyIsNull)
{
    lua_State *L = luaL_newstate();
    EXPECT_EQ(KLOT__script_get_registry(L, "klot_never_set"), nullptr);
    lua_close(L);
}
