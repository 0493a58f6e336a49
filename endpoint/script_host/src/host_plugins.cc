/*
 * host_plugins.cc - the host's stand-ins for the daemon's plugins: calls
 * as request frames answered by reply frames, the daemon's callbacks as
 * events delivered on a thread of this file, and the audio of the streams
 * handed to the output's start carried as audio frames.
 */
#include "host_plugins.h"

#include <jansson.h>
#include <pthread.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "klot_host_channel.h"
#include "klot_info.h"
#include "klot_listeners.h"
#include "klot_plugin_slots.h"
#include "klot_status.h"
#include "klot_stream.h"
#include "klot_stream_internal.h"

namespace host_plugins {

using namespace klot::host;

namespace {

// read_device fills g_mask and g_info, install sets g_send, and both run before the event thread
// starts. Nothing here writes them later, so they are read without a lock.
SendFrame g_send = nullptr;
uint64_t g_mask = 0;
json_t *g_info = nullptr;

// Tests one bit of the mask: with a mask of binary 101, bits 0 and 2 are present and bit 1 is not.
bool has(int bit)
{
    return (g_mask >> bit) & 1;
}

/* ---- calls ---- */

struct Waiting {
    // Lives on the stack of the thread inside call(); take_reply writes to it through the pointer
    // in g_waiting, under g_calls_mutex.
    bool done = false;
    int status = 0;
    std::string out;
};

// Guards g_waiting, g_next_call, g_gone and the fields of each Waiting that is in the map.
std::mutex g_calls_mutex;
std::condition_variable g_calls_changed;
std::map<int32_t, Waiting *> g_waiting;
int32_t g_next_call = 1;
bool g_gone = false;

/* Sends the call and waits for its reply; KC__STATUS_CANCELED once the
 * channel has ended. */
int call(int32_t slot, const std::string &args, std::string *out = nullptr)
{
    Waiting w;
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(g_calls_mutex);
        if (g_gone)
            return KC__STATUS_CANCELED;
        id = g_next_call++;
        if (g_next_call <= 0)
            g_next_call = 1;
        // Registered before the frame is sent, so that a reply arriving at once finds its waiter.
        g_waiting[id] = &w;
    }
    // Sent with the lock released, so that replies to other calls can be taken while this frame
    // goes out.
    g_send(k_call, id, slot, args.data(), args.size());
    std::unique_lock<std::mutex> lock(g_calls_mutex);
    // One condition serves all callers, so each checks its own done flag after a wake-up and
    // sleeps again if the reply was another's.
    g_calls_changed.wait(lock, [&] { return w.done || g_gone; });
    // The entry must go while the lock is held and before w leaves the stack, or a late reply
    // would be written through a dangling pointer.
    g_waiting.erase(id);
    // Tests done rather than g_gone: a reply that came in before the channel ended still counts.
    if (!w.done)
        return KC__STATUS_CANCELED;
    if (out)
        *out = std::move(w.out);
    return w.status;
}

// Returns a new reference that the caller must release, or null when the value is absent, over the
// size bound or not valid JSON. JSON_DECODE_ANY also admits a bare string, number or true/false at
// the top level.
json_t *json_from(Unpacker &in)
{
    bool present = false;
    std::string text = in.bytes(k_max_json, &present);
    if (!in.ok || !present)
        return nullptr;
    return json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr);
}

// Null, or a value that cannot be dumped, gives an empty string. The buffer from json_dumps
// belongs to this function, hence the free.
std::string text_of(json_t *value)
{
    if (!value)
        return {};
    char *t = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = t ? t : "";
    free(t);
    return s;
}

// A null value travels as the number -1 in place of the text, which keeps "no value" apart from an
// empty one. The value is borrowed: no reference is taken or released.
Packer &json_arg(Packer &p, json_t *value)
{
    if (!value)
        return p.i32(-1);
    std::string t = text_of(value);
    return p.bytes(t.data(), t.size());
}

