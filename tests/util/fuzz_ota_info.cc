/*
 * fuzz_ota_info.cc - texts of /etc/ota_info of any bytes (not terminated:
 * the length alone bounds them) through parse_ota_info_text: the site is
 * empty or an http(s) address that fits its field, the channel fits its
 * field, and nothing is read past the text.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ota_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    // exactly the input bytes on the heap, so any read past them is caught
    std::vector<char> text(data, data + size);
    int version = 0;
    char site[OTA_SITE_LEN + 8];
    char type[OTA_TYPE_LEN + 8];
    memset(site, 0x5A, sizeof site);
    memset(type, 0x5A, sizeof type);
    parse_ota_info_text(text.data(), text.size(), &version, site, type);
    if (strnlen(site, OTA_SITE_LEN) >= OTA_SITE_LEN || strnlen(type, OTA_TYPE_LEN) >= OTA_TYPE_LEN)
        abort();
    if (site[0] && !ota_valid_http_url(site, OTA_SITE_LEN - 1))
        abort();
    for (size_t i = OTA_SITE_LEN; i < sizeof site; i++)
        if (site[i] != 0x5A)
            abort();
    for (size_t i = OTA_TYPE_LEN; i < sizeof type; i++)
        if (type[i] != 0x5A)
            abort();
    return 0;
}
