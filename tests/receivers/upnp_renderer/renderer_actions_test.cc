/*
 * renderer_actions_test.cc - the three services' actions dispatched as
 * libupnp's SOAP worker dispatches them, against the recording engine:
 * answers, errors, the engine calls each action makes, the LastChange
 * values, the transport state x action table and the hand-over to the
 * next URI at the end of a stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dlna_render.h"
#include "renderer_test_util.h"

namespace {

using Calls = std::vector<std::string>;

// Three distinct http addresses, so that a recorded set_uri or a state variable shows which of the
// current, next and following URI it came from. The engine side only records them as text.
const char *k_a = "http://198.51.100.1:8000/a.flac";
const char *k_b = "http://198.51.100.1:8000/b.flac";
const char *k_c = "http://198.51.100.1:8000/c.flac";
const char *k_audio_meta =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"1\">"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>";

// Tests judge an action by three things: its answer, the AVTransport or RenderingControl
// variables, and the engine calls in rec::calls(), with avt_log_ and rcs_log_ holding the
// LastChange events. Calls and events pile up from the preparation too, so a test clears them just
// before the step whose effects it compares in full.
class Actions : public RendererInProcess {
protected:
    render_service *avt() { return avt_service(); }
    render_service *rcs() { return rcs_service(); }
    render_service *cm() { return cm_service(); }

    // The metadata argument is sent even when it is empty, since leaving it out is a different
    // case from sending "". ASSERT_EQ in a helper leaves only the helper: the calling test goes on
    // after a failure here.
    void set_uri(const char *uri, const char *meta = "")
    {
        ActionResult r = invoke0(avt(), "SetAVTransportURI", {{"CurrentURI", uri}, {"CurrentURIMetaData", meta}});
        ASSERT_EQ(r.code, 0) << r.error;
    }
    void call_ok(const char *action, const Args &args = {})
    {
        ActionResult r = invoke0(avt(), action, args);
        ASSERT_EQ(r.code, 0) << action << ": " << r.error;
    }
    std::string next_uri()
    {
        std::lock_guard<std::mutex> lock(avt()->mutex);
        const char *n = rec::record()->next_uri;
        return n ? n : "<none>";
    }
};

// Each case lists its own InstanceID, because its absence, or its spelling in lower case, is among
// the errors tested. All cases run against the same renderer without a reset, so the checks after
// the loop cover the lot: no refused request may have called the engine, stored a URI or moved the
// state.
TEST_F(Actions, ErrorsOfTheTransport)
{
    // One character over the bound. UrisAndNextUris sends exactly RENDER_MAX_META characters and
    // expects them stored, so the bound itself is still allowed.
    const std::string long_meta(RENDER_MAX_META + 1, 'm');
    struct Case {
        const char *action;
        Args args;
        int code;
        const char *error;
    } cases[] = {
        {"Fly", {{"InstanceID", "0"}}, 401, "Invalid Action"},
        {"Play", {{"Speed", "1"}}, 402, "Missing InstanceID"},
        {"Play", {{"instanceid", "0"}, {"Speed", "1"}}, 402, "Missing InstanceID"},
        {"SetAVTransportURI", {{"InstanceID", "0"}}, 402, "Missing action request argument (CurrentURI)"},
        {"SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", "file:///etc/passwd"}}, 716, "Resource not found"},
        {"SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", "https://host/a.mp3"}}, 716, "Resource not found"},
        {"SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", "/usr/data/a.mp3"}}, 716, "Resource not found"},
        {"SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", "rtsp://host/s"}}, 716, "Resource not found"},
        {"SetNextAVTransportURI", {{"InstanceID", "0"}, {"NextURI", "file:///x"}}, 716, "Resource not found"},
        // Metadata past the bound is stored nowhere.
        {"SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", k_a}, {"CurrentURIMetaData", long_meta}}, 605,
         "String Argument Too Long"},
        {"SetNextAVTransportURI", {{"InstanceID", "0"}, {"NextURI", k_b}, {"NextURIMetaData", long_meta}}, 605,
         "String Argument Too Long"},
        {"Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "65"}}, 711, "Illegal seek target"},
        {"Seek", {{"InstanceID", "0"}, {"Unit", "ABS_TIME"}, {"Target", "0:1:5"}}, 711, "Illegal seek target"},
        {"Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}}, 402, "Missing action request argument (Target)"},
        {"Seek", {{"InstanceID", "0"}}, 402, "Missing action request argument (Unit)"},
        {"Pause", {{"InstanceID", "0"}}, 701, "Transition to PAUSE not allowed; allowed=PLAY"},
    };
    for (const Case &c : cases) {
        ActionResult r = invoke(avt(), c.action, c.args);
        EXPECT_EQ(r.code, c.code) << c.action;
        EXPECT_EQ(r.error, c.error) << c.action;
        EXPECT_FALSE(r.has_result) << c.action;
    }
    EXPECT_EQ(rec::calls(), Calls{});
    EXPECT_EQ(avt_var(AVT_URI), "");
    EXPECT_EQ(avt_var(AVT_NEXT_URI), "");
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "STOPPED");
}

TEST_F(Actions, PlayWithoutAnEnginePlaySlotFails)
{
    // Swaps in the record whose play slot is null. Play must then answer 704 and leave the state
    // at STOPPED instead of claiming PLAYING. The last line puts the usual record back, as the
    // renderer keeps the pointer it was given.
    ASSERT_EQ(render_out_init(rec::record_without_play()), 0);
    set_uri(k_a);
    ActionResult r = invoke0(avt(), "Play", {{"Speed", "1"}});
    EXPECT_EQ(r.code, 704);
    EXPECT_EQ(r.error, "Playing failed");
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "STOPPED");
    ASSERT_EQ(render_out_init(rec::record()), 0);
}

TEST_F(Actions, GettersOfTheTransport)
{
    // Sets a URI but never plays it. GetMediaInfo therefore already shows the URI and its
    // metadata, while GetPositionInfo still has track 0 and an empty TrackURI: the track variables
    // are filled by Play, as PlayAfterSetUriEventsStateAndActionsTogether checks.
    set_uri(k_a, k_audio_meta);
    struct Case {
        const char *action;
        Args want;
    } cases[] = {
        {"GetCurrentTransportActions", {{"Actions", "PLAY"}}},
        {"GetDeviceCapabilities",
         {{"PlayMedia", "NETWORK,UNKNOWN"}, {"RecMedia", "NOT_IMPLEMENTED"}, {"RecQualityModes", "NOT_IMPLEMENTED"}}},
        {"GetMediaInfo",
         {{"NrTracks", "1"}, {"MediaDuration", ""}, {"CurrentURI", k_a}, {"CurrentURIMetaData", k_audio_meta},
          {"NextURI", ""}, {"NextURIMetaData", ""}, {"PlayMedium", "UNKNOWN"},
          {"RecordMedium", "NOT_IMPLEMENTED"}, {"WriteStatus", "NOT_IMPLEMENTED"}}},
        {"GetPositionInfo",
         {{"Track", "0"}, {"TrackDuration", "0:00:00"}, {"TrackMetaData", ""}, {"TrackURI", ""},
          {"RelTime", "0:00:00"}, {"AbsTime", "0:00:00"}, {"RelCount", "0"}, {"AbsCount", "0"}}},
        {"GetTransportInfo",
         {{"CurrentTransportState", "STOPPED"}, {"CurrentTransportStatus", "OK"}, {"CurrentSpeed", "1"}}},
        {"GetTransportSettings", {{"PlayMode", "NORMAL"}, {"RecQualityMode", "NOT_IMPLEMENTED"}}},
    };
    for (const Case &c : cases) {
        ActionResult r = invoke0(avt(), c.action);
        EXPECT_EQ(r.code, 0) << c.action;
        EXPECT_EQ(r.out, c.want) << c.action;
    }
}

// One row of the table: the state to start from, the action, then the expected answer code, the
// state afterwards and the exact engine calls in order.
struct TransportCase {
    const char *from;
    const char *action;
    int code;
    const char *state;
    Calls calls;
};

TEST_F(Actions, TransportStateByAction)
{
    // A new URI stops the engine only when it is set while PLAYING, where the state drops to
    // STOPPED. Set while PAUSED_PLAYBACK, it is handed over without a stop and the state stays.
    // Play from STOPPED needs no set_uri here, because the preparation has already handed the URI
    // over. Repeating Play, Pause or Stop in the state it leads to succeeds without an engine
    // call, but Pause from STOPPED is refused with 701.
    const TransportCase cases[] = {
        {"STOPPED", "Play", 0, "PLAYING", {"play"}},
        {"STOPPED", "Pause", 701, "STOPPED", {}},
        {"STOPPED", "Stop", 0, "STOPPED", {}},
        {"STOPPED", "Seek", 0, "STOPPED", {"seek(65000)"}},
        {"STOPPED", "SetAVTransportURI", 0, "STOPPED", {std::string("set_uri(") + k_b + ")"}},
        {"PLAYING", "Play", 0, "PLAYING", {}},
        {"PLAYING", "Pause", 0, "PAUSED_PLAYBACK", {"pause"}},
        {"PLAYING", "Stop", 0, "STOPPED", {"stop"}},
        {"PLAYING", "Seek", 0, "PLAYING", {"seek(65000)"}},
        {"PLAYING", "SetAVTransportURI", 0, "STOPPED", {"stop", std::string("set_uri(") + k_b + ")"}},
        {"PAUSED_PLAYBACK", "Play", 0, "PLAYING", {"play"}},
        {"PAUSED_PLAYBACK", "Pause", 0, "PAUSED_PLAYBACK", {}},
        {"PAUSED_PLAYBACK", "Stop", 0, "STOPPED", {"stop"}},
        {"PAUSED_PLAYBACK", "Seek", 0, "PAUSED_PLAYBACK", {"seek(65000)"}},
        {"PAUSED_PLAYBACK", "SetAVTransportURI", 0, "PAUSED_PLAYBACK", {std::string("set_uri(") + k_b + ")"}},
    };
    for (const TransportCase &c : cases) {
        // Called by hand so that every row starts from a fresh renderer. The framework's own SetUp
        // comes before the first of these and its TearDown after the last, so the pairs stay
        // balanced.
        TearDown();
        SetUp();
        set_uri(k_a);
        std::string from = c.from;
        if (from != "STOPPED")
            call_ok("Play", {{"Speed", "1"}});
        if (from == "PAUSED_PLAYBACK")
            call_ok("Pause");
        ASSERT_EQ(avt_var(AVT_TRANSPORT_STATE), from);
        // Drops the calls and events of the preparation. Without this the row for PLAYING x Pause
        // would also see the set_uri and play that led up to it.
        rec::clear();
        avt_log_.clear();
        Args args;
        std::string action = c.action;
        if (action == "Play")
            args = {{"Speed", "1"}};
        else if (action == "Seek")
            args = {{"Unit", "REL_TIME"}, {"Target", "0:01:05"}};
        else if (action == "SetAVTransportURI")
            args = {{"CurrentURI", k_b}, {"CurrentURIMetaData", ""}};
        // The seek target 0:01:05 is 65 seconds, hence the seek(65000) in the rows: the engine is
        // given milliseconds.
        ActionResult r = invoke0(avt(), action, args);
        std::string what = from + " x " + action;
        EXPECT_EQ(r.code, c.code) << what;
        EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), c.state) << what;
        EXPECT_EQ(rec::calls(), c.calls) << what;
        // At most one LastChange per action, none when nothing evented
        // changed.
        EXPECT_LE(avt_log_.count(), 1u) << what;
        // When the state stays the same nothing evented may change, which also covers Seek, whose
        // new time positions are not evented. SetAVTransportURI is left out because it changes the
        // URI even where the state stays, as from STOPPED.
        if (from == c.state && action != "SetAVTransportURI") {
            EXPECT_EQ(avt_log_.count(), 0u) << what;
        }
    }
}

TEST_F(Actions, PlayAfterSetUriEventsStateAndActionsTogether)
{
    // Until the first Play the only action on offer is PLAY, and a Stop in that state must not
    // widen the list.
    set_uri(k_a, k_audio_meta);
    EXPECT_EQ(avt_var(AVT_TRANSPORT_ACTIONS), "PLAY");
    // Stop while stopped changes nothing.
    call_ok("Stop");
    EXPECT_EQ(avt_var(AVT_TRANSPORT_ACTIONS), "PLAY");
    avt_log_.clear();
    call_ok("Play", {{"Speed", "1"}});
    // State, actions and track number have to arrive in one LastChange, so a control point never
    // sees PLAYING together with the old action list. The event is counted without waiting: it
    // must have been sent by the time Play returns.
    ASSERT_EQ(avt_log_.count(), 1u);
    std::string lc = avt_log_.values()[0];
    size_t state = lc.find("<TransportState val=\"PLAYING\"");
    size_t actions = lc.find("<CurrentTransportActions val=\"PAUSE,STOP,SEEK\"");
    ASSERT_NE(state, std::string::npos) << lc;
    ASSERT_NE(actions, std::string::npos) << lc;
    // Compares offsets in the same event text: the state has to be listed ahead of the actions
    // that depend on it.
    EXPECT_LT(state, actions);
    EXPECT_NE(lc.find("<CurrentTrack val=\"1\""), std::string::npos) << lc;
    EXPECT_EQ(avt_var(AVT_CURRENT_TRACK_URI), k_a);
    EXPECT_EQ(avt_var(AVT_CURRENT_TRACK_META), k_audio_meta);
    // Pause twice: the second changes nothing and events nothing.
    call_ok("Pause");
    avt_log_.clear();
    call_ok("Pause");
    EXPECT_EQ(avt_log_.count(), 0u);
    EXPECT_EQ(avt_var(AVT_TRANSPORT_ACTIONS), "PLAY,STOP,SEEK");
}

TEST_F(Actions, SeekUnitsAndTargets)
{
    set_uri(k_a);
    rec::clear();
    // A seek by track number is accepted but has nothing to do for the engine, so the call list
    // stays empty.
    call_ok("Seek", {{"Unit", "TRACK_NR"}, {"Target", "3"}});
    EXPECT_EQ(rec::calls(), Calls{});
    call_ok("Seek", {{"Unit", "REL_TIME"}, {"Target", "0:01:05"}});
    call_ok("Seek", {{"Unit", "ABS_TIME"}, {"Target", "1:00:00.250"}});
    call_ok("Seek", {{"Unit", "REL_TIME"}, {"Target", "999:00:00"}});
    // The fraction in 1:00:00.250 is dropped, giving 3600000. The target 999:00:00 is 3596400
    // seconds, or 3596400000 ms, which does not fit an int, so the engine gets the largest int,
    // 2147483647.
    EXPECT_EQ(rec::calls(), (Calls{"seek(65000)", "seek(3600000)", "seek(2147483647)"}));
    // The variables keep the target as it was asked for. Derived from the limited engine value
    // they would read 596:31:23 instead.
    EXPECT_EQ(avt_var(AVT_REL_TIME), "999:00:00");
    EXPECT_EQ(avt_var(AVT_ABS_TIME), "999:00:00");
}

TEST_F(Actions, UrisAndNextUris)
{
    // An image item still reaches the engine.
    set_uri(k_a, "<DIDL-Lite><item><upnp:class>object.item.imageItem</upnp:class></item></DIDL-Lite>");
    EXPECT_EQ(rec::calls(), (Calls{std::string("set_uri(") + k_a + ")"}));
    EXPECT_EQ(avt_var(AVT_NUMBER_OF_TRACKS), "1");

    // Without metadata the call fails, yet the next URI is taken.
    ActionResult r = invoke0(avt(), "SetNextAVTransportURI", {{"NextURI", k_b}});
    EXPECT_EQ(r.code, 402);
    EXPECT_EQ(r.error, "Missing action request argument (NextURIMetaData)");
    EXPECT_EQ(avt_var(AVT_NEXT_URI), k_b);
    // The next URI lives in two places, the state variable for control points and next_uri in the
    // record for the engine. The two must move together, so the tests look at both.
    EXPECT_EQ(next_uri(), k_b);

    // An empty NextURI clears it; a new transport URI drops it.
    call_ok("SetNextAVTransportURI", {{"NextURI", ""}, {"NextURIMetaData", ""}});
    EXPECT_EQ(next_uri(), "<none>");
    call_ok("SetNextAVTransportURI", {{"NextURI", k_b}, {"NextURIMetaData", "m"}});
    EXPECT_EQ(next_uri(), k_b);
    // The next URI belonged to the transport URI it was set with. If it outlived the change to C,
    // the end of C would lead on to B.
    set_uri(k_c);
    EXPECT_EQ(next_uri(), "<none>");
    EXPECT_EQ(avt_var(AVT_NEXT_URI), "");
    EXPECT_EQ(avt_var(AVT_NEXT_URI_META), "");

    // Metadata up to the bound is stored whole.
    const std::string meta(RENDER_MAX_META, 'm');
    set_uri(k_a, meta.c_str());
    call_ok("SetNextAVTransportURI", {{"NextURI", k_b}, {"NextURIMetaData", meta}});
    EXPECT_EQ(avt_var(AVT_URI_META), meta);
    EXPECT_EQ(avt_var(AVT_NEXT_URI_META), meta);

    // An empty URI clears the transport.
    set_uri("");
    EXPECT_EQ(avt_var(AVT_NUMBER_OF_TRACKS), "0");
    EXPECT_EQ(avt_var(AVT_URI), "");
}

// Walks through three ends of a stream: one with a next URI, one whose next URI was set right
// after the first hand-over, and one with none. dlna_render_track_done() only reports the end, so
// each outcome is awaited before anything else is compared.
TEST_F(Actions, HandOverAtTheEndOfAStream)
{
    set_uri(k_a, k_audio_meta);
    call_ok("Play", {{"Speed", "1"}});
    call_ok("SetNextAVTransportURI", {{"NextURI", k_b}, {"NextURIMetaData", "meta-b"}});
    rec::clear();
    avt_log_.clear();

    dlna_render_track_done();
    ASSERT_TRUE(wait_avt_var(AVT_URI, k_b));
    // The hand-over is a set_uri alone. No stop or play goes with it, and the transport remains
    // PLAYING throughout.
    EXPECT_EQ(rec::calls(), (Calls{std::string("set_uri(") + k_b + ")"}));
    // Taking the next URI uses it up, in the record and in the variable. Left in place, it would
    // be played again at the following end.
    EXPECT_EQ(next_uri(), "<none>");
    EXPECT_EQ(avt_var(AVT_NEXT_URI), "");
    EXPECT_EQ(avt_var(AVT_URI_META), "meta-b");
    EXPECT_EQ(avt_var(AVT_CURRENT_TRACK_URI), k_b);
    EXPECT_EQ(avt_var(AVT_CURRENT_TRACK_META), "meta-b");
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "PLAYING");
    ASSERT_TRUE(avt_log_.wait_for({std::string("<AVTransportURI val=\"") + k_b + "\"", "<NextAVTransportURI val=\"\""}));
    // New URI, emptied next URI and new track must share one LastChange. The count is taken after
    // the wait, when that event is known to have arrived.
    EXPECT_EQ(avt_log_.count(), 1u);

    // A control point answers the change with the next URI at once: it is
    // kept for the next end, not taken early.
    call_ok("SetNextAVTransportURI", {{"NextURI", k_c}, {"NextURIMetaData", ""}});
    EXPECT_EQ(next_uri(), k_c);
    EXPECT_EQ(avt_var(AVT_URI), k_b);
    dlna_render_track_done();
    ASSERT_TRUE(wait_avt_var(AVT_URI, k_c));

    // No next URI: STOPPED, the URI kept, the engine told to stop (so that
    // a URI set now waits for Play); Play hands the URI to it again.
    rec::clear();
    dlna_render_track_done();
    ASSERT_TRUE(wait_avt_var(AVT_TRANSPORT_STATE, "STOPPED"));
    EXPECT_EQ(avt_var(AVT_URI), k_c);
    // At the end of a stream SEEK stays on offer, unlike after a URI has merely been set, where
    // the list is just PLAY.
    EXPECT_EQ(avt_var(AVT_TRANSPORT_ACTIONS), "PLAY,SEEK");
    // The engine is told after the state has changed, once the transport's
    // mutex is let go: awaited, or it would still come after the clear below.
    EXPECT_TRUE(eventually([] { return !rec::calls().empty(); }));
    EXPECT_EQ(rec::calls(), Calls{"stop"});
    rec::clear();
    call_ok("Play", {{"Speed", "1"}});
    // After the stop the engine no longer holds the stream, so Play has to send set_uri first. A
    // URI set while stopped needs only the play.
    EXPECT_EQ(rec::calls(), (Calls{std::string("set_uri(") + k_c + ")", "play"}));
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "PLAYING");
}

// Covers the two ways back to PLAYING. After Stop the engine has let go of the stream, so set_uri
// must precede play. After Pause a second set_uri would hand the same stream over anew instead of
// resuming it, so play must come alone.
TEST_F(Actions, StopThenPlayPlaysAgain)
{
    set_uri(k_a);
    call_ok("Play", {{"Speed", "1"}});
    call_ok("Stop");
    rec::clear();
    call_ok("Play", {{"Speed", "1"}});
    EXPECT_EQ(rec::calls(), (Calls{std::string("set_uri(") + k_a + ")", "play"}));
    // Paused and resumed: the engine still holds the stream.
    call_ok("Pause");
    rec::clear();
    call_ok("Play", {{"Speed", "1"}});
    EXPECT_EQ(rec::calls(), (Calls{"play"}));
}

TEST_F(Actions, StopAnswersWhileTheEngineEndsItsStream)
{
    set_uri(k_a);
    call_ok("Play", {{"Speed", "1"}});
    call_ok("SetNextAVTransportURI", {{"NextURI", k_b}, {"NextURIMetaData", ""}});
    // The engine joins its play thread in stop; that thread reports the end.
    rec::set_on_stop([] {
        // This runs inside the engine's stop slot, and so inside the Stop action. If the renderer
        // held a lock there that dlna_render_track_done() also takes, the join would never return
        // and Stop would hang.
        std::thread play_thread(dlna_render_track_done);
        play_thread.join();
    });
    rec::clear();
    call_ok("Stop");
    EXPECT_EQ(rec::calls(), (Calls{"stop"}));
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "STOPPED");
    // The end belonged to the stopped stream: the next URI stays for later.
    long q = rec::position_queries();
    // Nothing is expected to happen, so there is no change to wait for. Three further duration
    // reads give the poll time to act on the reported end if it had wrongly been kept.
    ASSERT_TRUE(eventually([&] { return rec::position_queries() >= q + 3; }));
    EXPECT_EQ(next_uri(), k_b);
    EXPECT_EQ(avt_var(AVT_URI), k_a);
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "STOPPED");
}

// A failure report names the URI that failed, which is all that separates a late report about the
// old stream from one about the current stream. The first half sends a report for A during the
// change to B and expects no effect. The second half sends one for B and expects the transport to
// stop.
TEST_F(Actions, AFailureOfTheOldUriNeverStopsTheNewOne)
{
    set_uri(k_a);
    call_ok("Play", {{"Speed", "1"}});
    // The engine reports that A could not be opened just as B reaches it,
    // before it has taken B.
    rec::set_on_set_uri([] { dlna_render_open_failed(k_a); });
    // Clears the calls of the preparation but not the hook, which fires inside the next set_uri
    // slot.
    rec::clear();
    set_uri(k_b);
    rec::set_on_set_uri(nullptr);
    // The stop here is the ordinary one for a URI set while PLAYING. A second stop after set_uri
    // would mean that the report about A had been applied to B, so the list is compared again
    // after three polls.
    const Calls handed_over = {"stop", std::string("set_uri(") + k_b + ")"};
    EXPECT_EQ(rec::calls(), handed_over);
    long q = rec::position_queries();
    ASSERT_TRUE(eventually([&] { return rec::position_queries() >= q + 3; }));
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATUS), "OK");
    EXPECT_EQ(rec::calls(), handed_over) << "B was stopped in the engine";
    EXPECT_EQ(avt_var(AVT_URI), k_b);
    rec::clear();
    call_ok("Play", {{"Speed", "1"}});
    // Play alone, without a set_uri, shows that the renderer still counts B as handed over.
    EXPECT_EQ(rec::calls(), (Calls{"play"}));
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "PLAYING");

    // A failure of B itself still ends the transport.
    dlna_render_open_failed(k_b);
    ASSERT_TRUE(wait_avt_var(AVT_TRANSPORT_STATUS, "ERROR_OCCURRED"));
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "STOPPED");
}

/* A new URI set while PLAYING that fails as soon as the engine takes it,
 * before SetAVTransportURI has even answered: the failure is evented, and
 * a Play, which hands the URI over again, does not report success. */
