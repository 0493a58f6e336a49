/*
 * klot_device.cc - the device: its loop, discovery answers and
 * announcements, the network-change refresh, the stop request from another
 * thread, plugin slots and client types. Owns the loop, the information,
 * discovery and the server; never the log or the plugins.
 */
#include "klot_device.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "kc_guid.h"
#include "kc_list.h"
#include "kc_netstatus.h"
#include "klot_server.h"
#include "klot_session_host.h"
#include "klot_status.h"

// Ties a libuv loop, a server and discovery into one device used from more than one thread.
// KLOT__device_new builds the parts, phase0 starts the server, then discovery, and announces the
// bound port, and phase1 runs the loop until on_stop has closed its handles. The mutex covers the
// running flag, the watch, the plugin slots and the client types. Stopping discovery and the
// server is left to the loop, which a stop request reaches through stop_async. The order of calls
// is new, disable discovery if wanted, run, stop, and delete once the run has returned.
struct KLOT__Device {
    const KC__Allocator *allocator;
    KLOT__Log *log;
    KLOT__Info *info;
    KLOT__Discovery *discovery;
    KLOT__Server *server;
    // Embedded by value, and the handles opened on it keep pointers to it, so a device must stay
    // at the address it was allocated at.
    uv_loop_t loop;
    bool running;
    // Null while nothing is watched. phase0 begins a watch if the slot is empty, and stop empties
    // the slot under the mutex, so one caller alone gets to end it.
    KC__NetworkStatusWatch *watch;
    bool discovery_disabled;
    uv_async_t stop_async;
    // True from uv_async_init until the close callback has run, so phase0 does not initialise a
    // handle the loop still holds.
    bool stop_async_open;
    KLOT__OutputPlugin *output;
    KLOT__VolumePlugin *volume;
    KLOT__TransportPlugin *transport;
    KLOT__SourceSelectionPlugin *source_selection;
    // One entry for each distinct type text; repeated adds raise the entry's count instead of
    // adding a node.
    KC__List client_types; /* ClientType* */
    KLOT__ClientTypesCallback client_types_callback;
    void *client_types_user;
    pthread_mutex_t mutex;
};

