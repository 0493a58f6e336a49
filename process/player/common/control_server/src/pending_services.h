/*
 * pending_services.h - what the control server calls of the play-order
 * sequencer, declared here until the sequencer publishes it in its own
 * header (the same signatures; a second declaration is harmless). Until
 * then the player daemon links the small replacements of pending/
 * (tq58_control_server_pending).
 */
#ifndef TQ58_CONTROL_SERVER_PENDING_SERVICES_H
#define TQ58_CONTROL_SERVER_PENDING_SERVICES_H

/* The play mode (PLAYMODE_*), the kind of list being played and what the
 * now-playing list was built from (255: the folder listing was released). */
void set_play_mode(int mode);
void set_play_type(int type);
int get_play_type(void);
void set_list_source(int source);

#endif
