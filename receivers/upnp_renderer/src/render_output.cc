/*
 * render_output.cc - the renderer's one point of contact with the playback
 * engine: the output operations the services call, forwarded through one
 * output-module record to the engine's dlna_render_ops record, and the
 * engine's end-of-stream call.
 *
 * The end of a stream is only posted here (an eventfd the AVTransport's
 * thread waits on): the engine's play thread calls it, and it must never
 * wait for a renderer lock, since the Stop handler holds the AVTransport
 * mutex while the engine joins that very thread.
 *
 * A failed open is posted the same way, but only for the URI handed to the
 * engine last: each failure names its URI, and the hand-over of a new one
 * voids what is pending, so a failure is never taken for a later URI nor
 * lost for its own, whichever thread comes first.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dlna_render.h"
#include "render_internal.h"

namespace {

dlna_render_ops *g_ops = nullptr;
output_transition_cb g_transition_cb = nullptr;
output_meta_cb g_meta_cb = nullptr;
track_meta g_track_meta = {nullptr, nullptr, nullptr, nullptr, nullptr};
/* Last duration and position answered, in ms; by the position thread and
 * set_uri, both under the AVTransport mutex. */
int64_t g_cache_duration = 0;
int64_t g_cache_position = 0;

const int g_ends_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
const int g_fails_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

/* The URI handed to the engine last and whether the engine reported it
 * failed since; under g_fail_lock, which is taken under the engine's URL
 * lock and never around a call into the engine. */
std::mutex g_fail_lock;
std::string g_handed_uri;
bool g_handed_failed = false;

/* Before the engine sees the URI: a failure it reports for it from then on
 * counts, one of the URI before it no longer does. */
void hand_over(const char *uri)
{
    std::lock_guard<std::mutex> lock(g_fail_lock);
    g_handed_uri = uri ? uri : "";
    g_handed_failed = false;
}

int take_count(int fd)
{
    uint64_t n = 0;
    if (fd < 0 || read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
        return 0;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

void post_one(int fd)
{
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
    }
}

void drop_next_uri()
{
    if (g_ops && g_ops->next_uri) {
        std::free(g_ops->next_uri);
        g_ops->next_uri = nullptr;
    }
}

int m_add_options(void *)
{
    return 0;
}

int m_init(dlna_render_ops *ops)
{
    track_meta_clear(&g_track_meta);
    for (size_t i = 0; i < render_supported_count; i++)
        mime_add_supported(render_supported_types[i]);
    g_ops = ops;
    return 0;
}

void m_set_uri(const char *uri, output_meta_cb cb)
{
    g_meta_cb = cb;
    track_meta_clear(&g_track_meta);
    if (!g_ops || !g_ops->set_uri)
        return;
    drop_next_uri();
    g_cache_duration = 0;
    g_cache_position = 0;
    hand_over(uri);
    g_ops->set_uri(uri);
}

void m_set_next_uri(const char *uri)
{
    if (!g_ops)
        return;
    drop_next_uri();
    if (uri && *uri)
        g_ops->next_uri = strdup(uri);
}

/* A record without the slot cannot do it: that is a failure, not a
 * success with nothing played. */
int m_play(output_transition_cb cb)
{
    g_transition_cb = cb;
    if (!g_ops || !g_ops->play)
        return -1;
    g_ops->play();
    return 0;
}

int m_stop(void)
{
    if (!g_ops || !g_ops->stop)
        return -1;
    g_ops->stop();
    return 0;
}

int m_pause(void)
{
    if (!g_ops || !g_ops->pause)
        return -1;
    g_ops->pause();
    return 0;
}

/* -1 when the engine did not seek: a target past the end of a stream of
 * known length, or a source that cannot seek. */
int m_seek(int64_t seconds)
{
    if (!g_ops || !g_ops->seek)
        return 0;
    int64_t ms = seconds > INT_MAX / 1000 ? INT_MAX : seconds < 0 ? 0 : seconds * 1000;
    int64_t duration = g_ops->get_duration ? g_ops->get_duration() : 0;
    if (duration > 0 && ms > duration)
        return -1;
    return g_ops->seek(static_cast<int>(ms)) < 0 ? -1 : 0;
}

int m_get_position(int64_t *duration, int64_t *position)
{
    *duration = g_cache_duration;
    *position = g_cache_position;
    if (!g_ops)
        return -1;
    int64_t d = g_ops->get_duration ? g_ops->get_duration() : 0;
    int64_t p = g_ops->get_position ? static_cast<int64_t>(g_ops->get_position()) * 1000 : 0;
    if (get_player_status() == 5)
        return -1;
    if (p < d) {
        g_cache_position = p;
    } else {
        // Past the end (or no duration yet): the end of the last track known.
        p = g_cache_duration;
        g_cache_position = p;
    }
    g_cache_duration = d;
    *duration = d;
    *position = p;
    return 0;
}

int m_get_volume(float *v)
{
    if (!g_ops)
        return -1;
    *v = static_cast<float>(g_ops->volume);
    return 0;
}

int m_set_volume(float v)
{
    if (g_ops && g_ops->set_volume)
        g_ops->set_volume(static_cast<double>(v));
    return 0;
}

int m_get_mute(int *m)
{
    if (!g_ops)
        return -1;
    *m = g_ops->mute_state;
    return 0;
}

int m_set_mute(int m)
{
    if (!g_ops)
        return -1;
    g_ops->mute_state = static_cast<unsigned char>(m ? 1 : 0);
    // The engine never reads the byte: the mute has to be applied.
    mute_callback(m ? 1 : 0);
    return 0;
}

const render_output_module k_module = {
    "gst",
    "GStreamer multimedia framework",
    m_add_options,
    m_init,
    m_set_uri,
    m_set_next_uri,
    m_play,
    m_stop,
    m_pause,
    m_seek,
    m_get_position,
    m_get_volume,
    m_set_volume,
    m_get_mute,
    m_set_mute,
};

const render_output_module *g_module = nullptr;

}

