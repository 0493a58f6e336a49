/*
 * dacp.h - what the audio player tells the remote-control client: the
 * sender of the stream that starts, with its DACP ids.
 */
#ifndef TQ58_AIRPLAY_DACP_H
#define TQ58_AIRPLAY_DACP_H

#include "common.h"

/* Takes the sender's address and remote-control ids from the connection
 * whose stream starts. */
void set_dacp_server_information(rtsp_conn *conn);

#endif