// On success the caller owns the reference in *out. It stays null when the call fails or when the
// reply holds no readable JSON.
int info_call(int32_t slot, json_t **out)
{
    *out = nullptr;
    std::string reply;
    int status = call(slot, {}, &reply);
    if (status == 0) {
        Unpacker in(reply.data(), reply.size());
        *out = json_from(in);
    }
    return status;
}

/* ---- events, on a thread of their own ---- */

struct EventItem {
    // The payload is a copy of its own, since the reader thread reuses its buffer for the next
    // frame.
    int32_t event;
    std::string payload;
};

/* The event thread waits for the life of the process, so its condition
 * is never destroyed (destroyed at exit under a waiter, it blocks the
 * exit of a process that returns from main). */
std::mutex g_events_mutex;
std::condition_variable &g_events_changed = *new std::condition_variable;
std::deque<EventItem> g_events;
bool g_delivering = false; /* (g_events_mutex) an event is being delivered */
bool g_events_ended = false; /* (g_events_mutex) the end has taken what is left */
std::condition_variable &g_events_delivered = *new std::condition_variable;

// One setup's callbacks, kept under the id sent to the daemon. The entry goes when the setup fails
// or when the output is lost, whichever comes.
struct SetupCallbacks {
    KLOT__OutputSetupCallback setup;
    void *setup_user;
    KLOT__OutputLostCallback lost;
    void *lost_user;
};
struct RequestCallback {
    KLOT__SourceSelectionRequestCallback cb;
    void *user;
};

// Guards both maps and both id counters. It is released before a callback runs, because a callback
// may start another setup or request, which takes it again.
std::mutex g_maps_mutex;
std::map<int64_t, SetupCallbacks> g_setups;
std::map<int64_t, RequestCallback> g_requests;
int64_t g_next_setup = 1;
int64_t g_next_request = 1;

KLOT__OutputMessageListeners g_output_listeners;
KLOT__VolumeStateListeners g_volume_listeners;
KLOT__TransportControlListeners g_transport_listeners;
/* The source selection's listeners take a pointer to the state. */
struct SourceListener {
    KLOT__SourceSelectionStateCallback cb;
    void *user;
};
std::mutex g_source_mutex;
std::deque<SourceListener> g_source_listeners;

// Unpacks one event and calls whoever is registered for it, with none of this namespace's map or
// source locks held. The fields must be read in the order the daemon packed them; an unknown event
// is ignored.
void deliver(const EventItem &e)
{
    Unpacker in(e.payload.data(), e.payload.size());
    switch (e.event) {
    case e_setup_result: {
        int64_t id = in.i64();
        int status = in.i32();
        int token = in.i32();
        SetupCallbacks cb{};
        {
            std::lock_guard<std::mutex> lock(g_maps_mutex);
            auto it = g_setups.find(id);
            if (!in.ok || it == g_setups.end())
                return;
            cb = it->second;
            // After a success the entry stays, because the loss callback may still be needed.
            // Setup 1 with status 0 keeps its entry until e_output_lost names 1; with any other
            // status it is dropped here.
            if (status != 0)
                g_setups.erase(it);
        }
        cb.setup(cb.setup_user, status, token);
        break;
    }
    case e_output_lost: {
        int64_t id = in.i64();
        json_t *reason = json_from(in);
        SetupCallbacks cb{};
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(g_maps_mutex);
            auto it = g_setups.find(id);
            if (it != g_setups.end()) {
                cb = it->second;
                // Erased before the callback runs, so a second loss event with the same id finds
                // nothing and the callback is not repeated.
                g_setups.erase(it);
                found = true;
            }
        }
        if (found && cb.lost)
            cb.lost(cb.lost_user, reason);
        // json_decref accepts null, so a loss without a reason needs no test. The callback has
        // borrowed the reason and must take its own reference to keep it.
        json_decref(reason);
        break;
    }
    case e_output_message: {
        json_t *m = json_from(in);
        if (m)
            KLOT__output_message_listeners_invoke(&g_output_listeners, m);
        json_decref(m);
        break;
    }
    case e_volume_state: {
        // The state crosses the channel as the raw bytes of the struct, so both ends must agree on
        // its layout.
        KLOT__VolumeState state;
        if (in.raw(&state, sizeof state))
            KLOT__volume_state_listeners_invoke(&g_volume_listeners, &state);
        break;
    }
    case e_transport_control: {
        json_t *m = json_from(in);
        if (m)
            KLOT__transport_control_listeners_invoke(&g_transport_listeners, m);
        json_decref(m);
        break;
    }
    case e_source_state: {
        int state = in.i32();
        if (!in.ok)
            return;
        std::deque<SourceListener> listeners;
        {
            std::lock_guard<std::mutex> lock(g_source_mutex);
            // Works on a copy, so that a listener can add or remove listeners without deadlocking
            // on g_source_mutex or upsetting the loop. Such changes count from the next event.
            listeners = g_source_listeners;
        }
        for (auto &l : listeners)
            l.cb(l.user, &state);
        break;
    }
    case e_request_result: {
        int64_t id = in.i64();
        int status = in.i32();
        json_t *result = json_from(in);
        RequestCallback cb{};
        {
            std::lock_guard<std::mutex> lock(g_maps_mutex);
            auto it = g_requests.find(id);
            if (it != g_requests.end()) {
                cb = it->second;
                g_requests.erase(it);
            }
        }
        // Stays null when the id is unknown, so a result for a request already answered or
        // withdrawn is passed over.
        if (cb.cb)
            cb.cb(cb.user, status, result);
        json_decref(result);
        break;
    }
    default:
        break;
    }
}

