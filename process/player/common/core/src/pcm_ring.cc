/*
 * pcm_ring.cc - the PCM ring buffer: a static array with a written and a
 * read total. Each side publishes its total with release after its copy and
 * reads the other's with acquire, so a total never runs ahead of the bytes
 * it counts; 64-bit totals stay whole on a 32-bit box because they are
 * atomics. The offsets are the totals modulo the array size.
 */
#include "pcm_ring.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

unsigned char g_ring[PCM_RING_SIZE];
std::atomic<uint64_t> g_written{0};
std::atomic<uint64_t> g_read{0};

/* n bytes from src into the array at offset, wrapping. */
void copy_in(uint64_t total, const unsigned char *src, size_t n)
{
    size_t off = static_cast<size_t>(total % PCM_RING_SIZE);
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

int pcm_ring_read(void *dst, int n)
{
    if (!dst || n <= 0)
        return 0;
    uint64_t r = g_read.load(std::memory_order_relaxed);
    uint64_t w = g_written.load(std::memory_order_acquire);
    if (r + static_cast<uint64_t>(n) >= w)
        return 0;
    copy_out(r, static_cast<unsigned char *>(dst), static_cast<size_t>(n));
    g_read.store(r + static_cast<uint64_t>(n), std::memory_order_release);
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
    g_read.store(r + take, std::memory_order_release);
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
    /* Release: what the reader changed in place is done before the writer
     * may reuse the bytes. */
    g_read.store(r + take, std::memory_order_release);
}

int pcm_ring_avail(void)
{
    /* The read total first: the written total loaded after it is never
     * smaller. */
    uint64_t r = g_read.load(std::memory_order_acquire);
    uint64_t w = g_written.load(std::memory_order_acquire);
    return static_cast<int>(static_cast<uint32_t>(w - r));
}

void pcm_ring_peek(void *dst, int n, int offset)
{
    if (!dst || n <= 0 || n > PCM_RING_SIZE || offset < 0)
        return;
    copy_out(static_cast<uint64_t>(offset), static_cast<unsigned char *>(dst),
             static_cast<size_t>(n));
}
