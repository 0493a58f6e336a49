/*
 * maint_util.cc - the panel daemon's maintenance services: kernel-message
 * log with rotation, kmsg readers, the process lock file, update folder
 * digests and unpacking, disk lookups and small helpers.
 *
 * md5sum, unzip, cp and rm are started with argument vectors (util's
 * runner), never through a shell line: the names they get come from a disk
 * that anyone could have written.
 */
#include "maint_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "mount_table.h"
#include "util.h"


namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

/* ---- kernel-message log state ---- */

std::mutex g_kmsg_lock;
// Null while the log is closed; rotation and writing then do nothing and still report 0.
FILE *g_kmsg_log = nullptr; /* under g_kmsg_lock */

/* ---- process lock state ---- */

std::mutex g_process_lock_guard;
// -1 while no lock file is open. The lock lives as long as the open file does, so the descriptor
// must be kept here between locking and unlocking.
int g_process_lock_fd = -1; /* under g_process_lock_guard */

// Read in both directions: code_table_value(4) gives 6 and code_table_index(160) gives 8. The
// codes are all different, so the way back is unambiguous.
const int k_code_table[CODE_TABLE_LEN] = {255, 0,   2,   4,   6,   1,   3,   5,   160, 161, 162,
                                          163, 164, 165, 166, 167, 168, 169, 240, 8,   9,   10};

/* Opens the log for appending; reports a failure on standard error. */
bool open_kmsg_log_locked()
{
    // "a" puts each write at the end of the file; "e" closes the descriptor in programs started
    // later, such as the cp and rm of the rotation.
    g_kmsg_log = fopen(box_path(KMSG_LOG_FILE).c_str(), "ae");
    if (!g_kmsg_log) {
        fprintf(stderr, "log file open failed\n");
        return false;
    }
    return true;
}

/* The rotation check while the log is open: 0, or -1 when the size cannot
 * be read. */
int rotate_kmsg_log_locked()
{
    if (!g_kmsg_log)
        return 0;
    std::string log = box_path(KMSG_LOG_FILE);
    struct stat st;
    if (stat(log.c_str(), &st) != 0) {
        printf("get file size failed!\n");
        return -1;
    }
    // A log of exactly KMSG_LOG_MAX_SIZE bytes stays; one byte more starts the rotation.
    if (st.st_size <= KMSG_LOG_MAX_SIZE)
        return 0;
    std::string old = box_path(KMSG_OLD_LOG_FILE);
    run_argv({"cp", "-r", "--", log, old});
    run_argv({"rm", "--", log});
    // The open stream still belongs to the file whose name rm took away. Without closing and
    // reopening, later messages would go into that nameless file instead of a new log.
    fclose(g_kmsg_log);
    g_kmsg_log = nullptr;
    open_kmsg_log_locked();
    return 0;
}

/* An argument that could pass for an option is made a plain path. */
std::string as_path_arg(const char *path)
{
    std::string p = path;
    // "-a.zip" becomes "./-a.zip", which names the same file.
    if (!p.empty() && p[0] == '-')
        p = "./" + p;
    return p;
}

/* The MD5 digest of a file by md5sum: 0, or -1. */
int get_md5_from_command(const std::string &path, std::string &digest)
{
    digest.clear();
    int status = run_argv_read_lines(
        {"md5sum", "--", path}, 512,
        [](const char *line, void *arg) -> int {
            // 32 digits and the terminating zero; the width in the format keeps sscanf inside the
            // array.
            char d[33] = {0};
            if (sscanf(line, "%32s", d) == 1)
                *static_cast<std::string *>(arg) = d;
            return 1;
        },
        &digest);
    // -1 is the runner's own failure; any other value is a wait status and has to be taken apart
    // with the W macros.
    if (status == -1) {
        log_error("Unable to run md5sum command");
        return -1;
    }
    // The length test also turns missing or short output into a failure, even when md5sum exits
    // with 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || digest.size() != 32)
        return -1;
    return 0;
}

/* A name of the list stays inside the folder: not absolute, no "..". */
bool safe_relative_name(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t pos = 0;
    // Each part between slashes is looked at alone: "a/../b" is refused, "a..b" passes. The last
    // part sets pos to size + 1, which ends the loop.
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(pos, end - pos, "..") == 0 && end - pos == 2)
            return false;
        pos = end + 1;
    }
    return true;
}

