/*
 * A script host that breaks the protocol on purpose, for the daemon's
 * checks: it takes the hello and the device frame on descriptor 4, says it
 * is ready, then sends the bad frames its case (KLOT_HOSTILE_CASE) names
 * and waits for the daemon to end it. The case "after-end" behaves until
 * it is asked to end (each script it is sent is said to have run), then
 * calls the volume for as long as it lives. The case "never-ready" never
 * says it is ready, as a host stuck in its start: it and a child of its
 * own wait for as long as they live.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "klot_host_channel.h"
#include "klot_host_frames.h"

using namespace klot::host;
using namespace klot_test;

namespace {

/* A call, and its reply's status (or -1 at the channel's end). */
int call(int32_t id, int32_t slot, const std::string &args)
{
    send_frame(k_call, id, slot, args);
    Header h;
    std::string p;
    while (read_frame(&h, &p))
        if (h.kind == k_reply && h.a == id)
            return h.b;
    return -1;
}

std::string format(int channels, int64_t capacity, int32_t id)
{
    Packer p;
    p.i32(id).i32(0).i32(44100).i32(16).i32(channels).i32(0).i32(0).i64(capacity);
    return p.out;
}

} // namespace

int main()
{
    if (!read_opening())
        return 1;
    Header h;
    std::string p;
    std::string c = getenv("KLOT_HOSTILE_CASE") ?: "";
    if (c == "never-ready") {
        if (fork() < 0)
            return 2;
        for (;;)
            pause();
    }
    /* (it claims the walls: the daemon is to judge it by its frames) */
    send_frame(k_ready, k_walls_required, 0, {});
    if (c == "unknown-slot") {
        send_frame(k_call, 1, 99, {});
    } else if (c == "missing-slot") {
        send_frame(k_call, 1, c_source_request, Packer().i64(1).out);
    } else if (c == "bad-format") {
        send_frame(k_call, 1, c_output_setup, Packer().i64(1).i32(0).i32(44100).i32(16).i32(0).i32(0).i32(0).out);
    } else if (c == "nan-volume") {
        send_frame(k_call, 1, c_volume_set, Packer().f64(NAN).out);
    } else if (c == "long-json") {
        std::string big(k_max_json + 1, ' ');
        send_frame(k_call, 1, c_transport_status, Packer().bytes(big.data(), big.size()).out);
    } else if (c == "long-artwork") {
        std::string big(k_max_artwork + 1, 'a');
        send_frame(k_call, 1, c_transport_artwork, Packer().text("image/png").bytes(big.data(), big.size()).out);
    } else if (c == "short-arguments") {
        send_frame(k_call, 1, c_output_start, Packer().i32(7).out);
    } else if (c == "audio-unopened") {
        send_frame(k_audio, 5, a_write, Packer().i64(0).f64(0).f64(0).i32(1).i32(0).out);
    } else if (c == "audio-length") {
        if (call(1, c_stream_open, format(2, 1000, 1)) != 0)
            return 2;
        std::string samples(399, '\0'); /* 100 frames are 400 bytes */
        send_frame(k_audio, 1, a_write, Packer().i64(0).f64(0).f64(0).i32(100).raw(samples.data(), samples.size()).out);
    } else if (c == "audio-past-capacity") {
        if (call(1, c_stream_open, format(2, 100, 1)) != 0)
            return 2;
        std::string samples(800, '\0');
        send_frame(k_audio, 1, a_write, Packer().i64(0).f64(0).f64(0).i32(200).raw(samples.data(), samples.size()).out);
    } else if (c == "after-end") {
        while (read_frame(&h, &p) && h.kind != k_end)
            if (h.kind == k_run)
                send_frame(k_done, h.a, 0, {});
        for (;;)
            send_frame(k_call, 0, c_volume_set, Packer().f64(0.9).out);
    }
    while (read_frame(&h, &p)) {
    }
    return 0;
}