namespace {

struct ClientType {
    char *type;
    // At least 1 while the entry is listed; the remove that brings it to 0 also frees the entry.
    int count;
};

// Carries the message into the callback walk and the status of the set back out, since the
// callback has one user pointer.
struct CopyInfo {
    KLOT__DiscoveryMessage *message;
    int status;
};

int copy_info(const char *key, const char *value, void *user)
{
    CopyInfo *c = static_cast<CopyInfo *>(user);
    c->status = KLOT__discovery_message_set(c->message, key, value);
    return c->status;
}

/* "service_id", "tcp_port" and every information pair. */
int fill_properties(KLOT__Device *d, KLOT__DiscoveryMessage *m)
{
    int port = 0;
    // The port comes from the running server, so the server must be started before anything is
    // announced or answered; phase0 keeps that order.
    int r = KLOT__server_get_bound_port(d->server, &port);
    if (r != 0) {
        KLOT__log_writef(d->log, 2, "[device] failed to get bound port: %s", KC__status_to_string(r));
        return r;
    }
    // Holds any int: -2147483648 takes 11 characters and the closing NUL makes 12.
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    if ((r = KLOT__discovery_message_set(m, "service_id", KLOT__DEVICE_SERVICE_ID)) != 0 ||
        (r = KLOT__discovery_message_set(m, "tcp_port", port_text)) != 0)
        return r;
    // Starts at 0, so a device without information pairs still succeeds with the two properties
    // set above.
    CopyInfo c{m, 0};
    KLOT__info_foreach(d->info, copy_info, &c);
    return c.status;
}

// Builds a fresh message for each announcement, so it carries the current port and information.
// The message is of the query type and is sent without a callback, so no answers are collected for
// it.
int announce(KLOT__Device *d)
{
    KLOT__DiscoveryMessage *m = nullptr;
    int r = KLOT__discovery_message_new(d->allocator, &m);
    if (r == 0)
        r = fill_properties(d, m);
    if (r == 0) {
        KC__String s;
        // The text is for the log alone; if the string can't be set up, the announcement still
        // goes out.
        if (KC__string_init(&s, d->allocator) == 0) {
            KLOT__discovery_message_append_to_string(m, &s);
            KLOT__log_writef(d->log, 4, "[device] announcing %s", s.text ? s.text : "");
            KC__string_destroy(&s);
        }
        // The packet is built inside this call and owned by the send operation, so the message can
        // be deleted below while datagrams are still on their way.
        r = KLOT__discovery_broadcast(d->discovery, m);
    }
    if (r != 0)
        KLOT__log_writef(d->log, 2, "[device] announce failed: %s", KC__status_to_string(r));
    KLOT__discovery_message_delete(m);
    return r;
}

// Called by discovery on the loop for each accepted query. The query belongs to the caller and is
// gone after the return, so the response takes its own copy of the address and transaction id.
void on_query(KLOT__Discovery *discovery, KLOT__DiscoveryMessage *query, void *user)
{
    KLOT__Device *d = static_cast<KLOT__Device *>(user);
    KC__Guid mine, theirs;
    if (KC__guid_init_string(&mine, KLOT__DEVICE_SERVICE_ID) != 0) {
        KLOT__log_writef(d->log, 0, "[device] I can't parse my own service guid");
        return;
    }
    const char *asked = KLOT__discovery_message_get(query, "service_id");
    // No service_id, one that does not parse, and one of another service are passed over in
    // silence. The ids are compared as parsed values, not as text.
    if (!asked || KC__guid_init_string(&theirs, asked) != 0 || !KC__guid_equals(&mine, &theirs))
        return;
    KLOT__DiscoveryMessage *response = nullptr;
    // Takes over the query's source as the address to answer and its transaction id, by which the
    // asker matches the answer.
    int r = KLOT__discovery_message_new_response(d->allocator, query, &response);
    if (r == 0)
        r = fill_properties(d, response);
    if (r == 0)
        r = KLOT__discovery_respond(discovery, response);
    if (r != 0)
        KLOT__log_writef(d->log, 2, "[device] failed to create discovery response: %s",
                         KC__status_to_string(r));
    // Also reached when creation failed; the pointer is null then, which the delete accepts. A
    // response being sent has its bytes copied already.
    KLOT__discovery_message_delete(response);
}

// Rebuilds discovery when the box's addresses change, because the sockets are opened for the
// interfaces found at start. The flag is read under the mutex, which is released before the
// restart.
void on_network_change(void *user)
{
    KLOT__Device *d = static_cast<KLOT__Device *>(user);
    pthread_mutex_lock(&d->mutex);
    bool running = d->running;
    pthread_mutex_unlock(&d->mutex);
    if (!running || d->discovery_disabled)
        return;
    KLOT__log_writef(d->log, 4, "Network Status Changed. Refreshing Discovery");
    // The stop has to come first: a start while discovery is running returns "already running" and
    // would keep the old sockets.
    KLOT__discovery_stop(d->discovery);
    int r = KLOT__discovery_start(d->discovery);
    if (r != 0)
        KLOT__log_writef(d->log, 2, "[device] discovery restart failed: %s", KC__status_to_string(r));
    // Other hosts may know the device by an address it no longer has, so it announces itself again
    // from the new sockets.
    announce(d);
}

// Runs on the loop thread after KLOT__device_stop has sent the async. Discovery and the server are
// stopped here rather than in the caller's thread because libuv handles may be touched only from
// their loop's thread.
void on_stop(uv_async_t *async)
{
    KLOT__Device *d = static_cast<KLOT__Device *>(async->data);
    if (!d->discovery_disabled) {
        KLOT__log_writef(d->log, 4, "[device] stopping discovery");
        KLOT__discovery_stop(d->discovery);
    }
    KLOT__log_writef(d->log, 4, "[device] stopping server");
    KLOT__server_stop(d->server);
    // An open async handle keeps uv_run from returning, so it is closed as the last step. The flag
    // falls in the close callback, not here, because the handle stays in libuv's hands until then;
    // after that a later phase0 can initialise it again.
    uv_close(reinterpret_cast<uv_handle_t *>(&d->stop_async), [](uv_handle_t *h) {
        KLOT__Device *dev = static_cast<KLOT__Device *>(h->data);
        dev->stop_async_open = false;
    });
    KLOT__log_writef(d->log, 4, "[device] stopping stop_close_cb");
}

// Takes no lock, so it is for deletion, when no other thread uses the device any more.
void free_client_types(KLOT__Device *d)
{
    while (d->client_types.count) {
        ClientType *t = static_cast<ClientType *>(KC__list_shift(&d->client_types));
        KC__allocator_free(d->allocator, t->type);
        KC__allocator_free(d->allocator, t);
    }
}

} // namespace