// Each line holds a digest and a name, and the name ends at the first white space. The first line
// that fails ends the check with -1, a blank line included; a list with no lines gives 0.
int check_update_file_md5_list(FILE *list, const char *folder)
{
    char line[512];
    while (fgets(line, sizeof line, list)) {
        char digest[33] = {0};
        std::vector<char> name(sizeof line, '\0');
        if (sscanf(line, "%32s %511s", digest, name.data()) != 2) {
            log_error("Error parsing line: %s", line);
            return -1;
        }
        // The name is judged before it is joined to the folder, so a refused one is neither looked
        // up nor given to md5sum.
        if (!safe_relative_name(name.data())) {
            log_error("Refused path in md5 list: %s", name.data());
            return -1;
        }
        std::string path = std::string(folder) + "/" + name.data();
        if (access(path.c_str(), F_OK) != 0) {
            log_error("File not found: %s", path.c_str());
            return -1;
        }
        std::string actual;
        if (get_md5_from_command(path, actual) != 0) {
            log_error("Error calculating MD5 for file_path: %s", path.c_str());
            return -1;
        }
        // The comparison is exact, and md5sum prints small letters, so the list must hold its
        // digests in small letters too.
        if (actual != digest) {
            log_warn("MD5 mismatch for file_path: %s", path.c_str());
            return -1;
        }
        log_info("MD5 matched for file_path: %s", path.c_str());
    }
    return 0;
}

/* Six pairs of hexadecimal digits joined by ":". */
bool is_bt_address(const std::string &a)
{
    // Six pairs and five colons: 6 * 2 + 5 = 17.
    if (a.size() != 17)
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        // The colons belong at offsets 2, 5, 8, 11 and 14, which are those with remainder 2.
        // bt_disconnect_peer puts the address into a shell line without quotes and relies on
        // nothing but digits and colons getting through here.
        if (i % 3 == 2) {
            if (a[i] != ':')
                return false;
        } else if (!isxdigit(static_cast<unsigned char>(a[i]))) {
            return false;
        }
    }
    return true;
}

/* The first line a shell command prints (line end removed, at most
 * max_line - 1 characters): 1, 0 when it printed nothing, -1 when it cannot
 * be started. */
int first_output_line(const std::string &cmd, std::string &line, size_t max_line)
{
    line.clear();
    // Kept apart from the text, so that an empty first line still counts as output.
    bool got = false;
    struct first {
        std::string *line;
        bool *got;
    } f{&line, &got};
    int status = popen_read_lines(
        cmd.c_str(), max_line,
        [](const char *l, void *arg) -> int {
            auto *ff = static_cast<first *>(arg);
            *ff->line = l;
            *ff->got = true;
            return 1;
        },
        &f);
    if (status == -1)
        return -1;
    return got ? 1 : 0;
}

} // namespace

/* ---- kernel-message log ------------------------------------------------- */

int open_kmsg_log(void)
{
    std::lock_guard<std::mutex> lock(g_kmsg_lock);
    // An open log is kept, so a repeated call neither leaks the stream nor opens a second one.
    if (g_kmsg_log)
        return 0;
    return open_kmsg_log_locked() ? 0 : -1;
}

void close_kmsg_log(void)
{
    std::lock_guard<std::mutex> lock(g_kmsg_lock);
    if (g_kmsg_log) {
        fclose(g_kmsg_log);
        g_kmsg_log = nullptr;
    }
}

// Does the same check as each write_kmsg_log call, without writing; -1 means the log is open but
// its size could not be read.
int check_kmsg_log_size(void)
{
    std::lock_guard<std::mutex> lock(g_kmsg_lock);
    return rotate_kmsg_log_locked();
}

int write_kmsg_log(const char *text)
{
    std::lock_guard<std::mutex> lock(g_kmsg_lock);
    // The check runs before the write, so the text that follows a rotation lands in the new log.
    // Its result is not used: the text is written even when the size cannot be read.
    rotate_kmsg_log_locked();
    if (g_kmsg_log && text) {
        fputs(text, g_kmsg_log);
        // The rotation asks the file system for the size, which does not count text still waiting
        // in the stream's buffer.
        fflush(g_kmsg_log);
    }
    return 0;
}

/* ---- kernel message stream ---------------------------------------------- */

