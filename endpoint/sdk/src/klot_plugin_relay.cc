/*
 * klot_plugin_relay.cc - a hosted session's calls into the device's
 * plugins, checked and made here; the plugins' callbacks back to the host
 * as events; the script's audio into streams the output reads.
 *
 * The relay is called from the session's serving thread only, never under
 * a lock of the session. Plugin callbacks come on any thread: they find
 * their relay through the registry under its mutex and only queue a frame
 * there; a relay that has ended is no longer in the registry.
 */
#include "klot_plugin_relay.h"

#include <jansson.h>
#include <math.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "klot_host_channel.h"
#include "klot_info.h"
#include "klot_limits.h"
#include "klot_log.h"
#include "klot_plugin_slots.h"
#include "klot_status.h"
#include "klot_stream.h"
#include "klot_stream_internal.h"

namespace klot {

using namespace host;

// One session's side of the plugins. The device, log, key and plugin pointers are set in relay_new
// and then only read; tokens and entries are touched under g_mutex; listening, streams and audio
// belong to the serving thread and need no lock.
struct PluginRelay {
    KLOT__Device *device;
    KLOT__Log *log;
    // Called by the serving thread without g_mutex and by plugin threads with it, so it must take
    // concurrent calls and must not come back for g_mutex.
    RelaySend send;
    // Given to the plugins as their user pointer in place of the relay's address: a callback that
    // comes after relay_end looks the key up, finds nothing and returns.
    uintptr_t key = 0;
    KLOT__OutputPlugin *output = nullptr;
    KLOT__VolumePlugin *volume = nullptr;
    KLOT__TransportPlugin *transport = nullptr;
    KLOT__SourceSelectionPlugin *source = nullptr;
    bool listening[4] = {false, false, false, false};
    /* Under the registry's mutex: */
    std::set<int> tokens; /* outputs set up and not lost */
    int entries = 0;      /* setups and requests waiting for the plugin */
    /* The serving thread's own: */
    struct Stream {
        KLOT__Stream *stream;
        // The cost charged to audio and g_audio when the stream was opened; release_stream takes
        // the same amount off both.
        int64_t bytes;
        StreamFigures said{}; /* the figures last sent to the host */
    };
    std::map<int32_t, Stream> streams;
    int64_t audio = 0;
};

namespace {

/* A setup or a request waiting for its plugin's callback. */
struct Entry {
    // True for c_output_setup, false for a source request; only a setup can be orphaned.
    bool setup;
    uintptr_t relay;
    int64_t host_id;
    KLOT__OutputPlugin *plugin;
    // Stays -1 until the setup succeeds.
    int token = -1;
    // Set once a setup's result has come; drop_entry then leaves the entry alone, and relay_end
    // erases it instead of orphaning it.
    bool reported = false;
    bool orphaned = false; /* its session ended before the result */
};

// Counted for each relay. A setup that succeeded keeps its entry and its place in the count, since
// on_output_lost still needs it.
constexpr int k_max_entries = 64;

std::mutex g_mutex;
std::map<uintptr_t, PluginRelay *> g_relays;
std::map<uintptr_t, Entry> g_entries;
// Numbers relays and entries alike. 0 is skipped because new_entry returns it for a refusal.
uintptr_t g_next = 1;
int64_t g_audio = 0;

// The key travels inside the pointer value; it is not dereferenced, just turned back by key_of.
void *as_user(uintptr_t key)
{
    return reinterpret_cast<void *>(key);
}

uintptr_t key_of(void *user)
{
    return reinterpret_cast<uintptr_t>(user);
}

/* The relay of a key (g_mutex held), or null. */
PluginRelay *relay_of(uintptr_t key)
{
    auto it = g_relays.find(key);
    return it == g_relays.end() ? nullptr : it->second;
}

// Compact text of the value, scalars included. Empty for null or when dumping fails, so callers
// that must tell a missing value apart test the pointer themselves.
std::string json_text(json_t *value)
{
    std::string out;
    if (!value)
        return out;
    char *t = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    if (t)
        out = t;
    free(t);
    return out;
}

/* ---- the plugins' callbacks ---- */

void on_setup_result(void *user, int status, int token)
{
    // Kept for after the lock: teardown is a plugin call, and if the plugin answers with a
    // callback on this thread, that callback takes g_mutex, which is not recursive.
    KLOT__OutputPlugin *orphan_plugin = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_entries.find(key_of(user));
        // The entry can be gone already, erased by drop_entry or by an earlier loss.
        if (it == g_entries.end())
            return;
        Entry &e = it->second;
        if (e.orphaned) {
            /* No script will start or end this output: it goes now. */
            if (status == 0)
                orphan_plugin = e.plugin;
            g_entries.erase(it);
        } else if (PluginRelay *r = relay_of(e.relay)) {
            // From here on drop_entry leaves the entry alone, even if the plugin's setup returns
            // an error after it reported success.
            e.reported = true;
            if (status == 0) {
                e.token = token;
                r->tokens.insert(token);
            }
            r->send(k_event, e_setup_result, 0,
                    Packer().i64(e.host_id).i32(status).i32(token).out);
            // A failed setup is over. A successful one keeps its entry, because the plugin uses
            // the same key to report the loss.
            if (status != 0) {
                r->entries--;
                g_entries.erase(it);
            }
        }
    }
    if (orphan_plugin && orphan_plugin->teardown)
        orphan_plugin->teardown(orphan_plugin, token);
}

void on_output_lost(void *user, json_t *reason)
{
    std::string text = json_text(reason);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_entries.find(key_of(user));
    if (it == g_entries.end())
        return;
    // Copied, since the erase on the next line ends the iterator. A loss is final: a setup result
    // that comes after it finds no entry.
    Entry e = it->second;
    g_entries.erase(it);
    PluginRelay *r = relay_of(e.relay);
    if (!r || e.orphaned)
        return;
    r->entries--;
    r->tokens.erase(e.token);
    r->send(k_event, e_output_lost, 0, Packer().i64(e.host_id).text(reason ? text.c_str() : nullptr).out);
}

void on_request_result(void *user, int status, json_t *result)
{
    std::string text = json_text(result);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_entries.find(key_of(user));
    if (it == g_entries.end())
        return;
    // A request has one result, so its entry goes whether or not the relay is still there.
    Entry e = it->second;
    g_entries.erase(it);
    if (PluginRelay *r = relay_of(e.relay)) {
        r->entries--;
        r->send(k_event, e_request_result, 0,
                Packer().i64(e.host_id).i32(status).text(result ? text.c_str() : nullptr).out);
    }
}

void send_event(void *user, int32_t event, const std::string &payload)
{
    // Here user is the key of the relay itself, not of an entry. The relay stays alive during
    // send, because relay_end must take g_mutex to unregister it before deleting it.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (PluginRelay *r = relay_of(key_of(user)))
        r->send(k_event, event, 0, payload);
}

void on_output_message(void *user, json_t *message)
{
    send_event(user, e_output_message, Packer().text(json_text(message).c_str()).out);
}

void on_volume_state(void *user, const KLOT__VolumeState *state)
{
    send_event(user, e_volume_state, Packer().raw(state, sizeof *state).out);
}

void on_control_event(void *user, json_t *event)
{
    send_event(user, e_transport_control, Packer().text(json_text(event).c_str()).out);
}

void on_source_state(void *user, const int *status)
{
    send_event(user, e_source_state, Packer().i32(status ? *status : 2).out);
}

/* ---- checks ---- */

bool finite_all(double a, double b)
{
    return isfinite(a) && isfinite(b);
}

/* A JSON value of bounded text, or null (no value, or not JSON). */
json_t *json_of(Unpacker &in, bool *present)
{
    // Outcomes: present false and null for no value, present true and null for text that is no
    // JSON, or a new reference that the caller must release.
    std::string text = in.bytes(k_max_json, present);
    if (!in.ok || !*present)
        return nullptr;
    return json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr);
}