int render_out_init(dlna_render_ops *ops)
{
    g_module = &k_module;
    return g_module->init ? g_module->init(ops) : -1;
}

int render_out_add_options(void *context)
{
    const render_output_module *m = g_module ? g_module : &k_module;
    return m->add_options ? m->add_options(context) : 0;
}

void render_out_set_uri(const char *uri, output_meta_cb cb)
{
    if (g_module && g_module->set_uri)
        g_module->set_uri(uri, cb);
}

void render_out_set_next_uri(const char *uri)
{
    if (g_module && g_module->set_next_uri)
        g_module->set_next_uri(uri);
}

int render_out_play(output_transition_cb cb)
{
    return g_module && g_module->play ? g_module->play(cb) : -1;
}

int render_out_stop(void)
{
    return g_module && g_module->stop ? g_module->stop() : -1;
}

int render_out_pause(void)
{
    return g_module && g_module->pause ? g_module->pause() : -1;
}

int render_out_seek(int64_t seconds)
{
    return g_module && g_module->seek ? g_module->seek(seconds) : -1;
}

int render_out_get_position(int64_t *duration, int64_t *position)
{
    return g_module && g_module->get_position ? g_module->get_position(duration, position) : -1;
}

int render_out_get_volume(float *v)
{
    return g_module && g_module->get_volume ? g_module->get_volume(v) : -1;
}

int render_out_set_volume(float v)
{
    return g_module && g_module->set_volume ? g_module->set_volume(v) : -1;
}

int render_out_get_mute(int *m)
{
    return g_module && g_module->get_mute ? g_module->get_mute(m) : -1;
}

int render_out_set_mute(int m)
{
    return g_module && g_module->set_mute ? g_module->set_mute(m) : -1;
}

void render_out_reload_uri(const char *uri)
{
    if (!g_ops || !g_ops->set_uri)
        return;
    g_cache_duration = 0;
    g_cache_position = 0;
    hand_over(uri);
    g_ops->set_uri(uri);
}

char *render_out_take_next_uri(void)
{
    if (!g_ops)
        return nullptr;
    char *uri = g_ops->next_uri;
    g_ops->next_uri = nullptr;
    return uri;
}

output_transition_cb render_out_transition_cb(void)
{
    return g_transition_cb;
}

output_meta_cb render_out_meta_cb(void)
{
    return g_meta_cb;
}

track_meta *render_out_track_meta(void)
{
    return &g_track_meta;
}

dlna_render_ops *render_out_ops(void)
{
    return g_ops;
}

int render_ends_fd(void)
{
    return g_ends_fd;
}

int render_ends_take(void)
{
    return take_count(g_ends_fd);
}

int render_fails_fd(void)
{
    return g_fails_fd;
}

int render_fails_take(void)
{
    take_count(g_fails_fd);
    std::lock_guard<std::mutex> lock(g_fail_lock);
    const bool failed = g_handed_failed;
    g_handed_failed = false;
    return failed ? 1 : 0;
}

void dlna_render_track_done(void)
{
    // No lock: the AVTransport's thread applies the end under its mutex.
    post_one(g_ends_fd);
}

void dlna_render_open_failed(const char *url)
{
    {
        std::lock_guard<std::mutex> lock(g_fail_lock);
        if (!url || g_handed_uri != url)
            return;
        g_handed_failed = true;
    }
    // As the end of a stream: applied by the AVTransport's thread.
    post_one(g_fails_fd);
}
