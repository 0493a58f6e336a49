/*
 * player_output.cc - the engine's records g_zuvo_music and g_config: their
 * life, the player status with its lock, the accessors, the names of the
 * engine's codes and the status reports to the panel and the phone.
 */
#include "player_output.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "comm_handler_interface.h"
#include "mq_transport.h"
#include "pcm_ring.h"
#include "process_bar.h"
#include "util.h"

// Creates, guards and releases the two process-wide records that the rest of the engine reads.
// Start-up builds the music record, then the configuration, then the position ticker, and release
// undoes this in reverse. The getters fall back to a fixed default while a record is absent, and
// the setters then do nothing, so they can be called before start-up or after release. Status
// changes go through one lock, while reads of the status are plain atomic loads. Starting and
// pausing also drive the ticker in the modes that use it.
zuvo_music_t *g_zuvo_music = nullptr;
player_config_t *g_config = nullptr;

namespace {

// Indexed directly by the work mode code, so the order must match the codes, and a new mode needs
// its name at the same place.
const char *const k_work_mode_names[WORK_MODE_NUM] = {
    "NO_WORK_MODE", "LOCALPLAYER", "BTSINK", "UAC", "DLNA",     "AIRPLAY",
    "YELTO",        "SPDIF_RX",    "DMR",    "DMC", "DMS",      "MIX",
};

const char *const k_dsd_mode_names[] = {
    "DSD_MODE_NONE", "DSD_MODE_NATIVE", "DSD_MODE_DOP", "DSD_MODE_D2P",
};

/* Playing modes by the names the sources give their tracks, in the order
 * they are compared. */
const struct {
    const char *name;
    int mode;
} k_playing_modes[] = {
    {"LOCAL", LOCALPLAYER}, {"DLNA", DLNA},     {"AIRPLAY", AIRPLAY},
    {"YELTO", YELTO},       {"BTSINK", BTSINK}, {"UAC", UAC},
};

/* Wall-clock time of the last balance message, in microseconds. */
long long g_last_balance_us = 0;
// Guards g_last_balance_us, so that two threads sending at once cannot both pass the interval
// test.
std::mutex g_balance_lock;

void config_start_values(player_config_t *c)
{
    c->play_size = 0;
    c->src_sample_rate = 0;
    c->src_channels = 0;
    c->src_bits_per_sample = 0;
    c->out_sample_rate = 0;
    c->out_channels = 0;
    c->out_bits_per_sample = 0;
    c->stream_type = 0;
    c->duration_ms = 0;
    c->resume_ms = 0;
    c->exit_flag = 0;
    c->play_cmd = PLAYER_STOPPED;
    // Starts at 1 because no track is running yet; get_player_done_flag gives the same answer when
    // there is no configuration.
    c->player_done_flag = 1;
    pcm_ring_wake_writer();
    c->play_fail = 0;
    c->is_dsd = 0;
    c->is_mqa = 0;
    c->bt_codec = 0;
    c->memory_play = 0;
    c->dsd_mode = DSD_MODE_NATIVE;
    c->play_thread_started = 0;
    c->play_thread = pthread_t{};
    c->url_count = 0;
    c->http_thread = pthread_t{};
    c->url_head = nullptr;
    // The tail link holds the address of the pointer to fill next. On an empty list that is
    // url_head itself, so appending needs no special case. As the address lies inside this object,
    // the configuration must not be copied or moved.
    c->url_tail_link = &c->url_head;
}

bool ticker_runs_in(int work_mode)
{
    return work_mode == LOCALPLAYER || work_mode == DLNA;
}

} // namespace

// The result is never null, so it can go straight into a %s; codes outside the table give
// "UNKNOWN".
const char *get_work_mode_name(int work_mode)
{
    return work_mode >= 0 && work_mode < WORK_MODE_NUM ? k_work_mode_names[work_mode] : "UNKNOWN";
}

