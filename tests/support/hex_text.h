/*
 * hex_text.h - bytes as lowercase hexadecimal text, two digits a byte, as
 * the core stand-in (tests/tools/yelto_core.py) takes and shows them.
 */
#ifndef TQ58_TESTS_HEX_TEXT_H
#define TQ58_TESTS_HEX_TEXT_H

#include <string>

inline std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

#endif
