/*
 * dlna_player.cc - the UPnP source: the record g_dlna_player, the URL queue
 * of g_config with its thread "http_thread", and the opening of a stream as
 * the track "DLNA".
 *
 * Sound only while the renderer plays: a stream opened while the renderer
 * is stopped or paused is held open (the decoder ready, no track) and its
 * track is created by the next play. A stop ends everything in flight:
 * it empties the queue, drops a held stream and moves the stop count on,
 * and an open that began before it finds the count moved when it comes to
 * create its track (under track_lock, as the stop) and gives up. An open
 * that fails for the current URL is reported to the renderer.
 *
 * Only http:// URLs are queued (the renderer's own rule): the decoder reads
 * an address without a scheme as a local file, so nothing a control point
 * sends may reach it otherwise.
 *
 * Lock order: track_lock, then url_lock (set_uri holds both, briefly). No
 * network wait happens under either: set_uri only queues and wakes
 * http_thread, and http_thread takes the newest URL out of the queue under
 * url_lock and stops the old track and opens the new stream without it. An
 * open that finds a newer URL queued behind it gives way before it creates
 * the track, so of URLs sent in quick succession only the last plays. The
 * end of a stream reaches the renderer from the play thread, and the
 * renderer hands its next URI over through set_uri.
 */
#include "dlna_player.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <strings.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "audio_track.h"
#include "dlna_render.h"
#include "pcm_control.h"
#include "play_thread.h"
#include "player_output.h"
#include "process_bar.h"
#include "util.h"

std::atomic<dlna_player_t *> g_dlna_player{nullptr};
std::atomic<int> g_http_run{0};

namespace {

bool g_http_started = false; /* the control thread's own */
/* A URL was queued or the thread is to end; waited on with url_lock. */
std::condition_variable g_url_wake;

/* Under track_lock: whether the renderer plays (set by play, cleared by
 * pause and stop), and whether an opened stream waits for it. */
bool g_play_wanted = false;
bool g_held = false;
int g_held_is_dsd = 0;
std::string g_held_url; /* what a failure of the held stream is reported for */
/* Moved on by every stop, under track_lock and url_lock both. */
std::atomic<unsigned> g_stop_count{0};

bool accepted(const char *url)
{
    return strncasecmp(url, "http://", 7) == 0 && strstr(url, "https:") == nullptr;
}

/* With url_lock held. */
void queue_url(const char *url)
{
    char *copy = strdup(url);
    auto *node = new (std::nothrow) url_node_t{copy, nullptr};
    if (!copy || !node) {
        free(copy);
        delete node;
        return;
    }
    *g_config->url_tail_link = node;
    g_config->url_tail_link = &node->next;
    g_config->url_count++;
}

/* With url_lock held. */
void drop_head()
{
    url_node_t *node = g_config->url_head;
    if (!node)
        return;
    g_config->url_head = node->next;
    if (!g_config->url_head)
        g_config->url_tail_link = &g_config->url_head;
    g_config->url_count--;
    free(node->url);
    delete node;
}

/* A newer URL waits in the queue: the one being opened gives way. */
bool superseded()
{
    std::lock_guard<std::mutex> lock(g_config->url_lock);
    return g_config->url_head != nullptr;
}

enum open_result { OPEN_PLAYED, OPEN_HELD, OPEN_DROPPED, OPEN_FAILED };
open_result open_stream(const char *url, bool give_way, unsigned stop_count);

/* With track_lock held: closes a stream held for play. */
void drop_held()
{
    if (g_held) {
        close_decoder();
        g_held = false;
        g_held_url.clear();
    }
}

/* With track_lock held: the track of the held or just opened stream. */
int create_track(dlna_player_t *p, int is_dsd)
{
    return p->record && p->record->create
               ? p->record->create(TRACK_NAME_DLNA, p->sample_rate, p->bits_per_sample, p->channels,
                                   is_dsd, 0, nullptr)
               : -1;
}

} // namespace

int init_dlna(dlna_player_ops *record)
{
    log_info("start DLNA player\n");
    auto *p = new (std::nothrow) dlna_player_t();
    auto *cb = new (std::nothrow) decoder_callback_t();
    if (!p || !cb) {
        delete p;
        delete cb;
        log_error("malloc g_dlna_player failed\n");
        return -1;
    }
    p->callback = cb;
    p->record = record;
    if (dlna_player_t *old = g_dlna_player.exchange(p)) {
        delete old->callback;
        delete old;
    }
    log_info("start_dlna!\n");
    return 0;
}

