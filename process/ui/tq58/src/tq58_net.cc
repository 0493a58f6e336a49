/*
 * tq58_net.cc - the panel daemon's network manager: the thread that brings
 * the interfaces up and follows the Ethernet cable, the link checker that
 * waits for the default route and reports "LINK", and the Wi-Fi set-up by
 * web page.
 *
 * Owns the network state words and the three threads. Every thread is
 * joined: a start and a stop of the manager are serialised by one lock, so
 * no interface command of an old manager or checker follows those of a new
 * one; every pause wakes at once on a stop. The manager and the checker
 * never take the panel state lock, so a handler holding it may start them
 * and wait for a stop to finish.
 */
#include "tq58_net.h"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "box.h"
#include "mdio_handler.h"
#include "set_local_time.h"
#include "tunepanel_server.h"
#include "util.h"
#include "wifi_control.h"

namespace {

using std::chrono::milliseconds;

const int k_phy_addr = 5;
const int k_phy_reg = 17;
const int k_phy_link_bit = 1 << 10;
const char k_wifi_link_file[] = "/sys/class/wifi_debug/wifi_link";
const int k_web_checks = 60;

std::atomic<int> g_net_state{TQ58_NET_NONE};
std::atomic<int> g_eth_link{2};
std::atomic<int> g_net_thread_stop{1};
std::atomic<int> g_check_link_stop{1};
std::atomic<int> g_web_cancel{0};
std::atomic<int> g_web_running{0};

/* The handles live as long as the process: a set-up thread may still be
 * joinable when the process exits. */
std::mutex g_mgr_lock; // a start or a stop of the manager, whole
std::thread &g_mgr_thread = *new std::thread;
std::mutex g_check_lock; // the checker's handle
std::thread &g_check_thread = *new std::thread;
std::mutex g_web_lock; // the set-up thread's handle
std::thread &g_web_thread = *new std::thread;

std::mutex g_wait_lock;
std::condition_variable g_wait_cv;

/* Waits ms unless stop becomes 1: true when the whole pause passed. */
bool pause_unless(const std::atomic<int> &stop, int ms)
{
    std::unique_lock<std::mutex> lock(g_wait_lock);
    return !g_wait_cv.wait_for(lock, milliseconds(ms), [&stop] { return stop.load() == 1; });
}

void wake_waiters()
{
    { std::lock_guard<std::mutex> lock(g_wait_lock); }
    g_wait_cv.notify_all();
}

void run(const char *cmd)
{
    popen_system_cmd(cmd);
}

/* Kind 37 to the player daemon: "LINK" (the default route is up) or
 * "NONE". */
void report_link(bool up)
{
    log_info("network state %s\n", up ? "LINK" : "NONE");
    send_net_state(up ? 5 : 0);
}

void start_wpa_supplicant()
{
    // its save_config writes a new file with its own umask: 0600 needs 077
    argv_opts o;
    o.umask_bits = 077;
    run_argv({"wpa_supplicant", "-B", "-i", "wlan0", "-c", box_path(WPA_SUPPLICANT_CONF)}, o);
}

void check_net_link_thread(std::string iface)
{
    prctl(PR_SET_NAME, "check_net_link_thread");
    g_net_state.store(TQ58_NET_NONE);
    if (g_check_link_stop.load() == 1) {
        ui_show(UI_SHOW_NET_OFF, nullptr);
        return;
    }
    while (!check_internet(iface.c_str())) {
        if (!pause_unless(g_check_link_stop, 500) || g_check_link_stop.load() == 1) {
            ui_show(UI_SHOW_NET_OFF, nullptr);
            g_check_link_stop.store(1);
            return;
        }
    }
    if (iface == "wlan0") {
        g_net_state.store(TQ58_NET_WLAN);
        ui_show(UI_SHOW_WLAN, nullptr);
    } else {
        g_net_state.store(TQ58_NET_ETH);
        ui_show(UI_SHOW_LAN, nullptr);
    }
    set_timezone();
    run("killall -9 ntpd");
    run("killall -9 ntpdate");
    argv_opts bg;
    bg.background = true;
    run_argv({"ntpdate", "-u", TQ58_NTP_HOST}, bg);
    run_argv({box_path("/usr/sbin/ntpd"), "-g"}, bg);
    // a checker told to stop meanwhile reports nothing: the cable changed
    if (g_check_link_stop.load() == 0)
        report_link(true);
    g_check_link_stop.store(1);
}

/* Ends a running checker and waits for it. */
void stop_check_thread()
{
    g_check_link_stop.store(1);
    wake_waiters();
    std::lock_guard<std::mutex> lock(g_check_lock);
    if (g_check_thread.joinable())
        g_check_thread.join();
}

void start_check_thread(const char *iface)
{
    std::lock_guard<std::mutex> lock(g_check_lock);
    if (g_check_thread.joinable())
        g_check_thread.join();
    g_check_thread = std::thread(check_net_link_thread, std::string(iface));
}

/* The cable bit: 1 cable, 0 none; a failed read (-1, all ones) keeps the
 * last state, and counts as no cable before any was read. */
int read_cable()
{
    int reg = read_mdio_reg(k_phy_addr, k_phy_reg);
    if (reg == -1 || reg == 0xFFFF) {
        int last = g_eth_link.load();
        return last == 2 ? 0 : last;
    }
    return (reg & k_phy_link_bit) ? 1 : 0;
}

/* The Wi-Fi driver's link word: true when up ("1", or nothing printed). */
bool wifi_link_up()
{
    std::string out;
    int status = run_argv_output({"cat", box_path(k_wifi_link_file)}, &out, 64);
    if (status == -1)
        return false;
    return out.empty() || out == "1\n";
}

void tq58_net_thread()
{
    prctl(PR_SET_NAME, "tq58_net_thread");
    static const char *const k_start[] = {
        "killall -9 udhcpc",  "killall -9 wpa_supplicant", "ifconfig wlan0 0.0.0.0",
        "ifconfig wlan0 down", "ifconfig eth1 0.0.0.0",    "ifconfig eth1 down",
        "rfkill unblock wifi",
    };
    for (const char *cmd : k_start)
        run(cmd);
    start_wpa_supplicant();
    run("ifconfig wlan0 up");
    run("ifconfig eth1 up");
    bool wifi_icon_shown = false;
    if (!pause_unless(g_net_thread_stop, 3000)) {
        g_net_state.store(TQ58_NET_NONE);
        return;
    }
    for (;;) {
        const int cable = read_cable();
        bool again_now = false;
        if (cable != g_eth_link.load()) {
            g_eth_link.store(cable);
            report_link(false);
            ui_show(UI_SHOW_NET_OFF, nullptr);
            run("killall -9 udhcpc");
            stop_check_thread();
            g_check_link_stop.store(0);
            if (cable) {
                run("ifconfig wlan0 0.0.0.0");
                run("ifconfig wlan0 down");
                run("udhcpc -i eth1 -x hostname:ZUVO_TQ58 &");
                start_check_thread("eth1");
            } else {
                run("ifconfig eth1 0.0.0.0");
                run("ifconfig eth1 down");
                run("ifconfig wlan0 up");
                run("udhcpc -i wlan0 -x hostname:ZUVO_TQ58 &");
                // eth1 stays up, so that a cable is noticed
                run("ifconfig eth1 up");
                start_check_thread("wlan0");
            }
        } else if (!cable && g_net_state.load() == TQ58_NET_WLAN) {
            if (wifi_link_up()) {
                if (!wifi_icon_shown) {
                    ui_show(UI_SHOW_WLAN, nullptr);
                    wifi_icon_shown = true;
                }
            } else if (wifi_icon_shown) {
                report_link(false);
                ui_show(UI_SHOW_NET_OFF, nullptr);
                wifi_icon_shown = false;
                if (!pause_unless(g_net_thread_stop, 2000))
                    break;
                again_now = true;
            }
        }
        if (!again_now && !pause_unless(g_net_thread_stop, 2000))
            break;
        if (g_net_thread_stop.load() == 1)
            break;
    }
    g_net_state.store(TQ58_NET_NONE);
}

/* The manager and a running checker stopped and waited for, under
 * g_mgr_lock. */
void stop_manager_locked()
{
    g_net_thread_stop.store(1);
    wake_waiters();
    if (g_mgr_thread.joinable())
        g_mgr_thread.join();
    stop_check_thread();
}

/* The light level the set-up restores (kind 35, not stored). */
int restored_rgb_level(const tq58_view_t *v)
{
    if (v->rgb_status == TQ58_RGB_ON)
        return v->rgb_level;
    if (v->rgb_status == TQ58_RGB_AUTO && v->work_mode == TQ58_MODE_BT && v->bt_connected == 1 &&
        v->bt_code != 0)
        return v->rgb_level;
    return 0;
}

bool wait_for_wlan_route()
{
    for (int i = 0; i < k_web_checks; i++) {
        if (check_internet("wlan0"))
            return true;
        std::this_thread::sleep_for(milliseconds(500));
        if (g_web_cancel.load() == 1)
            return false; // a cancel meanwhile: that one check was the last
    }
    return false;
}

/* Stops the manager for the set-up unless the set-up was cancelled
 * first: tested under the manager's lock, so a canceller's restart (which
 * takes the lock after setting the cancel word) always follows this stop.
 * True when the set-up goes on. */
bool stop_manager_for_setup()
{
    std::lock_guard<std::mutex> lock(g_mgr_lock);
    if (g_web_cancel.load() == 1)
        return false;
    stop_manager_locked();
    return true;
}

void configure_wifi_by_web_thread(tq58_view_t *view)
{
    prctl(PR_SET_NAME, "configure_wifi_by_web_thread");
    if (stop_manager_for_setup())
        run("ifconfig eth1 down");
    if (g_web_cancel.load() == 0) {
        switch_wifi_to_ap_mode();
        init_wifi();
        // a cancel before the portal exists has nothing to shut down
        if (g_web_cancel.load() == 0)
            configure_wifi_by_web();
        log_info("end configure_wifi_by_web");
        close_configure_wifi_by_web();
        deinit_wifi();
    }
    if (g_web_cancel.load() == 1) {
        // whoever cancelled restarts the manager
        log_info("end of configure_wifi_by_web_thread");
        g_web_running.store(0);
        return;
    }

    static const char *const k_rejoin[] = {"killall -9 udhcpc", "killall -9 wpa_supplicant",
                                           "rfkill unblock wifi", "ifconfig wlan0 up"};
    for (const char *cmd : k_rejoin)
        run(cmd);
    start_wpa_supplicant();
    run("udhcpc -i wlan0 -x hostname:ZUVO_TQ58 &");

    bool ok;
    if (g_web_cancel.load() == 1) {
        ok = check_internet("wlan0") != 0;
        if (!ok)
            std::this_thread::sleep_for(milliseconds(500));
    } else {
        ok = wait_for_wlan_route();
    }

    int level = 0;
    {
        Tq58Lock lock;
        if (ok)
            log_debug("SUCCESS\n");
        else
            log_error("NETFAIL\n");
        ui_show(UI_SHOW_TEXT, ok ? "SUCCESS" : "NETFAIL");
        msg_flicker_off();
        if (view->work_mode == TQ58_MODE_BT)
            set_bt_rgb_colour();
        else
            send_rgb_colour(0, 255, 255);
        level = restored_rgb_level(view);
    }
    std::this_thread::sleep_for(milliseconds(500));
    send_rgb_level(level, 0);
    std::this_thread::sleep_for(milliseconds(5000));
    {
        Tq58Lock lock;
        if (ok) {
            go_home();
        } else {
            view->menu_state = MENU_SETTING;
            restore_screen();
            ui_show(UI_SHOW_TEXT, TQ58_LABEL(menu_item_labels, ITEM_NETWORK));
        }
    }
    start_tq58_net_thread(view);
    log_info("end of configure_wifi_by_web_thread");
    g_web_running.store(0);
}

} // namespace

