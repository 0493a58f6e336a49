/*
 * fuzz_json_request.cc - any request text through the control server's
 * request handling: every answer is a reply object with a status, or a
 * script to load; nothing leaks.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "klot_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static KLOT__Log *log = [] {
        KLOT__Log *l = nullptr;
        KLOT__log_new(nullptr, 65536, &l);
        KLOT__log_writef(l, 3, "a line to return");
        return l;
    }();
    static KLOT__Info *info = [] {
        KLOT__Info *i = nullptr;
        KLOT__info_new(nullptr, log, &i);
        return i;
    }();
    klot::RequestAnswer a = klot::answer_request(nullptr, log, info, "fuzz:1", 1,
                                                 reinterpret_cast<const char *>(data), size);
    if (a.script) {
        if (a.reply)
            abort();
        KLOT__script_delete(a.script);
        return 0;
    }
    if (!a.reply || !json_is_string(json_object_get(a.reply, "status")))
        abort();
    json_decref(a.reply);
    return 0;
}
