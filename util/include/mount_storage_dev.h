/*
 * mount_storage_dev.h - USB disks and the SD card under their fixed mount
 * points in /tmp: mounting every partition found (with the NTFS driver as a
 * fallback and EFI system partitions left out), taking them down again, and
 * whether removable storage is mounted.
 *
 * The system's own tools do the work (ls, mkdir, mount, ntfs-3g, blkid,
 * umount, sync, find), all run through util's command runners with the box's
 * paths under the box root. Partitions from outside media are mounted
 * nosuid,nodev. Mount and unmount passes are serialised by one lock: a pass
 * started while another runs waits for it. Every operation runs in its
 * caller's thread and may block it for seconds.
 */
#ifndef TQ58_MOUNT_STORAGE_DEV_H
#define TQ58_MOUNT_STORAGE_DEV_H

#include <cstddef>

/* Mount points: "/tmp/udisk%d" with the device's place in the device list
 * ("ls -1 /dev/sd*") of the pass, and the SD card's. */
#define UDISK_MOUNT_POINT_FMT "/tmp/udisk%d"
#define SDCARD_MOUNT_POINT "/tmp/sdcard"
#define SDCARD_PARTITION_DEV "/dev/mmcblk0p1"
#define SDCARD_DISK_DEV "/dev/mmcblk0"

/* Unmounts every USB disk (unmount_udisk), then mounts every partition found
 * (mount_partition): 0, or -1 when no partition was mounted. */
int mount_udisk(void);

/* Takes down every mount of a /dev/sd* device listed in /proc/mounts, each
 * with up to 5 tries while umount reports it busy; a mount point whose
 * unmount succeeded is removed when empty. 0; -1 when /proc/mounts cannot be
 * opened or umount cannot be started. */
int unmount_udisk(void);

/* Mounts every partition of the device list (a whole disk only when it is
 * the only device) at /tmp/udisk<place>: 0 when at least one ended up
 * mounted with a known file system, else -1 (also after 10 s without any
 * /dev/sd* node, or when mount retries are off). */
int mount_partition(void);

/* 1 when /proc/mounts lists a device containing "/dev/sd" or
 * "/dev/mmcblk0p1", 0 when none, -1 when /proc/mounts cannot be opened. */
int check_disk_is_mounted(void);

/* The number of USB disk and partition nodes (/dev/sd*). */
int check_udisk_partition_num(void);
/* The number of USB disk mount points present (/tmp/udisk*). */
int check_udisk_mount_partition_num(void);

/* Mounts the SD card (its first partition, else the whole card) at
 * /tmp/sdcard after taking down what was there; 0. */
int mount_sdcard(void);
/* Unmounts /tmp/sdcard and removes the mount point when that worked; 0. */
int unmount_sdcard(void);

/* 0 makes every later mount pass give up before it starts (1 at start). */
void set_mount_retry(int retry);

/* Copies src without its line feeds into dst, at most dst_size characters,
 * adding no terminator: the number of characters copied. */
size_t copy_without_newlines(const char *src, char *dst, size_t dst_size);

#endif
