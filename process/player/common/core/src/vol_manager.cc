/*
 * vol_manager.cc - the volume state, its software gain on the PCM blocks,
 * the reports of every change (panel, phone, network source) and the
 * thread that keeps the panel's shown volume in step.
 */
#include "vol_manager.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "airplay.h"
#include "comm_handler_interface.h"
#include "dlna_render.h"
#include "mq_transport.h"
#include "player_output.h"
#include "util.h"
#include "yelto_host.h"

namespace {

// The state is atomic, so the block stage, the getters and the sync thread read it without taking
// g_step_lock.
std::atomic<int> g_volume{100};
std::atomic<int> g_max_volume{100};
std::atomic<int> g_vol_mode{VOLUME_MODE_ADJUSTABLE};
std::atomic<int> g_mute{0};
// Derived from the step by set_step, and 0 in fixed mode. The block stage reads this value and
// never looks at the step itself.
std::atomic<float> g_gain_db{0.0f};
std::atomic<int> g_ui_volume{100};
// Goes from 0 to 1 once and is never reset, so at most one sync thread is started.
std::atomic<int> g_sync_started{0};
pthread_t g_sync_thread;

/* Keeps the step and its gain together when two threads change them. */
std::mutex g_step_lock;

// The same boost in two forms: apply_software_volume adds the dB value to the step's gain,
// apply_d2p_boost multiplies by the factor directly.
constexpr float k_d2p_boost_db = 8.4f;
constexpr float k_d2p_boost_factor = 2.6302679f; /* 10^(8.4/20) */

// The limits lie just inside full scale and are used with both signs, so even an unscaled -32768
// leaves the 16-bit loop as -32700.
constexpr int k_limit_s16 = 32700;
constexpr int k_limit_s24 = 8388600;
constexpr int32_t k_limit_s32 = 2147483600;

constexpr unsigned k_sync_query_wait_s = 2;
constexpr unsigned k_sync_resend_wait_s = 1;

/* The gain of a step in dB (computed in double, kept as float). */
float step_gain_db(int v)
{
    // A piecewise curve whose increments shrink from 4 dB at the quiet end to 0.5 dB from step 26
    // on: step 6 gives -74.5, step 7 -71.5, step 26 -37.0. Step 100 gives exactly 0.0, since
    // half-decibel values are exact in binary, and scale_of_db relies on that for its unity test.
    double db;
    if (v <= 0)
        db = -116.5;
    else if (v == 1)
        db = -94.5;
    else if (v <= 6)
        db = (v - 2) * 4.0 - 90.5;
    else if (v <= 12)
        db = (v - 7) * 3.0 - 71.5;
    else if (v <= 18)
        db = 2.0 * (v - 13) - 54.5;
    else if (v <= 25)
        db = (v - 19) - 43.5;
    else
        db = (v - 26) * 0.5 - 37.0;
    return static_cast<float>(db);
}

bool endpoint_mode(int work_mode)
{
    return work_mode == YELTO || work_mode == MIX;
}

/* Every volume change first clears the mute (also on the endpoint side). */
void unmute_step(int work_mode)
{
    int was = 1;
    // The exchange succeeds only for the caller that really turns 1 into 0, so the endpoint hears
    // of each unmute once, however many threads change the volume together.
    if (g_mute.compare_exchange_strong(was, 0) && endpoint_mode(work_mode))
        yelto_update_volume_mute(0);
}

void forward_to_source(int work_mode, int step)
{
    // MIX has two listeners and both are told; a mode without a case has none, and the step stays
    // local.
    switch (work_mode) {
    case DLNA:
        dlna_render_set_volume(step);
        break;
    case AIRPLAY:
        dacp_set_device_volume(step);
        break;
    case YELTO:
        yelto_update_volume(step, g_max_volume);
        break;
    case MIX:
        yelto_update_volume(step, g_max_volume);
        dacp_set_device_volume(step);
        break;
    default:
        break;
    }
}

/* Fixed mode: the step is the maximum at unity gain. */
void hold_at_max()
{
    std::lock_guard<std::mutex> lock(g_step_lock);
    if (g_volume != g_max_volume) {
        g_volume = g_max_volume.load();
        g_gain_db = 0.0f;
    }
}

void start_sync_thread()
{
    int expected = 0;
    // Every set_step comes through here; only the first call gets past the exchange.
    if (!g_sync_started.compare_exchange_strong(expected, 1))
        return;
    pthread_create(&g_sync_thread, nullptr, check_volume_sync_thread, nullptr);
}

/* Sets the step (limited to 0..max), announces it to the panel, pushes it
 * to the phone when asked and starts the panel sync: the step set. */
int set_step(double requested, bool phone_push)
{
    int step;
    {
        std::lock_guard<std::mutex> lock(g_step_lock);
        int max = g_max_volume;
        // The range is checked on the double, because converting an out-of-range value or NaN to
        // int is undefined. NaN fails the first comparison and ends as 0; a fraction is cut, so
        // 57.9 becomes 57.
        if (requested > max) {
            step = max;
        } else if (requested < 0 || std::isnan(requested)) {
            step = 0;
        } else {
            step = static_cast<int>(requested);
        }
        g_volume = step;
        // The curve reaches 0 dB at step 100 and would amplify beyond it (101 would give +0.5 dB),
        // so a higher step leaves the gain as it was.
        if (step <= 100)
            g_gain_db = step_gain_db(step);
    }
    // The messages go out after the lock is released, so a slow send does not hold up another
    // thread that sets the step.
    char text[16];
    snprintf(text, sizeof text, "%d", step);
    send_mq_msg(MQ_UI, text, MQ_FLAG_VOLUME);
    if (phone_push) {
        char push[32];
        // The step is appended as four hex digits: step 50 ends the message in 0032.
        snprintf(push, sizeof push, "a502000c%04x", static_cast<unsigned>(step));
        comm_send_link_msg(push, 0);
    }
    start_sync_thread();
    return step;
}

void mute_on(int work_mode)
{
    int was = 0;
    if (!g_mute.compare_exchange_strong(was, 1)) {
        log_debug("now is mute, do not need mute again\n");
        return;
    }
    if (endpoint_mode(work_mode))
        yelto_update_volume_mute(1);
}

/* ---- the gain loops -------------------------------------------------------------- */

template <typename T>
T load(const unsigned char *p)
{
    // Copying with memcpy lets a sample start at any address and avoids reading the byte buffer
    // through a pointer of another type.
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(unsigned char *p, T v)
{
    memcpy(p, &v, sizeof v);
}

/* factor, multiply: the scaling; unity: limit only. */
struct Scale {
    float factor;
    bool multiply;
    bool unity;
};

Scale scale_of_db(float gain_db)
{
    // Unity still runs the loops, as Op::Limit, so peaks are held to the limits even at full
    // volume.
    if (gain_db == 0.0f)
        return {1.0f, true, true};
    // The factor is always taken from the absolute gain and is at least 1; the sign only picks
    // multiply or divide. At -20 dB the factor is 10 and a sample of 10000 becomes 1000.
    float exponent = std::fabs(gain_db) / 20.0f;
    auto factor = static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
    return {factor, gain_db > 0.0f, false};
}

/* What a loop does to each sample before the limit. */
enum class Op { Limit, Multiply, Divide };

/* The loops take the factor by value and decide the operation once per
 * block: the samples are reached through a byte pointer, through which
 * every store might change a Scale read by reference, and a per-sample
 * reload and branch costs more than the arithmetic. */
template <Op op>
inline float scaled(float v, float factor)
{
    return op == Op::Multiply ? v * factor : v / factor;
}

template <Op op>
void scale_s16(unsigned char *p, int bytes, float factor)
{
    // The count is in whole samples, so an odd trailing byte stays untouched.
    for (int n = bytes / 2; n > 0; n--, p += 2) {
        int v = load<int16_t>(p);
        // Conversion to int comes before the limit here: even -32768 with the 8.4 dB boost is only
        // about -86000, which an int holds.
        if constexpr (op != Op::Limit)
            v = static_cast<int>(scaled<op>(static_cast<float>(v), factor));
        if (v > k_limit_s16)
            v = k_limit_s16;
        else if (v < -k_limit_s16)
            v = -k_limit_s16;
        store(p, static_cast<int16_t>(v));
    }
}

template <Op op>
void scale_s24(unsigned char *p, int bytes, float factor)
{
    for (int n = bytes / 3; n > 0; n--, p += 3) {
        // Samples are three packed bytes, lowest first. Bit 23 is the sign, so 0xFFFFFF is read as
        // 16777215 and becomes -1 once 0x1000000 is subtracted.
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) |
                                         (static_cast<uint32_t>(p[1]) << 8) |
                                         (static_cast<uint32_t>(p[2]) << 16));
        if (v & 0x800000)
            v -= 0x1000000;
        if constexpr (op != Op::Limit)
            v = static_cast<int32_t>(scaled<op>(static_cast<float>(v), factor));
        if (v > k_limit_s24)
            v = k_limit_s24;
        else if (v < -k_limit_s24)
            v = -k_limit_s24;
        // Through the unsigned type the low three bytes are the two's complement form, so -1 is
        // written back as FF FF FF.
        auto u = static_cast<uint32_t>(v);
        p[0] = static_cast<unsigned char>(u);
        p[1] = static_cast<unsigned char>(u >> 8);
        p[2] = static_cast<unsigned char>(u >> 16);
    }
}

