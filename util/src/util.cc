/*
 * util.cc - shared system services of both daemons: the log set-up, owned
 * memory, file kinds and classes, small text helpers, clock arithmetic, the
 * shell runners, the one-shot thread and readers of system state (input
 * devices, page cache, System V queues, the open-state file, processes,
 * firmware version, model).
 */
#include "util.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "box.h"

// Null until log_init has succeeded, and again after log_fini.
zlog_category_t *g_log_cat = nullptr;

/* ---- logging ---------------------------------------------------------- */

int log_init(const char *conf_path)
{
    std::string path = box_path(conf_path ? conf_path : TQ58_LOG_CONF);
    if (zlog_init(path.c_str()) != 0) {
        // The log is not up yet, so errors go to standard output; the flush gets them out even if
        // the process ends soon after.
        printf("Error: zlog_init\n");
        fflush(stdout);
        zlog_fini();
        return -1;
    }
    zlog_category_t *cat = zlog_get_category(TQ58_LOG_CATEGORY);
    if (!cat) {
        printf("Error: get cat fail\n");
        fflush(stdout);
        zlog_fini();
        return -1;
    }
    // Published last, so a failed start leaves no category behind that zlog_fini has freed.
    g_log_cat = cat;
    return 0;
}

void log_fini(void)
{
    // Cleared before zlog_fini, which frees the category the pointer refers to.
    g_log_cat = nullptr;
    zlog_fini();
}

/* ---- memory and texts -------------------------------------------------- */

void free_and_null(void **pp)
{
    if (!pp || !*pp)
        return;
    free(*pp);
    *pp = nullptr;
}

// *owned must be null or come from malloc, because it is given to realloc. src must not point into
// *owned, since realloc may move the block before the copy. A null or empty src empties the
// present buffer without freeing it, and a null *owned stays null.
void copy_str(char **owned, const char *src)
{
    if (!owned)
        return;
    if (!src || !*src) {
        if (*owned)
            (*owned)[0] = '\0';
        return;
    }
    size_t len = strlen(src);
    char *grown = static_cast<char *>(realloc(*owned, len + 1));
    if (!grown)
        return;  // the old text stays as it was
    memcpy(grown, src, len + 1);
    *owned = grown;
}

int str_to_int(const char *text)
{
    return (text && *text) ? atoi(text) : 0;
}

long str_to_long(const char *text)
{
    // Both forms read the same way on the box; kept apart for their callers.
    return (text && *text) ? atoi(text) : 0;
}

// strtoll stops at the first character that is no digit and holds a value out of range at the
// nearest limit.
int64_t str_to_int64(const char *text)
{
    return (text && *text) ? strtoll(text, nullptr, 10) : 0;
}

int max_int(int a, int b)
{
    return a > b ? a : b;
}

int min_int(int a, int b)
{
    return a < b ? a : b;
}

// Empty fields count: "a,,b" gives "a", "" and "b", and an empty text gives one empty field. With
// max_fields 2 the same text gives "a" and "", and the rest is dropped. The number of fields comes
// through count; the return value is 0 in every case.
int split_str_by_char(const char *text, char sep, char (*fields)[SPLIT_FIELD_LEN], int max_fields,
                      int *count)
{
    int n = 0;
    if (text && fields && max_fields > 0) {
        const char *p = text;
        for (;;) {
            const char *end = strchr(p, sep);
            size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
            if (n < max_fields) {
                // A long field is cut to SPLIT_FIELD_LEN - 1 characters, but p moves on by the
                // full length, so the next field starts in the right place.
                size_t keep = len < SPLIT_FIELD_LEN - 1 ? len : SPLIT_FIELD_LEN - 1;
                memcpy(fields[n], p, keep);
                fields[n][keep] = '\0';
                n++;
            }
            if (!end || n >= max_fields)
                break;
            p = end + 1;
        }
    }
    if (count)
        *count = n;
    return 0;
}

/* Copies src into dst replacing the character `what` by `with`, stopping
 * before an escape or character that would not fit with the terminator. */
