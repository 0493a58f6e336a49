// The maker's volume and transport plugins with a host whose set_volume and
// set_mute report the change back to the plugin, as the player's do.
#include <gtest/gtest.h>

#include <jansson.h>
#include <math.h>

#include <string>
#include <vector>

#include "klot_status.h"
#include "zuvo_plugins.h"

namespace {

// The host callbacks for volume and mute take no context argument, so they reach the plugin and
// the glue through this record and g_rec.
struct Recorder {
    std::vector<std::string> host;
    std::vector<KLOT__VolumeState> states;
    std::vector<std::string> events;
    KLOT__VolumePlugin *volume = nullptr;
    zuvo_yelto_glue *glue = nullptr;
};
Recorder *g_rec;

// The player's callbacks report the new values back, taking the plugin's
// lock again: the plugin must not hold it while calling the host.
void h_set_volume(double v)
{
    g_rec->host.push_back("set_volume " + std::to_string(v));
    // The cast drops the fraction: 42.7 is reported back as 42. The plugin must take that as no
    // change, or it would overwrite its own 42.7 and notify the listeners twice.
    KLOT__zuvo_volume_invoke(g_rec->volume, int(v), g_rec->glue->max_volume);
}
void h_set_mute(int m)
{
    g_rec->host.push_back("set_mute " + std::to_string(m));
    KLOT__zuvo_volume_invoke_mute(g_rec->volume, m != 0);
}
void h_play_mode(const char *loop, int shuffle)
{
    g_rec->host.push_back(std::string("play_mode ") + (loop ? loop : "(null)") + " " +
                          std::to_string(shuffle));
}
void h_now_playing(const char *title, const char *artist, const char *album, int rate, int bits,
                   int channels, double length, double seek, const char *state, const char *source)
{
    // Null strings are written as "(null)", so the tests can tell a field that was not given from
    // an empty one.
    auto t = [](const char *s) { return std::string(s ? s : "(null)"); };
    char numbers[128];
    snprintf(numbers, sizeof numbers, "%d/%d/%d %.1f %.1f", rate, bits, channels, length, seek);
    g_rec->host.push_back("now_playing " + t(title) + "|" + t(artist) + "|" + t(album) + " " +
                          numbers + " " + t(state) + " " + t(source));
}
void h_artwork(const void *data, const char *mime, int length)
{
    g_rec->host.push_back(std::string("artwork ") + (data ? "data" : "none") + " " +
                          (mime ? mime : "(null)") + " " + std::to_string(length));
}

void on_state(void *, const KLOT__VolumeState *state)
{
    // Stores a copy, as the state is handed in by pointer and the tests look at it after the
    // callback has returned.
    g_rec->states.push_back(*state);
}

void on_event(void *, json_t *event)
{
    char *text = json_dumps(event, JSON_COMPACT | JSON_SORT_KEYS);
    g_rec->events.push_back(text);
    free(text);
}

struct PluginFixture : testing::Test {
    Recorder rec;
    zuvo_yelto_glue glue = {};
    KLOT__VolumePlugin *volume = nullptr;
    KLOT__TransportPlugin *transport = nullptr;
    void SetUp() override
    {
        g_rec = &rec;
        rec.glue = &glue;
        // The maximum, the level and the mute flag are set before the plugin is made, and the
        // first state is expected to show them.
        glue.max_volume = 100;
        glue.current_volume = 20;
        glue.mute = 0;
        glue.set_volume = h_set_volume;
        glue.set_mute = h_set_mute;
        glue.update_play_mode = h_play_mode;
        glue.update_now_playing = h_now_playing;
        glue.update_artwork = h_artwork;
        ASSERT_EQ(KLOT__zuvo_volume_plugin_new(nullptr, nullptr, nullptr, &volume, &glue), 0);
        // Must be set before a test changes the volume or mute, since h_set_volume and h_set_mute
        // report back through it.
        rec.volume = volume;
        ASSERT_EQ(volume->add_state_listener(volume, on_state, nullptr), 0);
        ASSERT_EQ(KLOT__zuvo_transport_plugin_new(nullptr, nullptr, nullptr, &transport, &glue), 0);
        ASSERT_EQ(transport->add_control_listener(transport, on_event, nullptr), 0);
    }
    void TearDown() override
    {
        KLOT__zuvo_volume_plugin_delete(volume);
        KLOT__zuvo_transport_plugin_delete(transport);
    }
    KLOT__VolumeState state()
    {
        KLOT__VolumeState s;
        EXPECT_EQ(volume->get_state(volume, &s), 0);
        return s;
    }
};

} // namespace