/* Is the slot of the call there on the device? Every field of its rows
 * must be. */
bool has_slot(PluginRelay *r, int32_t call)
{
    // Opening a stream is no plugin call of its own; it is allowed where the output can be
    // started.
    if (call == c_stream_open)
        call = c_output_start;
    bool found = false;
#define KLOT_HAS_FIELD(slot, plugin, field)                       \
    if (call == slot) {                                           \
        if (!r->plugin || !r->plugin->field)                      \
            return false;                                         \
        found = true;                                             \
    }
    // Expands to one test per row. A missing plugin or null field ends the search at once, so
    // relay_call uses the fields without testing them again.
    KLOT_PLUGIN_SLOTS(KLOT_HAS_FIELD)
#undef KLOT_HAS_FIELD
    return found;
}

KLOT__StreamFormat format_of(Unpacker &in)
{
    KLOT__StreamFormat f;
    // The order of these reads is the order on the wire. A short payload is not reported here;
    // callers test in.done() before they use the result.
    f.sample_type = in.i32();
    f.sample_rate = in.i32();
    f.bits_per_sample = in.i32();
    f.channels = in.i32();
    f.sample_subtype = in.i32();
    f.mqa_original_sample_rate = in.i32();
    return f;
}

/* Registers an entry for a setup or request (false past the bound). */
uintptr_t new_entry(PluginRelay *r, bool setup, int64_t host_id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (r->entries >= k_max_entries)
        return 0;
    uintptr_t key = g_next++;
    if (g_next == 0)
        g_next = 1;
    // r->output is stored for a request too, but only an orphaned setup makes use of it.
    Entry e{setup, r->key, host_id, r->output};
    g_entries.emplace(key, e);
    r->entries++;
    return key;
}

