/*
 * pcm_stream.c - an ALSA capture PCM over a byte stream (a FIFO that a
 * scripted phone fills at its own pace, or a file), standing in for the
 * Bluetooth audio daemon's capture PCM in the tests and the simulated box.
 *
 * Like the daemon's PCM, it hands out only frames that have really come:
 * a read waits until the frames it asks for are in the stream, so a reader
 * never gets a part of a period padded with older data (the file plugin
 * does that when a FIFO holds less than a period). Once the stream has
 * ended (its writer closed it, or the file is read whole) it hands out
 * silence at the stream's own rate until the PCM is closed.
 *
 *   pcm_type.tq58stream { lib "<build>/tests/alsa/libasound_module_pcm_tq58stream.so" }
 *   pcm.x { type tq58stream infile "/path/of/the/stream" }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int fd;
    int ended;                  /* the stream has no more to give */
    snd_pcm_uframes_t hw;       /* frames made available so far */
    struct timespec silence_at; /* after the end: the time up to which silence was handed out */
    char *held;                 /* bytes taken from the stream, not yet handed out */
    size_t held_len, held_cap;
} stream_pcm;

static size_t frame_bytes(const snd_pcm_ioplug_t *io)
{
    return (size_t)snd_pcm_format_physical_width(io->format) / 8 * io->channels;
}

static size_t stream_waiting(stream_pcm *s)
{
    int bytes = 0;
    if (ioctl(s->fd, FIONREAD, &bytes) != 0 || bytes < 0)
        bytes = 0;
    return (size_t)bytes;
}

static void mark_ended(stream_pcm *s)
{
    s->ended = 1;
    s->held_len -= s->held_len % frame_bytes(&s->io); /* a part of a frame is no frame */
    clock_gettime(CLOCK_MONOTONIC, &s->silence_at);
}

/* Silence frames due since the end, by the clock. */
static snd_pcm_uframes_t silence_due(stream_pcm *s)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double secs = (double)(now.tv_sec - s->silence_at.tv_sec) +
                  (double)(now.tv_nsec - s->silence_at.tv_nsec) / 1e9;
    return secs > 0 ? (snd_pcm_uframes_t)(secs * s->io.rate) : 0;
}

/* Looks whether the stream has ended: its writer gone and nothing left. */
static void check_end(stream_pcm *s)
{
    if (s->ended)
        return;
    struct pollfd p = {s->fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN)) && stream_waiting(s) == 0)
        mark_ended(s);
}

static int stream_start(snd_pcm_ioplug_t *io)
{
    (void)io;
    return 0;
}

static int stream_stop(snd_pcm_ioplug_t *io)
{
    (void)io;
    return 0;
}

static int stream_prepare(snd_pcm_ioplug_t *io)
{
    stream_pcm *s = io->private_data;
    s->hw = io->appl_ptr;
    return 0;
}

/* Whole frames that have come, at most what the buffer holds less one (a
 * full buffer would read as an empty one). */
static snd_pcm_sframes_t stream_pointer(snd_pcm_ioplug_t *io)
{
    stream_pcm *s = io->private_data;
    snd_pcm_uframes_t waiting;
    check_end(s);
    if (s->ended)
        waiting = s->held_len / frame_bytes(io) + silence_due(s);
    else
        waiting = (s->held_len + stream_waiting(s)) / frame_bytes(io);
    if (waiting > io->buffer_size - 1)
        waiting = io->buffer_size - 1;
    if (s->hw - io->appl_ptr < waiting)
        s->hw = io->appl_ptr + waiting;
    return (snd_pcm_sframes_t)(s->hw % io->buffer_size);
}

/* Ready when a period has come (or is due after the end). Less than that
 * is taken out of the stream and held, so that the next poll sleeps until
 * more comes or the caller's time is up, instead of seeing the same few
 * bytes ready again and again. */
