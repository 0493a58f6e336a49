/*
 * dlna_player.cc - the UPnP source: the record g_dlna_player, the URL queue
 * of g_config with its thread "http_thread", and the opening of a stream as
 * the track "DLNA".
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

int open_stream(const char *url, bool give_way);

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
            player_pcm_close();
            release_decoder();
            stop_music_theard();
        }
        lock.lock();
        /* Only the newest URL is opened; what came before it is dropped. */
        while (c->url_count >= 2)
            drop_head();
        if (!c->url_head || g_http_run != 1)
            continue;
        std::string url = c->url_head->url;
        drop_head();
        lock.unlock();
        open_stream(url.c_str(), true);
        lock.lock();
    }
    return nullptr;
}

namespace {

int open_stream(const char *url, bool give_way)
{
    log_debug("start_dlna\n");
    dlna_player_t *p = g_dlna_player.load();
    if (!p || !url)
        return -1;
    auto *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    if (!info)
        return -1;
    decoder_params_t params{};
    if (get_audio_mediainfo(url, info) <= 0) {
        log_error("get_audio_mediainfo error!\n");
        free_decoder_info(info);
        return -1;
    }
    info->bits_per_sample = 32; /* the decoder delivers 32-bit words */
    if (get_decoder_params(&params, info) < 0) {
        free_decoder_info(info);
        return -1;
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
    if (open_decoder(url, &params) < 0) {
        log_error("open_decoder error!\n");
        free_decoder_info(info);
        return -1;
    }
    if (give_way && superseded()) {
        log_info("newer url queued, %.200s not played\n", url);
        close_decoder();
        free_decoder_info(info);
        return -1;
    }
    int r = p->record && p->record->create
                ? p->record->create(TRACK_NAME_DLNA, p->sample_rate, p->bits_per_sample,
                                    p->channels, info->is_dsd, 0, nullptr)
                : -1;
    if (r < 0) {
        close_decoder();
        free_decoder_info(info);
        log_error("audio_track_create error!\n");
        return -1;
    }
    free_decoder_info(info);
    log_debug("start_dlna ok\n");
    return 0;
}

} // namespace

int dlna_open_decoder(const char *url)
{
    return open_stream(url, false);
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
