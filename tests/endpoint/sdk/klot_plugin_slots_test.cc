/*
 * The slot table of the script host's channel, both ends in one process:
 * the host's stand-in plugins (host_plugins.cc) send their calls straight
 * into the daemon's relay, whose replies and events go straight back.
 * Every row of the table, called on the host's stand-in, reaches the same
 * field of the daemon's plugin and brings its status back; a slot the
 * daemon's device lacks leaves exactly its fields empty in the host.
 */
#include <gtest/gtest.h>

#include <jansson.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "host_plugins.h"
#include "klot_device.h"
#include "klot_host_channel.h"
#include "klot_log.h"
#include "klot_plugin_relay.h"
#include "klot_plugin_slots.h"
#include "klot_stream.h"

namespace {

using namespace klot::host;

/* What the daemon's plugins were called for, and what they answer. */
std::mutex g_mutex;
std::vector<std::string> g_reached;
int g_status = 0;

/* A daemon-side field: notes its row's name, answers g_status. */
template <auto Field> struct Fake;
template <typename P, typename... A, int (*P::*Field)(P *, A...)> struct Fake<Field> {
    static inline const char *name = nullptr;
    static int call(P *, A...)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reached.push_back(name);
        return g_status;
    }
};

/* The host-side arguments of a call, one value per parameter type: valid
 * for the daemon's checks, and freed after the call. */
template <typename T> struct Arg;
template <> struct Arg<int> {
    operator int() const { return 1; }
};
template <> struct Arg<int64_t> {
    operator int64_t() const { return 48000; }
};
template <> struct Arg<bool> {
    operator bool() const { return true; }
};
template <> struct Arg<double> {
    operator double() const { return 0.5; }
};
template <> struct Arg<void *> {
    operator void *() const { return nullptr; }
};
template <> struct Arg<const char *> {
    operator const char *() const { return "image/png"; }
};
template <> struct Arg<const void *> {
    char bytes[16] = {};
    operator const void *() const { return bytes; }
};
template <> struct Arg<const KC__Allocator *> {
    operator const KC__Allocator *() const { return nullptr; }
};
template <> struct Arg<int *> {
    int v = 0;
    operator int *() { return &v; }
};
template <> struct Arg<int64_t *> {
    int64_t v = 0;
    operator int64_t *() { return &v; }
};
template <> struct Arg<KLOT__VolumeState *> {
    KLOT__VolumeState v{};
    operator KLOT__VolumeState *() { return &v; }
};
template <> struct Arg<json_t *> {
    json_t *v = json_pack("{s:s}", "state", "playing");
    ~Arg() { json_decref(v); }
    operator json_t *() const { return v; }
};
template <> struct Arg<json_t **> {
    json_t *v = nullptr;
    ~Arg() { json_decref(v); }
    operator json_t **() { return &v; }
};
const KLOT__StreamFormat k_format{KLOT__SAMPLE_TYPE_PCM, 44100, 16, 2, 0, 0};
template <> struct Arg<const KLOT__StreamFormat *> {
    operator const KLOT__StreamFormat *() const { return &k_format; }
};
template <> struct Arg<KLOT__StreamFormat **> {
    KLOT__StreamFormat *v = nullptr;
    ~Arg() { free(v); }
    operator KLOT__StreamFormat **() { return &v; }
};
template <> struct Arg<KLOT__Stream *> {
    KLOT__Stream *v = nullptr;
    Arg() { KLOT__stream_new(nullptr, nullptr, &k_format, 4096, &v); }
    ~Arg() { KLOT__stream_decref(v); }
    operator KLOT__Stream *() const { return v; }
};
/* Callbacks and listeners: one that does nothing. */
template <typename R, typename... A> struct Arg<R (*)(A...)> {
    using F = R (*)(A...);
    static R none(A...) { return R(); }
    operator F() const { return none; }
};

template <typename P, typename... A> int call_with_args(P *plugin, int (*field)(P *, A...))
{
    return field(plugin, Arg<A>()...);
}

class PluginSlots : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(KLOT__log_new(nullptr, 65536, &log_), 0);
        ASSERT_EQ(KLOT__device_new(nullptr, log_, &daemon_), 0);
        ASSERT_EQ(KLOT__device_new(nullptr, log_, &host_), 0);
#define KLOT_FAKE_FIELD(slot, plugin, field)                              \
    Fake<&decltype(plugins_.plugin)::field>::name = #plugin "." #field;   \
    plugins_.plugin.field = Fake<&decltype(plugins_.plugin)::field>::call;
        KLOT_PLUGIN_SLOTS(KLOT_FAKE_FIELD)
