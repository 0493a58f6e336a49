/*
 * box_ports.h - every port on which the box's own services listen, in one
 * place: the daemons take their numbers from here, and the endpoint's
 * script sandbox refuses scripts a bind to any of them (a script holding
 * one, even with the service's mode off at the time, would take its
 * traffic or keep the service from starting).
 *
 * Header only, numbers and a small check: libyelto includes it without
 * linking the rest of util.
 */
#ifndef TQ58_BOX_PORTS_H
#define TQ58_BOX_PORTS_H

#define BOX_PORT_PORTAL_DNS 53         /* UDP: the set-up portal's DNS responder */
#define BOX_PORT_PORTAL_HTTP 80        /* TCP: the set-up portal's pages */
#define BOX_PORT_RENDERER_DISCOVERY 1900 /* UDP: the renderer's UPnP discovery */
#define BOX_PORT_AIRPLAY_RTSP 5000     /* TCP: the AirPlay receiver's RTSP */
#define BOX_PORT_MDNS 5353             /* UDP: the responder that publishes the AirPlay service */
#define BOX_PORT_ENDPOINT_DISCOVERY 9003 /* UDP: the endpoint's discovery queries */
#define BOX_PORT_PHONE_LINK 12100      /* TCP: the phone link */
#define BOX_PORT_PHONE_LINK_ANNOUNCE 12101 /* UDP: the phone link's announcements */
#define BOX_PORT_RENDERER_HTTP 49494   /* TCP: the renderer's description, control and events */

/* Below this the ports are the system's (a service of the box runs as
 * root and may take any of them). */
#define BOX_PORT_FIRST_UNPRIVILEGED 1024

#ifdef __cplusplus

inline constexpr int k_box_service_ports[] = {
    BOX_PORT_PORTAL_DNS,         BOX_PORT_PORTAL_HTTP,  BOX_PORT_RENDERER_DISCOVERY,
    BOX_PORT_AIRPLAY_RTSP,       BOX_PORT_MDNS,         BOX_PORT_ENDPOINT_DISCOVERY,
    BOX_PORT_PHONE_LINK,         BOX_PORT_PHONE_LINK_ANNOUNCE, BOX_PORT_RENDERER_HTTP,
};

/* Whether a bind by anything but the box's own services must be refused:
 * one of the services' ports (for TCP and UDP alike) or a privileged one.
 * Port 0 (the system picks a free port) is not. */
inline constexpr bool box_port_reserved(long long port)
{
    if (port > 0 && port < BOX_PORT_FIRST_UNPRIVILEGED)
        return true;
    for (int p : k_box_service_ports)
        if (p == port)
            return true;
    return false;
}

#endif

#endif
