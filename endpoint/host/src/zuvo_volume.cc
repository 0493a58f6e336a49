/*
 * zuvo_volume.cc - the maker's volume plugin: the core reads and sets the
 * player's volume and mute through it, and it tells the core of changes
 * made on the box.
 *
 * Decisions are taken under the plugin lock; the host's set_volume and
 * set_mute run after it is released (the player calls the invoke functions
 * back from them), then the state listeners.
 */
#include <math.h>
#include <pthread.h>
#include <string.h>

#include "klot_listeners.h"
#include "klot_log.h"
#include "klot_status.h"
#include "zuvo_plugins.h"

namespace {

// Keeps one copy of the player's volume and mute that both sides update: the core through the
// slots, the player through the invoke functions. Each update changes the fields under the mutex,
// takes a snapshot there, and hands that snapshot to the listeners after unlocking. An invoke call
// that brings nothing new returns early, which ends the echo when the host reports back a value
// the core has just set. As slots is the first member, a plugin pointer is also a pointer to this
// struct. The glue is borrowed and not freed here.
struct ZuvoVolume {
    KLOT__VolumePlugin slots; /* first */
    const KC__Allocator *allocator;
    KLOT__Log *log;
    pthread_mutex_t mutex;
    KLOT__VolumeStateListeners listeners;
    json_t *info;
    zuvo_yelto_glue *glue;
    double max, value;
    bool mute;
    bool enable;
};

ZuvoVolume *self(KLOT__VolumePlugin *plugin)
{
    return reinterpret_cast<ZuvoVolume *>(plugin);
}

/* Under the lock. */
KLOT__VolumeState state_locked(ZuvoVolume *v)
{
    KLOT__VolumeState s;
    memset(&s, 0, sizeof s);
    // Without glue the state stays all zeros, so its type is 0 instead of 1.
    if (v->glue) {
        s.type = 1;
        s.min = 0;
        s.max = v->max;
        s.value = v->value;
        s.mute = v->mute;
    }
    return s;
}

void notify(ZuvoVolume *v, const KLOT__VolumeState &s)
{
    KLOT__volume_state_listeners_invoke(&v->listeners, &s);
}

int get_info(KLOT__VolumePlugin *plugin, json_t **out)
{
    *out = json_incref(self(plugin)->info);
    return 0;
}

int add_state_listener(KLOT__VolumePlugin *plugin, KLOT__VolumeStateListener callback, void *user)
{
    return KLOT__volume_state_listeners_add(&self(plugin)->listeners, callback, user);
}

int remove_state_listener(KLOT__VolumePlugin *plugin, KLOT__VolumeStateListener callback,
                          void *user)
{
    return KLOT__volume_state_listeners_remove(&self(plugin)->listeners, callback, user);
}

// Copies the state under the lock, so value, maximum and mute belong to the same moment.
int get_state(KLOT__VolumePlugin *plugin, KLOT__VolumeState *out)
{
    ZuvoVolume *v = self(plugin);
    pthread_mutex_lock(&v->mutex);
    *out = state_locked(v);
    pthread_mutex_unlock(&v->mutex);
    return 0;
}

int set_volume(KLOT__VolumePlugin *plugin, double volume)
{
    ZuvoVolume *v = self(plugin);
    // Has to come before the clamping: a NaN compares false with both bounds and would be stored.
    // An infinity is refused as well, not clamped.
    if (!isfinite(volume))
        return KC__STATUS_INVALID_ARGUMENT;
    pthread_mutex_lock(&v->mutex);
    zuvo_yelto_glue *glue = v->glue;
    if (!glue) {
        pthread_mutex_unlock(&v->mutex);
        return KC__STATUS_NOT_SUPPORTED;
    }
    // Brings the volume into 0 to max: with a maximum of 60, 75 becomes 60 and -3 becomes 0.
    if (volume > v->max)
        volume = v->max;
    if (volume < 0)
        volume = 0;
    v->value = volume;
    // The glue holds whole steps, so the fraction is cut off: 30.6 is kept in value but stored
    // here as 30.
    glue->current_volume = int(volume);
    // The function pointer and the snapshot are taken under the lock for use after it. The
    // listeners thus get the value of this call even if another thread changes the volume in
    // between.
    void (*host)(double) = glue->set_volume;
    KLOT__VolumeState s = state_locked(v);
    pthread_mutex_unlock(&v->mutex);
    // A missing host function is no error here: the value is kept and the listeners are still
    // told.
    if (host)
        host(volume);
    notify(v, s);
    return 0;
}

int set_mute(KLOT__VolumePlugin *plugin, bool mute)
{
    ZuvoVolume *v = self(plugin);
    pthread_mutex_lock(&v->mutex);
    // An unchanged mute succeeds without reaching the host or the listeners.
    if (mute == v->mute) {
        pthread_mutex_unlock(&v->mutex);
        return 0;
    }
    v->mute = mute;
    void (*host)(int) = v->glue ? v->glue->set_mute : nullptr;
    if (!host) {
        pthread_mutex_unlock(&v->mutex);
        return KC__STATUS_NOT_SUPPORTED;
    }
    KLOT__VolumeState s = state_locked(v);
    pthread_mutex_unlock(&v->mutex);
    host(mute ? 1 : 0);
    notify(v, s);
    return 0;
}

} // namespace

