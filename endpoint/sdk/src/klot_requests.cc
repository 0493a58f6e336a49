/*
 * klot_requests.cc - the control server's JSON requests (see
 * klot_requests.h). Replies are built with jansson; a request that is not
 * JSON is answered with jansson's own account of where it went wrong.
 */
#include "klot_requests.h"

#include <string.h>

#include <string>

#include "klot_status.h"

namespace klot {

namespace {

// Returns a new reference that the caller owns; json_pack copies the status text.
json_t *status_reply(const char *status)
{
    return json_pack("{s:s}", "status", status);
}

// Runs once per record that KLOT__log_iterate hands over; user is the caller's JSON array,
// borrowed here and filled in the order of the calls.
void collect_log(const KLOT__LogRecord *record, void *user)
{
    json_t *entries = static_cast<json_t *>(user);
    int level = record->level;
    // Levels 0 to 5 index the name table; the range check keeps other values from reading outside
    // it.
    const char *name = level >= 0 && level <= 5 ? KLOT__LogLevelString[level] : "UNKNOWN";
    // The arguments are variadic, so each cast must match its format letter: "i" takes an int, "I"
    // a json_int_t. "s" does not accept null, hence the empty string for a record without text.
    json_array_append_new(entries, json_pack("{s:i, s:s, s:I, s:s}", "seq",
                                             static_cast<int>(record->sequence), "level", name,
                                             "time", static_cast<json_int_t>(record->time_us),
                                             "text", record->text ? record->text : ""));
}

// The object takes over the new string's reference; a key that comes twice keeps its last value.
int info_pair(const char *key, const char *value, void *user)
{
    json_object_set_new(static_cast<json_t *>(user), key, json_string(value));
    return 0;
}

} // namespace

/* The text with every byte that does not start or continue a valid UTF-8
 * sequence replaced by '?': the parser quotes the bad input it met. */
std::string valid_utf8(const char *text)
{
    std::string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        // The lead byte gives the number of continuation bytes: 0x41 gives 0, 0xC3 gives 1, 0xE2
        // gives 2, 0xF0 gives 3. A stray continuation byte such as 0x82 gives -1.
        int extra = *p < 0x80 ? 0 : (*p >> 5) == 0x6 ? 1 : (*p >> 4) == 0xE ? 2 : (*p >> 3) == 0x1E ? 3 : -1;
        bool ok = extra >= 0;
        // The terminating zero fails the continuation test and ends the loop, so a sequence cut
        // off at the end is not read past.
        for (int i = 1; ok && i <= extra; i++)
            ok = (p[i] & 0xC0) == 0x80;
        if (ok && extra > 0) {
            /* jansson itself decides on overlong forms and surrogates */
            std::string seq(reinterpret_cast<const char *>(p), static_cast<size_t>(extra) + 1);
            json_t *probe = json_string(seq.c_str());
            ok = probe != nullptr;
            json_decref(probe);
        }
        if (!ok) {
            out += '?';
            p++;
        } else {
            out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(extra) + 1);
            p += extra + 1;
        }
    }
    return out;
}

// On success of load_script only script is set; the other paths build a reply, whose reference
// passes to the caller. The text is bounded by length and needs no terminator.
RequestAnswer answer_request(const KC__Allocator *allocator, KLOT__Log *log, KLOT__Info *info,
                             const char *display, uint32_t request_id, const char *text,
                             size_t length)
{
    RequestAnswer a;
    json_error_t error;
    json_t *request = json_loadb(text, length, 0, &error);
    if (!request) {
        // json_pack refuses strings that are not valid UTF-8, so the quoted error text is cleaned
        // first.
        a.reply = json_pack("{s:s, s:s, s:i, s:i, s:i}", "status", "InvalidJson", "text",
                            valid_utf8(error.text).c_str(), "line", error.line, "column",
                            error.column, "position", error.position);
        return a;
    }
    // json_object_get lends its references and returns null for a non-object, so a top-level array
    // ends up as NotImplemented.
    json_t *name = json_object_get(request, "request");
    const char *op = json_is_string(name) ? json_string_value(name) : "";
    if (strcmp(op, "get_log") != 0 && strcmp(op, "load_script") != 0)
        KLOT__log_writef(log, 4, "[server] [%s] GOT[LL] [%d] %.*s", display,
                         static_cast<int>(request_id), static_cast<int>(length), text);
    if (strcmp(op, "get_log") == 0) {
        json_t *min = json_object_get(request, "min_seq");
        // A missing or non-numeric min_seq counts as -1. Clamping comes before the cast because
        // converting an out-of-range double is undefined: -5 becomes -1, 3e9 becomes 0x7FFFFFFF,
        // 12.7 becomes 12.
        double wanted = json_is_number(min) ? json_number_value(min) : -1;
        /* A number out of the sequence range asks for everything or nothing. */
        int32_t min_seq = wanted < -1 ? -1 : wanted > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(wanted);
        json_t *entries = json_array();
        if (entries)
            KLOT__log_iterate(log, min_seq, collect_log, entries);
        // "o" hands the array's reference to the reply, so it is not released here.
        a.reply = json_pack("{s:s, s:o}", "status", "Success", "entries", entries);
        a.is_log = true;
    } else if (strcmp(op, "clear_log") == 0) {
        KLOT__log_clear(log);
        a.reply = status_reply("Success");
    } else if (strcmp(op, "get_info") == 0) {
        json_t *pairs = json_object();
        // Without an info store the reply is still Success, with an empty object.
        if (pairs && info)
            KLOT__info_foreach(info, info_pair, pairs);
        a.reply = json_pack("{s:s, s:o}", "status", "Success", "info", pairs);
    } else if (strcmp(op, "load_script") == 0) {
        json_t *script = json_object_get(request, "script");
        json_t *module = json_object_get(request, "module");
        json_t *jname = json_object_get(request, "name");
        const char *module_text = json_is_string(module) ? json_string_value(module) : nullptr;
        // An absent name becomes "<unknown>", while a name of another type becomes null and is
        // passed on as null; "(null)" appears only in the log line.
        const char *name_text = !jname ? "<unknown>" : json_is_string(jname) ? json_string_value(jname) : nullptr;
        if (!json_is_string(script)) {
            a.reply = status_reply("NotFound");
        } else {
            KLOT__log_writef(log, 4, "[server] new script with name=%s module=%s",
                             name_text ? name_text : "(null)", module_text ? module_text : "(null)");
            int r = KLOT__script_new(allocator, name_text, module_text, json_string_value(script),
                                     static_cast<uint32_t>(json_string_length(script)), 0, &a.script);
            if (r != 0) {
                KLOT__log_writef(log, 1, "[server] [%s] KLOT__script_new failed: %s", display,
                                 KC__status_to_string(r));
                a.reply = status_reply("UnexpectedError");
            }
        }
    } else {
        a.reply = status_reply("NotImplemented");
    }
    // The operation, name, module and script texts point into the request, so it is released only
    // after their last use.
    json_decref(request);
    return a;
}

} // namespace klot
