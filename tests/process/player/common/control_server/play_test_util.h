/*
 * play_test_util.h - the player around play control in a test: for each
 * test a fresh box root (log in a file, the databases, the mount table),
 * the engine on the test ALSA configuration (the board's analogue output
 * written to a WAV file, in real time or as fast as it goes) with a work
 * mode opened and the sequencer stopped; for the whole binary "/ui" read as
 * the panel daemon would and a phone on the phone link. Songs are tones
 * made with FFmpeg, each its own pitch, so the captured audio tells which
 * one played.
 */
#ifndef TQ58_TEST_PLAY_TEST_UTIL_H
#define TQ58_TEST_PLAY_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "box_root.h"

/* One stereo frame of 32-bit samples as the analogue output takes them. */
using Frame = uint64_t;

/* One entry of the now-playing list as the test stores it (list ids and
 * positions 1, 2, ... in order). Null texts are missing values. */
struct Entry {
    std::string path; /* box path */
    const char *title = nullptr;
    const char *artist = nullptr;
    const char *album = nullptr;
    const char *genre = nullptr;
    int track = 0;
    int is_cue = 0;
    int offset = 0;   /* ms */
    int duration = 0; /* ms */
    int is_sacd = 0;
};

/* One song of SONG (IDs 1, 2, ... in order). */
struct LibrarySong {
    std::string path; /* box path */
    const char *title = nullptr;
    const char *artist = nullptr;
    const char *album = nullptr;
    const char *genre = nullptr;
};

class PlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    /* Opens the engine in the work mode (after SetUp: LOCALPLAYER, paced
     * in real time, since the decoder of an unpaced output falls behind and
     * gaps of silence go in); the sequencer is stopped. */
    void reopen(int work_mode, bool paced);

    /* A tone of `hz` for `seconds` (stereo, 44.1 kHz FLAC) at a box path,
     * which it returns. */
    std::string tone(const std::string &abs, int hz, double seconds);
    /* n songs of their own pitch and length at /tmp/udisk0/t1.flac, ... */
    std::vector<std::string> songs(int n, double seconds = 0.3);
    /* Copies a generated audio fixture to a box path, which it returns. */
    std::string copy_fixture(const std::string &name, const std::string &abs);

    /* Replaces the now-playing list with the entries. */
    void set_list(const std::vector<Entry> &entries);
    /* Stores the songs in SONG. */
    void store(const std::vector<LibrarySong> &songs);
    /* Marks the paths as favourites. */
    void love(const std::vector<std::string> &paths);
    /* A USB partition in the mount table (the sequencer and the resume
     * need a disk). */
    void mount_disk();

    /* The track the last start began has played to its end. */
    static bool played(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /* Routes a phone request as the command loop does: "0100" plays a
     * list kind from an index. */
    static void route(const std::string &text);
    static void play_request(int index, int kind, const std::string &name = "");

    /* The frames the analogue output took since it was last opened. */
    std::vector<Frame> capture() const;
    /* FFmpeg's decode of a (host) file as the analogue output takes it. */
    static std::vector<Frame> decode(const std::string &path);
    /* "" when the capture's first sound is the start of the file's (a box
     * path). */
    std::string starts_with(const std::string &path) const;

    /* The player's log since SetUp. */
    std::string log() const;
    bool log_has(const std::string &text) const { return log().find(text) != std::string::npos; }
    /* The kind-0 texts on "/ui" since the last look. */
    std::vector<std::string> ui_texts();
    /* The frames the phone received within the window (until one fails to
     * come in time), without the position pushes ("a103"). */
    std::vector<std::string> phone_frames(std::chrono::milliseconds window =
                                              std::chrono::milliseconds(150));
    /* Waits until a phone frame beginning with the prefix arrives: every
     * frame until then, that one included ({} when none came). */
    std::vector<std::string> phone_until(const std::string &prefix,
                                         std::chrono::milliseconds timeout);

    /* A previous or next is refused within a second of the one before
     * (wall clock): waits until one would be taken, and notes the time
     * for the next wait. */
    static void await_step();

    BoxRoot box_;

private:
    void open_engine(int work_mode, bool paced);
    void close_engine();
    int work_mode_ = 0;
    size_t ui_from_ = 0;
};

/* Polls until fn() holds. */
bool eventually(const std::function<bool()> &fn,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

/* The song push's JSON parsed twice over (the outer object and the song
 * object in its string): "" when both are valid JSON, else what failed. */
std::string check_song_json(const std::string &json);

#endif
