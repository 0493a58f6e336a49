/*
 * fuzz_image_version.cc - image names of any bytes through
 * read_image_version with prefix lengths from the first byte: a version is
 * read only from a name that reaches its position, as the three
 * non-negative numbers that the name holds in decimal there before ".zip".
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "udisk_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1024)
        return 0;
    const size_t prefix_len = data[0] % 40;
    std::string name(reinterpret_cast<const char *>(data + 1), size - 1);
    int v[3] = {-1, -1, -1};
    if (read_image_version(name.c_str(), prefix_len, v) != 1)
        return 0;
    const size_t at = prefix_len + UPDATE_IMAGE_VERSION_OFFSET;
    if (strlen(name.c_str()) <= at)
        abort();
    if (v[0] < 0 || v[1] < 0 || v[2] < 0)
        abort();
    // the name holds the three numbers in decimal at that place, then ".zip"
    const char *rest = name.c_str() + at;
    if (*rest < '0' || *rest > '9')
        abort();
    int w[3] = {-1, -1, -1};
    int n = -1;
    if (sscanf(rest, "%d.%d.%d%n", &w[0], &w[1], &w[2], &n) != 3 || n < 0)
        abort();
    if (w[0] != v[0] || w[1] != v[1] || w[2] != v[2] || strncmp(rest + n, ".zip", 4) != 0)
        abort();
    return 0;
}
