/*
 * The receiver's state: the configuration taken from the engine's record
 * (with its hardware id from MD5 of the service name), the play progress
 * the sender reports, and the printing helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common.h"

namespace {

TEST(ReceiverState, ConfigurationFromTheEnginesRecord)
{
    airplay_player_ops rec{};
    rec.service_name = "ZUVO TQ58";
    rec.output_name = nullptr;
    rec.output.buffer_start_fill = 50;
    // Put there so the check below shows that config_init clears it.
    config.password = "left over";
    config_init(&rec);
    EXPECT_EQ(config.apname, "ZUVO TQ58");
    EXPECT_EQ(config.output_name, "");
    // The same address, not a copy: rec must outlive any use of config.output.
    EXPECT_EQ(config.output, &rec.output);
    EXPECT_EQ(config.buffer_start_fill, 50);
    EXPECT_EQ(config.port, 5000);
    EXPECT_EQ(config.rtsp_wait_period, 15);
    EXPECT_EQ(config.password, "") << "reset at every start";
    // The challenge test in rtsp_test.cc expects these same six bytes in the signed answer.
    const uint8_t id[6] = {0x95, 0x5F, 0xF1, 0x34, 0x44, 0x7F};
    EXPECT_EQ(memcmp(config.hw_addr, id, 6), 0);
    config_init(&rec);
    EXPECT_EQ(memcmp(config.hw_addr, id, 6), 0) << "the same on every start";
}

// Each value is clamped by itself: -20 becomes 0 while 9000 stays, then 4000 stays while -5
// becomes 0.
TEST(ReceiverState, Progress)
{
    set_airplay_progress(-20, 9000);
    // Starting at -1 shows that the 0 read below was written by the call.
    int pos = -1, dur = -1;
    get_airplay_progress(&pos, &dur);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(dur, 9000);
    set_airplay_progress(4000, -5);
    EXPECT_EQ(get_airplay_position(), 4000);
    EXPECT_EQ(get_airplay_duration(), 0) << "a negative value reads as 0";
    set_airplay_progress_valid();
    EXPECT_EQ(is_airplay_progress_valid(), 1);
    clear_airplay_progress_valid();
    EXPECT_EQ(is_airplay_progress_valid(), 0);
}

TEST(ReceiverState, Printing)
{
    testing::internal::CaptureStderr();
    // Here die returns to its caller, and it adds the prefix and the line end itself; debug prints
    // its text as given.
    die("could not open %s!", "/dev/random");
    debug(0, "shown %d\n", 1);
    debug(1, "hidden\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FATAL: could not open /dev/random!\nshown 1\n");
    EXPECT_GT(get_monotonic_raw_ns(), 0);
    // 1.6e18 still fits in 64 signed bits; a clock counting in microseconds or from boot would
    // fall below it.
    EXPECT_GT(get_realtime_ns(), 1600000000LL * 1000000000LL);
}

} // namespace
