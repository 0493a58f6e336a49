/*
 * tunepanel_server.h - the panel daemon's "/ui" loop and the senders of its
 * setting commands to the player daemon on "/player".
 *
 * The loop takes one message at a time from the receive list of g_mq_t and
 * dispatches it by its kind. Until the first settings text (kind 44) has
 * created the panel state every other kind is dropped; afterwards every
 * handler runs on the loop's thread under the panel state lock.
 */
#ifndef TQ58_TUNEPANEL_SERVER_H
#define TQ58_TUNEPANEL_SERVER_H

#include <atomic>

#include "mq_transport.h"

/* 1 once the first settings text has created the panel state. */
extern std::atomic<int> g_sys_init;

/* Starts the "/ui" receive thread and handles messages for ever. */
void tunepanel_server_loop(void);
/* One pass of that loop: waits without a bound for a message while the
 * receive list is empty, handles the first, then pauses 10 ms. */
void tunepanel_server_pass(void);

/* The dispatch of one received message (kind, text, length). */
void tunepanel_buf_queue_trans(mq_node_t *node);
/* Kind 3: joins the queued parts with this last one and prints the text. */
void tunepanel_join_parts(mq_node_t *node);
/* Parses a command text; "a60a" shows "NO DISK" in MENU_ERROR. 0, or -1
 * ("extract data fail"). */
int tunepanel_array_queue_trans_soon(mq_node_t *node);

/* ---- setting commands on "/player" -------------------------------------
 * An argument outside the listed values sends nothing. */

/* Work-mode index 0..5: kinds 6, 9, 11, 10, 12, 7, no text. */
void send_work_mode(int index);
/* 0 "OUT SPD", 1 "OUT USB", 2 "OUT BT": kind 29. */
void send_out_dev(int index);
/* 0 "DSD D2P", 1 "DSD DOP": kind 27. */
void send_dsd_mode(int index);
/* 0 "MANUAL", 1 "AUTO": kind 28. */
void send_mem_play(int index);
/* 0 "VOL ADJ", 1 "VOL MAX": kind 23. */
void send_vol_mode(int index);
/* "0".."5": kind 30. */
void send_light_on_time(int index);
/* "0".."2": kind 31. */
void send_light_level(int index);
/* "0".."5": kind 32 (applied and stored) when save is non-zero, else 35
 * (applied only). */
void send_rgb_level(int level, int save);
/* "0".."2": kind 33. */
void send_rgb_status(int index);
/* "R=%d,G=%d,B=%d", each 0..255: kind 34. */
void send_rgb_colour(int r, int g, int b);
/* 1 "OPEN", 0 "CLOSE": kind 22. */
void send_mute(int mute);
/* "0": kind 35 (light off, not stored). */
void rgb_light_off(void);
/* 1 "ETH", 3 "WLAN", 5 "LINK", other "NONE": kind 37. */
void send_net_state(int state);
/* Non-zero: kind 20 (one step up); 0: kind 21 (one step down). */
void send_volume_step(int up);
/* Kind 19: the volume to 100 (volume mode MAX). */
void send_volume_max(void);

#endif
