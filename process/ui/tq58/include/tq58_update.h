/*
 * tq58_update.h - the panel daemon's maintenance services: the kernel-log
 * capture into /usr/data/zuvo/log/kmsg.log.
 */
#ifndef TQ58_UPDATE_H
#define TQ58_UPDATE_H

/* Starts the capture thread "kernel_log_thread": the thread library's
 * result. */
int start_kernel_log_thread(void);
void stop_kernel_log_thread(void);

/* The update from a USB disk: -1 no disk, -2 no update image, -3 failed;
 * a successful update reboots the device. */
int tq58_udisk_update(void);
/* The log folder copied to a USB disk: 1 or 2 exported, -1 no disk, -2 the
 * copy is missing on the disk. */
int export_log_to_udisk(void);

/* The online update's check: 1 when the update server offers a newer
 * version (the menu then asks "OTA Y/N"); otherwise 0 with the result text
 * for the panel (at most seven characters) in text. */
int tq58_ota_check(char *text, int size);
/* The online update's run with the answer (1 Y, 0 N): 1 with a result
 * text in text, or 0 when the menu is to show its item again (the answer
 * N, or script output without a known line); a successful update reboots
 * the device. */
int tq58_ota_run(int yes, char *text, int size);

#endif