extern "C" {

int KLOT__zuvo_volume_plugin_new(const KC__Allocator *allocator, KLOT__Device *device,
                                 json_t *volume_config, KLOT__VolumePlugin **out_plugin,
                                 zuvo_yelto_glue *glue)
{
    *out_plugin = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *v = static_cast<ZuvoVolume *>(KC__allocator_alloc0(allocator, sizeof(ZuvoVolume)));
    if (!v)
        return KC__STATUS_OUT_OF_MEMORY;
    json_t *config = volume_config ? json_incref(volume_config) : json_object();
    v->info = config ? json_pack("{s:o}", "config", config) : nullptr;
    // Nothing but the block is set up by hand so far, so neither the mutex nor the listeners need
    // teardown here.
    if (!v->info) {
        KC__allocator_free(allocator, v);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    v->allocator = allocator;
    v->log = device ? KLOT__device_get_log(device) : nullptr;
    pthread_mutex_init(&v->mutex, nullptr);
    KLOT__volume_state_listeners_init(&v->listeners, allocator);
    v->glue = glue;
    // Starts from the player's present settings, so the first get_state is right before any invoke
    // call. Without glue the zeroed block leaves them at 0 and unmuted.
    if (glue) {
        v->max = glue->max_volume;
        v->value = glue->current_volume;
        v->mute = glue->mute == 1;
    }
    v->slots.get_info = get_info;
    v->slots.add_state_listener = add_state_listener;
    v->slots.remove_state_listener = remove_state_listener;
    v->slots.get_state = get_state;
    v->slots.set_volume = set_volume;
    v->slots.set_mute = set_mute;
    *out_plugin = &v->slots;
    return 0;
}

// Takes no lock, so no slot or invoke call may be running or follow. The block goes last, as its
// own allocator field is needed to free it.
void KLOT__zuvo_volume_plugin_delete(KLOT__VolumePlugin *plugin)
{
    if (!plugin)
        return;
    ZuvoVolume *v = self(plugin);
    v->glue = nullptr;
    pthread_mutex_destroy(&v->mutex);
    json_decref(v->info);
    KLOT__volume_state_listeners_destroy(&v->listeners);
    KC__allocator_free(v->allocator, v);
}

// Takes the player's numbers as they come, without the clamping of set_volume. The plugin must not
// be null.
void KLOT__zuvo_volume_invoke(KLOT__VolumePlugin *plugin, int volume, int max_volume)
{
    ZuvoVolume *v = self(plugin);
    pthread_mutex_lock(&v->mutex);
    // Compares whole steps, as the player reports them. After set_volume(30.6) a report of 30
    // equals int(30.6) and stops here, so the stored fraction survives and the listeners are not
    // told twice.
    if (volume == int(v->value)) {
        pthread_mutex_unlock(&v->mutex);
        return;
    }
    v->value = volume;
    v->max = max_volume;
    KLOT__VolumeState s = state_locked(v);
    pthread_mutex_unlock(&v->mutex);
    notify(v, s);
}

void KLOT__zuvo_volume_invoke_mute(KLOT__VolumePlugin *plugin, bool mute)
{
    ZuvoVolume *v = self(plugin);
    pthread_mutex_lock(&v->mutex);
    // Catches the player's echo of set_mute, which has stored the new value before it calls the
    // host.
    if (mute == v->mute) {
        pthread_mutex_unlock(&v->mutex);
        return;
    }
    v->mute = mute;
    KLOT__VolumeState s = state_locked(v);
    pthread_mutex_unlock(&v->mutex);
    notify(v, s);
}

void KLOT__zuvo_volume_invoke_enable(KLOT__VolumePlugin *plugin, bool enable)
{
    ZuvoVolume *v = self(plugin);
    pthread_mutex_lock(&v->mutex);
    // The flag starts false in the zeroed block, so a first call with false does nothing and a
    // first call with true notifies.
    if (enable == v->enable) {
        pthread_mutex_unlock(&v->mutex);
        return;
    }
    v->enable = enable;
    KLOT__VolumeState s = state_locked(v);
    pthread_mutex_unlock(&v->mutex);
    notify(v, s);
}

} // extern "C"
