/*
 * zuvo_signal_path.cc - the output's signal-path report: what happens to the
 * audio between the stream and the physical output, from the config's
 * "signal_path" array when there is one, else from the current setup, the
 * host's DSD mode, the glue record's extra conversion and the route.
 */
#include <stdio.h>

#include "zuvo_output_internal.h"

namespace {

/* A condition holds when each of its keys is absent or equal. */
bool condition_holds(json_t *condition, const KLOT__StreamFormat *f)
{
    // Only these three keys take part in the match. Another key in a condition is ignored, so an
    // empty condition object always holds.
    struct {
        const char *key;
        int value;
    } keys[] = {{"sample_rate", f->sample_rate},
                {"bits_per_sample", f->bits_per_sample},
                {"channels", f->channels}};
    for (auto &k : keys) {
        json_t *v = json_object_get(condition, k.key);
        // The type is checked as well as the value: at 48000 Hz, a "sample_rate" of 48000 matches,
        // but the string "48000" or the real 48000.0 makes the condition fail.
        if (v && !(json_is_integer(v) && json_integer_value(v) == k.value))
            return false;
    }
    return true;
}

const char *output_method(const zuvo_yelto_glue *glue)
{
    // A null glue record counts as route 0 and so falls to "headphones". The relaxed load reads
    // the route whole but orders no other memory access around it.
    switch (glue ? __atomic_load_n(&glue->route, __ATOMIC_RELAXED) : 0) {
    case 4:
    case 5:
    case YELTO_ROUTE_NO_DEVICE:
        return "usb";
    case 6:
    case 7:
        return "digital";
    case 8:
    case 9:
        return "analog_digital";
    default:
        return "headphones";
    }
}

json_t *mqa_element(const char *sub_type, const char *rate)
{
    // json_pack copies the strings, so rate may point into the caller's stack buffer.
    return json_pack("{s:s,s:s,s:s,s:s,s:s}", "quality", "enhanced", "type", "mqa", "sub_type",
                     sub_type, "light_state", "valid", "original_sample_rate", rate);
}

} // namespace

json_t *zuvo_output_signal_path(ZuvoOutput *p)
{
    json_t *paths = json_array();
    const KLOT__StreamFormat *f = &p->stream_format;
    // A configured array replaces the derived report entirely, including the closing "output"
    // element. The test is on the pointer, so an empty array gives an empty report.
    if (p->signal_path) {
        size_t i;
        json_t *e;
        json_array_foreach(p->signal_path, i, e)
        {
            json_t *condition = json_object_get(e, "condition");
            // An element whose condition is missing or not an object is unconditional, and is
            // shared with the config by reference, not copied.
            if (!json_is_object(condition)) {
                json_array_append(paths, e);
            } else if (condition_holds(condition, f)) {
                // The shallow copy lets "condition" be dropped from the report while the config's
                // own element keeps it for the next evaluation.
                json_t *copy = json_copy(e);
                json_object_del(copy, "condition");
                json_array_append_new(paths, copy);
            }
        }
    } else {
        if (f->sample_type == KLOT__SAMPLE_TYPE_DSD) {
            switch (p->dsd_mode) {
            case YELTO_DSD_MODE_D2P:
                json_array_append_new(
                    paths, json_pack("{s:s,s:s,s:i,s:i}", "type", "dsd_to_pcm", "quality", "high",
                                     "from_sample_rate", f->sample_rate, "to_sample_rate",
                                     p->open_format.sample_rate));
                break;
            case YELTO_DSD_MODE_DOP:
            case YELTO_DSD_MODE_NONE:
                json_array_append_new(
                    paths, json_pack("{s:s,s:s,s:s}", "type", "dsd_encapsulate", "quality",
                                     "lossless", "method",
                                     p->dsd_mode == YELTO_DSD_MODE_DOP ? "dop" : "none"));
                break;
            default:
                break;
            }
        }
        const zuvo_yelto_glue *g = p->glue;
        char rate[16];
        snprintf(rate, sizeof rate, "%d", g ? g->conversion_rate : -1);
        // A null glue selects 0, so the cases below may dereference g, and the "-1" text never
        // reaches the report.
        switch (g ? g->conversion_mode : 0) {
        case 3:
            json_array_append_new(
                paths, json_pack("{s:s,s:s,s:i,s:i}", "quality", "enhanced", "type", "pcm_to_dsd",
                                 "from_sample_rate", g->conversion_rate, "to_sample_rate", 2822400));
            break;
        // Mode 1 reports the decoder and then the renderer, while mode 2 reports the renderer
        // alone.
        case 1:
            json_array_append_new(paths, mqa_element("core_decoder", rate));
            json_array_append_new(paths, mqa_element("renderer", rate));
            break;
        case 2:
            json_array_append_new(paths, mqa_element("renderer", rate));
            break;
        default:
            break;
        }
        json_array_append_new(paths, json_pack("{s:s,s:s,s:s}", "type", "output", "method",
                                               output_method(g), "quality", "lossless"));
    }
    // The "o" format takes over the reference to paths, so it is not released here.
    return json_pack("{s:o}", "signal_path", paths);
}

void zuvo_output_send_signal_path(ZuvoOutput *p)
{
    json_t *message = zuvo_output_signal_path(p);
    if (!message)
        return;
    KLOT__output_message_listeners_invoke(&p->listeners, message);
    // This drops the sender's reference, so a listener that keeps the message must take its own.
    json_decref(message);
}
