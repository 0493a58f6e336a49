/*
 * tq58_update.cc - the panel daemon's firmware updates (USB disk and update
 * server), the log export and the kernel-log capture.
 *
 * Owns the capture thread with its stop and catch-up state, the NTFS flag,
 * and the offer of the last online check, which its run reads. The update
 * actions run on the caller's thread; only the capture runs on its own.
 */
#include "tq58_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "box.h"
#include "maint_util.h"
#include "mount_table.h"
#include "ota_update.h"
#include "tq58_control.h"
#include "tq58_net.h"
#include "udisk_update.h"
#include "util.h"

std::atomic<int> g_ntfs_flag{0};
/* The capture's stop request: set under g_klog_lock, which its wait uses. */
std::atomic<int> g_kernel_log_stop{0};

namespace {

using namespace std::chrono_literals;

/* ---- kernel-log capture state ---- */

std::mutex g_klog_lock;
std::condition_variable g_klog_cv;

bool g_klog_alive = false;       /* under g_klog_lock: the thread reads */
uint64_t g_klog_requested = 0;   /* under g_klog_lock: catch-up tickets given */
uint64_t g_klog_served = 0;      /* under g_klog_lock: the last ticket read for */
std::mutex g_klog_thread_lock;   /* start and stop */
pthread_t g_klog_thread;         /* under g_klog_thread_lock */
bool g_klog_started = false;     /* under g_klog_thread_lock */

/* A kernel line is handed on at its line end or at this length. */
constexpr size_t k_kmsg_line_len = 255;
constexpr auto k_kmsg_idle = 1s;

/* ---- online update state ---- */

std::mutex g_ota_lock;
ota_server_info_t g_ota_offer;   /* under g_ota_lock */
bool g_ota_offered = false;      /* under g_ota_lock */

const char k_mount_options[] = "nosuid,nodev,noexec";
const char k_images_dir[] = TQ58_MODEL_WORD "_update_images";
/* A disk's folder tree deeper than this is not removed. */
constexpr int k_max_depth = 64;

void show(const char *text)
{
    ui_show(UI_SHOW_TEXT, text);
}

void set_text(char *text, int size, const char *value)
{
    if (text && size > 0)
        snprintf(text, static_cast<size_t>(size), "%s", value);
}

/* Writes a box file whole: a temporary name beside it, then renamed into
 * place. true on success. */
bool write_box_file(const char *path, const std::string &content)
{
    const std::string host = box_path(path);
    std::string tmp = host + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        log_error("cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0 &&
              write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), host.c_str()) != 0) {
        log_error("cannot write %s: %s\n", path, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void remove_box_file(const char *path)
{
    if (unlink(box_path(path).c_str()) != 0 && errno != ENOENT)
        log_error("cannot remove %s: %s\n", path, strerror(errno));
}

/* Removes the entry name of the folder parent and, for a folder, all it
 * holds; a link is removed, never followed. 0, or -1. */
int remove_entry(int parent, const char *name, int depth)
{
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(parent, name, 0);
    if (depth >= k_max_depth)
        return -1;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (remove_entry(dirfd(d), e->d_name, depth + 1) != 0)
            rc = -1;
    }
    closedir(d);
    if (rc != 0)
        return -1;
    return unlinkat(parent, name, AT_REMOVEDIR);
}

/* Removes the images folder of the box folder dir, links in it removed,
 * never followed: 0, or -1. */
int remove_images_dir(const std::string &dir)
{
    int fd = open(box_path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        log_error("open %s failed: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    int rc = remove_entry(fd, k_images_dir, 0);
    if (rc != 0)
        log_error("cannot remove %s/%s: %s\n", dir.c_str(), k_images_dir, strerror(errno));
    close(fd);
    return rc;
}

/* An empty images folder in the box folder dir: 0, or -1. */
int fresh_images_dir(const std::string &dir)
{
    if (remove_images_dir(dir) != 0)
        return -1;
    int fd = open(box_path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        log_error("open %s failed: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    int rc = 0;
    if (mkdirat(fd, k_images_dir, 0755) != 0) {
        log_error("cannot make %s/%s: %s\n", dir.c_str(), k_images_dir, strerror(errno));
        rc = -1;
    }
    close(fd);
    return rc;
}

bool is_regular_file(const std::string &host)
{
    struct stat st;
    return lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_dir(const std::string &host)
{
    struct stat st;
    return lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The version an image name gives for its checksum rule: the number after
 * its first 'v' ("v%d.zip"), else 120. */
int image_check_version(const char *name)
{
    const char *v = strchr(name, 'v');
    if (!v)
        return TQ58_UNCHECKED_BELOW;
    // read as "v%d" would read it, but a number out of range reads as none
    char *end = nullptr;
    errno = 0;
    const long n = strtol(v + 1, &end, 10);
    if (end == v + 1 || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return TQ58_UNCHECKED_BELOW;
    return static_cast<int>(n);
}

/* ---- capture thread ---- */

/* Hands the complete lines of what was read to the handler. */
void feed_kernel_lines(std::string &pending, const char *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        pending += data[i];
        if (data[i] == '\n' || pending.size() >= k_kmsg_line_len) {
            tq58_kernel_handler(pending.c_str());
            pending.clear();
        }
    }
}

void *kernel_log_thread(void *)
{
    prctl(PR_SET_NAME, "kernel_log_thread");
    log_debug("start kernel log thread!\n");
    // not blocking: the kernel's stream answers "nothing now" instead of
    // holding the thread, so a stop is seen within its wait
    int fd = open(box_path(KMSG_DEV).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        std::string pending;
        char buf[1024];
        std::unique_lock<std::mutex> lock(g_klog_lock);
        while (g_kernel_log_stop.load() == 0) {
            const uint64_t ticket = g_klog_requested;
            lock.unlock();
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0)
                    feed_kernel_lines(pending, buf, static_cast<size_t>(n));
                else if (n < 0 && errno == EINTR)
                    continue;
                else
                    break;
            }
            lock.lock();
            g_klog_served = ticket;
            g_klog_cv.notify_all();
            g_klog_cv.wait_for(lock, k_kmsg_idle, [] {
                return g_kernel_log_stop.load() != 0 || g_klog_requested != g_klog_served;
            });
        }
        lock.unlock();
        if (!pending.empty())
            tq58_kernel_handler(pending.c_str());
        close(fd);
    }
    {
        std::lock_guard<std::mutex> lock(g_klog_lock);
        g_klog_alive = false;
        g_klog_cv.notify_all();
    }
    log_debug("end kernel log thread!\n");
    return nullptr;
}

} // namespace

/* ---- kernel-log capture ------------------------------------------------ */

int get_ntfs_flag(void)
{
    return g_ntfs_flag.load();
}

void tq58_kernel_handler(const char *line)
{
    if (!line)
        return;
    write_kmsg_log(line);
    if (strstr(line, "ntfs")) {
        log_debug("%s\n", line);
        g_ntfs_flag.store(1);
    }
}

int start_kernel_log_thread(void)
{
    std::lock_guard<std::mutex> guard(g_klog_thread_lock);
    if (g_klog_started)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_klog_lock);
        g_kernel_log_stop.store(0);
        g_klog_alive = true;
    }
    int err = pthread_create(&g_klog_thread, nullptr, kernel_log_thread, nullptr);
    if (err != 0) {
        std::lock_guard<std::mutex> lock(g_klog_lock);
        g_klog_alive = false;
        log_error("start kernel log thread failed: %d\n", err);
        return err;
    }
    g_klog_started = true;
    return 0;
}

void stop_kernel_log_thread(void)
{
    std::lock_guard<std::mutex> guard(g_klog_thread_lock);
    if (!g_klog_started)
        return;
    {
        std::lock_guard<std::mutex> lock(g_klog_lock);
        g_kernel_log_stop.store(1);
        g_klog_cv.notify_all();
    }
    pthread_join(g_klog_thread, nullptr);
    g_klog_started = false;
}

bool kernel_log_catch_up(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_klog_lock);
    if (!g_klog_alive)
        return false;
    const uint64_t ticket = ++g_klog_requested;
    g_klog_cv.notify_all();
    return g_klog_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [ticket] {
        return !g_klog_alive || g_klog_served >= ticket;
    }) && g_klog_alive;
}