// Delivery has a thread of its own because a callback may call a plugin, and call() waits for a
// reply that the channel's reader thread must be free to take.
void event_loop()
{
    for (;;) {
        EventItem e;
        {
            std::unique_lock<std::mutex> lock(g_events_mutex);
            // Once g_events_ended is set the predicate stays false, so this thread takes no
            // further event and what is queued is left to deliver_events_taken.
            g_events_changed.wait(lock, [] { return !g_events.empty() && !g_events_ended; });
            e = std::move(g_events.front());
            g_events.pop_front();
            // Set under the same lock as the pop. Otherwise deliver_events_taken could find the
            // item gone from the queue with nobody delivering it, and overtake it.
            g_delivering = true;
        }
        deliver(e);
        std::lock_guard<std::mutex> lock(g_events_mutex);
        g_delivering = false;
        g_events_delivered.notify_all();
    }
}

/* ---- streams: the audio goes where the output reads it ---- */

std::mutex g_streams_mutex;
std::map<KLOT__Stream *, int32_t> g_stream_ids;
std::map<int32_t, KLOT__StreamFormat> g_stream_formats;
int32_t g_next_stream = 1;

// Called by the stream for what happens to its audio: a clear, its end, or a block of samples. The
// user pointer is not an address but the stream's id, put there by stream_id.
void tap(void *user, int op, int64_t position, double a, double b, const void *data,
         int32_t samples)
{
    int32_t id = static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
    if (op == klot::k_tap_clear) {
        g_send(k_audio, id, a_clear, nullptr, 0);
        return;
    }
    if (op == klot::k_tap_gone) {
        {
            std::lock_guard<std::mutex> lock(g_streams_mutex);
            // The map is keyed by stream and the tap knows just the id, so the entry is searched
            // for by value.
            for (auto it = g_stream_ids.begin(); it != g_stream_ids.end(); ++it)
                if (it->second == id) {
                    g_stream_ids.erase(it);
                    break;
                }
            g_stream_formats.erase(id);
        }
        g_send(k_audio, id, a_close, nullptr, 0);
        return;
    }
    KLOT__StreamFormat f;
    {
        // The format is copied so that the lock is not held while the frames are sent.
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        f = g_stream_formats[id];
    }
    // Pieces are counted in groups of eight samples, which fill whole bytes at any bit width. If
    // eight samples took 32 bytes and a piece could hold 100, then 100 / 32 = 3 groups, so 24
    // samples a piece. A limit smaller than one group still gives pieces of eight.
    int64_t per8 = KLOT__stream_format_compute_buffer_size(&f, 8);
    int64_t piece = per8 > 0 ? (k_audio_piece / per8) * 8 : samples;
    if (piece <= 0)
        piece = 8;
    const char *p = static_cast<const char *>(data);
    for (int64_t done = 0; done < samples;) {
        // The last piece takes what is left: 60 samples in pieces of 24 go out as 24, 24 and 12,
        // at position +0, +24 and +48. The values a and b are repeated unchanged in each.
        int32_t n = static_cast<int32_t>(samples - done < piece ? samples - done : piece);
        int64_t bytes = KLOT__stream_format_compute_buffer_size(&f, n);
        Packer head;
        head.i64(position + done).f64(a).f64(b).i32(n).raw(p, size_t(bytes));
        g_send(k_audio, id, a_write, head.out.data(), head.out.size());
        p += bytes;
        done += n;
    }
}

