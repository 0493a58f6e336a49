/*
 * zuvo_plugins.h - the maker's output plugin: it drives the player daemon's
 * output through the glue record's host callbacks, with a playback thread
 * of its own that reads the timed stream with drift correction, converts
 * DSD as the host's DSD mode asks and hands each 20 ms buffer to the host.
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

KC_EXTERN_C_END

#endif
