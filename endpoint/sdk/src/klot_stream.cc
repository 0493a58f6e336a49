/*
 * klot_stream.cc - the timed sample stream and the stream format helpers.
 *
 * Every queue operation holds the stream mutex; data copies and allocations
 * happen outside it. Packet records and data buffers come from two pools of
 * up to 100 entries with their own mutex, so a steady writer allocates
 * nothing. Sizes are computed in 64 bits.
 *
 * The queue is a list in position order with an index by position beside
 * it, so a write finds its duplicate and its place in O(log n) however its
 * packets come; each record keeps its index node while it is not queued,
 * and a pooled record brings its node along. A stream whose memory is
 * bounded (the daemon's copies of hosted scripts' streams) counts each
 * queued packet at what it costs, and refuses small packets past the bound.
 * A stream of a script charges every block it holds (itself, its packets'
 * records and samples, its pools, its marks) to the script's memory
 * account, the interpreter's: a block the account refuses is not made,
 * once the stream's pools have given theirs back, and the call that
 * wanted it fails with status 2.
 */
#include "klot_stream.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <new>

#include "klot_memory_account.h"
#include "klot_status.h"
#include "klot_stream_internal.h"
#include "klot_wide.h"

namespace {

constexpr int kPoolMax = 100;
constexpr int kFirstMarks = 16;
constexpr int64_t kMaxCapacityBytes = int64_t(1) << 31;

struct DataBuf {
    void *data;
    int64_t size;
};

using Index = std::map<int64_t, KLOT__StreamPacket *>;

/* A packet record as the stream allocates it: the packet, and its node of
 * the index while the packet is not queued (empty until its first write). */
struct Record : KLOT__StreamPacket {
    Index::node_type node;
};

Record *record_of(KLOT__StreamPacket *p)
{
    return static_cast<Record *>(p);
}

/* What a queued packet holds beyond its samples: its record, its index
 * node and three blocks' headers. */
constexpr int64_t kPacketOverhead =
    int64_t(sizeof(Record) + 4 * sizeof(void *) + sizeof(int64_t) + 3 * 2 * sizeof(void *));

/* A packet whose samples are fewer bytes than this, in a stream whose
 * memory is bounded, is refused rather than let push older packets out. */
constexpr int64_t kSmallPacketBytes = 4 * kPacketOverhead;

} // namespace

struct KLOT__Stream {
    const KC__Allocator *allocator;
    klot::MemoryAccount *account; /* what its blocks are charged to, or null */
    KLOT__Log *log;
    KLOT__StreamFormat format;
    int64_t capacity;
    int refs;
    int64_t fill;
    KLOT__StreamPacket *head, *tail;
    Index index; /* the queued packets by position */
    KLOT__StreamPacket *used; /* records waiting to be recycled */
    /* Bounded streams: what the queued packets cost, the bound of that (0:
     * none), whether the last write was refused for it; and the bound of
     * the pooled buffers' bytes with what they hold (pool mutex). */
    int64_t memory;
    int64_t memory_bound;
    bool refusing;
    int64_t pool_bound;
    int64_t pooled_bytes;
    KLOT__StreamMark *marks;
    int32_t marks_capacity;
    KLOT__StreamStats stats;
    pthread_mutex_t mutex;
    pthread_cond_t cond;

    pthread_mutex_t pool_mutex;
    KLOT__StreamPacket *free_records[kPoolMax];
    int free_record_count;
    DataBuf free_bufs[kPoolMax];
    int free_buf_count;

    klot::StreamTap tap; /* set once, on the writer's thread */
    void *tap_user;
    KLOT__StreamStats tapped; /* the reader's figures of a tapped stream */
};