/* The daemon's id of the stream: opened there and tapped here the first
 * time; 0 when the daemon refused it (then *status says why). */
int32_t stream_id(KLOT__Stream *stream, int *status)
{
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        auto it = g_stream_ids.find(stream);
        if (it != g_stream_ids.end())
            return it->second;
    }
    const KLOT__StreamFormat *f = KLOT__stream_format(stream);
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        id = g_next_stream++;
        if (g_next_stream <= 0)
            g_next_stream = 1;
    }
    // The lock is not held across this call. The reader thread takes it in take_figures, and if it
    // were blocked there it could never reach the reply awaited here.
    Packer p;
    p.i32(id).raw(f, sizeof *f).i64(KLOT__stream_get_sample_capacity(stream));
    *status = call(c_stream_open, p.out);
    if (*status != 0)
        return 0;
    {
        // Both maps are filled before the tap is set, since the tap looks up the format by id as
        // soon as the first block arrives.
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        g_stream_ids[stream] = id;
        g_stream_formats[id] = *f;
    }
    klot::stream_set_tap(stream, tap, reinterpret_cast<void *>(static_cast<intptr_t>(id)));
    return id;
}

/* ---- the output ---- */

int output_get_info(KLOT__OutputPlugin *, json_t **out)
{
    return info_call(c_output_get_info, out);
}

int output_get_supported_formats(KLOT__OutputPlugin *, const KC__Allocator *allocator, int *count,
                                 KLOT__StreamFormat **formats)
{
    *count = 0;
    *formats = nullptr;
    // Count and array are cleared above, so a caller sees 0 and null on every failure below.
    std::string reply;
    int status = call(c_output_formats, {}, &reply);
    if (status != 0)
        return status;
    Unpacker in(reply.data(), reply.size());
    int32_t n = in.i32();
    // The count must account for exactly the bytes that remain: 3 formats need 3 times the
    // struct's size, no more and no less. This bounds the allocation and the copy that follow.
    if (!in.ok || n < 0 || size_t(n) * sizeof(KLOT__StreamFormat) != in.left)
        return KC__STATUS_UNEXPECTED_ERROR;
    // Room for at least one format is asked for, so that an empty list does not become a zero-size
    // allocation. The array comes from the caller's allocator, or the default one.
    auto *f = static_cast<KLOT__StreamFormat *>(
        KC__allocator_alloc(KC__ALLOCATOR_OR_DEFAULT(allocator), sizeof(KLOT__StreamFormat) * size_t(n ? n : 1)));
    if (!f)
        return KC__STATUS_OUT_OF_MEMORY;
    in.raw(f, sizeof(KLOT__StreamFormat) * size_t(n));
    *count = n;
    *formats = f;
    return 0;
}

