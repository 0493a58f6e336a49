/*
 * bt_sink_server.h - the Bluetooth A2DP sink as the rest of the player
 * drives it: the work mode BTSINK starts and closes it, and an output
 * change in that mode (by the control server or a USB DAC coming and
 * going) stops and restarts its track around the change. The sink creates
 * its track and hands each captured period to the engine through the
 * btsink_player_ops record.
 */
#ifndef TQ58_BT_SINK_SERVER_H
#define TQ58_BT_SINK_SERVER_H

typedef struct btsink_player_ops btsink_player_ops;

/* Restarts the Bluetooth stack in sink mode and starts watching for a
 * phone's stream: 0. */
int init_bt_sink(btsink_player_ops *ops);
/* Stops the sink's threads and its track. */
void close_bt_sink(void);
/* Creates the track again and restarts the capture after an output
 * change. */
void start_bt_sink_read_thread(void);
/* Ends the capture and the track while a stream is linked. */
void stop_bt_sink_read_thread(void);

#endif
