/*
 * dacp.h - what the receiver tells the remote-control client: the sender of
 * the stream that starts, with its DACP ids, and the client's monitor
 * start and stop around the receiver's run.
 */
#ifndef TQ58_AIRPLAY_DACP_H
#define TQ58_AIRPLAY_DACP_H

#include "common.h"

/* Takes the sender's address and remote-control ids from the connection
 * whose stream starts. */
void set_dacp_server_information(rtsp_conn *conn);
/* The remote-control client's monitor, around the receiver's run. */
void dacp_monitor_start(void);
void dacp_monitor_stop(void);

#endif
