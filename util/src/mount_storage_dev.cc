/*
 * mount_storage_dev.cc - mounting and unmounting USB disks and the SD card
 * with the system's tools, and the questions whether storage is mounted.
 *
 * Devices and mount points are kept and compared as the box names them
 * (the mount table gives them so); the tools and the system calls get
 * box_path() of them. Mount points
 * are only ever removed with rmdir(2) after their file system is gone: a
 * directory that still holds a mount, or anything else, stays.
 */
#include "mount_storage_dev.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "mount_table.h"
#include "util.h"

namespace {

/* Tries of the device scan, each 1 s apart when no node exists yet. */
constexpr int k_scan_tries = 10;
/* Reads of the mount table while a mount settles, 500 ms apart. */
constexpr int k_mount_wait_reads = 20;
constexpr auto k_mount_wait_pause = std::chrono::milliseconds(500);
/* Tries of an unmount that umount reports busy. */
constexpr int k_umount_tries = 5;
/* umount's exit code for a busy file system. */
constexpr int k_umount_busy = 1;
/* The length of a whole disk's name ("/dev/sda"). */
constexpr size_t k_whole_disk_name_len = 8;

/* Outside media must not bring set-uid programs or device nodes along. */
const char k_mount_options[] = "iocharset=utf8,nosuid,nodev";
const char k_ntfs_options[] = "utf8,nosuid,nodev";

std::atomic<int> mount_retry{1};
/* One mount or unmount pass at a time. */
std::mutex g_mount_lock;

void pause_for(std::chrono::milliseconds d)
{
    std::this_thread::sleep_for(d);
}

/* The device names a line of "ls -1" printed, as the box names them (the box
 * root taken off): the box root may hold blanks, the names never do. */
void split_device_names(const std::string &line, std::vector<std::string> &names)
{
    const std::string &root = box_root();
    std::string rest = line;
    if (!root.empty() && rest.compare(0, root.size(), root) == 0)
        rest.erase(0, root.size());
    size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n' || rest[pos] == '\t'))
            pos++;
        size_t start = pos;
        while (pos < rest.size() && rest[pos] != ' ' && rest[pos] != '\n' && rest[pos] != '\t')
            pos++;
        if (pos > start)
            names.push_back(rest.substr(start, pos - start));
    }
}

/* Reads the mount table up to 20 times, 500 ms apart, until it lists the
 * mount point; its type then. false when it never did or the table cannot
 * be opened. */
bool wait_for_mount(const std::string &mount_point, std::string &type)
{
    for (int i = 0; i < k_mount_wait_reads; i++) {
        std::vector<mount_entry> table;
        if (!read_mount_table(table)) {
            perror("Error opening /proc/mounts");
            return false;
        }
        for (const auto &e : table) {
            if (e.mount_point == mount_point) {
                type = e.type;
                return true;
            }
        }
        pause_for(k_mount_wait_pause);
    }
    return false;
}

/* true once ntfs-3g's file system is mounted on the mount point. */
bool wait_for_ntfs_mount(const std::string &mount_point)
{
    std::string type;
    return wait_for_mount(mount_point, type) && type == "fuseblk";
}

/* Removes an empty mount point that no mount uses any more. */
void remove_mount_point(const std::string &mount_point)
{
    std::vector<mount_entry> table;
    if (read_mount_table(table) && mount_table_lists(table, mount_point)) {
        log_warn("%s is still mounted, keep it\n", mount_point.c_str());
        return;
    }
    if (rmdir(box_path(mount_point).c_str()) != 0 && errno != ENOENT)
        log_warn("rmdir %s: %s\n", mount_point.c_str(), strerror(errno));
}

std::string umount_cmd(const std::string &mount_point)
{
    return "umount " + shell_quote(box_path(mount_point));
}

std::string ntfs_cmd(const std::string &dev, const std::string &mount_point)
{
    return std::string("ntfs-3g -o ") + k_ntfs_options + " " + shell_quote(box_path(dev)) + " " +
           shell_quote(box_path(mount_point));
}

/* The device names of "ls -1 /dev/sd*": 0 and the names, or -1. */
int scan_devices(std::vector<std::string> &names)
{
    std::string cmd = "ls -1 " + shell_quote(box_path("/dev/")) + "sd* 2>/dev/null";
    for (int t = 0; t < k_scan_tries; t++) {
        if (mount_retry.load() == 0) {
            log_warn("do not retry mount partition\n");
            return -1;
        }
        int lines = 0;
        struct scan {
            std::vector<std::string> *names;
            int *lines;
        } s{&names, &lines};
        int status = popen_read_lines(
            cmd.c_str(), 256,
            [](const char *line, void *arg) -> int {
                auto *sc = static_cast<scan *>(arg);
                log_info("find disk: %s", line);
                split_device_names(line, *sc->names);
                (*sc->lines)++;
                return 0;
            },
            &s);
        if (status == -1) {
            log_error("Failed to execute command\n");
            continue;
        }
        if (lines == 0) {
            pause_for(std::chrono::seconds(1));
            continue;
        }
        return names.empty() ? -1 : 0;
    }
    log_error("Failed to get device name\n");
    return -1;
}

