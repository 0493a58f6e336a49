/*
 * klot_ll.h - the LL frame reader that the control server and the LL
 * client share, and the frame writer. A body grows as its bytes arrive and
 * never past the length its header declares, so a peer that announces a
 * large frame and sends little costs little.
 */
#ifndef KLOT_LL_H
#define KLOT_LL_H

#include <stddef.h>
#include <stdint.h>

#include "kc_alloc.h"

namespace klot {

class FrameReader {
public:
    enum class Result { ok, stopped, too_long, no_memory };

    /* Called for each whole frame; the body (null when empty) belongs to
     * the reader unless the callback takes it (sets *body to null; it is a
     * block of the reader's allocator). false stops the read. */
    using OnFrame = bool (*)(void *user, uint32_t type, uint8_t **body, uint32_t length);

    explicit FrameReader(const KC__Allocator *allocator) : allocator_(allocator) {}
    ~FrameReader() { reset(); }
    FrameReader(const FrameReader &) = delete;
    FrameReader &operator=(const FrameReader &) = delete;

    Result feed(const uint8_t *data, size_t length, OnFrame on_frame, void *user);
    /* Back to a fresh header; a partial body is freed. */
    void reset();
    /* The body length of the last refused header. */
    uint32_t refused_length() const { return refused_; }
    /* Bytes held for the frame being read. */
    size_t held() const { return header_held_ + body_held_; }

private:
    const KC__Allocator *allocator_;
    uint8_t header_[8] = {};
    size_t header_held_ = 0;
    uint32_t type_ = 0;
    uint32_t body_length_ = 0;
    uint8_t *body_ = nullptr;
    size_t body_capacity_ = 0;
    size_t body_held_ = 0;
    bool in_body_ = false;
    uint32_t refused_ = 0;
};

/* A whole frame in one block of the allocator: header and body. */
uint8_t *ll_frame(const KC__Allocator *allocator, uint32_t type, const void *body, size_t length);

inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace klot

#endif
