/*
 * storage_test_env.h - a box root with USB disks and an SD card as the
 * storage code sees them: device nodes are plain files under the box root,
 * the mount table is the box's /proc/mounts, and the stand-in mount, umount,
 * ntfs-3g and blkid tools edit and read that table as the real ones would.
 *
 * What the stand-ins do is set per device or mount point with files under
 * <root>/fixture/ (see storage_test_env.cc); every call is logged in
 * <root>/var/log/commands.log.
 */
#ifndef TQ58_STORAGE_TEST_ENV_H
#define TQ58_STORAGE_TEST_ENV_H

#include <string>
#include <vector>

#include "box_root.h"

class StorageBox {
public:
    StorageBox();
    ~StorageBox();

    const BoxRoot &box() const { return box_; }
    /* The host path of a box path (what the tools are given). */
    std::string host(const std::string &abs) const { return box_.path(abs); }

    /* Device nodes "/dev/sda", "/dev/sda1", ... */
    void add_nodes(const std::vector<std::string> &nodes) const;
    /* The file system the stand-in mount finds on a device: "vfat", "ntfs"
     * (the kernel's driver), "ext4", or "none" (mount fails, exit 32). */
    void set_fs(const std::string &dev, const std::string &fs) const;
    /* ntfs-3g fails on every device. */
    void ntfs3g_fails() const;
    /* blkid reports the device as an EFI system partition. */
    void set_efi(const std::string &dev) const;
    /* umount reports the mount point busy (exit 1) every time. */
    void set_busy(const std::string &mount_point) const;
    /* Adds a line "device mount_point type" to the mount table (box paths
     * of the device and mount point are taken as they are). */
    void add_mount(const std::string &device, const std::string &mount_point,
                   const std::string &type) const;
    std::string mounts() const { return box_.read("/proc/mounts"); }
    /* The stand-in tools' calls, one per line. */
    std::vector<std::string> commands() const;
    /* The calls of one tool. */
    std::vector<std::string> commands_of(const std::string &tool) const;
    void clear_commands() const;

    /* The process's log (every level, message only). */
    std::string log() const;
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }

    /* The mount-table line for a host device and host mount point. */
    std::string mount_line(const std::string &dev, const std::string &mount_point,
                           const std::string &type) const;

private:
    BoxRoot box_;
    std::string old_path_;
};

#endif
