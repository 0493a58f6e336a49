/*
 * A script host that floods the daemon's side of the channel on purpose (a
 * test program in the host's place, as hostile code inside a real host
 * could act): it takes the hello and the device frame on descriptor 4,
 * says it is ready, then does what its case (KLOT_FLOOD_CASE) names:
 *
 *   calls          400,000 calls of 16 bytes that each want a reply
 *                  (the output's get_info), reading nothing;
 *   calls-reading  the same while a thread reads and drops every reply;
 *   claim          reads nothing until a byte comes through the FIFO
 *                  KLOT_FLOOD_GO names, then says it has handled
 *                  KLOT_FLOOD_CLAIM bytes of messages.
 *
 * Then it waits for the daemon to end it.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "klot_host_channel.h"
#include "klot_host_frames.h"

using namespace klot::host;
using namespace klot_test;

namespace {

const int k_calls = 400000;

/* The calls in batches of 4,096 frames a write. */
void flood()
{
    std::string batch;
    for (int i = 1; i <= k_calls; i++) {
        batch += frame(k_call, i, c_output_get_info, nullptr, 0);
        if (i % 4096 == 0 || i == k_calls) {
            if (!write_all(batch))
                _exit(0);
            batch.clear();
        }
    }
}

} // namespace

int main()
{
    if (!read_opening())
        return 1;
    if (!write_all(frame(k_ready, 0, 0, nullptr, 0)))
        return 1;
    std::string c = getenv("KLOT_FLOOD_CASE") ?: "";
    if (c == "calls") {
        flood();
    } else if (c == "calls-reading") {
        std::thread([] {
            Header h;
            std::string p;
            while (read_frame(&h, &p)) {
            }
            _exit(0);
        }).detach();
        flood();
    } else if (c == "claim") {
        int go = open(getenv("KLOT_FLOOD_GO") ?: "", O_RDONLY);
        char byte;
        if (go < 0 || read(go, &byte, 1) != 1)
            return 1;
        int32_t claim = atoi(getenv("KLOT_FLOOD_CLAIM") ?: "0");
        if (!write_all(frame(k_taken, claim, 0, nullptr, 0)))
            return 0;
    }
    for (;;)
        pause();
}
