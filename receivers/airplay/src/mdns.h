/*
 * mdns.h - the receiver's mDNS publication: a small front over a list of
 * backends (only avahi's is in it), which publishes the "_raop._tcp"
 * service through the first backend that takes it and forwards the DACP
 * browsing requests to it; and two publishers that run an outside program,
 * defined but not in the list.
 */
#ifndef TQ58_AIRPLAY_MDNS_H
#define TQ58_AIRPLAY_MDNS_H

#include <string>
#include <vector>

struct mdns_backend {
    const char *name;
    int (*mdns_register)(const char *name, int port); /* >= 0: published */
    void (*mdns_unregister)(void);
    void (*mdns_dacp_monitor_start)(void);
    void (*mdns_dacp_monitor_set_id)(const char *dacp_id);
    void (*mdns_dacp_monitor_stop)(void);
};

extern mdns_backend mdns_avahi;
extern mdns_backend mdns_external_dns_sd;
extern mdns_backend mdns_external_avahi;
/* The backends tried in order, null-terminated. */
extern mdns_backend *mdns_backends[];

/* "%02X" of each byte of hw_addr, "@", apname. */
std::string mdns_service_name(void);
/* The TXT records in their order: 13 with a receiver key loaded, 12 (no
 * "ek", "et=0" alone) without one. */
std::vector<std::string> mdns_txt_records(void);

/* Publishes the receiver (once per run: after mdns_unregister a late
 * register publishes nothing until mdns_open). */
void mdns_register(void);
void mdns_unregister(void);
/* Allows the next mdns_register (a new start of the receiver). */
void mdns_open(void);
void mdns_dacp_monitor_start(void);
void mdns_dacp_monitor_set_id(const char *dacp_id);
void mdns_dacp_monitor_stop(void);
void mdns_list_backends(void);

/* The outside publishers: 0 when the program started, else -1. */
int external_dns_sd_register(const char *name, int port);
int external_avahi_register(const char *name, int port);
void external_unregister(void);

#endif
