/*
 * tq58_power.cc - the power key's sequences (darken the panel, open and
 * close the system) and the factory reset.
 *
 * Each sequence runs on a detached thread of its own, so the "/ui" loop
 * goes on meanwhile (the player daemon's restart request, for example, is
 * handled while the open sequence waits for the restart). One claim guards
 * them all: a power or reset key that arrives while a sequence runs is
 * ignored. The panel state lock is taken only around each change of the
 * record, never across a pause or the restart of the player daemon.
 *
 * Every path of the box in a command goes through box_path() and is quoted
 * for the shell, so the factory reset removes the box's own data folder and
 * nothing else.
 */
#include "tq58_power.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "box.h"
#include "lcd_handler.h"
#include "mount_storage_dev.h"
#include "tq58_net.h"
#include "tunepanel_server.h"
#include "ui_timer.h"
#include "usb_handler.h"
#include "util.h"
#include "wifi_control.h"

namespace {

using std::chrono::milliseconds;

/* A sequence runs (claimed under the panel state lock). */
std::atomic<bool> g_sequence_running{false};

/* Reset pulses of the Type-C controller when the system opens. */
constexpr int k_open_usb_resets = 5;

void pause_for(milliseconds ms)
{
    std::this_thread::sleep_for(ms);
}

void show(const char *text)
{
    ui_show(UI_SHOW_TEXT, text);
}

void run(const std::string &cmd)
{
    run_system_cmd(cmd.c_str());
}

void end_sequence(void)
{
    Tq58Lock lock;
    g_sequence_running.store(false);
    if (tq58_view_t *v = get_tq58_view())
        v->key_idle = 1;
}

/* Claims the turn and starts body on a detached thread named name; a
 * request while a sequence runs is ignored. */
void start_sequence(const char *name, std::function<void()> body)
{
    Tq58Lock lock;
    tq58_view_t *v = get_tq58_view();
    if (!v)
        return;
    if (g_sequence_running.exchange(true)) {
        log_debug("%s: a power sequence runs, key ignored\n", name);
        return;
    }
    v->key_idle = 0;
    try {
        std::thread([name, body = std::move(body)] {
            prctl(PR_SET_NAME, name);
            body();
            end_sequence();
        }).detach();
    } catch (const std::system_error &e) {
        log_error("start %s failed: %s\n", name, e.what());
        g_sequence_running.store(false);
        v->key_idle = 1;
    }
}

/* The light at its level when its mode lets it be on, unsaved. */
void light_level_by_status(const tq58_view_t *v)
{
    if (v->rgb_status == TQ58_RGB_ON || (v->rgb_status == TQ58_RGB_AUTO && v->play_status == 1))
        send_rgb_level(v->rgb_level, 0);
}

void key_wakeup_press_handler(void)
{
    bool open = false;
    {
        Tq58Lock lock;
        tq58_view_t *v = get_tq58_view();
        if (!v)
            return;
        if (v->sys_open == 1 && v->lcd_on == 1) {
            v->lcd_on = 0;
            disarm_lcd_timers();
            ui_show(UI_SHOW_ALL_OFF, nullptr);
            set_backlight_level(0);
        } else if (v->sys_open == 0) {
            v->sys_open = 1;
            open = true;
        }
    }
    if (open)
        tq58_sys_open_long_press();
}

void key_wakeup_long_press_handler(void)
{
    bool close = false;
    {
        Tq58Lock lock;
        tq58_view_t *v = get_tq58_view();
        if (!v)
            return;
        close = v->sys_open == 1;
        v->sys_open = close ? 0 : 1;
    }
    if (close)
        tq58_sys_close_long_press();
    else
        tq58_sys_open_long_press();
}

} // namespace

int tq58_power_busy(void)
{
    return g_sequence_running.load() ? 1 : 0;
}

void start_key_wakeup_press_handler(tq58_view_t *view)
{
    (void)view; // the thread reads the record under its lock
    start_sequence("key_wakeup_press_handler", key_wakeup_press_handler);
}

void start_key_wakeup_long_press_handler(void)
{
    start_sequence("key_wakeup_long_press_handler", key_wakeup_long_press_handler);
}