/* The EFI test: true when blkid lists the device as an EFI partition. */
bool is_efi_partition(const std::string &dev)
{
    std::string cmd = "blkid  | grep -F -- " + shell_quote(dev + ":") + " | grep EFI";
    std::string first;
    int status = popen_read_lines(
        cmd.c_str(), 256,
        [](const char *line, void *arg) -> int {
            *static_cast<std::string *>(arg) = line;
            return 1;
        },
        &first);
    if (status == -1) {
        log_error("Failed to execute command\n");
        return false;
    }
    return !first.empty();
}

/* Mounts one partition at its mount point: 0 when it ended up mounted with
 * a known file system, else -1. */
int mount_one(const std::string &box_dev, const std::string &box_point)
{
    /* The box's names are what the mount table is searched for; the
     * commands and the log show the tools' arguments. */
    const std::string dev = box_path(box_dev);
    const std::string mount_point = box_path(box_point);
    std::string cmd = std::string("mount -o ") + k_mount_options + " " + shell_quote(dev) + " " +
                      shell_quote(mount_point);
    int status = popen_system_cmd(cmd.c_str());
    if (status == -1) {
        log_error("popen '%s' fail, %s\n", cmd.c_str(), strerror(errno));
        remove_mount_point(box_point);
        return -1;
    }
    if (WIFSIGNALED(status))
        return -1;
    if (WEXITSTATUS(status) != 0) {
        log_error("mount failed with exit code %d, retry use ntfs to mount\n", WEXITSTATUS(status));
        fork_execute_system_cmd(ntfs_cmd(box_dev, box_point).c_str());
        if (wait_for_ntfs_mount(box_point)) {
            log_info("use ntfs re-mount device: %s to %s success\n", dev.c_str(), mount_point.c_str());
            return 0;
        }
        log_warn("use ntfs re-mount device: %s to %s timeout\n", dev.c_str(), mount_point.c_str());
        remove_mount_point(box_point);
        return -1;
    }
    log_info("mount to %s succeeded\n", mount_point.c_str());

    if (is_efi_partition(dev)) {
        log_warn("%s is EFI partition, need to unmount %s\n", dev.c_str(), mount_point.c_str());
        popen_system_cmd(umount_cmd(box_point).c_str());
        remove_mount_point(box_point);
        log_warn("delete mount point: %s success\n", mount_point.c_str());
        return -1;
    }

    std::string type;
    if (!wait_for_mount(box_point, type)) {
        log_warn("Failed to get filesystem type\n");
        popen_system_cmd(umount_cmd(box_point).c_str());
        remove_mount_point(box_point);
        log_warn("delete mount point: %s success\n", mount_point.c_str());
        return -1;
    }
    log_info("first mount get filesystem type: %s\n", type.c_str());
    if (type != "ntfs")
        return 0;

    // The kernel's own NTFS driver mounts read-only: hand the volume to ntfs-3g.
    std::string um = umount_cmd(box_point);
    if (popen_system_cmd(um.c_str()) == -1) {
        log_error("Failed to execute command: %s\n", um.c_str());
        return -1;
    }
    log_info("is ntfs, need unmount device: %s from %s\n", dev.c_str(), mount_point.c_str());
    fork_execute_system_cmd(ntfs_cmd(box_dev, box_point).c_str());
    if (wait_for_ntfs_mount(box_point)) {
        log_info("use ntfs re-mount device: %s to %s success\n", dev.c_str(), mount_point.c_str());
        return 0;
    }
    log_warn("use ntfs re-mount device: %s to %s timeout\n", dev.c_str(), mount_point.c_str());
    return -1;
}

int mount_partition_locked(void)
{
    std::vector<std::string> names;
    if (scan_devices(names) != 0)
        return -1;
    int result = -1;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string &name = names[i];
        if (names.size() > 1 && name.size() == k_whole_disk_name_len)
            continue;
        log_info("start mount device: %s\n", name.c_str());
        char point[32];
        snprintf(point, sizeof point, UDISK_MOUNT_POINT_FMT, static_cast<int>(i));
        fork_execute_system_cmd(("mkdir -p " + shell_quote(box_path(point))).c_str());
        if (mount_one(name, point) == 0)
            result = 0;
    }
    return result;
}

