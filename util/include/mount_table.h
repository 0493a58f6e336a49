/*
 * mount_table.h - reading the box's mount table (/proc/mounts under the box
 * root) for the storage and maintenance code of util and the panel
 * daemon's USB update and log export.
 *
 * The kernel's octal escapes for blanks, tabs, line feeds and backslashes
 * are undone, and a device or mount point under the box root is given as
 * the box names it (box_path_from_host); one outside the root is kept as
 * the table holds it, as a table written with the box's own names is.
 */
#ifndef TQ58_UTIL_MOUNT_TABLE_H
#define TQ58_UTIL_MOUNT_TABLE_H

#include <string>
#include <vector>

#define PROC_MOUNTS_FILE "/proc/mounts"

struct mount_entry {
    std::string device;
    std::string mount_point;
    std::string type;
};

/* Reads every line of the table into entries. false when the table cannot be
 * opened (errno tells why); entries is then empty. */
bool read_mount_table(std::vector<mount_entry> &entries);

/* true when the table lists a mount on mount_point. */
bool mount_table_lists(const std::vector<mount_entry> &entries, const std::string &mount_point);

#endif
