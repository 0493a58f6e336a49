/*
 * klot_ll.cc - LL frame reading and writing (see klot_ll.h).
 */
#include "klot_ll.h"

#include <string.h>

#include <algorithm>

#include "klot_server.h"

namespace klot {

// Forgets a half-read frame. The header bytes need no wiping, as a header_held_ of 0 makes the
// next feed overwrite them; refused_ is kept.
void FrameReader::reset()
{
    KC__allocator_free(allocator_, body_);
    body_ = nullptr;
    body_capacity_ = body_held_ = header_held_ = 0;
    in_body_ = false;
}

// Input may be cut anywhere, even inside a header; what is incomplete waits in the members for the
// next call. On a result other than ok the rest of data is dropped.
FrameReader::Result FrameReader::feed(const uint8_t *data, size_t length, OnFrame on_frame,
                                      void *user)
{
    while (length > 0) {
        if (!in_body_) {
            size_t take = std::min(length, sizeof header_ - header_held_);
            memcpy(header_ + header_held_, data, take);
            header_held_ += take;
            data += take;
            length -= take;
            if (header_held_ < sizeof header_)
                break;
            uint32_t total = get_be32(header_);
            type_ = get_be32(header_ + 4);
            body_length_ = total - 8u; /* below 8 wraps far above the limit */
            header_held_ = 0;
            if (body_length_ > KLOT__LL_MAX_BODY) {
                refused_ = body_length_;
                return Result::too_long;
            }
            in_body_ = true;
            body_held_ = 0;
        }
        if (body_held_ < body_length_ && length > 0) {
            size_t take = std::min(length, static_cast<size_t>(body_length_) - body_held_);
            if (body_held_ + take > body_capacity_) {
                // Doubling keeps resizes few and the declared length caps them: with a full buffer
                // of 100 and 50 more bytes of a 1000-byte body, want is max(150, 200) = 200.
                size_t want = std::max(body_held_ + take, body_capacity_ * 2);
                want = std::min(want, static_cast<size_t>(body_length_));
                body_ = static_cast<uint8_t *>(
                    KC__allocator_resize(allocator_, body_, body_held_, want));
                if (!body_) {
                    body_capacity_ = body_held_ = 0;
                    in_body_ = false;
                    return Result::no_memory;
                }
                body_capacity_ = want;
            }
            memcpy(body_ + body_held_, data, take);
            body_held_ += take;
            data += take;
            length -= take;
        }
        // Tested in the same pass as the header, so a frame with total 8 is delivered with a null
        // body even when no input is left.
        if (body_held_ == body_length_) {
            uint8_t *body = body_;
            // Cleared before the callback, so the reader already stands at a frame boundary when
            // it runs, and also when it stops the read.
            body_ = nullptr;
            body_capacity_ = body_held_ = 0;
            in_body_ = false;
            bool go_on = on_frame(user, type_, &body, body_length_);
            KC__allocator_free(allocator_, body);
            if (!go_on)
                return Result::stopped;
        }
    }
    return Result::ok;
}

// The length field counts the header too: a 3-byte body gives an 11-byte block that announces 11.
// The caller frees it through the same allocator; null means no memory.
uint8_t *ll_frame(const KC__Allocator *allocator, uint32_t type, const void *body, size_t length)
{
    uint8_t *frame = static_cast<uint8_t *>(KC__allocator_alloc(allocator, length + 8));
    if (!frame)
        return nullptr;
    put_be32(frame, static_cast<uint32_t>(length + 8));
    put_be32(frame + 4, type);
    if (length)
        memcpy(frame + 8, body, length);
    return frame;
}

} // namespace klot
