/*
 * fuzz_sood_read.cc - any datagram through the discovery reader: it never
 * reads past the bytes, and a packet it accepts writes back, property by
 * property, to the very same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "klot_sood.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* a copy of exactly the size, so that a read past it is caught */
    std::vector<uint8_t> bytes(data, data + size);
    klot::SoodPacket packet;
    if (klot::sood_read(bytes.data(), bytes.size(), packet) != klot::SoodError::none)
        return 0;
    std::vector<uint8_t> again = {'S', 'O', 'O', 'D', 2, static_cast<uint8_t>(packet.type)};
    for (const auto &p : packet.properties) {
        int r = klot::sood_append(again, p.first, p.second);
        if (r != 0) {
            /* only a value of 65,535 bytes or a packet over 4,096 bytes is refused */
            if (p.second.size() <= 65534 && size <= 4096)
                abort();
            return 0;
        }
    }
    if (again != bytes)
        abort();
    return 0;
}
