/*
 * klot_requests.h - the control server's JSON requests as a pure step:
 * the request text in, the reply (or the script to load) out. Apart from
 * the connection so that it can be tested and fuzzed alone.
 */
#ifndef KLOT_REQUESTS_H
#define KLOT_REQUESTS_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>

#include "klot_info.h"
#include "klot_log.h"
#include "klot_session.h"

#include <string>

namespace klot {

/* The text with every byte that is not part of valid UTF-8 replaced by
 * '?', so that a peer's bad bytes quoted in a reply keep it valid JSON. */
std::string valid_utf8(const char *text);

struct RequestAnswer {
    json_t *reply = nullptr;        /* the reply now, or null when a script is to run */
    bool is_log = false;            /* a get_log reply: not written to the log it returns */
    KLOT__Script *script = nullptr; /* load_script: the session runs it, then answers */
};

/* get_log, clear_log, get_info, load_script, InvalidJson and NotImplemented.
 * The display text and id only label log lines. */
RequestAnswer answer_request(const KC__Allocator *allocator, KLOT__Log *log, KLOT__Info *info,
                             const char *display, uint32_t request_id, const char *text,
                             size_t length);

} // namespace klot

#endif
