/*
 * yelto_run.h - the pieces of one endpoint run that start_yelto puts
 * together: the run record, the device identity from the config file, the
 * log-ring and client-types callbacks, the network-type probe and the
 * failure printers.
 */
#ifndef TQ58_YELTO_RUN_H
#define TQ58_YELTO_RUN_H

#include <jansson.h>

#include "kc_api.h"
#include "klot_device.h"
#include "klot_log.h"
#include "klot_plugins.h"

KC_EXTERN_C_BEGIN

typedef struct yelto_run {
    KLOT__Device *device;
    KLOT__Log *log;
    KLOT__Info *info;
    json_t *config; /* one reference, or null */
    int status;
    KLOT__OutputPlugin *output;
    KLOT__VolumePlugin *volume;
    KLOT__TransportPlugin *transport;
} yelto_run;

/* Texts of the run's identity; they live in the config or the glue record. */
typedef struct yelto_identity {
    const char *unique_id, *vendor, *model, *serial, *version;
} yelto_identity;

/* Loads the config file and fills the identity and the glue record's
 * unique_id and version texts; 0 in every case. */
KC_API int get_info_from_json(yelto_run *run, yelto_identity *identity, const char *config_path,
                              int firmware_version);
/* Writes the five identity keys into the device information; 0. */
KC_API int config_device_info(yelto_run *run, yelto_identity *identity);
KC_API void log_to_stderr(const KLOT__LogRecord *record, void *user);
KC_API void client_types_cb(void *user, int count, const char **types);
/* 0 for Wi-Fi ("wlan0"), 1 for Ethernet ("eth1"), else -1. */
KC_API int yelto_check_net_type(void);
KC_API void kcfail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
KC_API void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

KC_EXTERN_C_END

#endif
