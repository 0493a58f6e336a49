/*
 * airplay_test_util.cc - the recording output, the stream record, the tone
 * and the comparison of the receiver's tests.
 */
#include "airplay_test_util.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace recorder {
namespace {

using clock = std::chrono::steady_clock;

// Guards the recording state below: the player thread fills it through the slots while the test
// reads it through accessors that return copies.
std::mutex g_lock;
std::vector<std::string> g_calls;
std::vector<int16_t> g_pcm;
size_t g_writes = 0;
int g_write_result = 0;
double g_speed = 1.0;
int g_rate = 44100;
// The simulated device clock: the moment at which the audio accepted so far would have finished
// playing.
clock::time_point g_next;
bool g_hold = false;
std::condition_variable g_release;

// Writes parked in the hold. Each one counts itself in and out under the lock.
int g_waiting = 0;
size_t g_threads_at_play = 0;

void add(std::string call)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.push_back(std::move(call));
}

int write_slot(const void *buf, int bytes)
{
    clock::time_point until;
    int result;
    {
        std::unique_lock<std::mutex> lock(g_lock);
        g_waiting++;
        // Waiting gives the lock up, so hold(false) and the accessors can get in. The samples are
        // appended after the wait, so those of a parked write do not show in pcm() until it is
        // released.
        g_release.wait(lock, [] { return !g_hold; });
        g_waiting--;
        const auto *s = static_cast<const int16_t *>(buf);
        g_pcm.insert(g_pcm.end(), s, s + bytes / 2);
        g_writes++;
        result = g_write_result;
        if (g_speed > 0) {
            auto now = clock::now();
            // After a gap of more than 100 ms the clock restarts from now; otherwise the following
            // writes would pass without sleeping until the lost time was made up. A smaller lag is
            // kept, so the average speed holds.
            if (g_next < now - std::chrono::milliseconds(100))
                g_next = now;
            // Four bytes make one 16-bit stereo frame: 1408 bytes are 352 frames, about 8 ms at
            // 44,100 Hz and speed 1, and about 4 ms at speed 2.
            g_next += std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>(bytes / 4.0 / g_rate / g_speed));
        }
        until = g_next;
    }
    // The sleep comes after the lock is released, so readers are not blocked for the play time of
    // a write.
    if (g_speed > 0)
        std::this_thread::sleep_until(until);
    return result;
}

// The context pointer is recorded just as present or absent, since its address would make the
// expected text differ from run to run.
int create_slot(const char *name, int rate, int bits, int channels, int is_dsd, int mqa, void *ctx)
{
    std::ostringstream os;
    os << "create(" << name << "," << rate << "," << bits << "," << channels << "," << is_dsd
       << "," << mqa << "," << (ctx ? "ctx" : "0") << ")";
    add(os.str());
    return 0;
}

void stop_slot() { add("stop"); }
void play_slot()
{
    // Counted before the lock is taken, as the count reads a directory and needs none of the
    // guarded state.
    size_t n = thread_count();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_threads_at_play = n;
    }
    add("play");
}
void pause_slot() { add("pause"); }
void volume_slot(double step)
{
    std::ostringstream os;
    os << "set_volume(" << step << ")";
    add(os.str());
}
void mute_slot(int on) { add("mute(" + std::to_string(on) + ")"); }
void track_info_slot(const char *title, const char *artist, const char *album, int rate, int bits,
                     int channels, int duration_s, int position_ms, const char *state,
                     const char *source)
{
    std::ostringstream os;
    os << "track_info(" << title << "|" << artist << "|" << album << "|" << rate << "|" << bits
       << "|" << channels << "|" << duration_s << "|" << position_ms << "|" << state << "|"
       << source << ")";
    add(os.str());
}
void cover_slot(const void *data, const char *mime, int size)
{
    std::ostringstream os;
    os << "cover_art(" << (data ? "data" : "null") << "|" << mime << "|" << size << ")";
    add(os.str());
}

// Initialised by position, so the entries must follow the field order of airplay_output_ops. The
// null leaves the slot between track info and cover art unset.
airplay_output_ops g_record = {
    "recorder", write_slot, create_slot, stop_slot, play_slot, pause_slot, volume_slot, mute_slot,
    track_info_slot, nullptr, cover_slot, 100, 100.0, 0, 0, 50, {0, 0, 0}, "/tmp", {0, 0, 0},
};

} // namespace

// Also releases a held write. The waiting count is left alone, because a parked write still takes
// itself off it on waking; zeroing it here would drive it negative.
void reset(double speed, int rate)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.clear();
    g_pcm.clear();
    g_writes = 0;
    g_write_result = 0;
    g_speed = speed;
    g_rate = rate;
    g_next = clock::now();
    g_hold = false;
    g_release.notify_all();
    g_record.volume = 100.0;
}

