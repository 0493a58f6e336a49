/*
 * yelto_host.cc - the entry points the player daemon calls: run and stop
 * the endpoint, tear its output down, report volume, mute and route
 * changes, press transport buttons and read what the core allows.
 *
 * The glue record is guarded by a reader-writer lock: every entry point
 * holds it shared for its whole call, and start_yelto takes it exclusively
 * to publish the record, its device, and to clear zuvoYelto before anything
 * is released. A stop that arrives while the endpoint is still being built
 * is remembered, and the run then returns instead of entering the loop.
 */
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "box.h"
#include "klot_host_kernel.h"
#include "klot_info.h"
#include "klot_session_host.h"
#include "klot_status.h"
#include "util.h"
#include "yelto_glue.h"
#include "yelto_host.h"
#include "yelto_run.h"
#include "zuvo_plugins.h"

extern "C" {
// Null means no run. Once set, the pointer also serves as the claim of the running endpoint:
// start_yelto refuses a second run while it is non-null. A record whose device is still null
// belongs to a run under construction.
KC_API zuvo_yelto_glue *zuvoYelto = nullptr;
}

namespace {

// Where both locks are needed, this one is taken before g_run_mutex, as stop_yelto does.
// start_yelto and finish_run release the one before they take the other, so no opposite order
// arises.
pthread_rwlock_t g_glue_lock = PTHREAD_RWLOCK_INITIALIZER;

/* The run's phases, for stop_yelto. */
std::mutex g_run_mutex;
// Set once phase 0 has succeeded and cleared by the stop that ends the loop, so KLOT__device_stop
// is called once per run.
bool g_running = false;       /* the device loop can be stopped */
// start_yelto looks at this just before phase 0, and finish_run clears it so that an old request
// cannot end the next run.
bool g_stop_requested = false; /* a stop came before it could be */

// While an object of this type lives, finish_run waits at its exclusive lock, so the record and
// device obtained through glue() stay valid until the destructor. Copying is deleted because a
// copy would unlock a second time.
struct Shared {
    Shared() { pthread_rwlock_rdlock(&g_glue_lock); }
    ~Shared() { pthread_rwlock_unlock(&g_glue_lock); }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;
    /* The running endpoint's glue record, or null. */
    zuvo_yelto_glue *glue() const { return zuvoYelto && zuvoYelto->device ? zuvoYelto : nullptr; }
};

void pause_ms(int ms)
{
    usleep(useconds_t(ms) * 1000);
}

/* Copies the characters of src without blanks and line ends. */
void copy_dense(char *to, size_t room, const char *src)
{
    // Appends after the text already in the buffer, so it must be terminated beforehand. That is
    // how the address ends up behind the "Zuvo:" prefix.
    size_t n = strlen(to);
    // One byte stays reserved for the terminator; characters that no longer fit are dropped
    // without notice.
    for (; *src && n + 1 < room; ++src)
        if (*src != ' ' && *src != '\t' && *src != '\r' && *src != '\n')
            to[n++] = *src;
    to[n] = '\0';
}

// Each call overwrites the one before, so the last line wins. The buffer behind arg must hold at
// least 10 bytes, of which nine are text.
int keep_last_line(const char *line, void *arg)
{
    snprintf(static_cast<char *>(arg), 10, "%s", line);
    return 0;
}

// Takes the Shared object to make sure the caller holds the lock; the returned plugin may be used
// only as long as that object lives. Null without a running endpoint.
KLOT__TransportPlugin *transport_of(const Shared &s)
{
    zuvo_yelto_glue *g = s.glue();
    return g ? KLOT__device_get_transport_plugin(g->device) : nullptr;
}

KLOT__VolumePlugin *volume_of(const Shared &s)
{
    zuvo_yelto_glue *g = s.glue();
    return g ? KLOT__device_get_volume_plugin(g->device) : nullptr;
}

/* The end of a run: unpublish, then release everything made. */
void finish_run(yelto_run *run, yelto_identity *identity, bool pauses)
{
    // The exclusive lock is granted only after each entry point in progress has left. Later ones
    // find null, which is why the releases below need no lock.
    pthread_rwlock_wrlock(&g_glue_lock);
    zuvo_yelto_glue *glue = zuvoYelto;
    zuvoYelto = nullptr;
    pthread_rwlock_unlock(&g_glue_lock);
    {
        std::lock_guard<std::mutex> l(g_run_mutex);
        g_running = false;
        g_stop_requested = false;
    }
    // A completed run waits 20 ms after each release; a failed start passes false and gets waits
    // of 0.
    const int step = pauses ? 20 : 0;
    if (pauses)
        pause_ms(50);
    // The device goes before the plugins that were set on it, and the log goes last because the
    // output's playback thread writes to it until the plugin's delete has joined that thread.
    if (run->device) {
        KLOT__device_delete(run->device);
        run->device = nullptr;
        pause_ms(step);
    }
    if (run->output) {
        KLOT__zuvo_output_plugin_delete(run->output);
        run->output = nullptr;
        pause_ms(step);
    }
    if (run->volume) {
        KLOT__zuvo_volume_plugin_delete(run->volume);
        run->volume = nullptr;
        pause_ms(step);
    }
    if (run->transport) {
        KLOT__zuvo_transport_plugin_delete(run->transport);
        run->transport = nullptr;
        pause_ms(step);
    }
    if (run->log) {
        KLOT__log_delete(run->log);
        run->log = nullptr;
        pause_ms(step);
    }
    if (pauses)
        pause_ms(50);
    json_decref(run->config);
    // Only now is the record free of users: the playback thread converted DSD with glue->dsd and
    // called the host through its pointers until the output was deleted.
    if (glue) {
        dsd_pcm_state_release(&glue->dsd);
        free(glue);
    }
    free(identity);
    free(run);
}

// Returns a borrowed reference, valid while run->config lives. A missing config, a missing key and
// a value of another type all give null.
json_t *config_object(yelto_run *run, const char *key)
{
    json_t *v = run->config ? json_object_get(run->config, key) : nullptr;
    return json_is_object(v) ? v : nullptr;
}

} // namespace

