/*
 * pwm_rgb_handler.h - the front chain of six RGB LEDs.
 *
 * Colours are loaded one LED at a time into the chain's driver
 * ("/dev/ws2812_pwm") and shown when the chain is latched through the
 * board's PWM controller, worked through its sysfs files (request, free,
 * config, enable). Every write to one of those files is exactly 20 bytes:
 * the text, then NUL bytes. The mood light is the only user.
 */
#ifndef TQ58_PWM_RGB_HANDLER_H
#define TQ58_PWM_RGB_HANDLER_H

#include <stdint.h>

#define RGB_LED_COUNT 6
#define PWM_SYSFS_DIR "/sys/devices/platform/ahb2/134c0000.pwm"

/* Opens the driver and the four PWM files: 0, or -1 when the driver, the
 * request file or the enable file cannot be opened (each logged). */
int open_rgb_fd(void);
/* Closes the driver; the PWM files stay open. */
int close_rgb_fd(void);
/* The channel number into the request / free file. 0. */
int pwm_request(int channel);
int pwm_free(int channel);
/* Shows the colours loaded since the last latch: config "1 2 2", enable
 * "1", 5 ms, enable "0". 0. */
int pwm_rgb_latch(void);
/* All six LEDs to one colour (the low byte of each argument), then one
 * latch; whole updates never interleave. 0. */
int set_rgb_color(int r, int g, int b);
/* All six LEDs to black and latch. 0. */
int clear_rgb_leds(void);
/* One LED record on fd, index 0..5 (others send nothing); no latch. 0. */
int set_rgb_led(int fd, int r, int g, int b, unsigned index, int on);
/* Rescales a colour so that its largest channel becomes `level` (at least
 * 5); every channel scaled by the same factor, single precision, truncated. */
void scale_rgb_to_level(uint8_t *r, uint8_t *g, uint8_t *b, int level);

#endif
