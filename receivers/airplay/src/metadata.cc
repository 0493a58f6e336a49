/*
 * metadata.cc - the now-playing texts, the DMAP reader, the cover-art store
 * with its refresh thread, and the pipe and cover-file writers.
 *
 * Owns: now_playing_meta (its own lock), cover_store (cover_lock, held for
 * each whole pass of the refresh thread including the push into the
 * engine), and the refresh thread, started and stopped by the RTSP listen
 * loop.
 */
#include "metadata.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "box.h"
#include "common.h"
#include "crypto.h"
#include "player.h"
#include "util.h"

// Takes in what a sender says about the current item and passes it on. Pictures go into
// cover_store, where a thread polls for them and decides when one is pushed through
// player_push_cover_art. DMAP items are walked by one reader, whose callback puts album and artist
// into now_playing_meta and hands the title back to the caller. The pipe and cover-file writers
// share that same structure, with meta_changed telling the pipe writer that there is something to
// send. Pictures are dropped until metadata_refresh_start has run, and stopping empties the cover
// store but leaves the texts.
cover_store_t cover_store;
std::mutex cover_lock;
now_playing_meta_t now_playing_meta;

namespace {

std::mutex refresh_lock; /* the thread's handle, its wake and its settings */
std::condition_variable refresh_wake;
std::thread refresh_thread;
int64_t (*refresh_clock)(void) = nullptr;
int refresh_interval_ms = 500;

int64_t now_seconds()
{
    std::lock_guard<std::mutex> lock(refresh_lock);
    // The clock is called with refresh_lock held, so it must not call back into the setters, start
    // or stop.
    return refresh_clock ? refresh_clock() : static_cast<int64_t>(time(nullptr));
}

/* Pushes the stored picture by its type, or a clear for no type. Called
 * with cover_lock held. */
void push_by_type()
{
    cover_store_t &s = cover_store;
    if (s.cover_type == COVER_TYPE_JPEG || s.cover_type == COVER_TYPE_PNG) {
        // Recording the length here is what makes later passes regard this picture as shown.
        s.cover_shown_len = s.cover_len;
        player_push_cover_art(s.cover_data, s.cover_type == COVER_TYPE_JPEG ? "image/jpeg" : "image/png",
                              s.cover_len);
    } else {
        s.cover_shown_len = 0;
        // The old buffer stays allocated, but with length 0 the next picture always differs in
        // length and so replaces it.
        s.cover_len = 0;
        player_push_cover_art(nullptr, "NULL", 0);
    }
}

void metadate_refresh_thread()
{
    prctl(PR_SET_NAME, "metadate_refresh_thread", 0, 0, 0);
    // A new refresher for each run starts with last_push_ at 0. With the real time the gap is then
    // huge, so the first picture goes out on the pass that finds it, without the quiet wait.
    cover_refresher refresher;
    while (true) {
        refresher.pass(now_seconds());
        std::unique_lock<std::mutex> lock(refresh_lock);
        // refresh_running is cleared under this same lock, so a stop cannot slip in between the
        // test and the wait and leave the thread sleeping out its interval.
        refresh_wake.wait_for(lock, std::chrono::milliseconds(refresh_interval_ms),
                              [] { return cover_store.refresh_running.load() == 0; });
        if (cover_store.refresh_running.load() == 0)
            break;
    }
}

/* A value as text: its bytes up to the first zero inside it. */
std::string value_text(const uint8_t *value, uint32_t length)
{
    const void *zero = memchr(value, 0, length);
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - value) : length;
    return std::string(reinterpret_cast<const char *>(value), n);
}

/* One write of the pipe text; false when nothing was written. */
bool write_text(int fd, const char *text)
{
    // An empty text counts as written, so an absent value is not taken for a broken pipe.
    const size_t n = strlen(text);
    if (n == 0)
        return true;
    return write(fd, text, n) > 0;
}

} // namespace

/* ---- the cover-art store ---- */

