/*
 * netmgr_pending.cc - the network manager's and the Wi-Fi set-up's entries
 * while they are not part of the program: each call is logged, no thread
 * is started and the network state stays "none". The network manager's
 * module replaces this file.
 */
#include "tq58_net.h"
#include "util.h"

void start_tq58_net_thread(tq58_view_t *view)
{
    (void)view;
    log_info("start_tq58_net_thread: the network manager is not part of this build\n");
}

void stop_tq58_net_thread(void)
{
    log_info("stop_tq58_net_thread: the network manager is not part of this build\n");
}

int get_net_state(void)
{
    return TQ58_NET_NONE;
}

void start_configure_wifi_by_web(tq58_view_t *view)
{
    (void)view;
    log_info("start_configure_wifi_by_web: the Wi-Fi set-up is not part of this build\n");
}

void cancel_configure_wifi_by_web(tq58_view_t *view)
{
    (void)view;
    log_info("cancel_configure_wifi_by_web: the Wi-Fi set-up is not part of this build\n");
}

int reset_wpa_supplicant_conf(void)
{
    log_info("reset_wpa_supplicant_conf: the Wi-Fi control is not part of this build\n");
    return -1;
}
