/*
 * ota_update.h - the update client's side of the update server: the box's
 * update identity in /etc/ota_info, the patch list of its channel with the
 * entry for the installed version, the release notes, and the Bluetooth
 * firmware's version number from the firmware host.
 *
 * Downloads. wget runs with an argument vector (no shell line) and writes
 * into a pipe that the client reads, the old target removed first. The
 * client waits for that wget to end within the operation's bound (21 or 11
 * tests 0.5 s apart, 10 s or 5 s), ends it and what it started by its
 * process group when it is still running or has sent more than the file's
 * bound (64 KiB for the patch list and the Bluetooth version, 256 KiB for
 * the release notes), and writes the text into place (a temporary name
 * beside its target, renamed) only after an exit status of 0. A stale,
 * empty (after an HTTP error), half-sent or oversized file is therefore
 * never read nor written to the flash, and no download outlives the call.
 * Certificates are checked.
 *
 * The operations block their caller for the downloads and keep no state
 * but the Bluetooth version's own running download. The box's fixed file
 * names make two checks at the same time share their files: the panel
 * daemon runs one at a time.
 */
#ifndef TQ58_OTA_UPDATE_H
#define TQ58_OTA_UPDATE_H

#include <cstddef>

#define OTA_INFO_FILE "/etc/ota_info"
#define OTA_PATCH_FILE "/usr/data/zuvo/ota_patch.json"
#define OTA_RECORDS_FILE "/usr/data/zuvo/ota_records.txt"
#define BT_VERSION_FILE "/usr/data/zuvo/bt_version.txt"

/* Sizes of the identity's fields (terminator included). */
#define OTA_SITE_LEN 128
#define OTA_TYPE_LEN 20
#define OTA_URL_LEN 256

/* The firmware host of the Bluetooth version files (a build setting). */
#ifndef TQ58_BT_FW_HOST
#define TQ58_BT_FW_HOST "https://firmware.zuvo-audio.net/bt"
#endif

/* The online check's result. */
typedef struct ota_server_info {
    int cur_version;              /* the installed version (the entry's last_version) */
    int new_version;              /* the version the entry updates to */
    char patch_url[OTA_URL_LEN];  /* the entry's download address, terminated */
} ota_server_info_t;

/* Reads /etc/ota_info: the installed version ("ota_version=%d"), the
 * server's base address ("ota_site=" and the whole rest of its line, at
 * most 127 characters; kept only when ota_valid_http_url accepts it whole,
 * else left empty: never cut at a blank) and the channel ("type=", at most
 * 19 characters). Fields without a line are 0 or empty. 0, or -1 when the
 * file cannot be opened. The online check and the release notes start no
 * download without a kept site; a refused one is logged once. */
int get_local_ota_ver_site(int *version, char *site, char *type);

/* The online check: reads the identity (the installed version also into
 * *cur_version), downloads the channel's patch list (ota_patch_beta.json or
 * ota_patch_user.json) into /usr/data/zuvo/ota_patch.json and fills info
 * from the first entry whose last_version is the installed version. 0, or
 * -1 (see get_ota_server_info_detail for the causes). */
int get_ota_server_info(ota_server_info_t *info, int *cur_version);

/* The online check with its cause of failure. */
enum ota_server_result {
    OTA_SERVER_FOUND = 0,
    OTA_SERVER_NO_IDENTITY = -1, /* /etc/ota_info unreadable, no usable site, unknown channel */
    OTA_SERVER_NO_LIST = -2,     /* the list could not be fetched or opened */
    OTA_SERVER_NO_ENTRY = -3,    /* the list holds no entry for the installed version */
};
int get_ota_server_info_detail(ota_server_info_t *info, int *cur_version);

/* Downloads the release notes into /usr/data/zuvo/ota_records.txt (language
 * 0 or 1 the CN file, any other the EN file), waiting up to 5 s. 0 whether
 * or not they came, -1 when the identity gives no server. */
int get_ota_ver_records(int language);

/* Downloads <firmware host>/<model word>/version.txt into
 * /usr/data/zuvo/bt_version.txt, ending an earlier download of its own that
 * still runs, and reads its first line as a decimal number (an empty line
 * gives 0). 0, or -1. */
int get_bt_ota_server_info(int *version, const char *product_name);
/* The firmware host's base address instead of TQ58_BT_FW_HOST (null: back
 * to the build's). */
void set_bt_ota_host(const char *base);

/* ---- the readers (also fuzzed) ------------------------------------------ */

/* 1 when text is an http:// or https:// address of at most max_len
 * printable ASCII characters, with something after the scheme and without
 * blanks or the characters a URL never holds unescaped (" < > \ ^ ` { | }). */
int ota_valid_http_url(const char *text, size_t max_len);

/* The identity from the text of /etc/ota_info (len bytes, lines of which
 * only the first 127 characters count), as get_local_ota_ver_site. */
void parse_ota_info_text(const char *text, size_t len, int *version, char *site, char *type);

/* One line of the patch list. */
enum ota_patch_line_kind {
    OTA_PATCH_SKIP = 0,  /* empty, "[", not JSON, a member missing or refused */
    OTA_PATCH_END = 1,   /* holds "]": the list ends */
    OTA_PATCH_ENTRY = 2, /* an entry, in *entry */
};
/* Reads one line (cut at its first line end; an object, optionally
 * followed by a comma). An entry has integer last_version and new_version
 * and a patch_url that ota_valid_http_url accepts with at most 255
 * characters; a longer one is refused, never cut. */
int parse_ota_patch_line(const char *line, ota_server_info_t *entry);

#endif
