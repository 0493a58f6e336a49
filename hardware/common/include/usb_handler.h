/*
 * usb_handler.h - the USB port's role (host or device) and the Type-C port
 * controller, through "/dev/usbcc_ioctl" and the kernel's USB role switch.
 *
 * No state: each call opens the device, issues one request and closes it.
 * 0, or -1 when the device cannot be opened, the request fails, or (for the
 * two role calls) the role switch cannot be written.
 */
#ifndef TQ58_USB_HANDLER_H
#define TQ58_USB_HANDLER_H

#define USB_ROLE_SWITCH_FILE "/sys/class/usb_role/13500000.otg_new-role-switch/role"

/* The controller to host role, then "host" into the role switch. */
int set_usb_host(void);
/* The controller to device role, then "device" into the role switch. */
int set_usb_device(void);
int set_usb_low_pwr(void);
/* CC detection on (non-zero) or off. */
int set_cc_en(int on);
/* Downstream-facing / upstream-facing port. */
int set_cc_dfp(void);
int set_cc_ufp(void);
/* Reset pulse of the Type-C controller. */
int set_reset(void);
/* 1 controller working, 0 stopped. */
int set_cc_work_state(int state);

#endif
