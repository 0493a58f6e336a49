/*
 * network_player.h - the AirPlay receiver and the endpoint library as
 * sources: each runs its blocking entry on a thread the engine starts for
 * it ("airplay_func", "yelto_func") and calls the engine back through its
 * record. Both write their own decoded PCM straight to the device.
 */
#ifndef TQ58_NETWORK_PLAYER_H
#define TQ58_NETWORK_PLAYER_H

#include "work_mode_ops.h"

#define YELTO_CONFIG_DIR "/usr/project/config/yelto/"

/* Start the thread unless it was started before in this run: 0. */
int start_airplay_thread(airplay_player_ops *record);
void *airplay_func(void *record);
/* stop_airplay and the thread joined, when it was started. */
void close_airplay(void);

int start_yelto_thread(yelto_host_ops *record);
void *yelto_func(void *record);
/* stop_yelto and the thread joined, when it was started. */
void stop_yelto_thread(void);
/* The device-config file for the record's output device, DSD mode and
 * maximum rate (a box path, not yet made a host path): a new text the
 * caller frees, or null when no file fits. */
char *switch_yelto_config(yelto_host_ops *record);

/* The endpoint's loop and shuffle state as the phone's play mode ("a102"
 * to the phone and to "/ui"), sent when it changed. */
void transport_update_play_mode(const char *loop, int shuffle);

#endif
