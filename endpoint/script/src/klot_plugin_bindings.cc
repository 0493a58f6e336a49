/*
 * klot_plugin_bindings.cc - klot.output, klot.volume, klot.transport and
 * klot.source_selection: the script's handles on the device's plugins.
 *
 * Scripts never run inside a plugin callback. Every plugin event (output
 * message, setup result, loss, volume state, control event, source state,
 * request result) is copied at once and posted to the session thread, also
 * when it is raised there, and handled on a later turn of the session loop:
 * a callback may come while the plugin holds its lock or a listener list
 * holds its mutex, and a handler calling back into its plugin would then
 * deadlock.
 *
 * The tables' metatables carry __gc (which removes the listeners) and hide
 * themselves from scripts, so a script cannot take the clean-up away and
 * leave a plugin calling into a closed interpreter.
 */
#include <jansson.h>
#include <lua.hpp>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "klot_device.h"
#include "klot_plugins.h"
#include "klot_script.h"
#include "klot_script_internal.h"
#include "klot_session_internal.h"
#include "klot_status.h"
#include "klot_stream.h"

namespace {

// Registry names under which publish keeps the plugin tables. Queued events carry the same names,
// so dispatch still finds a table after a script has overwritten its member of klot.
const char k_output_table[] = "klot_output_table";
const char k_volume_table[] = "klot_volume_table";
const char k_transport_table[] = "klot_transport_table";
const char k_source_table[] = "klot_source_selection_table";

// The text goes through "%s", so a percent sign in it is not read as a format directive.
// luaL_error leaves by a long jump but is declared to return int, hence the unreachable marker
// that makes noreturn hold. C memory still owned by the caller must be released before this is
// called.
[[noreturn]] void fail(lua_State *L, const char *text)
{
    luaL_error(L, "%s", text);
    __builtin_unreachable();
}

// Counts what was passed, explicit nils included: set_volume(0.5, nil) has two arguments and fails
// where one is expected.
void check_count(lua_State *L, int expected)
{
    if (lua_gettop(L) != expected)
        fail(L, "invalid argument count");
}

KLOT__Session *session_of(lua_State *L)
{
    return static_cast<KLOT__Session *>(KLOT__script_get_registry(L, "klot_session"));
}

// The caller owns the text and releases it with free. JSON_ENCODE_ANY lets a bare scalar through
// as well as objects and arrays, so a JSON string comes out with its quotes. A null value gives
// null, which push_text_or_nil later turns into nil.
char *json_text(json_t *value)
{
    return value ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
}

void push_text_or_nil(lua_State *L, const char *text)
{
    if (text)
        lua_pushstring(L, text);
    else
        lua_pushnil(L);
}

/* info = the JSON text of the plugin's get_info object, or nil. */
template <typename Plugin> void set_info(lua_State *L, Plugin *plugin)
{
    // Both pointers start as null so that one path serves each outcome: no get_info, a failing
    // one, or one that sets nothing. json_decref and free accept null, and lua_pushstring pushes
    // nil for it, which leaves the info field absent.
    json_t *info = nullptr;
    char *text = nullptr;
    if (plugin->get_info && plugin->get_info(plugin, &info) == 0 && info)
        text = json_text(info);
    json_decref(info);
    lua_pushstring(L, text);
    free(text);
    lua_setfield(L, -2, "info");
}

void set_bool(lua_State *L, const char *key, bool value)
{
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

void set_function(lua_State *L, const char *key, lua_CFunction f)
{
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, key);
}

/* klot[member] = {is_supported = false}. */
void unsupported(lua_State *L, const char *member)
{
    lua_getglobal(L, "klot");
    lua_createtable(L, 0, 1);
    set_bool(L, "is_supported", false);
    lua_setfield(L, -2, member);
    lua_pop(L, 1);
}

/* The clean-up of a plugin's table (upvalue 1) when the interpreter
 * closes. A session abandoned by a server that is going calls no plugin
 * then (the device and its plugins may be gone): the clean-up runs with the
 * plugins forgotten, freeing only what is the interpreter's. */
int device_gc(lua_State *L)
{
    // The session decides whether the plugins may still be called. While it is entered, the
    // wrapped clean-up runs with the plugin pointers intact, and the matching leave follows once
    // it is done.
    KLOT__Session *session = session_of(L);
    lua_CFunction gc = lua_tocfunction(L, lua_upvalueindex(1));
    if (klot::session_device_enter(session)) {
        gc(L);
        klot::session_device_leave(session);
        return 0;
    }
    // With these entries null, the clean-up functions find no plugin and skip their remove and
    // teardown calls, yet still free their listener records. All four are cleared whichever table
    // is being collected, so the tables finalised later see the same state.
    for (const char *key : {"klot_output_plugin", "klot_volume_plugin", "klot_transport_plugin",
                            "klot_source_selection_plugin"})
        KLOT__script_set_registry(L, key, nullptr);
    gc(L);
    return 0;
}

/* Gives the table on the stack a hidden metatable with __gc, keeps it in
 * the registry under the key, and stores it as klot[member]. */
void publish(lua_State *L, const char *member, const char *key, lua_CFunction gc)
{
    // Lua marks an object for finalisation when its metatable is set, and only if __gc is already
    // in it. Setting the field after lua_setmetatable would leave the clean-up unrun.
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, gc);
    lua_pushcclosure(L, device_gc, 1);
    lua_setfield(L, -2, "__gc");
    // With __metatable set to false, getmetatable returns false to a script and setmetatable
    // raises an error, so __gc stays attached.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    // The second reference, in the registry, keeps the table alive when a script assigns nil to
    // its klot member. Without it a garbage collection in mid-session could remove the listeners.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
    lua_getglobal(L, "klot");
    lua_insert(L, -2);
    lua_setfield(L, -2, member);
    lua_pop(L, 1);
}

/* The listener record of a plugin's table: the events' way to the session. */
struct Listener {
    lua_State *L;
    pthread_t thread;
    KLOT__Session *session;
};

// The record enters the registry before the caller hands it to the plugin, so the table's clean-up
// can find it from then on. If the allocation fails, the entry stays unset and no listener has
// been added.
Listener *new_listener(lua_State *L, KLOT__Session *session, const char *key)
{
    auto *l = static_cast<Listener *>(calloc(1, sizeof(Listener)));
    if (!l)
        fail(L, "not enough memory");
    l->L = L;
    l->thread = pthread_self();
    l->session = session;
    KLOT__script_set_registry(L, key, l);
    return l;
}