void start_factory_reset(tq58_view_t *view)
{
    start_sequence("factory_reset", [view] { factory_reset(view); });
}

void tq58_sys_open_long_press(void)
{
    int work_mode = 0;
    {
        Tq58Lock lock;
        tq58_view_t *v = get_tq58_view();
        if (!v)
            return;
        v->key_idle = 0;
        work_mode = v->work_mode;
    }
    if (work_mode == TQ58_MODE_BT) {
        // the Bluetooth stack is not brought back in place: start-up opens
        // the system after the reboot
        ui_show(UI_SHOW_ALL_OFF, nullptr);
        pause_for(milliseconds(10));
        run("reboot -f");
        return;
    }
    log_info("start sys opening!");
    show(" ZUVO");
    pause_for(milliseconds(10));
    ui_show(UI_SHOW_NO_ICONS, nullptr);
    pause_for(milliseconds(20));
    {
        Tq58Lock lock;
        if (tq58_view_t *v = get_tq58_view())
            set_backlight_level(static_cast<unsigned>(v->light_level_next + 1));
    }

    // the new player process reads the flag and opens its stored work mode
    write_ui_open_flag(1);
    reopen_tunecore(1);

    tq58_view_t *view = nullptr;
    {
        Tq58Lock lock;
        tq58_view_t *v = get_tq58_view();
        if (!v)
            return;
        view = v;
        v->sample_rate = 0;
        show_home();
        go_home();
        show_net_icons();
        send_rgb_colour(0, 255, 255);
    }
    pause_for(milliseconds(20));
    {
        Tq58Lock lock;
        light_level_by_status(view);
    }
    start_tq58_net_thread(view);

    set_cc_work_state(1);
    set_usb_device();
    for (int i = 0; i < k_open_usb_resets; i++) {
        set_reset();
        pause_for(milliseconds(200));
    }
    set_usb_host();

    log_info("end sys open!");
    Tq58Lock lock;
    view->lcd_on = 1;
}

void tq58_sys_close_long_press(void)
{
    {
        Tq58Lock lock;
        tq58_view_t *v = get_tq58_view();
        if (!v)
            return;
        v->key_idle = 0;
        v->mute = 0;
    }
    log_info("start sys close!");
    msg_flicker_off();
    disarm_lcd_timers();
    show(" OFF");
    send_rgb_colour(0, 0, 0);
    pause_for(milliseconds(20));
    send_rgb_level(0, 0);
    pause_for(milliseconds(100));
    set_tq58_menu_state(MENU_MAIN);

    reopen_tunecore(0);

    stop_tq58_net_thread();
    static const char *const k_net_down[] = {
        "killall -9 udhcpc",      "killall -9 wpa_supplicant", "ifconfig wlan0 0.0.0.0",
        "ifconfig wlan0 down",    "ifconfig eth1 0.0.0.0",     "ifconfig eth1 down",
    };
    for (const char *cmd : k_net_down)
        run(cmd);

    unmount_udisk();
    set_cc_work_state(0);
    set_usb_low_pwr();

    {
        Tq58Lock lock;
        // cleared before the panel goes dark: its "PAIRING" is not left
        // on a closed system's panel
        set_bt_connected(0);
        ui_show(UI_SHOW_ALL_OFF, nullptr);
        set_backlight_level(0);
    }

    // the player daemon runs on closed, without a work mode
    write_ui_open_flag(0);
    start_tunecore();

    log_info("end sys close!");
    Tq58Lock lock;
    if (tq58_view_t *v = get_tq58_view())
        v->lcd_on = 0;
}

void factory_reset(tq58_view_t *view)
{
    (void)view;
    log_notice("factory reset!\n");
    reset_wpa_supplicant_conf();
    popen_system_cmd(("rm " + shell_quote(box_path("/usr/data/bt_info.txt"))).c_str());
    popen_system_cmd(("rm -rf " + shell_quote(box_path("/usr/data/storebluetooth"))).c_str());
    popen_system_cmd(("rm -rf " + shell_quote(box_path("/usr/data/zuvo"))).c_str());
    popen_system_cmd("reboot -f");
}