void cover_store_picture(const char *content_type, const void *data, int n)
{
    if (!cover_store.refresh_running.load())
        return;
    const char *type = content_type ? content_type : "";
    std::lock_guard<std::mutex> lock(cover_lock);
    cover_store_t &s = cover_store;
    auto set_type = [&] {
        // Only the start of the type is compared, so parameters after it do no harm. An
        // unrecognised type leaves cover_type as it was.
        if (strncmp(type, "image/jpeg", 10) == 0)
            s.cover_type = COVER_TYPE_JPEG;
        else if (strncmp(type, "image/png", 9) == 0)
            s.cover_type = COVER_TYPE_PNG;
    };
    if (n <= 0 || !data) {
        // A clear is taken only when no picture of another length is waiting. With 5000 bytes
        // stored and 3000 shown it is ignored, and the stored picture still goes out. cover_len
        // stays as it is here; push_by_type zeroes it when the clear is pushed.
        if (s.cover_len == 0 || s.cover_len == s.cover_shown_len) {
            s.cover_type = COVER_TYPE_NONE;
            s.cover_pending = 1;
            s.cover_new = 1;
        }
        return;
    }
    if (n != s.cover_len) {
        // The copy is made before the old picture is freed, so a failed allocation leaves the
        // store as it was.
        auto *copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
        if (!copy) {
            log_error("no room for a cover picture of %d bytes\n", n);
            return;
        }
        memcpy(copy, data, static_cast<size_t>(n));
        free(s.cover_data);
        s.cover_data = copy;
        s.cover_len = n;
    } else if (n == s.cover_shown_len && s.cover_data &&
               memcmp(s.cover_data, data, static_cast<size_t>(n)) != 0) {
        /* The whole picture is compared: every JPEG (and every PNG) starts
         * with the same bytes. */
        log_debug("cover size is same, but no same pic!\n");
        memcpy(s.cover_data, data, static_cast<size_t>(n));
        // The refresh pass compares lengths only, so a new picture of the same length needs this
        // flag to be pushed.
        s.cover_changed = 1;
    }
    s.cover_pending = 1;
    s.cover_new = 1;
    set_type();
}

void cover_store_reset(void)
{
    // refresh_running is left alone here, as start and stop set it.
    std::lock_guard<std::mutex> lock(cover_lock);
    cover_store_t &s = cover_store;
    free(s.cover_data);
    s.cover_data = nullptr;
    s.cover_changed = s.cover_type = s.cover_new = s.cover_pending = 0;
    s.cover_len = s.cover_shown_len = 0;
}

void cover_refresher::pass(int64_t now_s)
{
    std::lock_guard<std::mutex> lock(cover_lock);
    cover_store_t &s = cover_store;
    if (s.cover_new) {
        s.cover_new = 0;
        // Each arrival restarts the count at 1. At 500 ms a pass, the count reaches 4 three passes
        // later, which is 1.5 s after this pass and up to 2 s after the arrival.
        quiet_ = s.cover_pending ? 1 : 0;
    } else if (!s.cover_pending) {
        quiet_ = 0;
    } else if (++quiet_ >= 4) {
        /* The sender has been quiet for about 1.5 to 2 s. */
        if (s.cover_shown_len != s.cover_len) {
            push_by_type();
            // Lengths are equal but the type is none: a clear was accepted after the picture had
            // been shown.
            s.cover_pending = 0;
        } else if (s.cover_type == COVER_TYPE_NONE) {
            push_by_type();
            s.cover_pending = 0;
        } else if (s.cover_changed) {
            player_push_cover_art(s.cover_data,
                                  s.cover_type == COVER_TYPE_JPEG ? "image/jpeg" : "image/png",
                                  s.cover_shown_len);
            s.cover_pending = 0;
            s.cover_changed = 0;
        }
        // The time moves on even if no branch above pushed, which also puts off the 6-second push
        // below.
        last_push_ = now_s;
        quiet_ = 0;
        return;
    }
    // The distance is taken in both directions, so a clock set back does not give a negative gap
    // that blocks pushes.
    const int64_t gap = now_s >= last_push_ ? now_s - last_push_ : last_push_ - now_s;
    // A sender that never goes quiet keeps resetting the count, so this pushes in the middle of a
    // burst. After a push at 100, a picture of another length goes out from 106 on.
    if (gap >= 6 && s.cover_shown_len != s.cover_len) {
        push_by_type();
        last_push_ = now_s;
    }
}

