/*
 * Fuzz target: the CUE sheet line parsers on arbitrary bytes, chosen by the
 * sheet's first bytes as cue_open chooses them, and the FILE line and INDEX
 * time readers on the same bytes as text.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cue_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    FILE *sheet = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!sheet)
        return 0;
    int encoding = CUE_ENCODING_8BIT;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        encoding = CUE_ENCODING_UTF16LE;
    else if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF)
        encoding = CUE_ENCODING_UTF16BE;
    else if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        encoding = CUE_ENCODING_UTF8_BOM;

    cue_record_t *records = nullptr;
    int tracks = 0;
    char *album = nullptr;
    int ok = encoding >= CUE_ENCODING_UTF16LE
                 ? cue_parse_utf16(sheet, encoding, &records, &tracks, &album)
                 : cue_parse_text(sheet, encoding, &records, &tracks, &album);
    fclose(sheet);
    if (ok) {
        int n = 0;
        for (const cue_record_t *r = records; r; r = r->next) {
            n++;
            if (r->file && (r->file[0] == '/' || strstr(r->file, "../") == r->file))
                abort();
            if (r->index1)
                cue_time_to_ms(r->index1);
        }
        if (n < 1 || tracks < 0 || tracks > n)
            abort();
    }
    free_cue_records(records);
    free(album);

    char *name = nullptr;
    std::string text = bytes.c_str();
    if (handle_file(text.c_str(), &name) == 1 && (!name || name[0] == '/'))
        abort();
    free(name);
    cue_time_to_ms(text.c_str());
    return 0;
}
