/*
 * klot_stream_binding.cc - the stream-format table and the module "stream":
 * scripts create timed sample streams and write the audio they receive
 * (from strings or buffers) into them; klot.output hands a stream to the
 * output plugin. Plain C in shape: a Lua error leaves by longjmp.
 *
 * A session's streams are charged to the script's memory account, the
 * one its interpreter's allocations charge: rings and interpreter
 * together stay within the session's memory cap. When the account refuses
 * a stream's block, a full collection gives back what the script no
 * longer reaches (its unreferenced streams among it) and the call is made
 * once more; refused again, the call fails with the cap in its error.
 */
#include <lua.hpp>
#include <stdint.h>
#include <string.h>

#include "klot_memory_account.h"
#include "klot_script.h"
#include "klot_script_internal.h"
#include "klot_status.h"
#include "klot_stream.h"
#include "klot_stream_internal.h"

namespace {

const char k_stream_type[] = "KLOT__Stream";

struct StreamObject {
    KLOT__Stream *stream;
};

lua_Integer integer_field(lua_State *L, int table, const char *key)
{
    lua_getfield(L, table, key);
    int ok = 0;
    lua_Integer v = lua_tointegerx(L, -1, &ok);
    lua_pop(L, 1);
    return ok ? v : 0;
}

int32_t clamp32(lua_Integer v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

StreamObject *check_object(lua_State *L, int index)
{
    return static_cast<StreamObject *>(luaL_checkudata(L, index, k_stream_type));
}

klot::MemoryAccount *memory_account(lua_State *L)
{
    return static_cast<klot::MemoryAccount *>(KLOT__script_get_registry(L, klot::k_memory_account_key));
}

/* The status of a stream call that allocates; when the script's account
 * refused it memory, after a full collection and one more try, and past
 * that the script's error. */
template <typename Call>
int charged_call(lua_State *L, Call call)
{
    klot::MemoryAccount *account = memory_account(L);
    unsigned long refused = account ? account->refusals() : 0;
    int status = call();
    if (status != KC__STATUS_OUT_OF_MEMORY || !account || account->refusals() == refused)
        return status;
    lua_gc(L, LUA_GCCOLLECT, 0);
    refused = account->refusals();
    status = call();
    if (status == KC__STATUS_OUT_OF_MEMORY && account->refusals() != refused)
        luaL_error(L,
                   "not enough memory: the script's streams and interpreter would pass its memory cap "
                   "(%I bytes)",
                   static_cast<lua_Integer>(account->cap()));
    return status;
}

int stream_new(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    KLOT__StreamFormat format;
    KLOT__unpack_stream_format(L, 1, &format);
    lua_Integer capacity = luaL_checkinteger(L, 2);
    auto *object = static_cast<StreamObject *>(lua_newuserdata(L, sizeof(StreamObject)));
    object->stream = nullptr;
    luaL_setmetatable(L, k_stream_type);
    KLOT__Log *log = static_cast<KLOT__Log *>(KLOT__script_get_registry(L, "klot_log"));
    klot::MemoryAccount *account = memory_account(L);
    int status = charged_call(L, [&] {
        return klot::stream_new_charged(nullptr, account, log, &format, static_cast<int64_t>(capacity),
                                        &object->stream);
    });
    if (status != 0)
        klot::raise_status(L, status);
    return 1;
}

/* The bytes nsamples samples of the channels in the mask need. */
int64_t needed_bytes(const KLOT__StreamFormat *format, lua_Integer nsamples, int32_t mask)
{
    KLOT__StreamFormat f = *format;
    if (mask != -1) {
        int channels = 0;
        for (int ch = 0; ch < f.channels && ch < 32; ch++)
            if (static_cast<uint32_t>(mask) & (1u << ch))
                channels++;
        f.channels = channels;
    }
    return KLOT__stream_format_compute_buffer_size(&f, nsamples);
}

int write_common(lua_State *L, bool chmap)
{
    KLOT__Stream *stream = KLOT__check_stream(L, 1);
    lua_Integer position = luaL_checkinteger(L, 2);
    double a = luaL_checknumber(L, 3);
    double b = luaL_checknumber(L, 4);
    size_t length = 0;
    const uint8_t *data = klot::data_argument(L, 5, &length);
    lua_Integer nsamples = luaL_checkinteger(L, 6);
    lua_Integer mask = chmap ? luaL_checkinteger(L, 7) : -1;
    /* Counts the stream cannot take are its own invalid argument; they are
     * kept away from the size arithmetic. */
    if (nsamples < 0 || nsamples > INT32_MAX || mask < INT32_MIN || mask > UINT32_MAX)
        klot::raise_status(L, KC__STATUS_INVALID_ARGUMENT);
    int32_t mask32 = static_cast<int32_t>(static_cast<uint32_t>(mask));
    if (needed_bytes(KLOT__stream_format(stream), nsamples, mask32) > static_cast<int64_t>(length))
        return luaL_error(L, "nsamples exceeds buffer size");
    int status = charged_call(L, [&] {
        return chmap ? KLOT__stream_write_chmap(stream, position, a, b, data, static_cast<int32_t>(nsamples),
                                                mask32)
                     : KLOT__stream_write(stream, position, a, b, data, static_cast<int32_t>(nsamples));
    });
    if (status != 0)
        klot::raise_status(L, status);
    return 0;
}

int stream_write(lua_State *L)
{
    return write_common(L, false);
}

int stream_write_chmap(lua_State *L)
{
    return write_common(L, true);
}

int stream_clear(lua_State *L)
{
    KLOT__stream_clear(KLOT__check_stream(L, 1));
    return 0;
}

int stream_get_stats(lua_State *L)
{
    KLOT__Stream *stream = KLOT__check_stream(L, 1);
    if (lua_istable(L, 2))
        lua_settop(L, 2);
    else {
        lua_settop(L, 1);
        lua_createtable(L, 0, 10);
    }
    KLOT__StreamStats st;
    KLOT__stream_get_stats(stream, &st);
    const struct {
        const char *name;
        lua_Integer value;
    } fields[] = {{"write_count", st.write_count},
                  {"read_count", st.read_count},
                  {"samples_in", static_cast<lua_Integer>(st.samples_in)},
                  {"samples_out", static_cast<lua_Integer>(st.samples_out)},
                  {"dropout_count", st.dropout_count},
                  {"samples_dropped", static_cast<lua_Integer>(st.samples_dropped)},
                  {"overrun_count", st.overrun_count},
                  {"samples_overrun", static_cast<lua_Integer>(st.samples_overrun)},
                  {"capacity_samples", static_cast<lua_Integer>(st.capacity_samples)},
                  {"fill_samples", static_cast<lua_Integer>(st.fill_samples)}};
    for (const auto &f : fields) {
        lua_pushinteger(L, f.value);
        lua_setfield(L, -2, f.name);
    }
    return 1;
}

int stream_gc(lua_State *L)
{
    auto *object = static_cast<StreamObject *>(luaL_testudata(L, 1, k_stream_type));
    if (object && object->stream) {
        KLOT__stream_decref(object->stream);
        object->stream = nullptr;
    }
    return 0;
}

int open_stream(lua_State *L)
{
    luaL_newmetatable(L, k_stream_type);
    const luaL_Reg functions[] = {{"new", stream_new},
                                  {"write", stream_write},
                                  {"write_chmap", stream_write_chmap},
                                  {"clear", stream_clear},
                                  {"get_stats", stream_get_stats},
                                  {"__gc", stream_gc},
                                  {nullptr, nullptr}};
    luaL_setfuncs(L, functions, 0);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "has_write_chmap");
    return 1;
}

} // namespace

