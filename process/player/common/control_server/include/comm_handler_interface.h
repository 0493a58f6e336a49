/*
 * comm_handler_interface.h - the control server's senders: its replies and
 * pushes to the phone app and its reports to the panel daemon, as the whole
 * player daemon calls them (the request handlers, the playback engine, the
 * media scanner and the hot-plug listeners), and its one play control.
 *
 * A phone copy is written only while a phone is connected, whole and under
 * the phone link's write lock, so texts sent from several threads at once
 * never interleave; a panel copy goes to "/ui" with kind 0 whether or not a
 * phone is connected. The senders keep no state of their own and may be
 * called from any thread.
 */
#ifndef TQ58_COMM_HANDLER_INTERFACE_H
#define TQ58_COMM_HANDLER_INTERFACE_H

#include <time.h>

/* play_ctrl of comm_play_ctrl */
enum comm_play_ctrl_e {
    COMM_PLAY_INDEX = 2, /* the given index of the current play list */
    COMM_PLAY_PREV = 3,
    COMM_PLAY_NEXT = 4,
};

/* The disk and play states the phone is told with "a60a". */
#define LINK_STATE_CODE "a60a"
enum link_state_e {
    LINK_STATE_NO_SONG = 1,         /* nothing playable in the list, or the file is gone */
    LINK_STATE_SCAN_DONE = 5,
    LINK_STATE_LIBRARY_WIPED = 6,
    LINK_STATE_SCAN_STOPPED = 7,
    LINK_STATE_DISK_IN = 8,
    LINK_STATE_DISK_OUT = 9,
    LINK_STATE_DISK_MOUNTED = 10,
    LINK_STATE_MOUNT_FAILED = 11,
    LINK_STATE_NO_DISK = 12,
    LINK_STATE_NOT_STARTED = 13,    /* the song was not prepared or not started */
    LINK_STATE_OGG = 14,            /* .ogg files are not played */
    LINK_STATE_SCAN_STARTED = 15,
};

/* "status=%d,sample=%d,dsd=%d,mqa=%d,bt_code=%d" with kind 40 on the queue
 * (the engine passes 0, "/ui"): the send's result. */
int comm_send_ui_play_status(int queue, int status, int sample_rate, int is_dsd, int is_mqa,
                             int bt_codec);
/* "a202" with {"state":%d} (0 playing, 1 paused, 2 stopped), built for the
 * header class `type`, to the phone and with kind 0 to "/ui": 0. "msg null!"
 * on standard output when the text cannot be built. */
int comm_send_play_state(int type, int state);
/* Starts the requested track of the current play list: the start's result
 * (not negative), 0 for a previous/next that came too fast, -1 when nothing
 * was started. One call at a time: a call from another thread waits until
 * the running one has returned (play_control.h). */
int comm_play_ctrl(int type, int play_ctrl, int idx);
/* The sequencer's move at the end of a track (reply class 0): as
 * comm_play_ctrl, but never refused as too fast, and only while the track-end
 * flag is still up and idx is still the playing entry; when a phone's choice
 * came first, nothing is started and 0 is returned. */
int comm_play_ctrl_track_end(int play_ctrl, int idx);
/* The phone's pause of a playing local track, in turn with the starts of
 * comm_play_ctrl: a track that ended as the pause came is not followed by
 * the next one (the sequencer finds its end served), so nothing plays after
 * the phone is told the box paused. */
void comm_pause_local_track(void);
/* The finished text to the phone and, when to_ui, with kind 0 to "/ui": 0;
 * -1 ("msg null!" on standard output) for a null text. */
int comm_send_link_msg(const char *text, int to_ui);
/* The 12 characters code + "000C" + the value as "%04X" (limited to
 * 0..FFFF) to the connected phone: the write's result; -1 without a phone. */
int comm_send_phone_link_msg(const char *code, int value);
/* The same text with kind 0 to "/ui" only. */
void comm_send_ui_link_msg(const char *code, int value);
/* The 16 characters "a1030010%08lx" (the position in ms, limited to
 * 0..FFFFFFFF) to the connected phone: the write's result; 0 without one. */
int comm_send_play_position(long ms);
/* code + total length "%04X" + the value "%04X" (both limited to FFFF) +
 * the body (none: length 12) to the connected phone: the write's result;
 * -1 without a phone, for a null code or without memory. */
int comm_send_phone_link_msg_with_extern(const char *code, int value, const char *body);
/* The phone's folder page "a408" of `folder` from entry `offset` on, to the
 * phone and, when to_ui, to "/ui"; "mnt/" is the mount root. Without a
 * folder (all 0, as the engine and the scanner call it) it releases the
 * folder listing and forgets the list source instead. 0. */
int comm_handler_get_folder_msg(int type, int offset, const char *folder, int to_ui);
/* The monotonic clock: clock_gettime's result. */
int get_monotonic_time(struct timespec *ts);

#endif
