/*
 * host_plugins.h - the host's stand-ins for the daemon's plugins. The
 * host's device gets an output, volume, transport and source selection
 * plugin with exactly the slots the daemon's device has; each call is a
 * request frame that the calling thread waits on until its reply comes
 * (or the channel ends: then it fails, it never hangs). The plugins'
 * callbacks come back as events and reach the listeners registered here on
 * a thread of their own. A stream handed to the output's start has its
 * audio carried to the daemon, where the output reads it.
 */
#ifndef HOST_PLUGINS_H
#define HOST_PLUGINS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "klot_device.h"
#include "klot_plugins.h"

namespace host_plugins {

/* How frames leave for the daemon (whole frames, one writer at a time). */
using SendFrame = void (*)(uint32_t kind, int32_t a, int32_t b, const void *data, size_t length);

/* The stand-ins, with the fields whose slots the mask has (the table of
 * klot_plugin_slots.h) and the rest empty. */
struct Proxies {
    KLOT__OutputPlugin output;
    KLOT__VolumePlugin volume;
    KLOT__TransportPlugin transport;
    KLOT__SourceSelectionPlugin source;
};
Proxies proxies(uint64_t mask);

/* Reads the device frame's payload: false when it is malformed. */
bool read_device(const char *payload, size_t length);
/* Gives the device its information and the stand-ins of the daemon's
 * plugins, and starts the thread that delivers events. */
bool install(KLOT__Device *device, SendFrame send);
/* A reply or an event from the daemon (the channel's reader thread). */
void take_reply(int32_t id, int32_t status, const char *payload, size_t length);
void take_event(int32_t event, const char *payload, size_t length);
/* At the end: the events taken so far reach their listeners, in order,
 * on the calling thread (after the one being delivered, if any), so that
 * the session's stop gives them their turn whether or not the event
 * thread is given the processor; no event is delivered after. */
void deliver_events_taken();
/* The channel has ended: every call waiting and every later one fails. */
/* The daemon's figures of a stream (fill, dropouts), which its stats
 * answer with from then on; a stream already gone is passed over. */
void take_figures(int32_t stream, const char *payload, size_t length);
void channel_gone();

} // namespace host_plugins

#endif