namespace klot {

void raise_status(lua_State *L, int status)
{
    const char *name = KC__status_to_string(status);
    if (name)
        luaL_error(L, "%s", name);
    luaL_error(L, "status %d", status);
    __builtin_unreachable();
}

} // namespace klot

extern "C" {

void KLOT__unpack_stream_format(lua_State *L, int index, KLOT__StreamFormat *out)
{
    index = lua_absindex(L, index);
    memset(out, 0, sizeof *out);
    out->sample_rate = clamp32(integer_field(L, index, "sample_rate"));
    out->bits_per_sample = clamp32(integer_field(L, index, "bits_per_sample"));
    out->channels = clamp32(integer_field(L, index, "channels"));
    lua_getfield(L, index, "sample_type");
    const char *type = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    if (type && strcmp(type, "pcm") == 0)
        out->sample_type = KLOT__SAMPLE_TYPE_PCM;
    else if (type && strcmp(type, "dsd") == 0)
        out->sample_type = KLOT__SAMPLE_TYPE_DSD;
    else
        luaL_error(L, "Invalid sample type");
    lua_pop(L, 1);
    if (lua_getfield(L, index, "sample_subtype") != LUA_TNIL) {
        const char *sub = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
        if (sub && strcmp(sub, "mqa") == 0)
            out->sample_subtype = KLOT__SAMPLE_SUBTYPE_MQA;
        else if (sub && strcmp(sub, "mqa_core") == 0)
            out->sample_subtype = KLOT__SAMPLE_SUBTYPE_MQA_CORE;
        else if (sub && strcmp(sub, "none") == 0)
            out->sample_subtype = KLOT__SAMPLE_SUBTYPE_NONE;
        else
            luaL_error(L, "Invalid sample subtype");
    }
    lua_pop(L, 1);
    if (lua_getfield(L, index, "mqa_original_sample_rate") != LUA_TNIL)
        out->mqa_original_sample_rate = clamp32(lua_tointeger(L, -1));
    lua_pop(L, 1);
}

void KLOT__script_init_stream(lua_State *L)
{
    luaL_requiref(L, "stream", open_stream, 1);
    lua_pop(L, 1);
}

KLOT__Stream *KLOT__check_stream(lua_State *L, int index)
{
    StreamObject *object = check_object(L, index);
    if (!object->stream)
        luaL_argerror(L, index, "stream already released");
    return object->stream;
}

} // extern "C"
