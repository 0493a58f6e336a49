/*
 * bt_pcm_control.cc - the Bluetooth output until the Bluetooth stack is
 * part of the player: no peer can be reached, so the output never opens and
 * every block is refused. The PCM output then reports its usual failures.
 */
#include "bt_pcm_control.h"

namespace {
/* Period of the Bluetooth PCM in frames until one was negotiated. */
constexpr int k_chunk_frames = 1024;
}

int snd_pcm_open_bt(void)
{
    return -1;
}

int set_bt_params(void *, int, int, int)
{
    return 1;
}

int bt_pcm_write(const void *, int)
{
    return -1;
}

int get_bt_chunk_bytes(void)
{
    return k_chunk_frames * 8;
}