const char *get_dsd_mode_name(int dsd_mode)
{
    return dsd_mode >= DSD_MODE_NONE && dsd_mode <= DSD_MODE_D2P ? k_dsd_mode_names[dsd_mode]
                                                                  : "UNKNOWN";
}

/* ---- life ------------------------------------------------------------------ */

int init_player_output(void)
{
    // The nothrow form returns null when memory runs out, which turns the failure into a -1 for
    // the caller instead of an exception.
    auto *music = new (std::nothrow) zuvo_music_t();
    if (!music) {
        log_error("malloc g_zuvo_music failed\n");
        return -1;
    }
    music->work_mode = NO_WORK_MODE;
    music->playing_mode = NO_WORK_MODE;
    music->local = nullptr;
    music->yelto = nullptr;
    music->dlna = nullptr;
    music->uac = nullptr;
    music->airplay = nullptr;
    music->btsink = nullptr;
    g_zuvo_music = music;

    auto *config = new (std::nothrow) player_config_t();
    if (!config) {
        log_error("malloc g_config failed\n");
        return -1;
    }
    // The values are filled in before the pointer is published, so a thread that finds g_config
    // set never sees it half prepared.
    config_start_values(config);
    g_config = config;
    init_player_process_bar();
    return 0;
}

int init_player(void)
{
    return init_player_output();
}

void uninit_player_output(void)
{
    if (g_config) {
        // Joins the ticker's thread before the configuration is deleted, so no tick is still
        // running at that point. A second call finds both pointers null and has nothing to
        // release.
        uninit_player_process_bar();
        delete g_config;
        g_config = nullptr;
    }
    delete g_zuvo_music;
    g_zuvo_music = nullptr;
}

void release_player(void)
{
    uninit_player_output();
}

/* ---- status ------------------------------------------------------------------ */

void set_player_status(int status)
{
    if (!g_config)
        return;
    log_debug("set player status %d LOCK\n", status);
    {
        // The lock is needed although play_cmd is atomic: without it a plain set could slip in
        // between the test and the write of set_player_status_if.
        std::lock_guard<std::mutex> lock(g_config->status_lock);
        g_config->play_cmd = status;
    }
    log_debug("set player status %d UNLOCK\n", status);
}

// Tests and changes the status as one step. Both callbacks run with status_lock held, so they must
// not call set_player_status or this function, as the mutex is not recursive and the thread would
// wait for itself. `with` may be null and runs only if the change was made; the result tells
// whether it was.
bool set_player_status_if(int status, bool (*allowed)(int current), void (*with)(void))
{
    if (!g_config)
        return false;
    bool set = false;
    log_debug("set player status %d LOCK\n", status);
    {
        std::lock_guard<std::mutex> lock(g_config->status_lock);
        if (allowed(g_config->play_cmd)) {
            g_config->play_cmd = status;
            if (with)
                with();
            set = true;
        }
    }
    log_debug("set player status %d UNLOCK\n", status);
    return set;
}

int get_player_status(void)
{
    return g_config ? g_config->play_cmd.load() : PLAYER_STOPPED;
}

// Ignored once exit_flag is set, so a late start cannot put a player that is ending back to
// playing.
void player_start(int work_mode)
{
    if (!g_config)
        return;
    log_debug("g_config->exit_flag=%d, work_mode=%d\n", g_config->exit_flag.load(), work_mode);
    if (g_config->exit_flag)
        return;
    set_player_status(PLAYER_PLAYING);
    if (ticker_runs_in(work_mode))
        start_process_bar();
}

void player_pause(int work_mode)
{
    if (!g_config)
        return;
    const char *name = get_work_mode_name(work_mode);
    log_debug("g_config->exit_flag=%d, work_mode=%s\n", g_config->exit_flag.load(), name);
    if (g_config->exit_flag)
        return;
    log_debug("enter player_pause handle %d %s\n", 0, name);
    // The ticker is halted before the status changes, and stays halted even if the status is then
    // left at stopped.
    if (ticker_runs_in(work_mode))
        stop_process_bar();
    log_debug("exit player_pause handle %d %s\n", g_config->exit_flag.load(), name);
    /* A track that has just ended stays stopped: its play thread is on its
     * way out, and a pause would hold it there for ever. */
    set_player_status_if(PLAYER_PAUSED, [](int current) { return current != PLAYER_STOPPED; });
}

