/*
 * What a script can reach: everything reachable from a session's
 * interpreter as a script finds it (its globals and every table under
 * them, and every metatable of every value a script can make: handles,
 * requests, buffers, streams, strings, and the functions other functions
 * return) is walked, and every C function met must be on the sandbox's
 * allowlist.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "klot_device.h"
#include "klot_plugins.h"
#include "klot_script.h"
#include "klot_session_harness.h"
#include "klot_session_internal.h"

namespace {

/* One value of every kind a script can make, each under the name its C
 * functions would have on the list (a function returned by another is
 * named after it with "()"). */
const char k_make_everything[] =
    "local made = {}\n"
    "local tcp = uv.new_tcp()\n"
    "made.tcp = tcp\n"
    "made.udp = uv.new_udp()\n"
    "made.timer = uv.new_timer()\n"
    "made.idle = uv.new_idle()\n"
    "made.check = uv.new_check()\n"
    "made.prepare = uv.new_prepare()\n"
    "made.async = uv.new_async(function() end)\n"
    "made.connect = tcp:connect('127.0.0.1', 9, function() end)\n"
    "made.send = made.udp:send('x', '127.0.0.1', 9, function() end)\n"
    "made.lookup = uv.getaddrinfo('127.0.0.1', '9', {}, function() end)\n"
    "made.buffer = buffer.new(4)\n"
    "made.stream = stream.new({sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16,\n"
    "  channels = 2}, 4410)\n"
    "made.string = ''\n"
    "made.coroutine = coroutine.create(function() end)\n"
    "made['coroutine.wrap()'] = coroutine.wrap(function() end)\n"
    "made['pairs()'] = pairs({})\n"
    "made['ipairs()'] = ipairs({})\n"
    "made['string.gmatch()'] = string.gmatch('', '')\n"
    "made['utf8.codes()'] = utf8.codes('')\n"
    "assert(made.connect and made.send, 'a request of each kind')\n"
    "return made\n";

struct Walk {
    lua_State *L;
    std::set<const void *> seen;
    std::deque<std::pair<int, std::string>> queue; /* registry references to tables, their names */
    std::vector<std::string> reached;             /* every C function, by name */
};

std::string joined(const std::string &prefix, const char *separator, const std::string &key)
{
    return prefix.empty() ? key : prefix + separator + key;
}

std::string key_text(lua_State *L, int index)
{
    if (lua_type(L, index) == LUA_TSTRING)
        return lua_tostring(L, index);
    if (lua_type(L, index) == LUA_TNUMBER)
        return "[" + std::string(lua_tostring(L, index)) + "]";
    return std::string("[") + luaL_typename(L, index) + "]";
}

void visit(Walk &w, int index, const std::string &name);

/* The table's fields, in the order of their keys' texts. */
std::vector<std::pair<std::string, int>> fields(Walk &w, int table)
{
    lua_State *L = w.L;
    table = lua_absindex(L, table);
    std::vector<std::pair<std::string, int>> out;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        lua_pushvalue(L, -2);
        std::string key = key_text(L, -1);
        lua_pop(L, 1);
        out.emplace_back(key, luaL_ref(L, LUA_REGISTRYINDEX));
    }
    std::sort(out.begin(), out.end());
    return out;
}

/* A metatable with a name: its fields are "NAME.field", the fields of its
 * __index table the methods "NAME:field". */
void visit_named_metatable(Walk &w, int metatable, const std::string &kind)
{
    lua_State *L = w.L;
    metatable = lua_absindex(L, metatable);
    if (!w.seen.insert(lua_topointer(L, metatable)).second)
        return;
    for (auto &[key, ref] : fields(w, metatable)) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        if (key == "__index" && lua_istable(L, -1) && w.seen.insert(lua_topointer(L, -1)).second) {
            for (auto &[method, mref] : fields(w, -1)) {
                lua_rawgeti(L, LUA_REGISTRYINDEX, mref);
                luaL_unref(L, LUA_REGISTRYINDEX, mref);
                visit(w, -1, kind + ":" + method);
                lua_pop(L, 1);
            }
        } else {
            visit(w, -1, kind + "." + key);
        }
        lua_pop(L, 1);
    }
}

/* The value's metatable, whatever its __metatable field says. */
void visit_metatable(Walk &w, int index, const std::string &name)
{
    lua_State *L = w.L;
    if (!lua_getmetatable(L, index))
        return;
    if (lua_getfield(L, -1, "__name") == LUA_TSTRING) {
        std::string kind = lua_tostring(L, -1);
        lua_pop(L, 1);
        visit_named_metatable(w, -1, kind);
    } else {
        lua_pop(L, 1);
        visit(w, -1, name + " (metatable)");
    }
    lua_pop(L, 1);
}