/* The call's result when the plugin refused and no callback will come. */
void drop_entry(PluginRelay *r, uintptr_t key)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_entries.find(key);
    // The entry is gone already if a callback came before the plugin's refusal and lowered the
    // count itself; the test avoids lowering it twice.
    if (it != g_entries.end() && !it->second.reported) {
        g_entries.erase(it);
        r->entries--;
    }
}

template <typename Plugin> std::string info_of(Plugin *p, int *status)
{
    json_t *info = nullptr;
    *status = p->get_info(p, &info);
    std::string text = *status == 0 && info ? json_text(info) : std::string();
    json_decref(info);
    return Packer().text(*status == 0 && info ? text.c_str() : nullptr).out;
}

void release_stream(PluginRelay *r, int32_t id)
{
    auto it = r->streams.find(id);
    if (it == r->streams.end())
        return;
    KLOT__stream_decref(it->second.stream);
    r->audio -= it->second.bytes;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_audio -= it->second.bytes;
    }
    r->streams.erase(it);
}

int info_field(const char *key, const char *value, void *user)
{
    // json_object_set_new takes over the new string. A value that is not valid UTF-8 makes
    // json_string return null, and the field is left out.
    json_object_set_new(static_cast<json_t *>(user), key, json_string(value));
    return 0;
}

} // namespace