int unmount_udisk_locked(void)
{
    std::vector<mount_entry> table;
    if (!read_mount_table(table)) {
        perror("Error opening /proc/mounts");
        return -1;
    }
    for (const auto &e : table) {
        if (e.device.find("/dev/sd") == std::string::npos)
            continue;
        log_info("find %s is mounted on %s\n", e.device.c_str(), e.mount_point.c_str());
        std::string cmd = umount_cmd(e.mount_point);
        int tries = 0;
        for (; tries < k_umount_tries; tries++) {
            popen_system_cmd("sync");
            pause_for(std::chrono::milliseconds(200));
            int status = popen_system_cmd(cmd.c_str());
            pause_for(std::chrono::milliseconds(200));
            if (status == -1) {
                log_error("popen '%s' fail, %s\n", cmd.c_str(), strerror(errno));
                return -1;
            }
            if (WIFSIGNALED(status)) {
                log_warn("umount terminated by signal %d\n", WTERMSIG(status));
                break;
            }
            int code = WEXITSTATUS(status);
            if (code == 0) {
                log_info("umount %s succeeded\n", e.mount_point.c_str());
                remove_mount_point(e.mount_point);
                break;
            }
            log_warn("umount failed with exit code %d\n", code);
            if (code != k_umount_busy)
                break;
            log_error("The device is busy or still in use.\n");
            pause_for(std::chrono::seconds(1));
        }
        if (tries == k_umount_tries)
            log_info("umount failed after 5 attempts\n");
    }
    return 0;
}

/* The lines "find" prints for a name pattern in a folder of the box. */
int count_found(const std::string &cmd)
{
    int count = 0;
    int status = popen_read_lines(
        cmd.c_str(), 256,
        [](const char *line, void *arg) -> int {
            log_info("output: %s", line);
            if (*line)
                (*static_cast<int *>(arg))++;
            return 0;
        },
        &count);
    if (status == -1) {
        log_error("Failed to execute command\n");
        return 0;
    }
    return count;
}

bool box_node_exists(const char *abs)
{
    return access(box_path(abs).c_str(), F_OK) == 0;
}

} // namespace

int mount_udisk(void)
{
    std::lock_guard<std::mutex> lock(g_mount_lock);
    unmount_udisk_locked();
    int result = mount_partition_locked();
    if (result != 0)
        log_error("mount_partition failed\n");
    return result;
}

int unmount_udisk(void)
{
    std::lock_guard<std::mutex> lock(g_mount_lock);
    return unmount_udisk_locked();
}

int mount_partition(void)
{
    std::lock_guard<std::mutex> lock(g_mount_lock);
    return mount_partition_locked();
}

int check_disk_is_mounted(void)
{
    std::vector<mount_entry> table;
    if (!read_mount_table(table)) {
        perror("Error opening /proc/mounts");
        return -1;
    }
    for (const auto &e : table) {
        if (e.device.find("/dev/sd") != std::string::npos ||
            e.device.find(SDCARD_PARTITION_DEV) != std::string::npos) {
            log_info("find %s is mounted on %s\n", e.device.c_str(), e.mount_point.c_str());
            return 1;
        }
    }
    return 0;
}

int check_udisk_partition_num(void)
{
    return count_found("find " + shell_quote(box_path("/dev")) + " -name 'sd*'");
}

int check_udisk_mount_partition_num(void)
{
    // Mount points sit directly in /tmp; a deeper walk would descend into the
    // mounted disks themselves.
    return count_found("find " + shell_quote(box_path("/tmp")) + " -maxdepth 1 -name 'udisk*'");
}

int mount_sdcard(void)
{
    std::lock_guard<std::mutex> lock(g_mount_lock);
    const std::string mount_point = SDCARD_MOUNT_POINT;
    if (dir_exists(box_path(mount_point).c_str())) {
        int status = popen_system_cmd(umount_cmd(mount_point).c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            remove_mount_point(mount_point);
    }
    const char *dev = nullptr;
    if (box_node_exists(SDCARD_PARTITION_DEV))
        dev = SDCARD_PARTITION_DEV;
    else if (box_node_exists(SDCARD_DISK_DEV))
        dev = SDCARD_DISK_DEV;
    if (!dev)
        return 0;
    popen_system_cmd(("mkdir -p " + shell_quote(box_path(mount_point))).c_str());
    std::string cmd = std::string("mount -o ") + k_mount_options + " " +
                      shell_quote(box_path(dev)) + " " + shell_quote(box_path(mount_point));
    popen_system_cmd(cmd.c_str());
    return 0;
}

int unmount_sdcard(void)
{
    std::lock_guard<std::mutex> lock(g_mount_lock);
    const std::string mount_point = SDCARD_MOUNT_POINT;
    int status = popen_system_cmd(umount_cmd(mount_point).c_str());
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        dir_exists(box_path(mount_point).c_str()))
        remove_mount_point(mount_point);
    return 0;
}

void set_mount_retry(int retry)
{
    mount_retry = retry;
}

size_t copy_without_newlines(const char *src, char *dst, size_t dst_size)
{
    if (!src || !dst)
        return 0;
    size_t n = 0;
    for (; *src && n < dst_size; src++)
        if (*src != '\n')
            dst[n++] = *src;
    return n;
}
