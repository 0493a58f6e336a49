/*
 * klot_plugin_relay.h - the daemon's side of a hosted script's calls into
 * the device's plugins. The host names a slot and packs its arguments; the
 * relay checks the request (a slot the device's plugin has, arguments
 * within their bounds) and calls the real plugin, and hands the plugin's
 * callbacks back as event frames. The audio of the script's streams comes
 * as audio frames into streams of this process that the output reads.
 *
 * Callbacks reach the relay only through integer keys in one registry, so
 * a plugin that calls after the session's end finds nothing and does
 * nothing (a setup whose result comes then is torn down).
 */
#ifndef KLOT_PLUGIN_RELAY_H
#define KLOT_PLUGIN_RELAY_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "klot_device.h"

namespace klot {

struct PluginRelay;

/* send(kind, a, b, payload) queues a frame to the host; it must not call
 * a plugin or wait for the host. */
using RelaySend = std::function<void(uint32_t, int32_t, int32_t, const std::string &)>;

PluginRelay *relay_new(KLOT__Device *device, KLOT__Log *log, RelaySend send);
/* The k_device payload: the slot mask and the device information. */
std::string relay_device_frame(PluginRelay *r);
/* One call of the host; false (and why) when it breaks the protocol. */
bool relay_call(PluginRelay *r, int32_t id, int32_t call, const char *payload, size_t length,
                std::string *why);
/* One audio frame of the host; false (and why) when it breaks the
 * protocol. */
bool relay_audio(PluginRelay *r, int32_t stream, int32_t op, const char *payload, size_t length,
                 std::string *why);
/* Sends the host the figures of each of its streams that changed since
 * they were last sent (what the output's reads left: fill, dropouts);
 * true while the host has a stream. From the thread that calls the
 * relay. */
bool relay_report_figures(PluginRelay *r);
/* Removes every listener, tears down every output the session set up and
 * lets its streams go; no callback reaches the relay afterwards. Call once,
 * from the thread that calls the relay; it frees the relay. */
void relay_end(PluginRelay *r);

/* The audio streams of all sessions, in bytes (for tests). */
int64_t relay_audio_bytes();

} // namespace klot

#endif