/* ---- calling handlers on the session thread ---- */

struct Dispatch {
    KLOT__Session *session;
    const char *table_key;   /* registry key of the plugin's table */
    const char *state_field; /* set to a fresh argument first, or null */
    const char *handlers;    /* field of the handlers table */
    void (*push)(lua_State *L, const void *ctx);
    const void *ctx;
};

// Runs under the protected call made by dispatch, so an error raised while building arguments or
// tables does not leave the session loop by a long jump. A table or handler list that is no longer
// a table ends the round quietly.
int dispatch_protected(lua_State *L)
{
    const auto *d = static_cast<const Dispatch *>(lua_touserdata(L, 1));
    if (lua_getfield(L, LUA_REGISTRYINDEX, d->table_key) != LUA_TTABLE)
        return 0;
    int table = lua_gettop(L);
    // The state field is renewed before the first handler runs, so a handler reading
    // klot.volume.state sees the same values as its argument.
    if (d->state_field) {
        d->push(L, d->ctx);
        lua_setfield(L, table, d->state_field);
    }
    if (lua_getfield(L, table, d->handlers) != LUA_TTABLE)
        return 0;
    int handlers = lua_gettop(L);
    /* A copy first: handlers may change the table while they run. */
    lua_newtable(L);
    int copy = lua_gettop(L);
    lua_Integer n = 0;
    lua_pushnil(L);
    // lua_next needs the previous key left on the stack, and lua_rawseti pops just the value,
    // which leaves that key in place. Handlers stored under any kind of key are collected as 1..n,
    // in the unspecified order of lua_next.
    while (lua_next(L, handlers))
        lua_rawseti(L, copy, ++n);
    for (lua_Integer i = 1; i <= n; i++) {
        lua_rawgeti(L, copy, i);
        // The argument is built anew for each handler. A state table that one handler modifies is
        // therefore not the one the next handler receives, nor the one stored in the state field.
        d->push(L, d->ctx);
        // Each handler gets a protected call of its own, separate from the one around the whole
        // round.
        KLOT__session_lua_pcall(d->session, 1, 0);
    }
    return 0;
}

void dispatch(const Dispatch &d)
{
    lua_State *L = klot::session_lua(d.session);
    // The saved top is restored at the end, so whatever the protected call leaves on the stack
    // does not pile up over the turns of the session loop.
    int top = lua_gettop(L);
    lua_pushcfunction(L, dispatch_protected);
    lua_pushlightuserdata(L, const_cast<Dispatch *>(&d));
    KLOT__session_lua_pcall(d.session, 1, 0);
    lua_settop(L, top);
}

void push_string_ctx(lua_State *L, const void *ctx)
{
    push_text_or_nil(L, static_cast<const char *>(ctx));
}

/* A text event (output message, control event) waiting for its turn. */
struct TextEvent {
    const char *table_key;
    const char *handlers;
    char *text;
};

// Releases the event in both outcomes: text_event_work calls it after the handlers have run, and
// session_post_owned receives it for an event that is not run.
void text_event_free(void *user)
{
    auto *e = static_cast<TextEvent *>(user);
    free(e->text);
    free(e);
}

void text_event_work(KLOT__Session *s, void *user)
{
    auto *e = static_cast<TextEvent *>(user);
    dispatch({s, e->table_key, nullptr, e->handlers, push_string_ctx, e->text});
    text_event_free(e);
}

// Runs inside the plugin's callback, on whatever thread that is, and so does not touch the Lua
// state. The JSON value is turned into text before returning, so the event keeps no reference to
// the plugin's object. The two key strings are stored as pointers and must be constants. When no
// event can be allocated, the message is dropped.
void post_text(Listener *l, const char *table_key, const char *handlers, json_t *value)
{
    auto *e = static_cast<TextEvent *>(calloc(1, sizeof(TextEvent)));
    if (!e)
        return;
    e->table_key = table_key;
    e->handlers = handlers;
    e->text = json_text(value);
    klot::session_post_owned(l->session, text_event_work, e, text_event_free);
}

/* ======================= klot.output ======================= */

const char *const k_type_names[] = {"pcm", "dsd"};
const char *const k_subtype_names[] = {"none", "mqa", "mqa_core"};

// Looks the plugin up on each call instead of capturing it, because device_gc may have set the
// entry to null. A function of klot.output called after that raises an error and does not reach
// the plugin.
KLOT__OutputPlugin *output_plugin(lua_State *L)
{
    auto *p = static_cast<KLOT__OutputPlugin *>(KLOT__script_get_registry(L, "klot_output_plugin"));
    if (!p)
        fail(L, "output plugin is gone");
    return p;
}

void push_format(lua_State *L, const KLOT__StreamFormat *f)
{
    lua_createtable(L, 0, 6);
    lua_pushstring(L, f->sample_type == KLOT__SAMPLE_TYPE_DSD ? k_type_names[1] : k_type_names[0]);
    lua_setfield(L, -2, "sample_type");
    lua_pushinteger(L, f->sample_rate);
    lua_setfield(L, -2, "sample_rate");
    lua_pushinteger(L, f->bits_per_sample);
    lua_setfield(L, -2, "bits_per_sample");
    lua_pushinteger(L, f->channels);
    lua_setfield(L, -2, "channels");
    // The subtype indexes a table of three names, so a value outside 0..2 is mapped to 0 first: a
    // plugin reporting 7 shows up as "none".
    int sub = f->sample_subtype >= 0 && f->sample_subtype <= 2 ? f->sample_subtype : 0;
    lua_pushstring(L, k_subtype_names[sub]);
    lua_setfield(L, -2, "sample_subtype");
    // The field is left out when the rate is zero, so a script reads nil for it and not a rate of
    // 0.
    if (f->mqa_original_sample_rate != 0) {
        lua_pushinteger(L, f->mqa_original_sample_rate);
        lua_setfield(L, -2, "mqa_original_sample_rate");
    }
}