static int escape_copy(char *dst, size_t dst_size, const char *src, char what, const char *with)
{
    if (!dst || dst_size == 0)
        return 0;
    size_t out = 0;
    size_t with_len = strlen(with);
    for (const char *p = src ? src : ""; *p; p++) {
        size_t need = (*p == what) ? with_len : 1;
        // The >= keeps a byte for the terminator. With the text a'b and quotes doubled, size 4
        // gives a'' and size 3 gives only a, never half an escape.
        if (out + need >= dst_size)
            break;
        if (*p == what) {
            memcpy(dst + out, with, with_len);
        } else {
            dst[out] = *p;
        }
        out += need;
    }
    dst[out] = '\0';
    return 0;
}

// Each slash becomes four characters, three backslashes and the slash, so "a/b" needs 7 bytes with
// the terminator. In the worst case dst needs four times the length of src plus one.
int escape_slash(char *dst, size_t dst_size, const char *src)
{
    return escape_copy(dst, dst_size, src, '/', "\\\\\\/");
}

// Doubles each single quote, the SQL way to write one inside a quoted literal; the caller adds the
// outer quotes. dst needs up to twice the length plus one, or the text is cut.
int escape_sql_quote(char *dst, size_t dst_size, const char *src)
{
    return escape_copy(dst, dst_size, src, '\'', "''");
}

static size_t utf8_sequence_len(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    // A continuation byte or an invalid lead counts as one byte, so the caller's loop still moves
    // forward.
    return 1;
}

// Works in two passes: the first escapes into work within size - 1 bytes, the second copies whole
// UTF-8 sequences, so that a cut does not leave part of a character at the end.
void json_escape_utf8_copy(const char *src, char *dst, size_t size)
{
    if (!src || !dst || size == 0)
        return;
    std::string work;
    work.reserve(size);
    for (const char *p = src; *p && work.size() < size - 1; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            // The escape is doubled: a quote becomes three backslashes and a quote, a backslash
            // becomes four. Undoing one level leaves an ordinary JSON escape for a second reader.
            const char *esc = (c == '"') ? "\\\\\\\"" : "\\\\\\\\";
            // An escape that does not fit is left out whole; characters after it may still be
            // added.
            if (work.size() + 4 <= size - 1)
                work += esc;
            continue;
        }
        // Backspace, tab, line feed, form feed and carriage return are dropped, not escaped.
        if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13)
            continue;
        work += static_cast<char>(c);
    }
    size_t out = 0;
    size_t i = 0;
    while (i < work.size()) {
        size_t len = utf8_sequence_len(static_cast<unsigned char>(work[i]));
        // With size 5 and two characters of three bytes, work holds 4 bytes. The first character
        // is copied; at i = 3 the next would need 6, so dst ends after 3 bytes.
        if (i + len > work.size() || out + len > size - 1)
            break;
        memcpy(dst + out, work.data() + i, len);
        out += len;
        i += len;
    }
    dst[out] = '\0';
}

/* ---- files ------------------------------------------------------------ */

static const char *const k_type_suffixes[] = {
    ".aac", ".aif", ".aiff", ".m4a", ".ape", ".flac", ".ogg", ".mp3", ".wav", ".wma", ".dsf", ".dff",
    ".dts", ".diff", ".cue", ".iso", ".m3u", ".m3u8", ".png", ".jpeg", ".jpg", ".bmp", ".zip",
};

// The result is the suffix's position in the table, 5 for "song.flac" and 22 for "a.zip", so
// inserting or moving an entry changes the numbers callers compare with. The match is at the end
// of the name and case counts.
int get_file_type(const char *name)
{
    if (!name)
        return FILE_TYPE_OTHER;
    size_t len = strlen(name);
    for (size_t i = 0; i < sizeof k_type_suffixes / sizeof k_type_suffixes[0]; i++) {
        size_t sl = strlen(k_type_suffixes[i]);
        if (len >= sl && strcmp(name + len - sl, k_type_suffixes[i]) == 0)
            return static_cast<int>(i);
    }
    return FILE_TYPE_OTHER;
}

