/*
 * tq58_power.h - switching the system on and off from the power key and
 * the remote's power key, and the factory reset.
 *
 * The box has no mains switch under software control: a closed system has
 * a dark panel, a player daemon running without a work mode, the network
 * down and the USB port in low power, while both daemons keep running. The
 * open state reaches the player daemon through the open-state file.
 *
 * Each sequence (darken, open, close, factory reset) runs on a detached
 * thread of its own while the "/ui" loop goes on, and never two at once: a
 * request that arrives while one runs is ignored. key_idle of the panel
 * state mirrors that: 0 while a sequence runs.
 */
#ifndef TQ58_POWER_H
#define TQ58_POWER_H

#include "tq58_control.h"

/* Power key, short press: on an open, lit panel the panel goes dark (the
 * system stays open); on a closed system the system opens. */
void start_key_wakeup_press_handler(tq58_view_t *view);
/* Power key, long press, and the remote's power key: closes an open
 * system, opens a closed one. */
void start_key_wakeup_long_press_handler(void);
/* Factory-reset key: the reset below on its own thread. */
void start_factory_reset(tq58_view_t *view);

/* The open sequence: open-state file 1, the player daemon restarted, home
 * screen, light, network, USB port. In the Bluetooth work mode the device
 * is rebooted instead ("reboot -f"), and start-up opens it. */
void tq58_sys_open_long_press(void);
/* The close sequence: " OFF", the player daemon stopped, network down, USB
 * disks unmounted and the port in low power, panel dark, open-state file 0,
 * the player daemon started again to run closed. */
void tq58_sys_close_long_press(void);
/* The Wi-Fi configuration back to its defaults, the Bluetooth pairings and
 * the box's data folder (every setting, database and log) removed, then
 * "reboot -f". No confirmation. */
void factory_reset(tq58_view_t *view);

/* 1 while a power or reset sequence runs. */
int tq58_power_busy(void);

#endif
