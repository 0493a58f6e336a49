/*
 * klot_info.h - the device information: a small dictionary of text
 * properties (vendor, model, unique id, versions, ...) that discovery
 * announces, the control server returns and scripts read. Setting and
 * single lookups are locked; KLOT__info_foreach is not, so values are set
 * before the device starts and only read afterwards.
 */
#ifndef KLOT_INFO_H
#define KLOT_INFO_H

#include "kc_alloc.h"
#include "klot_log.h"

KC_EXTERN_C_BEGIN

typedef struct KLOT__Info KLOT__Info;

/* The longest key and value (in characters). */
#define KLOT__INFO_MAX_KEY 31
#define KLOT__INFO_MAX_VALUE 127

/* Holds "klot_version" "1.1.38" and "protocol_version" "3". */
KC_API int KLOT__info_new(const KC__Allocator *allocator, KLOT__Log *log, KLOT__Info **out_info);
KC_API void KLOT__info_delete(KLOT__Info *info);
/* Accepted keys: "vendor", "output_name", "unique_id", "serial",
 * "config_url", "model", "vendor_model", "auto_name", "protocol_version",
 * "klot_version", "version", and "_" followed by at least one character.
 * 0; 5001 for a key refused or too long; 5000 for a value too long; 2. */
KC_API int KLOT__info_set(KLOT__Info *info, const char *key, const char *value);
/* Non-zero when present, with the value copied into the 128-byte buffer. */
KC_API int KLOT__info_try_get_value(KLOT__Info *info, const char *key, char *value);
/* Every pair until the function gives non-zero; that, or 0. */
KC_API int KLOT__info_foreach(KLOT__Info *info,
                              int (*func)(const char *key, const char *value, void *user),
                              void *user);
/* Non-zero when "version", "model", "vendor", a non-empty "unique_id",
 * "protocol_version" and "klot_version" are all present. */
KC_API int KLOT__info_validate(KLOT__Info *info);

KC_EXTERN_C_END

#endif
