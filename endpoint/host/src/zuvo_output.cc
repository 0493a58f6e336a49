/*
 * zuvo_output.cc - the maker's output plugin and its playback thread.
 *
 * Outputs are named by tokens: every setup and every forced teardown takes
 * a new one, and calls with an older one are refused. Each successful setup
 * starts one playback thread, paced only by the host's blocking write; the
 * plugin keeps its handle and joins it on the next setup, teardown, forced
 * teardown or delete (never from the thread itself, never under the lock).
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "klot_drift.h"
#include "klot_log.h"
#include "klot_status.h"
#include "klot_stream.h"
#include "zuvo_output_internal.h"
#include "zuvo_plugins.h"

namespace {

// Idle has no output. Set up means the playback thread runs and writes silence; started means a
// stream has been handed over as well. stop goes back from started to set up, while the teardowns
// lead to idle.
constexpr int kStateIdle = 0;
constexpr int kStateSetUp = 1;
constexpr int kStateStarted = 2;

// Used only when the config has no "supported_formats"; the array size in get_supported_formats
// counts on eight PCM and three DSD rates.
const int kBuiltInRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
const int kBuiltInDsdRates[] = {2822400, 5644800, 11289600};

// Works only while slots sits at the very start of ZuvoOutput, since the address of slots is what
// the plugin hands out.
ZuvoOutput *self(KLOT__OutputPlugin *plugin)
{
    return reinterpret_cast<ZuvoOutput *>(plugin);
}

void log_line(ZuvoOutput *p, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Text beyond 1023 characters is cut. The result goes on through "%s", so a percent sign in it is
// not taken for a format again.
void log_line(ZuvoOutput *p, int level, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    KLOT__log_writef(p->log, level, "%s", text);
}

/* Under the lock: the thread handle to join, when there is one to join
 * from this thread. */
bool take_thread(ZuvoOutput *p, pthread_t *out)
{
    // A thread cannot join itself. In that case the flag stays set, and a later call from another
    // thread does the join.
    if (!p->thread_joinable || pthread_equal(p->thread, pthread_self()))
        return false;
    *out = p->thread;
    // Cleared under the lock, so that of two callers only one joins the handle.
    p->thread_joinable = false;
    return true;
}

/* Under the lock: a new token made current (*token), and a running output
 * set idle, its lost callback and user moved to *lost and *user (said with
 * note). True when an output was running. */
bool take_over(ZuvoOutput *p, const char *note, int *token, KLOT__OutputLostCallback *lost,
               void **user)
{
    *token = ++p->counter;
    // The token changes even when nothing was running, which makes every earlier one stale. A
    // playback thread notices this at its next pass and ends.
    p->current = *token;
    *lost = nullptr;
    *user = nullptr;
    // The callback stays null here, which tells the caller that there is nobody to notify.
    if (p->state == kStateIdle)
        return false;
    log_line(p, KLOT__LOG_LEVEL_INFO, "%s", note);
    *lost = p->lost_cb;
    *user = p->lost_user;
    // The callback is moved out along with the state, so a lost output is reported at most once.
    p->state = kStateIdle;
    p->lost_cb = nullptr;
    p->lost_user = nullptr;
    return true;
}

// The join happens after unlocking because the thread needs the same mutex to find out that it has
// to end.
void join_thread(ZuvoOutput *p)
{
    pthread_t t;
    pthread_mutex_lock(&p->mutex);
    bool join = take_thread(p, &t);
    pthread_mutex_unlock(&p->mutex);
    if (join)
        pthread_join(t, nullptr);
}

void host_call(void (*fn)(void))
{
    if (fn)
        fn();
}

// Returns a new reference, which the caller must release or pass to force_teardown_reason.
json_t *reason_object(const char *key, const char *value)
{
    return json_pack("{s:s}", key, value);
}

/* A "supported_formats" element, or a status and a logged reason. */
int parse_format(ZuvoOutput *p, json_t *element, KLOT__StreamFormat *out)
{
    static const char *const kRequired[] = {"sample_type", "sample_rate", "bits_per_sample",
                                            "channels"};
    for (const char *key : kRequired) {
        // An element that is not an object fails on the first key and is logged as missing
        // sample_type.
        if (!json_is_object(element) || !json_object_get(element, key)) {
            log_line(p, KLOT__LOG_LEVEL_ERROR,
                     "[output/alsa] while parsing supported_formats, missing required field '%s'",
                     key);
            return KLOT__OUTPUT_PLUGIN_STATUS_INVALID_CONFIG;
        }
    }
    // Null when the value is not a string; it then falls into the invalid branch below.
    const char *type = json_string_value(json_object_get(element, "sample_type"));
    memset(out, 0, sizeof *out);
    if (type && strcmp(type, "pcm") == 0) {
        out->sample_type = KLOT__SAMPLE_TYPE_PCM;
    } else if (type && strcmp(type, "dsd") == 0) {
        out->sample_type = KLOT__SAMPLE_TYPE_DSD;
    } else {
        log_line(p, KLOT__LOG_LEVEL_ERROR,
                 "[output/null] while parsing supported_formats, got invalid sample type '%s'",
                 type ? type : "");
        return KLOT__OUTPUT_PLUGIN_STATUS_INVALID_CONFIG;
    }
    struct {
        const char *key;
        int32_t *field;
    } numbers[] = {{"sample_rate", &out->sample_rate},
                   {"bits_per_sample", &out->bits_per_sample},
                   {"channels", &out->channels}};
    for (auto &n : numbers) {
        json_t *v = json_object_get(element, n.key);
        // Values of another type turn into 0 and are refused with it: 44100 passes, while "44100"
        // and 44100.0 do not. The range test must precede the narrowing to 32 bits.
        json_int_t i = json_is_integer(v) ? json_integer_value(v) : 0;
        if (i == 0 || i < INT32_MIN || i > INT32_MAX) {
            log_line(p, KLOT__LOG_LEVEL_ERROR,
                     "[output/zuvo] while parsing supported_formats, got invalid %s", n.key);
            return KLOT__OUTPUT_PLUGIN_STATUS_INVALID_CONFIG;
        }
        *n.field = int32_t(i);
    }
    log_line(p, KLOT__LOG_LEVEL_TRACE, "[output/zuvo] [hardcoded] supports %s format %d/%d/%d",
             type, out->sample_rate, out->bits_per_sample, out->channels);
    return 0;
}