int wait_kmsg_text(const char *text, int seconds)
{
    if (!text || seconds <= 0)
        return 0;
    file_ptr fp(fopen(box_path(KMSG_DEV).c_str(), "re"));
    if (!fp)
        return 0;
    char line[256];
    int waited = 0;
    for (;;) {
        if (fgets(line, sizeof line, fp.get())) {
            if (strstr(line, text)) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return 1;
            }
            continue;
        }
        // The end-of-file or error mark stays on the stream; clearing it lets the next fgets try a
        // real read again.
        clearerr(fp.get());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Only rounds without a line count. With seconds = 3 and nothing arriving, the loop sleeps
        // three times and returns 0; lines that do arrive do not use up the time.
        if (++waited >= seconds)
            return 0;
    }
}

// One pass with no waiting of its own: the first fgets that fails ends the search, whereas
// wait_kmsg_text would try again.
int find_kmsg_text(const char *text)
{
    if (!text)
        return 0;
    file_ptr fp(fopen(box_path(KMSG_DEV).c_str(), "re"));
    if (!fp)
        return 0;
    char line[256];
    while (fgets(line, sizeof line, fp.get()))
        if (strstr(line, text))
            return 1;
    return 0;
}

/* ---- process lock ---------------------------------------------------------- */

int process_lock_file(int fd)
{
    // Blocks until every other holder has let go of the file.
    int rc = flock(fd, LOCK_EX);
    if (rc == 0)
        log_info("flock lock success!");
    else
        log_error("flock lock failed!");
    return rc;
}

int process_unlock_file(int fd)
{
    int rc = flock(fd, LOCK_UN);
    if (rc == 0)
        log_info("flock unlock success!");
    else
        log_error("flock unlock failed!");
    return rc;
}

namespace {

/* Opens the lock file into g_process_lock_fd, closing (and so releasing)
 * one this process held before. */
bool open_process_lock_locked()
{
    // This must come before the new open: flock treats two separate opens of one file as rivals
    // even within a process, so process_lock_segment would otherwise wait for its own earlier
    // lock.
    if (g_process_lock_fd >= 0)
        close(g_process_lock_fd);
    std::string path = box_path(PROCESS_LOCK_FILE);
    // O_CLOEXEC keeps started programs from inheriting the descriptor and, with it, holding the
    // lock on. The file's content carries nothing, so emptying it loses nothing.
    g_process_lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (g_process_lock_fd < 0) {
        log_error("open %s failed!", PROCESS_LOCK_FILE);
        return false;
    }
    return true;
}

} // namespace

int process_lock_segment(void)
{
    // The guard is held while flock waits, so other threads' calls to the three segment functions
    // wait as well.
    std::lock_guard<std::mutex> lock(g_process_lock_guard);
    if (!open_process_lock_locked())
        return -1;
    return process_lock_file(g_process_lock_fd) == 0 ? 0 : -1;
}

