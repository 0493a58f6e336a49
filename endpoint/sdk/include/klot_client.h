/*
 * klot_client.h - the client side of the LL framing: connects to an LL
 * server, sends JSON requests and matches replies to them by request id,
 * passes session messages to a callback and keeps the connection alive.
 * Every operation runs on the thread of the client's event loop.
 */
#ifndef KLOT_CLIENT_H
#define KLOT_CLIENT_H

#include <jansson.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uv.h>

#include "kc_alloc.h"
#include "klot_log.h"

KC_EXTERN_C_BEGIN

enum {
    KLOT__CLIENT_DISCONNECTED = 0,
    KLOT__CLIENT_CONNECTING = 1,
    KLOT__CLIENT_CONNECTED = 2,
};

/* Request callback flags. */
#define KLOT__CLIENT_REPLY_FINAL 1u
#define KLOT__CLIENT_REPLY_DISCONNECTED 2u
#define KLOT__CLIENT_REPLY_PARSED 4u

typedef struct KLOT__Client KLOT__Client;

typedef void (*KLOT__ClientConnectedCallback)(KLOT__Client *client, int status, int system_error,
                                              void *user);
/* Takes the JSON value (null unless flags has bit 2). */
typedef void (*KLOT__ClientRequestCallback)(KLOT__Client *client, uint32_t flags, json_t *reply,
                                            void *user);
/* The body is valid only during the call. */
typedef void (*KLOT__ClientMessageCallback)(KLOT__Client *client, uint32_t type,
                                            const uint8_t *body, uint32_t length, void *user);
typedef void (*KLOT__ClientDisconnectedCallback)(KLOT__Client *client, void *user);

KC_API int KLOT__client_new(const KC__Allocator *allocator, KLOT__Log *log, uv_loop_t *loop,
                            KLOT__Client **out_client);
/* Disconnects first (callbacks included) when needed. */
KC_API void KLOT__client_delete(KLOT__Client *client);
/* 6001 unless disconnected; 1; 6000 when the connect cannot start. */
KC_API int KLOT__client_connect(KLOT__Client *client, const struct sockaddr *address,
                                KLOT__ClientConnectedCallback callback, void *user);
/* 6001 unless connected; 2; else sent. */
KC_API int KLOT__client_request(KLOT__Client *client, json_t *request,
                                KLOT__ClientRequestCallback callback, void *user);
/* A request that expects no reply (id 0xFFFFFFFF). */
KC_API int KLOT__client_request_forget(KLOT__Client *client, json_t *request);
KC_API int KLOT__client_disconnect(KLOT__Client *client);
KC_API int KLOT__client_get_state(KLOT__Client *client);
KC_API void KLOT__client_set_message_callback(KLOT__Client *client,
                                              KLOT__ClientMessageCallback callback, void *user);
KC_API void KLOT__client_set_disconnected_callback(KLOT__Client *client,
                                                   KLOT__ClientDisconnectedCallback callback,
                                                   void *user);

KC_EXTERN_C_END

#endif
