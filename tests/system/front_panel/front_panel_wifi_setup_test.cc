/*
 * The Wi-Fi set-up by web page in the whole box, when it succeeds: the
 * factory remote's code shows "CONNECT" and opens the portal; a phone in a
 * second network namespace submits the form with the real curl; the real
 * wpa_supplicant (on the veth named wlan0, "-D wired") saves the network
 * and, restarted, lists it; with a default route the panel says "SUCCESS",
 * goes home, and the network manager runs again.
 */
#include "wait_for.h"
#include "web_setup_box.h"

namespace {

TEST_F(WebSetUp, AChosenNetworkWithARouteSucceeds)
{
    start_local_box();
    ASSERT_TRUE(wait_count("network state NONE\n", 1, k_box_bound)) << log();
    open_portal();
    submit();
    // (wpa_supplicant restarted and the route given: a few seconds when quiet)
    ASSERT_TRUE(wait_panel("SUCCESS", k_box_bound)) << panel_text() << log();
    // the restarted wpa_supplicant has the network from the saved file
    const std::string listed = wifi_.wpa_cli({"list_network"});
    EXPECT_NE(listed.find("\tHome Net\tany\t"), std::string::npos) << listed;
    EXPECT_EQ(box_.read("/usr/data/zuvo/wifi/connenting_wifi.html").empty(), false);
    EXPECT_TRUE(wait_panel(" 44Ki00", k_event_bound)) << panel_text();
    ASSERT_TRUE(wait_count(k_manager_start, 2, k_box_bound)) << log();
    ASSERT_TRUE(wait_count("end of configure_wifi_by_web_thread", 1, k_box_bound));
    EXPECT_EQ(count("NETFAIL"), 0u);
    // the password went nowhere but into wpa_supplicant's PSK
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
    EXPECT_EQ(commands().find("s3cret"), std::string::npos);
}

} // namespace
