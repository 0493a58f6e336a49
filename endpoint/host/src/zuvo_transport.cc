/*
 * zuvo_transport.cc - the maker's transport plugin: the core's now-playing
 * status and artwork go to the player daemon, the player's transport
 * buttons go to the core as control events.
 */
#include <pthread.h>

#include "klot_listeners.h"
#include "klot_log.h"
#include "klot_status.h"
#include "zuvo_plugins.h"

namespace {

// Passes playback status and artwork from the core to the player's glue functions, and turns the
// player's button presses into JSON events for the core's listeners. The struct begins with the
// slot table, so the plugin pointer handed out is also the address of the whole object, and the
// slot functions get back to it by a cast. Status and artwork call the glue under the mutex;
// button events do not take that mutex, so raising one from inside an update does not block on it.
// The glue is borrowed, while the info object and the listeners live and die with the plugin.
struct ZuvoTransport {
    KLOT__TransportPlugin slots; /* first */
    const KC__Allocator *allocator;
    KLOT__Log *log;
    pthread_mutex_t mutex;
    KLOT__TransportControlListeners listeners;
    json_t *info;
    zuvo_yelto_glue *glue;
};

ZuvoTransport *self(KLOT__TransportPlugin *plugin)
{
    // Valid only while slots is the first member, because the two addresses are then equal.
    return reinterpret_cast<ZuvoTransport *>(plugin);
}

// Hands out a new reference that the caller has to drop. The info object is set at creation and
// not replaced afterwards, so no lock is taken.
int get_info(KLOT__TransportPlugin *plugin, json_t **out)
{
    *out = json_incref(self(plugin)->info);
    return 0;
}

int add_control_listener(KLOT__TransportPlugin *plugin, KLOT__TransportControlListener callback,
                         void *user)
{
    return KLOT__transport_control_listeners_add(&self(plugin)->listeners, callback, user);
}

int remove_control_listener(KLOT__TransportPlugin *plugin,
                            KLOT__TransportControlListener callback, void *user)
{
    return KLOT__transport_control_listeners_remove(&self(plugin)->listeners, callback, user);
}

int int_of(json_t *object, const char *key)
{
    json_t *v = json_object_get(object, key);
    if (!json_is_number(v))
        return 0;
    double d = json_number_value(v);
    // Converting a double outside the int range is undefined, so the range is tested first:
    // 44100.0 gives 44100, 3000000000 gives 0, and a NaN fails the comparisons and gives 0 too.
    return d >= -2147483648.0 && d <= 2147483647.0 ? int(d) : 0;
}

double number_of(json_t *object, const char *key)
{
    json_t *v = json_object_get(object, key);
    return json_is_number(v) ? json_number_value(v) : 0.0;
}

// Splits one status object into play mode, permission flags and now-playing data. A part whose
// keys are absent is skipped, so a partial status leaves the rest as it was. Without glue the
// status is accepted and dropped.
int update_status(KLOT__TransportPlugin *plugin, json_t *status)
{
    ZuvoTransport *t = self(plugin);
    if (!json_is_object(status))
        return KC__STATUS_INVALID_ARGUMENT;
    // Held across the glue calls below, so a glue function must not call update_status or
    // update_artwork of this plugin: the mutex is not recursive.
    pthread_mutex_lock(&t->mutex);
    zuvo_yelto_glue *glue = t->glue;
    json_t *loop = json_object_get(status, "loop"), *shuffle = json_object_get(status, "shuffle");
    // The play mode goes out only when both keys are present; a loop value that is not a string
    // arrives as null.
    if (loop && shuffle && glue && glue->update_play_mode)
        glue->update_play_mode(json_string_value(loop), json_is_true(shuffle) ? 1 : 0);
    if (glue) {
        struct {
            const char *key;
            int *flag;
        } flags[] = {{"is_previous_allowed", &glue->previous_allowed},
                     {"is_next_allowed", &glue->next_allowed},
                     {"is_seek_allowed", &glue->seek_allowed}};
        // An absent key keeps the flag's last value; a present one stores 1 for JSON true and 0
        // for anything else. The relaxed store keeps each flag whole but orders no other data.
        for (auto &f : flags) {
            json_t *v = json_object_get(status, f.key);
            if (v)
                __atomic_store_n(f.flag, json_is_true(v) ? 1 : 0, __ATOMIC_RELAXED);
        }
    }
    json_t *now = json_object_get(status, "now_playing");
    // A now_playing of JSON null is still a non-null pointer, so it passes this test and reaches
    // the glue as null strings with length 0.
    if (now && glue && glue->update_now_playing) {
        json_t *format = json_object_get(status, "stream_format");
        // The strings belong to the status object, so the glue has to copy whatever it keeps after
        // the call.
        glue->update_now_playing(json_string_value(json_object_get(now, "title")),
                                 json_string_value(json_object_get(now, "artist")),
                                 json_string_value(json_object_get(now, "album")),
                                 int_of(format, "sample_rate"), int_of(format, "bits_per_sample"),
                                 int_of(format, "channels"), number_of(now, "length"),
                                 number_of(status, "seek"),
                                 json_string_value(json_object_get(status, "state")), "YELTO");
    }
    pthread_mutex_unlock(&t->mutex);
    return 0;
}

int update_artwork(KLOT__TransportPlugin *plugin, const char *mime_type, const void *data,
                   int length)
{
    ZuvoTransport *t = self(plugin);
    pthread_mutex_lock(&t->mutex);
    // The glue takes the data before the MIME type, the reverse of this slot's order. Null data
    // goes with length 0, whatever length came in.
    if (t->glue && t->glue->update_artwork)
        t->glue->update_artwork(data, mime_type, data ? length : 0);
    pthread_mutex_unlock(&t->mutex);
    return 0;
}

void invoke(KLOT__TransportPlugin *plugin, json_t *event)
{
    // Consumes the caller's reference on this path as on the other. A failed json_pack arrives
    // here as a null event and is dropped, which json_decref allows.
    if (!plugin || !event) {
        json_decref(event);
        return;
    }
    KLOT__transport_control_listeners_invoke(&self(plugin)->listeners, event);
    json_decref(event);
}

void button(KLOT__TransportPlugin *plugin, const char *name)
{
    invoke(plugin, json_pack("{s:s}", "button", name));
}

} // namespace

