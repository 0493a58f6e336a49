/*
 * tq58_net.h - the panel daemon's network manager: the thread that brings
 * the interfaces up and watches the cable and the default route, and the
 * network state it reports.
 */
#ifndef TQ58_NET_H
#define TQ58_NET_H

#include "tq58_control.h"

/* Network states of get_net_state. */
#define TQ58_NET_NONE 0
#define TQ58_NET_ETH 1
#define TQ58_NET_WLAN 3

/* Starts the manager unless it runs (the view is not used by it). */
void start_tq58_net_thread(tq58_view_t *view);
/* Stops the manager and a running link check, waiting for both. */
void stop_tq58_net_thread(void);
/* 0 none, 1 Ethernet, 3 Wi-Fi. */
int get_net_state(void);

/* The Wi-Fi set-up by web page: starts the set-up thread (access-point
 * mode, the portal, then the chosen network), which ends the set-up screen
 * itself. */
void start_configure_wifi_by_web(tq58_view_t *view);
/* Cancels a running set-up; the caller starts the manager again. */
void cancel_configure_wifi_by_web(tq58_view_t *view);

/* The Wi-Fi control's reset of /usr/data/wpa_supplicant.conf to its
 * defaults with no network (the factory reset): 0, or -1. */
int reset_wpa_supplicant_conf(void);

#endif
