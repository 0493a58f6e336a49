/*
 * file_scanner.h - the media scanner and the folder lister of the removable
 * storage mounted under the box's "/tmp/" (USB partitions, the SD card).
 *
 * The scanner rebuilds the song library SONG from every partition that the
 * box's mount table lists ("/dev/sd..." and "/dev/mmcblk0p1"), reporting
 * "a622" with the running number of stored songs and "a60a" 5 at its end
 * (to the phone and to the panel daemon). Songs are stored in batches (50
 * songs, or one second's worth, and whatever is pending when the scan stops
 * or ends) by a thread "scan_store" that the scan starts and joins, so that
 * commits overlap the reading of files; a stopped scan keeps what it
 * stored. The unknown-name placeholders follow the LANGUAGE setting as each
 * batch is stored. The walk never loops (folders are remembered by device
 * and inode, at most 32 levels deep), stores a file reached twice only
 * once, and follows a link only to what lies inside the mount point it
 * walks.
 *
 * The scan marks its start and its end in a marker file beside song.db
 * (each state written whole, renamed into place and synced): a marker that
 * says "start" at the next start of the daemon tells of a scan cut short by
 * a crash or a power loss, whose library is partial.
 *
 * The folder lister builds the process-wide listing of one folder: its
 * sub-folders, its audio files, and the tracks of its CUE sheets in place of
 * their audio files. Only folders of the box's mount roots are listed (the
 * root "/tmp/" itself, which shows the storage folders, and what lies below
 * "/tmp/udisk*" and "/tmp/sdcard" once links are resolved); the phone's
 * "mnt/" stands for "/tmp/".
 *
 * Locking: the listing is guarded by the scanner mutex. The lister, the
 * sort, the release and the copy take it; file_scanner_get_buf and
 * file_scanner_get_num do not, so a caller that reads the array they give
 * holds file_scanner_lock() across the whole use (the sort and the release
 * may be called while it is held). The scanner mutex comes before g_db's
 * lock: the sort takes the database lock inside it, so no one may ask for
 * the scanner mutex while holding the database lock.
 */
#ifndef TQ58_FILE_SCANNER_H
#define TQ58_FILE_SCANNER_H

#include <mutex>

#include "link_items.h"

/* Batching of the scan's writes. */
#define SCAN_BATCH_SONGS 50
#define SCAN_BATCH_MS 1000
/* Folder levels below a mount point that the walk enters. */
#define SCAN_MAX_DEPTH 32
/* The longest path the walk and the lister take (longer ones are skipped
 * with a log line, never cut). */
#define SCAN_PATH_MAX 1023

/* The scan: empties the library (and the now-playing and random lists) and
 * stores the audio files of every partition. 0 when it ran to its end or was
 * stopped; -1 when SONG cannot be created or the mount table cannot be
 * opened (no report then). Runs on the caller's thread. */
int scan_udisk_song(void);
/* The scan's marker file (a box path) and its two states. */
#define SCAN_MARKER_FILE "/usr/data/zuvo/db/rescan_state"
#define SCAN_MARKER_START "start"
#define SCAN_MARKER_END "end"
/* 1 when the last scan started and never ended (its process died in it),
 * else 0. */
int scan_was_interrupted(void);

/* Stores the audio files of one folder (no trailing "/") and of every
 * folder below it. */
void scan_songs(const char *folder);
/* Asks the running scan to stop; a request made while none runs stops the
 * next one at its first partition. */
void stop_scan_songs(void);

/* Lists one folder (a missing trailing "/" is added) into the listing: the
 * number of entries; 0 for an empty, unreadable or refused folder (the
 * listing then stays as it was); -1 when the entry array cannot be
 * allocated. The caller releases an earlier listing first. */
int file_scanner_folder_to_buf(const char *folder);
/* Fills the sort codes of count entries and sorts them: folders, then
 * audio files, by sort code, then the CUE tracks as listed. 0. */
int file_scanner_sort_buf(file_data_t *entries, int count);
/* The listing of one folder sorted, as file_scanner_folder_to_buf and
 * file_scanner_sort_buf give it, for the folder pages: the sorted listings
 * of the last four folders listed this way are kept (fewer when together
 * they would hold more than 10,000 entries; the last always), and one is
 * the listing again without a read of the disk while the folder, its CUE
 * sheets and their audio files keep the device, inode, size and
 * modification and change times they had (a listing of sources stamped
 * within two seconds of it is not kept: a coarse file-system clock could
 * hide a change). The caller releases an earlier listing first; the
 * result is the count. */
int file_scanner_list_sorted(const char *folder);
/* Forgets the kept sorted listings (a rescan). */
void file_scanner_drop_sorted(void);
/* Releases the listing. */
void file_scanner_free_buf(void);
/* The listing and its count (see Locking above). */
file_data_t *file_scanner_get_buf(void);
int file_scanner_get_num(void);
/* The order of the listing: negative, 0 or positive. */
int file_data_compare(const file_data_t *a, const file_data_t *b);

/* A copy of the listing, taken under the lock: *entries receives a new
 * array (null when the listing is empty) that the caller releases with
 * free_file_data_array; the result is its number of entries. */
int file_scanner_copy_buf(file_data_t **entries);
/* Releases the texts of count entries and the array itself. */
void free_file_data_array(file_data_t *entries, int count);

/* The scanner mutex, for callers that read the listing in place. */
std::unique_lock<std::recursive_mutex> file_scanner_lock(void);

#endif
