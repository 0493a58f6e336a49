/*
 * key_handler.h - the front-panel keys and knob: a reader thread ("loop_key")
 * that forwards every key press to the panel daemon's inbox "/ui" as kind
 * 41 "code=%d,value=1". Releases, auto-repeats and other events are not
 * forwarded; nothing is buffered or interpreted.
 */
#ifndef TQ58_KEY_HANDLER_H
#define TQ58_KEY_HANDLER_H

/* Finds the input device whose name contains `name` (the player daemon
 * passes "tq58_key"), opens it and starts the reader. 0, or -1 when no such
 * device exists ("no inout dev %s"), it cannot be opened ("open %s failed!")
 * or the reader already runs. */
int start_key_server(const char *name);
/* Stops the reader and closes the device: the result of close, -1 when
 * nothing runs. */
int stop_key_server(void);

#endif