void release_dlna(void)
{
    if (dlna_player_t *p = g_dlna_player.load()) {
        /* The decoder thread reads the callback block until it is joined. */
        release_decoder();
        g_dlna_player = nullptr;
        delete p->callback;
        delete p;
    }
    log_info("release_dlna!\n");
}

int start_dlna_render(dlna_player_ops *record)
{
    if (record)
        dlna_render_start(&record->render);
    return 0;
}

int start_http_thread(void)
{
    if (!g_config || g_http_started)
        return -1;
    g_http_run = 1;
    int err = pthread_create(&g_config->http_thread, nullptr, http_thread, nullptr);
    if (err != 0) {
        g_http_run = 0;
        log_error("create http_thread failed! reason:%s\n", strerror(err));
        return err;
    }
    g_http_started = true;
    return 0;
}

void stop_http_thread(void)
{
    g_http_run = 0;
    if (!g_config || !g_http_started)
        return;
    {
        std::lock_guard<std::mutex> lock(g_config->url_lock);
        g_url_wake.notify_all();
    }
    pthread_join(g_config->http_thread, nullptr);
    g_http_started = false;
    {
        std::lock_guard<std::mutex> track(g_config->track_lock);
        drop_held();
        g_play_wanted = false;
    }
    std::lock_guard<std::mutex> lock(g_config->url_lock);
    while (g_config->url_head)
        drop_head();
}

void current_url_callback(const char *url)
{
    if (!g_config)
        return;
    const char *mode = get_work_mode_name(get_work_mode());
    std::lock_guard<std::mutex> track(g_config->track_lock);
    log_debug("mode=%s lock\n", mode);
    if (!url || !*url) {
        log_error("current_url is NULL\n");
    } else if (!accepted(url)) {
        log_warn("current_url refused, only http:// is played\n");
    } else {
        std::lock_guard<std::mutex> lock(g_config->url_lock);
        reinit_process_bar();
        queue_url(url);
        g_url_wake.notify_all();
    }
    log_debug("mode=%s unlock\n", mode);
}

void *http_thread(void *)
{
    prctl(PR_SET_NAME, "http_thread");
    player_config_t *c = g_config;
    std::unique_lock<std::mutex> lock(c->url_lock);
    for (;;) {
        g_url_wake.wait(lock, [c] { return g_http_run != 1 || c->url_head; });
        if (g_http_run != 1)
            break;
        lock.unlock();
        int decoder_done = get_decoder_done_flag();
        int player_done = get_player_done_flag();
        if (decoder_done == 0 || player_done == 0) {
            log_debug("decoder_done_flag=%d, player_done_flag=%d\n", decoder_done, player_done);
            /* Stopped before its output is closed: with the output gone
             * the play thread would run the rest of the ring out at once
             * and, when the decoder had read the whole stream already,
             * report a stream that was cut off as played to its end. */
            set_player_status(PLAYER_STOPPED);
            player_pcm_close();
            release_decoder();
            stop_music_theard();
        }
        {
            std::lock_guard<std::mutex> track(c->track_lock);
            drop_held();
        }
        lock.lock();
        /* Only the newest URL is opened; what came before it is dropped. */
        while (c->url_count >= 2)
            drop_head();
        if (!c->url_head || g_http_run != 1)
            continue;
        std::string url = c->url_head->url;
        drop_head();
        const unsigned stop_count = g_stop_count.load();
        lock.unlock();
        const open_result r = open_stream(url.c_str(), true, stop_count);
        lock.lock();
        /* Only a failure of the URL still current reaches the renderer. The
         * check and the report are one step under url_lock, which a new URL
         * (set_uri) and a stop both take: neither can come between them, so
         * a renderer that has handed over a newer URL never gets the old
         * one's failure after it. */
        if (r == OPEN_FAILED && g_stop_count.load() == stop_count && !c->url_head)
            dlna_render_open_failed(url.c_str());
    }
    return nullptr;
}