bool in_list(const KLOT__StreamFormat *list, int count, const KLOT__StreamFormat *f)
{
    for (int i = 0; i < count; ++i)
        if (KLOT__stream_format_equals(&list[i], f))
            return true;
    return false;
}

/* The configured sync offset for the network type and stream. */
int64_t sync_offset(ZuvoOutput *p, int probe, const KLOT__StreamFormat *stream)
{
    const char *key, *name;
    // The numbers are those of the network probe: 1 selects the wired key, 0 the wireless one, and
    // anything else means no offset.
    if (probe == 1) {
        key = "eth_sync_offset_ns";
        name = "eth";
    } else if (probe == 0) {
        key = "wlan_sync_offset_ns";
        name = "wifi";
    } else {
        return 0;
    }
    json_t *v = p->config ? json_object_get(p->config, key) : nullptr;
    int64_t offset = 0;
    // A plain integer holds for all rates, while an array is searched for the stream's rate.
    // Without a match the offset stays 0.
    if (json_is_integer(v)) {
        offset = json_integer_value(v);
    } else if (json_is_array(v)) {
        const bool mqa = stream->sample_subtype == KLOT__SAMPLE_SUBTYPE_MQA ||
                         stream->sample_subtype == KLOT__SAMPLE_SUBTYPE_MQA_CORE;
        size_t i;
        json_t *e;
        json_array_foreach(v, i, e)
        {
            json_t *rate = json_object_get(e, "sample_rate"), *off = json_object_get(e, "offset");
            if (!json_is_number(rate) || !json_is_number(off)) {
                log_line(p, KLOT__LOG_LEVEL_WARNING,
                         "[zuvo] invalid config entry for sync_offset_ns at index %d", int(i));
                // A malformed entry ends the search with 0, even if a fitting one would follow it.
                offset = 0;
                break;
            }
            if (json_number_value(rate) != double(stream->sample_rate))
                continue;
            // An MQA stream accepts only entries marked as mqa or mqa_core. Other streams take the
            // first entry of their rate without looking at its subtype, so the order in the config
            // matters.
            if (mqa) {
                const char *sub = json_string_value(json_object_get(e, "sample_subtype"));
                if (!sub || (strcmp(sub, "mqa") != 0 && strcmp(sub, "mqa_core") != 0))
                    continue;
            }
            // A real number loses its fraction: 1500.9 becomes 1500 ns.
            offset = json_is_integer(off) ? json_integer_value(off)
                                          : int64_t(json_number_value(off));
            break;
        }
    }
    log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] using configured %s sync adjustment %lld ns for %dhz",
             name, static_cast<long long>(offset), stream->sample_rate);
    return offset;
}

// Hands out an additional reference, which the caller has to release.
int get_info(KLOT__OutputPlugin *plugin, json_t **out)
{
    ZuvoOutput *p = self(plugin);
    *out = json_incref(p->info);
    return 0;
}

// A list in the config replaces the built-in one completely, and one bad element makes the whole
// call fail. On success the caller owns the array and frees it with the allocator it passed.
int get_supported_formats(KLOT__OutputPlugin *plugin, const KC__Allocator *allocator, int *count,
                          KLOT__StreamFormat **formats)
{
    ZuvoOutput *p = self(plugin);
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    *count = 0;
    *formats = nullptr;
    json_t *list = p->config ? json_object_get(p->config, "supported_formats") : nullptr;
    if (list) {
        if (!json_is_array(list)) {
            log_line(p, KLOT__LOG_LEVEL_ERROR,
                     "[output/zuvo] config was missing required array element 'supported_formats'");
            return KLOT__OUTPUT_PLUGIN_STATUS_INVALID_CONFIG;
        }
        size_t n = json_array_size(list);
        // An empty list still allocates one element, so that null can only mean out of memory. The
        // count is then 0 and setup finds no format supported.
        auto *f = static_cast<KLOT__StreamFormat *>(
            KC__allocator_alloc0(allocator, sizeof(KLOT__StreamFormat) * (n ? n : 1)));
        if (!f)
            return KC__STATUS_OUT_OF_MEMORY;
        for (size_t i = 0; i < n; ++i) {
            int r = parse_format(p, json_array_get(list, i), &f[i]);
            if (r != 0) {
                KC__allocator_free(allocator, f);
                return r;
            }
        }
        *formats = f;
        *count = int(n);
        return 0;
    }
    // For mono and stereo each: 8 PCM rates in 2 widths plus 3 DSD rates, 2 * 19 = 38. Changing
    // the rate tables or the widths means changing this as well.
    const int n = 2 * (8 * 2 + 3);
    auto *f = static_cast<KLOT__StreamFormat *>(
        KC__allocator_alloc0(allocator, sizeof(KLOT__StreamFormat) * n));
    if (!f)
        return KC__STATUS_OUT_OF_MEMORY;
    int i = 0;
    for (int channels = 1; channels <= 2; ++channels) {
        for (int rate : kBuiltInRates)
            for (int bits : {16, 32})
                f[i++] = {KLOT__SAMPLE_TYPE_PCM, rate, bits, channels, 0, 0};
        for (int rate : kBuiltInDsdRates)
            f[i++] = {KLOT__SAMPLE_TYPE_DSD, rate, 1, channels, 0, 0};
    }
    *formats = f;
    *count = i;
    return 0;
}

void *zuvo_output_thread(void *arg);

// Allocated by setup and freed by the thread. The token tells the thread which output it serves,
// so it can see when another has taken its place.
struct ThreadArg {
    ZuvoOutput *plugin;
    int token;
};