// Looks for the suffix anywhere in the name and takes the first class that matches, in table
// order: "a.mp3.zip" is audio here, while get_file_type goes by the end and gives the number of
// ".zip".
int get_file_class(const char *name)
{
    struct class_texts {
        int cls;
        std::vector<const char *> texts;
    };
    static const class_texts k_classes[] = {
        {FILE_CLASS_AUDIO,
         {".aac", ".aif", ".aiff", ".m4a", ".ape", ".flac", ".ogg", ".mp3", ".wav", ".wma", ".dsf",
          ".dff", ".dts", ".diff"}},
        {FILE_CLASS_CUE, {".cue"}},
        {FILE_CLASS_DISC_IMAGE, {".iso"}},
        {FILE_CLASS_PLAYLIST, {".m3u", ".m3u8"}},
        {FILE_CLASS_PICTURE, {".png", ".jpeg", ".jpg", ".bmp"}},
        {FILE_CLASS_ARCHIVE, {".zip"}},
    };
    if (!name)
        return FILE_CLASS_OTHER;
    for (const auto &c : k_classes)
        for (const char *t : c.texts)
            if (strstr(name, t))
                return c.cls;
    return FILE_CLASS_OTHER;
}

time_t get_file_create_time(int fd)
{
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_error("error");
        return 0;
    }
    // st_ctime is the last change of the inode, so writing to the file or changing its mode or
    // owner moves it too.
    return st.st_ctime;
}

time_t get_path_create_time(const char *path)
{
    if (!path)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    time_t t = get_file_create_time(fd);
    close(fd);
    return t;
}

// Opens the folder to find out, so one that may not be read gives 0 as well.
int dir_exists(const char *path)
{
    if (!path)
        return 0;
    DIR *d = opendir(path);
    if (!d)
        return 0;
    closedir(d);
    return 1;
}

/* ---- clocks ------------------------------------------------------------ */

timespec timespec_add_ns(timespec t, int64_t ns)
{
    constexpr int64_t k_second = 1000000000;
    // Quotient and remainder have the sign of ns, so one correction is enough for a normal t. 5.2
    // s and -1500000000 ns: the remainder gives -300000000 and the seconds 4; the borrow then
    // makes it 3 s and 700000000 ns, which is 3.7 s.
    int64_t nsec = static_cast<int64_t>(t.tv_nsec) + ns % k_second;
    t.tv_sec += static_cast<time_t>(ns / k_second);
    if (nsec >= k_second) {
        t.tv_sec++;
        nsec -= k_second;
    } else if (nsec < 0) {
        t.tv_sec--;
        nsec += k_second;
    }
    t.tv_nsec = static_cast<long>(nsec);
    return t;
}

// Gives an absolute deadline; the wait that uses it must run on the same clock.
timespec clock_after_ms(clockid_t clock, long ms)
{
    timespec now{};
    clock_gettime(clock, &now);
    // Widened before the multiplication: where long has 32 bits, anything above 2147 ms would
    // overflow.
    return timespec_add_ns(now, static_cast<int64_t>(ms) * 1000000);
}

/* ---- commands and threads ---------------------------------------------- */

int run_system_cmd(const char *cmd)
{
    if (!cmd)
        return -1;
    // The result is the wait status of system, not the plain exit code.
    return system(cmd);
}

int popen_system_cmd(const char *cmd)
{
    if (!cmd)
        return -1;
    FILE *fp = popen(cmd, "r");
    if (!fp) {
        log_debug("popen %s error\n", cmd);
        return -1;
    }
    log_debug("popen %s ok\n", cmd);
    // The output is not read; pclose closes the pipe, waits for the command and gives its wait
    // status.
    return pclose(fp);
}

// Hands each line to fn without its line end; a non-zero return stops the reading. A longer line
// comes in pieces of max_line - 1 characters, one call each. The text is valid only during the
// call, so fn must copy what it keeps. Returns the wait status, or -1.
int popen_read_lines(const char *cmd, size_t max_line, int (*fn)(const char *line, void *arg),
                     void *arg)
{
    // With a size of 1 fgets has room for the terminator alone and could never read a character.
    if (!cmd || max_line < 2)
        return -1;
    FILE *fp = popen(cmd, "r");
    if (!fp)
        return -1;
    std::vector<char> line(max_line);
    while (fgets(line.data(), static_cast<int>(max_line), fp)) {
        size_t len = strlen(line.data());
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        if (fn && fn(line.data(), arg))
            break;
    }
    return pclose(fp);
}

// 1 when the text was seen, 0 when not, -1 when the command could not be started; its exit status
// is dropped.
int popen_find_text(const char *cmd, const char *text)
{
    if (!cmd || !text)
        return -1;
    FILE *fp = popen(cmd, "r");
    if (!fp) {
        printf("Failed to run %s\n", cmd);
        return -1;
    }
    char line[256];
    int found = 0;
    while (fgets(line, sizeof line, fp)) {
        if (strstr(line, text)) {
            found = 1;
            break;
        }
    }
    pclose(fp);
    return found;
}

