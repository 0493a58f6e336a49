/*
 * tunecore_server_interface.h - the phone requests as the command loop's
 * router hands them over: one handler per request, each answering through
 * the senders of comm_handler_interface.h.
 *
 * Every handler runs on the command loop's thread with the receive list
 * locked. `type` is the header class whose body limit a reply keeps to; the
 * router always passes 0 (948 characters). `offset` is the row offset of a
 * page and `index` the 0-based entry the phone chose; names come from the
 * request's body and may be null. Results are not read by the router unless
 * noted.
 */
#ifndef TQ58_TUNECORE_SERVER_INTERFACE_H
#define TQ58_TUNECORE_SERVER_INTERFACE_H

#include "cmd_text.h"

/* ---- library pages ------------------------------------------------------------ */

int comm_handler_get_all_song_msg(int type, int offset);                 /* "0401" -> "a401" */
int comm_handler_get_artist_msg(int type, int offset);                   /* "0402" -> "a402" */
int comm_handler_get_album_msg(int type, int offset);                    /* "0403" -> "a403" */
int comm_handler_get_style_msg(int type, int offset);                    /* "0404" -> "a404" */
int comm_handler_get_artist_song_msg(int type, int offset, const char *artist); /* "0412" */
int comm_handler_get_album_song_msg(int type, int offset, const char *album);   /* "0413" */
int comm_handler_get_style_song_msg(int type, int offset, const char *style);   /* "0414" */
int comm_handler_get_playlist_song_msg_love(int type, int offset);       /* "0415" -> "a415" */
/* The songs of a custom playlist, "a465" (no request leads here). */
int comm_handler_get_playlist_song_msg_custom(int type, int offset, int playlist_id);
/* Cover packets "a204": "a204", packet length, index and count ("%04x"
 * each), then up to 944 bytes of /usr/data/zuvo/cover.jpg. Packet 0 loads
 * the picture, the last releases it; a packet that does not exist sends
 * nothing. Always -1 (no request leads here). */
int comm_handler_get_playing_cover_msg(int type, int index);
int comm_handler_get_play_queue_msg(int type, int offset);               /* "0406" -> "a406" */
/* "0426": the reply text into *out (the caller sends and frees it). */
int comm_handler_get_queue_position_msg(int type, char **out);

/* ---- playing a list ("0100" by list kind) ----------------------------------------- */

int comm_list_play_control(int type, int index);                         /* 0 the current list */
int comm_all_play_control(int type, int index);                          /* 1 all songs */
int comm_artist_play_control(int type, int index, const char *artist);   /* 2 */
int comm_album_play_control(int type, int index, const char *album);     /* 3 */
int comm_folder_play_control(int type, int index, const char *folder);   /* 4 */
int comm_love_play_control(int type, int index);                         /* 6 favourites */
int comm_style_play_control(int type, int index, const char *style);     /* 10 genre */
/* The resume of the stored song after start-up, run once in its own thread
 * after the first keep-alive opened the local player with memory play on. */
int comm_play_memory_server(void);

/* ---- media control, seek, the playing song ------------------------------------------ */

int comm_handler_media_control(int type, int action);  /* "0201": 0 play/pause, 1 next, 2 previous */
int comm_handler_seek(int ms);                          /* "0103" */
int comm_handler_get_playing_song_msg(int type);        /* "0202" -> "a202" */

/* ---- settings, favourites, library, device state ------------------------------------ */

/* "0501": the "a501" text into *out (the caller sends and frees it). */
int comm_handler_get_device_msg(int type, char **out);
int comm_handler_get_play_mode(void);                        /* "0105" -> "a102" */
int comm_handler_set_play_mode(int mode);                    /* "0102" -> "a102" */
int comm_handler_set_volume(const char *code, int volume);   /* "0502" */
int comm_handler_answer_0599(int type);                      /* "0599" -> "a599" */
int comm_handler_set_playing_song_love(int mark);            /* "0104" */
int comm_handler_set_playing_song_to_list(int playlist_id, int add); /* "0106" */
/* The "06" requests, through custom_ctrl_table. */
int handle_manual_update_songs(mq_cmd_t *cmd);               /* "0622" */
/* At start-up: when the last rescan was cut short (the daemon died in it),
 * a thread waits until a disk is mounted and rescans, so that the library
 * is whole again without the user's help. */
void resume_interrupted_scan(void);
int comm_handler_clear_song_db(mq_cmd_t *cmd);               /* "0621" */
int comm_handler_get_work_mode(mq_cmd_t *cmd);               /* "0607" -> "a607" */
/* The phone's code of a work mode (0 for one it has none for). */
int get_work_mode_link_code(int work_mode);
/* The memory-play setting as "a634" to the phone and "/ui" (no request
 * leads here); 0. */
int comm_handler_get_memory_play_msg(int type);
/* Hooks for other models' settings requests; each returns 0. */
int comm_handler_settings_reserved_0(void);
int comm_handler_settings_reserved_1(void);
int comm_handler_settings_reserved_2(void);
int comm_handler_settings_reserved_3(void);

#endif