template <Op op>
void scale_s32(unsigned char *p, int bytes, float factor)
{
    /* 2^31 as a float: anything at or beyond it is out of int32's range. */
    constexpr float k_two31 = 2147483648.0f;
    for (int n = bytes / 4; n > 0; n--, p += 4) {
        int32_t v = load<int32_t>(p);
        if constexpr (op != Op::Limit) {
            float f = scaled<op>(static_cast<float>(v), factor);
            // The test must precede the conversion, which is undefined outside int32's range:
            // 1000000000 boosted by 2.63 passes 2^31 and becomes 2147483600.
            if (f >= k_two31)
                v = k_limit_s32;
            else if (f <= -k_two31)
                v = -k_limit_s32;
            else
                v = static_cast<int32_t>(f);
        }
        // This matters for Op::Limit only: the largest float below 2^31 is 2147483520, so a scaled
        // value is already inside the limit.
        if (v > k_limit_s32)
            v = k_limit_s32;
        else if (v < -k_limit_s32)
            v = -k_limit_s32;
        store(p, v);
    }
}

template <Op op>
void scale_width(unsigned char *p, int bytes, int bits, float factor)
{
    // Any width other than 16 or 24 is handled as 32-bit samples.
    if (bits == 16)
        scale_s16<op>(p, bytes, factor);
    else if (bits == 24)
        scale_s24<op>(p, bytes, factor);
    else
        scale_s32<op>(p, bytes, factor);
}