/* ---- USB update ------------------------------------------------------------ */

int tq58_udisk_update(void)
{
    show(" SCAN");
    std::vector<mount_entry> table;
    if (!read_mount_table(table)) {
        log_error("Error opening /proc/mounts\n");
        return -1;
    }
    bool disk = false;
    std::string folder;
    char image[UPDATE_IMAGE_NAME_LEN] = {0};
    for (const auto &e : table) {
        if (e.device.find("/dev/sd") == std::string::npos)
            continue;
        disk = true;
        log_info("scan dir: %s has update file?\n", e.mount_point.c_str());
        int rc = get_update_image(e.mount_point.c_str(), TQ58_MODEL_WORD, image, FILE_TYPE_ZIP);
        if (rc == 1 || rc == 2) {
            folder = e.mount_point;
            log_info("find new update file: %s, dir: %s\n", image, folder.c_str());
        }
    }
    if (!disk)
        return -1;
    if (folder.empty()) {
        log_error("Can not find image\n");
        return -2;
    }
    log_info("get firmware image:%s\n", image);

    if (fresh_images_dir(folder) != 0)
        return -3;
    const std::string images = folder + "/" + k_images_dir;
    const std::string images_host = box_path(images);
    const std::string zip_host = box_path(folder + "/" + image);
    log_info("zip_path:%s, update_file_dir:%s\n", (folder + "/" + image).c_str(), images.c_str());
    int unzip_status = -1;
    const int unzipped = unzip_image(zip_host.c_str(), images_host.c_str(), &unzip_status);
    // the script is handed plain files and folders only: a link in the
    // tree would let it reach what lies outside
    if (check_update_tree_plain(images_host.c_str()) != 0) {
        log_error("the update image holds more than files and folders\n");
        remove_images_dir(folder);
        return -3;
    }
    if (unzipped != 0 || unzip_status < 0 || unzip_status > 1) {
        log_error("unzip_image fail\n");
        return -3;
    }
    run_argv({"sync"});
    show("UPDATIN");

    const int version = image_check_version(image);
    log_info("will update version: %d\n", version);
    if (is_regular_file(images_host + "/" UPDATE_MD5_LIST)) {
        if (check_update_file_md5(images_host.c_str()) != 0) {
            log_error("check_update_file_md5 fail\n");
            return -3;
        }
    } else if (version >= TQ58_UNCHECKED_BELOW) {
        log_error("check_update_file_md5 fail\n");
        return -3;
    }

    if (main_update_recovery(images_host.c_str()) < 1) {
        log_debug("main update recovery fail\n");
        return -3;
    }
    log_debug("main update recovery ok\n");
    if (strstr(image, "_v1.") || strstr(image, "_v2."))
        remove_box_file(TQ58_SONG_DB);
    run_argv({"reboot", "-f"});
    return 0;
}

