/*
 * maint_util.h - maintenance services of util: the kernel-message log file
 * with its size limit, readers of the kernel message stream, the process
 * lock file, the digest check and unpacking of an update folder, lookups of
 * USB disks and of the mounted partition with the most free space, and a few
 * small operations of the panel daemon.
 *
 * Paths named here are box paths (they go through box_path()); folders and
 * archives given by callers are used as given, since they come from the
 * mount table.
 */
#ifndef TQ58_MAINT_UTIL_H
#define TQ58_MAINT_UTIL_H

#include <cstddef>

#define KMSG_DEV "/proc/kmsg"
#define KMSG_LOG_FILE "/usr/data/zuvo/log/kmsg.log"
#define KMSG_OLD_LOG_FILE "/usr/data/zuvo/log/kmsg_old.log"
/* A log larger than this is moved to KMSG_OLD_LOG_FILE before the next write. */
#define KMSG_LOG_MAX_SIZE 1000000L
#define PROCESS_LOCK_FILE "/usr/data/zuvo/process_lock.txt"
#define UPDATE_MD5_LIST "md5_file_info.txt"
#define BT_ADDR_FILE "/usr/data/zuvo/bt_addr"
/* Room find_udisk_dev needs ("/dev/sdy1" and its terminator). */
#define UDISK_DEV_NAME_LEN 16
#define CODE_TABLE_LEN 22

/* ---- kernel-message log ------------------------------------------------- */

/* Opens the log for appending (created when missing): 0, or -1 after
 * "log file open failed" on standard error. */
int open_kmsg_log(void);
/* Closes it when open. */
void close_kmsg_log(void);
/* Moves a log above the limit aside and starts it afresh: 0 (also while the
 * log is closed), -1 when its size cannot be read. */
int check_kmsg_log_size(void);
/* The size check, then appends text as it is (not a format); nothing while
 * the log is closed. 0. */
int write_kmsg_log(const char *text);

/* ---- kernel message stream ---------------------------------------------- */

/* Reads /proc/kmsg for a line holding text: 1 when one comes (after a
 * further 1 s pause), 0 after that many 1 s waits without a line, when the
 * stream cannot be opened or seconds is not positive. */
int wait_kmsg_text(const char *text, int seconds);
/* Reads /proc/kmsg to its end: 1 when a line holds text, else 0. */
int find_kmsg_text(const char *text);

/* ---- process lock ---------------------------------------------------------- */

/* Exclusive lock (waiting) and unlock of a descriptor: flock's result. */
int process_lock_file(int fd);
int process_unlock_file(int fd);
/* Opens (creates, truncates) the lock file and takes its lock, waiting for
 * it: 0, or -1. */
int process_lock_segment(void);
/* The same without waiting: -1 at once while another holder has the lock. */
int process_try_lock_segment(void);
/* Releases the lock and closes the file: the unlock's result (-1 when no
 * lock is held). */
int process_unlock_segment(void);

/* ---- update folders -------------------------------------------------------- */

/* Checks every file listed in <folder>/md5_file_info.txt ("<md5> <name>"
 * lines, names below the folder) against its MD5 digest (md5sum): 0 when all
 * match, -1 when the list cannot be read, a line does not parse or names a
 * path that is absolute or climbs with "..", a file is missing, or a digest
 * cannot be computed or differs. */
int check_update_file_md5(const char *folder);
/* 0 when every entry below the folder (at any depth) is a regular file or
 * a folder; -1, after a log line naming the first other one (a link,
 * device, fifo, socket), when there is such an entry, the tree is deeper
 * than 64 levels, or a part of it cannot be read. Links are never
 * followed. */
int check_update_tree_plain(const char *folder);
/* Unpacks the archive into the folder with unzip, logging its output (files
 * already there are kept): 0 when unzip ran, whatever it reported; -1 when
 * it cannot be started. unzip_status, when given, receives what unzip
 * reported: its exit status (0 all well, 1 warnings only, above 1 an error
 * such as a damaged archive), or -1 when it did not run to its end. */
int unzip_image(const char *archive, const char *folder, int *unzip_status = nullptr);

/* ---- disks ------------------------------------------------------------------ */

/* The last of the disks /dev/sda .. /dev/sdy that exists: its first
 * partition "/dev/sdX1" when that exists (1), else the disk "/dev/sdX" (2);
 * 0 when there is none (dest untouched). dest holds UDISK_DEV_NAME_LEN bytes;
 * the name is a box path. */
int find_udisk_dev(char *dest);
/* The mount point of the mounted /dev/sd* partition with the most free
 * space, cut to size - 1 characters, into dest (untouched when none is
 * mounted): 0, or -1 when /proc/mounts cannot be opened. */
int get_max_free_space_partition(char *dest, size_t size);

/* ---- small operations -------------------------------------------------------- */

/* Writes value in decimal (at most 3 characters, zero-padded to 4 bytes)
 * into the existing box file path: 0, or -1. */
int system_write_file(const char *path, int value);
/* The first two lines of "free" on standard output. */
void print_free_memory(void);
/* Disconnects the Bluetooth peer named in BT_ADDR_FILE (third field) when it
 * has the form of a Bluetooth address. */
void bt_disconnect_peer(void);
/* The mDNS daemon's state word from the process list: *state receives a new
 * text (line end included; the caller frees it) when there is one. -1. */
int get_avahi_state(char **state);
/* The code at index 0..21; -1 outside. */
int code_table_value(int index);
/* The index of the code in the table; -1 when it is not there. */
int code_table_index(int code);

#endif
