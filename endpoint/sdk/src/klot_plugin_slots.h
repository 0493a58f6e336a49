/*
 * klot_plugin_slots.h - which plugin field each call slot of the script
 * host's channel stands for: one table, read by the daemon (which slots its
 * device has, so which it sends in the mask and takes) and by the host
 * (which of its stand-in fields it fills from the mask).
 *
 * KLOT_PLUGIN_SLOTS(X) expands X(slot, plugin, field) once per row; plugin
 * is one of output, volume, transport, source (the source selection). A
 * slot is there when the device's plugin has every field of its rows. The
 * listener slots have two rows: the host calls the daemon for the add and
 * answers the remove from its own list, but the daemon takes its
 * forwarding listener away at the session's end, so it needs both.
 *
 * Two slots have no row: c_stream_open is there whenever c_output_start is
 * (a stream is what the output's start takes), and c_client_type always
 * (the host reports the client's type; nothing of the device answers it).
 */
#ifndef KLOT_PLUGIN_SLOTS_H
#define KLOT_PLUGIN_SLOTS_H

#include "klot_host_channel.h"
#include "klot_plugins.h"

#define KLOT_PLUGIN_SLOTS(X)                                        \
    X(c_output_get_info, output, get_info)                          \
    X(c_output_formats, output, get_supported_formats)              \
    X(c_output_setup, output, setup)                                \
    X(c_output_teardown, output, teardown)                          \
    X(c_output_start, output, start)                                \
    X(c_output_local_time, output, get_local_time)                  \
    X(c_output_remote_time, output, set_remote_time)                \
    X(c_output_stop, output, stop)                                  \
    X(c_output_force_teardown, output, force_teardown)              \
    X(c_output_set_value, output, set_value)                        \
    X(c_output_send_message, output, send_message)                  \
    X(c_output_listen, output, add_message_listener)                \
    X(c_output_listen, output, remove_message_listener)             \
    X(c_output_delay, output, get_output_delay)                     \
    X(c_volume_get_info, volume, get_info)                          \
    X(c_volume_listen, volume, add_state_listener)                  \
    X(c_volume_listen, volume, remove_state_listener)               \
    X(c_volume_get_state, volume, get_state)                        \
    X(c_volume_set, volume, set_volume)                             \
    X(c_volume_increment, volume, increment_volume)                 \
    X(c_volume_set_mute, volume, set_mute)                          \
    X(c_volume_toggle_mute, volume, toggle_mute)                    \
    X(c_transport_get_info, transport, get_info)                    \
    X(c_transport_listen, transport, add_control_listener)          \
    X(c_transport_listen, transport, remove_control_listener)       \
    X(c_transport_status, transport, update_status)                 \
    X(c_transport_artwork, transport, update_artwork)               \
    X(c_source_get_info, source, get_info)                          \
    X(c_source_listen, source, add_state_listener)                  \
    X(c_source_listen, source, remove_state_listener)               \
    X(c_source_get_state, source, get_state)                        \
    X(c_source_request, source, request_source)                     \
    X(c_source_standby, source, request_standby)

namespace klot::host {

enum class Plugin { output, volume, transport, source };

/* The table as values, for checks and tests. */
struct SlotRow {
    Call slot;
    Plugin plugin;
    const char *field;
};

inline constexpr SlotRow k_slot_rows[] = {
#define KLOT_SLOT_ROW(slot, plugin, field) {slot, Plugin::plugin, #plugin "." #field},
    KLOT_PLUGIN_SLOTS(KLOT_SLOT_ROW)
#undef KLOT_SLOT_ROW
};

namespace slot_checks {

constexpr bool every_call_has_a_row()
{
    for (int c = 0; c < c_count; c++) {
        bool found = c == c_stream_open || c == c_client_type;
        for (const SlotRow &row : k_slot_rows)
            found = found || row.slot == c;
        if (!found)
            return false;
    }
    return true;
}

constexpr int rows_of(Plugin plugin)
{
    int n = 0;
    for (const SlotRow &row : k_slot_rows)
        n += row.plugin == plugin;
    return n;
}

template <typename P> constexpr int functions_of = int(sizeof(P) / sizeof(void (*)(void)));

} // namespace slot_checks

/* A slot without a row, or a plugin field without one, is a build error. */
static_assert(slot_checks::every_call_has_a_row(), "a call slot has no row in KLOT_PLUGIN_SLOTS");
/* (the output's reserved field stands for no slot) */
static_assert(slot_checks::rows_of(Plugin::output) == slot_checks::functions_of<KLOT__OutputPlugin> - 1);
static_assert(slot_checks::rows_of(Plugin::volume) == slot_checks::functions_of<KLOT__VolumePlugin>);
static_assert(slot_checks::rows_of(Plugin::transport) == slot_checks::functions_of<KLOT__TransportPlugin>);
static_assert(slot_checks::rows_of(Plugin::source) ==
              slot_checks::functions_of<KLOT__SourceSelectionPlugin>);

} // namespace klot::host

#endif
