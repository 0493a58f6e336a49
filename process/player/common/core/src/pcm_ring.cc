/*
 * pcm_ring.cc - the PCM ring buffer: a static array with a written and a
 * read total. Each side publishes its total with release after its copy and
 * reads the other's with acquire, so a total never runs ahead of the bytes
 * it counts; 64-bit totals stay whole on a 32-bit box because they are
 * atomics. The offsets are the totals modulo the array size.
 *
 * A writer waiting for room states its mark; the reader, after each take,
 * looks at the mark and wakes the writer through a futex word only when the
 * fill is now below it. The reader's total and the mark are stored and
 * loaded sequentially consistent, so that either the writer sees the take
 * before it sleeps or the reader sees the mark: no wake is lost, and a
 * reader with no writer waiting makes no system call.
 */
#include "pcm_ring.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

unsigned char g_ring[PCM_RING_SIZE];
std::atomic<uint64_t> g_written{0};
std::atomic<uint64_t> g_read{0};
/* The fill a waiting writer waits to fall below; 0 while none waits. */
std::atomic<uint32_t> g_wait_mark{0};
/* The futex word: moved by every wake, so that a wake between the writer's
 * look at the fill and its sleep ends that sleep at once. */
std::atomic<uint32_t> g_wake_seq{0};
/* Moved by pcm_ring_wake_writer: a wait that began with another count ends. */
std::atomic<uint32_t> g_kick{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

long futex_call(int op, uint32_t val, const timespec *abs_time)
{
    auto *word = reinterpret_cast<uint32_t *>(&g_wake_seq);
#ifdef SYS_futex_time64
    /* A 32-bit system whose time_t is 64 bits takes the call for it. */
    if constexpr (sizeof(abs_time->tv_sec) == 8)
        return syscall(SYS_futex_time64, word, op, val, abs_time, nullptr, FUTEX_BITSET_MATCH_ANY);
#endif
    return syscall(SYS_futex, word, op, val, abs_time, nullptr, FUTEX_BITSET_MATCH_ANY);
}

/* The reader's side of the wait: a writer whose mark the fill has fallen
 * below is woken. */
void wake_writer()
{
    uint32_t mark = g_wait_mark.load(std::memory_order_seq_cst);
    if (mark == 0)
        return;
    uint64_t r = g_read.load(std::memory_order_relaxed);
    uint64_t w = g_written.load(std::memory_order_acquire);
    if (w - r >= mark)
        return;
    g_wake_seq.fetch_add(1, std::memory_order_seq_cst);
    futex_call(FUTEX_WAKE_PRIVATE, 1, nullptr);
}

/* The reader's total after a take, then the writer woken if it waits. */
void publish_read(uint64_t total)
{
    g_read.store(total, std::memory_order_seq_cst);
    wake_writer();
}

/* n bytes from src into the array at offset, wrapping. */
void copy_in(uint64_t total, const unsigned char *src, size_t n)
{
    size_t off = static_cast<size_t>(total % PCM_RING_SIZE);
    if (src == g_ring + off && n <= PCM_RING_SIZE - off)
        return; /* produced in place (pcm_ring_write_space) */
    size_t first = n < PCM_RING_SIZE - off ? n : PCM_RING_SIZE - off;
    memcpy(g_ring + off, src, first);
    if (n > first)
        memcpy(g_ring, src + first, n - first);
}

/* n bytes of the array from offset into dst, wrapping. */
void copy_out(uint64_t total, unsigned char *dst, size_t n)
{
    size_t off = static_cast<size_t>(total % PCM_RING_SIZE);
    size_t first = n < PCM_RING_SIZE - off ? n : PCM_RING_SIZE - off;
    memcpy(dst, g_ring + off, first);
    if (n > first)
        memcpy(dst + first, g_ring, n - first);
}

} // namespace

void pcm_ring_reset(void)
{
    memset(g_ring, 0, sizeof g_ring);
    g_read.store(0, std::memory_order_release);
    g_written.store(0, std::memory_order_release);
}

int pcm_ring_write(const void *buf, int n)
{
    if (!buf || n <= 0 || n > PCM_RING_SIZE)
        return 0;
    uint64_t w = g_written.load(std::memory_order_relaxed);
    copy_in(w, static_cast<const unsigned char *>(buf), static_cast<size_t>(n));
    g_written.store(w + static_cast<uint64_t>(n), std::memory_order_release);
    return n;
}

void *pcm_ring_write_space(int n)
{
    if (n <= 0 || n > PCM_RING_SIZE)
        return nullptr;
    uint64_t w = g_written.load(std::memory_order_relaxed);
    uint64_t r = g_read.load(std::memory_order_acquire);
    if (w - r + static_cast<uint64_t>(n) > PCM_RING_SIZE)
        return nullptr;
    size_t off = static_cast<size_t>(w % PCM_RING_SIZE);
    if (off + static_cast<size_t>(n) > PCM_RING_SIZE)
        return nullptr;
    return g_ring + off;
}

