/*
 * neighbours_pending.cc - the play-order sequencer's state as the control
 * server and the scanner set and read it, until the sequencer is part of
 * the player daemon: kept, and read back by nothing but get_play_type.
 */
#include <atomic>

#include "pending_services.h"

namespace {
/* The sequencer's start values: a folder list, no list source. */
std::atomic<int> g_play_type{4};
std::atomic<int> g_list_source{255};
} // namespace

void set_play_mode(int) {}
void set_play_type(int type) { g_play_type = type; }
int get_play_type(void) { return g_play_type; }
void set_list_source(int source) { g_list_source = source; }
