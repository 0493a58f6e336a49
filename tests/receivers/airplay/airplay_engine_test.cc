/*
 * The stream through the engine's own AirPlay record: the test sender's
 * tone, decoded by the player and written by the engine in real time into
 * the test ALSA configuration's WAV file, arrives there sample for sample
 * in the output's format; the engine reports an AIRPLAY track, and the
 * sender's volume becomes the engine's step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "airplay_test_util.h"
#include "audio_track.h"
#include "neighbour_standins.h"
#include "playback_test_util.h"
#include "player.h"
#include "player_interface.h"
#include "player_output.h"
#include "raop_sender.h"
#include "rtp.h"
#include "vol_manager.h"

namespace {

/* The tone as the analogue output holds it. */
std::vector<Frame> as_output(const std::vector<int16_t> &pcm, int bits)
{
    std::vector<Frame> out(pcm.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        uint32_t l = static_cast<uint16_t>(pcm[2 * i]), r = static_cast<uint16_t>(pcm[2 * i + 1]);
        if (bits == 32)
            out[i] = static_cast<Frame>(l << 16) | static_cast<Frame>(r << 16) << 32;
        else
            out[i] = l | r << 16;
    }
    return out;
}

/* Frames of the capture: 8 bytes at 32 bits, 4 at 16. */
std::vector<Frame> capture_frames(const std::string &bytes, int bits)
{
    if (bits == 32)
        return frames_of(bytes);
    std::vector<Frame> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); i++) {
        uint32_t f;
        memcpy(&f, bytes.data() + 4 * i, 4);
        out[i] = f;
    }
    return out;
}

TEST(AirplayThroughTheEngine, TheToneReachesTheCaptureAndTheVolumeTheEngine)
{
    set_player_volume(100);
    set_player_mute_status(0);
    PlaybackEngine engine(AIRPLAY, true);
    config_init(&g_airplay_player_ops);
    receiver_running = 1;
    EXPECT_EQ(config.buffer_start_fill, 50);
    EXPECT_EQ(config.apname, "ZUVO TQ58");

    raop::RtpOptions o;
    o.codec = raop::Codec::Alac;
    o.first_seq = 0xFF00;
    raop::RtpSender sender(o);
    ASSERT_EQ(sender.error(), "");
    std::vector<int16_t> pcm(static_cast<size_t>(0.3 * 44100) * 2, 0);
    const std::vector<int16_t> t = tone(3.0);
    pcm.insert(pcm.end(), t.begin(), t.end());
    pcm.resize(pcm.size() + static_cast<size_t>(0.3 * 44100) * 2, 0);
    ASSERT_TRUE(sender.load(pcm));

    rtsp_conn conn = stream_conn();
    const int port = rtp_setup(&conn.remote, sender.control_port(), sender.control_port());
    ASSERT_GT(port, 0);
    engine.ui.take();
    ASSERT_EQ(player_play(&conn), 0);
    EXPECT_EQ(get_playing_mode(), AIRPLAY);
    sender.set_receiver_port(port);
    sender.send_all();
    EXPECT_EQ(get_player_status(), PLAYER_PLAYING);
    ASSERT_TRUE(eventually([&] { return engine.log.has("underrun\n"); }, 30000));

    player_set_airplay_volume(-15);
    EXPECT_EQ(get_player_volume(), 50);
    EXPECT_EQ(g_airplay_player_ops.output.volume, 50.0);

    rtp_shutdown();
    airplay_player_stop();
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    receiver_running = 0;

    const int bits = g_config->out_bits_per_sample;
    EXPECT_EQ(g_config->out_sample_rate, 44100);
    std::vector<Frame> capture = capture_frames(engine.capture(), bits);
    EXPECT_EQ(expect_zero_padded(capture, as_output(t, bits)), "") << bits << " bits";

    bool reported = false;
    for (const UiMsg &m : engine.ui.take())
        if (m.kind == 40 && m.text.rfind("status=1,sample=44100", 0) == 0)
            reported = true;
    EXPECT_TRUE(reported) << "the engine's play report of the track";
    EXPECT_TRUE(engine.log.has("exit airplay_player_stop\n"));
}

} // namespace
