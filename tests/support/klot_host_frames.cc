/*
 * klot_host_frames.cc - the channel frames of the test programs in a
 * script host's place (klot_host_frames.h).
 */
#include "klot_host_frames.h"

#include <errno.h>
#include <unistd.h>

namespace klot_test {

using namespace klot::host;

// Moves whole frames over the channel descriptor: reading takes the fixed-size header first and
// then the payload its length announces, and the exact read and the full write both go on after
// short transfers.
bool read_exact(void *to, size_t n)
{
    char *p = static_cast<char *>(to);
    while (n) {
        ssize_t r = read(k_channel, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool read_frame(Header *h, std::string *payload)
{
    // The length is checked before the resize, so an oversized header allocates nothing; a length
    // of 0 is a complete frame with an empty payload.
    if (!read_exact(h, sizeof *h) || h->length > k_max_payload)
        return false;
    payload->resize(h->length);
    return h->length == 0 || read_exact(payload->data(), h->length);
}

bool read_opening()
{
    Header h;
    std::string p;
    return read_frame(&h, &p) && h.kind == k_hello && read_frame(&h, &p) && h.kind == k_device;
}

bool write_all(const std::string &bytes)
{
    const char *p = bytes.data();
    size_t n = bytes.size();
    while (n) {
        ssize_t w = write(k_channel, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

void send_frame(uint32_t kind, int32_t a, int32_t b, const std::string &payload)
{
    std::string f = frame(kind, a, b, payload.data(), payload.size());
    // A short write counts as a failure too; _exit ends the process without running exit handlers
    // or static destructors.
    if (write(k_channel, f.data(), f.size()) != ssize_t(f.size()))
        _exit(0);
}

} // namespace klot_test
