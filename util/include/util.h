/*
 * util.h - the shared system services that both daemons build in: logging,
 * owned memory, file kinds, small text helpers, clock arithmetic, the shell
 * runners, the one-shot thread and readers of system state.
 *
 * Every absolute path of the box goes through box_path() (box_path.h) and
 * every shell command through the runners declared here.
 */
#ifndef TQ58_UTIL_H
#define TQ58_UTIL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "zlog.h"

/* ---- logging ---------------------------------------------------------- */

#define TQ58_LOG_CONF "/usr/data/zuvo/log/zlog.conf"
#define TQ58_LOG_CATEGORY "my_cat"

/* The process-wide category; none until log_init() succeeds. */
extern zlog_category_t *g_log_cat;

int log_init(const char *conf_path);
void log_fini(void);

#define TQ58_LOG(level, ...)                                                             \
    do {                                                                                 \
        if (g_log_cat)                                                                   \
            zlog(g_log_cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, \
                 __LINE__, level, __VA_ARGS__);                                          \
    } while (0)

#define log_debug(...) TQ58_LOG(ZLOG_LEVEL_DEBUG, __VA_ARGS__)
#define log_info(...) TQ58_LOG(ZLOG_LEVEL_INFO, __VA_ARGS__)
#define log_notice(...) TQ58_LOG(ZLOG_LEVEL_NOTICE, __VA_ARGS__)
#define log_warn(...) TQ58_LOG(ZLOG_LEVEL_WARN, __VA_ARGS__)
#define log_error(...) TQ58_LOG(ZLOG_LEVEL_ERROR, __VA_ARGS__)

/* ---- memory and texts -------------------------------------------------- */

/* Frees *pp and clears it; nothing when pp or *pp is null. */
void free_and_null(void **pp);
template <typename T>
inline void free_and_null(T **pp)
{
    free_and_null(reinterpret_cast<void **>(pp));
}

/* An absent or empty source empties *owned (when there is one); otherwise
 * *owned is grown to the source's length and the source copied into it. */
void copy_str(char **owned, const char *src);

int str_to_int(const char *text);
long str_to_long(const char *text);
int64_t str_to_int64(const char *text);
int max_int(int a, int b);
int min_int(int a, int b);

#define SPLIT_FIELD_LEN 30
/* Copies each sep-delimited part of text into the next field (at most 29
 * characters each, at most max_fields fields) and sets *count to the number
 * of parts stored. */
int split_str_by_char(const char *text, char sep, char (*fields)[SPLIT_FIELD_LEN], int max_fields,
                      int *count);
/* Copies src writing each "/" as three backslashes and "/"; never writes more
 * than dst_size bytes (terminator included) and never cuts an escape. */
int escape_slash(char *dst, size_t dst_size, const char *src);
/* Copies src doubling each single quote; bounded like escape_slash. */
int escape_sql_quote(char *dst, size_t dst_size, const char *src);
/* Prepares src to sit in a JSON string nested in a JSON string; see util.cc. */
void json_escape_utf8_copy(const char *src, char *dst, size_t size);

/* ---- files ------------------------------------------------------------ */

enum file_type_e {
    FILE_TYPE_AAC = 0, FILE_TYPE_AIF, FILE_TYPE_AIFF, FILE_TYPE_M4A, FILE_TYPE_APE,
    FILE_TYPE_FLAC, FILE_TYPE_OGG, FILE_TYPE_MP3, FILE_TYPE_WAV, FILE_TYPE_WMA,
    FILE_TYPE_DSF, FILE_TYPE_DFF, FILE_TYPE_DTS, FILE_TYPE_DIFF, FILE_TYPE_CUE,
    FILE_TYPE_ISO, FILE_TYPE_M3U, FILE_TYPE_M3U8, FILE_TYPE_PNG, FILE_TYPE_JPEG,
    FILE_TYPE_JPG, FILE_TYPE_BMP, FILE_TYPE_ZIP, FILE_TYPE_OTHER
};

enum file_class_e {
    FILE_CLASS_AUDIO = 1, FILE_CLASS_PLAYLIST = 2, FILE_CLASS_CUE = 3, FILE_CLASS_PICTURE = 4,
    FILE_CLASS_DISC_IMAGE = 6, FILE_CLASS_ARCHIVE = 7, FILE_CLASS_OTHER = 8
};