// A failure is reported at once through setup_cb, with the first token, and as the return value.
// Success is reported later by the playback thread, with the second token, once the resync
// countdown has run out. The lock is released in between to join the old thread and run its
// callback, hence the token test afterwards.
int setup(KLOT__OutputPlugin *plugin, const KLOT__StreamFormat *format,
          KLOT__OutputSetupCallback setup_cb, void *setup_user, KLOT__OutputLostCallback lost_cb,
          void *lost_user)
{
    ZuvoOutput *p = self(plugin);

    // 1. A new token; kick a running output off.
    pthread_mutex_lock(&p->mutex);
    int t1;
    KLOT__OutputLostCallback old_lost;
    void *old_user;
    take_over(p, "[zuvo] kicking off old output", &t1, &old_lost, &old_user);
    pthread_mutex_unlock(&p->mutex);
    join_thread(p); // also a thread that ended itself after a write failure
    // Called without the lock, since the callback may turn to this plugin again.
    if (old_lost) {
        json_t *reason = reason_object("reason", "setup");
        old_lost(old_user, reason);
        json_decref(reason);
        output_teardown_test(plugin, t1);
    }

    // 2. Still ours?
    pthread_mutex_lock(&p->mutex);
    // Everything the fail label uses is declared before the first goto, as C++ allows no jump past
    // an initialization.
    int status = 0;
    KLOT__StreamFormat *list = nullptr;
    int count = 0;
    KLOT__StreamFormat open = {};
    int route = 0, dsd_mode = 0, device = 0;
    zuvo_yelto_glue *glue = p->glue;
    KLOT__Stream *old_stream = nullptr;
    // While the lock was free, another setup or a forced teardown may have made a newer token;
    // this call then gives way.
    if (p->current != t1) {
        log_line(p, KLOT__LOG_LEVEL_ERROR, "zuvo output setup: lost the race");
        status = KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_OPEN_FAILED;
        goto fail;
    }
    // 3. The offered formats.
    old_stream = p->stream;
    // The old reference is released only after unlocking, on the success path and on the failure
    // path alike.
    p->stream = nullptr;
    status = get_supported_formats(plugin, nullptr, &count, &list);
    if (status != 0)
        goto fail;
    // 4. Route.
    dsd_mode = glue && glue->get_dsd_mode ? glue->get_dsd_mode() : 0;
    device = glue && glue->get_output_device ? glue->get_output_device() : 0;
    route = yelto_route_code(device, dsd_mode);
    // A code of 0 is not stored, so the record keeps the previous route. yelto_update_route
    // compares its next report with what is stored here.
    if (glue && route != 0)
        __atomic_store_n(&glue->route, route, __ATOMIC_RELAXED);
    if (device == YELTO_OUTPUT_USB_HOST_NULL) {
        log_line(p, KLOT__LOG_LEVEL_ERROR, "error in %s: no devices (%d)", "snd_pcm_open", -2);
        // The host is told as well, through a create call whose rate, width and channels are all
        // 0.
        if (glue && glue->audio_create)
            glue->audio_create("YELTO", 0, 0, 0, 0, 0, nullptr);
        status = KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_OPEN_FAILED;
        goto fail;
    }
    // 5. The open format.
    if (format->sample_type == KLOT__SAMPLE_TYPE_DSD) {
        // 32 one-bit samples go into one 32-bit sample: DSD at 2822400 Hz opens as PCM at 88200
        // Hz.
        open = {KLOT__SAMPLE_TYPE_PCM, format->sample_rate / 32, 32, format->channels, 0, 0};
        // These are the codes yelto_route_code gives for D2P. Since the device then receives PCM,
        // the list is searched for the PCM result, 88200 Hz with 16 bits for a 2822400 Hz stream,
        // and not for the DSD format.
        if (route == 5 || route == 7 || route == 9) {
            dsd_mode = YELTO_DSD_MODE_D2P;
            KLOT__StreamFormat d2p = {KLOT__SAMPLE_TYPE_PCM, format->sample_rate / 32, 16,
                                      format->channels, 0, 0};
            if (!in_list(list, count, &d2p))
                status = KLOT__OUTPUT_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED;
        } else if (!in_list(list, count, format)) {
            status = KLOT__OUTPUT_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED;
        }
    } else {
        // PCM opens with 32 bits whatever the source width, and the playback thread widens
        // narrower samples.
        open = {KLOT__SAMPLE_TYPE_PCM, format->sample_rate, 32, format->channels, 0, 0};
        const bool mqa = format->sample_subtype == KLOT__SAMPLE_SUBTYPE_MQA ||
                         format->sample_subtype == KLOT__SAMPLE_SUBTYPE_MQA_CORE;
        // MQA keeps its own width on this output: 16 bits open as 16 and 24 as 24, so the thread
        // does not repack the samples.
        if (mqa && device == YELTO_OUTPUT_SPDIF_TX)
            open.bits_per_sample = format->bits_per_sample == 32 ? 24 : format->bits_per_sample;
        if (format->bits_per_sample != 32) {
            open.sample_subtype = format->sample_subtype;
            open.mqa_original_sample_rate = format->mqa_original_sample_rate;
        }
        // The list is searched for the format of the stream, not for the widened one that is
        // opened.
        if (!in_list(list, count, format))
            status = KLOT__OUTPUT_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED;
    }
    // The playback thread only handles what the stream can carry, in whole
    // 20 ms buffers.
    if (status == 0 && (open.sample_rate / 50 <= 0 || format->channels < 1 || format->channels > 32))
        status = KLOT__OUTPUT_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED;
    if (status != 0)
        goto fail;

    // 6.-7. Record the setup.
    {
        log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] opening %d/%d/%d", open.sample_rate,
                 open.bits_per_sample, open.channels);
        int probe = glue && glue->net_type_probe ? glue->net_type_probe() : 0;
        p->stream_format = *format;
        p->open_format = open;
        p->dsd_mode = dsd_mode;
        // The running output gets a token of its own. The first one served only to claim the
        // plugin during this call and is stale from here on.
        const int t2 = ++p->counter;
        p->current = t2;
        p->state = kStateSetUp;
        // One fiftieth of a second: 882 frames at 44100 Hz, 1764 at 88200 Hz.
        p->frames_per_buffer = open.sample_rate / 50;
        KLOT__drift_correction_init(&p->drift, p->log, format);
        // Without a probe function the number 0 is passed, so the wireless offset applies.
        p->sync_offset = sync_offset(p, glue && glue->net_type_probe ? probe : 0, format);
        // The output's clock is derived from this count and therefore starts anew with each setup.
        p->consumed = 0;
        p->start_pending = false;
        p->dop_marker = 1;
        // 8.
        if (glue && glue->audio_create)
            glue->audio_create("YELTO", open.sample_rate, open.bits_per_sample, open.channels,
                               format->sample_type == KLOT__SAMPLE_TYPE_DSD ? 1 : 0,
                               format->sample_subtype, nullptr);
        // 9.
        p->lost_cb = lost_cb;
        p->lost_user = lost_user;
        // Sent after the formats and the DSD mode have been recorded, and with the lock held, as
        // at the other calls of this function.
        zuvo_output_send_signal_path(p);
        if (glue)
            host_call(glue->audio_play);
        // 10. (before the thread runs, so that it sees them)
        p->setup_cb = setup_cb;
        p->setup_user = setup_user;
        // The delay in nanoseconds: the default of 0.1 s is 100000000, which the thread counts
        // down over five buffers of 20 ms before it reports success.
        p->resync_countdown = int64_t(p->resync_delay * 1e9);
        auto *arg = static_cast<ThreadArg *>(KC__allocator_alloc(p->allocator, sizeof(ThreadArg)));
        if (arg)
            *arg = {p, t2};
        // A thread that starts at once waits at its first lock until setup unlocks, so it cannot
        // see the plugin before thread_joinable is set.
        if (!arg || pthread_create(&p->thread, nullptr, zuvo_output_thread, arg) != 0) {
            // Without a thread the argument still belongs to setup. The stored callbacks are
            // cleared as well, because the fail path reports through the parameter and must remain
            // the only report.
            KC__allocator_free(p->allocator, arg);
            p->state = kStateIdle;
            p->current = -1;
            p->lost_cb = nullptr;
            p->setup_cb = nullptr;
            status = KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_INIT_FAILED;
            goto fail;
        }
        p->thread_joinable = true;
    }
    pthread_mutex_unlock(&p->mutex);
    KC__allocator_free(&KC__malloc_allocator, list);
    KLOT__stream_decref(old_stream);
    return 0;