int output_setup(KLOT__OutputPlugin *, const KLOT__StreamFormat *format,
                 KLOT__OutputSetupCallback setup_cb, void *setup_user,
                 KLOT__OutputLostCallback lost_cb, void *lost_user)
{
    int64_t id;
    {
        // Recorded before the call, because the result event can be delivered before this thread
        // has woken for the reply.
        std::lock_guard<std::mutex> lock(g_maps_mutex);
        id = g_next_setup++;
        g_setups[id] = {setup_cb, setup_user, lost_cb, lost_user};
    }
    int status = call(c_output_setup, Packer().i64(id).raw(format, sizeof *format).out);
    // A refused call leaves no entry behind; the caller learns of the failure from the returned
    // status and not from setup_cb.
    if (status != 0) {
        std::lock_guard<std::mutex> lock(g_maps_mutex);
        g_setups.erase(id);
    }
    return status;
}

// For slots that take just a token. When value is given it is written even on failure, as 0 if the
// reply holds no complete number.
int token_call(int32_t slot, int token, int64_t *value = nullptr)
{
    std::string reply;
    int status = call(slot, Packer().i32(token).out, &reply);
    if (value) {
        Unpacker in(reply.data(), reply.size());
        int64_t v = in.i64();
        *value = in.ok ? v : 0;
    }
    return status;
}

int output_teardown(KLOT__OutputPlugin *, int token)
{
    return token_call(c_output_teardown, token);
}

int output_start(KLOT__OutputPlugin *, int token, int64_t local_time, int64_t stream_sample,
                 KLOT__Stream *stream)
{
    if (!stream)
        return KC__STATUS_INVALID_ARGUMENT;
    int status = 0;
    // A stream pointer means nothing in the daemon's process, so the stream is opened there first
    // and its id is sent instead. Starting the same stream again reuses that id.
    int32_t id = stream_id(stream, &status);
    if (!id)
        return status;
    return call(c_output_start, Packer().i32(token).i64(local_time).i64(stream_sample).i32(id).out);
}

int output_get_local_time(KLOT__OutputPlugin *, int token, int64_t *out)
{
    return token_call(c_output_local_time, token, out);
}

int output_get_output_delay(KLOT__OutputPlugin *, int token, int64_t *out)
{
    return token_call(c_output_delay, token, out);
}

int output_set_remote_time(KLOT__OutputPlugin *, int token, int64_t remote_time, bool reset)
{
    return call(c_output_remote_time, Packer().i32(token).i64(remote_time).i32(reset ? 1 : 0).out);
}

int output_stop(KLOT__OutputPlugin *, int token)
{
    return token_call(c_output_stop, token);
}

int output_force_teardown(KLOT__OutputPlugin *, json_t *reason)
{
    // json_arg takes its packer by non-const reference, which a temporary cannot bind to, hence
    // the named one.
    Packer p;
    return call(c_output_force_teardown, json_arg(p, reason).out);
}

int output_set_value(KLOT__OutputPlugin *, int value)
{
    return call(c_output_set_value, Packer().i32(value).out);
}

int output_send_message(KLOT__OutputPlugin *, json_t *message)
{
    Packer p;
    return call(c_output_send_message, json_arg(p, message).out);
}

/* The daemon is asked once for a listener of the kind; events then reach
 * every listener registered here. */
std::mutex g_listen_mutex;
// Indexed by kind: 0 output messages, 1 volume state, 2 transport control, 3 source state. Guarded
// by g_listen_mutex.
bool g_listening[4];

int listen_once(int which, int32_t slot)
{
    {
        std::lock_guard<std::mutex> lock(g_listen_mutex);
        if (g_listening[which])
            return 0;
    }
    int status = call(slot, {});
    // Marked after success alone, so that a refused or canceled request is tried again by the next
    // listener added.
    if (status == 0) {
        std::lock_guard<std::mutex> lock(g_listen_mutex);
        g_listening[which] = true;
    }
    return status;
}

int output_add_message_listener(KLOT__OutputPlugin *, KLOT__OutputMessageListener cb, void *user)
{
    // The listener goes in before the daemon is asked, so that the first event to follow finds it.
    int status = KLOT__output_message_listeners_add(&g_output_listeners, cb, user);
    return status ? status : listen_once(0, c_output_listen);
}

