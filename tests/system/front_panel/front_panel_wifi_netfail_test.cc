/*
 * The Wi-Fi set-up by web page in the whole box, when the chosen network
 * gives no default route: "NETFAIL" after its 60 checks, back on the
 * settings menu's network item, the network kept as saved and the network
 * manager running again.
 */
#include "wait_for.h"
#include "web_setup_box.h"

namespace {

TEST_F(WebSetUp, WithoutARouteTheSetUpFailsAndReturnsToTheMenu)
{
    box_.write("/standin/no_wlan_route", "");
    start_local_box();
    ASSERT_TRUE(wait_count("network state NONE\n", 1, k_box_bound)) << log();
    open_portal();
    submit();
    // the set-up's 60 checks of the route, half a second apart, take what
    // the machine makes of them
    ASSERT_TRUE(wait_panel("NETFAIL", slow_bound(60 * 500ms))) << panel_text() << log();
    EXPECT_EQ(count("SUCCESS"), 0u);
    // back on the settings menu's network item
    EXPECT_TRUE(wait_panel("NETWORK", k_event_bound)) << panel_text();
    ASSERT_TRUE(wait_count(k_manager_start, 2, k_box_bound)) << log();
    // the restarted manager kills the set-up's wpa_supplicant and starts its
    // own (the third start: the box's, the set-up's, the manager's again);
    // the network is listed once that one answers
    ASSERT_TRUE(wait_for([&] { return count_of(commands(), "wpa_supplicant -B ") >= 3; }, k_box_bound))
        << commands();
    ASSERT_TRUE(wait_for([&] { return wifi_.wpa_cli({"ping"}) == "PONG\n"; }, k_event_bound, 100ms))
        << box_.read("/var/log/wpa_supplicant.out");
    const std::string listed = wifi_.wpa_cli({"list_network"});
    EXPECT_NE(listed.find("\tHome Net\tany\t"), std::string::npos) << listed;
}

} // namespace