/* Sets supported_formats of the table on the top from the plugin. */
void set_supported_formats(lua_State *L, KLOT__OutputPlugin *plugin)
{
    int count = 0;
    KLOT__StreamFormat *formats = nullptr;
    // A missing function or a failed call is treated as an empty list: scripts find an empty
    // supported_formats table, not nil. The reset of count matters because a failing plugin may
    // already have written to it.
    if (!plugin->get_supported_formats ||
        plugin->get_supported_formats(plugin, nullptr, &count, &formats) != 0)
        count = 0;
    lua_createtable(L, count > 0 ? count : 0, 0);
    for (int i = 0; i < count; i++) {
        push_format(L, &formats[i]);
        // Lua sequences start at 1, so formats[0] becomes supported_formats[1].
        lua_rawseti(L, -2, i + 1);
    }
    // The array is released with the default allocator once its contents are in Lua tables;
    // push_format copies each field and keeps no pointer into it.
    KC__allocator_free(KC__ALLOCATOR_OR_DEFAULT(nullptr), formats);
    lua_setfield(L, -2, "supported_formats");
}

/* One setup: shared by the session thread and the plugin's threads. */
struct Setup {
    pthread_mutex_t lock;
    int refs;
    lua_State *L;
    pthread_t thread;
    KLOT__Session *session; /* null once the script side is gone */
    KLOT__OutputPlugin *plugin;
    int token;
    int status;
    bool released;
    bool reported; /* the plugin has given the setup's result */
    /* The script side went before the result came: the result alone ends
     * the output and drops the reference kept for it. */
    bool orphaned;
};

void setup_unref(Setup *s)
{
    pthread_mutex_lock(&s->lock);
    // The new count is copied while the lock is held. After the unlock another holder may drop the
    // last reference and free the record, so s is touched again only by the caller that brought
    // the count to zero.
    int left = --s->refs;
    pthread_mutex_unlock(&s->lock);
    if (left == 0) {
        pthread_mutex_destroy(&s->lock);
        free(s);
    }
}

/* Drops the setup's own reference once. */
void setup_release(Setup *s)
{
    pthread_mutex_lock(&s->lock);
    bool first = !s->released;
    s->released = true;
    pthread_mutex_unlock(&s->lock);
    if (first)
        setup_unref(s);
}

Setup *current_setup(lua_State *L)
{
    return static_cast<Setup *>(KLOT__script_get_registry(L, "klot_output_plugin_setup_token"));
}

/* Handlers dropped, the current entry cleared when it is this setup, the
 * own reference dropped. */
void forget_setup(lua_State *L, Setup *s)
{
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, s);
    if (current_setup(L) == s)
        KLOT__script_set_registry(L, "klot_output_plugin_setup_token", nullptr);
    setup_release(s);
}

enum SetupEventKind { kSetupResult, kOutputLost };

struct SetupEvent {
    SetupEventKind kind;
    Setup *setup;
    int status, token;
    char *reason;
};

/* Calls handlers[name] of the setup with the event's arguments. */
int call_setup_handler(lua_State *L)
{
    auto *e = static_cast<SetupEvent *>(lua_touserdata(L, 1));
    KLOT__Session *session = static_cast<KLOT__Session *>(lua_touserdata(L, 2));
    // The event and session pointers were read before the stack is cleared, and light userdata
    // owns nothing, so they remain valid. Clearing it makes the handlers table land at index 1,
    // where the next lines expect it.
    lua_settop(L, 0);
    lua_rawgetp(L, LUA_REGISTRYINDEX, e->setup);
    if (!lua_istable(L, 1))
        lua_pushnil(L);
    else
        lua_getfield(L, 1, e->kind == kSetupResult ? "on_setup" : "on_output_lost");
    int nargs = 1;
    // on_setup receives true and the token, or false and a text. The text is the status name when
    // there is one, otherwise the number, as in "status 7". on_output_lost receives one argument,
    // the reason as JSON text or nil.
    if (e->kind == kSetupResult) {
        lua_pushboolean(L, e->status == 0);
        if (e->status == 0)
            lua_pushinteger(L, e->token);
        else {
            const char *name = KC__status_to_string(e->status);
            if (name)
                lua_pushstring(L, name);
            else
                lua_pushfstring(L, "status %d", e->status);
        }
        nargs = 2;
    } else {
        push_text_or_nil(L, e->reason);
    }
    KLOT__session_lua_pcall(session, nargs, 0);
    return 0;
}

void setup_event_free(SetupEvent *e)
{
    free(e->reason);
    free(e);
}

void setup_event_work(KLOT__Session *session, void *user)
{
    auto *e = static_cast<SetupEvent *>(user);
    lua_State *L = klot::session_lua(session);
    int top = lua_gettop(L);
    lua_pushcfunction(L, call_setup_handler);
    lua_pushlightuserdata(L, e);
    lua_pushlightuserdata(L, session);
    KLOT__session_lua_pcall(session, 2, 0);
    lua_settop(L, top);
    Setup *s = e->setup;
    // A successful result keeps the setup and its handlers, since a loss may still be reported and
    // the script now holds the token. A failed one ends the setup here.
    if (e->kind == kSetupResult) {
        if (e->status != 0)
            forget_setup(L, s);
    } else {
        // The handler has already run and may have torn the output down or started another setup.
        // Teardown is therefore called only if this setup is still the current one.
        if (current_setup(L) == s) {
            KLOT__OutputPlugin *plugin =
                static_cast<KLOT__OutputPlugin *>(KLOT__script_get_registry(L, "klot_output_plugin"));
            KLOT__script_set_registry(L, "klot_output_plugin_setup_token", nullptr);
            if (plugin && plugin->teardown)
                plugin->teardown(plugin, s->token);
        }
        forget_setup(L, s);
    }
    // This drops the reference taken when the event was posted. It has to follow forget_setup,
    // which may drop the setup's own reference and would otherwise free the record while it is
    // still in use.
    setup_unref(s);
    setup_event_free(e);
}

/* The event never ran: what it would have released goes now. */
void setup_event_discard(void *user)
{
    auto *e = static_cast<SetupEvent *>(user);
    // A loss or a failed result would have ended the setup, so its own reference is dropped as
    // well. For a successful result that reference stays, because the setup is still current and
    // its teardown or the table's clean-up will drop it.
    if (e->kind == kOutputLost || e->status != 0)
        setup_release(e->setup);
    setup_unref(e->setup);
    setup_event_free(e);
}

