/*
 * receivers_standin.cc - the AirPlay sender's device volume, until the
 * remote control is part of the player. (The renderer's stand-in is in
 * dlna_render_standin.cc, the AirPlay receiver's entry points in
 * airplay_standin.cc.)
 */
#include <string>

#include "airplay.h"
#include "neighbour_standins.h"

void dacp_set_device_volume(int step)
{
    standin_record("dacp_set_device_volume", std::to_string(step));
}
