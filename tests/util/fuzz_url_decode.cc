/*
 * fuzz_url_decode.cc - form-encoded and "\x"-escaped texts of any bytes
 * (not terminated: the length alone bounds them) through url_decode and
 * unescape_hex_escapes into outputs of varying size: the count returned must
 * fit the output, which is terminated there and never written past.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "encode_util.h"

namespace {

void run(int (*fn)(const char *, int, char *, size_t), const uint8_t *data, size_t size,
         size_t out_size)
{
    // Exactly the input bytes on the heap, so any read past them is caught.
    std::vector<char> in(data, data + size);
    std::vector<char> out(out_size + 8, '\x5A');
    int n = fn(in.data(), static_cast<int>(in.size()), out.data(), out_size);
    if (n < 0 || static_cast<size_t>(n) >= out_size || out[n] != '\0')
        abort();
    if (static_cast<size_t>(n) > size)
        abort();  // decoding never lengthens a text
    for (size_t i = out_size; i < out.size(); i++)
        if (out[i] != '\x5A')
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    size_t small = size ? data[0] % 32 + 1 : 1;
    // The portal's fields are 128 bytes.
    for (size_t out_size : {small, size_t{128}, size + 1}) {
        run(url_decode, data, size, out_size);
        run(unescape_hex_escapes, data, size, out_size);
    }
    return 0;
}
