/*
 * remote_control_standin.cc - the AirPlay sender's DACP commands as the
 * phone's media control calls them, recorded until the AirPlay receiver is
 * part of the player.
 */
#include <string>

#include "airplay.h"
#include "neighbour_standins.h"


void dacp_send_play(void)
{
    standin_record("dacp_send_play", "");
}

void dacp_send_pause(void)
{
    standin_record("dacp_send_pause", "");
}

void dacp_send_nextitem(void)
{
    standin_record("dacp_send_nextitem", "");
}

void dacp_send_previtem(void)
{
    standin_record("dacp_send_previtem", "");
}