void scale_block(void *buf, int bytes, int bits, const Scale &s)
{
    if (!buf || bytes <= 0)
        return;
    auto *p = static_cast<unsigned char *>(buf);
    const float factor = s.factor;
    if (s.unity)
        scale_width<Op::Limit>(p, bytes, bits, factor);
    else if (s.multiply)
        scale_width<Op::Multiply>(p, bytes, bits, factor);
    else
        scale_width<Op::Divide>(p, bytes, bits, factor);
}

} // namespace

/* ---- commands and callbacks ---------------------------------------------------------- */

int player_volume_ctrl(int cmd)
{
    int mode = get_work_mode();
    // Mute leaves the step alone and returns it, so a later unmute resumes at the same volume.
    if (cmd == VOLUME_CMD_MUTE) {
        mute_on(mode);
        return g_volume;
    }
    int target;
    switch (cmd) {
    case VOLUME_CMD_MAX:
        target = g_max_volume;
        break;
    case VOLUME_CMD_UP:
        target = g_volume + 1 > g_max_volume ? g_max_volume.load() : g_volume + 1;
        break;
    case VOLUME_CMD_DOWN:
        target = g_volume - 1 < 0 ? 0 : g_volume - 1;
        break;
    default:
        // An unknown command keeps the step but still clears the mute, forwards the step and, in
        // adjustable mode, announces it again.
        target = g_volume;
        break;
    }
    unmute_step(mode);
    forward_to_source(mode, target);
    if (g_vol_mode == VOLUME_MODE_FIXED_MAX) {
        hold_at_max();
        return target;
    }
    set_step(target, true);
    return target;
}

void set_volume_callback(double step)
{
    // Unlike player_volume_ctrl, this path does not forward the step to the network source.
    unmute_step(get_work_mode());
    if (g_vol_mode == VOLUME_MODE_FIXED_MAX) {
        hold_at_max();
        return;
    }
    set_step(step, true);
}

void airplay_set_volume_callback(double step)
{
    int mode = get_work_mode();
    unmute_step(mode);
    if (g_vol_mode == VOLUME_MODE_FIXED_MAX) {
        if (g_volume == g_max_volume)
            return;
        /* The sender is told the box stays at its maximum. */
        forward_to_source(mode, g_max_volume);
        hold_at_max();
        return;
    }
    if (mode == MIX) {
        // The endpoint takes a whole step, so 57.9 goes out as 57, the number set_step then
        // stores.
        int truncated = step > g_max_volume ? g_max_volume.load() : step < 0 ? 0 : static_cast<int>(step);
        yelto_update_volume(truncated, g_max_volume);
    }
    // No phone push here, and in adjustable mode nothing is sent back through
    // dacp_set_device_volume either.
    set_step(step, false);
}

void set_player_vol_mode(int mode)
{
    if (mode != VOLUME_MODE_FIXED_MAX) {
        // Returning to adjustable mode changes neither step nor gain: playback stays at the
        // maximum until the next step is set.
        g_vol_mode = VOLUME_MODE_ADJUSTABLE;
        return;
    }
    g_vol_mode = VOLUME_MODE_FIXED_MAX;
    {
        std::lock_guard<std::mutex> lock(g_step_lock);
        g_volume = g_max_volume.load();
        g_gain_db = 0.0f;
    }
    int work_mode = get_work_mode();
    unmute_step(work_mode);
    forward_to_source(work_mode, g_max_volume);
}

