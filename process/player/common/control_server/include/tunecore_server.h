/*
 * tunecore_server.h - the player daemon's command loop and what it does with
 * each message it takes from the receive list of g_mq_t: the panel daemon's
 * settings and events (one kind each, from "/player"), its keep-alive, and
 * the phone app's command texts (kind 0, from the phone link), routed by
 * header class and code to the request handlers of
 * tunecore_server_interface.h.
 *
 * Everything here runs on the loop's thread, one message at a time, with
 * the receive list locked: the "/player" receive thread and the phone link's
 * reader wait until a handler returns.
 */
#ifndef TQ58_TUNECORE_SERVER_H
#define TQ58_TUNECORE_SERVER_H

#include "cmd_text.h"
#include "mq_transport.h"

/* ---- the loop ---------------------------------------------------------------- */

/* Takes one message per pass, in arrival order, for ever; while the list is
 * empty it sleeps until a message is appended. */
void player_server_handle(void);
/* One pass that does not wait: 1 when a message was handled, 0 when the
 * list was empty. */
int player_server_handle_one(void);
/* One pass that waits for a message while the list is empty: for ever when
 * timeout_ms is negative, else at most timeout_ms milliseconds. 1 when a
 * message was handled, 0 when none came. */
int player_server_wait_one(int timeout_ms);

/* The stored settings applied at start-up (DSD mode, output device, volume,
 * work mode, volume mode, play mode, memory play; mute cleared): 0 when the
 * settings row could be queried. */
int player_load_sys_conf(void);
/* The row callback of player_load_sys_conf: 0. */
int player_load_cb(void *arg, int argc, char **argv, char **col_names);

/* ---- panel messages ------------------------------------------------------------ */

/* One "/player" message of kind 1..47 applied to the engine, saved in
 * SYSCONFIG and answered on "/ui" as its kind says: 0. */
int tunecore_buf_queue_trans_tq58(mq_node_t *node);
/* The keep-alive (kind 48): at the first one that finds the system open
 * (ui_open_flag.txt holding 1) the stored work mode is opened, once per run
 * of the daemon. */
void player_sys_init_ok(void);

/* ---- phone requests ------------------------------------------------------------ */

/* A kind-0 node routed; 0 (a failed route is logged). */
int tunecore_buf_queue_trans(mq_node_t *node);
/* Parses and routes the node's command text: the class-0 handler's result,
 * 0 for the other classes, -1 when the text is missing or not understood. */
int tunecore_array_queue_trans_soon(mq_node_t *node);
/* Class 0: -1 for a code without a handler ("untreated cmd"). */
int zuvo_link_8B_cmd_handler(mq_cmd_t *cmd);
/* Class 1 by the code's first two characters: "01", "02", "04", "05" to
 * player_ctrl, "06" to custom_ctrl, others dropped. 0. */
int zuvo_link_12B_cmd_handler(mq_cmd_t *cmd);
/* Class 2: seek and playing a list. 0. */
int zuvo_link_16B_cmd_handler(mq_cmd_t *cmd);
int player_ctrl(mq_cmd_t *cmd);
int custom_ctrl(mq_cmd_t *cmd);

/* The "06" requests that have a handler; ends with a null code. */
typedef struct custom_ctrl_entry {
    const char *code; /* compared over its own length */
    int (*handler)(mq_cmd_t *cmd);
} custom_ctrl_entry_t;
extern const custom_ctrl_entry_t custom_ctrl_table[];

/* The body of "0415" that asks for the favourites ("my favourites"). */
#define MY_LOVE_PLAYLIST_NAME "\xE6\x88\x91\xE7\x9A\x84\xE6\x9C\x80\xE7\x88\xB1"

#endif
