/*
 * decoder.cc - the decoder session: media records through the decoder
 * library with their tag texts made UTF-8, the option and output-rate choice
 * by file kind, DSD mode and output device, and the "decoder" thread that
 * feeds the work mode's write slot block by block.
 *
 * The session record is shared without a big lock: state is written by the
 * controllers and polled by the thread, done/exit/opened are written by the
 * thread; all are atomics. The thread handle itself is created, joined and
 * cleared under a small lock so that two stoppers never join it twice.
 */
#include "decoder.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "box.h"
#include "encode_util.h"
#include "http_range.h"
#include "pcm_control.h"
#include "pcm_ring.h"
#include "player_output.h"
#include "util.h"

namespace {

struct decoder_control_t {
    std::atomic<int> handle{0};
    std::atomic<int> exit{0};
    std::atomic<int> state{DECODER_STOP};
    std::atomic<int> file_type{0};
    std::atomic<int> done{1};
    std::atomic<int> opened{0};
    std::atomic<int> seekable{0};     // 1: the source can seek, 0: not, -1: not known yet
    std::atomic<int> parked{0};       // 1: the thread sat in its pause branch
    std::atomic<int> at_end{0};       // 1: the write slot ended the session
    std::atomic<unsigned> session{0}; // threads started
    int started = 0;  // under g_thread_lock
    pthread_t thread{};
};

decoder_control_t *g_decoder;
std::mutex g_thread_lock;

/* What the server of the last network source said of ranged reads, kept
 * for its URL across opens (a replay, a reload after Stop), and the record's
 * seekable word with it: both under lock. Asked at the first seek, never at
 * the open, so a stream starts at once whatever its server makes of a
 * second connection. */
struct seek_answer {
    std::mutex lock;
    std::string url;
    int can = -1;
};
seek_answer g_seek_answer;
/* The whole question, lookups and redirects included: a Seek's answer
 * waits for it. */
constexpr int k_seek_question_ms = 2000;
std::atomic<unsigned long long> g_ended_threads_cpu_ns{0};

const char *const k_option_texts[] = {
    "RESAMPLE(44100)", "RESAMPLE48000", "RESAMPLE_FFMPEG", "DSDTOPCM", "R4DSD",
    "DSD660",          "USBDOP",        "USBDSD",
};

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int parse_decimal(const char *s)
{
    return s ? static_cast<int>(strtol(s, nullptr, 10)) : 0;
}

/* ---- output rates ---- */

bool is_low_48k(int r)
{
    return r == 6000 || r == 8000 || r == 16000 || r == 24000 || r == 32000;
}

bool is_low_44k(int r)
{
    return r == 11025 || r == 22050;
}

int usb_host_rate(int r, int max)
{
    if (is_low_48k(r))
        return 48000;
    if (is_low_44k(r))
        return 44100;
    // bands of the device's maximum: 0 at least 705600 ... 4 below 88200
    int band = max >= 705600 ? 0 : max >= 352800 ? 1 : max >= 176400 ? 2 : max >= 88200 ? 3 : 4;
    struct row {
        int rate;
        int out[5];  // 0 = the source rate
    };
    static const row rows[] = {
        {352800, {0, 0, 176400, 88200, 0}},       {705600, {0, 352800, 176400, 88200, 0}},
        {384000, {0, 0, 192000, 96000, 0}},       {768000, {0, 384000, 192000, 96000, 0}},
        {64000, {192000, 192000, 192000, 0, 0}},  {128000, {384000, 384000, 192000, 0, 0}},
    };
    for (const auto &rw : rows)
        if (rw.rate == r)
            return rw.out[band] ? rw.out[band] : r;
    return r;
}

int spdif_rate(int r)
{
    if (is_low_48k(r))
        return 48000;
    if (is_low_44k(r))
        return 44100;
    if (r == 352800 || r == 705600)
        return 176400;
    if (r == 64000 || r == 128000 || r == 384000 || r == 768000)
        return 192000;
    return r;
}

int other_output_rate(int r, int max)
{
    static const int head[] = {48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
    bool known_max = false;
    for (int h : head)
        known_max |= (h == max);
    if (!known_max)
        return 44100;
    static const int fam48[] = {48000, 96000, 192000, 384000, 768000};
    static const int fam44[] = {44100, 88200, 176400, 352800, 705600};
    const int *family = nullptr;
    int source = r;
    if (is_low_48k(r)) {
        family = fam48;
        source = 48000;
    } else if (r == 64000 || r == 128000) {
        family = fam48;
        source = 192000;
    } else if (is_low_44k(r)) {
        family = fam44;
        source = 44100;
    } else {
        for (int f : fam48)
            if (f == r)
                family = fam48;
        for (int f : fam44)
            if (f == r)
                family = fam44;
    }
    if (!family)
        return r;
    if (r == 768000 && max == 705600)
        return 192000;
    int best = family[0];
    for (int i = 0; i < 5; i++)
        if (family[i] <= max && family[i] <= source)
            best = family[i];
    return best;
}

/* 0 for a refused combination. */
int dsd_rate(int r, int dsd_mode, int out_dev)
{
    static const int dsd_rates[] = {352800, 705600, 1411200, 2822400};
    int col = -1;
    for (int i = 0; i < 4; i++)
        if (dsd_rates[i] == r)
            col = i;
    if (col < 0 || dsd_mode == DSD_MODE_NONE)
        return r;
    static const int d2p[] = {88200, 88200, 176400, 176400};
    static const int native[] = {88200, 176400, 352800, 705600};
    static const int dop_spdif[] = {176400, 0, 0, 0};
    static const int dop_other[] = {176400, 352800, 705600, 0};
    if (dsd_mode == DSD_MODE_D2P)
        return d2p[col];
    if (dsd_mode == DSD_MODE_DOP) {
        if (out_dev == I2S3_OUT)
            return native[col];
        return out_dev == SPDIF_TX ? dop_spdif[col] : dop_other[col];
    }
    return native[col];
}

/* ---- the thread ---- */

/* The sources whose write slot appends the decoder's blocks to the ring,
 * which then has no other writer. */
bool ring_fed()
{
    int mode = get_playing_mode();
    return mode == LOCALPLAYER || mode == DLNA;
}

void *decoder_thread(void *arg)
{
    auto *cb = static_cast<decoder_callback_t *>(arg);
    decoder_control_t *d = g_decoder;
    char block[DECODER_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    // state, exit and done were set by start_decoder before the thread ran,
    // so that a release right after the start is never undone here.
    prctl(PR_SET_NAME, "decoder");
    log_debug("decoder_size=%d\n", DECODER_BLOCK_SIZE);

    while (d->exit.load() == 0) {
        int state = d->state.load();
        if (state == DECODER_RUN) {
            d->parked.store(0);
            // Only the n bytes read are handed on: the block is not cleared
            // for each read. A source whose write slot appends to the ring
            // decodes straight into the ring's free space where a whole
            // block fits there; the append then only counts the bytes.
            char *dst = block;
            if (ring_fed())
                if (void *space = pcm_ring_write_space(DECODER_BLOCK_SIZE))
                    dst = static_cast<char *>(space);
            int n = AudioCodecRead(d->handle.load(), dst, DECODER_BLOCK_SIZE);
            int r = cb && cb->write ? cb->write(dst, n) : 0;
            if (r == -2) {
                sleep_ms(40);
            } else if (r == -3) {
                log_debug("decoder is done, close decoder thread!\n");
                // A read cut short by a release ends a stream that was
                // stopped, not one that ran out.
                if (d->state.exchange(DECODER_STOP) != DECODER_STOP)
                    d->at_end.store(1);
                d->exit.store(1);
                break;
            }
        } else if (state == DECODER_PAUSE) {
            // Seen a pause after pause_decoder cleared the mark: no read
            // or write of this thread is in progress until a resume.
            d->parked.store(1);
            sleep_ms(100);
        } else {
            d->exit.store(1);
            log_debug("enter decoder done!\n");
            break;
        }
    }
    if (d->opened.exchange(0))
        AudioCodecClose(d->handle.load());
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
        g_ended_threads_cpu_ns.fetch_add(static_cast<unsigned long long>(cpu.tv_sec) * 1000000000ull +
                                         static_cast<unsigned long long>(cpu.tv_nsec));
    d->done.store(1);
    log_debug("decoder finished\n");
    return nullptr;
}

}  // namespace

std::string media_location(const char *path)
{
    return path[0] == '/' ? box_path(path) : std::string(path);
}

namespace {

/* Sets the record's seekable word for a source being opened: a local file
 * can always seek; an HTTP source as its server said before, or not known
 * yet. */
void note_source(const char *path)
{
    if (strncasecmp(path, "http://", 7) != 0) {
        g_decoder->seekable.store(1);
        return;
    }
    std::lock_guard<std::mutex> lock(g_seek_answer.lock);
    if (g_seek_answer.url != path) {
        g_seek_answer.url = path;
        g_seek_answer.can = -1;
    }
    g_decoder->seekable.store(g_seek_answer.can);
}

} // namespace

/* ---- life ---- */

void init_decoder(void)
{
    qvInitAllFileHandle();
    if (g_decoder)
        return;
    g_decoder = new (std::nothrow) decoder_control_t;
    if (!g_decoder)
        log_error("malloc decoder_control_t failed\n");
}

void uninit_decoder(void)
{
    release_decoder();
    QvCloseAllFileHandle();
    delete g_decoder;
    g_decoder = nullptr;
}

/* ---- media records ---- */

char *tag_text_to_utf8(const char *text)
{
    if (!text)
        return nullptr;
    std::string work = text;
    if (trim_leading_spaces(work.data()) != 0)
        return nullptr;
    work.resize(strlen(work.c_str()));
    int len = static_cast<int>(work.size());
    if (is_utf8_text(work.data(), len))
        return strdup(work.c_str());

    std::string charset;
    switch (guess_text_encoding(work.data(), len)) {
    case TEXT_ENCODING_ASCII:
        charset = "ASCII";
        break;
    case TEXT_ENCODING_GB2312:
    case TEXT_ENCODING_GBK:
        // GB18030 decodes every GB2312 and GBK text the same way, and also
        // the characters the two older tables lack.
        charset = "GB18030";
        break;
    case TEXT_ENCODING_UTF8:
        charset = "UTF8";
        break;
    case TEXT_ENCODING_UNICODE:
        charset = "UNICODE";
        break;
    default: {
        char *name = nullptr;
        if (detect_charset(work.data(), work.size(), &name) != 0 || !name)
            return nullptr;
        charset = name;
        free(name);
    }
    }

    char *out = nullptr;
    if (charset == "UTF-8" || charset == "ASCII") {
        out = strdup(work.c_str());
    } else {
        size_t room = 4 * work.size();
        out = static_cast<char *>(calloc(room + 1, 1));
        if (!out)
            return nullptr;
        size_t in_left = work.size();
        size_t out_left = room;
        if (iconv_str_to_utf8(charset.c_str(), work.data(), out, &in_left, &out_left) != 0) {
            free(out);
            return nullptr;
        }
    }
    if (out && !is_utf8_text(out, static_cast<int>(strlen(out)))) {
        free(out);
        return nullptr;
    }
    return out;
}

int bind_decoder_data(const char *path, media_info_block *block, decoder_info_t *info)
{
    if (!path || !block || !info)
        return 0;
    info->path = strdup(path);
    const char *slash = strrchr(path, '/');
    info->name = strdup(slash ? slash + 1 : path);
    info->title = tag_text_to_utf8(block->title);
    info->artist = tag_text_to_utf8(block->artist);
    info->album = tag_text_to_utf8(block->album);
    info->genre = tag_text_to_utf8(block->genre);
    info->tag5 = tag_text_to_utf8(block->year);
    info->tag6 = tag_text_to_utf8(block->comment);
    info->file_type = get_file_type(path);
    info->is_dsd = info->file_type >= FILE_TYPE_DSF && info->file_type <= FILE_TYPE_DIFF;
    info->is_cue = info->file_type == FILE_TYPE_CUE;
    info->is_iso = info->file_type == FILE_TYPE_ISO;
    info->sample_rate = block->sample_rate;
    info->channels = block->channels;
    info->bit_rate = block->bit_rate;
    info->bits_per_sample = block->bits_per_sample;
    info->duration = block->duration;
    info->extra = block->duration_ms;
    info->disc = parse_decimal(block->disc);
    info->track = parse_decimal(block->track);
    log_info("suffix_flag=%d\n", info->file_type);
    return 0;
}

int get_audio_mediainfo(const char *path, decoder_info_t *info)
{
    if (!path || !info)
        return -1;
    media_info_block *block = nullptr;
    int r = GetAudioMediaInfo(media_location(path).c_str(), &block);
    if (r < 0 || !block) {
        free_media_info(block);
        log_error("GetAudioMediaInfo error\n");
        return -1;
    }
    bind_decoder_data(path, block, info);
    free_media_info(block);
    return r;
}

void free_decoder_info(decoder_info_t *info)
{
    if (!info)
        return;
    free_and_null(&info->path);
    free_and_null(&info->name);
    free_and_null(&info->title);
    free_and_null(&info->artist);
    free_and_null(&info->album);
    free_and_null(&info->genre);
    free_and_null(&info->tag5);
    free_and_null(&info->tag6);
    free(info);
}

void free_media_info(media_info_block *block)
{
    if (!block)
        return;
    for (char **text : {&block->title, &block->artist, &block->album, &block->genre, &block->year,
                        &block->comment, &block->disc, &block->track})
        free_and_null(text);
    free(block);
}

/* ---- option and rate ---- */

const char *decoder_option_text(int decoder_mode)
{
    if (decoder_mode < 0 || decoder_mode >= DECODER_MODE_NONE)
        return nullptr;
    return k_option_texts[decoder_mode];
}

int decoder_out_rate(int is_dsd, int rate, int dsd_mode, int out_dev, int dev_max_rate)
{
    if (is_dsd)
        return dsd_rate(rate, dsd_mode, out_dev);
    if (out_dev == USB_HOST)
        return usb_host_rate(rate, dev_max_rate);
    if (out_dev == SPDIF_TX)
        return spdif_rate(rate);
    return other_output_rate(rate, dev_max_rate);
}

int get_decoder_params(decoder_params_t *params, const decoder_info_t *info)
{
    if (!params || !info)
        return -1;
    int dsd_mode = get_dsd_mode();
    int out_dev = get_out_device();
    params->resample = 0;
    params->valid = 1;
    int out = decoder_out_rate(info->is_dsd, info->sample_rate, dsd_mode, out_dev,
                               get_out_dev_max_sample());
    if (out == 0) {
        params->valid = 0;
        log_error("no support sample! dsd_mode=%d, out_dev=%d, decoder_info->sample_rate=%d\n",
                  dsd_mode, out_dev, info->sample_rate);
        return -1;
    }
    params->out_rate = out;
    params->file_type = info->file_type;
    if (!info->is_dsd)
        params->resample = out != info->sample_rate;

    if (params->resample)
        params->decoder_mode = DECODER_MODE_RESAMPLE;
    else if (!info->is_dsd)
        params->decoder_mode = DECODER_MODE_NONE;
    else if (dsd_mode == DSD_MODE_D2P)
        params->decoder_mode = DECODER_MODE_DSD_TO_PCM;
    else if (dsd_mode == DSD_MODE_DOP && out_dev != I2S3_OUT)
        params->decoder_mode = DECODER_MODE_DOP;
    else
        params->decoder_mode = DECODER_MODE_NATIVE_DSD;
    log_info("dsd_mode=%d, out_dev=%d, decoder_mode=%d\n", dsd_mode, out_dev, params->decoder_mode);
    return 0;
}

/* ---- the session ---- */

int open_decoder(const char *path, const decoder_params_t *params)
{
    if (!g_decoder || !path || !params)
        return -1;
    int ft = params->file_type;
    const char *container = ft == FILE_TYPE_DSF                                  ? "DSF"
                            : (ft >= FILE_TYPE_DFF && ft <= FILE_TYPE_DIFF) ? "DFF"
                                                                            : nullptr;
    g_decoder->file_type.store(ft);
    const char *option = nullptr;
    const char *open_container = nullptr;
    int rate = 0;
    if (params->decoder_mode == DECODER_MODE_NONE) {
        log_debug("AudioCodecOpen pcm: %s %s %s %d\n", path, "(null)", "(null)", params->out_rate);
    } else if (params->resample == 1 && params->decoder_mode == DECODER_MODE_RESAMPLE) {
        option = decoder_option_text(DECODER_MODE_RESAMPLE);
        rate = params->out_rate;
        log_debug("AudioCodecOpen src: %s %s %s %d\n", path, option, "(null)", params->out_rate);
    } else if (container) {
        option = decoder_option_text(params->decoder_mode);
        open_container = container;
        log_debug("AudioCodecOpen dsd: %s %s %s %d\n", path, option ? option : "(null)", container,
                  params->out_rate);
    } else {
        log_debug("AudioCodecOpen pcm: %s %s %s %d\n", path, "(null)", "(null)", params->out_rate);
    }
    int handle = AudioCodecOpen(media_location(path).c_str(), option, open_container, rate);
    g_decoder->handle.store(handle);
    if (handle < 0) {
        log_error("AudioCodecOpen %s %s %s %d failed!\n", path, option ? option : "(null)",
                  open_container ? open_container : "(null)", params->out_rate);
        return -1;
    }
    note_source(path);
    g_decoder->opened.store(1);
    return 0;
}

void close_decoder(void)
{
    if (g_decoder && g_decoder->opened.exchange(0))
        AudioCodecClose(g_decoder->handle.load());
}

int start_decoder(decoder_callback_t *cb)
{
    if (!g_decoder)
        return -1;
    std::lock_guard<std::mutex> lock(g_thread_lock);
    if (g_decoder->started && g_decoder->done.load()) {
        // The last session ended by itself and was never released.
        pthread_join(g_decoder->thread, nullptr);
        g_decoder->started = 0;
    }
    if (g_decoder->started)
        return -1;  // one decoder thread at a time
    // Stated before the thread runs so that a release right after the start
    // can never be overwritten by the thread's own start.
    g_decoder->state.store(DECODER_RUN);
    g_decoder->exit.store(0);
    g_decoder->done.store(0);
    g_decoder->parked.store(0);
    g_decoder->at_end.store(0);
    g_decoder->session.fetch_add(1);
    int err = pthread_create(&g_decoder->thread, nullptr, decoder_thread, cb);
    if (err != 0) {
        g_decoder->done.store(1);
        g_decoder->state.store(DECODER_STOP);
        g_decoder->started = 0;
        log_error("create decoder thread failed! reason:%s\n", strerror(err));
        return err;
    }
    g_decoder->started = 1;
    return 0;
}

void release_decoder(void)
{
    if (!g_decoder)
        return;
    std::lock_guard<std::mutex> lock(g_thread_lock);
    if (!g_decoder->started)
        return;
    log_debug("enter release_decoder\n");
    g_decoder->state.store(DECODER_STOP);
    pcm_ring_wake_writer();
    // The thread may wait in a read on a server that has stalled, for as
    // long as the network timeout: closing its session ends that read at
    // once, so the join waits on no peer (what it may read after the close
    // fails, and it then stops).
    if (g_decoder->opened.exchange(0))
        AudioCodecClose(g_decoder->handle.load());
    pthread_join(g_decoder->thread, nullptr);
    g_decoder->started = 0;
    log_debug("exit release_decoder\n");
}

void pause_decoder(void)
{
    if (!g_decoder)
        return;
    log_debug("pause decoder: %d\n", g_decoder->state.load());
    g_decoder->parked.store(0);
    g_decoder->state.store(DECODER_PAUSE);
    pcm_ring_wake_writer();
    log_debug("pause decoder: %d\n", DECODER_PAUSE);
}

void resume_decoder(void)
{
    if (g_decoder) {
        g_decoder->state.store(DECODER_RUN);
        pcm_ring_wake_writer();
    }
}

/* The library's seek result says nothing reliable, so it is not read: a
 * seek is only asked for where decoder_can_seek() allowed it. */
int seek_decoder(double position_ms)
{
    if (!g_decoder)
        return -1;
    AudioCodecSeek(g_decoder->handle.load(), position_ms);
    return 0;
}

int decoder_can_seek(void)
{
    return g_decoder && g_decoder->opened.load() && g_decoder->seekable.load() == 1;
}

void decoder_learn_seekable(void)
{
    if (!g_decoder || !g_decoder->opened.load() || g_decoder->seekable.load() != -1)
        return;
    std::string url;
    {
        std::lock_guard<std::mutex> lock(g_seek_answer.lock);
        url = g_seek_answer.url;
    }
    const int status = http_range_status(url.c_str(), k_seek_question_ms);
    if (status < 0) {
        /* Busy, silent or out of reach: asked again at the next seek. */
        log_warn("no answer on ranged reads from %.200s in time, cannot seek now\n", url.c_str());
        return;
    }
    log_info("ranged reads from %.200s: %d\n", url.c_str(), status);
    std::lock_guard<std::mutex> lock(g_seek_answer.lock);
    if (g_seek_answer.url != url)
        return;
    g_seek_answer.can = status == 206 ? 1 : 0;
    int unknown = -1;
    g_decoder->seekable.compare_exchange_strong(unknown, g_seek_answer.can);
}

int wait_decoder_paused(int timeout_ms)
{
    if (!g_decoder)
        return 0;
    for (int waited = 0;; waited++) {
        if (g_decoder->done.load() || g_decoder->parked.load())
            return 0;
        if (waited >= timeout_ms)
            return -1;
        sleep_ms(1);
    }
}

unsigned get_decoder_session(void)
{
    return g_decoder ? g_decoder->session.load() : 0;
}

int read_decoder(void *buf, int size)
{
    if (!g_decoder)
        return -1;
    return AudioCodecRead(g_decoder->handle.load(), buf, size);
}

int get_decoder_state(void)
{
    return g_decoder ? g_decoder->state.load() : DECODER_STOP;
}

int get_decoder_done_flag(void)
{
    return g_decoder ? g_decoder->done.load() : 1;
}

int get_decoder_end_flag(void)
{
    return g_decoder && g_decoder->done.load() ? g_decoder->at_end.load() : 0;
}

int get_decoder_file_type(void)
{
    return g_decoder ? g_decoder->file_type.load() : 0;
}

unsigned long long get_decoder_threads_cpu_ns(void)
{
    return g_ended_threads_cpu_ns.load();
}

/* ---- blocks ---- */

int get_play_size(int rate, int channels, int bits)
{
    long long b = static_cast<long long>(rate) * channels * bits / 8;
    return static_cast<int>(static_cast<double>(b) * 0.01);
}

namespace {
/* Rewrites each in_size-byte sample as out_size bytes: byte j of the output
 * is input byte pick[j], or 0 where pick[j] is negative. */
int repack_samples(const void *src, void *dst, int bytes, int in_size, int out_size, const int *pick)
{
    if (bytes < 1 || !src || !dst)
        return 0;
    auto *in = static_cast<const unsigned char *>(src);
    auto *out = static_cast<unsigned char *>(dst);
    int n = bytes / in_size;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < out_size; j++)
            out[i * out_size + j] = pick[j] < 0 ? 0 : in[i * in_size + pick[j]];
    return n * out_size;
}
}  // namespace

int pcm16_to_32(const void *src, void *dst, int bytes)
{
    static const int pick[] = {-1, -1, 0, 1};
    return repack_samples(src, dst, bytes, 2, 4, pick);
}

int pcm16_to_24(const void *src, void *dst, int bytes)
{
    static const int pick[] = {-1, 0, 1};
    return repack_samples(src, dst, bytes, 2, 3, pick);
}

int pcm32_to_24(const void *src, void *dst, int bytes)
{
    static const int pick[] = {1, 2, 3};
    return repack_samples(src, dst, bytes, 4, 3, pick);
}

int pcm32_to_16(const void *src, void *dst, int bytes)
{
    static const int pick[] = {2, 3};
    return repack_samples(src, dst, bytes, 4, 2, pick);
}

int mono_to_stereo(int sample_bytes, const void *src, int bytes, void *dst)
{
    if (sample_bytes < 1 || bytes < sample_bytes || !src || !dst)
        return 0;
    auto *in = static_cast<const unsigned char *>(src);
    auto *out = static_cast<unsigned char *>(dst);
    int n = bytes / sample_bytes;
    for (int i = 0; i < n; i++) {
        memcpy(out + 2 * i * sample_bytes, in + i * sample_bytes, static_cast<size_t>(sample_bytes));
        memcpy(out + (2 * i + 1) * sample_bytes, in + i * sample_bytes,
               static_cast<size_t>(sample_bytes));
    }
    return n * 2 * sample_bytes;
}
