/*
 * receivers_standin.cc - the UPnP renderer as the engine starts, stops and
 * informs it, and the AirPlay sender's device volume, until they are part
 * of the player.
 */
#include <string>

#include "airplay.h"
#include "dlna_render.h"
#include "neighbour_standins.h"
#include "util.h"

int dlna_render_start(dlna_render_ops *)
{
    standin_record("dlna_render_start", "");
    return 0;
}

void dlna_render_stop(void)
{
    standin_record("dlna_render_stop", "");
}

void dlna_render_exit(void)
{
    standin_record("dlna_render_exit", "");
}

void dlna_render_track_done(void)
{
    standin_record("dlna_render_track_done", "");
}

void dlna_render_set_volume(int step)
{
    standin_record("dlna_render_set_volume", std::to_string(step));
}

void dacp_set_device_volume(int step)
{
    standin_record("dacp_set_device_volume", std::to_string(step));
}