void post_setup_event(Setup *s, SetupEvent *e)
{
    // The session pointer is read and the event's reference taken under one lock, the lock
    // output_gc holds when it sets the session to null. Once it is null the event is freed without
    // being posted, and no reference has been taken for it.
    pthread_mutex_lock(&s->lock);
    KLOT__Session *session = s->session;
    if (session)
        s->refs++;
    pthread_mutex_unlock(&s->lock);
    if (!session) {
        setup_event_free(e);
        return;
    }
    klot::session_post_owned(session, setup_event_work, e, setup_event_discard);
}

void on_setup_result(void *user, int status, int token)
{
    auto *s = static_cast<Setup *>(user);
    // The result is recorded and the orphaned flag read in one locked step, matching the locked
    // step in output_gc. Either the clean-up sees reported and tears the output down itself, or
    // this call sees orphaned and does so; the two cannot both miss it.
    pthread_mutex_lock(&s->lock);
    s->status = status;
    s->token = token;
    s->reported = true;
    bool orphaned = s->orphaned;
    pthread_mutex_unlock(&s->lock);
    if (orphaned) {
        /* No script will start, stop or end this output: it goes now
         * rather than play silence until another setup displaces it. */
        if (status == 0 && s->plugin->teardown)
            s->plugin->teardown(s->plugin, token);
        // This is the reference output_gc added for the pending result. The setup's own one was
        // dropped by the clean-up, so the record may be freed here.
        setup_unref(s);
        return;
    }
    auto *e = static_cast<SetupEvent *>(calloc(1, sizeof(SetupEvent)));
    if (!e)
        return;
    *e = {kSetupResult, s, status, token, nullptr};
    post_setup_event(s, e);
}

void on_output_lost(void *user, json_t *reason)
{
    auto *s = static_cast<Setup *>(user);
    auto *e = static_cast<SetupEvent *>(calloc(1, sizeof(SetupEvent)));
    // The reason is copied to text at once, as the JSON object belongs to the plugin. Status and
    // token are zero because a loss event does not use them: setup_event_work takes the token from
    // the setup.
    if (!e)
        return;
    *e = {kOutputLost, s, 0, 0, json_text(reason)};
    post_setup_event(s, e);
}

void on_output_message(void *user, json_t *message)
{
    post_text(static_cast<Listener *>(user), k_output_table, "message_handlers", message);
}

/* A token argument: an integer that fits the plugin's tokens; anything
 * larger is a stale token. */
int check_token(lua_State *L, int index)
{
    lua_Integer t = luaL_checkinteger(L, index);
    // Without the range check the cast could turn a large number into another valid token:
    // 4294967301 is 2^32 + 5 and would typically become 5.
    if (t < INT32_MIN || t > INT32_MAX)
        klot::raise_status(L, KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN);
    return static_cast<int>(t);
}

void check_status(lua_State *L, int status)
{
    if (status != 0)
        klot::raise_status(L, status);
}

// Takes the function pointer itself, so one template serves slots of different signatures. It
// raises a Lua error, so callers test the slot before they own memory that would need freeing.
template <typename Slot> void require_slot(lua_State *L, Slot slot)
{
    if (!slot)
        klot::raise_status(L, KC__STATUS_NOT_IMPLEMENTED);
}

int output_setup(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    luaL_checktype(L, 1, LUA_TTABLE);
    KLOT__StreamFormat format;
    KLOT__unpack_stream_format(L, 1, &format);
    luaL_checktype(L, 2, LUA_TTABLE);
    require_slot(L, plugin->setup);
    KLOT__Session *session = session_of(L);
    // The arguments and the slot have been checked by now, so a bad argument raises before the
    // record exists. The token of -1 stands until the plugin reports one.
    auto *s = static_cast<Setup *>(calloc(1, sizeof(Setup)));
    if (!s)
        fail(L, "not enough memory");
    pthread_mutex_init(&s->lock, nullptr);
    s->refs = 1;
    s->L = L;
    s->thread = pthread_self();
    s->session = session;
    s->plugin = plugin;
    s->token = -1;
    /* Registered before anything may raise, so that forgetting it works. */
    lua_pushvalue(L, 2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, s);
    KLOT__script_set_registry(L, "klot_output_plugin_setup_token", s);
    // The call may report its result before it returns. The event is then queued, and on_setup
    // runs on a later turn, after the script's call to setup has ended. The outcome reaches the
    // script through that handler; setup itself returns nothing.
    plugin->setup(plugin, &format, on_setup_result, s, on_output_lost, s);
    return 0;
}

int output_teardown(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    int token = check_token(L, 1);
    require_slot(L, plugin->teardown);
    // A failed teardown raises here, before anything is forgotten, so the setup and its handlers
    // remain and the script can still receive a loss.
    check_status(L, plugin->teardown(plugin, token));
    Setup *s = current_setup(L);
    if (s) {
        pthread_mutex_lock(&s->lock);
        // The token may belong to an earlier setup than the current one. If the current token is 8
        // and the script tears down 7, the plugin is called for 7 and the handlers of 8 stay.
        bool mine = s->token == token;
        pthread_mutex_unlock(&s->lock);
        if (mine)
            forget_setup(L, s);
    }
    return 0;
}

int output_force_teardown(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    // The reason is optional: any argument other than a string passes null to the plugin. A string
    // must hold valid JSON, so a plain word needs its own quotes inside the Lua string.
    json_t *reason = nullptr;
    if (lua_type(L, 1) == LUA_TSTRING) {
        size_t len = 0;
        const char *text = lua_tolstring(L, 1, &len);
        reason = json_loadb(text, len, JSON_DECODE_ANY, nullptr);
        if (!reason)
            fail(L, "Invalid JSON");
    }
    if (!plugin->force_teardown) {
        // Raising an error skips the rest of the function, so the reason is released first. The
        // same order is kept after the plugin call below, where the status is checked last.
        json_decref(reason);
        klot::raise_status(L, KC__STATUS_NOT_IMPLEMENTED);
    }
    int status = plugin->force_teardown(plugin, reason);
    json_decref(reason);
    check_status(L, status);
    return 0;
}