// The plugins are looked up once, here. Without a device they stay null, and has_slot then refuses
// every plugin call. Returns null when there is no memory.
PluginRelay *relay_new(KLOT__Device *device, KLOT__Log *log, RelaySend send)
{
    auto *r = new (std::nothrow) PluginRelay();
    if (!r)
        return nullptr;
    r->device = device;
    r->log = log;
    r->send = std::move(send);
    if (device) {
        r->output = KLOT__device_get_output_plugin(device);
        r->volume = KLOT__device_get_volume_plugin(device);
        r->transport = KLOT__device_get_transport_plugin(device);
        r->source = KLOT__device_get_source_selection_plugin(device);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    r->key = g_next++;
    if (g_next == 0)
        g_next = 1;
    g_relays[r->key] = r;
    return r;
}

std::string relay_device_frame(PluginRelay *r)
{
    // One bit per slot, so the slot numbers and the k_has numbers must stay below 64 and apart
    // from each other.
    uint64_t mask = 0;
    for (int32_t c = 0; c < c_count; c++)
        if (has_slot(r, c))
            mask |= uint64_t(1) << c;
    // relay_call refuses this slot, so its bit does not depend on a plugin.
    mask |= uint64_t(1) << c_client_type;
    if (r->output)
        mask |= uint64_t(1) << k_has_output;
    if (r->volume)
        mask |= uint64_t(1) << k_has_volume;
    if (r->transport)
        mask |= uint64_t(1) << k_has_transport;
    if (r->source)
        mask |= uint64_t(1) << k_has_source;
    json_t *info = json_object();
    if (r->device && KLOT__device_get_info(r->device))
        KLOT__info_foreach(KLOT__device_get_info(r->device), info_field, info);
    std::string text = json_text(info);
    json_decref(info);
    // Cut text would not parse, so an oversized one is replaced as a whole.
    if (text.size() > k_max_json)
        text = "{}";
    return Packer().raw(&mask, sizeof mask).raw(text.data(), text.size()).out;
}

// Returns false, with *why filled in, when the host broke the protocol; a plugin's own error is no
// such breach and goes back as the status of the reply. Arguments are checked before the plugin is
// called, so a refused call does not reach it.
bool relay_call(PluginRelay *r, int32_t id, int32_t call, const char *payload, size_t length,
                std::string *why)
{
    if (call == c_client_type || !has_slot(r, call)) {
        *why = "sent a call of slot " + std::to_string(call) + ", which the device does not have";
        return false;
    }
    Unpacker in(payload, length);
    int status = 0;
    Packer out;
    bool present = false;
    /* Each case reads its arguments, checks them, calls the plugin. */
    auto bad = [&](const char *what) {
        *why = std::string("sent a call with ") + what + " (slot " + std::to_string(call) + ")";
        return false;
    };
    switch (call) {
    case c_output_get_info:
        if (!in.done())
            return bad("arguments past its end");
        out.out = info_of(r->output, &status);
        break;
    case c_volume_get_info:
        if (!in.done())
            return bad("arguments past its end");
        out.out = info_of(r->volume, &status);
        break;
    case c_transport_get_info:
        if (!in.done())
            return bad("arguments past its end");
        out.out = info_of(r->transport, &status);
        break;
    case c_source_get_info:
        if (!in.done())
            return bad("arguments past its end");
        out.out = info_of(r->source, &status);
        break;
    case c_output_formats: {
        if (!in.done())
            return bad("arguments past its end");
        int count = 0;
        KLOT__StreamFormat *formats = nullptr;
        status = r->output->get_supported_formats(r->output, nullptr, &count, &formats);
        // A failed call, a negative count or one above 1024 goes out as an empty list; the array
        // is handed to the free below in each case.
        if (status != 0 || count < 0 || count > 1024)
            count = 0;
        out.i32(count).raw(formats, sizeof(KLOT__StreamFormat) * size_t(count));
        KC__allocator_free(KC__ALLOCATOR_OR_DEFAULT(nullptr), formats);
        break;
    }
    case c_output_setup: {
        int64_t setup = in.i64();
        KLOT__StreamFormat f = format_of(in);
        if (!in.done())
            return bad("a short or long argument list");
        if (!stream_format_valid(&f))
            return bad("an invalid stream format");
        // The entry must exist before setup is called: the plugin may report the result from
        // another thread, or from inside the call, before setup returns.
        uintptr_t key = new_entry(r, true, setup);
        if (!key) {
            status = KC__STATUS_OUT_OF_MEMORY;
            break;
        }
        // One key serves both callbacks, so a loss finds the entry its setup made.
        status = r->output->setup(r->output, &f, on_setup_result, as_user(key), on_output_lost,
                                  as_user(key));
        if (status != 0)
            drop_entry(r, key);
        break;
    }
    case c_output_teardown:
    case c_output_stop:
    case c_output_local_time:
    case c_output_delay: {
        int token = in.i32();
        if (!in.done())
            return bad("a short or long argument list");
        // Only the time and delay calls set it; teardown and stop reply with 0, so the four
        // replies have one shape.
        int64_t value = 0;
        if (call == c_output_teardown)
            status = r->output->teardown(r->output, token);
        else if (call == c_output_stop)
            status = r->output->stop(r->output, token);
        else if (call == c_output_local_time)
            status = r->output->get_local_time(r->output, token, &value);
        else
            status = r->output->get_output_delay(r->output, token, &value);
        out.i64(value);
        break;
    }
    case c_output_start: {
        int token = in.i32();
        int64_t local_time = in.i64();
        int64_t sample = in.i64();
        int32_t stream = in.i32();
        if (!in.done())
            return bad("a short or long argument list");
        // Ids are looked up in this relay's own streams, so a session cannot name another's.
        auto it = r->streams.find(stream);
        if (it == r->streams.end())
            return bad("a stream it never opened");
        status = r->output->start(r->output, token, local_time, sample, it->second.stream);
        break;
    }
    case c_output_remote_time: {
        int token = in.i32();
        int64_t remote = in.i64();
        int32_t reset = in.i32();
        if (!in.done() || (reset != 0 && reset != 1))
            return bad("a short or long argument list");
        status = r->output->set_remote_time(r->output, token, remote, reset != 0);
        break;
    }
    case c_output_force_teardown:
    case c_output_send_message:
    case c_transport_status: {
        json_t *value = json_of(in, &present);
        // A value that is there but does not parse breaks the protocol. It may also have parsed
        // with bytes left over after it, hence the json_decref.
        if (!in.done() || (present && !value)) {
            json_decref(value);
            return bad("a JSON value out of bounds");
        }
        // Only force_teardown takes a missing value and passes null on; the other two answer
        // KC__STATUS_INVALID_ARGUMENT without calling the plugin.
        if (call == c_output_force_teardown)
            status = r->output->force_teardown(r->output, value);
        else if (call == c_output_send_message)
            status = value ? r->output->send_message(r->output, value) : KC__STATUS_INVALID_ARGUMENT;
        else
            status = value ? r->transport->update_status(r->transport, value)
                           : KC__STATUS_INVALID_ARGUMENT;
        json_decref(value);
        break;
    }
    case c_output_set_value: {
        int value = in.i32();
        if (!in.done())
            return bad("a short or long argument list");
        status = r->output->set_value(r->output, value);
        break;
    }
    case c_output_listen:
    case c_volume_listen:
    case c_transport_listen:
    case c_source_listen: {
        if (!in.done())
            return bad("arguments past its end");
        // Index into listening; relay_end uses the same order to take the listeners off.
        int which = call == c_output_listen ? 0 : call == c_volume_listen ? 1 : call == c_transport_listen ? 2 : 3;
        /* One forwarding listener of a kind per session; the host spreads
         * the events to its own listeners. */
        if (!r->listening[which]) {
            if (which == 0)
                status = r->output->add_message_listener(r->output, on_output_message, as_user(r->key));
            else if (which == 1)
                status = r->volume->add_state_listener(r->volume, on_volume_state, as_user(r->key));
            else if (which == 2)
                status = r->transport->add_control_listener(r->transport, on_control_event, as_user(r->key));
            else
                status = r->source->add_state_listener(r->source, on_source_state, as_user(r->key));
            // A failed registration leaves false, so the next listen call tries again; a repeated
            // one after success replies 0 without adding.
            r->listening[which] = status == 0;
        }
        break;
    }
    case c_volume_get_state: {
        if (!in.done())
            return bad("arguments past its end");
        KLOT__VolumeState state;
        // The whole struct is sent, padding and all, and also when get_state fails, so it must not
        // hold leftover stack bytes.
        memset(&state, 0, sizeof state);
        status = r->volume->get_state(r->volume, &state);
        out.raw(&state, sizeof state);
        break;
    }
    case c_volume_set: {
        double v = in.f64();
        if (!in.done() || !isfinite(v))
            return bad("a volume that is not a finite number");
        status = r->volume->set_volume(r->volume, v);
        break;
    }
    case c_volume_increment:
    case c_volume_set_mute: {
        int32_t flag = in.i32();
        if (!in.done() || (flag != 0 && flag != 1))
            return bad("a flag that is neither 0 nor 1");
        status = call == c_volume_increment ? r->volume->increment_volume(r->volume, flag)
                                            : r->volume->set_mute(r->volume, flag != 0);
        break;
    }
    case c_volume_toggle_mute:
        if (!in.done())
            return bad("arguments past its end");
        status = r->volume->toggle_mute(r->volume);
        break;
    case c_transport_artwork: {
        bool has_mime = false;
        std::string mime = in.bytes(k_max_mime, &has_mime);
        std::string data = in.bytes(k_max_artwork, &present);
        // c_str() would end at an inner NUL, so a type containing one is refused rather than cut.
        if (!in.done() || mime.find('\0') != std::string::npos)
            return bad("artwork out of bounds");
        // Missing artwork is passed as null with size 0, which differs from present but empty
        // data, where the pointer is not null.
        status = r->transport->update_artwork(r->transport, has_mime ? mime.c_str() : nullptr,
                                              present ? data.data() : nullptr,
                                              static_cast<int>(data.size()));
        break;
    }
    case c_source_get_state: {
        if (!in.done())
            return bad("arguments past its end");
        int state = 2;
        status = r->source->get_state(r->source, &state);
        out.i32(state);
        break;
    }
    case c_source_request:
    case c_source_standby: {
        int64_t request = in.i64();
        if (!in.done())
            return bad("a short or long argument list");
        uintptr_t key = new_entry(r, false, request);
        if (!key) {
            status = KC__STATUS_OUT_OF_MEMORY;
            break;
        }
        status = call == c_source_request
                     ? r->source->request_source(r->source, on_request_result, as_user(key))
                     : r->source->request_standby(r->source, on_request_result, as_user(key));
        if (status != 0)
            drop_entry(r, key);
        break;
    }
    case c_stream_open: {
        int32_t stream = in.i32();
        KLOT__StreamFormat f = format_of(in);
        int64_t capacity = in.i64();
        if (!in.done())
            return bad("a short or long argument list");
        if (!stream_format_valid(&f) || capacity <= 0)
            return bad("an invalid stream format");
        if (r->streams.count(stream))
            return bad("a stream id in use");
        /* What the stream may hold, each packet at its cost: a ring
         * written one frame at a time costs far more than its samples. */
        int64_t bytes = KLOT__stream_format_compute_buffer_size(&f, capacity) > (int64_t(1) << 31)
                            ? INT64_MAX
                            : stream_memory_bound(&f, capacity);
        bool room = false;
        // The limits are compared by subtraction, since adding INT64_MAX to what is in use would
        // overflow. r->audio needs no lock; g_audio does, as other sessions charge it.
        if (int(r->streams.size()) < k_max_streams && bytes <= limits().script_audio.load() - r->audio) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (bytes <= limits().audio_total.load() - g_audio) {
                // Charged before the stream is made, under the lock that tested it: with 40 left
                // and two sessions asking 30 each, the second sees 10 and is refused.
                g_audio += bytes;
                room = true;
            }
        }
        if (!room) {
            KLOT__log_writef(r->log, KLOT__LOG_LEVEL_WARNING,
                             "[session] a stream of %lld bytes refused: past the audio budget",
                             static_cast<long long>(bytes));
            status = KC__STATUS_OUT_OF_MEMORY;
            break;
        }
        KLOT__Stream *s = nullptr;
        status = KLOT__stream_new(nullptr, r->log, &f, capacity, &s);
        if (status != 0) {
            // No stream was made, so the charge goes back; r->audio has not been raised yet.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_audio -= bytes;
            break;
        }
        stream_bound_memory(s);
        // The map takes the reference that KLOT__stream_new gave. The figures start at zero, so
        // the first report goes out once one of them differs from zero.
        r->streams[stream] = {s, bytes, {}};
        r->audio += bytes;
        break;
    }
    default:
        return bad("no known slot");
    }
    // An id of 0 asks for no reply.
    if (id != 0)
        r->send(k_reply, id, status, out.out);
    return true;
}

