/*
 * playback_test_util.h - what the playback tests share: an engine on the
 * test ALSA configuration (the board's card with the analogue output as a
 * WAV file, optionally paced in real time), the capture of that file, FFmpeg
 * as the reference decoder, and comparisons of captured audio with it.
 */
#ifndef TQ58_PLAYBACK_TEST_UTIL_H
#define TQ58_PLAYBACK_TEST_UTIL_H

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "pcm_frames.h"
#include "run_command.h"

std::string fixture(const char *name);

/* FFmpeg's decode of a file as interleaved 32-bit samples, each channel of
 * a mono file doubled (the engine plays mono on both channels). */
std::vector<Frame> ffmpeg_frames(const std::string &file, int channels);

/* The stretches of a capture between runs of at least min_gap silent
 * frames: [begin, end) frame indices. */
struct AudioRun {
    size_t begin, end;
};
std::vector<AudioRun> audio_runs(const std::vector<Frame> &capture, size_t min_gap = 64);
/* When run r of capture continues ref from position from (a few silent
 * frames of ref at from may have gone into the gap before it): the ref
 * position just after the run; else -1. */
long match_run(const std::vector<Frame> &capture, const AudioRun &r, const std::vector<Frame> &ref,
               size_t from);

/* The engine of one test: box root, log, "/ui", PCM output on the board's
 * analogue output (card 0, device 0), decoder and player records, and the
 * work mode opened (unless open is false). Everything is undone in reverse
 * at the end. */
class PlaybackEngine {
public:
    explicit PlaybackEngine(int work_mode, bool pace = true, bool open = true);
    ~PlaybackEngine();
    /* open_player / close_player of the work mode. */
    void open();
    void close();
    PlaybackEngine(const PlaybackEngine &) = delete;
    PlaybackEngine &operator=(const PlaybackEngine &) = delete;

    /* The bytes written to the analogue output since it was last opened. */
    std::string capture() const;
    /* Polls until the status is the given one. */
    bool wait_status(int status, int timeout_ms) const;
    /* Polls until the track has ended: status 4 and no play thread. */
    bool wait_track_end(int timeout_ms) const;

    BoxRoot box;
    BoxLog log{box};
    UiQueue ui;

private:
    int work_mode_;
    bool open_ = false;
};

/* The threads of this process: (thread id, name cut to 15 characters as
 * the kernel keeps it), in id order. */
std::vector<std::pair<long, std::string>> thread_names();
/* Polls until fn() is true. */
bool eventually(const std::function<bool()> &fn, int timeout_ms = 3000);

#endif
