/*
 * The panel daemon's network manager in the whole box, in the test's own
 * namespaces: veth links named eth1 and wlan0, the cable read from the
 * simulated PHY file, and stand-in effects of udhcpc and ifconfig that set
 * or clear addresses and routes with the real ip, so the default route the
 * link checker waits for is real. The player daemon hears "NONE" and "LINK";
 * the panel shows the LAN and WLAN icons (read back with the viewer).
 */
#include <sys/stat.h>

#include <thread>

#include "front_panel_box.h"
#include "panel_test_util.h"
#include "wifi_test_env.h"
#include "wait_for.h"
#include "run_command.h"

namespace {

using namespace std::chrono_literals;

/* DHCP as the box's udhcpc would end: an address and the default route. */
const char k_udhcpc_effect[] = R"sh(
case "$2" in
  eth1) /sbin/ip addr replace 198.51.100.2/24 dev eth1
        /sbin/ip route replace default via 198.51.100.1 dev eth1 ;;
  wlan0) [ -f "$TQ58_ROOT/standin/no_wlan_route" ] && exit 0
         /sbin/ip addr replace 203.0.113.2/24 dev wlan0
         /sbin/ip route replace default via 203.0.113.1 dev wlan0 ;;
esac
)sh";

/* ifconfig IF 0.0.0.0 | up | down on the real links. */
const char k_ifconfig_effect[] = R"sh(
case "$2" in
  0.0.0.0) /sbin/ip addr flush dev "$1" ;;
  up) /sbin/ip link set "$1" up ;;
  down) /sbin/ip link set "$1" down ;;
esac
exit 0
)sh";

const char k_net_none[] = "network state NONE\n";
const char k_net_link[] = "network state LINK\n";
const char k_manager_start[] = "start_tq58_net_thread: the network manager starts\n";

class PanelNetwork : public FrontPanel {
protected:
    void SetUp() override
    {
        FrontPanel::SetUp();
        ASSERT_EQ(run_shell("/sbin/ip link add eth1 type veth peer name eth1p && "
                         "/sbin/ip link set eth1p up"),
                  0);
        box_.write("/standin/udhcpc", k_udhcpc_effect);
        box_.write("/standin/ifconfig", k_ifconfig_effect);
        set_wifi_link("1\n");
    }

    void set_wifi_link(const std::string &text)
    {
        box_.write("/sys/class/wifi_debug/wifi_link.new", text);
        rename(box_.path("/sys/class/wifi_debug/wifi_link.new").c_str(),
               box_.path("/sys/class/wifi_debug/wifi_link").c_str());
    }