int output_start(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    int token = check_token(L, 1);
    lua_Integer local_time = luaL_checkinteger(L, 2);
    lua_Integer stream_sample = luaL_checkinteger(L, 3);
    KLOT__Stream *stream = KLOT__check_stream(L, 4);
    require_slot(L, plugin->start);
    check_status(L, plugin->start(plugin, token, local_time, stream_sample, stream));
    return 0;
}

int output_stop(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    int token = check_token(L, 1);
    require_slot(L, plugin->stop);
    check_status(L, plugin->stop(plugin, token));
    return 0;
}

int output_send_message(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    check_count(L, 1);
    if (lua_type(L, 1) != LUA_TSTRING)
        fail(L, "String argument expected");
    // A plugin without send_message ignores the message silently. The argument type has been
    // checked by then, but the text has not been parsed, so malformed JSON raises no error in that
    // case.
    if (!plugin->send_message)
        return 0;
    size_t len = 0;
    const char *text = lua_tolstring(L, 1, &len);
    json_t *message = json_loadb(text, len, JSON_DECODE_ANY, nullptr);
    if (!message)
        fail(L, "Invalid JSON");
    plugin->send_message(plugin, message);
    json_decref(message);
    return 0;
}

int output_get_local_time(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    int token = check_token(L, 1);
    require_slot(L, plugin->get_local_time);
    int64_t now = 0;
    check_status(L, plugin->get_local_time(plugin, token, &now));
    lua_pushinteger(L, now);
    return 1;
}

int output_get_output_delay(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    int token = check_token(L, 1);
    // is_get_output_delay_supported is set to true for every output plugin, so nil is how a script
    // learns that this one has no delay to report.
    if (!plugin->get_output_delay) {
        lua_pushnil(L);
        return 1;
    }
    int64_t delay = 0;
    check_status(L, plugin->get_output_delay(plugin, token, &delay));
    lua_pushinteger(L, delay);
    return 1;
}

