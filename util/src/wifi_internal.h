/*
 * wifi_internal.h - what the Wi-Fi control and its set-up portal share
 * inside util: the stop-aware pause, the portal's socket shutdown, the scan
 * and the join as the portal runs them beside its loop.
 */
#ifndef TQ58_WIFI_INTERNAL_H
#define TQ58_WIFI_INTERNAL_H

#include <atomic>
#include <string>

/* Sleeps ms milliseconds in short steps; false as soon as wifi_stop is
 * set. */
bool wifi_pause(int ms);
/* Shuts the portal's listening, DNS and client sockets down (the loop
 * and the responder then end by themselves); nothing without a portal. */
void wifi_portal_shutdown(void);
/* The scan of scan_wifi without its removal of the list and the page
 * first: wpa_cli's scan results go into the host file list (a path
 * already mapped to the box's root); the same result as scan_wifi. It
 * ends early, as on wifi_stop, once *cancel is set. */
int wifi_scan_into(const std::string &list, const std::atomic<bool> *cancel = nullptr);

/* True when the last scan found a network of exactly this name. */
bool wifi_name_scanned(const std::string &name);
/* connect_wifi with the visibility of the network given: a hidden one is
 * looked for by name. It reads nothing of the scan results, so it may run
 * beside a thread that takes a new scan in. */
int wifi_join(const char *ssid, const char *password, bool hidden);

#endif
