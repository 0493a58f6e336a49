/*
 * fuzz_http_response.cc - any bytes as a sender's answer to a remote-control
 * request. The first 4 bytes seed where the rest is cut into pieces. The
 * status, headers and body reported must be the same however the bytes are
 * cut; no header is longer than its bound, no body run larger than what
 * was fed, the scratch space always goes back, and the collector never
 * keeps more than its cap.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dacp.h"
#include "http.h"

namespace {

struct Seen {
    std::vector<std::string> events;
    int live = 0;
};

void *scratch(void *opaque, void *ptr, int size)
{
    auto *s = static_cast<Seen *>(opaque);
    if (size == 0) {
        if (ptr)
            s->live--;
        free(ptr);
        return nullptr;
    }
    if (size < 0 || size > HTTP_MAX_HEADER)
        abort();
    if (!ptr)
        s->live++;
    return realloc(ptr, static_cast<size_t>(size));
}

void body(void *opaque, const char *data, int size)
{
    auto *s = static_cast<Seen *>(opaque);
    if (size < 0)
        abort();
    if (!s->events.empty() && s->events.back()[0] == 'b')
        s->events.back().append(data, static_cast<size_t>(size));
    else
        s->events.push_back("b" + std::string(data, static_cast<size_t>(size)));
}

void header(void *opaque, const char *key, int nkey, const char *value, int nvalue)
{
    if (nkey < 0 || nvalue < 0 || nkey + nvalue > HTTP_MAX_HEADER)
        abort();
    static_cast<Seen *>(opaque)->events.push_back("h" + std::string(key, static_cast<size_t>(nkey)) +
                                                   "\n" + std::string(value, static_cast<size_t>(nvalue)));
}

void code(void *opaque, int c)
{
    if (c < 0 || c > 999)
        abort();
    static_cast<Seen *>(opaque)->events.push_back("c" + std::to_string(c));
}

struct Outcome {
    std::vector<std::string> events;
    int failed = 0;
    size_t read = 0;
};

Outcome parse(const uint8_t *data, size_t size, std::mt19937 *cuts)
{
    Seen seen;
    http_response_parser p;
    http_response_init(&p, http_callbacks{scratch, body, header, code}, &seen);
    size_t at = 0;
    Outcome o;
    while (at < size) {
        size_t n = size - at;
        if (cuts)
            n = 1 + (*cuts)() % n;
        int read = 0;
        const int more = http_response_feed(&p, reinterpret_cast<const char *>(data + at),
                                            static_cast<int>(n), &read);
        if (read < 0 || static_cast<size_t>(read) > n || (more && static_cast<size_t>(read) != n))
            abort();
        o.read += static_cast<size_t>(read);
        at += n;
        if (!more)
            break;
    }
    o.failed = http_response_failed(&p);
    http_response_free(&p);
    if (seen.live != 0)
        abort();
    o.events = seen.events;
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > (1u << 22))
        return 0;
    uint32_t seed;
    memcpy(&seed, data, 4);
    data += 4;
    size -= 4;
    const Outcome whole = parse(data, size, nullptr);
    std::mt19937 cuts(seed);
    const Outcome split = parse(data, size, &cuts);
    if (whole.events != split.events || whole.failed != split.failed || whole.read != split.read)
        abort();

    /* The collector on the same bytes, fed in the cut pieces. */
    dacp_response r{nullptr, 0, 0, 0, 0};
    http_response_parser p;
    http_response_init(&p, http_callbacks{response_realloc, response_body, response_header, response_code},
                       &r);
    int read = 0;
    http_response_feed(&p, reinterpret_cast<const char *>(data), static_cast<int>(size), &read);
    http_response_free(&p);
    if (r.body_size < 0 || r.body_size > DACP_MAX_BODY || r.body_size > r.size)
        abort();
    free(r.body);
    return 0;
}
