/*
 * local_player.cc - the local player's record g_zuvo_local, the two ways
 * a local track starts (from a path, or from a media record the control
 * server has filled) and the cover of the started track.
 */
#include "local_player.h"

#include <cstdlib>
#include <new>

#include "audio_track.h"
#include "comm_handler_interface.h"
#include "image_interface.h"
#include "util.h"
#include "zuvo_decoder.h"

std::atomic<zuvo_local_t *> g_zuvo_local{nullptr};

namespace {

/* The common steps of both starts: parameters, the record, the decoder
 * and the track. The media record is freed here when owned. */
int start_track(decoder_info_t *info, bool duration_in_seconds, bool owned)
{
    auto give_up = [&]() {
        if (owned)
            free_decoder_info(info);
        return -1;
    };
    decoder_params_t params{};
    info->bits_per_sample = 32; /* the decoder delivers 32-bit words */
    if (get_decoder_params(&params, info) < 0) {
        if (!owned)
            log_error("ret<0\n");
        return give_up();
    }
    zuvo_local_t *z = g_zuvo_local.load();
    if (!z) {
        log_error("g_zuvo_local is null!\n");
        return give_up();
    }
    /* A decoder thread left running would read from the session opened
     * below and close it when it ends. */
    release_decoder();

    z->sample_rate = params.out_rate;
    z->channels = info->channels;
    z->bits_per_sample = info->bits_per_sample;
    z->duration_ms = duration_in_seconds ? info->duration * 1000 : info->duration;
    decoder_callback_t *cb = z->callback;
    cb->sample_rate = z->sample_rate;
    cb->channels = z->channels;
    cb->bits = z->bits_per_sample;
    cb->is_dsd = info->is_dsd;
    if (z->record && cb->write != z->record->write)
        cb->write = z->record->write;

    if (open_decoder(info->path, &params) < 0) {
        log_error("open_decoder error!\n");
        return give_up();
    }
    local_player_ops *record = z->record;
    int r = record && record->create
                ? record->create(TRACK_NAME_LOCAL, z->sample_rate, z->bits_per_sample, z->channels,
                                 info->is_dsd, 0, z)
                : -1;
    if (r < 0) {
        close_decoder();
        log_error("audio_track_create error!\n");
        return give_up();
    }
    /* The cover follows the playing song. */
    pic_hander(info->path);
    if (owned)
        free_decoder_info(info);
    log_debug("start_local ok\n");
    return 0;
}

} // namespace

int init_local(local_player_ops *record)
{
    log_info("init local player\n");
    auto *z = new (std::nothrow) zuvo_local_t();
    auto *cb = new (std::nothrow) decoder_callback_t();
    if (!z || !cb) {
        delete z;
        delete cb;
        log_error("malloc g_zuvo_local failed\n");
        return -1;
    }
    z->callback = cb;
    z->record = record;
    if (zuvo_local_t *old = g_zuvo_local.exchange(z)) {
        delete old->callback;
        delete old;
    }
    return 0;
}

void release_local(void)
{
    if (zuvo_local_t *z = g_zuvo_local.load()) {
        /* The decoder thread reads the callback block until it is joined. */
        release_decoder();
        g_zuvo_local = nullptr;
        delete z->callback;
        delete z;
    }
    log_info("release_local!\n");
}

int start_local(const char *path)
{
    log_info("start local ...\n");
    auto *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    if (!info)
        return -1;
    if (!path || get_audio_mediainfo(path, info) <= 0) {
        log_error("get_audio_mediainfo error!\n");
        free_decoder_info(info);
        return -1;
    }
    return start_track(info, true, true);
}

int start_local_is_decoder(decoder_info_t *info)
{
    log_info("start local ...\n");
    if (!info || !info->path)
        return -1;
    return start_track(info, false, false);
}

int start_local_decoder(void)
{
    if (zuvo_local_t *z = g_zuvo_local.load())
        start_decoder(z->callback);
    return 0;
}

int get_local_duration(void)
{
    zuvo_local_t *z = g_zuvo_local.load();
    return z ? z->duration_ms.load() : 0;
}

void resume_local(void)
{
    resume_decoder();
}

void pause_local(void)
{
    pause_decoder();
}

int pic_hander(const char *path)
{
    void *picture = nullptr;
    const int size = path ? AudioCodecGetPicBytes(media_location(path).c_str(), &picture) : -1;
    if (size <= 0 || !picture) {
        std::free(picture);
        log_debug("%s no pic!\n", path ? path : "(null)");
        comm_send_ui_link_msg("a61a", 0);
        return 0;
    }
    log_debug("get pic, size=%d!\n", size);
    const auto *bytes = static_cast<const unsigned char *>(picture);
    const size_t count = static_cast<size_t>(size);
    const int type = get_image_type(bytes, count);
    /* Only a JPEG is converted; 1 only when a new cover was written. */
    const bool written = (type == FILE_TYPE_JPEG || type == FILE_TYPE_JPG) &&
                         set_cover_by_data(bytes, IMAGE_TYPE_ANY, count) == 0;
    comm_send_ui_link_msg("a61a", written ? 1 : 0);
    std::free(picture);
    return 0;
}