static int stream_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                               unsigned short *revents)
{
    stream_pcm *s = io->private_data;
    (void)pfd;
    (void)nfds;
    *revents = 0;
    check_end(s);
    if (s->ended) {
        snd_pcm_uframes_t due = s->held_len / frame_bytes(io) + silence_due(s);
        if (due < io->period_size) {
            struct timespec nap = {0, (long)((double)(io->period_size - due) / io->rate * 1e9)};
            nanosleep(&nap, NULL);
        }
        *revents = POLLIN;
        return 0;
    }
    size_t waiting = stream_waiting(s);
    if ((s->held_len + waiting) / frame_bytes(io) >= io->period_size) {
        *revents = POLLIN;
        return 0;
    }
    if (s->held_len + waiting > s->held_cap) {
        size_t cap = s->held_len + waiting;
        char *more = realloc(s->held, cap);
        if (!more)
            return -ENOMEM;
        s->held = more;
        s->held_cap = cap;
    }
    ssize_t got = read(s->fd, s->held + s->held_len, waiting);
    if (got > 0)
        s->held_len += (size_t)got;
    return 0;
}

static snd_pcm_sframes_t stream_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                         snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    stream_pcm *s = io->private_data;
    const size_t fb = frame_bytes(io);
    char *to = (char *)areas->addr + (areas->first + areas->step * offset) / 8;
    size_t want = size * fb;
    size_t from_held = s->held_len < want ? s->held_len : want;
    /* Nothing has been held before the first frames come (held is null). */
    if (from_held > 0) {
        memcpy(to, s->held, from_held);
        memmove(s->held, s->held + from_held, s->held_len - from_held);
        s->held_len -= from_held;
    }
    if (s->ended) {
        size_t frames = (want - from_held) / fb;
        snd_pcm_format_set_silence(io->format, to + from_held, (unsigned int)(frames * io->channels));
        long long ns = s->silence_at.tv_nsec + (long long)((double)frames / io->rate * 1e9);
        s->silence_at.tv_sec += (time_t)(ns / 1000000000LL);
        s->silence_at.tv_nsec = (long)(ns % 1000000000LL);
        return (snd_pcm_sframes_t)size;
    }
    /* The rest was counted as come: it is in the stream already. */
    for (size_t at = from_held; at < want;) {
        ssize_t got = read(s->fd, to + at, want - at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -EIO;
        at += (size_t)got;
    }
    return (snd_pcm_sframes_t)size;
}

static int stream_close(snd_pcm_ioplug_t *io)
{
    stream_pcm *s = io->private_data;
    if (s->fd >= 0)
        close(s->fd);
    free(s->held);
    free(s);
    return 0;
}

static const snd_pcm_ioplug_callback_t stream_callbacks = {
    .start = stream_start,
    .stop = stream_stop,
    .prepare = stream_prepare,
    .pointer = stream_pointer,
    .transfer = stream_transfer,
    .poll_revents = stream_poll_revents,
    .close = stream_close,
};

static int set_constraints(snd_pcm_ioplug_t *io)
{
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_S16_LE,
                                           SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S32_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 4, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 384000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
        return err;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(tq58stream)
{
    (void)root;
    const char *infile = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "infile") == 0) {
            if (snd_config_get_string(n, &infile) < 0)
                return -EINVAL;
            continue;
        }
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (!infile || stream != SND_PCM_STREAM_CAPTURE)
        return -EINVAL;

    stream_pcm *s = calloc(1, sizeof *s);
    if (!s)
        return -ENOMEM;
    /* A FIFO's open waits for its writer, as the file plugin's does. */
    s->fd = open(infile, O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) {
        int err = -errno;
        free(s);
        return err;
    }
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "TQ58 stream capture";
    s->io.callback = &stream_callbacks;
    s->io.private_data = s;
    s->io.poll_fd = s->fd;
    s->io.poll_events = POLLIN;
    s->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        close(s->fd);
        free(s);
        return err;
    }
    if ((err = set_constraints(&s->io)) < 0) {
        snd_pcm_ioplug_delete(&s->io);
        return err;
    }
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(tq58stream);