TEST_F(PluginFixture, VolumeSlotsAndInfo)
{
    // These two slots are left null, so a caller has to test them before use.
    EXPECT_EQ(volume->increment_volume, nullptr);
    EXPECT_EQ(volume->toggle_mute, nullptr);
    KLOT__VolumeState s = state();
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.max, 100);
    EXPECT_EQ(s.value, 20);
    EXPECT_FALSE(s.mute);
    json_t *info;
    // The caller gets a reference of its own and releases it below. The config is an empty object
    // here although a null config was passed.
    ASSERT_EQ(volume->get_info(volume, &info), 0);
    char *text = json_dumps(info, JSON_COMPACT);
    EXPECT_STREQ(text, R"({"config":{}})");
    free(text);
    json_decref(info);
}

TEST_F(PluginFixture, ChangesOnTheBoxReachOnlyTheListeners)
{
    KLOT__zuvo_volume_invoke(volume, 30, 100);
    KLOT__zuvo_volume_invoke(volume, 30, 100);
    ASSERT_EQ(rec.states.size(), 1u);
    EXPECT_EQ(rec.states[0].value, 30);
    // The level is the same and the maximum alone differs, so the call is dropped whole: no
    // listener is told and the maximum stays 100.
    KLOT__zuvo_volume_invoke(volume, 30, 80);
    EXPECT_EQ(rec.states.size(), 1u);
    EXPECT_EQ(state().max, 100) << "a new maximum alone is not taken";

    KLOT__zuvo_volume_invoke_mute(volume, true);
    KLOT__zuvo_volume_invoke_mute(volume, true);
    ASSERT_EQ(rec.states.size(), 2u);
    EXPECT_TRUE(rec.states[1].mute);
    // Two equal calls give one notification. The first is passed on although the volume and mute
    // are as before; the repeat is not.
    KLOT__zuvo_volume_invoke_enable(volume, true);
    KLOT__zuvo_volume_invoke_enable(volume, true);
    ASSERT_EQ(rec.states.size(), 3u);
    EXPECT_EQ(rec.states[2].value, 30) << "the unchanged state";
    EXPECT_TRUE(rec.host.empty()) << "the host is not called back";
}