extern "C" {

// Prints the message and the status text on one line, so the format needs neither a colon nor a
// line end.
void kcfail(int status, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, ": %s\n", KC__status_to_string(status));
}

void fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void log_to_stderr(const KLOT__LogRecord *record, void *)
{
    // A level outside 0 to 5 prints as "?" instead of indexing past the six names.
    const char *level = record->level >= 0 && record->level < 6 ? KLOT__LogLevelString[record->level]
                                                                 : "?";
    // Microseconds become seconds: 1500000 prints as 1.500.
    fprintf(stderr, "[%07d] [t%lld] %4.3f %s %s\n", record->sequence,
            static_cast<long long>(syscall(SYS_gettid)), double(record->time_us) * 1e-6, level,
            record->text);
}

void client_types_cb(void *, int count, const char **types)
{
    fprintf(stderr, "Got %d client types:\n\n", count);
    for (int i = 0; i < count; ++i)
        fprintf(stderr, "    %s\n", types[i]);
}

// Gives 0 for wlan0, 1 for eth1 and -1 for any other interface or a failed command. The output
// plugin's sync_offset picks its config key by this number and applies no offset for -1.
int yelto_check_net_type(void)
{
    char last[10] = "";
    if (popen_read_lines("ip route | grep default | awk '{print $5}'", sizeof last, keep_last_line,
                         last) < 0)
        return -1;
    if (strstr(last, "wlan0"))
        return 0;
    if (strstr(last, "eth1"))
        return 1;
    return -1;
}

// Fills identity and always returns 0: a missing file, vendor or model is only reported, and
// config_device_info puts defaults in place of the null fields. run->config must stay alive as
// long as identity is used, since vendor and model point into it.
int get_info_from_json(yelto_run *run, yelto_identity *identity, const char *config_path,
                       int firmware_version)
{
    json_error_t error;
    run->config = config_path ? json_load_file(config_path, 0, &error) : nullptr;
    if (!run->config)
        fprintf(stderr, "Invalid config %s:%d: %s\n", config_path ? config_path : "(null)",
                config_path ? error.line : 0, config_path ? error.text : "no path");
    // Needs the record start_yelto has published. It is read without the lock because only this
    // run's own finish_run takes it away again.
    zuvo_yelto_glue *glue = zuvoYelto;
    // The prefix below is copied without a terminator; the zeroed buffer supplies the one
    // copy_dense looks for.
    memset(glue->unique_id, 0, sizeof glue->unique_id);
    memcpy(glue->unique_id, "Zuvo:", 5);
    std::string mac_path = box_path("/sys/class/net/wlan0/address");
    if (FILE *f = fopen(mac_path.c_str(), "r")) {
        // An address line of 17 characters plus line end and terminator takes 19 of the 20 bytes.
        // If the file cannot be opened, the id stays "Zuvo:".
        char line[20], last[20] = "";
        while (fgets(line, sizeof line, f))
            memcpy(last, line, sizeof last);
        fclose(f);
        copy_dense(glue->unique_id, sizeof glue->unique_id, last);
    }
    // Null for an absent key and for a value that is no string.
    auto text = [&](const char *key) -> const char * {
        return run->config ? json_string_value(json_object_get(run->config, key)) : nullptr;
    };
    identity->unique_id = glue->unique_id;
    identity->vendor = text("vendor");
    identity->model = text("model");
    identity->serial = "";
    char number[10];
    snprintf(number, sizeof number, "%d", firmware_version);
    glue->version[0] = '\0';
    copy_dense(glue->version, sizeof glue->version, number);
    identity->version = glue->version;
    if (!identity->vendor)
        fprintf(stderr, "Invalid config %s: missing vendor\n", config_path ? config_path : "(null)");
    if (!identity->model)
        fprintf(stderr, "Invalid config %s: missing model\n", config_path ? config_path : "(null)");
    return 0;
}