// Unlocks first, so that the callback may call the plugin again.
fail:
    pthread_mutex_unlock(&p->mutex);
    KC__allocator_free(&KC__malloc_allocator, list);
    KLOT__stream_decref(old_stream);
    if (setup_cb)
        setup_cb(setup_user, status, t1);
    return status;
}

// Needs the lock. After a teardown current is -1, which matches no token handed out, so old tokens
// are refused here before the state is looked at.
int check_token(ZuvoOutput *p, int token)
{
    if (token != p->current)
        return KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN;
    if (p->state == kStateIdle)
        return KLOT__OUTPUT_PLUGIN_STATUS_INVALID_STATE;
    return 0;
}

// The owner itself ends the output, so the lost callback is dropped without being called. Making
// the token invalid is what ends the playback thread; the join comes last, without the lock.
int teardown(KLOT__OutputPlugin *plugin, int token)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    if (token != p->current) {
        pthread_mutex_unlock(&p->mutex);
        return KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN;
    }
    log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] teardown");
    p->current = -1;
    p->state = kStateIdle;
    p->lost_cb = nullptr;
    p->lost_user = nullptr;
    // The lock stays held during this wait, so the playback thread can complete at most the write
    // it is on before audio_stop is called. Its next pass finds the token stale.
    usleep(100000);
    KLOT__Stream *stream = p->stream;
    p->stream = nullptr;
    if (p->glue)
        host_call(p->glue->audio_stop);
    pthread_mutex_unlock(&p->mutex);
    KLOT__stream_decref(stream);
    join_thread(p);
    return 0;
}

// Starts no thread: it only leaves the stream and its start time for the running one, which picks
// them up at its next pass. local_time is on the output's own clock, the one get_local_time
// reports.
int start(KLOT__OutputPlugin *plugin, int token, int64_t local_time, int64_t stream_sample,
          KLOT__Stream *stream)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    // The first failing test decides the status. The stream must have exactly the format given to
    // setup, because the thread's buffers were sized for that one.
    int status = token != p->current          ? KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN
                 : p->state != kStateSetUp    ? KLOT__OUTPUT_PLUGIN_STATUS_INVALID_STATE
                 : !stream                    ? KC__STATUS_INVALID_ARGUMENT
                 : !KLOT__stream_format_equals(KLOT__stream_format(stream), &p->stream_format)
                     ? KC__STATUS_INVALID_ARGUMENT
                     : 0;
    KLOT__Stream *old = nullptr;
    if (status == 0) {
        // The plugin keeps a reference of its own; the one it replaces is released after
        // unlocking.
        KLOT__stream_incref(stream);
        if (p->glue)
            host_call(p->glue->audio_play);
        old = p->stream;
        p->stream = stream;
        p->start_sample = stream_sample;
        p->start_time = local_time;
        p->start_pending = true;
        p->state = kStateStarted;
    }
    pthread_mutex_unlock(&p->mutex);
    KLOT__stream_decref(old);
    return status;
}

/* Under the lock: the output's local clock. */
int64_t local_time_locked(ZuvoOutput *p)
{
    // The samples consumed so far, less the time until they are due. With 60 ms consumed and
    // next_local 15 ms ahead, the clock reads 45 ms. The thread changes both fields under the
    // lock, so a reader never sees only one of them updated.
    return (KC__now_ns() - p->next_local) +
           KLOT__stream_format_samples_to_ns(&p->stream_format, p->consumed);
}

// On a refused token or an idle output nothing is written to *out.
int get_local_time(KLOT__OutputPlugin *plugin, int token, int64_t *out)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    int status = check_token(p, token);
    if (status == 0)
        *out = local_time_locked(p);
    pthread_mutex_unlock(&p->mutex);
    return status;
}

int set_remote_time(KLOT__OutputPlugin *plugin, int token, int64_t remote_time, bool reset)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    int status = check_token(p, token);
    // The local clock is read in the same hold of the lock in which the pair is stored, so both
    // times belong to the same moment as closely as possible.
    if (status == 0)
        KLOT__drift_correction_set_remote_time(&p->drift, local_time_locked(p), remote_time,
                                               reset ? 1 : 0);
    pthread_mutex_unlock(&p->mutex);
    return status;
}