// Audio frames get no reply. False means a breach of the protocol, with the reason in *why.
bool relay_audio(PluginRelay *r, int32_t stream, int32_t op, const char *payload, size_t length,
                 std::string *why)
{
    auto it = r->streams.find(stream);
    if (it == r->streams.end()) {
        *why = "sent audio for a stream it never opened";
        return false;
    }
    KLOT__Stream *s = it->second.stream;
    Unpacker in(payload, length);
    switch (op) {
    case a_write: {
        int64_t position = in.i64();
        double a = in.f64();
        double b = in.f64();
        int32_t samples = in.i32();
        // The sample count is bounded by the stream's capacity before a size is computed from it;
        // then the bytes left must match exactly, because KLOT__stream_write is given the count of
        // samples but not the length of the data.
        if (!in.ok || samples <= 0 || samples > KLOT__stream_get_sample_capacity(s) ||
            !finite_all(a, b) ||
            in.left != size_t(KLOT__stream_format_compute_buffer_size(KLOT__stream_format(s), samples))) {
            *why = "sent an audio frame whose length does not match its samples";
            return false;
        }
        // Only a write rejected as invalid counts against the host; other results are let pass.
        if (KLOT__stream_write(s, position, a, b, in.p, samples) == KC__STATUS_INVALID_ARGUMENT) {
            *why = "sent an audio frame at a position the stream cannot take";
            return false;
        }
        return true;
    }
    case a_clear:
        if (length) {
            *why = "sent a clear with a payload";
            return false;
        }
        KLOT__stream_clear(s);
        return true;
    case a_close:
        if (length) {
            *why = "sent a close with a payload";
            return false;
        }
        release_stream(r, stream);
        return true;
    default:
        *why = "sent an unknown audio operation";
        return false;
    }
}

