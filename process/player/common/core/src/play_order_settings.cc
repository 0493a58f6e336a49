/*
 * play_order_settings.cc - the sequencer's state as the control server and
 * the scanner set and read it (play mode, list kind, list source).
 */
#include "play_order.h"
#include "play_order_state.h"

void set_play_mode(int mode)
{
    auto &s = play_order::state();
    if (s.play_mode.exchange(mode) != mode)
        s.random_dirty = 1;
}

void set_play_type(int type)
{
    play_order::state().play_type = type;
}

int get_play_type(void)
{
    return play_order::state().play_type;
}

void set_list_source(int source)
{
    play_order::state().list_source = source;
}
