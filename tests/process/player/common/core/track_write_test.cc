/*
 * The write slot of the ring-buffer sources and the edges of create and
 * pause: the pacing by fill level, the refusals and their codes, the end of
 * a DSD track, a null block, too many channels, and the pause of the
 * Bluetooth sink that tells the panel nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio_track.h"
#include "decoder.h"
#include "engine_test_util.h"
#include "local_player.h"
#include "pcm_control.h"
#include "pcm_ring.h"
#include "play_thread.h"
#include "player_interface.h"
#include "player_output.h"
#include "process_bar.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_unit = 1000; /* play_size: one unit of 10 ms */

class TrackWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_pcm_device();
        set_out_device(0, NO_OUT_DEV); /* USB_HOST_NULL would drop every block */
        init_decoder();
        init_player_output();
        set_work_mode(LOCALPLAYER);
        set_playing_mode(LOCALPLAYER);
        init_local(&g_local_player_ops);
        g_config->play_size = k_unit;
        g_config->player_done_flag = 0;
        pcm_ring_reset();
    }
    void TearDown() override
    {
        release_local();
        uninit_player_output();
        uninit_decoder();
        uninit_pcm_device();
    }

    /* Fills the ring to n units. */
    static void fill_units(int n)
    {
        pcm_ring_reset();
        std::vector<char> unit(k_unit, 'u');
        for (int i = 0; i < n; i++)
            pcm_ring_write(unit.data(), k_unit);
    }

    BoxRoot box_;
    BoxLog log_{box_};
    UiQueue ui_;
    std::vector<char> block_ = std::vector<char>(k_unit, 'b');
};

TEST_F(TrackWrite, PacedByTheFillLevel)
{
    resume_decoder(); /* a decoder that runs */
    struct Case {
        int units;
        std::chrono::milliseconds at_least;
    };
    for (const Case &c : {Case{0, 0ms}, Case{39, 0ms}, Case{40, 1ms}, Case{59, 1ms},
                          Case{60, 2ms}, Case{79, 2ms}}) {
        fill_units(c.units);
        auto t0 = Clock::now();
        EXPECT_EQ(audio_track_write(block_.data(), k_unit), 0) << c.units;
        EXPECT_GE(Clock::now() - t0, c.at_least) << c.units;
        EXPECT_EQ(pcm_ring_avail(), (c.units + 1) * k_unit) << c.units;
    }

    /* Full: it waits until the play thread has taken the ring below 80
     * units. */
    fill_units(80);
    std::thread reader([] {
        std::this_thread::sleep_for(120ms);
        std::vector<char> sink(4 * k_unit);
        pcm_ring_read(sink.data(), 4 * k_unit);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(audio_track_write(block_.data(), k_unit), 0);
    EXPECT_GE(Clock::now() - t0, 100ms);
    reader.join();
    EXPECT_EQ(pcm_ring_avail(), 77 * k_unit);
}

TEST_F(TrackWrite, RefusedOnceThePlayThreadHasEndedUnlessTheDecoderStops)
{
    g_config->player_done_flag = 1;
    fill_units(10);
    /* A stopping decoder (state 3) still hands its block over. */
    EXPECT_EQ(audio_track_write(block_.data(), k_unit), 0);
    EXPECT_EQ(pcm_ring_avail(), 11 * k_unit);
    resume_decoder();
    EXPECT_EQ(audio_track_write(block_.data(), k_unit), TRACK_WRITE_DROPPED);
    EXPECT_EQ(pcm_ring_avail(), 11 * k_unit);
}

TEST_F(TrackWrite, CodesOfTheDecoderPath)
{
    resume_decoder();
    EXPECT_EQ(audio_track_write(nullptr, 100), 0);
    EXPECT_TRUE(log_.has("buf = NULL\n"));
    EXPECT_EQ(pcm_ring_avail(), 0);
    EXPECT_EQ(audio_track_write(block_.data(), 0), 0);
    EXPECT_EQ(audio_track_write(block_.data(), -5), TRACK_WRITE_STOP);
    EXPECT_TRUE(log_.has("pcm_length < 0, stop decoder!\n"));

    /* A DSD track that delivers nothing: before its end wait, past it
     * stop. */
    g_config->is_dsd = 1;
    g_zuvo_local.load()->duration_ms = 9000;
    reset_process_bar(8000, 9000, 8000);
    EXPECT_EQ(audio_track_write(block_.data(), 0), TRACK_WRITE_DROPPED);
    reset_process_bar(10000, 9000, 10000);
    EXPECT_EQ(audio_track_write(block_.data(), 0), TRACK_WRITE_STOP);
    EXPECT_TRUE(log_.has("position > duration! 10000 9000, stop decoder\n"));

    g_config->play_fail = 1;
    EXPECT_EQ(audio_track_write(block_.data(), k_unit), TRACK_WRITE_STOP);
}

TEST_F(TrackWrite, TooManyChannelsCreateNothing)
{
    /* With the USB output but no DAC (USB_HOST_NULL) create answers first. */
    ASSERT_EQ(set_out_device(0, USB_HOST), USB_HOST_NULL);
    set_playing_mode(NO_WORK_MODE);
    EXPECT_EQ(audio_track_create("LOCAL", 44100, 32, 3, 0, 0, nullptr), 0);
    EXPECT_EQ(get_playing_mode(), LOCALPLAYER);
    set_out_device(0, NO_OUT_DEV);
    EXPECT_EQ(audio_track_create("LOCAL", 44100, 32, 3, 0, 0, nullptr), -1);
    EXPECT_TRUE(log_.has("channels=3, not support\n"));
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    EXPECT_EQ(g_config->out_sample_rate, 0);
}

TEST_F(TrackWrite, PauseTellsThePanelExceptInTheBluetoothSink)
{
    g_config->out_sample_rate = 48000;
    g_config->exit_flag = 0;
    set_player_status(PLAYER_PLAYING);
    audio_track_pause();
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);
    EXPECT_EQ(ui_.take(), (std::vector<UiMsg>{{40, "status=0,sample=48000,dsd=0,mqa=0,bt_code=0"}}));
    set_work_mode(BTSINK);
    set_player_status(PLAYER_PLAYING);
    audio_track_pause();
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);
    EXPECT_TRUE(ui_.take().empty());
}

