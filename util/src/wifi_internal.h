/*
 * wifi_internal.h - what the Wi-Fi control and its set-up portal share
 * inside util: the stop-aware pause and the portal's socket shutdown.
 */
#ifndef TQ58_WIFI_INTERNAL_H
#define TQ58_WIFI_INTERNAL_H

/* Sleeps ms milliseconds in short steps; false as soon as wifi_stop is
 * set. */
bool wifi_pause(int ms);
/* Shuts the portal's listening, DNS and client sockets down (the loop
 * and the responder then end by themselves); nothing without a portal. */
void wifi_portal_shutdown(void);

#endif
