/*
 * tq58_ir_control.h - the IR remotes, forwarded by the player daemon as
 * kind 42 "code=%d,value=%x" and handed here by the "/ui" loop.
 */
#ifndef TQ58_IR_CONTROL_H
#define TQ58_IR_CONTROL_H

/* Event codes of kind 42: a key press, a repeat while a key is held. */
#define TQ58_IR_CODE_PRESS 4
#define TQ58_IR_CODE_REPEAT 6
/* Remote addresses (bits 8 and up of the scan value; bits 0-7 are the
 * command). */
#define TQ58_IR_USER_REMOTE 0xBEBA
#define TQ58_IR_FACTORY_REMOTE 0x0816

/* User remote commands. */
enum tq58_ir_key {
    IR_KEY_POWER = 0,
    IR_KEY_OUT_DEV,
    IR_KEY_UP,
    IR_KEY_LEFT,
    IR_KEY_OK,
    IR_KEY_RIGHT,
    IR_KEY_DOWN,
    IR_KEY_MUTE,
    IR_KEY_BACK,
    IR_KEY_IN_DEV,
    IR_KEY_VOL_UP,
    IR_KEY_HOME,
    IR_KEY_F1,
    IR_KEY_VOL_DOWN,
    IR_KEY_F3,
    IR_KEY_F2,
    IR_KEY_NUM
};

/* The factory test host that the throughput test measures against (a
 * fixed address of the factory's network). */
#define TQ58_FACTORY_IPERF_HOST "192.168.1.100"

struct tq58_view;

/* One IR scan event; called on the loop's thread with the panel state lock
 * held. */
void tq58_ir_event(int code, int value);

/* The remote's address and command of a scan value. */
void tq58_ir_split(int value, int *address, int *command);

/* A user remote key, a factory remote command, a held user key. */
void tq58_ir_control_short_press(struct tq58_view *view, int command);
void tq58_ir_control_factory(struct tq58_view *view, int command);
void ir_repeat_event(struct tq58_view *view, int command);
/* Counts power-key repeats and toggles the power at the fifth. */
void ir_power_hander_long(void);

/* Timer callbacks of the 2 s slot: the output or work mode chosen with the
 * remote, applied 2 s after its last key. */
void apply_out_dev_next(void);
void apply_work_mode_next(void);

#endif
