/*
 * klot_device.h - the endpoint as the Yelto core sees it: one event loop
 * that owns discovery and the control server, the device information, the
 * four plugin slots the sessions' scripts use, and the reference-counted
 * client types of the connected sessions.
 *
 * Run blocks in the loop on the calling thread; stop may come from any
 * thread. Plugin accessors and client types are guarded by the device
 * mutex; the device never owns a plugin.
 */
#ifndef KLOT_DEVICE_H
#define KLOT_DEVICE_H

#include <stdbool.h>
#include <uv.h>

#include "kc_alloc.h"
#include "klot_discovery.h"
#include "klot_info.h"
#include "klot_log.h"
#include "klot_plugins.h"

KC_EXTERN_C_BEGIN

/* The identifier of the endpoint service that the core searches for. */
#define KLOT__DEVICE_SERVICE_ID "5e2042ad-9bc5-4508-be92-ff68f19bdc93"

typedef struct KLOT__Device KLOT__Device;
typedef struct KLOT__Server KLOT__Server;

/* Called on the thread of the session that changed the types, without the
 * device mutex; the texts are valid only during the call. */
typedef void (*KLOT__ClientTypesCallback)(void *user, int count, const char **types);

/* 0; 2 out of memory; 1 when the loop cannot be made; or the failing
 * part's status. */
KC_API int KLOT__device_new(const KC__Allocator *allocator, KLOT__Log *log,
                            KLOT__Device **out_device);
/* Phase 0 then phase 1: blocks until the loop ends. */
KC_API int KLOT__device_run(KLOT__Device *device);
/* 2000 when running; else starts the server, discovery and the network
 * watch and announces (0 when the announcement went out). */
KC_API int KLOT__device_run_phase0(KLOT__Device *device);
/* Runs the loop until it has nothing left: 0, or 1 when it failed. */
KC_API int KLOT__device_run_phase1(KLOT__Device *device);
/* From any thread: 2003 when not running; else asks the loop to stop. */
KC_API int KLOT__device_stop(KLOT__Device *device);
KC_API void KLOT__device_delete(KLOT__Device *device);
/* Kept for callers of the library; the server listens on the any-address
 * and needs no rebind after network changes. */
KC_API void KLOT__device_rebind(KLOT__Device *device);
/* Before run: only the server starts, nothing is announced. */
KC_API void KLOT__device_disable_discovery(KLOT__Device *device);

KC_API KLOT__Log *KLOT__device_get_log(KLOT__Device *device);
KC_API KLOT__Server *KLOT__device_get_server(KLOT__Device *device);
KC_API KLOT__Info *KLOT__device_get_info(KLOT__Device *device);
KC_API KLOT__Discovery *KLOT__device_get_discovery(KLOT__Device *device);

KC_API void KLOT__device_set_output_plugin(KLOT__Device *device, KLOT__OutputPlugin *plugin);
KC_API void KLOT__device_set_volume_plugin(KLOT__Device *device, KLOT__VolumePlugin *plugin);
KC_API void KLOT__device_set_transport_plugin(KLOT__Device *device, KLOT__TransportPlugin *plugin);
KC_API void KLOT__device_set_source_selection_plugin(KLOT__Device *device,
                                                     KLOT__SourceSelectionPlugin *plugin);
KC_API KLOT__OutputPlugin *KLOT__device_get_output_plugin(KLOT__Device *device);
KC_API KLOT__VolumePlugin *KLOT__device_get_volume_plugin(KLOT__Device *device);
KC_API KLOT__TransportPlugin *KLOT__device_get_transport_plugin(KLOT__Device *device);
KC_API KLOT__SourceSelectionPlugin *KLOT__device_get_source_selection_plugin(KLOT__Device *device);

KC_API int KLOT__device_set_client_types_callback(KLOT__Device *device,
                                                  KLOT__ClientTypesCallback callback, void *user);
/* A session declares (added) or drops a client type. */
KC_API void KLOT__device_notify_client_type(KLOT__Device *device, const char *type, bool added);

KC_EXTERN_C_END

#endif
