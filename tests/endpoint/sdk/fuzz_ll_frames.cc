/*
 * fuzz_ll_frames.cc - a byte stream through the LL frame reader that the
 * server and the client share, once whole and once cut into pieces chosen
 * by the input: both readings give the same frames and the same end, and
 * nothing is left allocated.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "klot_ll.h"

namespace {

struct Frame {
    uint32_t type;
    std::string body;
    bool operator==(const Frame &) const = default;
};

bool collect(void *user, uint32_t type, uint8_t **body, uint32_t length)
{
    auto *frames = static_cast<std::vector<Frame> *>(user);
    frames->push_back({type, std::string(reinterpret_cast<const char *>(*body ? *body : nullptr), *body ? length : 0)});
    if (length && !*body)
        abort();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    /* the first byte seeds the cut sizes; the rest is the stream */
    uint32_t seed = data[0] * 2654435761u + 1;
    const uint8_t *stream = data + 1;
    size_t length = size - 1;
    counting_allocator::reset();
    std::vector<Frame> whole, pieces;
    klot::FrameReader::Result whole_end, pieces_end = klot::FrameReader::Result::ok;
    {
        klot::FrameReader reader(&counting_allocator::object);
        whole_end = reader.feed(stream, length, collect, &whole);
    }
    {
        klot::FrameReader reader(&counting_allocator::object);
        size_t at = 0;
        while (at < length && pieces_end == klot::FrameReader::Result::ok) {
            seed = seed * 1103515245u + 12345u;
            size_t cut = 1 + (seed >> 16) % 64;
            if (cut > length - at)
                cut = length - at;
            pieces_end = reader.feed(stream + at, cut, collect, &pieces);
            at += cut;
        }
    }
    if (whole != pieces || whole_end != pieces_end || counting_allocator::live() != 0)
        abort();
    return 0;
}
