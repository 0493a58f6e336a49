/*
 * fuzz_decode_tag_text.cc - tag texts of any bytes through decode_tag_text
 * and ansi_to_utf8, into an output as large as the callers give and into a
 * small one: the output must stay within its size, be terminated and hold
 * well-formed UTF-8 whichever path (hex-coded, UTF-8 copy, detection) ran.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode_util.h"

namespace {

void check_output(const std::vector<char> &out, size_t size)
{
    const char *end = static_cast<const char *>(memchr(out.data(), '\0', size));
    if (!end)
        abort();  // not terminated within its size
    for (size_t i = size; i < out.size(); i++)
        if (out[i] != '\x5A')
            abort();  // written past its size
    if (!is_utf8_text(out.data(), static_cast<int>(end - out.data())))
        abort();
}

void run(void (*fn)(const char *, char *, size_t), const std::string &text, size_t size)
{
    std::vector<char> out(size + 8, '\x5A');
    fn(text.c_str(), out.data(), size);
    check_output(out, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    // Tag texts are terminated strings: the bytes up to the first zero.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    size_t small = size ? data[0] % 16 + 1 : 1;

    run(decode_tag_text, text, 2 * text.size() + 1);
    run(decode_tag_text, text, small);
    // The unchanged-text fallback of ansi_to_utf8 may carry 8-bit bytes, so
    // only its bounds are checked.
    std::vector<char> out(small + 8, '\x5A');
    ansi_to_utf8(text.c_str(), out.data(), small);
    if (!memchr(out.data(), '\0', small))
        abort();
    for (size_t i = small; i < out.size(); i++)
        if (out[i] != '\x5A')
            abort();
    return 0;
}
