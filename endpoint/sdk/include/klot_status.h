/*
 * klot_status.h - status codes of the endpoint library and their names.
 *
 * 0 is success; 1-7 are the common codes; each module has a range of 1000
 * whose names its own naming function knows. The registry maps a code to
 * the naming function of its range; KLOT__static_init registers every
 * module's range once per process.
 */
#ifndef KLOT_STATUS_H
#define KLOT_STATUS_H

#include <stdint.h>

#include "kc_api.h"

KC_EXTERN_C_BEGIN

enum {
    KC__STATUS_SUCCESS = 0,
    KC__STATUS_UNEXPECTED_ERROR = 1,
    KC__STATUS_OUT_OF_MEMORY = 2,
    KC__STATUS_NOT_IMPLEMENTED = 3,
    KC__STATUS_NOT_SUPPORTED = 4,
    KC__STATUS_INVALID_ARGUMENT = 5,
    KC__STATUS_CANCELED = 6,
    KC__STATUS_NOT_FOUND = 7,

    KLOT__DEVICE_RUN_STATUS_ALREADY_RUNNING = 2000,
    KLOT__DEVICE_RUN_STATUS_PRECONDITION_NOT_MET = 2002,
    KLOT__DEVICE_STOP_STATUS_NOT_RUNNING = 2003,

    KLOT__DISCOVERY_START_STATUS_ALREADY_RUNNING = 3000,
    KLOT__DISCOVERY_STOP_STATUS_NOT_RUNNING = 3001,
    KLOT__DISCOVERY_STATUS_NETWORK_ERROR = 3002,
    KLOT__DISCOVERY_STATUS_PACKET_TOO_LARGE = 3003,
    KLOT__DISCOVERY_STATUS_INVALID_KEY_OR_VALUE = 3004,

    KLOT__SERVER_GET_BOUND_PORT_STATUS_NOT_STARTED = 4000,
    KLOT__SERVER_START_STATUS_ALREADY_RUNNING = 4001,
    KLOT__SERVER_STATUS_NETWORK_ERROR = 4002,
    KLOT__SERVER_STOP_STATUS_NOT_RUNNING = 4003,
    KLOT__SERVER_REBIND_STATUS_NOT_RUNNING = 4004,

    KLOT__INFO_SET_STATUS_INVALID_VALUE = 5000,
    KLOT__INFO_SET_STATUS_INVALID_KEY = 5001,

    KLOT__CLIENT_STATUS_NETWORK_ERROR = 6000,
    KLOT__CLIENT_STATUS_INVALID_STATE = 6001,
    KLOT__CLIENT_STATUS_CANCELED = 6002,

    KLOT__SESSION_STATUS_INVALID_SCRIPT = 7000,
    KLOT__SESSION_STATUS_ALREADY_RUNNING = 7001,
    KLOT__SESSION_STATUS_PRECONDITION_NOT_MET = 7002,

    KLOT__OUTPUT_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED = 8000,
    KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN = 8001,
    KLOT__OUTPUT_PLUGIN_STATUS_INVALID_STATE = 8002,
    KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_OPEN_FAILED = 8003,
    KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_INIT_FAILED = 8004,
    KLOT__OUTPUT_PLUGIN_STATUS_INVALID_CONFIG = 8005,
    KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_IN_USE = 8006,

    /* The volume plugin's own names; the first four lie in the output
     * plugin's range, so only its naming function gives them. */
    KLOT__VOLUME_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED = 8003,
    KLOT__VOLUME_PLUGIN_STATUS_OUTPUT_PLUGIN_NOT_FOUND = 8004,
    KLOT__VOLUME_PLUGIN_STATUS_OUTPUT_PLUGIN_NOT_SUPPORTED = 8005,
    KLOT__VOLUME_PLUGIN_STATUS_VOLUME_NOT_SUPPORTED = 8006,
    KLOT__VOLUME_PLUGIN_STATUS_DEVICE_OPEN_FAILED = 9000,
    KLOT__VOLUME_PLUGIN_STATUS_DEVICE_INIT_FAILED = 9001,
    KLOT__VOLUME_PLUGIN_STATUS_INVALID_CONFIG = 9002,

    KLOT__SOURCE_SELECTION_PLUGIN_STATUS_SOURCE_NOT_AVAILABLE = 10000,
    KLOT__SOURCE_SELECTION_PLUGIN_STATUS_TIMEOUT = 10001,
};

/* Takes a code, gives its name or null. */
typedef const char *(*KC__StatusNamer)(int32_t code);

/* Adds the range unless the same naming function is already registered. */
KC_API void KC__status_register(int32_t first, int32_t last, KC__StatusNamer namer);
/* The name of the code, or null (with a line on standard error). */
KC_API const char *KC__status_to_string(int32_t code);

/* Every module's naming function: the names of its own codes, else null. */
KC_API const char *KLOT__log_status_to_string(int32_t code);
KC_API const char *KLOT__device_status_to_string(int32_t code);
KC_API const char *KLOT__discovery_status_to_string(int32_t code);
KC_API const char *KLOT__server_status_to_string(int32_t code);
KC_API const char *KLOT__info_status_to_string(int32_t code);
KC_API const char *KLOT__client_status_to_string(int32_t code);
KC_API const char *KLOT__session_status_to_string(int32_t code);
KC_API const char *KLOT__output_plugin_status_to_string(int32_t code);
KC_API const char *KLOT__volume_plugin_status_to_string(int32_t code);
KC_API const char *KLOT__source_selection_plugin_status_to_string(int32_t code);
KC_API const char *KLOT__transport_plugin_status_to_string(int32_t code);

/* Registers the ranges of every module, once per process. */
KC_API void KLOT__static_init(void);

KC_EXTERN_C_END

#endif
