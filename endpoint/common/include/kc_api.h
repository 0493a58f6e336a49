/*
 * kc_api.h - the export mark of the endpoint library's C API. Everything in
 * the library is hidden unless its declaration carries KC_API; the export
 * list of libyelto.so names the same functions and objects.
 */
#ifndef KC_API_H
#define KC_API_H

#define KC_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KC_EXTERN_C_BEGIN extern "C" {
#define KC_EXTERN_C_END }
#else
#define KC_EXTERN_C_BEGIN
#define KC_EXTERN_C_END
#endif

#endif
