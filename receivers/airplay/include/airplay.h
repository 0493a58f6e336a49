/*
 * airplay.h - the AirPlay receiver as the playback engine runs and informs
 * it. The receiver's threads call the engine through the output record
 * inside the airplay_player_ops record it is started with.
 */
#ifndef TQ58_AIRPLAY_H
#define TQ58_AIRPLAY_H

typedef struct airplay_player_ops airplay_player_ops;

/* Runs the receiver on the calling thread until stop_airplay. */
void start_airplay(airplay_player_ops *rec);
/* Shuts the receiver down so that start_airplay returns. */
void stop_airplay(void);
/* Ends the AirPlay stream that owns the output (logs "player set
 * teardown"). */
void set_airplay_teardown(void);
namespace quiet {
/* The same without the log line. */
void set_airplay_teardown(void);
} // namespace quiet
/* The sender's device volume for a step 0..100 (DACP). */
void dacp_set_device_volume(int step);
/* Remote-control commands to the sender (DACP); nothing is sent until its
 * remote-control service has been found. */
void dacp_send_play(void);
void dacp_send_pause(void);
void dacp_send_nextitem(void);
void dacp_send_previtem(void);

#endif
