/*
 * zuvo_plugins.h - the maker's plugins. The output plugin drives the player
 * daemon's output through the glue record's host callbacks, with a playback
 * thread of its own that reads the timed stream with drift correction,
 * converts DSD as the host's DSD mode asks and hands each 20 ms buffer to
 * the host. The volume and transport plugins carry volume, mute, status and
 * buttons between the player and the core.
 */
#ifndef TQ58_ZUVO_PLUGINS_H
#define TQ58_ZUVO_PLUGINS_H

#include <jansson.h>

#include "kc_alloc.h"
#include "klot_device.h"
#include "klot_plugins.h"
#include "yelto_glue.h"

KC_EXTERN_C_BEGIN

/* 0, or 2 when memory runs out. The log is the device's (none without a
 * device); the config is the device config's "output" object or null. */
KC_API int KLOT__zuvo_output_plugin_new(const KC__Allocator *allocator, KLOT__Device *device,
                                        json_t *output_config, KLOT__OutputPlugin **out_plugin,
                                        zuvo_yelto_glue *glue);
/* Tears a running output down first, joins its playback thread. */
KC_API void KLOT__zuvo_output_plugin_delete(KLOT__OutputPlugin *plugin);
/* Force teardown with {"reason":"source_deselected"}. */
KC_API void KLOT__zuvo_output_plugin_invoke_audio_focus_loss(KLOT__OutputPlugin *plugin);
/* Force teardown with {"route_changed":"lost","resume":true}. */
KC_API void KLOT__zuvo_output_plugin_invoke_route_changed(KLOT__OutputPlugin *plugin);
/* Sends the signal-path report again. */
KC_API void KLOT__zuvo_output_plugin_invoke_signal_paths(KLOT__OutputPlugin *plugin);
/* subtype 0 none, 1 MQA (rendering), 2 MQA core (decoding and rendering). */
KC_API void KLOT__zuvo_output_plugin_invoke_mqa(KLOT__OutputPlugin *plugin, int original_rate,
                                                int subtype);
KC_API void KLOT__zuvo_output_plugin_invoke_alltodsd(KLOT__OutputPlugin *plugin, int rate);
KC_API void KLOT__zuvo_output_plugin_set_bt_src_samplerate(KLOT__OutputPlugin *plugin, int rate);
/* The host's audio_pause, then audio_stop; 0. */
KC_API int output_teardown_test(KLOT__OutputPlugin *plugin, int token);

/* The maker's volume plugin: type "number" from 0 to the host's maximum. */
KC_API int KLOT__zuvo_volume_plugin_new(const KC__Allocator *allocator, KLOT__Device *device,
                                        json_t *volume_config, KLOT__VolumePlugin **out_plugin,
                                        zuvo_yelto_glue *glue);
KC_API void KLOT__zuvo_volume_plugin_delete(KLOT__VolumePlugin *plugin);
/* Changes made on the box: they reach the state listeners only. */
KC_API void KLOT__zuvo_volume_invoke(KLOT__VolumePlugin *plugin, int volume, int max_volume);
KC_API void KLOT__zuvo_volume_invoke_mute(KLOT__VolumePlugin *plugin, bool mute);
KC_API void KLOT__zuvo_volume_invoke_enable(KLOT__VolumePlugin *plugin, bool enable);

/* The maker's transport plugin. */
KC_API int KLOT__zuvo_transport_plugin_new(const KC__Allocator *allocator, KLOT__Device *device,
                                           json_t *transport_config,
                                           KLOT__TransportPlugin **out_plugin,
                                           zuvo_yelto_glue *glue);
KC_API void KLOT__zuvo_transport_plugin_delete(KLOT__TransportPlugin *plugin);
/* Button events to the control listeners, on the calling thread. */
KC_API void KLOT__transport_invoke_playpause(KLOT__TransportPlugin *plugin);
KC_API void KLOT__transport_invoke_pause(KLOT__TransportPlugin *plugin);
KC_API void KLOT__transport_invoke_next(KLOT__TransportPlugin *plugin);
KC_API void KLOT__transport_invoke_previous(KLOT__TransportPlugin *plugin);
KC_API void KLOT__transport_invoke_shuffle(KLOT__TransportPlugin *plugin);
KC_API void KLOT__transport_invoke_loop(KLOT__TransportPlugin *plugin);
/* {"seek":{"mode":"absolute","seconds":n}}. */
KC_API void KLOT__transport_invoke_seek(KLOT__TransportPlugin *plugin, int seconds);

KC_EXTERN_C_END

#endif