int get_file_type(const char *name);
int get_file_class(const char *name);
time_t get_file_create_time(int fd);
time_t get_path_create_time(const char *path);
int dir_exists(const char *path);

/* ---- clocks ------------------------------------------------------------ */

/* t moved on by ns nanoseconds (back, when ns is negative), tv_nsec kept
 * within 0..999999999. */
timespec timespec_add_ns(timespec t, int64_t ns);
/* The clock's time ms milliseconds from now, for the waits that take an
 * absolute moment: CLOCK_REALTIME for mq_timedreceive, the clock a condition
 * variable or clock_nanosleep was given otherwise. */
timespec clock_after_ms(clockid_t clock, long ms);

/* ---- commands and threads ---------------------------------------------- */

/* The runners: every shell command of the firmware goes through these. */
int run_system_cmd(const char *cmd);               /* system(3): wait status, -1 */
int popen_system_cmd(const char *cmd);             /* output discarded; wait status, -1 */
int popen_find_text(const char *cmd, const char *text); /* 1 found, 0 not, -1 */
int fork_execute_system_cmd(const char *cmd);      /* exit status, -1 */
/* Runs cmd and hands every output line (without its line end, at most
 * max_line - 1 characters a piece) to fn until fn returns non-zero.
 * Returns the command's wait status, or -1 when it cannot be started. */
int popen_read_lines(const char *cmd, size_t max_line, int (*fn)(const char *line, void *arg),
                     void *arg);

/* ---- the argument-vector runner ----
 * A program started with its arguments as they are, no shell in between:
 * a name, a password or a path given as data reaches the program byte for
 * byte and is interpreted by nothing. args[0] is looked up on PATH. Standard
 * input is /dev/null; standard error is the caller's. The command line is
 * logged at DEBUG ("run %s"), the arguments from hide_from on as
 * "<hidden>". */
struct argv_opts {
    int hide_from = -1;        /* first argument kept out of the log; -1 none */
    int umask_bits = -1;       /* the program's umask; -1 the caller's */
    const char *out_path = nullptr; /* standard output into this file
                                       (created or truncated, 0600) */
    bool background = false;   /* started without waiting for it (the "&"
                                  of a shell line); the result is then 0 */
};

/* Runs the program and waits for it, its standard output discarded (or in
 * out_path). Its wait status, or -1 with errno when it cannot be started. */
int run_argv(const std::vector<std::string> &args, const argv_opts &opts = {});
/* Runs it and hands every output line (line end removed, at most
 * max_line - 1 characters a piece) to fn until fn returns non-zero; the rest
 * of the output is read and dropped. Its wait status, or -1 with errno. */
int run_argv_read_lines(const std::vector<std::string> &args, size_t max_line,
                        int (*fn)(const char *line, void *arg), void *arg,
                        const argv_opts &opts = {});
/* Runs it and keeps at most max_bytes of its output in *out. Its wait
 * status, or -1 with errno. */
int run_argv_output(const std::vector<std::string> &args, std::string *out, size_t max_bytes,
                    const argv_opts &opts = {});
/* Starts it without waiting, in a process group of its own whose id is the
 * program's pid, so that the caller can end it, and whatever it started,
 * with kill(-pid, ...). The caller collects it with waitpid. Its pid, or -1
 * with errno. (opts.background is ignored.) */
pid_t run_argv_spawn(const std::vector<std::string> &args, const argv_opts &opts = {});
/* run_argv_spawn with the program's standard output into a new pipe whose
 * reading end (close-on-exec) goes to *read_fd; opts.out_path is ignored.
 * Its pid, or -1 with errno. */
pid_t run_argv_spawn_piped(const std::vector<std::string> &args, int *read_fd, const argv_opts &opts = {});
/* 1 when the program ran and ended with status 0. */
int run_argv_ok(int wait_status);

int only_once_thread_start(void (*fn)(void));

/* ---- system state ------------------------------------------------------ */

#define UI_OPEN_FLAG_FILE "/usr/data/zuvo/ui_open_flag.txt"
#define PRODUCT_NAME "ZUVO TQ58"

int get_input_event(const char *name);
void drop_caches(int mode);
int remove_sysv_msg_queues(void);
int get_ui_status(void);
int check_process_running(const char *name);
int get_process_pid(const char *name, int *pid);
int get_firwmare_version(void);
int cut_product_name_from_defconfig(char *dst, const char *product_name);

#endif
