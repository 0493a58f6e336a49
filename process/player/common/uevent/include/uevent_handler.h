/*
 * uevent_handler.h - the player daemon's four hot-plug listeners: a USB disk
 * arriving or leaving (mount or unmount it, tell the panel daemon and the
 * phone app) and a USB DAC arriving or leaving while the USB output is
 * selected (tell the panel daemon, which restarts the player, or re-route
 * the Bluetooth sink's output at once in BTSINK).
 *
 * The listeners run on the hot-plug listener thread; a disk's mount holds
 * that thread for the whole mount pass.
 */
#ifndef TQ58_UEVENT_HANDLER_H
#define TQ58_UEVENT_HANDLER_H

/* Kind 43 texts on "/ui". */
#define UEVENT_UI_DISK_IN "DISK IN"
#define UEVENT_UI_DISK_OUT "DISK OUT"
#define UEVENT_UI_DAC_ADD "ADD"
#define UEVENT_UI_DAC_REMOVE "REMOVE"

/* The phone's disk report "a60a" and its states. */
#define UEVENT_PHONE_DISK_CODE "a60a"
enum udisk_phone_state_e {
    UDISK_STATE_IN = 8,
    UDISK_STATE_OUT = 9,
    UDISK_STATE_MOUNTED = 10,
    UDISK_STATE_MOUNT_FAILED = 11,
};

/* Binds the four listeners (USB DAC added 9 and removed 10, USB disk added
 * 11 and removed 12, in that order): 0, or -1 when one could not be bound. */
int bind_usb_event_listeners(void);
/* Unregisters the four. */
void unbind_usb_event_listeners(void);

void on_usb_audio_add(int action);
void on_usb_audio_remove(int action);
void on_usb_host_add(int action);
void on_usb_host_remove(int action);

/* 1 after a USB disk was mounted on its arrival, 0 after a failed mount or
 * a removal. */
int get_udisk_mounted(void);

#endif