void metadata_refresh_start(void)
{
    // Assigning to a std::thread that is still joinable would end the process, so an earlier
    // thread is joined first. This also empties the store.
    metadata_refresh_stop();
    std::lock_guard<std::mutex> lock(refresh_lock);
    cover_store.refresh_running = 1;
    refresh_thread = std::thread(metadate_refresh_thread);
}

void metadata_refresh_stop(void)
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(refresh_lock);
        cover_store.refresh_running = 0;
        // The handle is moved out so that the join happens without refresh_lock, which the thread
        // itself needs to finish. A second stop finds nothing to join. Callers must not hold
        // cover_lock, since a running pass takes it.
        t = std::move(refresh_thread);
    }
    refresh_wake.notify_all();
    if (t.joinable())
        t.join();
    cover_store_reset();
}

void metadata_set_clock(int64_t (*clock_s)(void))
{
    std::lock_guard<std::mutex> lock(refresh_lock);
    refresh_clock = clock_s;
}

void metadata_set_pass_interval_ms(int ms)
{
    std::lock_guard<std::mutex> lock(refresh_lock);
    // A wait already under way keeps its old length; the new one counts from the next pass.
    refresh_interval_ms = ms > 0 ? ms : 500;
}

/* ---- the now-playing texts ---- */

void metadata_set_field(char **field, const char *text)
{
    // The lock is not recursive, so callers must not hold it. They pass the field's address so
    // that the pointer is first read under the lock.
    std::lock_guard<std::mutex> lock(now_playing_meta.lock);
    if (*field && text && strcmp(*field, text) == 0)
        return;
    if (!*field && !text)
        return;
    // Copied before the old text is freed, so when memory runs out the old text stays.
    char *copy = text ? strdup(text) : nullptr;
    if (text && !copy)
        return;
    free(*field);
    *field = copy;
    now_playing_meta.meta_changed = 1;
}

void metadata_artist_album(std::string *artist, std::string *album)
{
    // Copies are handed out because metadata_set_field may free the stored text as soon as the
    // lock is released.
    std::lock_guard<std::mutex> lock(now_playing_meta.lock);
    *artist = now_playing_meta.artist ? now_playing_meta.artist : "";
    *album = now_playing_meta.album ? now_playing_meta.album : "";
}

int metadata_open(void)
{
    // Sets pipe_fd without locking; metadata_write_now_playing calls this with the lock already
    // held.
    if (config.meta_dir.empty())
        return -1;
    const std::string path = box_path(config.meta_dir + "/now_playing");
    if (mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) {
        die("Could not create metadata FIFO %s", path.c_str());
        return -1;
    }
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of blocking the
    // caller.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        log_debug("Could not open metadata FIFO %s. Will try again later.", path.c_str());
    now_playing_meta.pipe_fd = fd;
    return fd;
}

void metadata_write_now_playing(void)
{
    std::lock_guard<std::mutex> lock(now_playing_meta.lock);
    now_playing_meta_t &m = now_playing_meta;
    // When the pipe cannot be opened, meta_changed stays set and the texts are tried again on the
    // next call.
    if (m.pipe_fd < 0 && metadata_open() < 0)
        return;
    if (!m.meta_changed)
        return;
    m.meta_changed = 0;
    const struct {
        const char *key;
        const char *value;
    } lines[] = {{"artist", m.artist}, {"title", m.title},  {"album", m.album},
                 {"artwork", m.artwork}, {"genre", m.genre}, {"comment", m.comment}};
    for (const auto &l : lines) {
        write_text(m.pipe_fd, l.key);
        write_text(m.pipe_fd, "=");
        write_text(m.pipe_fd, l.value ? l.value : "");
        write_text(m.pipe_fd, "\n");
    }
    // The empty line ends the record. Only this write's result is checked, and on failure the pipe
    // is closed so that the next call opens it anew.
    if (!write_text(m.pipe_fd, "\n")) {
        close(m.pipe_fd);
        m.pipe_fd = -1;
    }
}

