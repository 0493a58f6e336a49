/*
 * klot_discovery.h - finding the endpoint on the local network: small UDP
 * datagrams on port 9003 that begin "SOOD" (queries and responses with
 * text properties), received on the multicast group 239.255.90.90 of every
 * IPv4 interface and on a unicast socket, sent to the group, to loopback
 * and to each interface's broadcast address. Everything runs on the
 * owner's event loop; nothing is locked.
 */
#ifndef KLOT_DISCOVERY_H
#define KLOT_DISCOVERY_H

#include <sys/socket.h>
#include <uv.h>

#include "kc_alloc.h"
#include "kc_guid.h"
#include "klot_log.h"

KC_EXTERN_C_BEGIN

#define KLOT__DISCOVERY_PORT 9003
#define KLOT__DISCOVERY_GROUP "239.255.90.90"
#define KLOT__DISCOVERY_MAX_PACKET 4096

enum { KLOT__DISCOVERY_QUERY = 0, KLOT__DISCOVERY_RESPONSE = 1 };

typedef struct KLOT__Discovery KLOT__Discovery;
typedef struct KLOT__DiscoveryMessage KLOT__DiscoveryMessage;

/* Called on the loop's thread; the message stays the caller's. */
typedef void (*KLOT__DiscoveryMessageCallback)(KLOT__Discovery *discovery,
                                               KLOT__DiscoveryMessage *message, void *user);

KC_API int KLOT__discovery_new(const KC__Allocator *allocator, KLOT__Log *log, uv_loop_t *loop,
                               KLOT__Discovery **out_discovery);
/* 0; 3000 when started; 3002 when the sockets cannot be had. */
KC_API int KLOT__discovery_start(KLOT__Discovery *discovery);
/* 0; 3001 when not started. Sockets close on the loop afterwards. */
KC_API int KLOT__discovery_stop(KLOT__Discovery *discovery);
KC_API void KLOT__discovery_delete(KLOT__Discovery *discovery);
KC_API int KLOT__discovery_add_message_callback(KLOT__Discovery *discovery,
                                                KLOT__DiscoveryMessageCallback callback,
                                                void *user);
/* 1 when removed, 0 when not found. */
KC_API int KLOT__discovery_remove_message_callback(KLOT__Discovery *discovery,
                                                   KLOT__DiscoveryMessageCallback callback,
                                                   void *user);

/* A query with a random transaction id and no properties. */
KC_API int KLOT__discovery_message_new(const KC__Allocator *allocator,
                                       KLOT__DiscoveryMessage **out_message);
/* A response to the query's source with its transaction id. */
KC_API int KLOT__discovery_message_new_response(const KC__Allocator *allocator,
                                                const KLOT__DiscoveryMessage *query,
                                                KLOT__DiscoveryMessage **out_message);
/* Stores copies; a null value removes the key. 0 (2 when out of memory). */
KC_API int KLOT__discovery_message_set(KLOT__DiscoveryMessage *message, const char *key,
                                       const char *value);
KC_API const char *KLOT__discovery_message_get(const KLOT__DiscoveryMessage *message,
                                               const char *key);
KC_API const struct sockaddr *
KLOT__discovery_message_get_source_addr(const KLOT__DiscoveryMessage *message);
KC_API const struct sockaddr *
KLOT__discovery_message_get_dest_addr(const KLOT__DiscoveryMessage *message);
KC_API void KLOT__discovery_message_delete(KLOT__DiscoveryMessage *message);
KC_API void KLOT__discovery_message_append_to_string(const KLOT__DiscoveryMessage *message,
                                                     KC__String *string);

/* Sends the message once to its source address. */
KC_API int KLOT__discovery_respond(KLOT__Discovery *discovery, KLOT__DiscoveryMessage *message);
/* Sends the message to every destination; with a callback, responses with
 * its transaction id go to the callback for 10 s. */
KC_API int KLOT__discovery_query(KLOT__Discovery *discovery, KLOT__DiscoveryMessage *message,
                                 KLOT__DiscoveryMessageCallback callback, void *user);
KC_API int KLOT__discovery_broadcast(KLOT__Discovery *discovery,
                                     KLOT__DiscoveryMessage *message);

KC_EXTERN_C_END

#endif
