/*
 * klot_server.h - the endpoint's TCP control server. Each accepted
 * connection gets a session; traffic is a sequence of LL frames: [u32
 * big-endian length including the 8-byte header][u32 big-endian type]
 * [body]. Types below 0x80000000 carry session messages; the others are
 * the server's JSON requests and replies and the keep-alive frames.
 *
 * Everything but KLOT__server_post runs on the device loop's thread.
 */
#ifndef KLOT_SERVER_H
#define KLOT_SERVER_H

#include <stdint.h>
#include <uv.h>

#include "kc_alloc.h"
#include "klot_device.h"

KC_EXTERN_C_BEGIN

#define KLOT__LL_JSON_REQUEST 0x80000001u
#define KLOT__LL_JSON_RESPONSE 0x80000002u
#define KLOT__LL_KEEPALIVE 0x80000003u
#define KLOT__LL_BEGIN_KEEPALIVE 0x80000004u
#define KLOT__LL_END_KEEPALIVE 0x80000005u
#define KLOT__LL_MAX_BODY 0x400000u
/* A request id asking for no reply. */
#define KLOT__LL_NO_REPLY 0xFFFFFFFFu

typedef void (*KLOT__ServerWork)(KLOT__Server *server, void *user);

KC_API int KLOT__server_new(const KC__Allocator *allocator, KLOT__Device *device, uv_loop_t *loop,
                            KLOT__Server **out_server);
/* The server must be stopped first. */
KC_API void KLOT__server_delete(KLOT__Server *server);
/* 0; 4001 when listening; 1; 4002 on a network error. */
KC_API int KLOT__server_start(KLOT__Server *server);
/* Listens again on a new ephemeral port; 4004 when not listening. */
KC_API int KLOT__server_rebind(KLOT__Server *server);
/* Ends every connection and stops listening; 4003 when not listening. */
KC_API int KLOT__server_stop(KLOT__Server *server);
/* 0 with the port, or 4000. */
KC_API int KLOT__server_get_bound_port(KLOT__Server *server, int *out_port);
/* From any thread: the loop's thread runs the call later, in order. 0; 2;
 * 4003 when the server is not listening (nothing is queued). */
KC_API int KLOT__server_post(KLOT__Server *server, KLOT__ServerWork work, void *user);

KC_EXTERN_C_END

#endif