TEST_F(Actions, ANewUriThatFailsAtOnceIsReportedAndNotPlayed)
{
    set_uri(k_a);
    call_ok("Play", {{"Speed", "1"}});
    avt_log_.clear();
    rec::set_on_set_uri([] { dlna_render_open_failed(k_b); });
    set_uri(k_b);
    // The failure is reported from within the set_uri slot, while SetAVTransportURI is still
    // running, so its event may come after the answer and is awaited.
    EXPECT_TRUE(avt_log_.wait_for({"<TransportStatus val=\"ERROR_OCCURRED\""}));
    ASSERT_TRUE(wait_avt_var(AVT_TRANSPORT_STATUS, "ERROR_OCCURRED"));
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "STOPPED");
    // The engine is told of the failure's stop after the state has changed,
    // once the transport's mutex is let go: awaited, or it would still come
    // after the clear below.
    EXPECT_TRUE(eventually([] {
        // One copy serves both searches, since each call of rec::calls() returns a new vector and
        // iterators of different vectors cannot be compared.
        const Calls c = rec::calls();
        // Searches from the end for the last hand-over of B, then for a stop recorded after it. In
        // set_uri(a), play, stop, set_uri(b) the only stop comes earlier and belongs to the change
        // of URI, so the wait goes on until another stop follows.
        const auto handed = std::find(c.rbegin(), c.rend(), std::string("set_uri(") + k_b + ")");
        return handed != c.rend() && std::find(c.rbegin(), handed, "stop") != handed;
    })) << testing::PrintToString(rec::calls());

    rec::clear();
    ActionResult r = invoke0(avt(), "Play", {{"Speed", "1"}});
    // Removed only after Play has answered: the hook makes the renewed hand-over fail, which is
    // what has to turn into 704. It must be gone before the next Play, or B would fail once more.
    rec::set_on_set_uri(nullptr);
    EXPECT_EQ(r.code, 704);
    EXPECT_EQ(r.error, "Playing failed");
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATUS), "ERROR_OCCURRED");
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "STOPPED");
    // Only the first call is fixed, as proof that Play handed B over again. What follows it in the
    // list is left open.
    EXPECT_EQ(rec::calls().front(), std::string("set_uri(") + k_b + ")");

    // The next Play hands B over once more, and this time it opens.
    call_ok("Play", {{"Speed", "1"}});
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATE), "PLAYING") << "B opens this time";
    // A Play that succeeds also clears the error status left by the failure.
    EXPECT_EQ(avt_var(AVT_TRANSPORT_STATUS), "OK");
}

