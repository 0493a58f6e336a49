/*
 * renderer_net_test.cc - the renderer as peers on the network meet it: the
 * device up on a veth link over the recording engine, found by SSDP,
 * described, its files served with ranges, its actions called by curl
 * SOAP, and its events received by a subscriber in the peer's namespace.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "dlna_render.h"
#include "renderer_net_util.h"
#include "render_internal.h"
#include "wait_for.h"

namespace {

using Calls = std::vector<std::string>;

TEST_F(RendererOnNet, FoundBySsdp)
{
    std::string out = tools().discover_renderer();
    EXPECT_NE(out.find("uuid:ZuvoRender-1_0-100-23"), std::string::npos) << out;
    EXPECT_NE(out.find("http://198.51.100.23:49494/description.xml"), std::string::npos) << out;
}

TEST_F(RendererOnNet, DescriptionAndServiceFiles)
{
    std::string desc = tools().curl(renderer_base() + "/description.xml");
    EXPECT_EQ(xml_texts(desc, "UDN"), (std::vector<std::string>{"uuid:ZuvoRender-1_0-100-23"}));
    EXPECT_EQ(xml_texts(desc, "friendlyName"), (std::vector<std::string>{"Zuvo TQ58"}));
    EXPECT_EQ(xml_texts(desc, "SCPDURL"),
              (std::vector<std::string>{"/upnp/rendertransportSCPD.xml", "/upnp/renderconnmgrSCPD.xml",
                                        "/upnp/rendercontrolSCPD.xml"}));
    EXPECT_EQ(xml_texts(desc, "eventSubURL"),
              (std::vector<std::string>{"/upnp/event/rendertransport1", "/upnp/event/renderconnmgr1",
                                        "/upnp/event/rendercontrol1"}));
    EXPECT_EQ(xml_texts(desc, "url"),
              (std::vector<std::string>{"/upnp/quorel-64x64.png", "/upnp/quorel-128x128.png"}));
    EXPECT_EQ(xml_texts(desc, "depth"), (std::vector<std::string>{"24", "24"}));
    EXPECT_EQ(xml_texts(desc, "mimetype"), (std::vector<std::string>{"image/png", "image/png"}));
    EXPECT_EQ(xml_texts(desc, "width"), (std::vector<std::string>{"64", "128"}));
    EXPECT_EQ(xml_texts(desc, "controlURL"),
              (std::vector<std::string>{"/upnp/control/rendertransport1", "/upnp/control/renderconnmgr1",
                                        "/upnp/control/rendercontrol1"}));
    // The device's elements in their order, as served.
    IXML_Document *doc = xmlu_parse(desc.c_str());
    ASSERT_NE(doc, nullptr);
    IXML_NodeList *devices = ixmlDocument_getElementsByTagName(doc, "device");
    ASSERT_NE(devices, nullptr);
    std::vector<std::string> order;
    for (IXML_Node *n = ixmlNode_getFirstChild(ixmlNodeList_item(devices, 0)); n; n = ixmlNode_getNextSibling(n))
        if (ixmlNode_getNodeType(n) == eELEMENT_NODE)
            order.push_back(ixmlNode_getNodeName(n));
    ixmlNodeList_free(devices);
    ixmlDocument_free(doc);
    EXPECT_EQ(order, (std::vector<std::string>{"deviceType", "presentationURL", "friendlyName", "manufacturer",
                                               "manufacturerURL", "modelDescription", "modelName", "modelNumber",
                                               "modelURL", "UDN", "iconList", "serviceList"}));

    struct File {
        const char *path;
        render_service *svc;
    } files[] = {{"/upnp/rendertransportSCPD.xml", avt_service()},
                 {"/upnp/renderconnmgrSCPD.xml", cm_service()},
                 {"/upnp/rendercontrolSCPD.xml", rcs_service()}};
    for (const File &f : files) {
        std::string type = tools().curl("-o /dev/null -w \"%{content_type}\" " + renderer_base() + f.path);
        EXPECT_EQ(type.rfind("text/xml", 0), 0u) << f.path << ": " << type;
        EXPECT_EQ(tools().curl(renderer_base() + f.path), render_scpd_xml(f.svc)) << f.path;
    }
    EXPECT_NE(tools().curl("-o /dev/null -w \"%{http_code}\" " + renderer_base() + "/upnp/nothing.xml"), "200");
}

TEST_F(RendererOnNet, IconsWithRanges)
{
    struct Icon {
        const char *name;
        const char *size;
    } icons[] = {{"quorel-64x64.png", "64x64"}, {"quorel-128x128.png", "128x128"}};
    for (const Icon &i : icons) {
        std::string file = tools().tmp() + "/" + i.name;
        std::string type = tools().curl("-o " + file + " -w \"%{content_type}\" " + renderer_base() + "/upnp/" + i.name);
        EXPECT_EQ(type, "image/png") << i.name;
        std::string id = net().output("identify -format \"%m %wx%h %z %[channels]\" " + file);
        EXPECT_EQ(id, std::string("PNG ") + i.size + " 8 srgb") << i.name;
        std::string bytes = box().read(std::string("/usr/project/config/render/") + i.name);
        ASSERT_FALSE(bytes.empty());
        size_t last = bytes.size() - 1;
        std::string tail = tools().curl("-r " + std::to_string(last) + "- " + renderer_base() + "/upnp/" + i.name);
        EXPECT_EQ(tail, bytes.substr(last)) << i.name;
        std::string past = tools().curl("-o /dev/null -w \"%{http_code}\" -r " + std::to_string(bytes.size() + 10) +
                                        "- " + renderer_base() + "/upnp/" + i.name);
        EXPECT_EQ(past, "416") << i.name;
    }
}

TEST_F(RendererOnNet, ActionsByCurl)
{
    SoapReply r = tools().soap(k_avt_urls, "SetAVTransportURI",
                               {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/a.flac"}, {"CurrentURIMetaData", ""}});
    EXPECT_EQ(r.http, 200);
    r = tools().soap(k_avt_urls, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
    EXPECT_EQ(r.http, 200);
    r = tools().soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}});
    EXPECT_EQ(r.out, (Args{{"CurrentTransportState", "PLAYING"}, {"CurrentTransportStatus", "OK"}, {"CurrentSpeed", "1"}}));
    r = tools().soap(k_rcs_urls, "SetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "40"}});
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(rec::calls(), (Calls{"set_uri(http://198.51.100.1:8000/a.flac)", "play", "set_volume(40)", "mute(0)"}));

    struct Err {
        const ServiceUrls *svc;
        const char *action;
        Args args;
        int code;
    } errors[] = {
        {&k_avt_urls, "Jump", {{"InstanceID", "0"}}, 401},
        {&k_avt_urls, "Stop", {}, 402},
        {&k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", "file:///etc/shadow"}}, 716},
        {&k_avt_urls, "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "soon"}}, 711},
        {&k_rcs_urls, "SetMute", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", "perhaps"}}, 402},
        {&k_cm_urls, "GetCurrentConnectionInfo", {}, 402},
    };
    for (const Err &e : errors) {
        r = tools().soap(*e.svc, e.action, e.args);
        EXPECT_EQ(r.http, 500) << e.action;
        EXPECT_EQ(r.code, e.code) << e.action << ": " << r.body;
    }
    r = tools().soap(k_avt_urls, "Pause", {{"InstanceID", "0"}});
    r = tools().soap(k_avt_urls, "Stop", {{"InstanceID", "0"}});
    r = tools().soap(k_avt_urls, "Pause", {{"InstanceID", "0"}});
    EXPECT_EQ(r.code, 701);
    EXPECT_EQ(r.error, "Transition to PAUSE not allowed; allowed=PLAY,SEEK");
}

/* Twelve Seeks whose engine call waits (as the engine's question to a
 * server that does not answer does) until the test lets it go: one or
 * two (the service's bound) wait there, the others are refused (701 by
 * the service, or 503 by the front: beyond one address's share of
 * relays, or once Seeks count as heavy and one is at the stack), and
 * GetTransportInfo, GetVolume, the description, a SUBSCRIBE to
 * AVTransport and Stop, one after another, are all answered while those
 * still wait. A failure tells what each Seek and each of those got, and
 * where the front had the requests. */
