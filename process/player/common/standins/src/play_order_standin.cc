/*
 * play_order_standin.cc - the play-order sequencer as the engine calls it,
 * until the sequencer is part of the player: its thread is recorded, not
 * run, and the end-of-track flag is only kept; the play mode is list-once.
 */
#include <atomic>
#include <string>

#include "neighbour_standins.h"
#include "play_order.h"

namespace {
std::atomic<int> g_track_end{0};
}

int create_playlist_thread(void)
{
    standin_record("create_playlist_thread", "");
    return 0;
}

void destroy_playlist_thread(void)
{
    standin_record("destroy_playlist_thread", "");
}

void set_track_end_flag(int flag)
{
    standin_record("set_track_end_flag", std::to_string(flag));
    g_track_end = flag;
}

int get_track_end_flag(void)
{
    return g_track_end;
}

int get_play_mode(void)
{
    return 0;
}
