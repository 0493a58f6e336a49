/*
 * renderer_peers_test.cc - the renderer driven by real control points in
 * the peer's namespace: GUPnP 1.6 (discovery, introspection against the
 * services' tables, actions, LastChange by add_notify, DIDL-Lite from
 * GUPnP-AV) and Net::UPnP from the bare description URL.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dlna_render.h"
#include "renderer_net_util.h"

namespace {

using Calls = std::vector<std::string>;

// Builds a command line for UpnpTestNet::output(), which needs a shell for the leading variable
// and the redirection. The memory backend keeps GSettings away from any stored settings of the
// user, and dropping standard error leaves only the tool's own JSON to search.
std::string gupnp(const std::string &args)
{
    return "GSETTINGS_BACKEND=memory " + tool_python("upnp_control_point.py") + " upnppeer " + args +
           " 2>/dev/null";
}

// Adds the quotes but escapes nothing, so it suits plain names and values as the service tables
// hold them.
std::string quoted(const char *s)
{
    return std::string("\"") + s + "\"";
}

/* The introspection entry GUPnP prints for each action of a service. */
std::vector<std::string> expected_actions(render_service *svc)
{
    // The text has to match the tool's JSON to the blank, since the test looks for it as a
    // substring. An action without arguments gives an empty args list.
    std::vector<std::string> out;
    for (int a = 0; a < svc->action_count; a++) {
        std::string text = "{\"name\": " + quoted(svc->actions[a].name) + ", \"args\": [";
        bool first = true;
        // args runs parallel to actions, and each argument list ends at an entry whose name is
        // null.
        for (const render_arg *g = svc->args[a]; g->name; g++) {
            // The table links an argument to its state variable by index, while GUPnP reports the
            // variable's name, so the index is looked up in var_defs. Without a match the name
            // stays empty.
            const char *related = "";
            for (int v = 0; v < svc->var_count; v++)
                if (svc->var_defs[v].index == g->related)
                    related = svc->var_defs[v].name;
            text += std::string(first ? "" : ", ") + "{\"name\": " + quoted(g->name) +
                    ", \"direction\": " + quoted(g->dir == RENDER_OUT ? "out" : "in") +
                    ", \"related\": " + quoted(related) + "}";
            first = false;
        }
        out.push_back(text + "]}");
    }
    return out;
}

/* The start of each variable's entry, with its events flag and allowed
 * values, and its range where it has one. */
std::vector<std::vector<std::string>> expected_variables(render_service *svc)
{
    // One inner list for each variable: its first part locates the entry in the output, the others
    // are then looked for inside that entry.
    std::vector<std::vector<std::string>> out;
    for (int v = 0; v < svc->var_count; v++) {
        const render_var_def &d = svc->var_defs[v];
        std::vector<std::string> parts;
        parts.push_back("{\"name\": " + quoted(d.name) + ", \"send_events\": " +
                        (d.send_events ? "true" : "false"));
        std::string allowed = "\"allowed\": [";
        // The null check covers a variable without allowed values, which then expects an empty
        // list; otherwise the list ends at a null pointer.
        for (const char *const *a = d.allowed; a && *a; a++)
            allowed += std::string(a == d.allowed ? "" : ", ") + quoted(*a);
        parts.push_back(allowed + "]");
        // Without a range nothing is added, so the test does not notice a range reported for such
        // a variable.
        if (d.range) {
            parts.push_back("\"minimum\": \"" + std::to_string(d.range->min) + "\", \"maximum\": \"" +
                            std::to_string(d.range->max) + "\"");
        }
        out.push_back(parts);
    }
    return out;
}

TEST_F(RendererOnNet, GupnpDiscoversAndIntrospects)
{
    std::string found = net().output(gupnp("discover"));
    EXPECT_NE(found.find("\"udn\": \"uuid:ZuvoRender-1_0-100-23\""), std::string::npos) << found;
    EXPECT_NE(found.find("\"name\": \"Zuvo TQ58\""), std::string::npos) << found;

    // The names are the tool's short names for the services; the tables beside them are the
    // renderer's own, so a change to a table changes the expectation with it.
    struct Svc {
        const char *name;
        render_service *svc;
    } services[] = {{"avt", avt_service()}, {"rcs", rcs_service()}, {"cm", cm_service()}};
    for (const Svc &s : services) {
        std::string intro = net().output(gupnp(std::string("introspect ") + s.name));
        // An ASSERT, because without any introspection each expectation below would fail and bury
        // the cause.
        ASSERT_NE(intro.find("\"actions\""), std::string::npos) << s.name << ": " << intro;
        for (const std::string &a : expected_actions(s.svc))
            EXPECT_NE(intro.find(a), std::string::npos) << s.name << ": " << a;
        for (const auto &parts : expected_variables(s.svc)) {
            size_t at = intro.find(parts[0]);
            ASSERT_NE(at, std::string::npos) << s.name << ": " << parts[0] << "\n" << intro;
            // The entry is cut at the next closing brace. Otherwise a range or value list of a
            // later variable could satisfy the check for this one.
            std::string entry = intro.substr(at, intro.find('}', at) - at);
            for (size_t i = 1; i < parts.size(); i++)
                EXPECT_NE(entry.find(parts[i]), std::string::npos) << s.name << ": " << entry;
        }
    }
}

