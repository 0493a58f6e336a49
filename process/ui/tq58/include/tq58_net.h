/*
 * tq58_net.h - the panel daemon's network manager: the thread that brings
 * the interfaces up and watches the cable (eth1 always wins over wlan0),
 * the link checker that waits for the default route and then reports
 * "LINK" to the player daemon, the network state it keeps, and the Wi-Fi
 * set-up by web page.
 */
#ifndef TQ58_NET_H
#define TQ58_NET_H

#include "tq58_control.h"

/* Network states of get_net_state. */
#define TQ58_NET_NONE 0
#define TQ58_NET_ETH 1
#define TQ58_NET_WLAN 3

/* The public NTP host of the one-shot ntpdate (a build setting). */
#ifndef TQ58_NTP_HOST
#define TQ58_NTP_HOST "pool.ntp.org"
#endif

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

/* One default-route test of iface with once set (500 ms after a failure),
 * else up to tries tests 500 ms apart: 1 as soon as one succeeds, else 0
 * (also for tries <= 0). */
int check_internet_retry(const char *iface, int tries, int once);
/* The Wi-Fi driver's link word: 1 up, 0 down (or unreadable), -1 when it
 * printed nothing. */
int get_wifi_link(void);

#endif
