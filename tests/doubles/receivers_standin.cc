/*
 * receivers_standin.cc - the AirPlay sender's device volume, recorded for
 * the tests that do not run the AirPlay receiver (the player daemon links
 * the real remote control). (The renderer's stand-in is in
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