    bool wait_icons(const std::string &net, std::chrono::milliseconds timeout) const
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (panel_icons().find("net=" + net + " ") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    /* Waits until the manager has read the PHY n times more. */
    void wait_phy_reads(size_t n)
    {
        auto reads = [this] { return count_of(box_.read("/var/board/mdio_ioctl.log"), "\n"); };
        const size_t want = reads() + n;
        auto until = std::chrono::steady_clock::now() + k_box_bound;
        while (reads() < want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        EXPECT_GE(reads(), want);
    }

    /* Waits for a command line of the stand-ins. */
    void until_found(const std::string &line)
    {
        auto until = std::chrono::steady_clock::now() + k_box_bound;
        while (commands().find(line) == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(commands().find(line), std::string::npos) << line;
    }

    WifiEnv wifi_{box_};
};

TEST_F(PanelNetwork, TheCableWinsAndWifiTakesOverWithoutIt)
{
    write_phy(0x0500); // a cable with its link
    start_local_box();

    // the first poll always counts as a change: "NONE" once, then DHCP on
    // eth1 and "LINK" once eth1 carries the default route
    ASSERT_TRUE(wait_count(k_net_link, 1, k_box_bound)) << log();
    EXPECT_EQ(count(k_net_none), 1u);
    EXPECT_TRUE(wait_icons("lan", k_box_bound)) << panel_icons();
    EXPECT_NE(commands().find("udhcpc -i eth1 -x hostname:ZUVO_TQ58\n"), std::string::npos);
    EXPECT_NE(commands().find("wpa_supplicant -B -i wlan0 -c " + box_.path("/usr/data/wpa_supplicant.conf")),
              std::string::npos);
    EXPECT_TRUE(wait_count(received(37, "LINK"), 1, k_box_bound));
    // the clock: the zone asked for, the NTP daemon started
    EXPECT_NE(commands().find("curl -s -f --max-time"), std::string::npos);
    until_found("ntpd -g\n");

    // unplugged: "NONE", eth1 cleared but left up, DHCP on wlan0, "LINK"
    // and the WLAN icon
    write_phy(0x0100);
    ASSERT_TRUE(wait_count(k_net_none, 2, k_box_bound)) << log();
    ASSERT_TRUE(wait_count(k_net_link, 2, k_box_bound)) << log();
    EXPECT_TRUE(wait_icons("wlan", k_box_bound)) << panel_icons();
    // in this order (the clock's background commands may come between),
    // once the last of them has been logged; DHCP on wlan0 is started in
    // the background, so its line follows "ifconfig wlan0 up" but may come
    // after the next command's
    const char dhcp_wlan0[] = "udhcpc -i wlan0 -x hostname:ZUVO_TQ58\n";
    wait_for([&] {
        const std::string c = commands();
        const size_t from = c.rfind("killall -9 udhcpc\n");
        return from != std::string::npos && c.find("ifconfig eth1 up\n", from) != std::string::npos &&
               c.find(dhcp_wlan0, from) != std::string::npos;
    });
    const std::string c = commands();
    size_t at = c.rfind("killall -9 udhcpc\n");
    size_t wlan0_up = std::string::npos;
    for (const char *line : {"ifconfig eth1 0.0.0.0\n", "ifconfig eth1 down\n", "ifconfig wlan0 up\n",
                             "ifconfig eth1 up\n"}) {
        ASSERT_NE(at, std::string::npos) << c;
        at = c.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in\n" << c;
        if (std::string(line) == "ifconfig wlan0 up\n")
            wlan0_up = at;
    }
    ASSERT_NE(wlan0_up, std::string::npos) << c;
    EXPECT_NE(c.find(dhcp_wlan0, wlan0_up), std::string::npos) << c;

    // the driver's link word, once the manager has read it up: "0" takes
    // the network away, "1" brings only the icon back. A read's line is
    // logged before the word is read: once a second line is there, the
    // first of the two reads has finished and seen "1" (on a slow machine
    // a "0" written as soon as the first line shows could be read by it,
    // and the manager would never have seen the link up)
    const size_t reads = count("wifi_debug/wifi_link\n");
    ASSERT_TRUE(wait_count("wifi_debug/wifi_link\n", reads + 2, k_box_bound));
    set_wifi_link("0\n");
    ASSERT_TRUE(wait_count(k_net_none, 3, k_box_bound)) << log();
    EXPECT_TRUE(wait_icons("off", k_box_bound)) << panel_icons();
    set_wifi_link("1\n");
    EXPECT_TRUE(wait_icons("wlan", k_box_bound)) << panel_icons();
    const size_t later = count("wifi_debug/wifi_link\n");
    ASSERT_TRUE(wait_count("wifi_debug/wifi_link\n", later + 1, k_box_bound));
    EXPECT_EQ(count(k_net_link), 2u);
    EXPECT_EQ(count(k_net_none), 3u);

    // reads that fail (all ones, or no answer at all) keep the state
    write_phy(0xffff);
    wait_phy_reads(2);
    std::remove(box_.path("/var/board/mdio/5/17").c_str());
    wait_phy_reads(2);
    EXPECT_EQ(count(k_net_none), 3u);
    EXPECT_TRUE(wait_icons("wlan", 1s)) << panel_icons();

    // plugged again
    write_phy(0x0500);
    ASSERT_TRUE(wait_count(k_net_none, 4, k_box_bound)) << log();
    ASSERT_TRUE(wait_count(k_net_link, 3, k_box_bound)) << log();
    EXPECT_TRUE(wait_icons("lan", k_box_bound)) << panel_icons();
    EXPECT_EQ(count(k_manager_start), 1u);
}

TEST_F(PanelNetwork, AKeyCancelsTheWebSetUp)
{
    write_phy(0x0000);
    wifi_.add_client_namespace();
    start_local_box();
    ASSERT_TRUE(wait_count(k_net_none, 1, k_box_bound)) << log();

    // the factory remote's set-up code
    ASSERT_EQ(run_shell(binary_path("tests/tools/input_tool") + " ir gpio_ir_recv 0816b2"), 0);
    ASSERT_TRUE(wait_panel("CONNECT", k_box_bound)) << panel_text();
    // the portal answers on the set-up network
    auto until = std::chrono::steady_clock::now() + k_box_bound;
    std::string page;
    while (page.find("200 OK") == std::string::npos && std::chrono::steady_clock::now() < until) {
        page = WifiEnv::in_client({"/usr/bin/curl", "-s", "-i", "--max-time", "5",
                                   "http://192.168.1.1/configure_no_scan.html"});
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(page.find("200 OK"), std::string::npos) << log();
    EXPECT_EQ(count(k_manager_start), 1u);

    // a long press leaves the set-up: home, no rejoin of its own, the manager
    // started once more
    input(K(LONG));
    ASSERT_TRUE(wait_count("end of configure_wifi_by_web_thread", 1, k_box_bound)) << log();
    ASSERT_TRUE(wait_count(k_manager_start, 2, k_box_bound)) << log();
    EXPECT_TRUE(wait_panel(" 44Ki00", k_box_bound)) << panel_text();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count(k_manager_start), 2u) << log();
    EXPECT_EQ(count("SUCCESS"), 0u);
    EXPECT_EQ(count("NETFAIL"), 0u);
    const std::string c = commands();
    // the set-up network taken down by the cancel
    const size_t ap_start = c.find("wifi_ap_mode_start.sh\n");
    ASSERT_NE(ap_start, std::string::npos) << c;
    EXPECT_NE(c.find("wifi_down.sh\n", ap_start), std::string::npos) << c;
    EXPECT_NE(c.find("wifi_ap_mode_stop.sh\n", ap_start), std::string::npos) << c;
    // the portal is gone
    int status = 0;
    WifiEnv::in_client({"/usr/bin/curl", "-s", "--max-time", "5", "http://192.168.1.1/"}, &status);
    EXPECT_NE(status, 0);
}

} // namespace