extern "C" {

// Builds the parts in the order they depend on each other: discovery and the server need the loop,
// and the query callback needs discovery. The first failure skips the remaining steps and leads to
// one cleanup.
int KLOT__device_new(const KC__Allocator *allocator, KLOT__Log *log, KLOT__Device **out)
{
    *out = nullptr;
    KLOT__static_init();
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    // The zeroed memory leaves pointers null, flags false and plugin slots empty, so the cleanup
    // below can tell what was not built.
    auto *d = static_cast<KLOT__Device *>(KC__allocator_alloc0(allocator, sizeof(KLOT__Device)));
    if (!d)
        return KC__STATUS_OUT_OF_MEMORY;
    d->allocator = allocator;
    d->log = log;
    if (uv_loop_init(&d->loop) != 0) {
        KC__allocator_free(allocator, d);
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    int r = KLOT__info_new(allocator, log, &d->info);
    if (r == 0)
        r = KLOT__discovery_new(allocator, log, &d->loop, &d->discovery);
    if (r == 0)
        r = KLOT__server_new(allocator, d, &d->loop, &d->server);
    if (r == 0)
        r = KLOT__discovery_add_message_callback(d->discovery, on_query, d);
    if (r != 0) {
        KLOT__server_delete(d->server);
        KLOT__discovery_delete(d->discovery);
        KLOT__info_delete(d->info);
        // Closed handles are released in their close callbacks, so the loop gets one turn before
        // it is closed and its memory freed.
        uv_run(&d->loop, UV_RUN_NOWAIT);
        uv_loop_close(&d->loop);
        KC__allocator_free(allocator, d);
        return r;
    }
    // Set up after the last step that can fail, so the error path above has neither list nor mutex
    // to destroy.
    KC__list_init(&d->client_types, allocator);
    pthread_mutex_init(&d->mutex, nullptr);
    *out = d;
    return 0;
}

// Blocks for the whole life of the run. A caller that must know the server is up before blocking
// calls the two phases itself.
int KLOT__device_run(KLOT__Device *d)
{
    int r = KLOT__device_run_phase0(d);
    if (r != 0)
        return r;
    return KLOT__device_run_phase1(d);
}

int KLOT__device_run_phase0(KLOT__Device *d)
{
    /* Before the doors bind: nothing of a host of an earlier run lives
     * on (a port taken, its user's processes counted). */
    if (!klot::scripts_in_process())
        klot::end_script_users();
    // Held through the whole start, so a stop from another thread waits and then finds the device
    // running. Nothing called from here on may take this mutex again, the plugin accessors
    // included.
    pthread_mutex_lock(&d->mutex);
    if (d->running) {
        pthread_mutex_unlock(&d->mutex);
        return KLOT__DEVICE_RUN_STATUS_ALREADY_RUNNING;
    }
    int r = KLOT__server_start(d->server);
    int port = 0;
    if (r == 0)
        r = KLOT__server_get_bound_port(d->server, &port);
    if (r != 0) {
        KLOT__server_stop(d->server);
        pthread_mutex_unlock(&d->mutex);
        return r;
    }
    // A start that failed in discovery leaves the async open, and the next attempt uses that
    // handle again.
    if (!d->stop_async_open) {
        uv_async_init(&d->loop, &d->stop_async, on_stop);
        d->stop_async.data = d;
        d->stop_async_open = true;
    }
    if (d->discovery_disabled) {
        d->running = true;
        pthread_mutex_unlock(&d->mutex);
        return 0;
    }
    r = KLOT__discovery_start(d->discovery);
    if (r != 0) {
        KLOT__server_stop(d->server);
        pthread_mutex_unlock(&d->mutex);
        return r;
    }
    r = announce(d);
    // Begun after discovery is up, since its callback restarts discovery. A watch left from an
    // earlier call is kept, not doubled.
    if (!d->watch)
        d->watch = KC__networkstatus_begin_watch(d->allocator, &d->loop, on_network_change, d);
    d->running = true;
    pthread_mutex_unlock(&d->mutex);
    return r;
}

// Returns when the loop has no active handle left, which on_stop brings about. A stop sent between
// the phases is not lost: the async stays pending until the loop runs.
int KLOT__device_run_phase1(KLOT__Device *d)
{
    int r = uv_run(&d->loop, UV_RUN_DEFAULT);
    if (r < 0) {
        KLOT__log_writef(d->log, 1, "[device] failed to start main uv loop: %d", r);
        return 1;
    }
    KLOT__log_writef(d->log, 4, "[device] run exited successfully");
    return 0;
}

// May be called from any thread and returns before the shutdown has happened. The caller must wait
// for phase1 to return before it deletes the device. A second stop finds the flag cleared and gets
// "not running".
int KLOT__device_stop(KLOT__Device *d)
{
    pthread_mutex_lock(&d->mutex);
    if (!d->running) {
        pthread_mutex_unlock(&d->mutex);
        return KLOT__DEVICE_STOP_STATUS_NOT_RUNNING;
    }
    d->running = false;
    KC__NetworkStatusWatch *watch = d->watch;
    d->watch = nullptr;
    pthread_mutex_unlock(&d->mutex);
    /* Outside the mutex: ending the watch waits for a refresh already
     * running on the loop, which reads the running flag. */
    KC__networkstatus_end_watch(watch);
    // uv_async_send is the one libuv call allowed from another thread, so the rest is left to
    // on_stop.
    uv_async_send(&d->stop_async);
    return 0;
}

// Needs a device whose run has returned. The loop is wound down first, then the parts that used it
// are deleted, and the struct that holds the loop goes last.
void KLOT__device_delete(KLOT__Device *d)
{
    if (!d)
        return;
    KLOT__log_writef(d->log, 4, "deleting device");
    // A start that failed in discovery leaves the async open without a stop; while it is open,
    // uv_loop_close returns UV_EBUSY.
    if (d->stop_async_open && !uv_is_closing(reinterpret_cast<uv_handle_t *>(&d->stop_async)))
        uv_close(reinterpret_cast<uv_handle_t *>(&d->stop_async), nullptr);
    if (d->watch) {
        KC__networkstatus_end_watch(d->watch);
        d->watch = nullptr;
    }
    /* Pending close callbacks run between attempts; a loop that stays busy
     * is given up after 50 of them. */
    for (int attempt = 0;; attempt++) {
        int r = uv_loop_close(&d->loop);
        if (r == 0)
            break;
        if (r != UV_EBUSY) {
            KLOT__log_writef(d->log, 1, "[device] failed to close uv loop: %s", uv_strerror(r));
            break;
        }
        if (attempt >= 50)
            break;
        uv_run(&d->loop, UV_RUN_NOWAIT);
        // With nothing alive after that turn the loop can be closed at once, without the log and
        // the sleep.
        if (uv_loop_alive(&d->loop) == 0 && uv_loop_close(&d->loop) == 0)
            break;
        KLOT__log_writef(d->log, 4, "[device] retrying uv_loop_close because of UV_EBUSY");
        uv_walk(
            &d->loop,
            [](uv_handle_t *h, void *arg) {
                KLOT__log_writef(static_cast<KLOT__Log *>(arg), 5, "[device]    live handle %p type=%d",
                                 static_cast<void *>(h), static_cast<int>(h->type));
            },
            d->log);
        // 10000 microseconds for each of the attempts 0 to 49, so a loop that stays busy holds up
        // deletion for about half a second.
        usleep(10000);
    }
    KLOT__info_delete(d->info);
    KLOT__discovery_delete(d->discovery);
    KLOT__log_writef(d->log, 4, "deleting server");
    KLOT__server_delete(d->server);
    free_client_types(d);
    pthread_mutex_destroy(&d->mutex);
    KC__allocator_free(d->allocator, d);
}

void KLOT__device_rebind(KLOT__Device *d)
{
    // The device itself is the user pointer, so it must stay alive until the posted function has
    // run.
    KLOT__server_post(
        d->server,
        [](KLOT__Server *server, void *user) {
            KLOT__Device *dev = static_cast<KLOT__Device *>(user);
            KLOT__log_writef(dev->log, 4, "self %p server %p", user, static_cast<void *>(server));
            KLOT__server_rebind(server);
        },
        d);
}

// Must be called before the run: phase0 reads the flag to decide whether to start discovery, and
// on_stop reads it again to decide whether to stop it, so both have to see the same value.
void KLOT__device_disable_discovery(KLOT__Device *d)
{
    d->discovery_disabled = true;
}

// The log, server, information and discovery pointers are set in KLOT__device_new and not changed
// afterwards, so these getters need no lock, unlike the plugin ones.
KLOT__Log *KLOT__device_get_log(KLOT__Device *d)
{
    return d->log;
}
KLOT__Server *KLOT__device_get_server(KLOT__Device *d)
{
    return d->server;
}
KLOT__Info *KLOT__device_get_info(KLOT__Device *d)
{
    return d->info;
}
KLOT__Discovery *KLOT__device_get_discovery(KLOT__Device *d)
{
    return d->discovery;
}

// The lock covers the pointer, not the plugin behind it: a plugin fetched before a set may still
// be in use after it, so its owner must keep it alive until its users are done.
#define PLUGIN_ACCESSORS(Name, Type, field)                                                        \
    void KLOT__device_set_##Name##_plugin(KLOT__Device *d, Type *plugin)                           \
    {                                                                                              \
        pthread_mutex_lock(&d->mutex);                                                             \
        d->field = plugin;                                                                         \
        pthread_mutex_unlock(&d->mutex);                                                           \
    }                                                                                              \
    Type *KLOT__device_get_##Name##_plugin(KLOT__Device *d)                                        \
    {                                                                                              \
        pthread_mutex_lock(&d->mutex);                                                             \
        Type *plugin = d->field;                                                                   \
        pthread_mutex_unlock(&d->mutex);                                                           \
        return plugin;                                                                             \
    }
PLUGIN_ACCESSORS(output, KLOT__OutputPlugin, output)
PLUGIN_ACCESSORS(volume, KLOT__VolumePlugin, volume)
PLUGIN_ACCESSORS(transport, KLOT__TransportPlugin, transport)
PLUGIN_ACCESSORS(source_selection, KLOT__SourceSelectionPlugin, source_selection)
#undef PLUGIN_ACCESSORS

int KLOT__device_set_client_types_callback(KLOT__Device *d, KLOT__ClientTypesCallback callback,
                                           void *user)
{
    // Both fields change under one lock, so a notification can't pair the new callback with the
    // old user pointer.
    pthread_mutex_lock(&d->mutex);
    d->client_types_callback = callback;
    d->client_types_user = user;
    pthread_mutex_unlock(&d->mutex);
    return 0;
}

// Counts the users of each type and reports the whole list when a type appears or disappears.
// Adding "x" twice calls back once, at count 1; the first remove lowers 2 to 1 in silence, and the
// second drops the entry and calls back without "x". Removing an unknown type does nothing.
void KLOT__device_notify_client_type(KLOT__Device *d, const char *type, bool added)
{
    if (!type)
        return;
    pthread_mutex_lock(&d->mutex);
    KC__ListNode *node = d->client_types.head;
    for (; node; node = node->next)
        if (strcmp(static_cast<ClientType *>(node->data)->type, type) == 0)
            break;
    bool changed = false;
    if (added) {
        if (node) {
            static_cast<ClientType *>(node->data)->count++;
        } else {
            ClientType *t = static_cast<ClientType *>(KC__allocator_alloc0(d->allocator, sizeof(ClientType)));
            char *copy = KC__allocator_strdup(d->allocator, type);
            // The entry is filled in after the push, which the mutex hides from other threads. If
            // either allocation or the push fails, both pieces are freed and the list is
            // unchanged.
            if (t && copy && KC__list_push(&d->client_types, t)) {
                t->type = copy;
                t->count = 1;
                changed = true;
            } else {
                KC__allocator_free(d->allocator, t);
                KC__allocator_free(d->allocator, copy);
            }
        }
    } else if (node) {
        ClientType *t = static_cast<ClientType *>(node->data);
        if (--t->count <= 0) {
            KC__list_remove(&d->client_types, node);
            KC__allocator_free(d->allocator, t->type);
            KC__allocator_free(d->allocator, t);
            changed = true;
        }
    }
    // Taken under the lock and used after it, so the callback runs without the mutex and may call
    // back into the device.
    KLOT__ClientTypesCallback callback = d->client_types_callback;
    void *user = d->client_types_user;
    if (!changed || !callback) {
        pthread_mutex_unlock(&d->mutex);
        return;
    }
    int count = static_cast<int>(d->client_types.count);
    // One slot more than needed: the zeroed memory leaves a null after the last text, and an empty
    // list still gets a valid array.
    const char **copies = static_cast<const char **>(
        KC__allocator_alloc0(d->allocator, sizeof(char *) * (static_cast<size_t>(count) + 1)));
    int made = 0;
    if (copies)
        for (KC__ListNode *n = d->client_types.head; n; n = n->next) {
            // Copies, because another thread may free an entry as soon as the mutex is released. A
            // failed copy is left out and the next one takes its place, so the array has no gaps
            // and made is its true length.
            char *c = KC__allocator_strdup(d->allocator, static_cast<ClientType *>(n->data)->type);
            if (c)
                copies[made++] = c;
        }
    pthread_mutex_unlock(&d->mutex);
    if (copies || count == 0)
        callback(user, made, copies);
    // The array and its texts live for the length of the callback; a callback that needs them
    // later must copy them.
    for (int i = 0; i < made; i++)
        KC__allocator_free(d->allocator, const_cast<char *>(copies[i]));
    KC__allocator_free(d->allocator, copies);
}

} // extern "C"
