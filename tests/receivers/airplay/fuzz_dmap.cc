/*
 * fuzz_dmap.cc - any bytes as a sender's DMAP metadata and as the name of a
 * "_dacp._tcp" service. Every item read must lie wholly inside the
 * content, the title stays within its 255 bytes, and an id taken from a
 * service name matches itself with or without leading zeros.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dacp.h"
#include "metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t covered = 8;
    dmap_read_items(data, size, [&](const char *tag, const uint8_t *value, uint32_t length) {
        if (strlen(tag) > 4 || value < data || value + length > data + size ||
            value != data + covered + 8)
            abort();
        covered += 8 + length;
    });
    char title[256];
    memset(title, 0, sizeof title);
    title[255] = '\0';
    int new_item = 0;
    metadata_apply_dmap(data, size, title, &new_item);
    if (strnlen(title, sizeof title) > 255)
        abort();

    const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const char *id = dacp_service_id(name.c_str());
    if (id) {
        if (id < name.c_str() || id > name.c_str() + name.size())
            abort();
        const std::string padded = "000" + std::string(id);
        if (!dacp_ids_equal(id, padded.c_str()) || !dacp_ids_equal(padded.c_str(), id))
            abort();
    }
    return 0;
}
