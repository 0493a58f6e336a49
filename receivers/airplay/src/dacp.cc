/*
 * dacp.cc - the remote-control client's side of the receiver's run and of a
 * stream start. Until the client itself is built nothing is done with the
 * sender's ids and there is no monitor to start or stop.
 */
#include "dacp.h"

void set_dacp_server_information(rtsp_conn *)
{
}

void dacp_monitor_start(void)
{
}

void dacp_monitor_stop(void)
{
}