void set_player_mute_status(int on)
{
    int mode = get_work_mode();
    // Values other than 0 and 1 are ignored.
    if (on == 1) {
        mute_on(mode);
    } else if (on == 0) {
        unmute_step(mode);
    }
}

void set_ui_reported_volume(int step)
{
    // Only recorded here; check_volume_sync_thread compares it with the real step on its next
    // round.
    g_ui_volume = step;
}

int get_player_volume(void)
{
    return g_volume;
}

int get_player_max_volume(void)
{
    return g_max_volume;
}

int get_player_mute_status(void)
{
    return g_mute;
}

int get_player_vol_mode(void)
{
    return g_vol_mode;
}

float get_player_gain_db(void)
{
    return g_gain_db;
}

void set_player_volume(int step)
{
    // Stores the step alone: unlike set_step it computes no gain, sends no message and leaves the
    // mute as it is.
    g_volume = step;
}

void set_player_max_volume(int max_volume)
{
    g_max_volume = max_volume;
}

int forward_volume_to_source(int step)
{
    int mode = get_work_mode();
    // Clears the mute and tells the source, while the local step and gain stay unchanged.
    unmute_step(mode);
    forward_to_source(mode, step);
    return 0;
}

/* ---- the block stage ------------------------------------------------------------------ */

void apply_gain_s16(void *buf, int bytes, float gain_db)
{
    // These three entry points use only the gain passed in; mute, volume mode and the stored step
    // play no part.
    scale_block(buf, bytes, 16, scale_of_db(gain_db));
}

void apply_gain_s24(void *buf, int bytes, float gain_db)
{
    scale_block(buf, bytes, 24, scale_of_db(gain_db));
}

void apply_gain_s32(void *buf, int bytes, float gain_db)
{
    scale_block(buf, bytes, 32, scale_of_db(gain_db));
}

void apply_software_volume(void *buf, int bytes, int bits, int bypass, int is_dsd, int dsd_mode)
{
    if (!buf || bytes <= 0)
        return;
    // Mute is tested first, so it zeroes the block in fixed mode, under bypass and for every DSD
    // mode as well.
    if (g_mute) {
        memset(buf, 0, static_cast<size_t>(bytes));
        return;
    }
    if (g_vol_mode != VOLUME_MODE_ADJUSTABLE || bypass)
        return;
    float gain = g_gain_db;
    if (is_dsd) {
        if (dsd_mode != DSD_MODE_D2P)
            return; /* native DSD and DoP words are not scaled */
        // Adding in dB allows one scaling and one limit for both gains. Step 84 (-8.0 dB) ends at
        // +0.4 dB and multiplies, step 83 (-8.5 dB) ends at -0.1 dB and divides.
        gain += k_d2p_boost_db;
    }
    scale_block(buf, bytes, bits, scale_of_db(gain));
}

void apply_d2p_boost(void *buf, int bytes, int bits, int bypass, int is_dsd, int dsd_mode)
{
    // Applies the boost without the step's gain. A block scaled by apply_software_volume in D2P
    // mode already contains it, and running both would add 8.4 dB twice.
    if (bypass || !is_dsd || dsd_mode != DSD_MODE_D2P)
        return;
    scale_block(buf, bytes, bits, Scale{k_d2p_boost_factor, true, false});
}

/* ---- panel sync ------------------------------------------------------------------------ */

void *check_volume_sync_thread(void *)
{
    // Linux keeps 15 characters of a thread name, so tools show check_volume_sy.
    prctl(PR_SET_NAME, "check_volume_sync_thread");
    // Nothing joins this endless thread; detaching lets the system reclaim its resources by
    // itself.
    pthread_detach(pthread_self());
    for (;;) {
        send_mq_msg(MQ_UI, "PLAYER_GET_VOL", MQ_FLAG_VOLUME_QUERY);
        // Gives the panel time to answer through set_ui_reported_volume before the comparison. A
        // round takes about two seconds when both agree and three after a correction.
        sleep(k_sync_query_wait_s);
        // Both values are read once, so the message and the log line show the same numbers that
        // were compared.
        int ui = g_ui_volume;
        int volume = g_volume;
        if (ui == volume)
            continue;
        char text[16];
        snprintf(text, sizeof text, "%d", volume);
        send_mq_msg(MQ_UI, text, MQ_FLAG_VOLUME);
        log_info("SYNC: UI vol:%d to %d\n", ui, volume);
        sleep(k_sync_resend_wait_s);
    }
    return nullptr;
}
