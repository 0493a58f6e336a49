/*
 * metadata.h - what a sender tells about the current item: the DMAP
 * metadata of SET_PARAMETER (artist and album here, the title on the
 * connection) and the cover-art store, whose thread "metadate_refresh_thread"
 * hands a picture to the engine once the sender has been quiet for a
 * while, so that a burst of pictures gives one push of the last. Also the
 * writers of a metadata pipe and of cover files, which act only when a
 * metadata folder is configured (this system configures none).
 */
#ifndef TQ58_AIRPLAY_METADATA_H
#define TQ58_AIRPLAY_METADATA_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#define COVER_TYPE_NONE 0
#define COVER_TYPE_PNG 1
#define COVER_TYPE_JPEG 2

/* The last picture and what the refresh thread knows of it; every field
 * under cover_lock but refresh_running. */
struct cover_store_t {
    uint8_t *cover_data = nullptr; /* copy of the last picture */
    int cover_changed = 0;  /* same length as the one shown, other content */
    int cover_type = COVER_TYPE_NONE;
    std::atomic<int> refresh_running{0};
    int cover_new = 0;      /* something arrived since the thread looked */
    int cover_pending = 0;  /* a push is due */
    int cover_len = 0;
    int cover_shown_len = 0; /* length of the picture last pushed */
};
extern cover_store_t cover_store;
extern std::mutex cover_lock;

/* A picture of SET_PARAMETER with its Content-Type ("image/jpeg",
 * "image/png" or "image/none"); n 0 for none. Ignored while the refresh
 * thread does not run. */
void cover_store_picture(const char *content_type, const void *data, int n);
/* Clears every field and frees the picture. */
void cover_store_reset(void);

/* The refresh thread's decisions, one pass at a time: the thread runs one
 * every 500 ms with the clock in seconds; a test can run passes itself. */
class cover_refresher {
public:
    void pass(int64_t now_s);

private:
    int64_t last_push_ = 0;
    int quiet_ = 0;
};

/* Starts "metadate_refresh_thread"; stop clears refresh_running, wakes and
 * joins it and resets the store. */
void metadata_refresh_start(void);
void metadata_refresh_stop(void);
/* For tests: the thread's clock (seconds; null: the real time) and the
 * time between its passes. */
void metadata_set_clock(int64_t (*clock_s)(void));
void metadata_set_pass_interval_ms(int ms);

/* The item's texts. Its own lock guards the texts: two connections'
 * SET_PARAMETER may replace and read them at the same time. */
struct now_playing_meta_t {
    char *artist = nullptr, *title = nullptr, *album = nullptr;
    char *artwork = nullptr, *comment = nullptr, *genre = nullptr;
    int meta_changed = 0;
    int pipe_fd = -1;
    std::mutex lock;
};
extern now_playing_meta_t now_playing_meta;

/* Replaces the text of a field of now_playing_meta when it differs. */
void metadata_set_field(char **field, const char *text);
/* The artist and the album as they stand ("" when absent). */
void metadata_artist_album(std::string *artist, std::string *album);
int metadata_open(void);
void metadata_write_now_playing(void);
void metadata_cover_image(const void *data, const char *ext, int size);

/* The items of a DMAP listing after its 8-byte container header: each a
 * 4-character tag, a 32-bit big-endian length and the value. An item that
 * does not fit wholly inside the content ends the reading. Returns the
 * items read. */
int dmap_read_items(const uint8_t *content, size_t size,
                    const std::function<void(const char *tag, const uint8_t *value,
                                             uint32_t length)> &item);
/* The items that matter for now playing: "asal" and "asar" into the
 * album and the artist, "minm" into title (at most 255 bytes), "mikd"
 * raises *new_item. */
void metadata_apply_dmap(const uint8_t *content, size_t size, char title[256], int *new_item);

#endif
