/*
 * fuzz_rtsp_reader.cc - any bytes as what a sender writes on an RTSP
 * connection. The first 4 bytes seed where the rest is cut into segments.
 * The requests read must be the same however the bytes are cut, each with
 * at most 16 headers and exactly its Content-Length of content (at most
 * 4 MiB), and a refused input stays refused.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtsp.h"

namespace {

struct Outcome {
    std::vector<std::string> requests; /* method, headers and content, flattened */
    int end = 0;                       /* the last result: need more or failed */
};

std::string flatten(rtsp_message &m)
{
    if (m.nheaders > RTSP_MAX_HEADERS || m.contentlength != static_cast<int>(m.content.size()) ||
        m.contentlength > RTSP_MAX_CONTENT || strlen(m.method) > 15)
        abort();
    std::string s = m.method;
    for (int i = 0; i < m.nheaders; i++)
        s += "\n" + m.name[i] + ": " + m.value[i];
    return s + "\n\n" + std::string(std::string_view(m.content));
}

Outcome read_all(const uint8_t *data, size_t size, std::mt19937 *cuts)
{
    Outcome o;
    rtsp_reader r;
    size_t at = 0;
    while (true) {
        size_t n = size - at;
        if (cuts && n > 0)
            n = 1 + (*cuts)() % n;
        r.feed(data + at, n);
        at += n;
        while (true) {
            rtsp_message m;
            rtsp_reader::result res = r.next(&m);
            if (res == rtsp_reader::got_request) {
                o.requests.push_back(flatten(m));
                continue;
            }
            o.end = res;
            break;
        }
        if (o.end == rtsp_reader::failed || at == size)
            return o;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t seed;
    memcpy(&seed, data, 4);
    data += 4;
    size -= 4;
    const Outcome whole = read_all(data, size, nullptr);
    std::mt19937 cuts(seed);
    const Outcome split = read_all(data, size, &cuts);
    if (whole.requests != split.requests || whole.end != split.end)
        abort();
    return 0;
}