TEST_F(PluginFixture, ChangesFromTheCoreReachTheHostThenTheListeners)
{
    // The fraction survives on the way to the host and the listeners, while the glue's integer
    // field holds 42.
    ASSERT_EQ(volume->set_volume(volume, 42.7), 0);
    ASSERT_EQ(rec.host.size(), 1u);
    EXPECT_EQ(rec.host[0], "set_volume 42.700000");
    EXPECT_EQ(glue.current_volume, 42);
    ASSERT_EQ(rec.states.size(), 1u) << "the host's report back changes nothing";
    EXPECT_DOUBLE_EQ(rec.states[0].value, 42.7);

    struct Case {
        double in;
        int status;
        double value;
    } cases[] = {{150, 0, 100}, {-5, 0, 0}, {NAN, 5, 0}, {INFINITY, 5, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(volume->set_volume(volume, c.in), c.status) << c.in;
        EXPECT_DOUBLE_EQ(state().value, c.value) << c.in;
    }

    rec.host.clear();
    rec.states.clear();
    // Setting the value already in force succeeds without a call to the host or a notification.
    EXPECT_EQ(volume->set_mute(volume, false), 0) << "unchanged";
    EXPECT_TRUE(rec.host.empty());
    EXPECT_TRUE(rec.states.empty());
    EXPECT_EQ(volume->set_mute(volume, true), 0);
    EXPECT_EQ(rec.host, std::vector<std::string>{"set_mute 1"});
    ASSERT_EQ(rec.states.size(), 1u);
    EXPECT_TRUE(rec.states[0].mute);
    EXPECT_EQ(volume->set_mute(volume, true), 0);
    EXPECT_EQ(rec.host.size(), 1u);
}

// Reading the state still succeeds, with type 0 and maximum 0, while both setters answer 4 and do
// not look for a host function.
TEST(ZuvoVolume, WithoutAGlueRecordNothingIsSupported)
{
    KLOT__VolumePlugin *volume;
    ASSERT_EQ(KLOT__zuvo_volume_plugin_new(nullptr, nullptr, nullptr, &volume, nullptr), 0);
    KLOT__VolumeState s;
    ASSERT_EQ(volume->get_state(volume, &s), 0);
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(s.max, 0);
    EXPECT_EQ(volume->set_volume(volume, 10), 4);
    EXPECT_EQ(volume->set_mute(volume, true), 4);
    KLOT__zuvo_volume_plugin_delete(volume);
}

// One plugin takes all the statuses in turn, so the order matters: a flag absent from a status
// keeps its last value, and seek stays 1 from the first case on. The integer 0 counts as not
// allowed. A loop without a shuffle gives no play_mode call, though it differs from the one
// before.
TEST_F(PluginFixture, TransportStatus)
{
    glue.previous_allowed = glue.next_allowed = 1;
    struct Case {
        const char *status;
        std::vector<std::string> host;
        int previous, next, seek;
    } cases[] = {
        {R"({"is_seek_allowed":true})", {}, 1, 1, 1},
        {R"({"is_next_allowed":false,"is_previous_allowed":0})", {}, 0, 0, 1},
        {R"({"loop":"loop","shuffle":true})", {"play_mode loop 1"}, 0, 0, 1},
        {R"({"loop":"disabled"})", {}, 0, 0, 1},
        {R"({"now_playing":{"title":"T","artist":"A","length":200.5},"state":"playing","seek":12})",
         {"now_playing T|A|(null) 0/0/0 200.5 12.0 playing YELTO"}, 0, 0, 1},
        {R"({"now_playing":{},"stream_format":{"sample_rate":96000,"bits_per_sample":24,"channels":2}})",
         {"now_playing (null)|(null)|(null) 96000/24/2 0.0 0.0 (null) YELTO"}, 0, 0, 1},
    };
    // The now_playing calls carry nothing over: after a title, a length and a seek of 12, an empty
    // now_playing object gives nulls and zeros.
    for (const Case &c : cases) {
        rec.host.clear();
        json_t *status = json_loads(c.status, 0, nullptr);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(transport->update_status(transport, status), 0);
        json_decref(status);
        EXPECT_EQ(rec.host, c.host) << c.status;
        EXPECT_EQ(glue.previous_allowed, c.previous) << c.status;
        EXPECT_EQ(glue.next_allowed, c.next) << c.status;
        EXPECT_EQ(glue.seek_allowed, c.seek) << c.status;
    }
    rec.host.clear();
    const char png[] = "png";
    // The length is 3, without the array's closing zero byte. The second call, with no data and no
    // type, must still reach the host.
    EXPECT_EQ(transport->update_artwork(transport, "image/png", png, 3), 0);
    EXPECT_EQ(transport->update_artwork(transport, nullptr, nullptr, 0), 0);
    EXPECT_EQ(rec.host, (std::vector<std::string>{"artwork data image/png 3", "artwork none (null) 0"}));
}

TEST_F(PluginFixture, TransportButtons)
{
    KLOT__transport_invoke_playpause(transport);
    KLOT__transport_invoke_pause(transport);
    KLOT__transport_invoke_next(transport);
    KLOT__transport_invoke_previous(transport);
    KLOT__transport_invoke_shuffle(transport);
    KLOT__transport_invoke_loop(transport);
    // The seconds go out as an absolute position, unlike the buttons, which carry just a name.
    KLOT__transport_invoke_seek(transport, 95);
    EXPECT_EQ(rec.events, (std::vector<std::string>{
                              R"({"button":"playpause"})", R"({"button":"pause"})",
                              R"({"button":"next"})", R"({"button":"previous"})",
                              R"({"button":"toggleshuffle"})", R"({"button":"toggleloop"})",
                              R"({"seek":{"mode":"absolute","seconds":95}})"}));
    transport->remove_control_listener(transport, on_event, nullptr);
    KLOT__transport_invoke_next(transport);
    // Still the seven events from above: the removed listener has not heard the extra next.
    EXPECT_EQ(rec.events.size(), 7u);
}
