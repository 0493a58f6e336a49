/*
 * udisk_update.h - the update client's side of the box: the newest update
 * image in a folder of a USB disk, and the system's update scripts under
 * /etc/ota_bin/ with the success lines they print.
 *
 * The scripts run with an argument vector (script, argument): the argument
 * reaches them as one word that no shell reads. Their output is read to
 * its end and their exit status collected.
 */
#ifndef TQ58_UDISK_UPDATE_H
#define TQ58_UDISK_UPDATE_H

#include <cstddef>
#include <string>
#include <vector>

#define UPDATE_IMAGE_NAME_LEN 256
/* The version of an image name stands this many characters after the
 * model prefix's length. */
#define UPDATE_IMAGE_VERSION_OFFSET 18
#define RECOVERY_SCRIPT "/etc/ota_bin/network_main_os_update_recovery.sh"
#define RECOVERY_OK_TEXT "recovery update ok"
#define MAIN_OS_SCRIPT "/etc/ota_bin/network_recovery_update_main_os.sh"
#define MAIN_OS_OK_TEXT "ota update ok"

/* Chooses the newest image in the folder dir (a box path): regular files
 * (links are not followed) of the file kind `kind` whose name contains
 * prefix. image (UPDATE_IMAGE_NAME_LEN bytes) holds the choice: empty at
 * entry, or a name chosen before (in another folder), which a newer one
 * replaces. Versions compare as (first, second, third); a name without a
 * readable version never replaces one with a version and is replaced by
 * any; equal versions keep the earlier choice. 1 when the first match was
 * taken (image empty at entry) and not replaced, 2 when a newer match
 * replaced the choice, -1 when the folder cannot be opened or nothing was
 * taken or replaced. */
int get_update_image(const char *dir, const char *prefix, char *image, int kind);

/* The version of an image name: three decimal numbers joined by "." and
 * followed by ".zip", read at character prefix_len + 18, and only when the
 * name reaches that position. 1 with version[0..2], else 0. */
int read_image_version(const char *name, size_t prefix_len, int version[3]);

/* Runs RECOVERY_SCRIPT with the argument: 1 when an output line contains
 * "recovery update ok", 0 when none does, -1 when it cannot be started. */
int main_update_recovery(const char *arg);
/* Runs MAIN_OS_SCRIPT with the argument: 1 when an output line contains
 * "ota update ok", -1 when none does or it cannot be started. */
int recovery_update_main(const char *arg);

/* Runs the box script (a box path) with one argument: 1 when an output
 * line contains one of ok_texts, 0 when none does, -1 when it cannot be
 * started. *exit_status, when given, receives its wait status (-1 when it
 * did not start). */
int run_update_script(const char *script, const char *arg,
                      const std::vector<std::string> &ok_texts, int *exit_status = nullptr);

#endif
