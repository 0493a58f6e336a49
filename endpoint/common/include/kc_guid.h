/*
 * kc_guid.h - the 128-bit GUID of the endpoint library: discovery's
 * transaction ids and the device's service id, in text, compact text,
 * 16-byte and serial-number forms. No lock: the owner serialises.
 */
#ifndef KC_GUID_H
#define KC_GUID_H

#include <stdint.h>

#include "kc_api.h"

KC_EXTERN_C_BEGIN

typedef struct KC__Guid {
    uint32_t data1;   /* first group of the text form */
    uint16_t data2;   /* second group */
    uint16_t data3;   /* third group */
    uint8_t data4[8]; /* fourth group (bytes 0-1) and fifth group (2-7) */
} KC__Guid;

KC_API void KC__guid_init(KC__Guid *guid, uint32_t data1, uint16_t data2, uint16_t data3,
                          uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5,
                          uint8_t b6, uint8_t b7);
/* A fresh id from the kernel's random source; the C library's generator is
 * left alone. */
KC_API void KC__guid_init_random(KC__Guid *guid);
/* 36 characters with dashes or 32 without; each group read as hexadecimal
 * up to its first other character. 0, or -1 for any other length (the GUID
 * is then unchanged). */
KC_API int KC__guid_init_string(KC__Guid *guid, const char *text);
/* The 16-byte form: data1, data2, data3 little-endian, then data4. */
KC_API void KC__guid_init_bytes(KC__Guid *guid, const uint8_t bytes[16]);
KC_API void KC__guid_tobytes(const KC__Guid *guid, uint8_t bytes[16]);
/* Upper case with dashes; the buffer holds at least 37 bytes. */
KC_API void KC__guid_tostring(const KC__Guid *guid, char *text);
/* 32 upper-case digits; the buffer holds at least 33 bytes. */
KC_API void KC__guid_tostring_compact(const KC__Guid *guid, char *text);
/* A serial number held in a GUID: 12 hexadecimal digits as six bytes, any
 * other text as its first 16 characters padded with 0xFF. */
KC_API void KC__guid_init_serial_string(KC__Guid *guid, const char *text);
/* The serial back; the buffer holds at least 17 bytes. */
KC_API void KC__guid_serial_tostring(const KC__Guid *guid, char *text);
/* Non-zero when all 16 bytes are equal. */
KC_API int KC__guid_equals(const KC__Guid *guid, const KC__Guid *other);

KC_EXTERN_C_END

#endif
