/*
 * fuzz_ota_patch_line.cc - lines of the update server's patch list of any
 * bytes through parse_ota_patch_line: an entry it accepts has an http(s)
 * address of at most 255 printable characters, terminated in its field,
 * and a line holding "[" or "]" never gives one.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ota_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string line(reinterpret_cast<const char *>(data), size);
    ota_server_info_t e;
    memset(&e, 0x5A, sizeof e);
    int kind = parse_ota_patch_line(line.c_str(), &e);
    const std::string first(line.c_str(), strcspn(line.c_str(), "\r\n"));
    if (kind == OTA_PATCH_ENTRY) {
        if (memchr(e.patch_url, '\0', sizeof e.patch_url) == nullptr)
            abort();
        if (!ota_valid_http_url(e.patch_url, OTA_URL_LEN - 1))
            abort();
        if (first.find('[') != std::string::npos || first.find(']') != std::string::npos)
            abort();
    } else if (kind == OTA_PATCH_END) {
        if (first.find(']') == std::string::npos)
            abort();
    } else if (kind != OTA_PATCH_SKIP) {
        abort();
    }
    return 0;
}