// Runs after get_info_from_json, whose strings it hands to the device's info.
int config_device_info(yelto_run *run, yelto_identity *identity)
{
    KLOT__Info *info = KLOT__device_get_info(run->device);
    struct {
        const char *key, *value, *what;
    } keys[] = {
        {"unique_id", identity->unique_id, "uniqueid"},
        {"vendor", identity->vendor ? identity->vendor : "Zuvo", "vendor"},
        {"model", identity->model ? identity->model : "Null Device Sample", "model"},
        {"serial", identity->serial ? identity->serial : "", "serial"},
        {"version", identity->version, "version"},
    };
    // A field that is refused is reported and the loop goes on, so the remaining ones are still
    // set.
    for (auto &k : keys) {
        int r = KLOT__info_set(info, k.key, k.value);
        if (r != 0)
            kcfail(r, "failed to set %s", k.what);
    }
    return 0;
}

// Blocks the calling thread for the whole run. Returns 0 when the loop ended normally or a stop
// came during construction, and 1 when the start or the loop failed.
int start_yelto(const char *config_path, yelto_host_ops *host)
{
    // 1. One run at a time.
    auto *run = static_cast<yelto_run *>(calloc(1, sizeof(yelto_run)));
    auto *identity = static_cast<yelto_identity *>(calloc(1, sizeof(yelto_identity)));
    auto *glue = static_cast<zuvo_yelto_glue *>(calloc(1, sizeof(zuvo_yelto_glue)));
    // free accepts null, so this one branch covers every mix of failed allocations and a missing
    // host.
    if (!run || !identity || !glue || !host) {
        free(run);
        free(identity);
        free(glue);
        return 1;
    }
    // The test and the publication share one exclusive hold; otherwise two starts at once could
    // both find null.
    pthread_rwlock_wrlock(&g_glue_lock);
    if (zuvoYelto) {
        pthread_rwlock_unlock(&g_glue_lock);
        fail("failure running: the endpoint already runs");
        free(run);
        free(identity);
        free(glue);
        return 1;
    }
    // 3. (before publication, so that nobody sees a half-filled record)
    glue->max_volume = host->max_volume;
    glue->current_volume = host->current_volume;
    // Only the low byte is kept: 0x101 becomes 1.
    glue->mute = static_cast<unsigned char>(host->mute_state & 0xFF);
    glue->set_volume = host->set_volume;
    glue->set_mute = host->set_mute;
    glue->audio_create = host->audio_create;
    glue->audio_play = host->audio_play;
    glue->reserved4 = host->reserved4;
    glue->audio_pause = host->audio_pause;
    glue->audio_stop = host->audio_stop;
    glue->audio_write = host->audio_write;
    glue->update_play_mode = host->update_play_mode;
    glue->update_now_playing = host->update_now_playing;
    glue->update_artwork = host->update_artwork;
    glue->get_dsd_mode = host->get_dsd_mode;
    glue->get_output_device = host->get_output_device;
    glue->net_type_probe = yelto_check_net_type;
    glue->conversion_mode = 0;
    glue->conversion_rate = -1;
    // The device is still null here, so entry points that go through glue() do nothing yet, while
    // stop_yelto already sees a run and can leave its request.
    zuvoYelto = glue;
    pthread_rwlock_unlock(&g_glue_lock);
    // 2.
    signal(SIGPIPE, SIG_IGN);
    // Both settings hold for the whole process and finish_run does not undo them. With SIGPIPE
    // ignored, writing to a closed connection fails with EPIPE instead of ending the daemon.
    signal(SIGUSR1, SIG_IGN);
    // 4.
    get_info_from_json(run, identity, config_path, host->firmware_version);
    // 5.
    int r = KLOT__log_new(nullptr, 262144, &run->log);
    if (r != 0) {
        kcfail(r, "failure initializing log");
        finish_run(run, identity, false);
        return 1;
    }
    KLOT__log_add_callback(run->log, log_to_stderr, nullptr);
    // 6.
    KLOT__Device *device = nullptr;
    r = KLOT__device_new(nullptr, run->log, &device);
    if (r != 0) {
        kcfail(r, "failure initializing log");
        finish_run(run, identity, false);
        return 1;
    }
    // Stored only after success, so finish_run deletes a device only if one was made.
    run->device = device;
    // 7.-9.
    if (KLOT__zuvo_output_plugin_new(nullptr, device, config_object(run, "output"), &run->output,
                                     glue) == 0)
        KLOT__device_set_output_plugin(device, run->output);
    else
        fail("failed to initialize null output");
    // A plugin that cannot be made is reported but does not end the run; the entry points test the
    // plugin for null before they use it.
    if (KLOT__zuvo_volume_plugin_new(nullptr, device, config_object(run, "volume"), &run->volume,
                                     glue) == 0)
        KLOT__device_set_volume_plugin(device, run->volume);
    else
        fail("failed to initialize software volume");
    if (KLOT__zuvo_transport_plugin_new(nullptr, device, config_object(run, "transport"),
                                        &run->transport, glue) == 0)
        KLOT__device_set_transport_plugin(device, run->transport);
    else
        fail("failed to initialize dummy transport");
    // 10.-11.
    config_device_info(run, identity);
    KLOT__device_set_client_types_callback(device, client_types_cb, run->log);
    // The device becomes reachable for the entry points.
    pthread_rwlock_wrlock(&g_glue_lock);
    // Comes after the plugins and the info are set, so no entry point meets a device that is still
    // being furnished.
    glue->device = device;
    pthread_rwlock_unlock(&g_glue_lock);

    // 12.
    int status = 0;
    bool run_loop = false;
    {
        // The mutex spans the test, phase 0 and the setting of g_running. A stop therefore comes
        // either before, and is seen as a request, or after, and can stop the device; with a gap
        // between the steps it could be lost.
        std::lock_guard<std::mutex> l(g_run_mutex);
        if (g_stop_requested) {
            g_stop_requested = false;
        } else {
            r = KLOT__device_run_phase0(device);
            if (r != 0) {
                kcfail(r, "failure running");
                status = 1;
            } else {
                g_running = true;
                run_loop = true;
            }
        }
    }
    if (run_loop) {
        // Runs without either lock, so that entry points and stop_yelto can get through while the
        // loop is active.
        r = KLOT__device_run_phase1(device);
        if (r != 0) {
            kcfail(r, "failure running");
            status = 1;
        }
    }
    // 13.
    finish_run(run, identity, true);
    return status;
}

