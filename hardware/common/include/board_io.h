/*
 * board_io.h - the one way to the board's character devices ("/dev/gpio",
 * "/dev/mdio_ioctl", "/dev/ws2812_pwm", "/dev/usbcc_ioctl",
 * "/dev/aip_ioctl") and the request numbers their drivers answer.
 *
 * The request numbers are the box's own (MIPS encodings, whose direction
 * and size bits differ from this machine's), so they are written out as
 * constants and never built with the _IO macros.
 *
 * Two backends sit behind the same calls:
 * - the real one opens the device and calls ioctl(2);
 * - the simulation, chosen by TQ58_BOARD=sim, opens the device node as a
 *   plain file under the box root and plays the drivers itself: every
 *   request is appended to $TQ58_ROOT/var/board/<device>.log as one line,
 *   the request number in hex, a space and the argument's bytes in hex (a
 *   value argument, also the unused one of a request that takes none, as
 *   its four little-endian bytes). Reads are answered from files there and
 *   the latest state is kept for a viewer:
 *     mdio/<phy>/<reg>        PHY register (decimal or 0x hex; missing: 0xffff)
 *     gpio/<pin>, gpio/<pin>.func   pin level and function words
 *     ws2812_pwm.leds         the LED driver's frame: "index on rrggbb" a line
 *     aip_ioctl.ram           the panel controller's RAM, 55 bytes in hex,
 *                             written whole once a burst of data ends
 *     aip_ioctl.addr          its write address while a burst is under way
 *     usbcc_ioctl.state       "key=value" lines: role, port, cc_en,
 *                             work_state, low_power, resets
 *     <device>.fail           a count N: the next N requests fail with EIO
 */
#ifndef TQ58_BOARD_IO_H
#define TQ58_BOARD_IO_H

#include <stddef.h>
#include <stdint.h>

/* ---- GPIO ("/dev/gpio", type 'G', no size bits) ---- */
#define GPIO_IOC_SET_FUNC 0x20004778u
#define GPIO_IOC_GET_FUNC 0x20004779u
#define GPIO_IOC_GET_FUNC2 0x2000477Cu
#define GPIO_IOC_GET_VALUE 0x2000477Au  /* argument: the pin; result: its level */
#define GPIO_IOC_SET_LOW 0x2000477Du    /* argument: the pin */
#define GPIO_IOC_SET_HIGH 0x2000477Eu   /* argument: the pin */

/* ---- Ethernet PHY ("/dev/mdio_ioctl"), record mdio_reg_t ---- */
#define MDIO_IOC_READ 0x4004EF01u
#define MDIO_IOC_WRITE 0x8004EF02u

/* ---- LED chain ("/dev/ws2812_pwm"), record rgb_led_t ---- */
#define WS2812_IOC_SET_LED 0x8004EF03u

/* ---- segment panel controller ("/dev/aip_ioctl"); the byte is the argument ---- */
#define AIP_IOC_WRITE_CMD 0x8004EF04u
#define AIP_IOC_WRITE_DATA 0x8004EF05u
#define AIP_RAM_SIZE 55

/* ---- USB role and Type-C controller ("/dev/usbcc_ioctl") ---- */
#define USBCC_IOC_LOW_POWER 0x2000EF01u
#define USBCC_IOC_HOST 0x2000EF02u
#define USBCC_IOC_DEVICE 0x2000EF03u
#define USBCC_IOC_RESET 0x2000EF04u
#define USBCC_IOC_DFP 0x2000EF05u
#define USBCC_IOC_UFP 0x2000EF06u
#define USBCC_IOC_CC_EN 0x8004EF07u     /* argument: the int itself */
#define USBCC_IOC_WORK_STATE 0x8004EF08u /* argument: the int itself */

/* ---- the drivers' records (the box's layout: 32-bit words, pointers of the
 * machine) ---- */

/* PHY register: the driver fills `value` on a read. */
typedef struct mdio_reg {
    int32_t phy;
    int32_t reg;
    int32_t value;
} mdio_reg_t;

/* One LED of the chain, loaded into the driver's frame until the next latch. */
typedef struct rgb_led {
    uint32_t index; /* 0..5 */
    int32_t on;     /* 1 = lit */
    uint8_t r;
    uint8_t g;
    uint8_t b;
    uint8_t pad;    /* always 0 */
} rgb_led_t;

/* GPIO set function: this head, then `count` 32-bit function words. */
typedef struct gpio_func_set_head {
    int32_t pin;
    int32_t count;
} gpio_func_set_head_t;

/* GPIO get function: the driver fills `len` bytes at `out`. */
typedef struct gpio_func_get {
    int32_t pin;
    uint8_t *out;
    int32_t len;
} gpio_func_get_t;

/* GPIO get function 2: the driver fills `len` bytes behind each of the
 * `count` pointers. */
typedef struct gpio_func_get2 {
    int32_t pin;
    uint8_t **outs;
    int32_t count;
    int32_t len;
} gpio_func_get2_t;

#ifdef __cplusplus
static_assert(sizeof(mdio_reg_t) == 12, "the MDIO record is three words");
static_assert(sizeof(rgb_led_t) == 12, "the LED record is 12 bytes");
#endif

/* Opens a device of the box (an absolute box path such as "/dev/gpio")
 * read-write. The descriptor, or -1 with errno set. */
int board_open(const char *dev_path);
/* A request whose argument is a record of `len` bytes at `arg`, which the
 * driver may read and fill. The driver's result, or -1 with errno set. */
int board_ioctl(int fd, unsigned long request, void *arg, size_t len);
/* A request whose argument is the value itself (a pin, a byte, a flag) or
 * that takes none. The driver's result, or -1 with errno set. */
int board_ioctl_value(int fd, unsigned long request, unsigned long value);
/* Closes what board_open opened; the result of close(2). */
int board_close(int fd);

/* 1 when TQ58_BOARD=sim chose the simulation, else 0. */
int board_is_sim(void);

#endif