TEST_F(Actions, PositionPolling)
{
    set_uri(k_a);
    // With status 2 the poll takes over the scripted times. Position 30 lies past the 20 second
    // duration, so the reported time is held at 0:00:20.
    rec::set_status(2);
    rec::set_duration_ms(20000);
    rec::set_position_s(30);
    // Past the end: the duration known from before is reported.
    ASSERT_TRUE(wait_avt_var(AVT_TRACK_DURATION, "0:00:20"));
    ASSERT_TRUE(wait_avt_var(AVT_REL_TIME, "0:00:20"));
    // The duration is raised before the position, or 3723 seconds would be cut to the old 20. The
    // sum is 3783500 ms, that is 3783 whole seconds or 1:03:03, and 3723 seconds are 1:02:03.
    rec::set_duration_ms(3723500 + 60000);
    rec::set_position_s(3723);
    ASSERT_TRUE(wait_avt_var(AVT_REL_TIME, "1:02:03"));
    EXPECT_EQ(avt_var(AVT_ABS_TIME), "1:02:03");
    EXPECT_EQ(avt_var(AVT_TRACK_DURATION), "1:03:03");
    // While the engine prepares a stream the time variables stay.
    rec::set_status(5);
    // Changed only after the status has gone to 5, so that the poll does not take them for the
    // times of a running stream.
    rec::set_position_s(10);
    rec::set_duration_ms(5000);
    long q = rec::position_queries();
    // The poll goes on reading the duration in this status, which is why the count still rises.
    // The values it reads must just not reach the variables.
    ASSERT_TRUE(eventually([&] { return rec::position_queries() >= q + 3; }));
    EXPECT_EQ(avt_var(AVT_REL_TIME), "1:02:03");
    EXPECT_EQ(avt_var(AVT_TRACK_DURATION), "1:03:03");
    // Time positions never reach a LastChange; the duration does.
    for (const std::string &v : avt_log_.values())
        EXPECT_EQ(v.find("RelativeTimePosition"), std::string::npos) << v;
    EXPECT_TRUE(avt_log_.wait_for({"<CurrentTrackDuration val=\"1:03:03\""}));
}

