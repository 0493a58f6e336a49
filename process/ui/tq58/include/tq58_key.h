/*
 * tq58_key.h - the front-panel keys: the knob, the power key and the
 * factory-reset key, forwarded by the player daemon as kind 41
 * "code=%d,value=%d" and handed here by the "/ui" loop.
 */
#ifndef TQ58_KEY_H
#define TQ58_KEY_H

/* Key codes. */
#define TQ58_KEY_POWER 143
#define TQ58_KEY_KNOB_PRESS 249
#define TQ58_KEY_KNOB_NEXT 250
#define TQ58_KEY_KNOB_PREV 251
#define TQ58_KEY_FACTORY_RESET 252
#define TQ58_KEY_KNOB_LONG 253
#define TQ58_KEY_POWER_LONG 254

/* One key event; called on the loop's thread with the panel state lock
 * held. */
void tq58_key_event(int code, int value);

/* ---- the knob and the settings menu ---------------------------------------
 * Each works on the panel state record and runs with its lock held (the IR
 * remote drives the same screens through them). */

struct tq58_view;

/* Knob press, turns to the next and previous step, long press. */
void vol_key_press_event(struct tq58_view *view);
void vol_key_next_event(struct tq58_view *view);
void vol_key_prev_event(struct tq58_view *view);
void vol_key_longpress_event(struct tq58_view *view);
/* Press on a menu item (MENU_SETTING) and confirmation of its value or
 * Y/N choice (MENU_SET_NEXT). */
void vol_key_press_setting(struct tq58_view *view);
void vol_key_press_setting_next(struct tq58_view *view);
/* A turn on the value being edited. */
void setting_value_next(struct tq58_view *view);
void setting_value_prev(struct tq58_view *view);
/* One step back: from the value to the menu, from the menu home. */
void menu_back(struct tq58_view *view);
/* The work-mode selection opened, and the selected mode applied. */
void enter_work_mode_select(struct tq58_view *view);
void apply_work_mode_select(struct tq58_view *view);

/* ---- option tables ----------------------------------------------------------
 * The rules by which a key moves a value inside its option table; every
 * value a key sequence produces is one of the table's indices. */

/* One step (dir > 0 forward, otherwise back) over 0..count-1, wrapping at
 * both ends; a value outside the table steps to its first (forward) or
 * last (back) entry. 0 for an empty table. */
int tq58_option_step(int value, int count, int dir);
/* The light brightness step of the knob and the remote: over 1..max,
 * wrapping at both ends (level 0 is never reached by stepping). */
int tq58_rgb_level_step(int value, int max, int dir);
/* A step held at the ends 0..count-1 (the panel brightness keys). */
int tq58_option_clamp_step(int value, int count, int dir);
/* 1 when value is an index of a table of count entries. */
int tq58_option_valid(int value, int count);

#endif
