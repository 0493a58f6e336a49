/*
 * dacp.cc - the remote-control client's side of a stream start. Until the
 * client itself is built nothing is done with the sender's ids.
 */
#include "dacp.h"

void set_dacp_server_information(rtsp_conn *)
{
}