// Returns how many user ids were handed back as still occupied; 0 means none.
int yelto_end_script_users(void)
{
    std::vector<uint32_t> kept = klot::end_script_users();
    for (uint32_t uid : kept)
        fail("a process of script host user %u lives on: the user is not handed out", uid);
    return static_cast<int>(kept.size());
}

int yelto_bound_script_hosts(void)
{
    std::vector<std::string> missing = klot::bound_hosts_kernel();
    for (const std::string &line : missing)
        fail("script hosts' kernel memory: %s", line.c_str());
    return static_cast<int>(missing.size());
}

// Ends a playing output first, gives that 200 ms, then stops the loop. Also returns 0 when nothing
// runs or the request was only noted; another value comes from KLOT__device_stop.
int stop_yelto(void)
{
    Shared s;
    if (!zuvoYelto)
        return 0; // not running
    zuvo_yelto_glue *glue = s.glue();
    if (!glue) {
        // Still being built: the run returns instead of entering its loop.
        std::lock_guard<std::mutex> l(g_run_mutex);
        g_stop_requested = true;
        return 0;
    }
    if (KLOT__OutputPlugin *output = KLOT__device_get_output_plugin(glue->device))
        KLOT__zuvo_output_plugin_invoke_audio_focus_loss(output);
    pause_ms(200);
    std::lock_guard<std::mutex> l(g_run_mutex);
    // Either the run has not passed phase 0 yet, and will find the request there, or an earlier
    // stop has already been here, and finish_run discards it.
    if (!g_running) {
        g_stop_requested = true;
        return 0;
    }
    g_running = false;
    int r = KLOT__device_stop(glue->device);
    if (r != 0) {
        kcfail(r, "failure running");
        return r;
    }
    return 0;
}