// One row: the action, its argument as text and the expected code, followed by the volume, decibel
// and mute variables afterwards and the exact engine calls.
struct VolumeCase {
    const char *action;
    const char *desired;
    int code;
    const char *volume;
    const char *volume_db;
    const char *mute;
    Calls calls;
};

TEST_F(Actions, RenderingControlSetters)
{
    // Decibel values are in steps of 1/256 dB and fit two slopes: 204.8 a step from -15360 at 0 to
    // -5120 at 50, then 102.4 a step up to 0 at 100. So 49 gives -5324.8, kept as -5324, and 75
    // gives -2560. Volume 150 is passed on as it is while its decibel value stays 0. SetVolume
    // also sends the mute, on for 0 and off otherwise. SetVolumeDB never does: -20000 is raised to
    // -15360 and gives volume 0 with mute still 0.
    const VolumeCase cases[] = {
        {"SetVolume", "0", 0, "0", "-15360", "1", {"set_volume(0)", "mute(1)"}},
        {"SetVolume", "50", 0, "50", "-5120", "0", {"set_volume(50)", "mute(0)"}},
        {"SetVolume", "49", 0, "49", "-5324", "0", {"set_volume(49)", "mute(0)"}},
        {"SetVolume", "150", 0, "150", "0", "0", {"set_volume(150)", "mute(0)"}},
        {"SetVolume", "abc", 402, "35", "-8192", "0", {}},
        {"SetVolume", "", 402, "35", "-8192", "0", {}},
        {"SetVolume", "5x", 402, "35", "-8192", "0", {}},
        {"SetVolumeDB", "-2560", 0, "75", "-2560", "0", {"set_volume(75)"}},
        {"SetVolumeDB", "-20000", 0, "0", "-15360", "0", {"set_volume(0)"}},
        {"SetVolumeDB", "loud", 402, "35", "-8192", "0", {}},
        {"SetMute", "1", 0, "35", "-8192", "1", {"mute(1)"}},
        {"SetMute", "TRUE", 0, "35", "-8192", "1", {"mute(1)"}},
        {"SetMute", "yes", 0, "35", "-8192", "1", {"mute(1)"}},
        {"SetMute", "0", 0, "35", "-8192", "0", {"mute(0)"}},
        {"SetMute", "false", 0, "35", "-8192", "0", {"mute(0)"}},
        {"SetMute", "No", 0, "35", "-8192", "0", {"mute(0)"}},
        {"SetMute", "2", 402, "35", "-8192", "0", {}},
        {"SetMute", "maybe", 402, "35", "-8192", "0", {}},
    };
    for (const VolumeCase &c : cases) {
        // Puts every row back to volume 35 and mute off, the values the refused rows expect to
        // find unchanged. The record's mute_state is a separate copy and is reset by itself, and
        // the calls are cleared last.
        dlna_render_set_volume(35);
        rec::record()->mute_state = 0;
        rec::clear();
        // SetVolumeDB takes its value under the name DesiredVolume too, so only SetMute needs
        // another.
        std::string arg = std::string(c.action) == "SetMute" ? "DesiredMute" : "DesiredVolume";
        ActionResult r = invoke0(rcs(), c.action, {{"Channel", "Master"}, {arg, c.desired}});
        std::string what = std::string(c.action) + " " + c.desired;
        EXPECT_EQ(r.code, c.code) << what;
        // Code 402 also stands for a missing argument. The text tells the two apart: "Invalid
        // Args" for a value that cannot be read, the argument's name for one that was not sent, as
        // checked after the loop.
        if (c.code == 402) {
            EXPECT_EQ(r.error, "Invalid Args") << what;
        }
        EXPECT_EQ(rcs_var(RCS_VOLUME), c.volume) << what;
        EXPECT_EQ(rcs_var(RCS_VOLUME_DB), c.volume_db) << what;
        EXPECT_EQ(rcs_var(RCS_MUTE), c.mute) << what;
        EXPECT_EQ(rec::calls(), c.calls) << what;
        // The mute flag in the engine record has to follow the Mute variable, in the refused rows
        // as well.
        EXPECT_EQ(rec::record()->mute_state, c.mute[0] == '1' ? 1 : 0) << what;
    }
    ActionResult r = invoke0(rcs(), "SetVolume", {{"Channel", "Master"}});
    EXPECT_EQ(r.code, 402);
    EXPECT_EQ(r.error, "Missing action request argument (DesiredVolume)");
}

