/*
 * gpio_handler.h - the board's general-purpose pins through "/dev/gpio".
 *
 * One descriptor for the process, opened by gpio_open; every call below
 * runs its request under one lock and returns the driver's result (negative
 * on failure, logged with the system's error text). -22 (EINVAL) refuses an
 * argument before any request is made.
 */
#ifndef TQ58_GPIO_HANDLER_H
#define TQ58_GPIO_HANDLER_H

#include <stdint.h>

/* The descriptor, or -1 ("open /dev/gpio fail: %s"). */
int gpio_open(void);
/* The result of close, or -1 when nothing is open. */
int gpio_close(void);
/* Sets `count` function words of `pin`. */
int gpio_set_func(int pin, const int *values, int count);
/* Reads `len` bytes of the pin's function into out (out[0] cleared first). */
int gpio_get_func(int pin, uint8_t *out, int len);
/* Reads the pin's function into each of `count` buffers of `len` bytes
 * (the first byte of each cleared first). */
int gpio_get_func2(int pin, uint8_t **outs, int count, int len);
/* The pin's level. */
int gpio_get_value(int pin);
/* Drives the pin high (level non-zero) or low. */
int gpio_set_value(int pin, int level);

#endif
