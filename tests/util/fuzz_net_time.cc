/*
 * fuzz_net_time.cc - the network clock's answers of any bytes: time-zone
 * names (a name taken has no ".." part, no leading "/" and only the zone
 * characters), JSON texts with a "datetime" and datetimes read into a time
 * (a time judged valid is within its calendar ranges).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "set_local_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();
    if (is_zone_name(s)) {
        std::string name = s;
        if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos ||
            name.find("//") != std::string::npos)
            abort();
        for (char c : name)
            if (!isalnum(static_cast<unsigned char>(c)) && !strchr("/_-+", c))
                abort();
    }
    char dt[128];
    memset(dt, 0x5A, sizeof dt);
    if (parse_datetime_json(s, dt, sizeof dt) == 0 && !memchr(dt, 0, sizeof dt))
        abort();
    net_time_t t{};
    parse_datetime(&t, s);
    if (net_time_valid(&t) &&
        (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.min > 59 || t.sec > 60))
        abort();
    return 0;
}