// Ends the current output like stop_yelto does, but leaves the device loop running.
void yelto_teardown_output(void)
{
    Shared s;
    if (zuvo_yelto_glue *g = s.glue())
        if (KLOT__OutputPlugin *output = KLOT__device_get_output_plugin(g->device))
            KLOT__zuvo_output_plugin_invoke_audio_focus_loss(output);
}

void yelto_update_volume(int volume, int max_volume)
{
    Shared s;
    if (KLOT__VolumePlugin *v = volume_of(s))
        KLOT__zuvo_volume_invoke(v, volume, max_volume);
}

// Every nonzero value mutes, unlike the enable call below, where only exactly 1 enables.
void yelto_update_volume_mute(unsigned mute)
{
    Shared s;
    if (KLOT__VolumePlugin *v = volume_of(s))
        KLOT__zuvo_volume_invoke_mute(v, mute != 0);
}

void yelto_update_volume_en(int enable)
{
    Shared s;
    if (KLOT__VolumePlugin *v = volume_of(s))
        KLOT__zuvo_volume_invoke_enable(v, enable == 1);
}

void yelto_update_route(int output_device, int changed)
{
    Shared s;
    zuvo_yelto_glue *g = s.glue();
    if (!g)
        return;
    int dsd_mode = g->get_dsd_mode ? g->get_dsd_mode() : 0;
    int route = yelto_route_code(output_device, dsd_mode);
    // Stores the new code and compares the old one in a single step. USB host in D2P mode gives 5;
    // a second report of the same ends here and does not disturb playback. A changed DSD mode on
    // the same device gives another code and goes on.
    if (__atomic_exchange_n(&g->route, route, __ATOMIC_RELAXED) == route)
        return;
    KLOT__OutputPlugin *output = KLOT__device_get_output_plugin(g->device);
    if (!output)
        return;
    // A real change forces the output down with a route reason; otherwise playback continues and
    // only the signal path is sent again.
    if (changed)
        KLOT__zuvo_output_plugin_invoke_route_changed(output);
    else
        KLOT__zuvo_output_plugin_invoke_signal_paths(output);
}

void yelto_transport_play_pause(void)
{
    Shared s;
    if (KLOT__TransportPlugin *t = transport_of(s))
        KLOT__transport_invoke_playpause(t);
}

void yelto_transport_pause(void)
{
    Shared s;
    if (KLOT__TransportPlugin *t = transport_of(s))
        KLOT__transport_invoke_pause(t);
}

void yelto_transport_next(void)
{
    Shared s;
    if (KLOT__TransportPlugin *t = transport_of(s))
        KLOT__transport_invoke_next(t);
}

void yelto_transport_previous(void)
{
    Shared s;
    if (KLOT__TransportPlugin *t = transport_of(s))
        KLOT__transport_invoke_previous(t);
}

void yelto_transport_shuffle(void)
{
    Shared s;
    if (KLOT__TransportPlugin *t = transport_of(s))
        KLOT__transport_invoke_shuffle(t);
}

void yelto_transport_loop(void)
{
    Shared s;
    if (KLOT__TransportPlugin *t = transport_of(s))
        KLOT__transport_invoke_loop(t);
}

void yelto_transport_seek(int seconds)
{
    Shared s;
    if (KLOT__TransportPlugin *t = transport_of(s))
        KLOT__transport_invoke_seek(t, seconds);
}

// Without a running endpoint the answer is 1, so the button counts as allowed. The relaxed load is
// enough because no other data is read on the strength of this flag; the two functions below work
// alike.
int get_yelto_previous_allowed(void)
{
    Shared s;
    zuvo_yelto_glue *g = s.glue();
    return g ? __atomic_load_n(&g->previous_allowed, __ATOMIC_RELAXED) : 1;
}

int get_yelto_next_allowed(void)
{
    Shared s;
    zuvo_yelto_glue *g = s.glue();
    return g ? __atomic_load_n(&g->next_allowed, __ATOMIC_RELAXED) : 1;
}

int get_yelto_seek_allowed(void)
{
    Shared s;
    zuvo_yelto_glue *g = s.glue();
    return g ? __atomic_load_n(&g->seek_allowed, __ATOMIC_RELAXED) : 1;
}

} // extern "C"