int output_set_remote_time(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    int token = check_token(L, 1);
    int64_t remote;
    // Lua integers are taken as they are. Going through a double would round values above 2^53:
    // 9007199254740993 would become 9007199254740992.
    if (lua_isinteger(L, 2)) {
        remote = lua_tointeger(L, 2);
    } else {
        double v = luaL_checknumber(L, 2);
        /* Only values a 64-bit integer holds: the truncation of anything
         * else is undefined. */
        if (!isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
            fail(L, "remote_time out of range");
        remote = static_cast<int64_t>(v);
    }
    bool flag = lua_toboolean(L, 3);
    require_slot(L, plugin->set_remote_time);
    check_status(L, plugin->set_remote_time(plugin, token, remote, flag));
    return 0;
}

int output_refresh_supported_formats(lua_State *L)
{
    KLOT__OutputPlugin *plugin = output_plugin(L);
    // The table comes from the registry, so the refresh reaches the published table even if the
    // script has replaced klot.output. supported_formats becomes a new table; one the script took
    // earlier keeps the old list.
    lua_getfield(L, LUA_REGISTRYINDEX, k_output_table);
    if (lua_istable(L, -1))
        set_supported_formats(L, plugin);
    return 0;
}

int output_gc(lua_State *L)
{
    auto *plugin =
        static_cast<KLOT__OutputPlugin *>(KLOT__script_get_registry(L, "klot_output_plugin"));
    auto *l = static_cast<Listener *>(
        KLOT__script_get_registry(L, "klot_output_plugin_message_listener_state"));
    // The listener is removed before its record is freed, since the plugin holds the record as its
    // user pointer. Either pointer can be null: the plugin when the device may be gone, the record
    // when initialisation stopped early.
    if (plugin && l && plugin->remove_message_listener)
        plugin->remove_message_listener(plugin, on_output_message, l);
    free(l);
    KLOT__script_set_registry(L, "klot_output_plugin_message_listener_state", nullptr);
    if (Setup *s = current_setup(L)) {
        pthread_mutex_lock(&s->lock);
        s->session = nullptr;
        int token = s->token;
        /* A setup whose result is still to come has no token to end yet:
         * the record stays for the result, which ends the output. */
        bool pending = !s->reported;
        // For a pending setup the count goes from 1 to 2 here and back to 1 in forget_setup, and
        // the result drops the last one. Without the extra reference the plugin would report into
        // freed memory.
        if (pending) {
            s->orphaned = true;
            s->refs++;
        }
        pthread_mutex_unlock(&s->lock);
        // Called with the lock released, because the plugin may report back from inside teardown
        // and those callbacks take the same lock.
        if (!pending && plugin && plugin->teardown)
            plugin->teardown(plugin, token);
        forget_setup(L, s);
    }
    return 0;
}

/* ======================= klot.volume ======================= */

struct VolumeListener {
    Listener base;
    KLOT__VolumeState state; /* the latest copy */
};

KLOT__VolumePlugin *volume_plugin(lua_State *L)
{
    auto *p = static_cast<KLOT__VolumePlugin *>(KLOT__script_get_registry(L, "klot_volume_plugin"));
    if (!p)
        fail(L, "volume plugin is gone");
    return p;
}

void push_volume_state(lua_State *L, const void *ctx)
{
    const auto *s = static_cast<const KLOT__VolumeState *>(ctx);
    static const char *const types[] = {"none", "number", "db", "incremental", "hidden_number"};
    lua_createtable(L, 0, 8);
    // Types outside 0..4 are shown as "none", which keeps the index within the five names.
    lua_pushstring(L, s->type >= 0 && s->type <= 4 ? types[s->type] : "none");
    lua_setfield(L, -2, "type");
    const struct {
        const char *key;
        double value;
    } numbers[] = {{"min", s->min},       {"max", s->max},       {"value", s->value},
                   {"db_min", s->db_min}, {"db_max", s->db_max}, {"step", s->step}};
    for (const auto &n : numbers) {
        lua_pushnumber(L, n.value);
        lua_setfield(L, -2, n.key);
    }
    lua_pushboolean(L, s->mute);
    lua_setfield(L, -2, "mute");
}

struct VolumeEvent {
    KLOT__VolumeState state;
};

void volume_event_work(KLOT__Session *s, void *user)
{
    auto *e = static_cast<VolumeEvent *>(user);
    dispatch({s, k_volume_table, "state", "state_change_handlers", push_volume_state, &e->state});
    free(e);
}

// Runs on the plugin's thread. The state is copied into the event because the plugin's pointer is
// good for the duration of the callback, and each event carries its own values, so two quick
// changes reach the handlers as two separate states.
void on_volume_state(void *user, const KLOT__VolumeState *state)
{
    auto *l = static_cast<VolumeListener *>(user);
    l->state = *state;
    auto *e = static_cast<VolumeEvent *>(malloc(sizeof(VolumeEvent)));
    if (!e)
        return;
    e->state = *state;
    klot::session_post_owned(l->base.session, volume_event_work, e, free);
}

int volume_set_volume(lua_State *L)
{
    KLOT__VolumePlugin *plugin = volume_plugin(L);
    check_count(L, 1);
    double v = luaL_checknumber(L, 1);
    if (!plugin->set_volume)
        fail(L, "set_volume is not implemented");
    plugin->set_volume(plugin, v);
    return 0;
}

int volume_set_mute(lua_State *L)
{
    KLOT__VolumePlugin *plugin = volume_plugin(L);
    check_count(L, 1);
    if (!plugin->set_mute)
        fail(L, "set_mute is not implemented");
    // Lua truth applies: nil and false unmute, anything else mutes, including the number 0.
    plugin->set_mute(plugin, lua_toboolean(L, 1));
    return 0;
}

int volume_increment_volume(lua_State *L)
{
    KLOT__VolumePlugin *plugin = volume_plugin(L);
    check_count(L, 1);
    if (!plugin->increment_volume)
        fail(L, "increment_volume is not implemented");
    // A value that is not a string is replaced by "", which matches neither word and so ends in
    // the same error as a misspelt one. The plugin receives 0 for "up" and 1 for "down".
    const char *how = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : "";
    int down;
    if (strcmp(how, "up") == 0)
        down = 0;
    else if (strcmp(how, "down") == 0)
        down = 1;
    else
        fail(L, "invalid value for 'how'");
    plugin->increment_volume(plugin, down);
    return 0;
}

int volume_toggle_mute(lua_State *L)
{
    KLOT__VolumePlugin *plugin = volume_plugin(L);
    check_count(L, 0);
    if (!plugin->toggle_mute)
        fail(L, "toggle_mute is not implemented");
    plugin->toggle_mute(plugin);
    return 0;
}

int volume_gc(lua_State *L)
{
    auto *plugin =
        static_cast<KLOT__VolumePlugin *>(KLOT__script_get_registry(L, "klot_volume_plugin"));
    auto *l = static_cast<VolumeListener *>(
        KLOT__script_get_registry(L, "klot_volume_plugin_callback_state"));
    if (plugin && l && plugin->remove_state_listener)
        plugin->remove_state_listener(plugin, on_volume_state, l);
    free(l);
    KLOT__script_set_registry(L, "klot_volume_plugin_callback_state", nullptr);
    return 0;
}

/* ======================= klot.transport ======================= */

KLOT__TransportPlugin *transport_plugin(lua_State *L)
{
    auto *p =
        static_cast<KLOT__TransportPlugin *>(KLOT__script_get_registry(L, "klot_transport_plugin"));
    if (!p)
        fail(L, "transport plugin is gone");
    return p;
}

void on_control_event(void *user, json_t *event)
{
    post_text(static_cast<Listener *>(user), k_transport_table, "control_handlers", event);
}

int transport_update_status(lua_State *L)
{
    KLOT__TransportPlugin *plugin = transport_plugin(L);
    // Without the slot the call does nothing, and its arguments are not checked either. With it,
    // one string of valid JSON is required and a nonzero status from the plugin is raised as an
    // error.
    if (!plugin->update_status)
        return 0;
    check_count(L, 1);
    if (lua_type(L, 1) != LUA_TSTRING)
        fail(L, "invalid argument to update_status");
    size_t len = 0;
    const char *text = lua_tolstring(L, 1, &len);
    json_t *status = json_loadb(text, len, JSON_DECODE_ANY, nullptr);
    if (!status)
        fail(L, "invalid JSON");
    int r = plugin->update_status(plugin, status);
    json_decref(status);
    check_status(L, r);
    return 0;
}

int transport_update_artwork(lua_State *L)
{
    KLOT__TransportPlugin *plugin = transport_plugin(L);
    if (!plugin->update_artwork)
        return 0;
    // An explicit nil as first argument passes null data and length 0 to the plugin, and further
    // arguments are ignored. Calling with no arguments is different: it fails the count check
    // below.
    if (lua_gettop(L) >= 1 && lua_isnil(L, 1)) {
        check_status(L, plugin->update_artwork(plugin, nullptr, nullptr, 0));
        return 0;
    }
    check_count(L, 2);
    if (lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING)
        fail(L, "invalid argument to update_artwork");
    size_t len = 0;
    const char *mime = lua_tostring(L, 1);
    const char *data = lua_tolstring(L, 2, &len);
    // The plugin takes the length as an int, so data of 2^31 bytes or more is refused before the
    // cast could change its value. The data goes with its length and may contain zero bytes,
    // whereas the type is read as a C string.
    if (len > INT32_MAX)
        fail(L, "invalid argument to update_artwork");
    check_status(L, plugin->update_artwork(plugin, mime, data, static_cast<int>(len)));
    return 0;
}

int transport_gc(lua_State *L)
{
    auto *plugin =
        static_cast<KLOT__TransportPlugin *>(KLOT__script_get_registry(L, "klot_transport_plugin"));
    auto *l = static_cast<Listener *>(
        KLOT__script_get_registry(L, "klot_transport_plugin_callback_state"));
    if (plugin && l && plugin->remove_control_listener)
        plugin->remove_control_listener(plugin, on_control_event, l);
    free(l);
    KLOT__script_set_registry(L, "klot_transport_plugin_callback_state", nullptr);
    return 0;
}

/* ======================= klot.source_selection ======================= */

struct SourceListener {
    Listener base;
    int status; /* the latest copy */
};

KLOT__SourceSelectionPlugin *source_plugin(lua_State *L)
{
    auto *p = static_cast<KLOT__SourceSelectionPlugin *>(
        KLOT__script_get_registry(L, "klot_source_selection_plugin"));
    if (!p)
        fail(L, "source selection plugin is gone");
    return p;
}

// An unknown value reads as "indeterminate", the name of index 2, which is also the status used
// when the plugin cannot give its state.
const char *source_status_name(int status)
{
    static const char *const names[] = {"selected", "not_selected", "indeterminate", "standby"};
    return status >= 0 && status <= 3 ? names[status] : "indeterminate";
}

void push_source_state(lua_State *L, const void *ctx)
{
    lua_createtable(L, 0, 1);
    lua_pushstring(L, source_status_name(*static_cast<const int *>(ctx)));
    lua_setfield(L, -2, "status");
}

void source_event_work(KLOT__Session *s, void *user)
{
    int *status = static_cast<int *>(user);
    dispatch({s, k_source_table, "state", "state_change_handlers", push_source_state, status});
    free(status);
}

void on_source_state(void *user, const int *status)
{
    auto *l = static_cast<SourceListener *>(user);
    l->status = *status;
    int *copy = static_cast<int *>(malloc(sizeof(int)));
    if (!copy)
        return;
    *copy = *status;
    klot::session_post_owned(l->base.session, source_event_work, copy, free);
}

/* One request: the plugin's reference goes with its result's event, the
 * caller's is dropped when the call returns. */
struct Request {
    pthread_mutex_t lock;
    int refs;
    KLOT__Session *session;
    int status;
    char *result;
    bool answered;
};

void request_unref(Request *r)
{
    pthread_mutex_lock(&r->lock);
    int left = --r->refs;
    pthread_mutex_unlock(&r->lock);
    if (left == 0) {
        pthread_mutex_destroy(&r->lock);
        free(r->result);
        free(r);
    }
}

int call_request_callback(lua_State *L)
{
    auto *r = static_cast<Request *>(lua_touserdata(L, 1));
    KLOT__Session *session = static_cast<KLOT__Session *>(lua_touserdata(L, 2));
    lua_settop(L, 0);
    // The callback is taken from the registry and its entry cleared before the call, so it runs at
    // most once per request and the key is free again even if the callback raises an error. The
    // function itself stays on the stack.
    lua_rawgetp(L, LUA_REGISTRYINDEX, r);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, r);
    // The callback receives three values: true, nil and the result text on success, or false, the
    // status name and the text on failure. The text is nil when the plugin gave no result.
    lua_pushboolean(L, r->status == 0);
    if (r->status == 0)
        lua_pushnil(L);
    else
        push_text_or_nil(L, KC__status_to_string(r->status));
    push_text_or_nil(L, r->result);
    KLOT__session_lua_pcall(session, 3, 0);
    return 0;
}

