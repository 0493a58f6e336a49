/*
 * klot_session.h - the endpoint's side of one control connection: a Lua
 * interpreter in a sandbox with the klot bindings, its own event loop and
 * its own thread. Other threads reach it only by posting; the message and
 * failure callbacks run on the session thread.
 */
#ifndef KLOT_SESSION_H
#define KLOT_SESSION_H

#include <stdint.h>
#include <sys/socket.h>

#include "kc_alloc.h"
#include "klot_device.h"

KC_EXTERN_C_BEGIN

typedef struct KLOT__Session KLOT__Session;

typedef struct KLOT__SessionMessage {
    const KC__Allocator *allocator;
    int32_t type;
    uint32_t length;
    uint8_t *data; /* owned by the message */
} KLOT__SessionMessage;

typedef struct KLOT__Script {
    const KC__Allocator *allocator;
    char *module; /* or null */
    char *name;   /* or null */
    char *source;
    uint32_t length;
} KLOT__Script;

typedef void (*KLOT__SessionFailureCallback)(KLOT__Session *session, void *user);
/* Takes the message. */
typedef void (*KLOT__SessionMessageCallback)(KLOT__Session *session,
                                             KLOT__SessionMessage *message, void *user);
typedef void (*KLOT__SessionWork)(KLOT__Session *session, void *user);
/* The message text (or null) is valid only during the call. */
typedef void (*KLOT__ScriptCompletion)(KLOT__Session *session, int status, const char *message,
                                       void *user);

/* With adopt, the message takes the block (a block of the allocator). */
KC_API int KLOT__session_message_new(const KC__Allocator *allocator, int32_t type,
                                     const void *data, uint32_t length, int adopt,
                                     KLOT__SessionMessage **out_message);
KC_API void KLOT__session_message_delete(KLOT__SessionMessage *message);
KC_API int KLOT__script_new(const KC__Allocator *allocator, const char *name, const char *module,
                            const char *source, uint32_t length, int adopt,
                            KLOT__Script **out_script);
KC_API void KLOT__script_delete(KLOT__Script *script);

/* The peer address is a socket address of up to 128 bytes. */
KC_API int KLOT__session_new(const KC__Allocator *allocator, KLOT__Device *device,
                             const struct sockaddr *peer, KLOT__Session **out_session);
KC_API int KLOT__session_set_failure_callback(KLOT__Session *session,
                                              KLOT__SessionFailureCallback callback, void *user);
KC_API int KLOT__session_set_message_callback(KLOT__Session *session,
                                              KLOT__SessionMessageCallback callback, void *user);
/* 7002 without a message callback; 7001 when running; 1 when the thread
 * cannot be made. */
KC_API int KLOT__session_start(KLOT__Session *session);
KC_API int KLOT__session_post(KLOT__Session *session, KLOT__SessionWork work, void *user);
/* Takes the script in every case. */
KC_API int KLOT__session_run_script(KLOT__Session *session, KLOT__Script *script,
                                    KLOT__ScriptCompletion completion, void *user);
/* Takes the message in every case. */
KC_API int KLOT__session_process_message(KLOT__Session *session, KLOT__SessionMessage *message);
/* Hands the message to the message callback on the calling thread. */
KC_API int KLOT__session_send_message(KLOT__Session *session, KLOT__SessionMessage *message);
KC_API int KLOT__session_set_client_type(KLOT__Session *session, const char *type);
KC_API void KLOT__session_get_remote_addr(KLOT__Session *session, struct sockaddr *out_address);
KC_API const char *KLOT__session_get_display_addr(KLOT__Session *session);
KC_API void KLOT__session_delete(KLOT__Session *session);

KC_EXTERN_C_END

#endif
