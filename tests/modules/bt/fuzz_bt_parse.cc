/*
 * fuzz_bt_parse.cc - any bytes as a line of the Bluetooth stack's tools:
 * the first byte picks the parser (stream line, info line, device line,
 * info flag, address check), the rest is the line. What a parser accepts
 * must pass the checks that make it safe for a command or a PCM name.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bt_parse.h"

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    // The line as the tools' readers hand it: terminated at its first NUL.
    std::string line(reinterpret_cast<const char *>(data) + 1, size - 1);
    line = line.c_str();
    switch (data[0] % 5) {
    case 0: {
        char path[BT_PCM_PATH_MAX + 1];
        char addr[BT_ADDR_LEN + 1];
        if (bt_parse_pcm_line(line.c_str(), path, addr) == 0) {
            require(bt_pcm_path_valid(path) == 1);
            require(bt_addr_valid(addr) == 1);
            require(strlen(path) <= BT_PCM_PATH_MAX);
        }
        break;
    }
    case 1: {
        bt_stream_params p{-7, -7, -7, -7};
        bt_parse_info_line(line.c_str(), &p);
        require(p.bits == -7 || p.bits == 8 || p.bits == 16 || p.bits == 24 || p.bits == 32);
        require(p.channels == -7 || (p.channels >= 1 && p.channels <= 8));
        require(p.rate == -7 || (p.rate >= 1 && p.rate <= 768000));
        require(p.codec == -7 || p.codec == 0 || p.codec == 1 || p.codec == 2 || p.codec == 3 ||
                p.codec == 5 || p.codec == 9);
        break;
    }
    case 2: {
        char addr[BT_ADDR_LEN + 1];
        char name[100];
        if (bt_parse_device_line(line.c_str(), addr, name, sizeof name) == 0) {
            require(bt_addr_valid(addr) == 1);
            require(strlen(name) >= 1 && strlen(name) <= 99);
            require(!strchr(name, '\n'));
        }
        break;
    }
    case 3: {
        int r = bt_parse_info_flag(line.c_str(), "Connected");
        require(r >= -1 && r <= 1);
        break;
    }
    default:
        if (bt_addr_valid(line.c_str())) {
            require(line.size() == BT_ADDR_LEN);
            require(line.find_first_not_of("0123456789ABCDEF:") == std::string::npos);
        }
        break;
    }
    return 0;
}