// Sends the figures of streams that changed since the last report. The result tells whether
// streams are open, not whether anything was sent.
bool relay_report_figures(PluginRelay *r)
{
    for (auto &entry : r->streams) {
        KLOT__StreamStats st;
        KLOT__stream_get_stats(entry.second.stream, &st);
        StreamFigures f{st.read_count,    st.samples_out,     st.dropout_count, st.samples_dropped,
                        st.overrun_count, st.samples_overrun, st.fill_samples};
        if (memcmp(&f, &entry.second.said, sizeof f) == 0)
            continue;
        entry.second.said = f;
        r->send(k_figures, entry.first, 0, std::string(reinterpret_cast<const char *>(&f), sizeof f));
    }
    return !r->streams.empty();
}

// The registry comes first, so that later callbacks find nothing; then listeners, outputs and
// streams; the relay itself goes last. r must not be used afterwards.
void relay_end(PluginRelay *r)
{
    std::vector<int> tokens;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_relays.erase(r->key);
        for (auto it = g_entries.begin(); it != g_entries.end();) {
            if (it->second.relay != r->key) {
                ++it;
                continue;
            }
            /* A setup still to report stays, so that its output is torn
             * down when it comes; everything else is forgotten. */
            if (it->second.setup && !it->second.reported) {
                it->second.orphaned = true;
                ++it;
            } else {
                it = g_entries.erase(it);
            }
        }
        // Copied so that the plugin calls below run without g_mutex. A listener list may hold its
        // own mutex while its callback waits for g_mutex; removing the listener with g_mutex held
        // would then block both.
        tokens.assign(r->tokens.begin(), r->tokens.end());
    }
    void *user = as_user(r->key);
    if (r->listening[0])
        r->output->remove_message_listener(r->output, on_output_message, user);
    if (r->listening[1])
        r->volume->remove_state_listener(r->volume, on_volume_state, user);
    if (r->listening[2])
        r->transport->remove_control_listener(r->transport, on_control_event, user);
    if (r->listening[3])
        r->source->remove_state_listener(r->source, on_source_state, user);
    for (int token : tokens)
        if (r->output && r->output->teardown)
            r->output->teardown(r->output, token);
    // Done after the teardowns, so that the relay's stream references last until those calls have
    // returned.
    while (!r->streams.empty())
        release_stream(r, r->streams.begin()->first);
    // No callback can still be using r: they reach it only under g_mutex, and it left the registry
    // above.
    delete r;
}

// The audio cost charged by all relays together, not by one session.
int64_t relay_audio_bytes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_audio;
}

} // namespace klot