airplay_output_ops *record()
{
    return &g_record;
}

size_t thread_count()
{
    size_t n = 0;
    // With an error code the iterator does not throw when the directory cannot be opened; it
    // equals the end iterator and the count is 0.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

bool held()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_waiting > 0;
}

size_t threads_at_play()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_threads_at_play;
}

void set_speed(double speed)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_speed = speed;
    // Restarts the clock, so time still owed at the old speed does not delay the next write.
    g_next = clock::now();
}

void hold(bool on)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_hold = on;
    g_release.notify_all();
}

std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_calls;
}

std::vector<int16_t> pcm()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_pcm;
}

size_t samples()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_pcm.size();
}

std::vector<int16_t> pcm_from(size_t from)
{
    std::lock_guard<std::mutex> lock(g_lock);
    // A start at or past the end gives an empty result, which also keeps the iterator below within
    // the vector.
    if (from >= g_pcm.size())
        return {};
    return std::vector<int16_t>(g_pcm.begin() + static_cast<long>(from), g_pcm.end());
}

size_t writes()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_writes;
}

void set_write_result(int result)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_write_result = result;
}

} // namespace recorder

namespace {
airplay_player_ops g_recording_player = {"ZUVO TQ58", nullptr, {}};
}

void use_recording_output(double speed)
{
    recorder::reset(speed);
    // Copied after the reset, so the copy starts with the restored volume of 100.
    g_recording_player.output = *recorder::record();
    config_init(&g_recording_player);
    /* Calls must reach the recorder's own record, whose volume field the
     * player writes. */
    config.output = recorder::record();
    receiver_running = 1;
}

rtsp_conn stream_conn()
{
    rtsp_conn c;
    const int fmtp[12] = {96, 352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
    memcpy(c.fmtp, fmtp, sizeof fmtp);
    auto *in = reinterpret_cast<sockaddr_in *>(&c.remote);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return c;
}

std::vector<int16_t> tone(double seconds, int rate)
{
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> out(n * 2);
    // Frame 0 is silent because the sine starts at zero. Near the first peak, at frame 11 for
    // 44,100 Hz, the pair is 20000 and 10000.
    for (size_t i = 0; i < n; i++) {
        double s = std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate);
        out[2 * i] = static_cast<int16_t>(std::lround(s * 20000));
        out[2 * i + 1] = static_cast<int16_t>(std::lround(s * 10000));
    }
    return out;
}

std::string expect_padded(const std::vector<int16_t> &written, const std::vector<int16_t> &ref)
{
    // Packs a left and right pair into one 32-bit value, so a single comparison covers both
    // channels and a swap shows as a difference.
    auto frames = [](const std::vector<int16_t> &v) {
        std::vector<uint32_t> f(v.size() / 2);
        for (size_t i = 0; i < f.size(); i++)
            f[i] = static_cast<uint16_t>(v[2 * i]) | static_cast<uint32_t>(static_cast<uint16_t>(v[2 * i + 1])) << 16;
        return f;
    };
    const std::vector<uint32_t> w = frames(written), r = frames(ref);
    size_t r0 = 0, w0 = 0;
    while (r0 < r.size() && r[r0] == 0)
        r0++;
    while (w0 < w.size() && w[w0] == 0)
        w0++;
    if (r0 == r.size())
        return "the reference is silent";
    if (w0 == w.size())
        return "nothing but silence was written";
    // Also keeps the unsigned subtraction below from wrapping.
    if (w0 < r0)
        return "sound starts before the reference does";
    // Aligns the first sounding frames: if the reference sounds from frame 1 and the written audio
    // from 501, the offset is 500.
    const size_t off = w0 - r0;
    // With offset 500 and a reference of 1000 frames, 1400 written frames are reported as 100
    // frames early.
    if (off + r.size() > w.size())
        return "the written audio ends " + std::to_string(off + r.size() - w.size()) +
               " frames early";
    // Packets are counted from the start of the reference at 352 frames each, so a difference at
    // frame 704 is reported as packet 2.
    for (size_t i = 0; i < r.size(); i++)
        if (w[off + i] != r[i])
            return "frame " + std::to_string(i) + " of " + std::to_string(r.size()) +
                   " differs (packet " + std::to_string(i / 352) + ")";
    for (size_t i = off + r.size(); i < w.size(); i++)
        if (w[i] != 0)
            return "sound after the end at frame " + std::to_string(i);
    return "";
}