/* ---- log export ---------------------------------------------------------------- */

std::string export_log_folder_name(const struct tm &t)
{
    char name[96];
    snprintf(name, sizeof name, TQ58_MODEL_WORD "_LOG_%d%d%d_%d%d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min);
    return name;
}

int unmount_udisk_if_exist(void)
{
    std::vector<mount_entry> table;
    if (!read_mount_table(table)) {
        fprintf(stderr, "Error opening /proc/mounts: %s\n", strerror(errno));
        return -1;
    }
    for (const auto &e : table) {
        if (e.device.find("/dev/sd") == std::string::npos)
            continue;
        log_info("find %s is mounted on %s\n", e.device.c_str(), e.mount_point.c_str());
        if (!run_argv_ok(run_argv({"umount", box_path(e.mount_point)}))) {
            log_error("umount %s failed: its mount point stays\n", e.mount_point.c_str());
            continue;
        }
        // only an empty folder goes: what a disk left there is never deleted
        if (rmdir(box_path(e.mount_point).c_str()) != 0 && errno != ENOENT)
            log_info("mount point %s kept: %s\n", e.mount_point.c_str(), strerror(errno));
    }
    return 0;
}

int check_udisk_partion(void)
{
    unmount_udisk_if_exist();
    char dev[UDISK_DEV_NAME_LEN] = {0};
    const int kind = find_udisk_dev(dev);
    if (kind <= 0) {
        log_error("NOT DISK\n");
        return -1;
    }
    const std::string mnt = box_path(TQ58_EXPORT_MOUNT);
    mkdir(mnt.c_str(), 0755);
    // the flag speaks for this disk only: the lines that came before are
    // read first (they tell of an earlier disk), then it is cleared for
    // this mount
    kernel_log_catch_up(2000);
    g_ntfs_flag.store(0);
    run_argv({"mount", "-o", k_mount_options, box_path(dev), mnt});
    log_info("mount %s %s\n", dev, TQ58_EXPORT_MOUNT);
    std::this_thread::sleep_for(1s);
    // what the kernel said about the mount is read before the flag is
    kernel_log_catch_up(2000);
    if (g_ntfs_flag.load() == 1) {
        log_info("ntfs\n");
        run_argv({"umount", mnt});
        run_argv({"ntfs-3g", "-o", k_mount_options, box_path(dev), mnt});
        log_info("ntfs-3g %s %s\n", dev, TQ58_EXPORT_MOUNT);
    } else {
        log_error("not ntfs\n");
    }
    return kind;
}

int export_log_to_udisk(void)
{
    const int kind = check_udisk_partion();
    if (kind <= 0)
        return kind;
    const std::string copy = TQ58_EXPORT_MOUNT "/log";
    const std::string copy_host = box_path(copy);
    // a link of that name on the disk would lead the copy elsewhere
    struct stat st;
    if (lstat(copy_host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        unlink(copy_host.c_str());
    run_argv({"cp", "-rf", box_path(TQ58_LOG_DIR), box_path(TQ58_EXPORT_MOUNT "/")});
    if (!is_real_dir(copy_host)) {
        log_error("the log copy is missing on the disk\n");
        return -2;
    }
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    const std::string target = std::string(TQ58_EXPORT_MOUNT "/") + export_log_folder_name(t);
    const std::string target_host = box_path(target);
    log_info("export the log folder as %s\n", target.c_str());
    if (rename(copy_host.c_str(), target_host.c_str()) != 0) {
        // an export of the same minute: the copy goes inside it, as "log"
        if (!is_real_dir(target_host) ||
            rename(copy_host.c_str(), (target_host + "/log").c_str()) != 0)
            log_error("cannot name the log copy %s: %s\n", target.c_str(), strerror(errno));
    }
    std::this_thread::sleep_for(1s);
    run_argv({"umount", box_path(TQ58_EXPORT_MOUNT)});
    return kind;
}

/* ---- online update ------------------------------------------------------------- */

namespace {

/* A result text: the script's files go. */
int ota_result(char *text, int size, const char *value)
{
    remove_box_file(TQ58_NETWORK_TYPE_FILE);
    remove_box_file(TQ58_OTA_UPGRADE_FILE);
    set_text(text, size, value);
    return 0;
}

} // namespace

int tq58_ota_check(char *text, int size)
{
    set_text(text, size, "");
    {
        std::lock_guard<std::mutex> lock(g_ota_lock);
        g_ota_offered = false;
    }
    const int net = get_net_state();
    write_box_file(TQ58_NETWORK_TYPE_FILE, net == TQ58_NET_ETH ? "0\n" : "1\n");
    if (net == TQ58_NET_NONE)
        return ota_result(text, size, "NO NET");
    ota_server_info_t info;
    memset(&info, 0, sizeof info);
    int installed = 0;
    const int rc = get_ota_server_info_detail(&info, &installed);
    if (rc == OTA_SERVER_NO_IDENTITY || rc == OTA_SERVER_NO_LIST)
        return ota_result(text, size, "NETFAIL");
    if (rc != OTA_SERVER_FOUND || info.new_version <= installed) {
        log_info("no newer firmware than %d\n", installed);
        return ota_result(text, size, " NONE");
    }
    log_info("the update server offers %d over %d\n", info.new_version, installed);
    write_box_file(TQ58_OTA_UPGRADE_FILE, "");
    std::lock_guard<std::mutex> lock(g_ota_lock);
    g_ota_offer = info;
    g_ota_offered = true;
    return 1;
}

int tq58_ota_run(int yes, char *text, int size)
{
    set_text(text, size, "");
    if (!yes)
        return 0;
    std::string url;
    {
        std::lock_guard<std::mutex> lock(g_ota_lock);
        if (g_ota_offered)
            url = g_ota_offer.patch_url;
    }
    if (url.empty() || !write_box_file(TQ58_OTA_URL_FILE, url + "\n")) {
        ota_result(text, size, "FAIL  2");
        return 1;
    }
    show("UPDATIN");
    int status = -1;
    const int rc = run_update_script(TQ58_OTA_SCRIPT, url.c_str(), {MAIN_OS_OK_TEXT, RECOVERY_OK_TEXT},
                                     &status);
    if (rc == 1) {
        log_info("online update ok\n");
        ota_result(nullptr, 0, "");
        run_argv({"reboot", "-f"});
        return 0;
    }
    if (rc < 0 || !run_argv_ok(status)) {
        log_error("online update failed\n");
        ota_result(text, size, "FAIL  2");
        return 1;
    }
    log_info("the update script ended without a result\n");
    return 0;
}
