/*
 * klot_host_frames.h - the frames of the script host's channel as the test
 * programs that stand in a host's place read and write them: on
 * descriptor 4, the end the daemon hands its host.
 */
#ifndef TQ58_TESTS_KLOT_HOST_FRAMES_H
#define TQ58_TESTS_KLOT_HOST_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "klot_host_channel.h"

namespace klot_test {

/* The host's end of the channel. */
constexpr int k_channel = 4;

/* n bytes from the channel (a read a signal broke off is taken up
 * again); false at its end or an error. */
bool read_exact(void *to, size_t n);

/* The next frame from the daemon: false at the channel's end, or at a
 * frame longer than any the daemon may send. */
bool read_frame(klot::host::Header *h, std::string *payload);

/* The daemon's first two frames, its hello and the device: false when
 * they do not come. */
bool read_opening();

/* All the bytes, in as many writes as it takes; false at an error. */
bool write_all(const std::string &bytes);

/* One frame in one write: a host whose channel takes it no longer is done,
 * and exits. */
void send_frame(uint32_t kind, int32_t a, int32_t b, const std::string &payload);

} // namespace klot_test

#endif