// Takes away only the stream. Token and thread remain, the thread goes on writing silence, and
// start may follow without another setup.
int stop(KLOT__OutputPlugin *plugin, int token)
{
    ZuvoOutput *p = self(plugin);
    log_line(p, KLOT__LOG_LEVEL_TRACE, "[zuvo] stop token=%d", token);
    pthread_mutex_lock(&p->mutex);
    int status = token != p->current          ? KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN
                 : p->state != kStateStarted ? KLOT__OUTPUT_PLUGIN_STATUS_INVALID_STATE
                                              : 0;
    KLOT__Stream *stream = nullptr;
    if (status == 0) {
        p->state = kStateSetUp;
        if (p->glue)
            host_call(p->glue->audio_pause);
        stream = p->stream;
        p->stream = nullptr;
    }
    if (p->glue) {
        p->glue->conversion_mode = 0;
        p->glue->conversion_rate = -1;
    }
    pthread_mutex_unlock(&p->mutex);
    KLOT__stream_decref(stream);
    // Slept without the lock, so the playback thread keeps its pace meanwhile.
    usleep(100000);
    return status;
}

int set_value(KLOT__OutputPlugin *plugin, int value)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    p->value = value;
    pthread_mutex_unlock(&p->mutex);
    return 0;
}

int send_message(KLOT__OutputPlugin *plugin, json_t *message)
{
    ZuvoOutput *p = self(plugin);
    // json_dumps returns an allocated string or null, hence the substitute in the log call and the
    // free after it.
    char *text = json_dumps(message, JSON_COMPACT);
    KLOT__log_writef(p->log, KLOT__LOG_LEVEL_TRACE, "[zuvo] GOT MESSAGE %s", text ? text : "");
    free(text);
    return 0;
}

int add_message_listener(KLOT__OutputPlugin *plugin, KLOT__OutputMessageListener callback,
                         void *user)
{
    return KLOT__output_message_listeners_add(&self(plugin)->listeners, callback, user);
}

int remove_message_listener(KLOT__OutputPlugin *plugin, KLOT__OutputMessageListener callback,
                            void *user)
{
    return KLOT__output_message_listeners_remove(&self(plugin)->listeners, callback, user);
}

int get_output_delay(KLOT__OutputPlugin *plugin, int token, int64_t *out)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    int status = check_token(p, token);
    if (status == 0)
        *out = p->output_delay;
    pthread_mutex_unlock(&p->mutex);
    return status;
}

// Borrows the reason; the caller keeps its reference. Unlike teardown it needs no token and tells
// the owner through the lost callback. It repeats until no newer setup has come in between.
int force_teardown(KLOT__OutputPlugin *plugin, json_t *reason)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    for (;;) {
        int token;
        KLOT__OutputLostCallback lost;
        void *user;
        if (take_over(p, "[zuvo] kicking off old output in force teardown", &token, &lost, &user)) {
            if (p->glue)
                host_call(p->glue->audio_stop);
            pthread_t t;
            // When the playback thread itself calls this after a failed write, there is nothing to
            // join here: it ends on its stale token, and the next setup or the delete joins it.
            bool join = take_thread(p, &t);
            pthread_mutex_unlock(&p->mutex);
            if (join) {
                log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] joining thread in force teardown");
                pthread_join(t, nullptr);
            }
        } else {
            pthread_mutex_unlock(&p->mutex);
        }
        // Null when no output was running. The lock is free at this point on either branch, so the
        // callback may call the plugin.
        if (lost)
            lost(user, reason);
        pthread_mutex_lock(&p->mutex);
        // If a setup slipped in while the lock was free, current holds its newer token, and
        // another round takes that output down too.
        if (p->current == token)
            break;
        log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] force teardown required a retry");
    }
    // Touched only once our token is confirmed, so the stream cannot belong to an output that came
    // later.
    KLOT__Stream *stream = p->stream;
    p->stream = nullptr;
    pthread_mutex_unlock(&p->mutex);
    KLOT__stream_decref(stream);
    return 0;
}

// Takes over the caller's reference, so that a freshly built reason can be passed in directly.
void force_teardown_reason(KLOT__OutputPlugin *plugin, json_t *reason)
{
    force_teardown(plugin, reason);
    json_decref(reason);
}