TEST_F(Actions, RenderingControlGetters)
{
    dlna_render_set_volume(75);
    ActionResult r = invoke0(rcs(), "GetVolumeDB", {{"Channel", "Master"}});
    // Both results carry the decibel value, so CurrentVolume is -2560 here and not the 75 that
    // GetVolume returns.
    EXPECT_EQ(r.out, (Args{{"CurrentVolume", "-2560"}, {"CurrentVolumeDB", "-2560"}}));
    // The range is answered without an InstanceID, whereas GetMute, called the same way next, is
    // refused for lacking one.
    r = invoke(rcs(), "GetVolumeDBRange", {{"Channel", "Master"}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, (Args{{"MinValue", "-15360"}, {"MaxValue", "0"}}));
    r = invoke(rcs(), "GetMute", {{"Channel", "Master"}});
    EXPECT_EQ(r.code, 402);
    EXPECT_EQ(r.error, "Missing action request argument (InstanceID)");
    struct Case {
        const char *action;
        Args want;
    } cases[] = {
        {"GetVolume", {{"CurrentVolume", "75"}}},
        {"GetMute", {{"CurrentMute", "0"}}},
        {"GetLoudness", {{"CurrentLoudness", "0"}}},
        {"GetBrightness", {{"CurrentBrightness", "0"}}},
        {"GetColorTemperature", {{"CurrentColorTemperature", "0"}}},
        {"GetHorizontalKeystone", {{"CurrentHorizontalKeystone", "0"}}},
        {"ListPresets", {{"CurrentPresetNameList", ""}}},
    };
    for (const Case &c : cases) {
        r = invoke0(rcs(), c.action, {{"Channel", "Master"}});
        EXPECT_EQ(r.code, 0) << c.action;
        EXPECT_EQ(r.out, c.want) << c.action;
    }
}

TEST_F(Actions, VolumePushFromTheEngine)
{
    // Mutes first so that the push has something to undo: a volume coming from the engine also
    // sets Mute back to 0.
    invoke0(rcs(), "SetMute", {{"Channel", "Master"}, {"DesiredMute", "1"}});
    rcs_log_.clear();
    dlna_render_set_volume(30);
    // All three changes share one event, already sent when the push returns. Volume 30 gives 30 x
    // 204.8 = 6144 above -15360, hence the -9216.
    ASSERT_EQ(rcs_log_.count(), 1u);
    std::string lc = rcs_log_.values()[0];
    EXPECT_NE(lc.find("<Volume val=\"30\" channel=\"Master\""), std::string::npos) << lc;
    EXPECT_NE(lc.find("<VolumeDB val=\"-9216\" channel=\"Master\""), std::string::npos) << lc;
    EXPECT_NE(lc.find("<Mute val=\"0\" channel=\"Master\""), std::string::npos) << lc;
    EXPECT_NE(lc.find("xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\""), std::string::npos) << lc;
    // The same volume again: nothing new to tell.
    dlna_render_set_volume(30);
    EXPECT_EQ(rcs_log_.count(), 1u);
    // The one call is the SetMute of the preparation. A volume that came from the engine must not
    // be sent back to it, and neither is the unmute that goes with it.
    EXPECT_EQ(rec::calls(), (Calls{"mute(1)"}));
}

TEST_F(Actions, ConnectionManager)
{
    ActionResult r = invoke(cm(), "GetCurrentConnectionIDs", {});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, (Args{{"ConnectionIDs", "0"}}));
    r = invoke(cm(), "GetCurrentConnectionInfo", {});
    EXPECT_EQ(r.code, 402);
    EXPECT_EQ(r.error, "Missing action request argument (ConnectionID)");
    // Only connection 0 is listed, yet an unknown ID is answered with fixed values instead of an
    // error. The argument has to be present, but its value does not decide the answer.
    r = invoke(cm(), "GetCurrentConnectionInfo", {{"ConnectionID", "7"}});
    EXPECT_EQ(r.out, (Args{{"RcsID", "0"}, {"AVTransportID", "0"}, {"ProtocolInfo", ":::"},
                           {"PeerConnectionManager", "/"}, {"PeerConnectionID", "-1"},
                           {"Direction", "Input"}, {"Status", "Unknown"}}));
    r = invoke(cm(), "GetProtocolInfo", {});
    EXPECT_EQ(r.get("Source"), "");
    // rfind with position 0 looks at the start alone, so this is a prefix test. The comma at the
    // end of the prefix requires more formats to follow.
    EXPECT_EQ(r.get("Sink").rfind("http-get:*:application/dash+xml:*,", 0), 0u);
    // No connection is created: the answer is the ID 0 that GetCurrentConnectionIDs already lists.
    r = invoke(cm(), "PrepareForConnection", {{"RemoteProtocolInfo", "x"}});
    EXPECT_EQ(r.out, (Args{{"ConnectionID", "0"}, {"AVTransportID", "0"}, {"RcsID", "0"}}));
    r = invoke(cm(), "Connect", {});
    EXPECT_EQ(r.code, 401);
}

