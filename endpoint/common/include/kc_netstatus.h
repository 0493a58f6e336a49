/*
 * kc_netstatus.h - the common runtime's view of the network: a watcher that
 * tells an event loop when the host's links or IPv4 addresses have changed
 * (one call 5 s after the last change of a burst), the text of a socket
 * address, and the hosts of the ARP cache.
 */
#ifndef KC_NETSTATUS_H
#define KC_NETSTATUS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include "kc_alloc.h"

KC_EXTERN_C_BEGIN

typedef struct KC__NetworkStatusWatch KC__NetworkStatusWatch;

/* Called on the loop's thread; the callback later runs there as
 * callback(user). Null when the pipe, the netlink socket, its bind, the
 * record or the watcher thread cannot be had. */
KC_API KC__NetworkStatusWatch *KC__networkstatus_begin_watch(const KC__Allocator *allocator,
                                                             uv_loop_t *loop,
                                                             void (*callback)(void *user),
                                                             void *user);
/* From any thread: the watcher thread is ended and joined at once and the
 * callback is never called again (one already running on the loop's thread
 * has finished when this returns); the loop's timer and wake-up handle are
 * closed on the loop's thread, after which the record is freed. The loop's
 * owner runs the loop until then. Null is ignored. */
KC_API void KC__networkstatus_end_watch(KC__NetworkStatusWatch *watch);

/* The text size KC__sockaddr_to_string needs. */
#define KC__SOCKADDR_STRING_SIZE 134

/* "ip:port" for IPv4 and IPv6 (no brackets), "unknown" for anything else. */
KC_API void KC__sockaddr_to_string(const struct sockaddr *address, char *text);
/* The hosts of the ARP cache: none on this platform (0, null, 0). */
KC_API int KC__get_arp_ips(const KC__Allocator *allocator, struct sockaddr_in **out_ips,
                           int *out_count);

KC_EXTERN_C_END

#endif