/* The playback thread. */
void *zuvo_output_thread(void *raw)
{
    // Copied and freed first, so none of the exits below has to think of the allocation.
    ThreadArg arg = *static_cast<ThreadArg *>(raw);
    ZuvoOutput *p = arg.plugin;
    KC__allocator_free(p->allocator, raw);

    struct sched_param sp = {};
    // Realtime scheduling helps each buffer to be ready on time. Where the process lacks the right
    // to it, the call fails and playback continues at normal priority with a warning.
    sp.sched_priority = 95;
    int r = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
    if (r != 0)
        KLOT__log_writef(p->log, KLOT__LOG_LEVEL_WARNING, "sched_setscheduler failed: %s",
                         strerror(r));
    else
        KLOT__log_writef(p->log, KLOT__LOG_LEVEL_TRACE, "sched_setscheduler succeeded");

    pthread_mutex_lock(&p->mutex);
    // The output may have been replaced before this thread first got the lock.
    if (p->current != arg.token) {
        pthread_mutex_unlock(&p->mutex);
        return nullptr;
    }
    // Copied under the lock, so the reading and converting below can do without it.
    const KLOT__StreamFormat sf = p->stream_format, of = p->open_format;
    const int n = p->frames_per_buffer;
    const int dsd_mode = p->dsd_mode;
    zuvo_yelto_glue *glue = p->glue;
    pthread_mutex_unlock(&p->mutex);

    const bool dsd = sf.sample_type == KLOT__SAMPLE_TYPE_DSD;
    // Stream samples per buffer. DSD at 2822400 Hz has n = 1764 and s = 32 * 1764 = 56448, which
    // is again 20 ms.
    const int64_t s = dsd ? int64_t(32) * n : n;
    const int64_t buf_bytes = KLOT__stream_format_compute_buffer_size(&of, n);
    const int64_t stream_bytes = KLOT__stream_format_compute_buffer_size(&sf, s);
    const bool widen = !dsd && sf.bits_per_sample < of.bits_per_sample;
    const bool dop = dsd && (dsd_mode == YELTO_DSD_MODE_NATIVE || dsd_mode == YELTO_DSD_MODE_DOP);
    // The larger of the two sizes, since the conversions that work in place leave their result in
    // this buffer.
    const int64_t main_bytes = stream_bytes > buf_bytes ? stream_bytes : buf_bytes;
    auto *buf = static_cast<uint8_t *>(KC__allocator_alloc0(p->allocator, size_t(main_bytes)));
    auto *wide = widen ? static_cast<uint8_t *>(KC__allocator_alloc0(p->allocator, size_t(buf_bytes)))
                       : nullptr;
    auto *dopbuf = dop ? static_cast<uint8_t *>(KC__allocator_alloc0(p->allocator, size_t(2 * main_bytes)))
                       : nullptr;
    // 0x69 has as many ones as zeros, which DSD plays as silence; a row of zero bits would be a
    // full negative level.
    const uint8_t silence = dsd ? 0x69 : 0x00;
    const int64_t buf_ns = KLOT__stream_format_samples_to_ns(&of, n);
    int64_t read_position = 0;
    bool reading = false;
    KLOT__Stream *previous = nullptr;
    // The forced teardown makes our token stale, so the loop below ends in its first pass before a
    // missing buffer is used.
    if (!buf || (widen && !wide) || (dop && !dopbuf)) {
        KLOT__log_writef(p->log, KLOT__LOG_LEVEL_ERROR, "[zuvo] out of memory for the output buffers");
        force_teardown_reason(&p->slots, reason_object("reason", "device_not_available"));
    }

    for (;;) {
        // a.
        pthread_mutex_lock(&p->mutex);
        // A buffer of 20 ms with a sync offset of 5 ms gives 25 ms. A negative offset shortens the
        // delay.
        const int64_t delay = buf_ns + p->sync_offset;
        // Set together with consumed under the lock: at the moment next_local the output's clock
        // reads exactly the new consumed count.
        p->next_local = KC__now_ns() + delay;
        p->output_delay = delay;
        const int64_t consumed_before = p->consumed;
        // Counted for silent buffers too, so the clock already runs before a stream starts and a
        // start time can be given on it.
        p->consumed += s;
        if (p->current != arg.token) {
            pthread_mutex_unlock(&p->mutex);
            KLOT__log_writef(p->log, KLOT__LOG_LEVEL_INFO, "[zuvo] [%s:%d] end of yelto thread",
                             "zuvo_output.cc", __LINE__);
            break;
        }
        // b.
        KLOT__Stream *drop = previous;
        // The reference from the last pass is only set aside here and is released after unlocking.
        previous = nullptr;
        // c.
        int64_t silent = 0; // stream samples of silence at the buffer's head
        const int64_t consumed_ns = KLOT__stream_format_samples_to_ns(&sf, consumed_before);
        if (p->start_pending && p->stream) {
            // The start lies before the end of this buffer. With 100 ms consumed and a 20 ms
            // buffer, a start at 105 ms begins after 5 ms of silence, while one at 130 ms waits
            // for a later pass.
            if (p->start_time < consumed_ns + buf_ns) {
                KLOT__log_writef(p->log, KLOT__LOG_LEVEL_TRACE,
                                 "[zuvo] starting playback: now (%lldns) + ns_per_buf(%lldns) = "
                                 "%lldns > %lldns streamsample=%lld\n",
                                 static_cast<long long>(consumed_ns), static_cast<long long>(buf_ns),
                                 static_cast<long long>(consumed_ns + buf_ns),
                                 static_cast<long long>(p->start_time),
                                 static_cast<long long>(p->start_sample));
                p->start_pending = false;
                read_position = p->start_sample;
                reading = true;
                if (p->start_time > consumed_ns) {
                    silent = KLOT__stream_format_ns_to_samples(&sf, p->start_time - consumed_ns);
                    // Rounding must not let the silence grow past the buffer.
                    if (silent > s)
                        silent = s;
                } else {
                    // A late start skips what should already have been heard: 10 ms late at 44100
                    // Hz moves 441 samples into the stream, so playback stays in time with the
                    // clock.
                    read_position += KLOT__stream_format_ns_to_samples(&sf, consumed_ns - p->start_time);
                }
            } else {
                KLOT__log_writef(p->log, KLOT__LOG_LEVEL_TRACE, "[zuvo] waiting for start time...\n");
                // Fills the whole buffer with silence, even if reading is still set from a stream
                // that was replaced between two passes.
                silent = s;
            }
        }
        // stop or a teardown has taken the stream away; the next one has to pass through
        // start_pending again.
        if (!p->stream)
            reading = false;
        // d.
        int64_t correction = KLOT__drift_correction_compute_correction(&p->drift, s - silent);
        // e.
        KLOT__Stream *stream = (p->stream && reading) ? p->stream : nullptr;
        // A reference of our own keeps the stream alive for the read below, since stop may drop
        // the plugin's once the lock is free.
        if (stream)
            KLOT__stream_incref(stream);
        // While the countdown runs, silence is written and the stream position does not move.
        const bool resyncing = p->resync_countdown > 0;
        pthread_mutex_unlock(&p->mutex);
        KLOT__stream_decref(drop);

        if (!buf)
            break;
        if (stream && !resyncing) {
            memset(buf, silence, size_t(KLOT__stream_format_compute_buffer_size(&sf, silent)));
            const int64_t rest = s - silent;
            if (rest > 0) {
                KLOT__read_stream_with_drift_correction(
                    stream, read_position, buf + KLOT__stream_format_compute_buffer_size(&sf, silent),
                    int32_t(rest), correction, nullptr, nullptr);
                // The correction is the number of samples the reader takes beyond those it
                // delivers: 882 delivered with a correction of 2 advance the position by 884.
                read_position += rest + correction;
            }
        } else {
            memset(buf, silence, size_t(stream_bytes));
        }
        // Held until the next pass, or until the release after the loop if there is none.
        previous = stream;

        // f. (the countdown) after the write below
        // g. Convert.
        const uint8_t *out = buf;
        int64_t out_bytes = stream_bytes;
        if (widen) {
            KLOT__stream_format_repack(&sf, buf, &of, wide, n);
            // The widened copy goes to the host; 16-bit samples opened as 32-bit double in size.
            out = wide;
            out_bytes = buf_bytes;
        } else if (dsd) {
            if (dsd_mode == YELTO_DSD_MODE_D2P || dsd_mode == YELTO_DSD_MODE_NONE) {
                // Works in place, so out stays on buf; the number of bytes to write is what the
                // converter returns.
                out_bytes = glue ? ConvertDSDtoPCM(&glue->dsd, buf, int(stream_bytes)) : 0;
            } else if (dsd_mode == YELTO_DSD_MODE_DOP) {
                KLOT__pack_dop_samples_32(&sf, buf, dopbuf, int32_t(stream_bytes), &p->dop_marker);
                out = dopbuf;
                // DoP puts 16 DSD bits plus a marker into each 32-bit word, which doubles the
                // bytes. This is why dopbuf was made twice as large.
                out_bytes = 2 * stream_bytes;
            } else {
                DsdConvert32bit(buf, int(stream_bytes), 1);
            }
        }
        // h.
        if (glue && glue->audio_write && glue->audio_write(out, int(out_bytes)) < 0) {
            // Called from the playback thread itself, so the owner is notified but no join takes
            // place.
            force_teardown_reason(&p->slots, reason_object("reason", "device_not_available"));
            continue; // the next pass finds the token stale
        }
        // f.
        KLOT__OutputSetupCallback cb = nullptr;
        void *cb_user = nullptr;
        pthread_mutex_lock(&p->mutex);
        // Counted after the write, so the delay consists of buffers the host has really taken.
        if (p->resync_countdown > 0) {
            p->resync_countdown -= buf_ns;
            // A token that has become stale gets no success report: its owner has been replaced
            // already.
            if (p->resync_countdown <= 0 && p->current == arg.token) {
                cb = p->setup_cb;
                cb_user = p->setup_user;
                // Cleared so that success is reported once. The call itself follows after
                // unlocking and gives the core the token it needs for start.
                p->setup_cb = nullptr;
            }
        }
        pthread_mutex_unlock(&p->mutex);
        if (cb)
            cb(cb_user, 0, arg.token);
    }
    KLOT__stream_decref(previous);
    KC__allocator_free(p->allocator, buf);
    KC__allocator_free(p->allocator, wide);
    KC__allocator_free(p->allocator, dopbuf);
    return nullptr;
}