#undef KLOT_FAKE_FIELD
        KLOT__device_set_output_plugin(daemon_, &plugins_.output);
        KLOT__device_set_volume_plugin(daemon_, &plugins_.volume);
        KLOT__device_set_transport_plugin(daemon_, &plugins_.transport);
        KLOT__device_set_source_selection_plugin(daemon_, &plugins_.source);

        relay_ = klot::relay_new(daemon_, log_, [](uint32_t kind, int32_t a, int32_t b,
                                                   const std::string &payload) {
            if (kind == k_reply)
                host_plugins::take_reply(a, b, payload.data(), payload.size());
            else if (kind == k_event)
                host_plugins::take_event(a, payload.data(), payload.size());
        });
        ASSERT_TRUE(relay_);
        std::string device = klot::relay_device_frame(relay_);
        ASSERT_TRUE(host_plugins::read_device(device.data(), device.size()));
        ASSERT_TRUE(host_plugins::install(host_, to_daemon));
    }
    static void TearDownTestSuite()
    {
        klot::relay_end(relay_);
        KLOT__device_delete(host_);
        KLOT__device_delete(daemon_);
        KLOT__log_delete(log_);
    }
    /* The host's frames: calls and audio into the relay. */
    static void to_daemon(uint32_t kind, int32_t a, int32_t b, const void *data, size_t length)
    {
        std::string why;
        bool ok = true;
        if (kind == k_call)
            ok = klot::relay_call(relay_, a, b, static_cast<const char *>(data), length, &why);
        else if (kind == k_audio)
            ok = klot::relay_audio(relay_, a, b, static_cast<const char *>(data), length, &why);
        EXPECT_TRUE(ok) << "the relay refused the host's frame: " << why;
    }
    static std::vector<std::string> reached()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::vector<std::string> r;
        r.swap(g_reached);
        return r;
    }

    static inline KLOT__Log *log_ = nullptr;
    static inline KLOT__Device *daemon_ = nullptr;
    static inline KLOT__Device *host_ = nullptr;
    static inline klot::PluginRelay *relay_ = nullptr;
    static inline host_plugins::Proxies plugins_{};
};

/* Each row called on the host reaches its own field in the daemon and the
 * daemon's status comes back; the remove of a listener slot is the host's
 * own (the daemon's listener stays to the session's end). A refusal first,
 * as a listener taken would not be asked for again. */
TEST_F(PluginSlots, EveryRowRoundTripsThroughTheRelay)
{
    KLOT__OutputPlugin *output = KLOT__device_get_output_plugin(host_);
    KLOT__VolumePlugin *volume = KLOT__device_get_volume_plugin(host_);
    KLOT__TransportPlugin *transport = KLOT__device_get_transport_plugin(host_);
    KLOT__SourceSelectionPlugin *source = KLOT__device_get_source_selection_plugin(host_);
    ASSERT_TRUE(output && volume && transport && source);
    for (int status : {4711, 0}) {
        SCOPED_TRACE(status);
        g_status = status;
        int slot_before = -1;
#define KLOT_CALL_ROW(slot, plugin, field)                                                 \
    {                                                                                      \
        SCOPED_TRACE(#plugin "." #field);                                                  \
        ASSERT_TRUE(plugin->field) << "the host has no stand-in for the field";            \
        int got = call_with_args(plugin, plugin->field);                                   \
        bool relayed = (slot) != slot_before;                                              \
        slot_before = (slot);                                                              \
        if (relayed) {                                                                     \
            EXPECT_EQ(got, status);                                                        \
            EXPECT_EQ(reached(), std::vector<std::string>{#plugin "." #field});            \
        } else {                                                                           \
            EXPECT_EQ(reached(), std::vector<std::string>{});                              \
        }                                                                                  \
    }
        KLOT_PLUGIN_SLOTS(KLOT_CALL_ROW)
#undef KLOT_CALL_ROW
    }
}

/* The mask without one slot: exactly that slot's fields are empty. */
TEST_F(PluginSlots, ASlotTheDaemonLacksIsEmptyInTheHost)
{
    for (int missing = 0; missing < c_count; missing++) {
        SCOPED_TRACE(missing);
        host_plugins::Proxies p = host_plugins::proxies(~uint64_t(0) & ~(uint64_t(1) << missing));
#define KLOT_CHECK_ROW(slot, plugin, field) \
    EXPECT_EQ(p.plugin.field != nullptr, (slot) != missing) << #plugin "." #field;
        KLOT_PLUGIN_SLOTS(KLOT_CHECK_ROW)
#undef KLOT_CHECK_ROW
    }
}

/* The daemon's mask: a field missing on its device takes its slot away. */
TEST_F(PluginSlots, AFieldMissingTakesItsSlotFromTheMask)
{
    for (const SlotRow &row : k_slot_rows) {
        SCOPED_TRACE(row.field);
        host_plugins::Proxies plugins = plugins_;
        int rows_seen = 0;
#define KLOT_CLEAR_ROW(slot, plugin, field)        \
    if (rows_seen++ == &row - k_slot_rows)         \
        plugins.plugin.field = nullptr;
        KLOT_PLUGIN_SLOTS(KLOT_CLEAR_ROW)
#undef KLOT_CLEAR_ROW
        KLOT__Device *device = nullptr;
        ASSERT_EQ(KLOT__device_new(nullptr, log_, &device), 0);
        KLOT__device_set_output_plugin(device, &plugins.output);
        KLOT__device_set_volume_plugin(device, &plugins.volume);
        KLOT__device_set_transport_plugin(device, &plugins.transport);
        KLOT__device_set_source_selection_plugin(device, &plugins.source);
        klot::PluginRelay *r = klot::relay_new(device, log_, [](uint32_t, int32_t, int32_t, const std::string &) {});
        std::string frame = klot::relay_device_frame(r);
        klot::relay_end(r);
        KLOT__device_delete(device);
        uint64_t mask = 0;
        ASSERT_GE(frame.size(), sizeof mask);
        memcpy(&mask, frame.data(), sizeof mask);
        for (int c = 0; c < c_count; c++) {
            bool gone = c == row.slot || (row.slot == c_output_start && c == c_stream_open);
            EXPECT_EQ((mask >> c) & 1, gone ? 0u : 1u) << "slot " << c;
        }
    }
}

} // namespace
