/*
 * tq58_update.h - the panel daemon's update and log services: the update
 * from a USB disk, the online update's check and run, the export of the
 * log folder to a USB disk, and the kernel-log capture, which also tells
 * whether the disk just mounted holds an NTFS file system.
 *
 * The update and export actions run on the caller's thread (the "/ui"
 * loop) and block it for their whole length. No shell line carries a name
 * from a disk, the mount table or the update server: programs run with
 * argument vectors and folders are made and removed with calls that never
 * follow a link.
 */
#ifndef TQ58_UPDATE_H
#define TQ58_UPDATE_H

#include <ctime>

#include <atomic>
#include <string>

/* The model word in image names and in the export's folder names. */
#define TQ58_MODEL_WORD "TQ58"
#define TQ58_LOG_DIR "/usr/data/zuvo/log/"
#define TQ58_EXPORT_MOUNT "/mnt"
#define TQ58_SONG_DB "/usr/data/zuvo/db/song.db"
/* The online update's files, left for its script. */
#define TQ58_NETWORK_TYPE_FILE "/usr/data/zuvo/network_type"
#define TQ58_OTA_URL_FILE "/usr/data/zuvo/ota_url"
#define TQ58_OTA_UPGRADE_FILE "/usr/data/zuvo/ota_upgrade"
#define TQ58_OTA_SCRIPT "/etc/ota_bin/ota_network_main_os_update_recovery.sh"
/* Below this image version an image without a checksum list is installed
 * unchecked. */
#define TQ58_UNCHECKED_BELOW 120

/* ---- kernel-log capture ------------------------------------------------ */

/* 1 once the capture has seen a kernel line holding "ntfs" since the export
 * last cleared it before its mount. */
extern std::atomic<int> g_ntfs_flag;
int get_ntfs_flag(void);
/* 1 asks the capture thread to end (stop_kernel_log_thread sets it). */
extern std::atomic<int> g_kernel_log_stop;

/* Starts the joinable capture thread "kernel_log_thread", which hands every
 * line of /proc/kmsg to tq58_kernel_handler and waits 1 s whenever the
 * stream has nothing more: 0, or the thread library's error (0 too when it
 * runs already). */
int start_kernel_log_thread(void);
/* Stops the thread (its wait wakes at once) and joins it. */
void stop_kernel_log_thread(void);
/* Appends a kernel line to the kernel-log file and sets g_ntfs_flag when
 * the line holds "ntfs". */
void tq58_kernel_handler(const char *line);
/* Wakes the capture and waits until it has read what the stream holds now:
 * false when it does not run or did not finish in time. */
bool kernel_log_catch_up(int timeout_ms);

/* ---- USB update ------------------------------------------------------------ */

/* " SCAN", the newest TQ58 image on a mounted USB disk, unpacked into
 * TQ58_update_images beside it and checked against its MD5 list, then
 * installed by the recovery script, and "reboot -f". An unpacked tree that
 * holds anything but regular files and folders (a link, fifo, device) is
 * removed and fails before the script runs. -1 no USB disk (or no mount
 * table), -2 no update image, -3 update failed; 0 after the reboot was
 * asked for. */
int tq58_udisk_update(void);

/* ---- log export ---------------------------------------------------------------- */

/* The log folder copied to a USB disk mounted on /mnt as
 * TQ58_LOG_<y><m><d>_<h><min>: 1 or 2 exported (the disk's kind as
 * find_udisk_dev reports it), -1 no USB disk, -2 the copy is missing on the
 * disk (which then stays mounted). */
int export_log_to_udisk(void);
/* Unmounts every USB disk and mounts the last one on /mnt (by ntfs-3g when
 * the kernel reports NTFS): the kind from find_udisk_dev (1 partition, 2
 * whole disk), or -1 without a disk. */
int check_udisk_partion(void);
/* Unmounts every /dev/sd* mount of the mount table, removing a mount point
 * that is then empty: 0, or -1 when the table cannot be opened. */
int unmount_udisk_if_exist(void);
/* "TQ58_LOG_" and year, month, day, "_", hour, minute, without leading
 * zeros. */
std::string export_log_folder_name(const struct tm &t);

/* ---- online update ------------------------------------------------------------- */

/* The check: 1 when the update server offers a newer version (the menu
 * then asks "OTA Y/N"; network_type and ota_upgrade stay for the script);
 * otherwise 0 with the result text for the panel ("NO NET", "NETFAIL",
 * " NONE") in text, network_type and ota_upgrade removed. */
int tq58_ota_check(char *text, int size);
/* The run with the answer (1 Y, 0 N): 1 with the result text "FAIL  2" in
 * text; 0 when the menu is to show its item again (the answer N, a script
 * that ended well without a known line, or after the reboot was asked
 * for). */
int tq58_ota_run(int yes, char *text, int size);

#endif
