/*
 * rgb_control.h - the mood light: what the chain of six RGB LEDs shows.
 *
 * A steady colour chosen by the panel's menu or by the Bluetooth codec,
 * dimmed to one of six levels, or an animation (the red/blue blink while
 * Bluetooth pairs, breathing, colour cycles) run by the light thread
 * "colour_bright_loop_change_thread". The LEDs are driven only through the
 * LED chain driver (pwm_rgb_handler.h); settings come from SYSCONFIG.
 *
 * The command operations below are meant for one thread (the player's
 * command thread); they are serialised all the same. At most one light
 * thread runs; every operation that changes to a steady light stops it and
 * waits for it first, and it stops within one LED update.
 */
#ifndef TQ58_RGB_CONTROL_H
#define TQ58_RGB_CONTROL_H

#include <stdint.h>

/* Colour codes (color_mode). */
enum rgb_colour_code_e {
    RGB_COLOUR_BY_CODEC = 0,   /* by codec and sample rate (light thread) */
    RGB_COLOUR_CYCLE = 1,      /* colours 2..9 in turn (light thread) */
    RGB_COLOUR_ORANGE = 2,
    RGB_COLOUR_RED = 3,
    RGB_COLOUR_BLUE = 4,
    RGB_COLOUR_CYAN = 5,
    RGB_COLOUR_PURPLE = 6,
    RGB_COLOUR_YELLOW = 7,
    RGB_COLOUR_WHITE = 8,
    RGB_COLOUR_GREEN = 9,
    RGB_COLOUR_INDIGO = 10,    /* animations only */
    RGB_COLOUR_BT_PAIRING = 11, /* red/blue blink */
    RGB_COLOUR_THEME = 160,    /* by the setting SYS_THEME: 0 orange, 1 cyan */
    RGB_COLOUR_MENU = 161,     /* the colour sent by the panel menu */
};

/* Light states of set_menu_rgb_status. The settings' RGB_STATUS uses the
 * same numbers with other names: 0 on, 1 automatic, 2 off. */
enum rgb_status_e {
    RGB_STATUS_OFF = 0,
    RGB_STATUS_COLOUR = 1,
    RGB_STATUS_BREATH = 2,
};

/* The mood light's record. */
typedef struct rgb_config {
    uint8_t r, g, b; /* the current colour, before dimming */
    int status;      /* -1 until loaded; see rgb_status_e */
    int color_mode;  /* rgb_colour_code_e, -1 at start */
    int brightness;  /* level 0..5, -1 until loaded */
} rgb_config_t;

/* Start-up: the record from the settings (WORK_MODE, RGB_LEVEL,
 * RGB_STATUS), the LED chain and its PWM channel, the start-up light.
 * 0, or -1 when memory, the LED device or the PWM fails (logged). */
int init_rgb_control(void);
/* Stops the light thread, frees the record and closes the LED device. 0. */
int uninit_rgb_control(void);

/* Level 0: LEDs black (the record keeps its colour); 1..5: the record's
 * colour rescaled in place so that its largest channel becomes 10, 50,
 * 120, 180 or 255, and shown; another level logs "SET RGB FAILED!".
 * 0; -1 before init_rgb_control. */
int change_rgb_dimmer(int level);
/* The panel's colour "R=%d,G=%d,B=%d": becomes the record's colour (shown
 * at the next change_rgb_dimmer); a running animation is stopped and the
 * state becomes colour mode 161. 0; -1 for a text that is not of that form
 * (nothing changes) or before init_rgb_control. */
int set_menu_rgb_colour(const char *text);
/* The light's state machine: status 0 off, 1 colour (2..9 steady, 161 the
 * menu colour, others animated), 2 breathing. 0; -1 before init. */
int set_menu_rgb_status(int status, int color_mode, int brightness);
/* The colour of a Bluetooth codec (1 AAC cyan, 2 SBC blue, 3 and 6
 * purple, 4 green, 5 yellow, 9 white), unless RGB_STATUS is 2 (off). */
void set_rgb_color_by_bt_codec(int codec);
/* The red/blue pairing blink, unless RGB_STATUS is 2 (off). */
void set_rgb_bt_pairing(void);
/* (Re)starts the light thread. 0, or -1 when it cannot be created. */
int start_colour_bright_loop_change_thread(void);
/* `status` of the record, or -1 before init_rgb_control. */
int get_rgb_status(void);
/* A copy of the record: 0, or -1 before init_rgb_control. */
int get_rgb_config(rgb_config_t *out);

/* Inputs of colour code 0; stored and logged. */
void set_rgb_sample_rate_param(int sample_rate);
void set_rgb_codec_param(int codec);

/* ---- the light thread's building blocks ---- */

/* Thread bodies: the light thread, and a green breathing that runs while
 * the light thread's run flag is set (nothing starts it). */
void *colour_bright_loop_change_thread(void *arg);
void *power_rgb_thread(void *arg);
/* The colour of codes 2..10; other codes leave the colour. */
void rgb_colour_by_code(int code, uint8_t *r, uint8_t *g, uint8_t *b);
/* One step of a colour fade by code (byte arithmetic, wrapping). */
void rgb_colour_step(int code, uint8_t *r, uint8_t *g, uint8_t *b);
/* One pass of an animation: code 0 style 2 breathes through 2..9, style 1
 * shows 2..9 for 3 s each; code 11 style 1 blinks red and blue 300 ms
 * each; codes 2..10 style 2 breathe once. `extra` is not used. Each pass
 * ends early when the run flag is cleared. */
void rgb_colour_effect(int code, int style, int extra);
/* One cyan (0, 200, 200) breath. */
void rgb_breath_cyan(void);

#endif