namespace {

open_result open_stream(const char *url, bool give_way, unsigned stop_count)
{
    log_debug("start_dlna\n");
    dlna_player_t *p = g_dlna_player.load();
    if (!p || !url)
        return OPEN_FAILED;
    auto *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    if (!info)
        return OPEN_FAILED;
    decoder_params_t params{};
    if (get_audio_mediainfo(url, info) <= 0) {
        log_error("get_audio_mediainfo error!\n");
        log_error("dlna stream not opened: no audio could be read (not found, no answer or not audio)\n");
        free_decoder_info(info);
        return OPEN_FAILED;
    }
    info->bits_per_sample = 32; /* the decoder delivers 32-bit words */
    if (get_decoder_params(&params, info) < 0) {
        log_error("dlna stream not opened: its format cannot be played here\n");
        free_decoder_info(info);
        return OPEN_FAILED;
    }
    p->sample_rate = params.out_rate;
    p->channels = info->channels;
    p->bits_per_sample = info->bits_per_sample;
    p->duration_ms = info->duration * 1000;
    decoder_callback_t *cb = p->callback;
    cb->sample_rate = p->sample_rate;
    cb->channels = p->channels;
    cb->bits = p->bits_per_sample;
    cb->is_dsd = info->is_dsd;
    if (p->record && cb->write != p->record->write)
        cb->write = p->record->write;
    const int is_dsd = info->is_dsd;
    free_decoder_info(info);
    if (open_decoder(url, &params) < 0) {
        log_error("open_decoder error!\n");
        log_error("dlna stream not opened: the decoder refused it\n");
        return OPEN_FAILED;
    }
    /* The stop's own lock: a stop either comes before this (and the count
     * has moved) or after the track exists (and stops it). */
    std::lock_guard<std::mutex> track(g_config->track_lock);
    if (g_stop_count.load() != stop_count) {
        log_info("stopped while opening, %.200s not played\n", url);
        close_decoder();
        return OPEN_DROPPED;
    }
    if (give_way && superseded()) {
        log_info("newer url queued, %.200s not played\n", url);
        close_decoder();
        return OPEN_DROPPED;
    }
    if (!g_play_wanted) {
        /* Opened while stopped or paused: the next play starts it. */
        g_held = true;
        g_held_is_dsd = is_dsd;
        g_held_url = url;
        log_debug("start_dlna held for play\n");
        return OPEN_HELD;
    }
    if (create_track(p, is_dsd) < 0) {
        close_decoder();
        log_error("audio_track_create error!\n");
        return OPEN_FAILED;
    }
    log_debug("start_dlna ok\n");
    return OPEN_PLAYED;
}

} // namespace

int dlna_open_decoder(const char *url)
{
    if (!g_config)
        return -1;
    open_result r = open_stream(url, false, g_stop_count.load());
    return r == OPEN_PLAYED || r == OPEN_HELD ? 0 : -1;
}

bool dlna_play_locked(void)
{
    g_play_wanted = true;
    if (!g_held)
        return false;
    g_held = false;
    const std::string url = std::move(g_held_url);
    g_held_url.clear();
    dlna_player_t *p = g_dlna_player.load();
    if (!p || create_track(p, g_held_is_dsd) < 0) {
        close_decoder();
        log_error("audio_track_create error!\n");
        dlna_render_open_failed(url.c_str());
        return false;
    }
    log_debug("start_dlna ok\n");
    return true;
}

void dlna_pause_locked(void)
{
    g_play_wanted = false;
}

void dlna_stop_locked(void)
{
    g_play_wanted = false;
    drop_held();
    if (!g_config)
        return;
    std::lock_guard<std::mutex> lock(g_config->url_lock);
    g_stop_count.fetch_add(1);
    while (g_config->url_head)
        drop_head();
}

int dlna_get_mediainfo_duration(const char *url)
{
    log_debug("start dlna_get_mediainfo_duration\n");
    media_info_block *block = nullptr;
    if (!url || GetAudioMediaInfo(media_location(url).c_str(), &block) < 0) {
        free_media_info(block);
        log_error("GetAudioMediaInfo error\n");
        return -1;
    }
    if (dlna_player_t *p = g_dlna_player.load(); p && block)
        p->duration_ms = block->duration * 1000;
    free_media_info(block);
    log_debug("end dlna_get_mediainfo_duration\n");
    return 0;
}

int start_dlna_decoder(void)
{
    if (dlna_player_t *p = g_dlna_player.load())
        start_decoder(p->callback);
    return 0;
}

int get_dlna_duration(void)
{
    dlna_player_t *p = g_dlna_player.load();
    return p ? p->duration_ms.load() : 0;
}

int get_position_sec(void)
{
    return get_process_bar_pos_sec();
}

int dlna_get_position(void)
{
    return get_process_bar_pos_sec();
}

int dlna_get_duration(void)
{
    return get_dlna_duration();
}
