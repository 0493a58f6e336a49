/*
 * tq58_flicker.cc - the blinking of the value being edited: the thread
 * "msg_flicker" alternates a full and a blank phase of 600 ms each while
 * blinking is on, and sleeps on a condition while it is off.
 *
 * A phase is drawn under the panel state lock and only while blinking is
 * still on, so a handler that switches blinking off and draws a message
 * (under the same lock) is never overdrawn by a late phase.
 */
#include "tq58_control.h"

#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tunepanel_server.h"

namespace {

std::mutex g_flicker_lock;
std::condition_variable g_flicker_wake;
std::atomic<int> g_flicker_stop{0};
std::atomic<int> g_flicker_on{0};
std::thread g_flicker_thread;

constexpr auto k_phase = std::chrono::milliseconds(600);

void copy_text(char *out, const char *text)
{
    tq58_copy_label(out, text);
}

/* Draws one phase, unless blinking went off meanwhile. */
void draw_phase(int full)
{
    Tq58Lock lock;
    tq58_view_t *v = get_tq58_view();
    if (!v || !g_flicker_on.load())
        return;
    char text[TQ58_LABEL_LEN] = "";
    switch (flicker_phase(v, full, text)) {
    case FLICKER_TEXT:
        ui_show(UI_SHOW_TEXT, text);
        break;
    case FLICKER_WEB_ON:
        ui_show(UI_SHOW_WLAN, nullptr);
        send_rgb_level(v->rgb_level, 0);
        break;
    case FLICKER_WEB_OFF:
        ui_show(UI_SHOW_NO_ICONS, nullptr);
        send_rgb_level(0, 0);
        break;
    default:
        break;
    }
}

void msg_flicker(void)
{
    prctl(PR_SET_NAME, "msg_flicker");
    int full = 1;
    while (!g_flicker_stop.load()) {
        if (!g_flicker_on.load()) {
            {
                Tq58Lock lock;
                if (tq58_view_t *v = get_tq58_view())
                    v->yn_choice = 1;
            }
            std::unique_lock<std::mutex> lock(g_flicker_lock);
            g_flicker_wake.wait(lock, [] { return g_flicker_on.load() || g_flicker_stop.load(); });
            full = 1;
            continue;
        }
        // A screen with nothing to blink draws nothing but still waits its
        // phase, so the thread never spins.
        draw_phase(full);
        std::unique_lock<std::mutex> lock(g_flicker_lock);
        g_flicker_wake.wait_for(lock, k_phase, [] { return g_flicker_stop.load() != 0; });
        full = !full;
    }
}

} // namespace

int flicker_phase(const tq58_view_t *v, int full, char *out)
{
    out[0] = '\0';
    if (v->menu_state == MENU_WORK_NEXT) {
        copy_text(out, full ? TQ58_LABEL(work_mode_labels, v->work_mode_next) : " ");
        return FLICKER_TEXT;
    }
    if (v->menu_state == MENU_SET_WEB)
        return full ? FLICKER_WEB_ON : FLICKER_WEB_OFF;
    if (v->menu_state != MENU_SET_NEXT)
        return FLICKER_NOTHING;
    switch (v->menu_index) {
    case ITEM_OUT_DEV:
        copy_text(out, full ? TQ58_LABEL(out_dev_labels, v->out_dev_next) : "OUT ");
        break;
    case ITEM_DSD_MODE:
        copy_text(out, full ? TQ58_LABEL(dsd_mode_labels, v->dsd_mode_next) : "DSD ");
        break;
    case ITEM_MEM_PLAY:
        copy_text(out, full ? TQ58_LABEL(mem_play_labels, v->mem_play_next) : " ");
        break;
    case ITEM_VOL_MODE:
        copy_text(out, full ? TQ58_LABEL(vol_mode_labels, v->vol_mode_next) : "VOL ");
        break;
    case ITEM_LIGHT_ON_TIME:
        copy_text(out, full ? TQ58_LABEL(light_on_time_labels, v->light_on_time_next) : "LCD-T ");
        break;
    case ITEM_LIGHT_LEVEL:
        copy_text(out, full ? TQ58_LABEL(light_level_labels, v->light_level_next) : "LCD-B ");
        break;
    case ITEM_RGB_STATUS:
        copy_text(out, full ? TQ58_LABEL(rgb_status_labels, v->rgb_status_next) : "RGB ");
        break;
    case ITEM_RGB_LEVEL:
        copy_text(out, full ? TQ58_LABEL(rgb_level_labels, v->rgb_level_next) : "RGB-B ");
        break;
    case ITEM_NETWORK:
    case ITEM_UDISK_UPDATE:
        copy_text(out, full ? TQ58_YN : v->yn_choice == 1 ? "   /N" : "  Y/");
        break;
    case ITEM_OTA:
        copy_text(out, full ? TQ58_YN_OTA : v->yn_choice == 1 ? "OTA  /N" : "OTA Y/ ");
        break;
    default:
        return FLICKER_NOTHING;
    }
    return FLICKER_TEXT;
}

int start_msg_flicker(tq58_view_t *view)
{
    (void)view; // the thread reads the record under its lock
    std::lock_guard<std::mutex> lock(g_flicker_lock);
    if (g_flicker_thread.joinable())
        return 0;
    g_flicker_stop.store(0);
    g_flicker_on.store(0);
    g_flicker_thread = std::thread(msg_flicker);
    return 0;
}

void msg_flicker_on(void)
{
    {
        std::lock_guard<std::mutex> lock(g_flicker_lock);
        g_flicker_on.store(1);
    }
    g_flicker_wake.notify_all();
}

void msg_flicker_off(void)
{
    g_flicker_on.store(0);
}

int msg_flicker_active(void)
{
    return g_flicker_on.load();
}

void stop_msg_flicker(void)
{
    {
        std::lock_guard<std::mutex> lock(g_flicker_lock);
        g_flicker_stop.store(1);
        g_flicker_on.store(0);
    }
    g_flicker_wake.notify_all();
    if (g_flicker_thread.joinable())
        g_flicker_thread.join();
}
