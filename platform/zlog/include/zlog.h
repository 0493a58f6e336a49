/*
 * zlog.h - the logging library the firmware writes through: categories,
 * levels and a configuration file in zlog's language ([global], [formats],
 * [rules]). A small implementation of our own with zlog's C interface.
 *
 * The configuration file ('#' starts a comment line, a trailing '\' joins
 * the next line):
 *   [global]   key = value; "default format" and "file perms" (octal, 600
 *              when absent) are used, other keys are accepted and ignored.
 *   [formats]  name = "pattern"
 *   [rules]    category.LEVEL  output [; format name]
 *     category: a name, or * for every category.
 *     LEVEL: DEBUG INFO NOTICE WARN ERROR FATAL (any case) meaning that
 *       level and above; =LEVEL only that level; !LEVEL below it; * all.
 *     output: >stdout, >stderr or "file path" (used as written; the file is
 *       created, its folder is not; a file that cannot be opened loses the
 *       record silently).
 *   Without a format name a rule uses "%d(%F %T) %V [%p:%F:%L] %m%n".
 * Pattern conversions: %d (as %d(%F %T)), %d(strftime format, which may hold
 * %ms and %us), %ms %us (sub-second digits), %V %v (level name, upper and
 * lower case), %F %f (source file, its base name), %L (line), %U (function),
 * %m (message), %n (newline), %p (pid), %t (thread, hex), %T (thread id),
 * %c (category), %H (host name), %% (percent). Between % and the letter an
 * optional '-' (pad on the right), minimum width and .maximum width, as in
 * %-6V or %.40m.
 * Any error in the file refuses the whole file (a reason goes to stderr).
 */
#ifndef TQ58_ZLOG_H
#define TQ58_ZLOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

typedef enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120
} zlog_level;

/* Loads the configuration file; 0, or -1 when it cannot be read or parsed
 * (nothing is then loaded). A second init without zlog_fini fails. */
int zlog_init(const char *confpath);
/* Releases the configuration; safe twice or without init. Categories handed
 * out stay harmless pointers that write nothing until the next init, which
 * gives the same pointer back for the same name. */
void zlog_fini(void);

/* The category of that name (created on first use); null before init. */
zlog_category_t *zlog_get_category(const char *cname);

/* Writes one record through every rule that matches the category and level. */
void zlog(zlog_category_t *category, const char *file, size_t filelen, const char *func,
          size_t funclen, long line, int level, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

#ifdef __cplusplus
}
#endif

#endif