int pcm_ring_read(void *dst, int n)
{
    if (!dst || n <= 0)
        return 0;
    uint64_t r = g_read.load(std::memory_order_relaxed);
    uint64_t w = g_written.load(std::memory_order_acquire);
    if (r + static_cast<uint64_t>(n) >= w)
        return 0;
    copy_out(r, static_cast<unsigned char *>(dst), static_cast<size_t>(n));
    publish_read(r + static_cast<uint64_t>(n));
    return n;
}

int pcm_ring_read_rest(void *dst, int n)
{
    if (!dst || n <= 0)
        return 0;
    uint64_t r = g_read.load(std::memory_order_relaxed);
    uint64_t w = g_written.load(std::memory_order_acquire);
    uint64_t take = w - r < static_cast<uint64_t>(n) ? w - r : static_cast<uint64_t>(n);
    if (take == 0)
        return 0;
    copy_out(r, static_cast<unsigned char *>(dst), static_cast<size_t>(take));
    publish_read(r + take);
    return static_cast<int>(take);
}

void *pcm_ring_claim(int n)
{
    if (n <= 0 || n > PCM_RING_SIZE)
        return nullptr;
    uint64_t r = g_read.load(std::memory_order_relaxed);
    uint64_t w = g_written.load(std::memory_order_acquire);
    if (r + static_cast<uint64_t>(n) >= w)
        return nullptr;
    size_t off = static_cast<size_t>(r % PCM_RING_SIZE);
    if (off + static_cast<size_t>(n) > PCM_RING_SIZE)
        return nullptr;
    return g_ring + off;
}

void pcm_ring_consume(int n)
{
    if (n <= 0)
        return;
    uint64_t r = g_read.load(std::memory_order_relaxed);
    uint64_t w = g_written.load(std::memory_order_acquire);
    uint64_t take = w - r < static_cast<uint64_t>(n) ? w - r : static_cast<uint64_t>(n);
    /* Release (and more): what the reader changed in place is done before
     * the writer may reuse the bytes. */
    publish_read(r + take);
}

int pcm_ring_avail(void)
{
    /* The read total first: the written total loaded after it is never
     * smaller. */
    uint64_t r = g_read.load(std::memory_order_acquire);
    uint64_t w = g_written.load(std::memory_order_acquire);
    return static_cast<int>(static_cast<uint32_t>(w - r));
}

unsigned pcm_ring_wake_count(void)
{
    return g_kick.load(std::memory_order_acquire);
}

void pcm_ring_wake_writer(void)
{
    /* Release: the change the caller made before is seen by a writer that
     * reads the new count. */
    g_kick.fetch_add(1, std::memory_order_seq_cst);
    g_wake_seq.fetch_add(1, std::memory_order_seq_cst);
    futex_call(FUTEX_WAKE_PRIVATE, 1, nullptr);
}

int pcm_ring_wait_below(int mark, int timeout_ms)
{
    return pcm_ring_wait_room(mark, timeout_ms, pcm_ring_wake_count());
}

int pcm_ring_wait_room(int mark, int timeout_ms, unsigned since)
{
    if (mark <= 0)
        return 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long long ns = deadline.tv_nsec + static_cast<long long>(timeout_ms < 0 ? 0 : timeout_ms) * 1000000ll;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000ll);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000ll);

    g_wait_mark.store(static_cast<uint32_t>(mark), std::memory_order_seq_cst);
    int below = 0;
    for (;;) {
        uint32_t seq = g_wake_seq.load(std::memory_order_seq_cst);
        uint64_t r = g_read.load(std::memory_order_seq_cst);
        uint64_t w = g_written.load(std::memory_order_relaxed);
        if (w - r < static_cast<uint64_t>(mark)) {
            below = 1;
            break;
        }
        if (g_kick.load(std::memory_order_seq_cst) != static_cast<uint32_t>(since))
            break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            break;
        /* Absolute on the monotonic clock; returns at once when a wake
         * moved the word since it was read. */
        futex_call(FUTEX_WAIT_BITSET_PRIVATE, seq, &deadline);
    }
    g_wait_mark.store(0, std::memory_order_seq_cst);
    return below;
}

void pcm_ring_peek(void *dst, int n, int offset)
{
    if (!dst || n <= 0 || n > PCM_RING_SIZE || offset < 0)
        return;
    copy_out(static_cast<uint64_t>(offset), static_cast<unsigned char *>(dst),
             static_cast<size_t>(n));
}