TEST_F(TrackWrite, StartThresholdAndSilenceByOutput)
{
    g_config->play_size = 100;
    struct Case {
        int work_mode, rate, threshold;
    };
    for (const Case &c : {Case{LOCALPLAYER, 44100, 500}, Case{LOCALPLAYER, 96000, 500},
                          Case{DLNA, 176400, 1000}, Case{LOCALPLAYER, 192000, 1000},
                          Case{BTSINK, 44100, 2000}, Case{BTSINK, 192000, 2000}}) {
        set_work_mode(c.work_mode);
        g_config->out_sample_rate = c.rate;
        EXPECT_EQ(play_start_threshold(), c.threshold) << c.work_mode << " " << c.rate;
    }

    /* DSD words on I2S3 idle with 0x69; everything else with 0. */
    box_.sound_card();
    struct Silence {
        int out_dev, is_dsd, dsd_mode, byte;
    };
    for (const Silence &c : {Silence{I2S3_OUT, 1, DSD_MODE_NATIVE, 0x69},
                             Silence{I2S3_OUT, 1, DSD_MODE_DOP, 0x69},
                             Silence{I2S3_OUT, 1, DSD_MODE_D2P, 0},
                             Silence{I2S3_OUT, 0, DSD_MODE_NATIVE, 0},
                             Silence{USB_HOST, 1, DSD_MODE_DOP, 0},
                             Silence{NO_OUT_DEV, 1, DSD_MODE_NATIVE, 0}}) {
        set_out_device(0, c.out_dev);
        g_config->is_dsd = c.is_dsd;
        set_dsd_mode(c.dsd_mode);
        EXPECT_EQ(play_silence_byte(), c.byte) << c.out_dev << " " << c.dsd_mode;
    }
}

} // namespace