void request_work(KLOT__Session *session, void *user)
{
    auto *r = static_cast<Request *>(user);
    lua_State *L = klot::session_lua(session);
    int top = lua_gettop(L);
    lua_pushcfunction(L, call_request_callback);
    lua_pushlightuserdata(L, r);
    lua_pushlightuserdata(L, session);
    KLOT__session_lua_pcall(session, 2, 0);
    lua_settop(L, top);
    // This drops the plugin's reference, which travelled with the event. It comes after the
    // protected call, as the callback's arguments are read from the record.
    request_unref(r);
}

void request_discard(void *user)
{
    request_unref(static_cast<Request *>(user));
}

// May run on a plugin thread or inside the request call itself. The fields are stored before
// posting so that the queued work finds them complete. From the post on, the reference belongs to
// the event and this function no longer touches the record.
void on_request_result(void *user, int status, json_t *result)
{
    auto *r = static_cast<Request *>(user);
    char *text = json_text(result);
    pthread_mutex_lock(&r->lock);
    r->status = status;
    free(r->result);
    r->result = text;
    r->answered = true;
    pthread_mutex_unlock(&r->lock);
    klot::session_post_owned(r->session, request_work, r, request_discard);
}

typedef int (*RequestSlot)(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionRequestCallback,
                           void *);

int source_request(lua_State *L, bool standby)
{
    KLOT__SourceSelectionPlugin *plugin = source_plugin(L);
    luaL_checktype(L, 1, LUA_TFUNCTION);
    RequestSlot slot = standby ? plugin->request_standby : plugin->request_source;
    require_slot(L, slot);
    auto *r = static_cast<Request *>(calloc(1, sizeof(Request)));
    if (!r)
        fail(L, "not enough memory");
    pthread_mutex_init(&r->lock, nullptr);
    // One reference is for the result and one for this function. The second keeps the record
    // readable after the slot returns, even if the result was delivered and handled on another
    // thread in the meantime.
    r->refs = 2;
    r->session = session_of(L);
    lua_pushvalue(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, r);
    int status = slot(plugin, on_request_result, r);
    if (status != 0) {
        /* Refused: no result will come, unless it already has. */
        pthread_mutex_lock(&r->lock);
        bool answered = r->answered;
        pthread_mutex_unlock(&r->lock);
        // If no result came, the plugin's reference and the stored callback are dropped here: the
        // count goes 2, 1, then 0 at the call below. If one did come, its event owns that
        // reference and will run the callback, so dropping it here would release it twice.
        if (!answered) {
            lua_pushnil(L);
            lua_rawsetp(L, LUA_REGISTRYINDEX, r);
            request_unref(r);
        }
    }
    request_unref(r);
    // The status is raised last, once this function's reference is gone, because the error does
    // not return.
    check_status(L, status);
    return 0;
}

int source_request_source(lua_State *L)
{
    return source_request(L, false);
}

int source_request_standby(lua_State *L)
{
    return source_request(L, true);
}

int source_gc(lua_State *L)
{
    auto *plugin = static_cast<KLOT__SourceSelectionPlugin *>(
        KLOT__script_get_registry(L, "klot_source_selection_plugin"));
    auto *l = static_cast<SourceListener *>(
        KLOT__script_get_registry(L, "klot_source_selection_plugin_callback_state"));
    if (plugin && l && plugin->remove_state_listener)
        plugin->remove_state_listener(plugin, on_source_state, l);
    free(l);
    KLOT__script_set_registry(L, "klot_source_selection_plugin_callback_state", nullptr);
    return 0;
}

} // namespace

