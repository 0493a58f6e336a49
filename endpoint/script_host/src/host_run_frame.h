/*
 * host_run_frame.h - the script host's reading of a run frame's payload:
 * two 32-bit lengths, the name and the module of those lengths, then the
 * source. Each length is checked against what is left of the frame on its
 * own: their sum is never formed (it wraps in 32 bits).
 */
#ifndef KLOT_HOST_RUN_FRAME_H
#define KLOT_HOST_RUN_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace klot::host {

struct RunFrame {
    const char *name;
    size_t name_length;
    const char *module;
    size_t module_length;
    const char *source;
    size_t source_length;
};

/* False when the lengths do not fit within the payload. */
inline bool read_run_frame(const char *payload, size_t size, RunFrame *out)
{
    uint32_t lengths[2];
    if (size < sizeof lengths)
        return false;
    memcpy(lengths, payload, sizeof lengths);
    const char *at = payload + sizeof lengths;
    size_t left = size - sizeof lengths;
    const char **texts[2] = {&out->name, &out->module};
    size_t *text_lengths[2] = {&out->name_length, &out->module_length};
    for (int i = 0; i < 2; i++) {
        if (lengths[i] > left)
            return false;
        *texts[i] = at;
        *text_lengths[i] = lengths[i];
        at += lengths[i];
        left -= lengths[i];
    }
    out->source = at;
    out->source_length = left;
    return true;
}

} // namespace klot::host

#endif