void player_prepare(void)
{
    if (g_config && !g_config->exit_flag)
        set_player_status(PLAYER_PREPARING);
}

/* ---- accessors ------------------------------------------------------------------ */

void set_work_mode(int work_mode)
{
    if (g_zuvo_music)
        g_zuvo_music->work_mode = work_mode;
}

int get_work_mode(void)
{
    return g_zuvo_music ? g_zuvo_music->work_mode.load() : NO_WORK_MODE;
}

int set_playing_mode(int playing_mode)
{
    if (g_zuvo_music)
        g_zuvo_music->playing_mode = playing_mode;
    return 0;
}

int get_playing_mode(void)
{
    return g_zuvo_music ? g_zuvo_music->playing_mode.load() : NO_WORK_MODE;
}

// The comparison is exact and case-sensitive, so "Dlna" gives NO_WORK_MODE, as do null and an
// unknown name.
int get_playing_mode_by_name(const char *name)
{
    if (!name)
        return NO_WORK_MODE;
    for (const auto &m : k_playing_modes)
        if (strcmp(name, m.name) == 0)
            return m.mode;
    return NO_WORK_MODE;
}

void set_dsd_mode(int dsd_mode)
{
    if (g_config)
        g_config->dsd_mode = dsd_mode;
}

int get_dsd_mode(void)
{
    return g_config ? g_config->dsd_mode.load() : DSD_MODE_NATIVE;
}

void set_memory_play(int memory_play)
{
    if (g_config)
        g_config->memory_play = memory_play;
}

int get_memory_play(void)
{
    return g_config ? g_config->memory_play.load() : 0;
}

void set_resume_position(int ms)
{
    if (g_config)
        g_config->resume_ms = ms;
}

int get_player_done_flag(void)
{
    return g_config ? g_config->player_done_flag.load() : 1;
}

/* ---- reports ---------------------------------------------------------------------- */

int report_play_status(int status, int sample_rate)
{
    int dsd = g_config ? g_config->is_dsd.load() : 0;
    int mqa = g_config ? g_config->is_mqa.load() : 0;
    int codec = g_config ? g_config->bt_codec.load() : 0;
    return comm_send_ui_play_status(MQ_UI, status, sample_rate, dsd, mqa, codec);
}

int report_play_state(int state)
{
    return comm_send_play_state(0, state);
}

void send_balance_msg(int left, int right)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    long long now = static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
    {
        std::lock_guard<std::mutex> lock(g_balance_lock);
        long long since = now - g_last_balance_us;
        // Messages less than 10 ms after the last one sent are dropped: after one at 5000000, a
        // call at 5006000 is dropped and one at 5010000 goes out. Zero means none was sent yet,
        // and a negative gap means the wall clock was set back; both let the message through. A
        // dropped call leaves the time alone, so a steady stream still gets through at intervals.
        if (g_last_balance_us != 0 && since >= 0 && since < 10000)
            return;
        g_last_balance_us = now;
    }
    char body[64];
    // The arguments are shifted down by 3, so 3 is reported as 0 dB and 0 as -3 dB.
    snprintf(body, sizeof body, "{\"left_db\":%d,\"right_db\":%d}", left - 3, right - 3);
    char text[160];
    // The length field counts the whole text: the body plus 12 characters for the tag, the four
    // hex digits and the four zeros. With both arguments 3 the body has 26 characters, 26 + 12 =
    // 38, and the field reads 0026.
    snprintf(text, sizeof text, "a60e%04X0000%s", static_cast<unsigned>(strlen(body) + 12), body);
    send_mq_msg(MQ_UI, text, MQ_FLAG_CMD_TEXT);
}
