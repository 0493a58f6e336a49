/*
 * bt_sink_internal.h - what the sink's threads share with its controls.
 */
#ifndef TQ58_BT_SINK_INTERNAL_H
#define TQ58_BT_SINK_INTERNAL_H

#include <cstddef>
#include <mutex>

#include "bt_parse.h"

/* The stream parameters of a stream path from "bluealsa-cli info PATH"
 * into p (only the fields that lines gave): 0, or -1 when the path is no
 * stream path or the client cannot run. */
int bt_query_stream_params(const char *pcm_path, bt_stream_params *p);

/* The first line of "bluealsa-cli list-pcms" into line (line_size bytes,
 * "" when it printed nothing): the client's wait status, -1 when it cannot
 * run. */
int bt_first_pcm_line(char *line, size_t line_size);

/* Held around every call into the track (create, stop, write): the capture
 * runs on while an output change stops and creates the track again, and the
 * engine's ring must not be reset under a write. */
std::mutex &bt_track_lock();

#endif
