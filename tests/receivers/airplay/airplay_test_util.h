/*
 * airplay_test_util.h - what the AirPlay receiver's tests share: an output
 * record whose slots record their calls and keep the PCM written (paced
 * like a device, so the player thread runs at a known speed), a stream's
 * connection record, a tone, and the comparison of written PCM with it.
 */
#ifndef TQ58_AIRPLAY_TEST_UTIL_H
#define TQ58_AIRPLAY_TEST_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include "common.h"

/* The recording output. reset() clears what it kept; speed 2 takes each
 * written frame in half its play time, 0 not at all. */
namespace recorder {
void reset(double speed = 1.0, int rate = 44100);
/* The record to put into config.output (the start fill 50). */
airplay_output_ops *record();
/* "create(AIRPLAY,44100,16,2,0,0,0)", "track_info(a|b|c|...)", "play", "stop",
 * "set_volume(50)", "cover_art(data|image/jpeg|3)". */
std::vector<std::string> calls();
/* Every sample written, in order (interleaved stereo). */
std::vector<int16_t> pcm();
/* How many samples were written, and those from sample `from` on: a wait
 * that polls reads the new part only, as the capture of a player that
 * underruns grows without end and its lock is the one the writes take. */
size_t samples();
std::vector<int16_t> pcm_from(size_t from);
size_t writes();
/* What write returns from now on. */
void set_write_result(int result);
void set_speed(double speed);
/* While held, write waits (with what it was given already kept). */
void hold(bool on);
/* A write waits in hold (the player thread is parked in it). */
bool held();
/* The threads of the process when play was last called. */
size_t threads_at_play();
size_t thread_count();
} // namespace recorder

/* config as the receiver's start sets it, with the recording output. */
void use_recording_output(double speed = 1.0);

/* A connection that announced the usual stream: 352 frames, 16-bit stereo,
 * 44,100 Hz ("96 352 0 16 40 10 14 2 255 0 0 44100"), no key. */
rtsp_conn stream_conn();

/* Interleaved stereo: a 1 kHz tone of seconds at rate (right channel at
 * half the level, so channels cannot swap unseen). */
std::vector<int16_t> tone(double seconds, int rate = 44100);

/* "" when written is silence, then exactly ref (from its first non-silent
 * frame), then silence; else what differs. */
std::string expect_padded(const std::vector<int16_t> &written, const std::vector<int16_t> &ref);

/* The receiver as the engine runs it: start_airplay on a thread of its
 * own with the recording output (reset to speed), until stop() or the end
 * of the object. The constructor returns once port 5000 answers. */
class ReceiverRun {
public:
    explicit ReceiverRun(double speed = 1.0, const char *service_name = "ZUVO TQ58");
    ~ReceiverRun();
    ReceiverRun(const ReceiverRun &) = delete;
    ReceiverRun &operator=(const ReceiverRun &) = delete;
    /* stop_airplay, then start_airplay's return awaited. */
    void stop();
    /* True once start_airplay has returned. */
    bool returned() const;
    airplay_player_ops *record() { return &rec_; }

private:
    airplay_player_ops rec_{};
    std::thread thread_;
    std::atomic<bool> returned_{false};
    bool stopped_ = false;
};

/* A TCP connection to port on host succeeds (waits up to the event bound). */
bool port_answers(const char *host, int port);

namespace raop {
class RtspClient;
class RtpSender;
struct RtspResponse;
} // namespace raop
/* OPTIONS, ANNOUNCE (sdp, else the usual stream's), SETUP and RECORD of a
 * sender whose RTP side is rtp: the receiver's RTP port, or -1. */
int start_stream(raop::RtspClient &c, raop::RtpSender &rtp, const std::string &sdp = "");
/* One life of the receiver with senders on it: two that have asked OPTIONS
 * (over IPv4 and over IPv6) and, with streaming, a third that holds the
 * player; meanwhile runs once the first two are in. The stop must end
 * every connection and start_airplay; the checks are the test's (wrap the
 * call in ASSERT_NO_FATAL_FAILURE). */
void receiver_cycle(double speed, bool streaming, const std::function<void()> &meanwhile = {});
/* The server_port of a SETUP answer's Transport, or -1. */
int server_port(const raop::RtspResponse &r);
/* Descriptors open in this process. */
size_t open_descriptors();

/* A 2048-bit RSA key in PKCS#1 PEM made once per process by openssl, and
 * its public half. */
const std::string &test_key_pem();
const std::string &test_public_pem();
/* The test key as the receiver's key file of the box root in TQ58_ROOT,
 * with that mode. */
void install_receiver_key(mode_t mode = 0600);

#endif
