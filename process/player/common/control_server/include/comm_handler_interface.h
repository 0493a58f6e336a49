/*
 * comm_handler_interface.h - the control server's reports to the panel
 * daemon and the phone app, and its one play control, as the playback
 * engine, the media scanner and the hot-plug listeners call them.
 */
#ifndef TQ58_COMM_HANDLER_INTERFACE_H
#define TQ58_COMM_HANDLER_INTERFACE_H

/* play_ctrl of comm_play_ctrl */
enum comm_play_ctrl_e {
    COMM_PLAY_INDEX = 2, /* the given index of the current play list */
    COMM_PLAY_PREV = 3,
    COMM_PLAY_NEXT = 4,
};

/* "status=%d,sample=%d,dsd=%d,mqa=%d,bt_code=%d" with kind 40 on the queue
 * (the engine passes 0, "/ui"): the send's result. */
int comm_send_ui_play_status(int queue, int status, int sample_rate, int is_dsd, int is_mqa,
                             int bt_codec);
/* "a202" with {"state":%d} to the phone when one is connected and with
 * kind 0 to "/ui": 0. */
int comm_send_play_state(int type, int state);
/* Starts the requested track of the current play list: 0, or -1 when
 * nothing was started. */
int comm_play_ctrl(int type, int play_ctrl, int idx);
/* The text to the phone when connected and, when to_ui, with kind 0 to
 * "/ui": 0; -1 for a null text. */
int comm_send_link_msg(const char *text, int to_ui);
/* code + "000C" + "%04X" of the value to the connected phone: the write's
 * result, -1 without a phone. */
int comm_send_phone_link_msg(const char *code, int value);
/* The same text with kind 0 to "/ui". */
void comm_send_ui_link_msg(const char *code, int value);
/* "a1030010%08lx" with the position to the connected phone. */
int comm_send_play_position(long ms);
/* Without a folder (all 0): releases the folder listing and forgets the
 * list source: 0. */
int comm_handler_get_folder_msg(int type, int offset, const char *folder, int to_ui);

#endif