extern "C" {

int KLOT__zuvo_transport_plugin_new(const KC__Allocator *allocator, KLOT__Device *device,
                                    json_t *transport_config, KLOT__TransportPlugin **out_plugin,
                                    zuvo_yelto_glue *glue)
{
    *out_plugin = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *t = static_cast<ZuvoTransport *>(KC__allocator_alloc0(allocator, sizeof(ZuvoTransport)));
    if (!t)
        return KC__STATUS_OUT_OF_MEMORY;
    // The "o" format takes over the reference it is given, so the caller's config gets an extra
    // one first and the caller keeps its own.
    json_t *config = transport_config ? json_incref(transport_config) : json_object();
    t->info = config ? json_pack("{s:o}", "config", config) : nullptr;
    // The mutex and the listeners are not set up yet, so this path has no teardown for them.
    if (!t->info) {
        KC__allocator_free(allocator, t);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    t->allocator = allocator;
    t->log = device ? KLOT__device_get_log(device) : nullptr;
    pthread_mutex_init(&t->mutex, nullptr);
    KLOT__transport_control_listeners_init(&t->listeners, allocator);
    t->glue = glue;
    t->slots.get_info = get_info;
    t->slots.add_control_listener = add_control_listener;
    t->slots.remove_control_listener = remove_control_listener;
    t->slots.update_status = update_status;
    t->slots.update_artwork = update_artwork;
    KLOT__log_writef(t->log, KLOT__LOG_LEVEL_TRACE, "[transport/zuvo] initialized");
    *out_plugin = &t->slots;
    return 0;
}

// Takes no lock, so the caller must make sure that no slot or button call is running or still to
// come.
void KLOT__zuvo_transport_plugin_delete(KLOT__TransportPlugin *plugin)
{
    if (!plugin)
        return;
    ZuvoTransport *t = self(plugin);
    t->glue = nullptr;
    pthread_mutex_destroy(&t->mutex);
    json_decref(t->info);
    KLOT__transport_control_listeners_destroy(&t->listeners);
    KC__allocator_free(t->allocator, t);
}

void KLOT__transport_invoke_playpause(KLOT__TransportPlugin *plugin)
{
    button(plugin, "playpause");
}

void KLOT__transport_invoke_pause(KLOT__TransportPlugin *plugin)
{
    button(plugin, "pause");
}

void KLOT__transport_invoke_next(KLOT__TransportPlugin *plugin)
{
    button(plugin, "next");
}

void KLOT__transport_invoke_previous(KLOT__TransportPlugin *plugin)
{
    button(plugin, "previous");
}

void KLOT__transport_invoke_shuffle(KLOT__TransportPlugin *plugin)
{
    button(plugin, "toggleshuffle");
}

void KLOT__transport_invoke_loop(KLOT__TransportPlugin *plugin)
{
    button(plugin, "toggleloop");
}

void KLOT__transport_invoke_seek(KLOT__TransportPlugin *plugin, int seconds)
{
    // A seek to 90 seconds becomes {"seek": {"mode": "absolute", "seconds": 90}}.
    invoke(plugin, json_pack("{s:{s:s,s:i}}", "seek", "mode", "absolute", "seconds", seconds));
}

} // extern "C"