// Sends one batch that mixes valid and refused actions, then checks the answers in order and the
// calls that reached the recording engine. The engine's list shows that refused requests stop
// before it.
TEST_F(RendererOnNet, GupnpActions)
{
    // a track of ten minutes: the renderer's position poll follows the seek
    // to 2:00 instead of taking the position back to the end of an unknown
    // length
    rec::set_duration_ms(10 * 60 * 1000);
    std::string file = tools().tmp() + "/batch.json";
    {
        // The inner block closes f, so the batch is complete on disk when the tool opens it.
        std::ofstream f(file);
        f << R"([
 ["avt", "SetAVTransportURI", {"InstanceID": "0", "CurrentURI": "http://198.51.100.1:8000/g.flac", "CurrentURIMetaData": ""}],
 ["avt", "Play", {"InstanceID": "0", "Speed": "1"}],
 ["avt", "GetTransportInfo", {"InstanceID": "0"}],
 ["avt", "Seek", {"InstanceID": "0", "Unit": "REL_TIME", "Target": "0:02:00"}],
 ["avt", "GetPositionInfo", {"InstanceID": "0"}],
 ["avt", "Seek", {"InstanceID": "0", "Unit": "REL_TIME", "Target": "2 min"}],
 ["avt", "SetAVTransportURI", {"InstanceID": "0", "CurrentURI": "file:///etc/passwd", "CurrentURIMetaData": ""}],
 ["avt", "Stop", {}],
 ["avt", "Record", {"InstanceID": "0"}],
 ["rcs", "SetVolume", {"InstanceID": "0", "Channel": "Master", "DesiredVolume": "25"}],
 ["rcs", "GetVolumeDB", {"InstanceID": "0", "Channel": "Master"}],
 ["rcs", "SetMute", {"InstanceID": "0", "Channel": "Master", "DesiredMute": "true"}],
 ["rcs", "GetMute", {"InstanceID": "0", "Channel": "Master"}],
 ["rcs", "SetVolume", {"InstanceID": "0", "Channel": "Master", "DesiredVolume": "loud"}],
 ["cm", "GetCurrentConnectionIDs", {}],
 ["cm", "GetCurrentConnectionInfo", {"ConnectionID": "0"}],
 ["avt", "Pause", {"InstanceID": "0"}],
 ["avt", "Stop", {"InstanceID": "0"}],
 ["avt", "Pause", {"InstanceID": "0"}]
])";
    }
    std::string out = net().output(gupnp("batch " + file));
    // Not every answer is listed: the plain successes of Play or SetVolume, for example, are
    // passed over. The last entry belongs to the second Pause, which comes after Stop and is
    // therefore refused with 701.
    const char *want[] = {
        R"({"ok": true, "out": {}})",
        R"({"ok": true, "out": {"CurrentTransportState": "PLAYING", "CurrentTransportStatus": "OK", "CurrentSpeed": "1"}})",
        R"("RelTime": "0:02:00", "AbsTime": "0:02:00")",
        R"({"ok": false, "code": 711, "message": "Illegal seek target"})",
        R"({"ok": false, "code": 716, "message": "Resource not found"})",
        R"({"ok": false, "code": 402, "message": "Missing InstanceID"})",
        R"({"ok": false, "code": 401, "message": "Invalid Action"})",
        R"({"ok": true, "out": {"CurrentVolume": "-10240"}})",
        R"({"ok": true, "out": {"CurrentMute": "1"}})",
        R"({"ok": false, "code": 402, "message": "Invalid Args"})",
        R"({"ok": true, "out": {"ConnectionIDs": "0"}})",
        R"("Direction": "Input", "Status": "Unknown"})",
        R"({"ok": false, "code": 701, "message": "Transition to PAUSE not allowed; allowed=PLAY,SEEK"})",
    };
    size_t at = 0;
    for (const char *w : want) {
        // Searching from the previous hit enforces the order. The search starts at that hit and
        // not behind it, so two equal neighbours in want would both match one answer; the list has
        // none.
        size_t found = out.find(w, at);
        ASSERT_NE(found, std::string::npos) << w << "\n" << out;
        at = found;
    }
    // 0:02:00 arrives as 120000 ms. The seek to "2 min", the file URI, the volume "loud", the Stop
    // without InstanceID and the Pause after Stop leave no call. mute(0) stands before the batch's
    // own mute(1), although no request asks for it.
    EXPECT_EQ(rec::calls(), (Calls{"set_uri(http://198.51.100.1:8000/g.flac)", "play", "seek(120000)",
                                   "set_volume(25)", "mute(0)", "mute(1)", "pause", "stop"}));
}

