/*
 * fuzz_guid_parse.cc - any text as a GUID in text form and as a serial
 * number: a parsed GUID prints and parses back to itself, a refused one is
 * left as it was, and a serial survives its round trip as far as its form
 * allows.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kc_guid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // up to the first NUL, as a C text
    KC__Guid g, before;
    KC__guid_init(&g, 0x01020304, 0x0506, 0x0708, 9, 10, 11, 12, 13, 14, 15, 16);
    before = g;
    int result = KC__guid_init_string(&g, text.c_str());
    if (result != 0) {
        if (result != -1 || !KC__guid_equals(&g, &before) || text.size() == 32 || text.size() == 36)
            abort();
    } else {
        char dashed[37], compact[33];
        KC__guid_tostring(&g, dashed);
        KC__guid_tostring_compact(&g, compact);
        KC__Guid a, b;
        if (strlen(dashed) != 36 || strlen(compact) != 32)
            abort();
        if (KC__guid_init_string(&a, dashed) != 0 || KC__guid_init_string(&b, compact) != 0)
            abort();
        if (!KC__guid_equals(&a, &g) || !KC__guid_equals(&b, &g))
            abort();
    }

    KC__Guid s;
    KC__guid_init_serial_string(&s, text.c_str());
    char back[17];
    KC__guid_serial_tostring(&s, back);
    size_t n = strlen(back);
    if (n > 16)
        abort();
    bool all_hex = text.size() == 12;
    for (char c : text)
        all_hex = all_hex && isxdigit((unsigned char)c);
    if (all_hex) {
        std::string upper = text;
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        if (upper != back)
            abort();
    } else if (text.size() != 12 && text.find('\xff') == std::string::npos) {
        if (text.substr(0, 16) != back)
            abort();
    }
    return 0;
}
