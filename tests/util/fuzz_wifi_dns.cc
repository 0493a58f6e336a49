/*
 * fuzz_wifi_dns.cc - datagrams of any bytes through the portal's DNS answer:
 * an answer is given only to a query under 101 bytes, is exactly its header
 * and question plus the 16-byte record, and never writes past its room.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wifi_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 600)
        return 0;
    std::vector<uint8_t> query(data, data + size);
    for (size_t room : {size_t{0}, size + 15, size + 16, size_t{520}}) {
        std::vector<uint8_t> out(room + 8, 0xA5);
        size_t n = wifi_dns_answer(query.data(), query.size(), out.data(), room);
        if (n == 0)
            continue;
        if (size >= 101 || n > size + 16 || n > room || n < 12 + 5 + 16)
            abort();
        if (memcmp(out.data() + n - 16, "\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\xA8\x01\x01", 16) != 0)
            abort();
        if (out[0] != data[0] || out[1] != data[1] || !(out[2] & 0x80) || out[7] != 1)
            abort();
        for (size_t i = room; i < out.size(); i++)
            if (out[i] != 0xA5)
                abort();
    }
    return 0;
}