void visit(Walk &w, int index, const std::string &name)
{
    lua_State *L = w.L;
    index = lua_absindex(L, index);
    if (lua_iscfunction(L, index)) {
        w.reached.push_back(name);
        return;
    }
    if (lua_istable(L, index)) {
        if (w.seen.count(lua_topointer(L, index)))
            return;
        lua_pushvalue(L, index);
        w.queue.emplace_back(luaL_ref(L, LUA_REGISTRYINDEX), name);
        return;
    }
    if (lua_type(L, index) == LUA_TUSERDATA || lua_type(L, index) == LUA_TSTRING)
        visit_metatable(w, index, name);
}

/* Breadth first, so that every table is named by its shortest way from
 * the root (uv, not package.loaded.luv). */
void walk(Walk &w)
{
    lua_State *L = w.L;
    while (!w.queue.empty()) {
        auto [ref, name] = w.queue.front();
        w.queue.pop_front();
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        if (w.seen.insert(lua_topointer(L, -1)).second) {
            for (auto &[key, vref] : fields(w, -1)) {
                lua_rawgeti(L, LUA_REGISTRYINDEX, vref);
                luaL_unref(L, LUA_REGISTRYINDEX, vref);
                visit(w, -1, joined(name, ".", key));
                lua_pop(L, 1);
            }
            visit_metatable(w, -1, name.empty() ? "_G" : name);
        }
        lua_pop(L, 1);
    }
}

class Allowlist : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* (its requests are made toward loopback, which scripts reach
         * only in the engine's own tests) */
        klot::set_scripts_reach_box(true);
        /* Plugins in every slot: their tables are the scripts' too. */
        KLOT__device_set_output_plugin(h_.device(), &output_);
        KLOT__device_set_volume_plugin(h_.device(), &volume_);
        KLOT__device_set_transport_plugin(h_.device(), &transport_);
        KLOT__device_set_source_selection_plugin(h_.device(), &source_);
        ASSERT_TRUE(h_.make_session());
        session_ = h_.session();
    }
    void TearDown() override { klot::set_scripts_reach_box(false); }
    /* Every C function a script of this session can reach, by name. */
    std::vector<std::string> reachable()
    {
        lua_State *L = klot::session_lua(session_);
        Walk w{L, {}, {}, {}};
        lua_pushglobaltable(L);
        w.queue.emplace_back(luaL_ref(L, LUA_REGISTRYINDEX), "");
        walk(w);
        if (luaL_loadbuffer(L, k_make_everything, sizeof k_make_everything - 1, "=made") != LUA_OK ||
            lua_pcall(L, 0, 1, 0) != LUA_OK) {
            ADD_FAILURE() << lua_tostring(L, -1);
            lua_pop(L, 1);
            return w.reached;
        }
        /* (the made values by their labels, under no prefix) */
        for (auto &[key, ref] : fields(w, -1)) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
            luaL_unref(L, LUA_REGISTRYINDEX, ref);
            visit(w, -1, key);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        walk(w);
        return w.reached;
    }

    /* (the plugins outlive the harness's session) */
    KLOT__OutputPlugin output_ = {};
    KLOT__VolumePlugin volume_ = {};
    KLOT__TransportPlugin transport_ = {};
    KLOT__SourceSelectionPlugin source_ = {};
    klot_test::SessionHarness h_;
    KLOT__Session *session_ = nullptr;
};

/* Every C function reachable is listed; a listed name that is not reached
 * is fine (a function the binding of another release lacks). */
TEST_F(Allowlist, EveryReachableCFunctionIsListed)
{
    const std::vector<std::string> reached = reachable();
    ASSERT_GT(reached.size(), 100u);
    std::set<std::string> names(reached.begin(), reached.end());
    for (const char *must : {"print", "string.find", "uv.new_tcp", "uv_tcp:write", "uv_tcp.__gc",
                             "uv_timer:start", "uv_req:cancel", "klot.session.send_message",
                             "klot.output.start", "klot.volume.set_volume"})
        EXPECT_TRUE(names.count(must)) << "not reached: " << must;
    for (const std::string &name : reached)
        EXPECT_TRUE(klot::script_may_reach(name.c_str())) << "not on the allowlist: " << name;
}

/* What the list leaves out is gone, by whatever name it was reached. */
TEST_F(Allowlist, UnlistedRoadsAreGone)
{
    const char probe[] =
        "local t = uv.new_tcp()\n"
        "assert(t.set_blocking == nil and t.open == nil and uv.stream_set_blocking == nil)\n"
        "assert(uv.spawn == nil and uv.fs_open == nil and uv.new_pipe == nil and uv.new_work == nil)\n"
        "assert(uv.sleep == nil and uv.new_signal == nil and os.execute == nil and io == nil)\n"
        "t:close()\n";
    lua_State *L = klot::session_lua(session_);
    ASSERT_EQ(luaL_loadbuffer(L, probe, sizeof probe - 1, "=probe"), LUA_OK);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
}

} // namespace
