/*
 * fuzz_netlink_walk.cc - any bytes as a route-netlink datagram through the
 * walk that decides whether the watcher wakes its loop: never a read past
 * the datagram, and the answer agrees with a plain re-walk.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kc_netlink_walk.h"

namespace {

bool rewalk(const std::vector<uint8_t> &d)
{
    if (d.size() < 16)
        return false;
    auto len_at = [&](size_t at) {
        uint32_t v;
        memcpy(&v, d.data() + at, 4);
        return v;
    };
    auto type_at = [&](size_t at) {
        uint16_t v;
        memcpy(&v, d.data() + at + 4, 2);
        return v;
    };
    if (len_at(0) < 16 || len_at(0) > d.size() || type_at(0) == 3)
        return false;
    bool wake = false;
    for (size_t at = 0; d.size() >= at + 16;) {
        uint32_t len = len_at(at);
        uint16_t type = type_at(at);
        if (len < 16 || len > d.size() - at || type == 3)
            break;
        wake = wake || type == 16 || type == 17 || type == 20 || type == 21;
        at += (len + 3) / 4 * 4;
    }
    return wake;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the datagram's bytes on the heap, so any read past them is caught.
    std::vector<uint8_t> datagram(data, data + size);
    if (kc::netlink_datagram_wakes(datagram.data(), datagram.size()) != rewalk(datagram))
        abort();
    return 0;
}
