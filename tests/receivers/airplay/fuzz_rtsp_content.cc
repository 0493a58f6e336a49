/*
 * fuzz_rtsp_content.cc - any bytes as the contents and header values a
 * sender gives the RTSP methods. The first byte picks what they are: an
 * ANNOUNCE's SDP (its fmtp text must give twelve fields or none), a
 * SETUP's Transport value (ports 1..65535 or none), a "text/parameters"
 * content (volume and progress, applied without an output), or a Base64
 * text (never more bytes than the buffer holds).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "crypto.h"
#include "rtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int pick = data[0] & 3;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (pick) {
    case 0: {
        announce_params p;
        announce_scan(text, &p);
        int fmtp[12] = {};
        if (p.have_fmtp && announce_fmtp(p.fmtp_text, fmtp))
            for (int v : fmtp)
                if (v < 0)
                    abort();
        break;
    }
    case 1: {
        int c = -1, t = -1;
        if (rtsp_transport_ports(text.c_str(), &c, &t) && (c < 1 || c > 65535 || t < 1 || t > 65535))
            abort();
        break;
    }
    case 2: {
        config.output = nullptr;
        int new_item = data[0] >> 7;
        rtsp_apply_parameters(text, &new_item, "ab", "c", "d");
        break;
    }
    default: {
        const std::string z = text.substr(0, text.find('\0'));
        int len = 0;
        uint8_t *out = base64_dec(z.c_str(), &len);
        const size_t room = (z.size() + 3) / 4 * 4 * 3 / 4 + 1;
        if (len > static_cast<int>(room) || (len > 0 && !out))
            abort();
        free(out);
        break;
    }
    }
    return 0;
}