// Like process_lock_segment, but returns -1 at once when another holder has the file. Opening
// already gave up a lock held before, so after a failure this process holds none.
int process_try_lock_segment(void)
{
    std::lock_guard<std::mutex> lock(g_process_lock_guard);
    if (!open_process_lock_locked())
        return -1;
    if (flock(g_process_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        log_error("flock lock failed!");
        close(g_process_lock_fd);
        g_process_lock_fd = -1;
        return -1;
    }
    log_info("flock lock success!");
    return 0;
}

int process_unlock_segment(void)
{
    std::lock_guard<std::mutex> lock(g_process_lock_guard);
    if (g_process_lock_fd < 0)
        return -1;
    // LOCK_UN frees the lock even if a forked child still has a copy of the descriptor; close
    // alone would free it only with the last copy.
    int rc = process_unlock_file(g_process_lock_fd);
    close(g_process_lock_fd);
    g_process_lock_fd = -1;
    return rc;
}

/* ---- update folders -------------------------------------------------------- */

int check_update_file_md5(const char *folder)
{
    if (!folder)
        return -1;
    std::string list_path = std::string(folder) + "/" UPDATE_MD5_LIST;
    file_ptr list(fopen(list_path.c_str(), "re"));
    if (!list) {
        perror("Unable to open md5_file.txt");
        log_error("check update dir md5 fail");
        return -1;
    }
    // The list is read from inside the folder it describes, and its names are relative to that
    // folder.
    int rc = check_update_file_md5_list(list.get(), folder);
    list.reset();
    if (rc != 0) {
        log_error("check update dir md5 fail");
        return -1;
    }
    log_notice("check update dir md5 success");
    return 0;
}

namespace {

/* A tree of an update deeper than this is refused. */
constexpr int k_update_tree_depth = 64;

// Serves only the log text; check_tree_plain asks for entries that are neither folders nor regular
// files.
const char *entry_kind(mode_t mode)
{
    if (S_ISLNK(mode))
        return "link";
    if (S_ISFIFO(mode))
        return "fifo";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device";
    if (S_ISSOCK(mode))
        return "socket";
    return "special file";
}

/* The folder dir (an open descriptor, taken over) at path: 0 when all it
 * holds is plain. */
int check_tree_plain(int dir, const std::string &path, int depth)
{
    DIR *d = fdopendir(dir);
    if (!d) {
        // fdopendir takes the descriptor over only on success, when closedir closes it; after a
        // failure it is still ours to close.
        close(dir);
        log_error("cannot read %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    int rc = 0;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be 0 before each call.
    errno = 0;
    while (rc == 0) {
        const dirent *e = readdir(d);
        if (!e) {
            if (errno != 0) {
                log_error("cannot read %s: %s\n", path.c_str(), strerror(errno));
                rc = -1;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        const std::string name = path + "/" + e->d_name;
        struct stat st;
        // The entry itself is examined, so a link to a regular file is seen as a link and refused.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            log_error("cannot read %s: %s\n", name.c_str(), strerror(errno));
            rc = -1;
        } else if (S_ISDIR(st.st_mode)) {
            int sub = -1;
            // The top folder has depth 0, so folders down to depth 63 are entered and one at 64 is
            // refused. Each level keeps a folder open during the recursion, so this bounds
            // descriptors as well as stack.
            if (depth + 1 >= k_update_tree_depth)
                log_error("update tree deeper than %d levels at %s\n", k_update_tree_depth, name.c_str());
            else if ((sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
                log_error("cannot read %s: %s\n", name.c_str(), strerror(errno));
            // sub is still -1 when the depth was refused or the open failed, so one test covers
            // both. Otherwise the call takes the descriptor over and closes it.
            rc = sub < 0 ? -1 : check_tree_plain(sub, name, depth + 1);
        } else if (!S_ISREG(st.st_mode)) {
            log_error("update tree holds a %s: %s\n", entry_kind(st.st_mode), name.c_str());
            rc = -1;
        }
        // The calls made for this entry may have left errno set, which the next readdir would seem
        // to have caused.
        errno = 0;
    }
    closedir(d);
    return rc;
}

} // namespace

int check_update_tree_plain(const char *folder)
{
    if (!folder)
        return -1;
    // With O_NOFOLLOW a folder that is itself a link is refused too. The descriptor then belongs
    // to check_tree_plain.
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        log_error("cannot read %s: %s\n", folder, strerror(errno));
        return -1;
    }
    return check_tree_plain(dir, folder, 0);
}

// 0 means only that unzip was started; whether it unpacked everything is told by *unzip_status,
// its exit code, which stays -1 when unzip did not exit normally.
int unzip_image(const char *archive, const char *folder, int *unzip_status)
{
    if (unzip_status)
        *unzip_status = -1;
    if (!archive || !folder)
        return -1;
    int status = run_argv_read_lines(
        {"unzip", as_path_arg(archive), "-d", as_path_arg(folder)}, 1024,
        [](const char *line, void *) -> int {
            // The line goes in as an argument, so a "%" in a file name is not taken as a format.
            log_info("%s", line);
            return 0;
        },
        nullptr);
    if (status == -1) {
        log_error("unzip cannot be started: %s", strerror(errno));
        return -1;
    }
    if (unzip_status && WIFEXITED(status))
        *unzip_status = WEXITSTATUS(status);
    return 0;
}

/* ---- disks ------------------------------------------------------------------ */

int find_udisk_dev(char *dest)
{
    int result = 0;
    // The loop does not stop at a hit, so the last disk wins: with sda1 and an unpartitioned sdc,
    // dest ends as "/dev/sdc" and the result is 2. With no disk the result is 0 and dest is left
    // as it was.
    for (char c = 'a'; c <= 'y'; c++) {
        std::string disk = std::string("/dev/sd") + c;
        if (access(box_path(disk).c_str(), F_OK) != 0)
            continue;
        std::string part = disk + "1";
        bool has_partition = access(box_path(part).c_str(), F_OK) == 0;
        result = has_partition ? 1 : 2;
        // dest must have room for UDISK_DEV_NAME_LEN bytes. It gets the plain device name;
        // box_path serves only the lookups.
        if (dest)
            snprintf(dest, UDISK_DEV_NAME_LEN, "%s", (has_partition ? part : disk).c_str());
    }
    return result;
}

// Returns 0 also when no /dev/sd partition is mounted, and dest is then untouched, so the caller
// has to preset it to notice.
int get_max_free_space_partition(char *dest, size_t size)
{
    std::vector<mount_entry> table;
    if (!read_mount_table(table)) {
        log_error("Error opening /proc/mounts: %s", strerror(errno));
        return -1;
    }
    bool found = false;
    uint64_t best = 0;
    for (const auto &e : table) {
        if (e.device.find("/dev/sd") == std::string::npos)
            continue;
        log_debug("found mount partition: %s", e.mount_point.c_str());
        struct statvfs st;
        if (statvfs(box_path(e.mount_point).c_str(), &st) != 0) {
            log_error("Failed to get filesystem stats for %s, error: %s", e.mount_point.c_str(),
                      strerror(errno));
            continue;
        }
        // f_bavail counts in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
        // f_bsize stands in when f_frsize is 0.
        uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * unit;
        // found lets a completely full first partition be chosen over none; on a tie the earlier
        // entry stays.
        if (!found || free_bytes > best) {
            found = true;
            best = free_bytes;
            if (dest && size > 0) {
                memset(dest, 0, size);
                snprintf(dest, size, "%s", e.mount_point.c_str());
            }
        }
    }
    return 0;
}

/* ---- small operations -------------------------------------------------------- */

int system_write_file(const char *path, int value)
{
    if (!path)
        return -1;
    // Without O_CREAT the file must already exist.
    int fd = open(box_path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_error("Failed to open file: %s", path);
        return -1;
    }
    log_info("system write file %s value: %d", path, value);
    // All four bytes are written whatever the value: 5 goes out as "5" and three zero bytes. Three
    // characters are the most that fit before the final zero.
    char buf[4] = {0};
    snprintf(buf, sizeof buf, "%d", value);
    ssize_t n = write(fd, buf, sizeof buf);
    close(fd);
    return n == static_cast<ssize_t>(sizeof buf) ? 0 : -1;
}

void print_free_memory(void)
{
    popen_read_lines(
        "free | head -2", 256,
        [](const char *line, void *) -> int {
            printf("%s\n", line);
            return 0;
        },
        nullptr);
    // Pushes the lines out at once, even when standard output is a pipe or file and thus fully
    // buffered.
    fflush(stdout);
}

void bt_disconnect_peer(void)
{
    std::string cmd = "awk '{print $3}' " + shell_quote(box_path(BT_ADDR_FILE));
    std::string addr;
    // Room for the 17 characters of an address and the final zero.
    int got = first_output_line(cmd, addr, 18);
    if (got < 0) {
        perror("Failed to run command");
        return;
    }
    if (got == 0 || !is_bt_address(addr)) {
        printf("Failed to retrieve MAC address from the state file.\n");
        return;
    }
    // printf rather than "echo -e": the same two lines under every sh.
    std::string disconnect = "printf 'disconnect %s\\n\\n' " + addr + " | bluetoothctl";
    if (popen_system_cmd(disconnect.c_str()) == -1)
        perror("Failed to run command");
}

int get_avahi_state(char **state)
{
    if (!state)
        return -1;
    std::string line;
    if (first_output_line("ps | grep avahi | awk '{print $5}' | head -n 1", line, 256) == 1) {
        // first_output_line removed the line end, so it is put back here. The text in *state comes
        // from strdup and is the caller's to free.
        line += '\n';
        *state = strdup(line.c_str());
    }
    return -1;
}

int code_table_value(int index)
{
    // -1 is not among the codes, so it can only mean an index out of range.
    if (index < 0 || index >= CODE_TABLE_LEN)
        return -1;
    return k_code_table[index];
}

// The inverse of code_table_value: 255 gives 0, and a code that is not in the table gives -1.
int code_table_index(int code)
{
    for (int i = 0; i < CODE_TABLE_LEN; i++)
        if (k_code_table[i] == code)
            return i;
    return -1;
}