namespace {

bool is_dsd(const KLOT__StreamFormat *f)
{
    return f->sample_type == KLOT__SAMPLE_TYPE_DSD;
}

uint8_t silence_byte(const KLOT__StreamFormat *f)
{
    return is_dsd(f) ? 0x69 : 0;
}

/* Bytes of one unit: a PCM sample of one channel, or a DSD byte. */
int unit_bytes(const KLOT__StreamFormat *f)
{
    return is_dsd(f) ? 1 : f->bits_per_sample / 8;
}

/* Samples per unit: 1 for PCM, 8 for DSD. */
int samples_per_unit(const KLOT__StreamFormat *f)
{
    return is_dsd(f) ? 8 : 1;
}

/* A format the stream can carry: PCM 16, 24 or 32 bits, DSD 1 bit, 1 to 32
 * channels, a positive rate. */
bool format_valid(const KLOT__StreamFormat *f)
{
    if (!f || f->channels < 1 || f->channels > 32 || f->sample_rate <= 0)
        return false;
    if (f->sample_type == KLOT__SAMPLE_TYPE_PCM)
        return f->bits_per_sample == 16 || f->bits_per_sample == 24 || f->bits_per_sample == 32;
    if (f->sample_type == KLOT__SAMPLE_TYPE_DSD)
        return f->bits_per_sample == 1;
    return false;
}

int64_t bytes_for(const KLOT__StreamFormat *f, int64_t samples)
{
    return KLOT__stream_format_compute_buffer_size(f, samples);
}

/* A window or packet the stream can address: count not negative, end
 * within 64 bits, DSD on byte bounds. */
bool addressable(const KLOT__StreamFormat *f, int64_t position, int64_t samples)
{
    int64_t end;
    if (samples < 0 || __builtin_add_overflow(position, samples, &end))
        return false;
    if (is_dsd(f) && (position % 8 != 0 || samples % 8 != 0))
        return false;
    return true;
}

int64_t packet_end(const KLOT__StreamPacket *p)
{
    return p->position + p->samples;
}

/* Charges. A record is charged at a queued packet's overhead (its index
 * node and the blocks' headers come with it). */

constexpr size_t kRecordCharge = size_t(kPacketOverhead);

void free_pools(KLOT__Stream *s);

/* True when the bytes may be allocated: always for a stream of no
 * account; else the account's charge, tried once more after the pools
 * have given back what they hold. Never under the pool mutex. */
bool charge(KLOT__Stream *s, size_t bytes)
{
    if (!s->account || s->account->charge(bytes))
        return true;
    free_pools(s);
    return s->account->charge(bytes);
}

void discharge(KLOT__Stream *s, size_t bytes)
{
    if (s->account)
        s->account->release(bytes);
}

/* A block charged as it is made, or null (nothing charged then). */
void *charged_alloc(KLOT__Stream *s, size_t size, size_t charged, bool zero)
{
    if (!charge(s, charged))
        return nullptr;
    void *block = zero ? KC__allocator_alloc0(s->allocator, size) : KC__allocator_alloc(s->allocator, size);
    if (!block)
        discharge(s, charged);
    return block;
}

void charged_free(KLOT__Stream *s, void *block, size_t charged)
{
    if (!block)
        return;
    KC__allocator_free(s->allocator, block);
    discharge(s, charged);
}

/* Pools. */

KLOT__StreamPacket *alloc_region(KLOT__Stream *s)
{
    KLOT__StreamPacket *p = nullptr;
    pthread_mutex_lock(&s->pool_mutex);
    if (s->free_record_count > 0)
        p = s->free_records[--s->free_record_count];
    pthread_mutex_unlock(&s->pool_mutex);
    if (p) {
        memset(p, 0, sizeof *p); /* (the packet; its record keeps its node) */
        return p;
    }
    void *block = charged_alloc(s, sizeof(Record), kRecordCharge, true);
    return block ? new (block) Record() : nullptr;
}

/* A record's end (its node with it); outside the stream mutex. */
void destroy_record(KLOT__Stream *s, KLOT__StreamPacket *p)
{
    if (!p)
        return;
    record_of(p)->~Record();
    charged_free(s, p, kRecordCharge);
}

void free_region(KLOT__Stream *s, KLOT__StreamPacket *p)
{
    pthread_mutex_lock(&s->pool_mutex);
    if (s->free_record_count < kPoolMax) {
        s->free_records[s->free_record_count++] = p;
        p = nullptr;
    }
    pthread_mutex_unlock(&s->pool_mutex);
    destroy_record(s, p);
}

/* Gives the record a node of the index (outside the stream mutex); false
 * when there is no memory for one. */
bool ensure_node(KLOT__StreamPacket *p)
{
    Record *r = record_of(p);
    if (!r->node.empty())
        return true;
    try {
        Index one;
        one.emplace(0, nullptr);
        r->node = one.extract(one.begin());
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

/* The most recently pooled buffer of at least the size, or a new one. */
void *alloc_databuf(KLOT__Stream *s, int64_t size, int64_t *out_size)
{
    void *data = nullptr;
    pthread_mutex_lock(&s->pool_mutex);
    for (int i = s->free_buf_count - 1; i >= 0; --i) {
        if (s->free_bufs[i].size >= size) {
            data = s->free_bufs[i].data;
            *out_size = s->free_bufs[i].size;
            s->pooled_bytes -= s->free_bufs[i].size;
            memmove(&s->free_bufs[i], &s->free_bufs[i + 1],
                    sizeof(DataBuf) * size_t(s->free_buf_count - i - 1));
            --s->free_buf_count;
            break;
        }
    }
    pthread_mutex_unlock(&s->pool_mutex);
    if (data)
        return data;
    *out_size = size;
    const size_t bytes = size_t(size > 0 ? size : 1);
    return charged_alloc(s, bytes, bytes, false);
}

void free_databuf(KLOT__Stream *s, void *data, int64_t size)
{
    if (!data)
        return;
    pthread_mutex_lock(&s->pool_mutex);
    if (s->free_buf_count < kPoolMax &&
        (s->pool_bound == 0 || s->pooled_bytes + size <= s->pool_bound)) {
        s->free_bufs[s->free_buf_count++] = {data, size};
        s->pooled_bytes += size;
        data = nullptr;
    }
    pthread_mutex_unlock(&s->pool_mutex);
    charged_free(s, data, size_t(size > 0 ? size : 1));
}

void free_pools(KLOT__Stream *s)
{
    KLOT__StreamPacket *records[kPoolMax];
    pthread_mutex_lock(&s->pool_mutex);
    int count = s->free_record_count;
    memcpy(records, s->free_records, sizeof(records[0]) * size_t(count));
    DataBuf bufs[kPoolMax];
    int buf_count = s->free_buf_count;
    memcpy(bufs, s->free_bufs, sizeof(bufs[0]) * size_t(buf_count));
    s->free_record_count = s->free_buf_count = 0;
    s->pooled_bytes = 0;
    pthread_mutex_unlock(&s->pool_mutex);
    for (int i = 0; i < buf_count; ++i)
        charged_free(s, bufs[i].data, size_t(bufs[i].size > 0 ? bufs[i].size : 1));
    for (int i = 0; i < count; ++i)
        destroy_record(s, records[i]);
}

/* Releases a chain of packets (data and records) to the pools. Called
 * without the stream mutex. */
void release_chain(KLOT__Stream *s, KLOT__StreamPacket *p)
{
    while (p) {
        KLOT__StreamPacket *next = p->next;
        free_databuf(s, p->data, p->data_size);
        free_region(s, p);
        p = next;
    }
}

int64_t packet_cost(int64_t data_size)
{
    return data_size + kPacketOverhead;
}

/* Under the mutex: unlinks the head packet into the used chain; its record
 * takes its index node back. */
void drop_head_locked(KLOT__Stream *s)
{
    KLOT__StreamPacket *p = s->head;
    s->head = p->next;
    if (!s->head)
        s->tail = nullptr;
    s->fill -= p->samples;
    s->memory -= packet_cost(p->data_size);
    record_of(p)->node = s->index.extract(s->index.begin());
    p->next = s->used;
    s->used = p;
}

/* Under the mutex: the queue and its index emptied; the chain of what was
 * queued is returned (its records keep no node: the index frees them). */
KLOT__StreamPacket *take_queue_locked(KLOT__Stream *s)
{
    KLOT__StreamPacket *queued = s->head;
    s->head = s->tail = nullptr;
    s->fill = 0;
    s->memory = 0;
    s->index.clear();
    return queued;
}

void log_overrun_locked(KLOT__Stream *s)
{
    KLOT__log_writef(s->log, KLOT__LOG_LEVEL_WARNING,
                     "buffer overrun. discarding %d samples at %lld fill=%d",
                     int(s->head->samples), static_cast<long long>(s->head->position),
                     int(s->fill));
    s->stats.overrun_count++;
    s->stats.samples_overrun += uint64_t(s->head->samples);
}

/* Under the mutex: room for one more mark; false when it cannot grow (the
 * mark is then left out). */
bool reserve_mark_locked(KLOT__Stream *s, int32_t count)
{
    if (count < s->marks_capacity)
        return true;
    int32_t cap = s->marks_capacity ? s->marks_capacity * 2 : kFirstMarks;
    const size_t old_bytes = sizeof(KLOT__StreamMark) * size_t(s->marks_capacity);
    const size_t new_bytes = sizeof(KLOT__StreamMark) * size_t(cap);
    /* (a refused charge keeps the marks there are) */
    if (s->account && !s->account->charge(new_bytes))
        return false;
    auto *m = static_cast<KLOT__StreamMark *>(KC__allocator_resize(s->allocator, s->marks, old_bytes, new_bytes));
    discharge(s, old_bytes);
    if (!m) {
        discharge(s, new_bytes);
        s->marks = nullptr;
        s->marks_capacity = 0;
        return false;
    }
    s->marks = m;
    s->marks_capacity = cap;
    return true;
}

void fill_silence(const KLOT__StreamFormat *f, uint8_t *to, int64_t samples)
{
    memset(to, silence_byte(f), size_t(bytes_for(f, samples)));
}

void count_dropout_locked(KLOT__Stream *s, int64_t samples, int64_t at, int which)
{
    KLOT__log_writef(s->log, KLOT__LOG_LEVEL_WARNING, "dropout of %d samples at %lld [%d]",
                     int(samples), static_cast<long long>(at), which);
    s->stats.dropout_count++;
    s->stats.samples_dropped += uint64_t(samples);
}

} // namespace

extern "C" {

bool KLOT__stream_format_equals(const KLOT__StreamFormat *a, const KLOT__StreamFormat *b)
{
    return a->sample_type == b->sample_type && a->sample_rate == b->sample_rate &&
           a->bits_per_sample == b->bits_per_sample && a->channels == b->channels;
}

int64_t KLOT__stream_format_compute_buffer_size(const KLOT__StreamFormat *f, int64_t samples)
{
    if (samples < 0 || f->channels < 0)
        return 0;
    if (f->sample_type == KLOT__SAMPLE_TYPE_PCM) {
        const int64_t bits_per_frame = int64_t(f->channels) * (f->bits_per_sample > 0 ? f->bits_per_sample : 0);
        return klot::Wide::product(samples, bits_per_frame).divided_by(8).clamp(0, INT64_MAX);
    }
    if (f->sample_type == KLOT__SAMPLE_TYPE_DSD) {
        return klot::Wide::product(samples / 8, f->channels).clamp(0, INT64_MAX);
    }
    return 0;
}

void KLOT__stream_format_zero_fill(const KLOT__StreamFormat *f, void *buffer, int64_t samples)
{
    if (f->sample_type != KLOT__SAMPLE_TYPE_PCM && f->sample_type != KLOT__SAMPLE_TYPE_DSD)
        return;
    memset(buffer, silence_byte(f), size_t(KLOT__stream_format_compute_buffer_size(f, samples)));
}

char *KLOT__stream_format_to_string(const KLOT__StreamFormat *f, char *text)
{
    const char *type = f->sample_type == KLOT__SAMPLE_TYPE_PCM   ? "pcm"
                       : f->sample_type == KLOT__SAMPLE_TYPE_DSD ? "dsd"
                                                                 : "invalid";
    snprintf(text, 128, "%s %d/%d/%d", type, f->sample_rate, f->bits_per_sample, f->channels);
    return text;
}

int64_t KLOT__stream_format_samples_to_ns(const KLOT__StreamFormat *f, int64_t samples)
{
    if (f->sample_rate <= 0)
        return 0;
    double ns = double(samples) / double(f->sample_rate) * 1e9;
    if (ns >= 9.2e18)
        return INT64_MAX;
    if (ns <= -9.2e18)
        return INT64_MIN;
    return int64_t(ns);
}

int64_t KLOT__stream_format_ns_to_samples(const KLOT__StreamFormat *f, int64_t ns)
{
    int64_t samples =
        klot::Wide::product(ns, f->sample_rate).divided_by(1000000000).clamp(INT64_MIN, INT64_MAX);
    if (is_dsd(f))
        samples -= samples % 8;
    return samples;
}

int KLOT__stream_format_repack(const KLOT__StreamFormat *sf, const void *source,
                               const KLOT__StreamFormat *tf, void *target, int64_t frames)
{
    if (!format_valid(sf) || !format_valid(tf) ||
        sf->sample_type != tf->sample_type || sf->channels != tf->channels || frames < 0)
        return KC__STATUS_INVALID_ARGUMENT;
    if (sf->bits_per_sample == tf->bits_per_sample) {
        memmove(target, source, size_t(bytes_for(sf, frames)));
        return 0;
    }
    const int sb = sf->bits_per_sample / 8, tb = tf->bits_per_sample / 8;
    const int64_t n = frames * sf->channels;
    const auto *in = static_cast<const uint8_t *>(source);
    auto *out = static_cast<uint8_t *>(target);
    if (tb > sb) {
        /* Back to front, so that a target over its own source works. */
        for (int64_t i = n - 1; i >= 0; --i) {
            uint8_t sample[4];
            memcpy(sample, in + i * sb, size_t(sb));
            uint8_t *o = out + i * tb;
            memset(o, 0, size_t(tb - sb));
            memcpy(o + (tb - sb), sample, size_t(sb));
        }
    } else {
        for (int64_t i = 0; i < n; ++i)
            memmove(out + i * tb, in + i * sb + (sb - tb), size_t(tb));
    }
    return 0;
}

int KLOT__stream_new(const KC__Allocator *allocator, KLOT__Log *log,
                     const KLOT__StreamFormat *format, int64_t capacity_samples,
                     KLOT__Stream **out_stream)
{
    return klot::stream_new_charged(allocator, nullptr, log, format, capacity_samples, out_stream);
}

} // extern "C"

int klot::stream_new_charged(const KC__Allocator *allocator, MemoryAccount *account, KLOT__Log *log,
                             const KLOT__StreamFormat *format, int64_t capacity_samples,
                             KLOT__Stream **out_stream)
{
    *out_stream = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    if (!format_valid(format) || capacity_samples <= 0 ||
        bytes_for(format, capacity_samples) > kMaxCapacityBytes)
        return KC__STATUS_INVALID_ARGUMENT;
    if (account && !account->charge(sizeof(KLOT__Stream)))
        return KC__STATUS_OUT_OF_MEMORY;
    auto *s = static_cast<KLOT__Stream *>(KC__allocator_alloc0(allocator, sizeof(KLOT__Stream)));
    if (!s) {
        if (account)
            account->release(sizeof(KLOT__Stream));
        return KC__STATUS_OUT_OF_MEMORY;
    }
    if (account)
        account->hold();
    s->allocator = allocator;
    s->account = account;
    s->log = log;
    s->format = *format;
    s->capacity = capacity_samples;
    s->refs = 1;
    new (&s->index) Index();
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_cond_init(&s->cond, nullptr);
    pthread_mutex_init(&s->pool_mutex, nullptr);
    *out_stream = s;
    return 0;
}

extern "C" {

void KLOT__stream_incref(KLOT__Stream *s)
{
    pthread_mutex_lock(&s->mutex);
    s->refs++;
    pthread_mutex_unlock(&s->mutex);
}

void KLOT__stream_decref(KLOT__Stream *s)
{
    if (!s)
        return;
    pthread_mutex_lock(&s->mutex);
    bool last = --s->refs == 0;
    pthread_mutex_unlock(&s->mutex);
    if (!last)
        return;
    if (s->tap)
        s->tap(s->tap_user, klot::k_tap_gone, 0, 0, 0, nullptr, 0);
    release_chain(s, take_queue_locked(s));
    release_chain(s, s->used);
    s->used = nullptr;
    free_pools(s);
    s->index.~Index();
    charged_free(s, s->marks, sizeof(KLOT__StreamMark) * size_t(s->marks_capacity));
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->mutex);
    pthread_mutex_destroy(&s->pool_mutex);
    klot::MemoryAccount *account = s->account;
    KC__allocator_free(s->allocator, s);
    if (account) {
        account->release(sizeof(KLOT__Stream));
        account->drop();
    }
}

int KLOT__stream_write(KLOT__Stream *s, int64_t position, double a, double b, const void *data,
                       int32_t samples)
{
    if (!addressable(&s->format, position, samples) || samples > s->capacity)
        return KC__STATUS_INVALID_ARGUMENT;
    if (samples == 0)
        return 0;
    const int64_t size = bytes_for(&s->format, samples);

    /* Step 1 and 2: duplicates and room, under the mutex. */
    pthread_mutex_lock(&s->mutex);
    if (s->tap) {
        s->stats.write_count++;
        s->stats.samples_in += uint64_t(samples);
        klot::StreamTap tap = s->tap;
        void *user = s->tap_user;
        pthread_mutex_unlock(&s->mutex);
        tap(user, klot::k_tap_write, position, a, b, data, samples);
        return 0;
    }
    if (s->index.count(position)) {
        pthread_mutex_unlock(&s->mutex);
        return 0;
    }
    while (s->head && s->fill + samples > s->capacity) {
        log_overrun_locked(s);
        drop_head_locked(s);
    }
    if (s->memory_bound > 0 && s->memory + packet_cost(size) > s->memory_bound) {
        if (size < kSmallPacketBytes) {
            /* Small packets past the bound: the newest is refused, what is
             * queued keeps its place (said once per run of refusals). */
            if (!s->refusing)
                KLOT__log_writef(s->log, KLOT__LOG_LEVEL_WARNING,
                                 "buffer full of small packets. refusing %d samples at %lld",
                                 int(samples), static_cast<long long>(position));
            s->refusing = true;
            s->stats.overrun_count++;
            s->stats.samples_overrun += uint64_t(samples);
            KLOT__StreamPacket *done = s->used;
            s->used = nullptr;
            pthread_mutex_unlock(&s->mutex);
            release_chain(s, done);
            return KC__STATUS_OUT_OF_MEMORY;
        }
        while (s->head && s->memory + packet_cost(size) > s->memory_bound) {
            log_overrun_locked(s);
            drop_head_locked(s);
        }
    }
    KLOT__StreamPacket *done = s->used;
    s->used = nullptr;
    pthread_mutex_unlock(&s->mutex);
    release_chain(s, done);

    /* Step 3: the packet, outside the mutex. */
    KLOT__StreamPacket *p = alloc_region(s);
    if (!p)
        return KC__STATUS_OUT_OF_MEMORY;
    if (!ensure_node(p)) {
        free_region(s, p);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    p->data = alloc_databuf(s, size, &p->data_size);
    if (!p->data) {
        free_region(s, p);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    memcpy(p->data, data, size_t(size));
    p->position = position;
    p->samples = samples;
    p->a = a;
    p->b = b;

    /* Step 4: insert after the newest packet below the position, found by
     * the index. */
    Record *r = record_of(p);
    r->node.key() = position;
    r->node.mapped() = p;
    pthread_mutex_lock(&s->mutex);
    auto placed = s->index.insert(std::move(r->node));
    if (!placed.inserted) {
        /* Written meanwhile by another writer: keep the first. */
        r->node = std::move(placed.node);
        pthread_mutex_unlock(&s->mutex);
        release_chain(s, p);
        return 0;
    }
    KLOT__StreamPacket *before =
        placed.position == s->index.begin() ? nullptr : std::prev(placed.position)->second;
    s->stats.write_count++;
    s->stats.samples_in += uint64_t(samples);
    if (before) {
        p->next = before->next;
        before->next = p;
    } else {
        p->next = s->head;
        s->head = p;
    }
    if (!p->next)
        s->tail = p;
    s->fill += samples;
    s->memory += packet_cost(p->data_size);
    s->refusing = false;
    /* (a pooled buffer larger than the packet counts whole) */
    while (s->memory_bound > 0 && s->memory > s->memory_bound && s->head != p) {
        log_overrun_locked(s);
        drop_head_locked(s);
    }
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

int KLOT__stream_write_chmap(KLOT__Stream *s, int64_t position, double a, double b,
                             const void *data, int32_t samples, int32_t mask)
{
    if (mask == -1)
        return KLOT__stream_write(s, position, a, b, data, samples);
    if (!addressable(&s->format, position, samples) || samples > s->capacity)
        return KC__STATUS_INVALID_ARGUMENT;
    const KLOT__StreamFormat *f = &s->format;
    const int64_t size = bytes_for(f, samples);
    const size_t full_bytes = size_t(size ? size : 1);
    auto *full = static_cast<uint8_t *>(charged_alloc(s, full_bytes, full_bytes, false));
    if (!full)
        return KC__STATUS_OUT_OF_MEMORY;
    fill_silence(f, full, samples);
    const int unit = unit_bytes(f);
    const int64_t frames = samples / samples_per_unit(f);
    const auto *in = static_cast<const uint8_t *>(data);
    uint8_t *out = full;
    for (int64_t fr = 0; fr < frames; ++fr) {
        for (int ch = 0; ch < f->channels; ++ch, out += unit) {
            if (mask & (1 << ch)) {
                memcpy(out, in, size_t(unit));
                in += unit;
            }
        }
    }
    int r = KLOT__stream_write(s, position, a, b, full, samples);
    charged_free(s, full, full_bytes);
    return r;
}

int KLOT__stream_read(KLOT__Stream *s, int64_t position, void *buffer, int32_t samples,
                      KLOT__StreamMark **out_marks, int32_t *out_mark_count)
{
    const KLOT__StreamFormat *f = &s->format;
    if (out_marks)
        *out_marks = nullptr;
    if (out_mark_count)
        *out_mark_count = 0;
    if (!addressable(f, position, samples))
        return KC__STATUS_INVALID_ARGUMENT;
    auto *out = static_cast<uint8_t *>(buffer);
    const int64_t end = position + samples;

    pthread_mutex_lock(&s->mutex);
    while (s->head && packet_end(s->head) <= position)
        drop_head_locked(s);

    int64_t done = position; /* the window is filled up to here */
    int32_t marks = 0;
    for (KLOT__StreamPacket *p = s->head; p && p->position < end && done < end; p = p->next) {
        if (packet_end(p) <= done)
            continue; /* covered by an earlier packet */
        int64_t start = p->position > done ? p->position : done;
        if (start > done) {
            fill_silence(f, out + bytes_for(f, done - position), start - done);
            count_dropout_locked(s, start - done, done, 1);
        }
        int64_t stop = packet_end(p) < end ? packet_end(p) : end;
        memcpy(out + bytes_for(f, start - position),
               static_cast<const uint8_t *>(p->data) + bytes_for(f, start - p->position),
               size_t(bytes_for(f, stop - start)));
        if (reserve_mark_locked(s, marks))
            s->marks[marks++] = {int32_t(start - position), p->a, p->b};
        done = stop;
    }
    if (done < end) {
        fill_silence(f, out + bytes_for(f, done - position), end - done);
        count_dropout_locked(s, end - done, done, 2);
    }
    s->stats.read_count++;
    s->stats.samples_out += uint64_t(samples);
    while (s->head && packet_end(s->head) <= end)
        drop_head_locked(s);
    if (out_marks)
        *out_marks = s->marks;
    if (out_mark_count)
        *out_mark_count = marks;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

int KLOT__stream_consume_packet(KLOT__Stream *s, KLOT__StreamPacket *out)
{
    memset(out, 0, sizeof *out);
    pthread_mutex_lock(&s->mutex);
    if (!s->head)
        pthread_cond_wait(&s->cond, &s->mutex);
    if (!s->head) {
        pthread_mutex_unlock(&s->mutex);
        return KC__STATUS_CANCELED;
    }
    KLOT__StreamPacket *p = s->head;
    drop_head_locked(s);
    *out = *p;
    out->next = nullptr;
    p->data = nullptr; /* the caller's now */
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

void KLOT__stream_cancel_consume_packet(KLOT__Stream *s)
{
    pthread_mutex_lock(&s->mutex);
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

void KLOT__stream_destroy_packet(KLOT__Stream *s, KLOT__StreamPacket *packet)
{
    if (!packet)
        return;
    free_databuf(s, packet->data, packet->data_size);
    packet->data = nullptr;
}

void KLOT__stream_clear(KLOT__Stream *s)
{
    pthread_mutex_lock(&s->mutex);
    if (s->tap) {
        klot::StreamTap tap = s->tap;
        void *user = s->tap_user;
        pthread_mutex_unlock(&s->mutex);
        tap(user, klot::k_tap_clear, 0, 0, 0, nullptr, 0);
        return;
    }
    KLOT__StreamPacket *queued = take_queue_locked(s);
    KLOT__StreamPacket *used = s->used;
    s->used = nullptr;
    charged_free(s, s->marks, sizeof(KLOT__StreamMark) * size_t(s->marks_capacity));
    s->marks = nullptr;
    s->marks_capacity = 0;
    pthread_cond_broadcast(&s->cond);
    release_chain(s, queued);
    release_chain(s, used);
    free_pools(s);
    pthread_mutex_unlock(&s->mutex);
}

void KLOT__stream_get_stats(KLOT__Stream *s, KLOT__StreamStats *out)
{
    pthread_mutex_lock(&s->mutex);
    *out = s->stats;
    out->capacity_samples = uint64_t(s->capacity);
    out->fill_samples = uint64_t(s->fill);
    if (s->tap) {
        out->read_count = s->tapped.read_count;
        out->samples_out = s->tapped.samples_out;
        out->dropout_count = s->tapped.dropout_count;
        out->samples_dropped = s->tapped.samples_dropped;
        out->overrun_count = s->tapped.overrun_count;
        out->samples_overrun = s->tapped.samples_overrun;
        out->fill_samples = s->tapped.fill_samples;
    }
    pthread_mutex_unlock(&s->mutex);
}

const KLOT__StreamFormat *KLOT__stream_format(KLOT__Stream *s)
{
    return &s->format;
}

int64_t KLOT__stream_get_sample_capacity(KLOT__Stream *s)
{
    return s->capacity;
}

} // extern "C"

namespace klot {

void stream_set_tap(KLOT__Stream *s, StreamTap tap, void *user)
{
    pthread_mutex_lock(&s->mutex);
    KLOT__StreamPacket *queued = take_queue_locked(s);
    s->tap = tap;
    s->tap_user = user;
    pthread_mutex_unlock(&s->mutex);
    for (KLOT__StreamPacket *p = queued; p; p = p->next)
        tap(user, k_tap_write, p->position, p->a, p->b, p->data, p->samples);
    release_chain(s, queued);
}

void stream_set_tapped_figures(KLOT__Stream *s, const KLOT__StreamStats &figures)
{
    pthread_mutex_lock(&s->mutex);
    s->tapped = figures;
    pthread_mutex_unlock(&s->mutex);
}

bool stream_format_valid(const KLOT__StreamFormat *format)
{
    return format_valid(format);
}

namespace {

int64_t ring_bytes(const KLOT__StreamFormat *format, int64_t capacity)
{
    return bytes_for(format, capacity);
}

/* The queued packets' bound: the ring's bytes and room for the packets'
 * overhead (a quarter of the ring, at least 64 packets' worth). */
int64_t queued_bound(const KLOT__StreamFormat *format, int64_t capacity)
{
    int64_t ring = ring_bytes(format, capacity);
    int64_t room = ring / 4;
    if (room < 64 * kPacketOverhead)
        room = 64 * kPacketOverhead;
    return ring + room;
}

/* The pooled buffers' bound: half the ring. */
int64_t pooled_bound(const KLOT__StreamFormat *format, int64_t capacity)
{
    int64_t pooled = ring_bytes(format, capacity) / 2;
    return pooled > 0 ? pooled : 1;
}

} // namespace

int64_t stream_memory_bound(const KLOT__StreamFormat *format, int64_t capacity)
{
    return queued_bound(format, capacity) + pooled_bound(format, capacity) +
           int64_t(kPoolMax) * kPacketOverhead;
}

void stream_bound_memory(KLOT__Stream *s)
{
    pthread_mutex_lock(&s->mutex);
    s->memory_bound = queued_bound(&s->format, s->capacity);
    pthread_mutex_unlock(&s->mutex);
    pthread_mutex_lock(&s->pool_mutex);
    s->pool_bound = pooled_bound(&s->format, s->capacity);
    pthread_mutex_unlock(&s->pool_mutex);
}

int64_t stream_packet_overhead()
{
    return kPacketOverhead;
}

} // namespace klot
