/*
 * renderer_life_test.cc - the renderer's life: calls before the start and
 * after the end, the device name without a default route, the byebye
 * after an exit, a stop after an exit, and a second start in one process.
 */
#include <gtest/gtest.h>

#include "util.h"

#include "dlna_render.h"
#include "renderer_net_util.h"

namespace {

using Calls = std::vector<std::string>;

TEST(RendererLife, ExitStopAndStartAgain)
{
    BoxRoot box;
    install_icons(box);
    box.mkdir("/tmp/peer");

    // Before any start: harmless.
    dlna_render_set_volume(20);
    dlna_render_track_done();

    // One link for both runs: libupnp 1.8.4 cannot start again on a link
    // made anew after its first start (-203).
    UpnpTestNet net(false);
    ASSERT_TRUE(net.ok());
    PeerTools tools(net, box.path("/tmp/peer"));
    {
        rec::clear();
        ASSERT_EQ(dlna_render_start(rec::record()), 0);
        ASSERT_TRUE(tools.wait_renderer_up());
        std::string desc = tools.curl(renderer_base() + "/description.xml");
        EXPECT_EQ(xml_texts(desc, "UDN"), (std::vector<std::string>{"uuid:ZuvoRender-1_0-0000001"}));

        PeerProcess watch(net, "gssdp-discover -i upnppeer -m all -t urn:schemas-upnp-org:device:MediaRenderer:1",
                          box.path("/tmp/peer/watch.log"));
        ASSERT_TRUE(watch.wait_for("uuid:ZuvoRender-1_0-0000001"));
        dlna_render_exit();
        EXPECT_TRUE(watch.wait_for("unavailable")) << watch.output();
        // A stop after the exit only waits for the renderer to end.
        dlna_render_stop();
        EXPECT_EQ(rec::calls(), Calls{});
        EXPECT_FALSE(avt_thread_running());
        EXPECT_NE(tools.curl("-o /dev/null -w \"%{http_code}\" " + renderer_base() + "/description.xml"), "200");
    }

    // After the end: harmless, and nothing runs.
    dlna_render_set_volume(25);
    dlna_render_track_done();
    dlna_render_stop();

    ASSERT_EQ(run_system_cmd("/sbin/ip route add default via 198.51.100.1"), 0);
    {
        ASSERT_EQ(dlna_render_start(rec::record()), 0);
        ASSERT_TRUE(tools.wait_renderer_up());
        std::string desc = tools.curl(renderer_base() + "/description.xml");
        EXPECT_EQ(xml_texts(desc, "UDN"), (std::vector<std::string>{"uuid:ZuvoRender-1_0-100-23"}));
        EXPECT_EQ(tools.curl(renderer_base() + "/upnp/rendercontrolSCPD.xml"), render_scpd_xml(rcs_service()));
        // A new run starts from the engine's volume, whatever was pushed.
        SoapReply r = tools.soap(k_rcs_urls, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}});
        EXPECT_EQ(r.get("CurrentVolume"), "35");
        r = tools.soap(k_avt_urls, "SetAVTransportURI",
                       {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/x.flac"}, {"CurrentURIMetaData", ""}});
        EXPECT_EQ(r.http, 200);
        r = tools.soap(k_avt_urls, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
        EXPECT_EQ(r.http, 200);
        rec::clear();
        // A stop while running stops the transport and ends everything.
        dlna_render_stop();
        EXPECT_EQ(rec::calls(), Calls{"stop"});
        EXPECT_FALSE(avt_thread_running());
        EXPECT_NE(tools.curl("-o /dev/null -w \"%{http_code}\" " + renderer_base() + "/description.xml"), "200");
    }
}

}