// Runs cmd in a session of its own but still waits for the shell, so the caller blocks until that
// ends. Returns the exit code from 0 to 255, or -1 if the fork or the wait failed or a signal
// ended the shell.
int fork_execute_system_cmd(const char *cmd)
{
    if (!cmd)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        printf("fork failed\n");
        return -1;
    }
    if (pid == 0) {
        // No logging here: another thread may hold the log's lock across fork.
        if (setsid() < 0)
            _exit(1);
        for (int fd = 0; fd < 1024; fd++)
            close(fd);
        // The command runs apart from the caller's descriptors; its standard
        // streams go nowhere instead of to whatever it opens first.
        int null_fd = open("/dev/null", O_RDWR);
        // open gives the lowest free number, which is 0 after the loop above; 1 and 2 are then
        // made copies of it.
        if (null_fd == 0) {
            dup2(0, 1);
            dup2(0, 2);
        }
        // An ignored signal stays ignored across exec, so the defaults are restored for the
        // command.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled in the caller only interrupts the wait; giving up there would leave the
        // child unreaped.
        if (errno != EINTR)
            return -1;
    }
    if (WIFSIGNALED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {
// Lives on the heap because the thread may start after only_once_thread_start has returned; the
// thread deletes it, or the starter if no thread was created.
struct once_arg {
    void (*fn)(void);
};

void *only_once_thread(void *p)
{
    once_arg *a = static_cast<once_arg *>(p);
    log_info("only once thread start");
    // The kernel keeps 15 characters of a thread name, so tools show "only_once_threa".
    prctl(PR_SET_NAME, "only_once_thread");
    // Copied out first, since a is deleted before the call.
    void (*fn)(void) = a->fn;
    delete a;
    if (fn)
        fn();
    return nullptr;
}
}

// The thread is detached: nobody can join it or learn when fn has ended. A failure returns the
// error number of pthread_create, which does not set errno.
int only_once_thread_start(void (*fn)(void))
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    auto *a = new once_arg{fn};
    int err = pthread_create(&tid, &attr, only_once_thread, a);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete a;
        log_error("pthread_create only once thread failed");
        return err;
    }
    return 0;
}

/* ---- system state ------------------------------------------------------ */

/* The first line of a file, without its line end; false when unreadable. */
static bool read_first_line(const std::string &path, std::string &out, size_t max_len)
{
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp)
        return false;
    // One byte more than max_len for the terminator; a longer line is cut, and an empty file gives
    // false.
    std::vector<char> buf(max_len + 1, '\0');
    bool ok = fgets(buf.data(), static_cast<int>(buf.size()), fp) != nullptr;
    fclose(fp);
    if (!ok)
        return false;
    out = buf.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return true;
}

/* Event numbers may have gaps; no board has more input devices than this. */
static const int k_max_input_events = 32;

// Returns the lowest event number whose device name contains name, or -1. A missing number is
// logged and skipped, so a gap does not end the search.
int get_input_event(const char *name)
{
    if (!name)
        return -1;
    for (int n = 0; n < k_max_input_events; n++) {
        std::string node = box_path("/sys/class/input/event" + std::to_string(n));
        struct stat st;
        if (stat(node.c_str(), &st) != 0) {
            log_error("no get %s, until %s", name, node.c_str());
            continue;
        }
        std::string dev_name;
        // At most 19 characters of the device name are compared, so a longer name never matches.
        if (read_first_line(node + "/device/name", dev_name, 19) && dev_name.find(name) != std::string::npos)
            return n;
    }
    return -1;
}

void drop_caches(int mode)
{
    std::string path = box_path("/proc/sys/vm/drop_caches");
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error("Failed to open /proc/sys/vm/drop_caches");
        return;
    }
    // One digit is written, without a sign: -3 gives '3', and of 12 only the '1' is used. The
    // kernel takes 1 for the page cache, 2 for dentries and inodes and 3 for both.
    char digit = std::to_string(mode < 0 ? -mode : mode)[0];
    if (write(fd, &digit, 1) != 1)
        log_error("Failed to write to /proc/sys/vm/drop_caches");
    close(fd);
}