extern "C" {

void KLOT__script_init_plugin_output(lua_State *L, KLOT__Session *session, KLOT__Device *device)
{
    KLOT__OutputPlugin *plugin = device ? KLOT__device_get_output_plugin(device) : nullptr;
    if (!plugin) {
        unsupported(L, "output");
        return;
    }
    // The plugin pointer is stored before the table is published, since both the table's functions
    // and its clean-up read it from the registry.
    KLOT__script_set_registry(L, "klot_output_plugin", plugin);
    KLOT__script_set_registry(L, "klot_output_plugin_setup_token", nullptr);
    lua_newtable(L);
    set_bool(L, "is_supported", true);
    set_bool(L, "is_refresh_supported_formats_supported", true);
    set_bool(L, "is_get_output_delay_supported", true);
    set_info(L, plugin);
    set_supported_formats(L, plugin);
    lua_newtable(L);
    lua_setfield(L, -2, "message_handlers");
    set_function(L, "setup", output_setup);
    set_function(L, "teardown", output_teardown);
    set_function(L, "force_teardown", output_force_teardown);
    set_function(L, "start", output_start);
    set_function(L, "stop", output_stop);
    set_function(L, "send_message", output_send_message);
    set_function(L, "get_local_time", output_get_local_time);
    set_function(L, "get_output_delay", output_get_output_delay);
    set_function(L, "set_remote_time", output_set_remote_time);
    set_function(L, "refresh_supported_formats", output_refresh_supported_formats);
    // publish pops the table from the stack, so the fields must be complete by then. The listener
    // is added after it: from the moment the plugin knows the record, a clean-up exists that can
    // remove it.
    publish(L, "output", k_output_table, output_gc);
    Listener *l = new_listener(L, session, "klot_output_plugin_message_listener_state");
    if (plugin->add_message_listener)
        plugin->add_message_listener(plugin, on_output_message, l);
}

void KLOT__script_init_plugin_volume(lua_State *L, KLOT__Session *session, KLOT__Device *device)
{
    KLOT__VolumePlugin *plugin = device ? KLOT__device_get_volume_plugin(device) : nullptr;
    if (!plugin) {
        unsupported(L, "volume");
        return;
    }
    KLOT__script_set_registry(L, "klot_volume_plugin", plugin);
    KLOT__VolumeState state;
    memset(&state, 0, sizeof state);
    // A failing get_state may have filled part of the structure, so it is zeroed again. Scripts
    // then see type "none" with zero levels and mute false.
    if (plugin->get_state && plugin->get_state(plugin, &state) != 0)
        memset(&state, 0, sizeof state);
    lua_newtable(L);
    set_bool(L, "is_supported", true);
    set_bool(L, "is_double_volume_supported", true);
    set_info(L, plugin);
    push_volume_state(L, &state);
    lua_setfield(L, -2, "state");
    lua_newtable(L);
    lua_setfield(L, -2, "state_change_handlers");
    set_function(L, "set_volume", volume_set_volume);
    set_function(L, "set_mute", volume_set_mute);
    set_function(L, "increment_volume", volume_increment_volume);
    set_function(L, "toggle_mute", volume_toggle_mute);
    publish(L, "volume", k_volume_table, volume_gc);
    auto *l = static_cast<VolumeListener *>(calloc(1, sizeof(VolumeListener)));
    if (!l)
        fail(L, "not enough memory");
    l->base = {L, pthread_self(), session};
    l->state = state;
    // Stored before add_state_listener, because volume_gc takes the record from this entry both to
    // remove the listener and to free it.
    KLOT__script_set_registry(L, "klot_volume_plugin_callback_state", l);
    if (plugin->add_state_listener)
        plugin->add_state_listener(plugin, on_volume_state, l);
}

void KLOT__script_init_plugin_transport(lua_State *L, KLOT__Session *session,
                                        KLOT__Device *device)
{
    KLOT__TransportPlugin *plugin = device ? KLOT__device_get_transport_plugin(device) : nullptr;
    if (!plugin) {
        unsupported(L, "transport");
        return;
    }
    KLOT__script_set_registry(L, "klot_transport_plugin", plugin);
    lua_newtable(L);
    set_bool(L, "is_supported", true);
    // These flags follow the plugin's slots, and the functions are installed either way; calling
    // one whose slot is absent returns without effect.
    set_bool(L, "is_update_status_supported", plugin->update_status != nullptr);
    set_bool(L, "is_update_artwork_supported", plugin->update_artwork != nullptr);
    set_info(L, plugin);
    lua_newtable(L);
    lua_setfield(L, -2, "control_handlers");
    set_function(L, "update_status", transport_update_status);
    set_function(L, "update_artwork", transport_update_artwork);
    publish(L, "transport", k_transport_table, transport_gc);
    Listener *l = new_listener(L, session, "klot_transport_plugin_callback_state");
    if (plugin->add_control_listener)
        plugin->add_control_listener(plugin, on_control_event, l);
}

void KLOT__script_init_plugin_source_selection(lua_State *L, KLOT__Session *session,
                                               KLOT__Device *device)
{
    KLOT__SourceSelectionPlugin *plugin =
        device ? KLOT__device_get_source_selection_plugin(device) : nullptr;
    if (!plugin) {
        unsupported(L, "source_selection");
        return;
    }
    KLOT__script_set_registry(L, "klot_source_selection_plugin", plugin);
    // Index 2 is "indeterminate". It is used without get_state and set again after a failure, in
    // case the call had already changed the variable.
    int status = 2;
    if (plugin->get_state && plugin->get_state(plugin, &status) != 0)
        status = 2;
    lua_newtable(L);
    set_bool(L, "is_supported", true);
    set_bool(L, "is_standby_supported", plugin->request_standby != nullptr);
    set_info(L, plugin);
    push_source_state(L, &status);
    lua_setfield(L, -2, "state");
    lua_newtable(L);
    lua_setfield(L, -2, "state_change_handlers");
    set_function(L, "request_source", source_request_source);
    set_function(L, "request_standby", source_request_standby);
    publish(L, "source_selection", k_source_table, source_gc);
    auto *l = static_cast<SourceListener *>(calloc(1, sizeof(SourceListener)));
    if (!l)
        fail(L, "not enough memory");
    l->base = {L, pthread_self(), session};
    l->status = status;
    KLOT__script_set_registry(L, "klot_source_selection_plugin_callback_state", l);
    if (plugin->add_state_listener)
        plugin->add_state_listener(plugin, on_source_state, l);
}

} // extern "C"
