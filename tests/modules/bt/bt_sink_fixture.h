/*
 * bt_sink_fixture.h - what the Bluetooth sink's tests share: the engine on
 * the test ALSA configuration with the work mode BTSINK (opened by each
 * test), the scripted Bluetooth world, the stepped clock of the stack's
 * waits, phone streams made with FFmpeg, and what reached the analogue
 * output.
 */
#ifndef TQ58_BT_SINK_FIXTURE_H
#define TQ58_BT_SINK_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "box_log.h"
#include "bt_sink_control.h"
#include "bt_sink_server.h"
#include "bt_test_clock.h"
#include "bt_world.h"
#include "mq_transport.h"
#include "playback_test_util.h"
#include "player_interface.h"
#include "player_output.h"
#include "wait_for.h"

inline const char k_addr[] = "11:22:33:44:55:66";
inline const char k_path[] = "/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dpsnk/source";

struct StreamKind {
    const char *codec;
    const char *format;   // as the audio daemon names it
    const char *ffmpeg;   // raw sample format of FFmpeg
    int rate;
};

inline size_t index_of(const std::vector<std::string> &lines, const std::string &line, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i] == line)
            return i;
    return lines.size();
}

/* Whether a thread of that name runs (the kernel keeps 15 characters). */
inline bool has_thread(const std::string &name)
{
    for (const auto &[id, n] : thread_names())
        if (n == name.substr(0, 15))
            return true;
    return false;
}

class BtSink : public ::testing::Test {
protected:
    BtSink() : engine(BTSINK, true, false), world(engine.box) {}

    ~BtSink() override
    {
        engine.close();
    }

    std::string infile() const
    {
        return "/tmp/alsa/bluealsa-" + std::string(k_addr) + "-a2dp.raw";
    }

    /* Half a second of a stereo tone in the stream's raw format, then half
     * a second of silence (past the end of the file the capture hands out
     * silence); the file's bytes. FFmpeg writes it beside its
     * place and it is renamed into place whole: a capture opened while
     * FFmpeg was still writing would take the part written so far for the
     * whole stream and lose the rest (the capture of a file ends where the
     * file ends), and a link running while the test makes the file opens
     * the capture at any moment. */
    std::string make_stream_file(const StreamKind &k)
    {
        const std::string place = engine.box.path(infile());
        const std::string out = place + ".part";
        int status = -1;
        run_output({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=0.5:sample_rate=" + std::to_string(k.rate),
                    "-f", "lavfi", "-i",
                    "sine=frequency=660:duration=0.5:sample_rate=" + std::to_string(k.rate),
                    "-filter_complex", "[0][1]amerge=inputs=2,apad=pad_dur=0.5", "-ar",
                    std::to_string(k.rate), "-f", k.ffmpeg, out},
                   &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::rename(out.c_str(), place.c_str()), 0) << out;
        return engine.box.read(infile());
    }

    std::string log() const { return engine.log.text(); }

    /* What the analogue output has been given so far (its WAV header's
     * lengths are written only at the close). */
    std::string played() const
    {
        std::string wav = engine.box.read("/tmp/alsa/hw-0-0.wav");
        return wav.size() > 44 ? wav.substr(44) : "";
    }

    /* The frames of 16-bit stereo audio that are not silent. */
    static std::string sound_of(const std::string &pcm)
    {
        static const char k_silent[4] = {};
        std::string out;
        out.reserve(pcm.size());
        for (size_t i = 0; i + 4 <= pcm.size(); i += 4)
            if (memcmp(pcm.data() + i, k_silent, 4) != 0)
                out.append(pcm, i, 4);
        return out;
    }
    /* Waits until the sound of a 16-bit stereo stream has played whole and
     * in order, allowing silence between its frames (what a sink that a
     * crowded machine starved for a moment plays). The wait is bounded by
     * the clock: each look reads the whole capture. */
    bool sound_played(const std::string &stream, std::chrono::milliseconds bound) const
    {
        const std::string sound = sound_of(stream);
        return wait_for([&] { return sound_of(played()).find(sound) != std::string::npos; }, bound,
                        std::chrono::milliseconds(100));
    }

    bool wait_log(const std::string &line, size_t n = 1, int timeout_ms = 20000)
    {
        return eventually([&] { return count_of(log(), line) >= n; }, timeout_ms);
    }

    PlaybackEngine engine;
    SteppedBtClock clock;
    BtWorld world;
};

#endif
