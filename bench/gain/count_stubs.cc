/*
 * count_stubs.cc - the decoder library's entry points as failures, for
 * bench_gain_count only. Under valgrind the FFmpeg libraries behind the
 * decoder library cannot even load on this kind of machine (an instruction
 * of their start-up code is unknown to valgrind), and the block output
 * needs none of them: these definitions let the linker leave the library
 * out (--as-needed) while the width converters come from the engine as
 * they are.
 */
#include "zuvo_decoder.h"

extern "C" {

int qvInitAllFileHandle(void)
{
    return -1;
}

int QvCloseAllFileHandle(void)
{
    return -1;
}

int GetAudioMediaInfo(const char *, media_info_block **)
{
    return -1;
}

int AudioCodecOpen(const char *, const char *, const char *, int)
{
    return -1;
}

int AudioCodecRead(int, void *, int)
{
    return -1;
}

int AudioCodecSeek(int, double)
{
    return -1;
}

int AudioCodecClose(int)
{
    return -1;
}

int AudioCodecGetPicBytes(const char *, void **)
{
    return -1;
}

} // extern "C"
