/*
 * fuzz_rtp_datagram.cc - sequences of RTP datagrams into a playing stream,
 * through the receive thread's datagram handling into the player's packet
 * store (decryption, decoding, slot choice and resend requests), with
 * flushes between them while the player thread plays. Each input plays a
 * stream of its own.
 *
 * Input: byte 0 bit 0 picks an encrypted stream; then records of an
 * operation byte (odd: flush) and, for a datagram, a 16-bit length and that
 * many bytes.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common.h"
#include "player.h"
#include "rtp.h"

namespace {

int discard_write(const void *, int)
{
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return 0;
}

int create_slot(const char *, int, int, int, int, int, void *)
{
    return 0;
}

void nothing() {}

airplay_player_ops g_ops = {
    "ZUVO TQ58", nullptr,
    {"fuzz", discard_write, create_slot, nothing, nothing, nothing, nullptr, nullptr, nullptr,
     nullptr, nullptr, 100, 100.0, 0, 0, 2, {0, 0, 0}, "/tmp", {0, 0, 0}},
};

/* A stream for one input; stopped again at its end, so that nothing of it
 * outlives the input. */
bool play(int encrypted)
{
    config_init(&g_ops);
    receiver_running = 1;
    rtsp_conn c;
    const int fmtp[12] = {96, 352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
    memcpy(c.fmtp, fmtp, sizeof fmtp);
    for (int i = 0; i < 16; i++) {
        c.aeskey[i] = static_cast<uint8_t>(i * 17 + 1);
        c.aesiv[i] = static_cast<uint8_t>(i * 5 + 3);
    }
    c.encrypted = encrypted;
    return player_play(&c) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (!play(data[0] & 1))
        abort();
    size_t at = 1;
    while (at < size) {
        const uint8_t op = data[at++];
        if (op & 1) {
            player_flush();
            continue;
        }
        if (at + 2 > size)
            break;
        size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len > size - at)
            len = size - at;
        if (len > PLAYER_MAX_PACKET)
            len = PLAYER_MAX_PACKET; /* what one receive takes of a datagram */
        std::vector<uint8_t> dgram(data + at, data + at + len);
        rtp_handle_datagram(dgram.data(), static_cast<int>(dgram.size()));
        at += len;
    }
    airplay_player_stop();
    return 0;
}