void read_config_numbers(ZuvoOutput *p)
{
    json_t *c = p->config;
    // An absent key or a missing config reads as 0 and so ends up at the default.
    double resync = json_number_value(json_object_get(c, "resync_delay"));
    // Only values between 0 and 60 s are accepted, both ends excluded; 60 or -1 gives 0.1.
    p->resync_delay = resync > 0 && resync < 60 ? resync : 0.1;
    double duration = json_number_value(json_object_get(c, "buffer_duration"));
    log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] preferred buffer duration=%fs", duration > 0 ? duration : 0.05);
    double max_dsd = json_number_value(json_object_get(c, "max_dsd_rate"));
    log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] max dsd rate=%d", max_dsd > 0 ? int(max_dsd) : 256);
    double clock = json_number_value(json_object_get(c, "clock_rate"));
    log_line(p, KLOT__LOG_LEVEL_INFO, "[zuvo] clock rate=%f", clock > 0 ? clock : 1.0);
}

} // namespace

extern "C" {

// Combines device and DSD mode into one number, so that a change of either shows as a different
// route. USB host gives 5 for D2P and 4 for native or DoP. setup recognizes D2P by the codes 5, 7
// and 9, so the two places must agree.
int yelto_route_code(int output_device, int dsd_mode)
{
    switch (output_device) {
    case YELTO_OUTPUT_SPDIF_TX:
        // Native DSD has no code of its own on this output and falls to 0, unlike on the two
        // below.
        return dsd_mode == YELTO_DSD_MODE_D2P ? 7 : dsd_mode == YELTO_DSD_MODE_DOP ? 6 : 0;
    case YELTO_OUTPUT_USB_HOST:
        return dsd_mode == YELTO_DSD_MODE_D2P                                        ? 5
               : dsd_mode == YELTO_DSD_MODE_NATIVE || dsd_mode == YELTO_DSD_MODE_DOP ? 4
                                                                                    : 0;
    case YELTO_OUTPUT_I2S3_OUT:
        return dsd_mode == YELTO_DSD_MODE_D2P                                        ? 9
               : dsd_mode == YELTO_DSD_MODE_NATIVE || dsd_mode == YELTO_DSD_MODE_DOP ? 8
                                                                                    : 0;
    case YELTO_OUTPUT_USB_HOST_NULL:
        return YELTO_ROUTE_NO_DEVICE;
    default:
        return 0;
    }
}

// On success the caller gets the address of slots and releases the plugin with the delete function
// below. glue is only borrowed and must outlive the plugin.
int KLOT__zuvo_output_plugin_new(const KC__Allocator *allocator, KLOT__Device *device,
                                 json_t *output_config, KLOT__OutputPlugin **out_plugin,
                                 zuvo_yelto_glue *glue)
{
    *out_plugin = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *p = static_cast<ZuvoOutput *>(KC__allocator_alloc0(allocator, sizeof(ZuvoOutput)));
    if (!p)
        return KC__STATUS_OUT_OF_MEMORY;
    p->allocator = allocator;
    p->log = device ? KLOT__device_get_log(device) : nullptr;
    // Takes its own reference, so the plugin's config does not depend on the caller keeping one.
    // Anything but an object counts as no config.
    p->config = json_is_object(output_config) ? json_incref(output_config) : nullptr;
    json_t *paths = p->config ? json_object_get(p->config, "signal_path") : nullptr;
    // A deep copy, so that changes to the signal path leave the config untouched.
    p->signal_path = json_is_array(paths) ? json_deep_copy(paths) : nullptr;
    p->info = json_object();
    // Mutex and listeners do not exist yet at this point, so only the JSON values and the memory
    // have to go.
    if (!p->info) {
        json_decref(p->config);
        json_decref(p->signal_path);
        KC__allocator_free(allocator, p);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    json_t *mqa = p->config ? json_object_get(p->config, "mqa_capabilities") : nullptr;
    if (mqa)
        json_object_set(p->info, "mqa_capabilities", mqa);
    // json_object_set_new takes over the reference it is given, hence the extra one on the config.
    json_object_set_new(p->info, "config", p->config ? json_incref(p->config) : json_object());
    KLOT__output_message_listeners_init(&p->listeners, allocator);
    pthread_mutex_init(&p->mutex, nullptr);
    p->glue = glue;
    // Tokens are made by counting up first, so the first one handed out is 2, and the -1 in
    // current matches none.
    p->counter = 1;
    p->current = -1;
    p->state = kStateIdle;
    read_config_numbers(p);

    // The core reaches the plugin only through these pointers, and self turns their address back
    // into the object.
    KLOT__OutputPlugin *s = &p->slots;
    s->get_info = get_info;
    s->get_supported_formats = get_supported_formats;
    s->setup = setup;
    s->teardown = teardown;
    s->start = start;
    s->get_local_time = get_local_time;
    s->set_remote_time = set_remote_time;
    s->stop = stop;
    s->force_teardown = force_teardown;
    s->set_value = set_value;
    s->reserved = nullptr;
    s->send_message = send_message;
    s->add_message_listener = add_message_listener;
    s->remove_message_listener = remove_message_listener;
    s->get_output_delay = get_output_delay;

    init_static_data();
    if (glue) {
        glue->conversion_mode = 0;
        glue->conversion_rate = -1;
    }
    KLOT__log_writef(p->log, KLOT__LOG_LEVEL_INFO, "[zuvo] initializing output");
    KLOT__log_writef(p->log, KLOT__LOG_LEVEL_TRACE, "[output/zuvo] initialized");
    *out_plugin = s;
    return 0;
}

// Must not be called from the playback thread: the join would be skipped and the thread would go
// on in freed memory.
void KLOT__zuvo_output_plugin_delete(KLOT__OutputPlugin *plugin)
{
    if (!plugin)
        return;
    ZuvoOutput *p = self(plugin);
    // No thread may outlive the plugin: end a running output first.
    pthread_mutex_lock(&p->mutex);
    const bool running = p->state != kStateIdle;
    // Cleared first, so that no owner is notified about an output that ends by deletion.
    p->lost_cb = nullptr;
    pthread_mutex_unlock(&p->mutex);
    if (running) {
        pthread_mutex_lock(&p->mutex);
        // The new token makes the thread leave its loop at the next pass.
        p->current = ++p->counter;
        p->state = kStateIdle;
        pthread_mutex_unlock(&p->mutex);
    }
    // Done for an idle output as well, because a thread that ended itself after a failed write
    // still waits to be joined. Everything it uses is released only after this.
    join_thread(p);
    p->glue = nullptr;
    KLOT__stream_decref(p->stream);
    pthread_mutex_destroy(&p->mutex);
    KLOT__output_message_listeners_destroy(&p->listeners);
    json_decref(p->info);
    json_decref(p->signal_path);
    json_decref(p->config);
    KC__allocator_free(p->allocator, p);
}

// Used by stop_yelto and yelto_teardown_output. It returns after the lost callback has run.
void KLOT__zuvo_output_plugin_invoke_audio_focus_loss(KLOT__OutputPlugin *plugin)
{
    force_teardown_reason(plugin, reason_object("reason", "source_deselected"));
}

// Unlike the loss of focus, the reason carries resume as true, which lets the receiver tell the
// two apart.
void KLOT__zuvo_output_plugin_invoke_route_changed(KLOT__OutputPlugin *plugin)
{
    force_teardown_reason(plugin, json_pack("{s:s,s:b}", "route_changed", "lost", "resume", 1));
}

void KLOT__zuvo_output_plugin_invoke_signal_paths(KLOT__OutputPlugin *plugin)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    zuvo_output_send_signal_path(p);
    pthread_mutex_unlock(&p->mutex);
}

void KLOT__zuvo_output_plugin_invoke_mqa(KLOT__OutputPlugin *plugin, int original_rate,
                                         int subtype)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    if (p->glue) {
        // The numbers cross over: subtype 2 gives mode 1 and subtype 1 gives mode 2. Any other
        // subtype puts back the pair 0 and -1, which the constructor and stop also set.
        if (subtype == 2 || subtype == 1) {
            p->glue->conversion_mode = subtype == 2 ? 1 : 2;
            p->glue->conversion_rate = original_rate;
        } else {
            p->glue->conversion_mode = 0;
            p->glue->conversion_rate = -1;
        }
    }
    zuvo_output_send_signal_path(p);
    pthread_mutex_unlock(&p->mutex);
}

void KLOT__zuvo_output_plugin_invoke_alltodsd(KLOT__OutputPlugin *plugin, int rate)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    if (p->glue) {
        // Stays in force until stop or a call of invoke_mqa overwrites it.
        p->glue->conversion_mode = 3;
        p->glue->conversion_rate = rate;
    }
    zuvo_output_send_signal_path(p);
    pthread_mutex_unlock(&p->mutex);
}

void KLOT__zuvo_output_plugin_set_bt_src_samplerate(KLOT__OutputPlugin *plugin, int rate)
{
    ZuvoOutput *p = self(plugin);
    pthread_mutex_lock(&p->mutex);
    p->bt_rate = rate;
    pthread_mutex_unlock(&p->mutex);
}

// Ignores the token and pauses the host before stopping it. setup calls this without the lock
// after the old owner has been told of its loss.
int output_teardown_test(KLOT__OutputPlugin *plugin, int token)
{
    (void)token;
    ZuvoOutput *p = self(plugin);
    if (p->glue) {
        host_call(p->glue->audio_pause);
        host_call(p->glue->audio_stop);
    }
    return 0;
}

} // extern "C"