// Sends state variable queries straight to the event handler. An unknown variable of a known
// service gives 404, and an unknown service gives 402 even though the variable name exists
// elsewhere.
TEST_F(Actions, VariableQueries)
{
    UpnpStateVarRequest *q = UpnpStateVarRequest_new();
    struct Case {
        const char *service_id, *name;
        int code;
        const char *value;
    } cases[] = {
        {"urn:upnp-org:serviceId:RenderingControl", "Volume", 0, "35"},
        {"urn:upnp-org:serviceId:AVTransport", "TransportState", 0, "STOPPED"},
        {"urn:upnp-org:serviceId:AVTransport", "Nothing", 404, nullptr},
        {"urn:upnp-org:serviceId:Nope", "Volume", 402, nullptr},
    };
    dlna_render_set_volume(35);
    for (const Case &c : cases) {
        UpnpStateVarRequest_strcpy_ServiceID(q, c.service_id);
        UpnpStateVarRequest_strcpy_StateVarName(q, c.name);
        // The request object is reused, so the code is set to -1 before each query. A 0 afterwards
        // must then come from the handler and not from the query before.
        UpnpStateVarRequest_set_ErrCode(q, -1);
        render_event_handler(UPNP_CONTROL_GET_VAR_REQUEST, q, &dev_);
        EXPECT_EQ(UpnpStateVarRequest_get_ErrCode(q), c.code) << c.name;
        // A null value marks a query that fails, for which only the code is checked.
        if (c.value) {
            EXPECT_STREQ(UpnpStateVarRequest_get_CurrentVal(q), c.value) << c.name;
        }
    }
    UpnpStateVarRequest_delete(q);
}

}
