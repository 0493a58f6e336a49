/*
 * network_player.cc - the threads "airplay_func" and "yelto_func" around
 * the blocking entries of the AirPlay receiver and the endpoint library,
 * the endpoint's device-config choice and its play-mode update.
 *
 * The running flags say that a thread was started and must be joined; they
 * stay set after an entry returned on its own, so a source is started at
 * most once per run.
 */
#include "network_player.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "airplay.h"
#include "box.h"
#include "comm_handler_interface.h"
#include "pcm_control.h"
#include "play_order.h"
#include "player_output.h"
#include "util.h"
#include "yelto_host.h"

namespace {

std::atomic<int> g_airplay_running{0};
std::atomic<int> g_yelto_running{0};
pthread_t g_airplay_thread;
pthread_t g_yelto_thread;

// Guards g_last_loop and g_last_shuffle, which together remember the last update accepted, so that
// a repeat of it sends no message.
std::mutex g_play_mode_lock;
std::string g_last_loop;
int g_last_shuffle = 0;

// The longest loop text that can be recognised as a repeat, in bytes; "disabled", the longest one
// with a code of its own, has 8.
constexpr size_t k_loop_text_max = 9;

// The device is judged first: SPDIF_TX gets a 192 name whatever the rate, and a device outside the
// list gets "configure_null". For the others the highest threshold reached decides: 384000 misses
// 705600 but passes 352800, so with DSD_MODE_D2P it gives "configure_384_d2p". Below 88200 the DSD
// mode no longer matters, and below 44100 the result is null.
const char *config_name(int out_dev, int max_rate, int dsd_mode)
{
    const bool d2p = dsd_mode == DSD_MODE_D2P;
    if (out_dev == SPDIF_TX)
        return d2p ? "configure_192_d2p" : "configure_192_dop";
    if (out_dev != LOCAL_ANALOG && out_dev != BTSRC && out_dev != USB_HOST && out_dev != I2S3_OUT)
        return "configure_null";
    if (max_rate >= 705600)
        return d2p ? "configure_768_d2p" : "configure_768_dop";
    if (max_rate >= 352800)
        return d2p ? "configure_384_d2p" : "configure_384_dop";
    if (max_rate >= 176400)
        return d2p ? "configure_192_d2p" : "configure_192_dop";
    if (max_rate >= 88200)
        return "configure_96";
    if (max_rate >= 44100)
        return "configure_48";
    return nullptr;
}

// Only a shuffle of exactly 1 counts as on. A loop text not listed here gives whatever
// get_play_mode() reports, so shuffle is ignored then.
int play_mode_code(const std::string &loop, int shuffle)
{
    if (loop == "loop")
        return shuffle == 1 ? 5 : 6;
    if (loop == "loopone")
        return shuffle == 1 ? 7 : 8;
    if (loop == "disabled")
        return shuffle == 1 ? 9 : 10;
    return get_play_mode();
}

} // namespace

int start_airplay_thread(airplay_player_ops *record)
{
    // A null record starts nothing, and the result is 0 even so. The thread keeps using the
    // record, which must outlive it.
    if (g_airplay_running == 0 && record) {
        if (pthread_create(&g_airplay_thread, nullptr, airplay_func, record) == 0)
            g_airplay_running = 1;
    }
    return 0;
}

void *airplay_func(void *record)
{
    // Set by the new thread as well as by its starter, so the flag is up whichever of them runs
    // first.
    g_airplay_running = 1;
    prctl(PR_SET_NAME, "airplay_func");
    start_airplay(static_cast<airplay_player_ops *>(record));
    return nullptr;
}

void close_airplay(void)
{
    log_error("enter close_airplay\n");
    // The thread handle is valid only while the flag is 1. The stop must come before the join,
    // which waits for the blocking entry to return.
    if (g_airplay_running == 1) {
        stop_airplay();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_join(g_airplay_thread, nullptr);
        g_airplay_running = 0;
    }
    log_error("exit close_airplay\n");
}

int start_yelto_thread(yelto_host_ops *record)
{
    if (g_yelto_running == 0 && record) {
        if (pthread_create(&g_yelto_thread, nullptr, yelto_func, record) == 0)
            g_yelto_running = 1;
    }
    return 0;
}

// The result is a heap copy that the caller must free; it is null when a needed callback is
// missing or config_name has no name to give.
char *switch_yelto_config(yelto_host_ops *record)
{
    if (!record || !record->get_max_sample_rate || !record->get_dsd_mode ||
        !record->get_output_device)
        return nullptr;
    int max_rate = record->get_max_sample_rate();
    int dsd_mode = record->get_dsd_mode();
    int out_dev = record->get_output_device();
    log_debug("max_sample=%d, dsd_mode=%d, out_dev=%d\n", max_rate, dsd_mode, out_dev);
    const char *name = config_name(out_dev, max_rate, dsd_mode);
    if (!name)
        return nullptr;
    return strdup((std::string(YELTO_CONFIG_DIR) + name).c_str());
}

void *yelto_func(void *arg)
{
    auto *record = static_cast<yelto_host_ops *>(arg);
    drop_caches(3);
    g_yelto_running = 1;
    prctl(PR_SET_NAME, "yelto_func");
    char *config = switch_yelto_config(record);
    // Leaving early keeps the flag at 1, so stop_yelto_thread still joins this thread.
    if (!config) {
        log_error("switch yelto config failed\n");
        return nullptr;
    }
    std::string path = box_path(config);
    free(config);
    log_info("yelto_config:%s\n", path.c_str());
    if (access(path.c_str(), F_OK) != 0)
        log_error("yelto config file not exist\n");
    else
        start_yelto(path.c_str(), record);
    log_error("exit yelto_func\n");
    return nullptr;
}

void stop_yelto_thread(void)
{
    if (g_yelto_running == 1) {
        stop_yelto();
        pthread_join(g_yelto_thread, nullptr);
        g_yelto_running = 0;
    }
}

void transport_update_play_mode(const char *loop, int shuffle)
{
    if (!loop) {
        log_error("loop is NULL\n");
        return;
    }
    std::string text(loop, strnlen(loop, k_loop_text_max));
    int code;
    {
        std::lock_guard<std::mutex> lock(g_play_mode_lock);
        // The stored text is cut to 9 bytes, so two longer texts could look alike; the length test
        // makes each of those count as a change.
        if (text == g_last_loop && strlen(loop) <= k_loop_text_max && shuffle == g_last_shuffle)
            return;
        g_last_loop = text;
        g_last_shuffle = shuffle;
        code = play_mode_code(loop, shuffle);
    }
    char msg[32];
    // The mask keeps the code to four hex digits: "loop" with shuffle 1 is code 5 and gives
    // "a102000C0005".
    snprintf(msg, sizeof msg, "%s%s%04x", "a102", "000C", static_cast<unsigned>(code) & 0xffff);
    comm_send_link_msg(msg, 1);
}