int output_remove_message_listener(KLOT__OutputPlugin *, KLOT__OutputMessageListener cb, void *user)
{
    // Removal is local. The daemon is not told and g_listening stays set, so a listener added
    // later needs no new request.
    return KLOT__output_message_listeners_remove(&g_output_listeners, cb, user);
}

/* ---- the volume ---- */

int volume_get_info(KLOT__VolumePlugin *, json_t **out)
{
    return info_call(c_volume_get_info, out);
}

int volume_add_state_listener(KLOT__VolumePlugin *, KLOT__VolumeStateListener cb, void *user)
{
    int status = KLOT__volume_state_listeners_add(&g_volume_listeners, cb, user);
    return status ? status : listen_once(1, c_volume_listen);
}

int volume_remove_state_listener(KLOT__VolumePlugin *, KLOT__VolumeStateListener cb, void *user)
{
    return KLOT__volume_state_listeners_remove(&g_volume_listeners, cb, user);
}

int volume_get_state(KLOT__VolumePlugin *, KLOT__VolumeState *out)
{
    std::string reply;
    int status = call(c_volume_get_state, {}, &reply);
    if (status == 0) {
        Unpacker in(reply.data(), reply.size());
        // A reply too short for the struct is an error even though the call itself succeeded.
        if (!in.raw(out, sizeof *out))
            return KC__STATUS_UNEXPECTED_ERROR;
    }
    return status;
}

int volume_set_volume(KLOT__VolumePlugin *, double volume)
{
    return call(c_volume_set, Packer().f64(volume).out);
}

int volume_increment_volume(KLOT__VolumePlugin *, int down)
{
    return call(c_volume_increment, Packer().i32(down ? 1 : 0).out);
}

int volume_set_mute(KLOT__VolumePlugin *, bool mute)
{
    return call(c_volume_set_mute, Packer().i32(mute ? 1 : 0).out);
}

int volume_toggle_mute(KLOT__VolumePlugin *)
{
    return call(c_volume_toggle_mute, {});
}

/* ---- the transport ---- */

int transport_get_info(KLOT__TransportPlugin *, json_t **out)
{
    return info_call(c_transport_get_info, out);
}

int transport_add_control_listener(KLOT__TransportPlugin *, KLOT__TransportControlListener cb, void *user)
{
    int status = KLOT__transport_control_listeners_add(&g_transport_listeners, cb, user);
    return status ? status : listen_once(2, c_transport_listen);
}

int transport_remove_control_listener(KLOT__TransportPlugin *, KLOT__TransportControlListener cb,
                                      void *user)
{
    return KLOT__transport_control_listeners_remove(&g_transport_listeners, cb, user);
}

int transport_update_status(KLOT__TransportPlugin *, json_t *status)
{
    Packer p;
    return call(c_transport_status, json_arg(p, status).out);
}

int transport_update_artwork(KLOT__TransportPlugin *, const char *mime, const void *data, int length)
{
    // Checked before anything is packed or sent, so an oversized picture or type fails here
    // without involving the daemon.
    if (length < 0 || uint32_t(length) > k_max_artwork || (mime && strlen(mime) > k_max_mime))
        return KC__STATUS_INVALID_ARGUMENT;
    Packer p;
    p.text(mime);
    // Null data goes as -1, whatever the length says, while a non-null pointer with length 0 goes
    // as an empty byte string.
    if (data)
        p.bytes(data, size_t(length));
    else
        p.i32(-1);
    return call(c_transport_artwork, p.out);
}

/* ---- the source selection ---- */

int source_get_info(KLOT__SourceSelectionPlugin *, json_t **out)
{
    return info_call(c_source_get_info, out);
}

int source_add_state_listener(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionStateCallback cb,
                              void *user)
{
    {
        std::lock_guard<std::mutex> lock(g_source_mutex);
        g_source_listeners.push_back({cb, user});
    }
    return listen_once(3, c_source_listen);
}

