/*
 * playback_test_util.cc - the engine, the captures and the reference
 * decodes of the playback tests.
 */
#include "playback_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "alsa_test_env.h"
#include "box.h"
#include "decoder.h"
#include "neighbour_standins.h"
#include "pcm_control.h"
#include "player_interface.h"
#include "player_output.h"

std::string fixture(const char *name)
{
    return std::string(TQ58_BINARY_ROOT) + "/fixtures/audio/" + name;
}

PlaybackEngine::PlaybackEngine(int work_mode, bool pace, bool open_now) : work_mode_(work_mode)
{
    use_test_alsa_config();
    box.mkdir("/tmp/alsa");
    setenv("TQ58_ALSA_OUT", box.path("/tmp/alsa").c_str(), 1);
    if (pace)
        setenv("TQ58_PCM_PACE", "1", 1);
    else
        unsetenv("TQ58_PCM_PACE");
    box.sound_card();
    standin_reset();
    init_pcm_device();
    set_out_device(0, LOCAL_ANALOG);
    set_out_dev_sample_array_max(LOCAL_ANALOG, 192000);
    init_decoder();
    init_player_output();
    set_work_mode(work_mode);
    if (open_now)
        open();
}

void PlaybackEngine::open()
{
    open_player(work_mode_);
    open_ = true;
}

void PlaybackEngine::close()
{
    if (open_)
        close_player();
    open_ = false;
}

PlaybackEngine::~PlaybackEngine()
{
    close();
    uninit_player_output();
    uninit_decoder();
    uninit_pcm_device();
}

std::string PlaybackEngine::capture() const
{
    std::string file = box.read("/tmp/alsa/hw-0-0.wav");
    if (file.size() < 44)
        return "";
    uint32_t n = 0;
    memcpy(&n, file.data() + 40, 4);
    return file.substr(44, n);
}

std::vector<std::pair<long, std::string>> thread_names()
{
    std::vector<std::pair<long, std::string>> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        std::getline(in, name);
        out.emplace_back(std::stol(e.path().filename().string()), name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool eventually(const std::function<bool()> &fn, int timeout_ms)
{
    for (int i = 0; i < timeout_ms; i += 5) {
        if (fn())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fn();
}

bool PlaybackEngine::wait_status(int status, int timeout_ms) const
{
    for (int i = 0; i < timeout_ms; i += 5) {
        if (get_player_status() == status)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool PlaybackEngine::wait_track_end(int timeout_ms) const
{
    for (int i = 0; i < timeout_ms; i += 5) {
        if (get_player_status() == PLAYER_STOPPED && get_player_done_flag() == 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