// Collects up to 20 ids first and runs the removals after the listing has ended. The result is the
// status of the last ipcrm, or 0 when there was no id.
int remove_sysv_msg_queues(void)
{
    std::vector<int> ids;
    popen_read_lines(
        "ipcs |grep 0x | awk '{print $2}'", 20,
        [](const char *line, void *arg) -> int {
            auto *v = static_cast<std::vector<int> *>(arg);
            char *end = nullptr;
            long id = strtol(line, &end, 10);
            // end equals line when no digits were read, so a line without a number adds nothing.
            if (end != line && v->size() < 20)
                v->push_back(static_cast<int>(id));
            return v->size() >= 20;
        },
        &ids);
    printf("msg queuq num=%d\n", static_cast<int>(ids.size()));
    int status = 0;
    for (int id : ids) {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "ipcrm -q %d", id);
        printf("cmd=%s\n", cmd);
        status = run_system_cmd(cmd);
    }
    return status;
}

int get_ui_status(void)
{
    std::string line;
    // A missing or empty file, or any number other than 1, counts as closed.
    bool open = read_first_line(box_path(UI_OPEN_FLAG_FILE), line, 31) && atoi(line.c_str()) == 1;
    log_debug("STATUS: %s", open ? "SYS OPEN" : "SYS CLOSE");
    return open ? 1 : 0;
}

int check_process_running(const char *name)
{
    if (!name || !*name)
        return 0;
    // The name is quoted because the command goes through a shell, and "grep -v grep" removes the
    // search itself from the list. awk joins the two columns without a space: 123 and app give
    // "123app".
    std::string cmd = "ps | grep " + shell_quote(name) + " | grep -v grep | awk '{print $1  $4}'";
    std::string last;
    if (popen_read_lines(
            cmd.c_str(), 256,
            [](const char *line, void *arg) -> int {
                *static_cast<std::string *>(arg) = line;
                return 0;
            },
            &last) < 0)
        return 0;
    // grep matches anywhere in the ps line, so the name is looked for again in the columns that
    // were kept.
    return last.find(name) != std::string::npos ? 1 : 0;
}

// Returns 1 and the pid of the first match, else 0 with *pid set to 0. grep -w selects whole words
// in the line, and the callback then requires the name inside the command column.
int get_process_pid(const char *name, int *pid)
{
    if (pid)
        *pid = 0;
    if (!name || !*name)
        return 0;
    struct lookup {
        const char *name;
        int pid;
    } l{name, 0};
    std::string cmd = "ps -eo pid,comm | grep -w " + shell_quote(name) + " | grep -v grep";
    popen_read_lines(
        cmd.c_str(), 256,
        [](const char *line, void *arg) -> int {
            auto *lk = static_cast<lookup *>(arg);
            int p = 0;
            char comm[64] = {0};
            if (sscanf(line, "%d %63s", &p, comm) == 2 && strstr(comm, lk->name)) {
                lk->pid = p;
                // Stops the reading, so later processes of the same name do not replace the first.
                return 1;
            }
            return 0;
        },
        &l);
    if (l.pid <= 0)
        return 0;
    if (pid)
        *pid = l.pid;
    return 1;
}

int get_firwmare_version(void)
{
    std::string path = box_path("/etc/product_version/version.in");
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp) {
        log_error("open /etc/product_version/version.in failed");
        return 0;
    }
    char buf[8] = {0};
    // At most 7 bytes are read, which leaves a terminator and keeps the number within int. atoi
    // stops at the first other character, so "12.3" gives 12; a file without a number gives 0, the
    // same as a missing one.
    size_t n = fread(buf, 1, 7, fp);
    fclose(fp);
    buf[n] = '\0';
    return atoi(buf);
}

// Keeps what follows the first space: "AB Model One" gives "Model One". dst must hold 20 bytes and
// gets at most 19 characters; with a null dst only the form is checked.
int cut_product_name_from_defconfig(char *dst, const char *product_name)
{
    if (!product_name || !*product_name) {
        log_error("product name is null! add name by defconfig");
        return -1;
    }
    const char *space = strchr(product_name, ' ');
    if (!space) {
        log_error("product name format is failed! check name by defconfig");
        return -1;
    }
    if (dst) {
        snprintf(dst, 20, "%s", space + 1);
    }
    return 0;
}
