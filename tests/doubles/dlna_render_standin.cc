/*
 * dlna_render_standin.cc - the UPnP renderer as the engine starts, stops and
 * informs it, recorded for the engine's tests. The player daemon links the
 * real renderer instead.
 */
#include <string>

#include "dlna_render.h"
#include "neighbour_standins.h"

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

void dlna_render_open_failed(const char *url)
{
    standin_record("dlna_render_open_failed", url ? url : "");
}

void dlna_render_set_volume(int step)
{
    standin_record("dlna_render_set_volume", std::to_string(step));
}