TEST_F(RendererOnNet, SeeksWaitingInTheEngineHoldNoOtherAction)
{
    ASSERT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI",
                           {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/a.flac"}, {"CurrentURIMetaData", ""}})
                  .http,
              200);
    ASSERT_EQ(tools().soap(k_avt_urls, "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).http, 200);

    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false;
    std::atomic<int> in_engine{0};
    rec::set_on_seek([&] {
        in_engine++;
        std::unique_lock<std::mutex> lock(gate_lock);
        gate.wait(lock, [&] { return open; });
    });
    constexpr int k_seeks = 12;
    // What each Seek got (-1 while it waits: 0 for 200, 503 from the
    // front, else the service's error code) and when, from the first
    // Seek's start; declared before the gate so that it outlives the
    // threads, however the test ends.
    std::vector<std::atomic<int>> codes(k_seeks);
    std::vector<std::atomic<long>> answered_ms(k_seeks);
    for (auto &c : codes)
        c = -1;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Opens the gate before the threads are joined, however the test ends.
    struct Release {
        std::mutex &lock;
        std::condition_variable &cv;
        bool &open;
        std::vector<std::thread> &threads;
        ~Release()
        {
            {
                std::lock_guard<std::mutex> l(lock);
                open = true;
            }
            cv.notify_all();
            for (auto &t : threads)
                if (t.joinable())
                    t.join();
            rec::set_on_seek({});
        }
    } release{gate_lock, gate, open, threads};

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < k_seeks; i++)
        threads.emplace_back([&, i] {
            SoapReply r = tools().soap(k_avt_urls, "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "0:00:10"}});
            answered_ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    started)
                                 .count();
            codes[i] = r.http == 200 ? 0 : r.http == 503 ? 503 : r.code ? r.code : -1000 - r.http;
            // 701 from the service, or 503 from the front when the Seeks
            // came faster than one address's share of working relays.
            refused += r.code == 701 || r.http == 503;
        });
    // The most requests the front had at the stack while the Seeks were
    // asked (more than two Seeks there: one waits in the stack's queue).
    size_t most_at_stack = 0;
    // What each Seek got so far, and where the front has the requests: a
    // Seek still waiting that is neither in the engine nor refused waits
    // at the stack or in the front.
    const auto seen = [&] {
        std::string out;
        for (int i = 0; i < k_seeks; i++) {
            const int c = codes[i];
            const std::string what = c == -1    ? "waiting"
                                     : c == 0   ? "200"
                                     : c == 503 ? "503"
                                     : c <= -1000 ? "HTTP " + std::to_string(-1000 - c) + " (0: no answer)"
                                                  : "error " + std::to_string(c);
            out += "\n  " + what + (c == -1 ? "" : " at " + std::to_string(answered_ms[i]) + " ms");
        }
        const render_front_stats front = render_front_state();
        out += "\n  the front: " + std::to_string(front.working) + " at the stack, " + std::to_string(front.relays) +
               " relays, " + std::to_string(front.waiting) + " connections waiting (at most " +
               std::to_string(most_at_stack) + " at the stack while the Seeks were asked); " +
               std::to_string(in_engine.load()) + " in the engine";
        return out;
    };
    // Each Seek waits in the engine or is refused. Two wait there when the
    // second reaches the stack before the first has been there long
    // enough for the front to count Seeks as heavy (the address's cheap
    // Seek of an earlier test makes one at a time light, the next one not
    // known yet); after that the front keeps one request of a heavy kind
    // at the stack, and the others are refused 503 after their wait for a
    // place. No third reaches the stack: with the few workers it had
    // started held in the engine, it would wait in the stack's queue, and
    // nothing would start a worker for it. (The bound only ends a hung
    // test: on a crowded machine under the sanitizer a Seek's curl has
    // started seconds late.)
    ASSERT_TRUE(eventually(
                    [&] {
                        most_at_stack = std::max(most_at_stack, render_front_state().working);
                        return in_engine.load() >= 1 && in_engine.load() + refused.load() >= k_seeks;
                    },
                    std::chrono::seconds(90)))
        << in_engine.load() << " Seeks in the engine, " << refused.load() << " refused; each Seek:" << seen();
    const int held = in_engine.load();
    EXPECT_LE(held, 2) << "each Seek:" << seen();

    // Each ask tells whether it got its answer, and what it got.
    const struct {
        const char *what;
        std::function<bool(std::string *)> ask;
    } others[] = {
        {"GetTransportInfo",
         [](std::string *got) {
             const SoapReply r = tools().soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}});
             *got = "HTTP " + std::to_string(r.http) + ", state \"" + r.get("CurrentTransportState") + "\"";
             return r.get("CurrentTransportState") == "PLAYING";
         }},
        {"GetVolume",
         [](std::string *got) {
             const SoapReply r = tools().soap(k_rcs_urls, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}});
             *got = "HTTP " + std::to_string(r.http) + ", volume \"" + r.get("CurrentVolume") + "\"";
             return !r.get("CurrentVolume").empty();
         }},
        {"description",
         [](std::string *got) {
             int status = 0;
             const std::string out = tools().curl("-w \"\\n%{http_code}\" " + renderer_base() + "/description.xml",
                                                  &status);
             *got = "curl's exit " + std::to_string(status) + ", HTTP " + out.substr(out.rfind('\n') + 1);
             return out.find("MediaRenderer") != std::string::npos;
         }},
        {"SUBSCRIBE",
         [](std::string *got) {
             const std::string head = tools().curl(
                 "-D - -o /dev/null -X SUBSCRIBE -H \"CALLBACK: <http://" + std::string(UpnpTestNet::k_peer_ip) +
                 ":9/ev>\" -H \"NT: upnp:event\" " + renderer_base() + k_avt_urls.event);
             *got = head.substr(0, head.find('\r'));
             return head.find("SID: uuid:") != std::string::npos;
         }},
    };
    // One after another: the Seeks waiting in the engine hold two of the
    // four places at the stack the front gives one address, so three of
    // these at once from the same address would pass its share, and the
    // front answers the one beyond it 503 (a SUBSCRIBE is the renderer's
    // own, not the stack's).
    for (const auto &other : others) {
        std::string got;
        EXPECT_TRUE(other.ask(&got)) << other.what << " was not answered while the Seeks waited (" << got
                                     << "); each Seek:" << seen();
    }
    // Stop last: its answer would change GetTransportInfo's.
    EXPECT_EQ(tools().soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200)
        << "Stop while the Seeks waited; each Seek:" << seen();
    EXPECT_TRUE(rec::wait_for_call("stop", std::chrono::milliseconds(1)));
    EXPECT_EQ(in_engine.load(), held) << "the Seeks still waited";

    {
        std::lock_guard<std::mutex> l(gate_lock);
        open = true;
    }
    gate.notify_all();
    for (auto &t : threads)
        t.join();
    int waited = 0;
    for (const auto &c : codes) {
        EXPECT_TRUE(c == 0 || c == 701 || c == 503) << "each Seek:" << seen();
        waited += c == 0;
    }
    EXPECT_EQ(waited, held) << "each Seek:" << seen();
}

