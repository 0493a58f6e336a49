/*
 * fuzz_host_channel.cc - bytes as a script host sends them, through the
 * daemon's side of the channel: the headers' checks, the calls into a
 * device whose plugins answer everything, the audio into the daemon's
 * streams, the claims of handled messages. The first byte sizes a message
 * the daemon sends first (in KiB), the second seeds the cuts of the rest
 * into reads; the channel takes frames until it would end the host, and
 * what it counts as undelivered never passes what was sent.
 */
#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "klot_device.h"
#include "klot_log.h"
#include "klot_plugins.h"
#include "klot_session_host.h"
#include "klot_stream.h"

namespace {

// All three get_info entries share this answer. json_pack makes a new reference and it goes out
// through out; nothing here keeps or releases it.
int answer_info(json_t **out)
{
    *out = json_pack("{s:s}", "name", "fuzz");
    return 0;
}

KLOT__OutputPlugin make_output()
{
    // The empty braces zero the whole table first, so an entry not assigned below is null rather
    // than garbage. The lambdas capture nothing, which is what lets them become plain function
    // pointers.
    KLOT__OutputPlugin o{};
    o.get_info = [](KLOT__OutputPlugin *, json_t **out) { return answer_info(out); };
    // No formats means a null array, so nothing is taken from the allocator that is passed in.
    o.get_supported_formats = [](KLOT__OutputPlugin *, const KC__Allocator *, int *count,
                                 KLOT__StreamFormat **formats) {
        *count = 0;
        *formats = nullptr;
        return 0;
    };
    // The callback runs inside setup, on the caller's thread and before setup returns. No later
    // event or second thread is involved, so the same input takes the same path again.
    o.setup = [](KLOT__OutputPlugin *, const KLOT__StreamFormat *, KLOT__OutputSetupCallback cb, void *user,
                 KLOT__OutputLostCallback, void *) {
        cb(user, 0, 1);
        return 0;
    };
    o.teardown = [](KLOT__OutputPlugin *, int) { return 0; };
    o.start = [](KLOT__OutputPlugin *, int, int64_t, int64_t, KLOT__Stream *) { return 0; };
    // A constant instead of a real clock keeps the answer the same from run to run.
    o.get_local_time = [](KLOT__OutputPlugin *, int, int64_t *out) {
        *out = 1;
        return 0;
    };
    o.set_remote_time = [](KLOT__OutputPlugin *, int, int64_t, bool) { return 0; };
    o.stop = [](KLOT__OutputPlugin *, int) { return 0; };
    o.force_teardown = [](KLOT__OutputPlugin *, json_t *) { return 0; };
    o.set_value = [](KLOT__OutputPlugin *, int) { return 0; };
    o.send_message = [](KLOT__OutputPlugin *, json_t *) { return 0; };
    o.add_message_listener = [](KLOT__OutputPlugin *, KLOT__OutputMessageListener, void *) { return 0; };
    o.remove_message_listener = [](KLOT__OutputPlugin *, KLOT__OutputMessageListener, void *) { return 0; };
    o.get_output_delay = [](KLOT__OutputPlugin *, int, int64_t *out) {
        *out = 0;
        return 0;
    };
    return o;
}

KLOT__VolumePlugin make_volume()
{
    KLOT__VolumePlugin v{};
    v.get_info = [](KLOT__VolumePlugin *, json_t **out) { return answer_info(out); };
    v.add_state_listener = [](KLOT__VolumePlugin *, KLOT__VolumeStateListener, void *) { return 0; };
    v.remove_state_listener = [](KLOT__VolumePlugin *, KLOT__VolumeStateListener, void *) { return 0; };
    v.get_state = [](KLOT__VolumePlugin *, KLOT__VolumeState *out) {
        *out = KLOT__VolumeState{};
        return 0;
    };
    v.set_volume = [](KLOT__VolumePlugin *, double) { return 0; };
    v.increment_volume = [](KLOT__VolumePlugin *, int) { return 0; };
    v.set_mute = [](KLOT__VolumePlugin *, bool) { return 0; };
    v.toggle_mute = [](KLOT__VolumePlugin *) { return 0; };
    return v;
}

KLOT__TransportPlugin make_transport()
{
    KLOT__TransportPlugin t{};
    t.get_info = [](KLOT__TransportPlugin *, json_t **out) { return answer_info(out); };
    t.add_control_listener = [](KLOT__TransportPlugin *, KLOT__TransportControlListener, void *) { return 0; };
    t.remove_control_listener = [](KLOT__TransportPlugin *, KLOT__TransportControlListener, void *) {
        return 0;
    };
    t.update_status = [](KLOT__TransportPlugin *, json_t *) { return 0; };
    t.update_artwork = [](KLOT__TransportPlugin *, const char *, const void *, int) { return 0; };
    return t;
}

// The plugin tables are members with initialisers, so they are filled before the constructor's
// body hands their addresses to the device. A World must therefore stay where it was built: a copy
// or move would leave the device with the addresses of the old one's tables.
struct World {
    KLOT__Log *log = nullptr;
    KLOT__Device *device = nullptr;
    KLOT__OutputPlugin output = make_output();
    KLOT__VolumePlugin volume = make_volume();
    KLOT__TransportPlugin transport = make_transport();
    World()
    {
        // The device needs the log, and || makes it only once the log has been made.
        if (KLOT__log_new(nullptr, KLOT__LOG_MIN_CAPACITY, &log) != 0 ||
            KLOT__device_new(nullptr, log, &device) != 0)
            abort();
        KLOT__device_set_output_plugin(device, &output);
        KLOT__device_set_volume_plugin(device, &volume);
        KLOT__device_set_transport_plugin(device, &transport);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built at the first input and used again for each later one, so the cost of setup is paid
    // once. The probe is what each input gets fresh.
    static World world;
    if (size < 2)
        return 0;
    // From 0 to 261,120 bytes (255 KiB). With 0, the pending count checked below must stay at 0.
    const size_t message = size_t(data[0]) * 1024;
    // The product is unsigned and wraps at 32 bits. The 1 added gives byte 0 a seed of 1 instead
    // of 0.
    uint32_t seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;
    klot::ChannelProbe *probe = klot::channel_probe_new(world.device, world.log, message);
    if (!probe)
        abort();
    size_t at = 0;
    std::string why;
    bool open = true;
    while (at < size && open) {
        seed = seed * 1103515245u + 12345u;
        // Cuts are 1 to 256 bytes, never 0, so the loop always advances. They come from the upper
        // bits because the low bits of such a generator repeat quickly. With a second byte of 0
        // the seed goes from 1 to 1103527590; shifted by 16 that is 16838, whose remainder by 256
        // is 198, so the first cut is 199 bytes.
        size_t cut = 1 + (seed >> 16) % 256;
        if (cut > size - at)
            cut = size - at;
        // Once this gives false the rest of the input is not fed. The pending count is still
        // checked after that last feed.
        open = klot::channel_probe_feed(probe, data + at, cut, &why);
        if (klot::channel_probe_pending(probe) > message)
            abort();
        at += cut;
    }
    klot::channel_probe_delete(probe);
    return 0;
}
