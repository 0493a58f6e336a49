/*
 * web_setup_box.h - the whole box for the Wi-Fi set-up tests: the real
 * wpa_supplicant on the veth named wlan0, the phone's namespace across it,
 * and a DHCP effect that gives wlan0 its default route (unless the test
 * lays out standin/no_wlan_route).
 */
#ifndef TQ58_WEB_SETUP_BOX_H
#define TQ58_WEB_SETUP_BOX_H

#include <thread>

#include "front_panel_box.h"
#include "panel_test_util.h"
#include "wait_for.h"
#include "wifi_test_env.h"
#include "run_command.h"

using namespace std::chrono_literals;

inline const char k_udhcpc_effect[] = R"sh(
[ "$2" = wlan0 ] || exit 0
[ -f "$TQ58_ROOT/standin/no_wlan_route" ] && exit 0
/sbin/ip route replace default via 192.168.1.254 dev wlan0
)sh";

inline const char k_manager_start[] = "start_tq58_net_thread: the network manager starts\n";

class WebSetUp : public FrontPanel {
protected:
    void SetUp() override
    {
        FrontPanel::SetUp();
        wifi_.add_client_namespace();
        box_.write("/standin/udhcpc", k_udhcpc_effect);
        write_phy(0x0000);
        // no default route left from an earlier test of this namespace
        run_shell("while /sbin/ip route del default 2>/dev/null; do :; done");
        wifi_.set_scan_results("bssid / frequency / signal level / flags / ssid\n"
                               "02:00:00:00:00:01\t2412\t-48\t[WPA2-PSK-CCMP][ESS]\tHome Net\n");
    }
    void TearDown() override
    {
        FrontPanel::TearDown();
        wifi_.stop_supplicant();
    }

    /* The code, then the portal answering on the set-up network. */
    void open_portal()
    {
        ASSERT_EQ(run_shell(binary_path("tests/tools/input_tool") + " ir gpio_ir_recv 0816b2"), 0);
        ASSERT_TRUE(wait_panel("CONNECT", k_event_bound)) << panel_text();
        auto until = std::chrono::steady_clock::now() + k_box_bound;
        std::string page;
        while (page.find("200 OK") == std::string::npos && std::chrono::steady_clock::now() < until) {
            page = WifiEnv::in_client({"/usr/bin/curl", "-s", "-i", "--max-time", "5",
                                       "http://192.168.1.1/configure_no_scan.html"});
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(page.find("200 OK"), std::string::npos) << log();
    }
    /* The phone picks "Home Net" and gives its password. */
    void submit()
    {
        std::string list = WifiEnv::in_client({"/usr/bin/curl", "-s", "--max-time", "30", "http://192.168.1.1/"});
        EXPECT_NE(list.find("<li>Home Net<span>-48</span></li>"), std::string::npos) << list;
        std::string answer = WifiEnv::in_client(
            {"/usr/bin/curl", "-s", "--max-time", "30",
             "http://192.168.1.1/scan_configure_wifi.html?ssid=Home%20Net&password=s3cret%2Bpass"});
        EXPECT_EQ(answer, box_.read("/usr/data/zuvo/wifi/connenting_wifi.html"));
    }

    WifiEnv wifi_{box_};
};

#endif