/* DIDL-Lite of about `size` bytes with the characters that need care. */
std::string big_didl(size_t size)
{
    std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"t&amp;1\" parentID=\"0\" restricted=\"1\"><dc:title>Rock &amp; \"Roll\" &lt;live&gt; "
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<dc:description>";
    while (didl.size() < size)
        didl += "\xe9\x9f\xb3\xe6\xa5\xbd &amp; notes &lt;x&gt; ";
    didl += "</dc:description></item></DIDL-Lite>";
    return didl;
}

/* Metadata well past libupnp's default body limit of 16,000 bytes. libupnp
 * (not built with the sanitizer) writes and reads its XML through buffers
 * that grow a few bytes at a time; the sanitizer's realloc copies the whole
 * buffer at every step, so 100 KB took a minute there (a second without
 * it) and the request ended without an answer on a loaded machine. The
 * sanitizer build checks the same path with a quarter of it. */
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t k_large_metadata = 24 * 1024;
#else
constexpr size_t k_large_metadata = 100 * 1024;
#endif

TEST_F(RendererOnNet, LargeMetadataAndTheSizeCap)
{
    std::string didl = big_didl(k_large_metadata);
    Subscriber avt(tools(), k_avt_urls);
    ASSERT_TRUE(avt.ok());
    ASSERT_TRUE(avt.wait_for({"[LastChange]"}));
    SoapReply r = tools().soap(k_avt_urls, "SetAVTransportURI",
                               {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/big.flac"}, {"CurrentURIMetaData", didl}});
    EXPECT_EQ(r.http, 200) << r.body.substr(0, 300);
    r = tools().soap(k_avt_urls, "GetMediaInfo", {{"InstanceID", "0"}});
    EXPECT_EQ(r.get("CurrentURIMetaData"), didl);
    EXPECT_EQ(r.get("CurrentURI"), "http://198.51.100.1:8000/big.flac");
    // The subscriber reads it back from the LastChange, byte for byte.
    ASSERT_TRUE(avt.wait_for({"<AVTransportURI val=\"http://198.51.100.1:8000/big.flac\""}))
        << avt.count();
    std::string lc = avt.events().back().substr(std::string("[LastChange]").size());
    std::string meta;
    {
        IXML_Document *doc = xmlu_parse(lc.c_str());
        ASSERT_NE(doc, nullptr);
        IXML_NodeList *l = ixmlDocument_getElementsByTagName(doc, "AVTransportURIMetaData");
        ASSERT_NE(l, nullptr);
        const char *v = ixmlElement_getAttribute(reinterpret_cast<IXML_Element *>(ixmlNodeList_item(l, 0)), "val");
        meta = v ? v : "";
        ixmlNodeList_free(l);
        ixmlDocument_free(doc);
    }
    EXPECT_EQ(meta, didl);

    rec::clear();
    r = tools().soap(k_avt_urls, "SetAVTransportURI",
                     {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/huge.flac"},
                      {"CurrentURIMetaData", big_didl(300 * 1024)}});
    EXPECT_EQ(r.http, 413);
    EXPECT_EQ(rec::calls(), Calls{});
    r = tools().soap(k_avt_urls, "GetMediaInfo", {{"InstanceID", "0"}});
    EXPECT_EQ(r.get("CurrentURI"), "http://198.51.100.1:8000/big.flac");
}

TEST_F(RendererOnNet, EventsBySubscription)
{
    Subscriber avt(tools(), k_avt_urls);
    ASSERT_TRUE(avt.ok());
    // The first event carries every variable, the time positions too.
    ASSERT_TRUE(avt.wait_for({"[LastChange]", "<RelativeTimePosition val=\"0:00:00\"", "<TransportState val=\"STOPPED\""}));
    EXPECT_EQ(avt.events()[0].find("A_ARG_TYPE_"), std::string::npos);

    tools().soap(k_avt_urls, "SetAVTransportURI",
                 {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/e.flac"}, {"CurrentURIMetaData", ""}});
    ASSERT_TRUE(avt.wait_for({"<AVTransportURI val=\"http://198.51.100.1:8000/e.flac\""}));
    size_t before = avt.count();
    tools().soap(k_avt_urls, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
    ASSERT_TRUE(avt.wait_for({"<TransportState val=\"PLAYING\""}));
    std::string play = avt.events().back();
    EXPECT_LT(play.find("<TransportState val=\"PLAYING\""), play.find("<CurrentTransportActions val=\"PAUSE,STOP,SEEK\""));
    EXPECT_EQ(avt.count(), before + 1);
    // Play while playing changes nothing evented: no event.
    tools().soap(k_avt_urls, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
    tools().soap(k_avt_urls, "Pause", {{"InstanceID", "0"}});
    ASSERT_TRUE(avt.wait_for({"<TransportState val=\"PAUSED_PLAYBACK\""}));
    EXPECT_EQ(avt.count(), before + 2);

    Subscriber rcs(tools(), k_rcs_urls);
    ASSERT_TRUE(rcs.ok());
    ASSERT_TRUE(rcs.wait_for({"[LastChange]", "<Volume "}));
    tools().soap(k_rcs_urls, "SetMute", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", "1"}});
    ASSERT_TRUE(rcs.wait_for({"<Mute val=\"1\" channel=\"Master\""}));
    dlna_render_set_volume(30);
    EXPECT_TRUE(rcs.wait_for({"<Volume val=\"30\" channel=\"Master\"", "<VolumeDB val=\"-9216\" channel=\"Master\"",
                              "<Mute val=\"0\" channel=\"Master\""}))
        << ::testing::PrintToString(rcs.events());

    Subscriber cm(tools(), k_cm_urls);
    ASSERT_TRUE(cm.ok());
    ASSERT_TRUE(cm.wait_for({"[SinkProtocolInfo]http-get:*:application/dash+xml:*,", "[SourceProtocolInfo]",
                             "[CurrentConnectionIDs]0"}));
    EXPECT_EQ(cm.events()[0].find("LastChange"), std::string::npos);
}

}

namespace {

/* What the front asks to tell when the stack has taken a request: the
 * bytes the far end of a connection has not read yet (the end of the
 * stream counted as one until it is read), over either family, whether
 * the far end has been accepted or not, and none once it is gone. */
TEST(RenderFrontTake, UnreadBytesOfTheFarEnd)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto &a = reinterpret_cast<sockaddr_in &>(addr);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
        } else {
            auto &a = reinterpret_cast<sockaddr_in6 &>(addr);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            len = sizeof a;
        }
        const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), len), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        const int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), len), 0);
        // Not accepted yet: the bytes wait all the same.
        const std::string request(100, 'r');
        ASSERT_EQ(send(client, request.data(), request.size(), 0), 100);
        EXPECT_TRUE(wait_for([&] { return render_peer_unread(client) == 100; })) << render_peer_unread(client);
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        ASSERT_EQ(shutdown(client, SHUT_WR), 0);
        EXPECT_TRUE(wait_for([&] { return render_peer_unread(client) == 101; })) << render_peer_unread(client);
        char buf[128];
        ASSERT_EQ(recv(server, buf, sizeof buf, 0), 100);
        // The end of the stream is read with the last bytes when it came
        // with them.
        const long left = render_peer_unread(client);
        EXPECT_TRUE(left == 0 || left == 1) << left;
        close(server);
        EXPECT_TRUE(wait_for([&] { return render_peer_unread(client) < 0; })) << render_peer_unread(client);
        close(client);
        close(listener);
    }
}

}