int source_remove_state_listener(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionStateCallback cb,
                                 void *user)
{
    std::lock_guard<std::mutex> lock(g_source_mutex);
    // Callback and user must both match. One entry goes per call, so a pair added twice has to be
    // removed twice.
    for (auto it = g_source_listeners.begin(); it != g_source_listeners.end(); ++it)
        if (it->cb == cb && it->user == user) {
            g_source_listeners.erase(it);
            return 0;
        }
    return KC__STATUS_NOT_FOUND;
}

int source_get_state(KLOT__SourceSelectionPlugin *, int *status)
{
    std::string reply;
    int r = call(c_source_get_state, {}, &reply);
    if (r == 0) {
        Unpacker in(reply.data(), reply.size());
        int v = in.i32();
        // *status is written after this check, so it keeps its old value on every failure.
        if (!in.ok)
            return KC__STATUS_UNEXPECTED_ERROR;
        *status = v;
    }
    return r;
}

// Shared by source and standby requests, which draw from one id sequence. The reply says whether
// the request was accepted; the outcome comes later as e_request_result, which calls cb once and
// drops the entry.
int source_request_of(int32_t slot, KLOT__SourceSelectionRequestCallback cb, void *user)
{
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(g_maps_mutex);
        id = g_next_request++;
        // Recorded before the call for the same reason as a setup: the result may overtake this
        // thread.
        g_requests[id] = {cb, user};
    }
    int status = call(slot, Packer().i64(id).out);
    if (status != 0) {
        std::lock_guard<std::mutex> lock(g_maps_mutex);
        g_requests.erase(id);
    }
    return status;
}

int source_request_source(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionRequestCallback cb,
                          void *user)
{
    return source_request_of(c_source_request, cb, user);
}

int source_request_standby(KLOT__SourceSelectionPlugin *, KLOT__SourceSelectionRequestCallback cb,
                           void *user)
{
    return source_request_of(c_source_standby, cb, user);
}

/* ---- client types ---- */

void on_client_types(void *, int count, const char **types)
{
    Packer p;
    // Just the first type is sent, or null when there are none.
    p.text(count > 0 ? types[0] : nullptr);
    // Does not wait, so it goes straight to g_send with id 0. The ids of call() start at 1, so a
    // reply to 0 would match no waiter and be dropped.
    g_send(k_call, 0, c_client_type, p.out.data(), p.out.size());
}

// Static because install hands the device pointers into it, which must stay valid as long as the
// device is used.
Proxies g_proxies;

} // namespace

// The macro joins plugin and field into a function name: output and get_info give
// p.output.get_info = output_get_info. A slot added to the table therefore needs a function of
// that name here. Fields whose bit is clear are null.
Proxies proxies(uint64_t mask)
{
    Proxies p{};
    /* Each field the table lists, when the mask has its slot. */
#define KLOT_PROXY_FIELD(slot, plugin, field) \
    p.plugin.field = (mask >> (slot)) & 1 ? plugin##_##field : nullptr;
    KLOT_PLUGIN_SLOTS(KLOT_PROXY_FIELD)
#undef KLOT_PROXY_FIELD
    return p;
}

// Must succeed before install, which uses what it stores. The payload is the 8 bytes of the mask
// and then a JSON object: a payload of 30 bytes leaves 22 for the object. With nothing after the
// mask the parse fails and so does this.
bool read_device(const char *payload, size_t length)
{
    if (length < sizeof g_mask)
        return false;
    memcpy(&g_mask, payload, sizeof g_mask);
    g_info = json_loadb(payload + sizeof g_mask, length - sizeof g_mask, 0, nullptr);
    return g_info && json_is_object(g_info);
}