TEST_F(RendererOnNet, GupnpFollowsLastChange)
{
    // The URI is set before the tool subscribes, so that Play has something to start and the
    // initial event comes from a renderer with a track.
    tools().soap(k_avt_urls, "SetAVTransportURI",
                 {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/n.flac"}, {"CurrentURIMetaData", ""}});
    // The tool subscribes to LastChange and then calls Play itself, so one output holds the
    // initial event, the result of the call and the event it causes.
    std::string out = net().output(gupnp("notify avt LastChange 1.5 avt Play InstanceID=0 Speed=1"));
    EXPECT_NE(out.find("\"call\": {\"ok\": true"), std::string::npos) << out;
    // The first value is every variable's; then the one of Play.
    size_t first = out.find("RelativeTimePosition val=");
    // In the raw string the backslashes and the n are literal characters: the event is searched as
    // the tool prints it, still escaped as JSON. The match also requires TransportState and the
    // new action list to be neighbours in one event.
    size_t play = out.find(R"(<TransportState val=\"PLAYING\"></TransportState>\n<CurrentTransportActions val=\"PAUSE,STOP,SEEK\")");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(play, std::string::npos) << out;
    EXPECT_LT(first, play);
}

// Sends large DIDL-Lite metadata and checks that it comes back unchanged both from the media info
// and in the event, then that a larger size is refused.
TEST_F(RendererOnNet, GupnpAvDidlRoundTrip)
{
    std::string out = net().output(gupnp("didl 102400"));
    // Failure messages show the first 400 characters only, as the output carries metadata of this
    // size.
    EXPECT_NE(out.find("\"media_info_exact\": true"), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("\"event_exact\": true"), std::string::npos) << out.substr(0, 400);
    size_t t = out.find("\"title\": \"");
    ASSERT_NE(t, std::string::npos);
    // 10 is the length of the key with its colon, blank and opening quote. The title ends at a
    // quote followed by a closing brace, so it has to be the last field of its object.
    std::string title = out.substr(t + 10, out.find("\"}", t) - t - 10);
    EXPECT_NE(out.find("\"event_titles\": [\"" + title + "\"]"), std::string::npos) << title;
    EXPECT_NE(out.find("\"titles_sent\": [\"" + title + "\"]"), std::string::npos) << title;

    // Refused metadata must not be reported as stored: the set fails, and the media info differs
    // from what was sent.
    out = net().output(gupnp("didl 307200"));
    EXPECT_NE(out.find("\"set\": {\"ok\": false"), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("\"media_info_exact\": false"), std::string::npos);
}

TEST_F(RendererOnNet, NetUpnpFromTheDescriptionUrl)
{
    // Each argument after the URL is one action, its fields parted by colons and its arguments by
    // commas. A colon inside a value is therefore written as %3A; the TrackURI expected below
    // shows it decoded.
    std::string drive = "perl " + source_path("tests/tools/netupnp_drive.pl") + " " + renderer_base() + "/description.xml ";
    std::string out = net().output(drive +
                                   "avt:SetAVTransportURI:InstanceID=0,CurrentURI=http%3A//198.51.100.1%3A8000/p.flac,CurrentURIMetaData= "
                                   "avt:Play:InstanceID=0,Speed=1 avt:GetPositionInfo:InstanceID=0 "
                                   "rcs:SetVolume:InstanceID=0,Channel=Master,DesiredVolume=33 "
                                   "rcs:GetVolume:InstanceID=0,Channel=Master");
    EXPECT_NE(out.find("SetAVTransportURI 200"), std::string::npos) << out;
    EXPECT_NE(out.find("Play 200"), std::string::npos) << out;
    EXPECT_NE(out.find("GetPositionInfo 200 AbsCount=0 AbsTime="), std::string::npos) << out;
    EXPECT_NE(out.find("TrackURI=http://198.51.100.1:8000/p.flac"), std::string::npos) << out;
    EXPECT_NE(out.find("SetVolume 200"), std::string::npos) << out;
    EXPECT_NE(out.find("GetVolume 200 CurrentVolume=33"), std::string::npos) << out;

    // Unescaped "&" makes the request ill-formed: refused, and the renderer
    // carries on.
    rec::clear();
    // The single quotes keep the shell from taking the & as its own operator and the ? as a
    // pattern.
    out = net().output(drive +
                       "'avt:SetAVTransportURI:InstanceID=0,CurrentURI=http%3A//198.51.100.1%3A8000/q?a=1&b=2,CurrentURIMetaData=' "
                       "avt:GetTransportInfo:InstanceID=0");
    EXPECT_NE(out.find("SetAVTransportURI 400"), std::string::npos) << out;
    // The state is still PLAYING from the first run: the refused request neither stopped the track
    // nor replaced it, and the empty call list confirms that the engine was not touched.
    EXPECT_NE(out.find("GetTransportInfo 200 CurrentSpeed=1 CurrentTransportState=PLAYING"), std::string::npos) << out;
    EXPECT_EQ(rec::calls(), Calls{});
}

}
