/*
 * remote_control_standin.cc - the AirPlay sender's DACP commands as the
 * phone's media control calls them, recorded for the tests that do not run
 * the AirPlay receiver (the player daemon links the real client).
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