void metadata_cover_image(const void *data, const char *ext, int size)
{
    if (config.meta_dir.empty())
        return;
    if (!data) {
        log_debug("Cover Art cleared\n");
        return;
    }
    log_debug("Cover Art set\n");
    // The name comes from the content, so the same picture always maps to the same file.
    const std::string name = "cover-" + md5_hex(data, static_cast<size_t>(size)) + "." + (ext ? ext : "");
    const std::string path = box_path(config.meta_dir + "/" + name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_warn("Could not open file %s for writing cover art\n", path.c_str());
        return;
    }
    const ssize_t n = size > 0 ? write(fd, data, static_cast<size_t>(size)) : 0;
    if (n != static_cast<ssize_t>(size > 0 ? size : 0)) {
        log_warn("writing %s failed\n", path.c_str());
    } else {
        log_debug("Cover Art file is %s\n", path.c_str());
        std::lock_guard<std::mutex> lock(now_playing_meta.lock);
        if (!now_playing_meta.artwork || name != now_playing_meta.artwork) {
            char *copy = strdup(name.c_str());
            if (copy) {
                free(now_playing_meta.artwork);
                now_playing_meta.artwork = copy;
            }
        }
        // Set even when the name is unchanged, so the next pipe write sends a record after every
        // stored cover.
        now_playing_meta.meta_changed = 1;
    }
    close(fd);
}

/* ---- DMAP ---- */

int dmap_read_items(const uint8_t *content, size_t size,
                    const std::function<void(const char *tag, const uint8_t *value,
                                             uint32_t length)> &item)
{
    if (!content || size < 9)
        return 0;
    int count = 0;
    size_t at = 8;
    while (at < size) {
        if (size - at < 8)
            break;
        const uint8_t *h = content + at;
        const uint32_t length = static_cast<uint32_t>(h[4]) << 24 | static_cast<uint32_t>(h[5]) << 16 |
                                static_cast<uint32_t>(h[6]) << 8 | h[7];
        // Subtracting from what is left avoids the overflow that adding a huge length could cause.
        // With 30 bytes and an item at 8, the value may have at most 14.
        if (length > size - at - 8)
            break;
        char tag[5];
        memcpy(tag, h, 4);
        tag[4] = '\0';
        // The value points into content and has no terminator, so the callback must respect the
        // length and copy what it keeps.
        item(tag, h + 8, length);
        count++;
        at += 8 + static_cast<size_t>(length);
    }
    return count;
}

void metadata_apply_dmap(const uint8_t *content, size_t size, char title[256], int *new_item)
{
    // Without a "minm" or "mikd" item, title and *new_item keep the caller's values, so the caller
    // must set them beforehand.
    dmap_read_items(content, size, [&](const char *tag, const uint8_t *value, uint32_t length) {
        if (memcmp(tag, "asal", 4) == 0) {
            metadata_set_field(&now_playing_meta.album, value_text(value, length).c_str());
        } else if (memcmp(tag, "asar", 4) == 0) {
            metadata_set_field(&now_playing_meta.artist, value_text(value, length).c_str());
        } else if (memcmp(tag, "minm", 4) == 0) {
            const std::string t = value_text(value, length);
            // Leaves room for the terminator: a 300-byte title is cut to 255 bytes plus the zero.
            const size_t n = t.size() < 255 ? t.size() : 255;
            memcpy(title, t.data(), n);
            title[n] = '\0';
        } else if (memcmp(tag, "mikd", 4) == 0) {
            *new_item = 1;
        }
    });
}