void start_tq58_net_thread(tq58_view_t *view)
{
    (void)view;
    std::lock_guard<std::mutex> lock(g_mgr_lock);
    int stopped = 1;
    if (!g_net_thread_stop.compare_exchange_strong(stopped, 0))
        return;
    if (g_mgr_thread.joinable())
        g_mgr_thread.join();
    g_eth_link.store(2);
    log_info("start_tq58_net_thread: the network manager starts\n");
    g_mgr_thread = std::thread(tq58_net_thread);
}

void stop_tq58_net_thread(void)
{
    std::lock_guard<std::mutex> lock(g_mgr_lock);
    stop_manager_locked();
}

int get_net_state(void)
{
    return g_net_state.load();
}

void start_configure_wifi_by_web(tq58_view_t *view)
{
    std::lock_guard<std::mutex> lock(g_web_lock);
    int idle = 0;
    if (!g_web_running.compare_exchange_strong(idle, 1)) {
        log_info("start_configure_wifi_by_web: a set-up runs already\n");
        return;
    }
    if (g_web_thread.joinable())
        g_web_thread.join(); // the last set-up has ended
    g_web_cancel.store(0);
    g_web_thread = std::thread(configure_wifi_by_web_thread, view);
}

void cancel_configure_wifi_by_web(tq58_view_t *view)
{
    g_web_cancel.store(1);
    deinit_wifi();
    close_configure_wifi_by_web();
    msg_flicker_off();
    send_rgb_level(view && view->rgb_status == TQ58_RGB_ON ? view->rgb_level : 0, 0);
    run_argv({box_path(WIFI_DOWN_SCRIPT)});
    run_argv({box_path(WIFI_AP_STOP_SCRIPT)});
    run("killall -9 udhcpc");
}

int check_internet_retry(const char *iface, int tries, int once)
{
    if (tries <= 0)
        return 0;
    if (once) {
        if (check_internet(iface))
            return 1;
        std::this_thread::sleep_for(milliseconds(500));
        return 0;
    }
    for (int i = 0; i < tries; i++) {
        if (check_internet(iface))
            return 1;
        std::this_thread::sleep_for(milliseconds(500));
    }
    return 0;
}

int get_wifi_link(void)
{
    std::string out;
    int status = run_argv_output({"cat", box_path(k_wifi_link_file)}, &out, 64);
    if (status == -1)
        return 0;
    if (out.empty())
        return -1;
    return out == "1\n" ? 1 : 0;
}
