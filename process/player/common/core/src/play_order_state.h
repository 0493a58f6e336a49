/*
 * play_order_state.h - the sequencer's state shared by its two files: the
 * thread's file owns it, the setters the control server calls live apart
 * so that a binary with its own doubles of them links without a clash.
 */
#ifndef TQ58_PLAY_ORDER_STATE_H
#define TQ58_PLAY_ORDER_STATE_H

#include <atomic>

namespace play_order {

/* Written by the control server's thread, the play thread and
 * "playlist_server" without a lock: each word stands alone. */
struct playlist_state {
    std::atomic<int> list_id{0};
    std::atomic<int> list_source{255};
    std::atomic<int> play_mode{0};
    std::atomic<int> music_idx{0};
    std::atomic<int> track_end_flag{0};
    std::atomic<int> random_dirty{1};
    std::atomic<int> play_type{4};
};

playlist_state &state();

} // namespace play_order

#endif