bool install(KLOT__Device *device, SendFrame send)
{
    // Set first, and the listener lists right after, since the plugins and the event thread
    // started below rely on them.
    g_send = send;
    if (KLOT__output_message_listeners_init(&g_output_listeners, nullptr) != 0 ||
        KLOT__volume_state_listeners_init(&g_volume_listeners, nullptr) != 0 ||
        KLOT__transport_control_listeners_init(&g_transport_listeners, nullptr) != 0)
        return false;
    const char *key;
    json_t *value;
    json_object_foreach(g_info, key, value)
    {
        // Values that are not strings are passed over without failing the install.
        if (json_is_string(value))
            KLOT__info_set(KLOT__device_get_info(device), key, json_string_value(value));
    }
    g_proxies = proxies(g_mask);
    // These bits decide whether the device gets the plugin at all; the slot bits decide which of
    // its fields are filled.
    if (has(k_has_output))
        KLOT__device_set_output_plugin(device, &g_proxies.output);
    if (has(k_has_volume))
        KLOT__device_set_volume_plugin(device, &g_proxies.volume);
    if (has(k_has_transport))
        KLOT__device_set_transport_plugin(device, &g_proxies.transport);
    if (has(k_has_source))
        KLOT__device_set_source_selection_plugin(device, &g_proxies.source);
    KLOT__device_set_client_types_callback(device, on_client_types, nullptr);
    // Started last, when all it uses is ready, and detached because it loops for the life of the
    // process.
    std::thread(event_loop).detach();
    return true;
}

void take_reply(int32_t id, int32_t status, const char *payload, size_t length)
{
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    auto it = g_waiting.find(id);
    // No waiter means the id is unknown or its call has already returned, so the reply is dropped.
    if (it == g_waiting.end())
        return;
    it->second->done = true;
    it->second->status = status;
    it->second->out.assign(payload, length);
    // All are woken because the waiters share one condition; waking a single one might pick a
    // thread whose reply has not come.
    g_calls_changed.notify_all();
}

void take_event(int32_t event, const char *payload, size_t length)
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    // Events that arrive after deliver_events_taken has emptied the queue are still stored, but
    // the event thread no longer takes them.
    g_events.push_back({event, std::string(payload, length)});
    g_events_changed.notify_one();
}

void take_figures(int32_t stream, const char *payload, size_t length)
{
    StreamFigures f;
    // The length must match exactly, as the struct is copied as raw bytes. Fields of st not set
    // below stay zero.
    if (length != sizeof f)
        return;
    memcpy(&f, payload, sizeof f);
    KLOT__StreamStats st{};
    st.read_count = static_cast<uint32_t>(f.read_count);
    st.samples_out = f.samples_out;
    st.dropout_count = static_cast<uint32_t>(f.dropout_count);
    st.samples_dropped = f.samples_dropped;
    st.overrun_count = static_cast<uint32_t>(f.overrun_count);
    st.samples_overrun = f.samples_overrun;
    st.fill_samples = f.fill_samples;
    /* (a stream leaves the table under this lock before it is freed) */
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    // Searched by id, since the map runs from stream to id. The lock is held through the update.
    for (auto &entry : g_stream_ids)
        if (entry.second == stream) {
            klot::stream_set_tapped_figures(entry.first, st);
            break;
        }
}

// Must not be called from a listener on the event thread: it would wait for that very delivery to
// finish.
void deliver_events_taken()
{
    std::deque<EventItem> rest;
    {
        std::unique_lock<std::mutex> lock(g_events_mutex);
        // Set before the wait, so that the event thread cannot start on another item once the
        // current one is done.
        g_events_ended = true;
        /* (its listeners post to the session and return; the daemon's
         * grace bounds the wait all the same) */
        g_events_delivered.wait(lock, [] { return !g_delivering; });
        rest.swap(g_events);
    }
    // Delivered without the lock, so that the reader thread can still queue events and a listener
    // is not run under it.
    for (const EventItem &e : rest)
        deliver(e);
}

void channel_gone()
{
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    // Set under the lock, so a caller about to wait cannot miss the wake-up. It is never cleared:
    // later calls fail at their first check.
    g_gone = true;
    g_calls_changed.notify_all();
}

} // namespace host_plugins
