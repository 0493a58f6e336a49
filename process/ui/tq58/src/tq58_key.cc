/*
 * tq58_key.cc - the front-panel keys and the settings menu: the knob turns
 * the volume on the home screen, selects the work mode and walks the
 * fourteen menu items, whose values are edited in their edit copies and
 * sent to the player daemon when confirmed; the power and factory-reset
 * keys hand over to the power module.
 *
 * Every handler runs on the "/ui" loop's thread with the panel state lock
 * held (the IR remote reaches the same handlers the same way). A value is
 * only ever moved inside its option table, and an edit copy that is not an
 * index of its table is never made the settled value nor sent.
 */
#include "tq58_key.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "lcd_handler.h"
#include "net_util.h"
#include "tq58_control.h"
#include "tq58_net.h"
#include "tq58_power.h"
#include "tq58_update.h"
#include "tunepanel_server.h"
#include "ui_timer.h"
#include "util.h"

namespace {

using std::chrono::milliseconds;

/* Quick presses on the firmware item (the log-export gesture): their count
 * and the whole seconds of the last one. */
int g_fw_press_count = 0;
time_t g_fw_press_time = 0;

/* Presses in a row, each under this many whole seconds after the one
 * before, that export the logs (the count starts at 0). */
constexpr int k_fw_press_export = 4;
constexpr time_t k_fw_press_gap = 2;

/* A value item of the menu: its settled field, its edit copy, its option
 * count and its labels. */
struct ValueItem {
    int tq58_view_t::*settled;
    int tq58_view_t::*next;
    int tq58_view_t::*num;
    const tq58_label_t *labels;
    int label_count;
};

constexpr ValueItem k_value_items[] = {
    {&tq58_view_t::out_dev, &tq58_view_t::out_dev_next, &tq58_view_t::out_num, out_dev_labels,
     3},
    {&tq58_view_t::dsd_mode, &tq58_view_t::dsd_mode_next, &tq58_view_t::dsd_num,
     dsd_mode_labels, 2},
    {&tq58_view_t::mem_play, &tq58_view_t::mem_play_next, &tq58_view_t::mem_num,
     mem_play_labels, 2},
    {&tq58_view_t::vol_mode, &tq58_view_t::vol_mode_next, &tq58_view_t::vol_num,
     vol_mode_labels, 2},
    {&tq58_view_t::light_on_time, &tq58_view_t::light_on_time_next,
     &tq58_view_t::light_on_time_num, light_on_time_labels, 6},
    {&tq58_view_t::light_level, &tq58_view_t::light_level_next, &tq58_view_t::light_level_num,
     light_level_labels, 3},
    {&tq58_view_t::rgb_status, &tq58_view_t::rgb_status_next, &tq58_view_t::rgb_status_num,
     rgb_status_labels, 3},
    {&tq58_view_t::rgb_level, &tq58_view_t::rgb_level_next, &tq58_view_t::rgb_level_num,
     rgb_level_labels, 6},
};
constexpr int k_value_item_count = static_cast<int>(sizeof k_value_items / sizeof k_value_items[0]);
/* The table holds the menu items up to the status light's level, in menu order. */
static_assert(k_value_item_count == ITEM_RGB_LEVEL + 1);

void show(const char *text)
{
    ui_show(UI_SHOW_TEXT, text);
}

const char *item_value_label(const ValueItem &item, int value)
{
    return tq58_label(item.labels, item.label_count, value);
}

/* The label a menu item shows in the menu. */
const char *item_label(int index)
{
    return TQ58_LABEL(menu_item_labels, index);
}

/* The light may be on: always in the mode ON, while playing in AUTO. */
bool light_on(const tq58_view_t *v)
{
    return v->rgb_status == TQ58_RGB_ON || (v->rgb_status == TQ58_RGB_AUTO && v->play_status == 1);
}

/* The edit copy made the settled value when it differs from it; an edit
 * copy outside the option table is dropped. true when the value changed. */
bool take_edit(tq58_view_t *v, const ValueItem &item)
{
    int &settled = v->*item.settled;
    int &next = v->*item.next;
    if (next == settled)
        return false;
    if (!tq58_option_valid(next, item.label_count)) {
        next = settled;
        return false;
    }
    settled = next;
    return true;
}

void refresh_item_label(int index, const tq58_view_t *v)
{
    const ValueItem &item = k_value_items[index];
    tq58_copy_label(menu_item_labels[index], item_value_label(item, v->*item.settled));
}

/* Back in the menu on the item's label. */
void back_to_menu(tq58_view_t *v)
{
    show(item_label(v->menu_index));
    v->menu_state = MENU_SETTING;
}

/* The IP suffix of the default-route address, or "NO NET". */
void show_ip(void)
{
    char text[32] = "";
    if (get_ip_suffix(text) != 0)
        snprintf(text, sizeof text, "NO NET");
    show(text);
}

const char *state_name(int state)
{
    return state >= 0 && state < MENU_STATE_NUM ? menu_state_names[state] : "?";
}

/* The panel lit again by any key: it only wakes. */
void wake_panel(tq58_view_t *v)
{
    v->lcd_on = 1;
    v->key_idle = 0;
    restore_screen();
    show_net_icons();
    set_backlight_level(static_cast<unsigned>(v->light_level_next + 1));
    if (light_on(v))
        send_rgb_level(v->rgb_level, 0);
    // a power sequence that runs keeps the power keys locked
    v->key_idle = tq58_power_busy() ? 0 : 1;
}

void disarm_key_slots(void)
{
    disarm_timer_2s();
    disarm_lcd_timers();
}

void vol_key_turn(tq58_view_t *v, int dir)
{
    switch (v->menu_state) {
    case MENU_MAIN: {
        arm_timer_2s(restore_screen);
        if (v->mute == 1) {
            ui_mute_off();
            return;
        }
        // without a Bluetooth source the player has nothing to turn
        const bool silent = v->work_mode == TQ58_MODE_BT && v->bt_connected == 0;
        if (v->vol_mode == TQ58_VOL_ADJ) {
            int volume = v->volume + (dir > 0 ? 1 : -1);
            v->volume = volume > 100 ? 100 : volume < 0 ? 0 : volume;
            if (!silent)
                send_volume_step(dir > 0);
        } else if (v->volume != 100 && !silent) {
            v->volume = 100;
            send_volume_max();
        }
        return;
    }
    case MENU_SET_WEB:
        return;
    default:
        break;
    }
    arm_idle_timer();
    switch (v->menu_state) {
    case MENU_WORK:
        go_home();
        break;
    case MENU_WORK_NEXT:
        v->work_mode_next = tq58_option_step(v->work_mode_next, v->work_num, dir);
        show(TQ58_LABEL(work_mode_labels, v->work_mode_next));
        break;
    case MENU_SETTING:
        v->menu_index = tq58_option_step(v->menu_index, v->menu_num, dir);
        show(item_label(v->menu_index));
        break;
    case MENU_SET_NEXT:
        if (dir > 0)
            setting_value_next(v);
        else
            setting_value_prev(v);
        break;
    default:
        break;
    }
}

void setting_value_step(tq58_view_t *v, int dir)
{
    const int index = v->menu_index;
    if (index >= 0 && index < ITEM_RGB_LEVEL) {
        const ValueItem &item = k_value_items[index];
        int &next = v->*item.next;
        next = tq58_option_step(next, v->*item.num, dir);
        show(item_value_label(item, next));
        if (index == ITEM_LIGHT_LEVEL)
            set_backlight_level(static_cast<unsigned>(next + 1));
        return;
    }
    switch (index) {
    case ITEM_RGB_LEVEL:
        v->rgb_level_next = tq58_rgb_level_step(v->rgb_level_next, v->rgb_level_num - 1, dir);
        show(TQ58_LABEL(rgb_level_labels, v->rgb_level_next));
        if (light_on(v))
            send_rgb_level(v->rgb_level_next, 0);
        break;
    case ITEM_NETWORK:
    case ITEM_UDISK_UPDATE:
    case ITEM_OTA:
        v->yn_choice = v->yn_choice == 1 ? 0 : 1;
        break;
    default:
        break;
    }
}

/* Five quick presses on the firmware item export the logs. */
void fw_item_press(tq58_view_t *v)
{
    const time_t now = time(nullptr);
    const time_t gap = now > g_fw_press_time ? now - g_fw_press_time : g_fw_press_time - now;
    g_fw_press_count = gap < k_fw_press_gap ? g_fw_press_count + 1 : 0;
    g_fw_press_time = now;
    if (g_fw_press_count < k_fw_press_export)
        return;
    // the count stays: each further quick press exports again
    const int result = export_log_to_udisk();
    if (result == -1) {
        show("NO DISK");
        v->msg_shown = 1;
        arm_timer_2s(restore_screen);
    } else {
        show(result == -2 ? " ERROR" : "SUCCESS");
        v->menu_state = MENU_ERROR;
    }
}

} // namespace

int tq58_option_valid(int value, int count)
{
    return value >= 0 && value < count;
}

int tq58_option_step(int value, int count, int dir)
{
    if (count <= 0)
        return 0;
    const int next = value + (dir > 0 ? 1 : -1);
    if (!tq58_option_valid(next, count))
        return dir > 0 ? 0 : count - 1;
    return next;
}

int tq58_rgb_level_step(int value, int max, int dir)
{
    if (max < 1)
        return 0;
    const int next = value + (dir > 0 ? 1 : -1);
    if (next > max || next < 1)
        return dir > 0 ? 1 : max;
    return next;
}

int tq58_option_clamp_step(int value, int count, int dir)
{
    if (count <= 0)
        return 0;
    const int next = value + (dir > 0 ? 1 : -1);
    return next < 0 ? 0 : next >= count ? count - 1 : next;
}

void tq58_key_event(int code, int value)
{
    Tq58Lock lock;
    tq58_view_t *v = get_tq58_view();
    if (!v)
        return;
    if (v->sys_open == 1 && v->lcd_on == 0) {
        wake_panel(v);
        return;
    }
    if (value != 1)
        return;
    if (v->sys_open != 1) {
        // a closed system takes only the power keys
        if (code != TQ58_KEY_POWER && code != TQ58_KEY_POWER_LONG)
            return;
        disarm_key_slots();
        if (code == TQ58_KEY_POWER)
            start_key_wakeup_press_handler(v);
        else
            start_key_wakeup_long_press_handler();
        return;
    }
    disarm_key_slots();
    switch (code) {
    case TQ58_KEY_KNOB_PRESS: vol_key_press_event(v); break;
    case TQ58_KEY_KNOB_NEXT: vol_key_next_event(v); break;
    case TQ58_KEY_KNOB_PREV: vol_key_prev_event(v); break;
    case TQ58_KEY_KNOB_LONG: vol_key_longpress_event(v); break;
    case TQ58_KEY_POWER: start_key_wakeup_press_handler(v); break;
    case TQ58_KEY_POWER_LONG: start_key_wakeup_long_press_handler(); break;
    case TQ58_KEY_FACTORY_RESET: start_factory_reset(v); break;
    default: break;
    }
}

void vol_key_press_event(tq58_view_t *v)
{
    log_debug("enter menu=%s\n", state_name(v->menu_state));
    if (v->menu_state == MENU_SET_WEB) {
        if (v->msg_shown == 1)
            restore_screen();
        return;
    }
    arm_idle_timer();
    if (v->msg_shown == 1) {
        restore_screen();
        return;
    }
    switch (v->menu_state) {
    case MENU_MAIN:
    case MENU_WORK: enter_work_mode_select(v); break;
    case MENU_WORK_NEXT: apply_work_mode_select(v); break;
    case MENU_SETTING: vol_key_press_setting(v); break;
    case MENU_SET_NEXT: vol_key_press_setting_next(v); break;
    case MENU_ERROR:
    case MENU_SET_IP: menu_back(v); break;
    default: break;
    }
}

void enter_work_mode_select(tq58_view_t *v)
{
    v->menu_state = MENU_WORK_NEXT;
    msg_flicker_on();
}

void apply_work_mode_select(tq58_view_t *v)
{
    msg_flicker_off();
    v->menu_state = MENU_WORK;
    if (v->work_mode_next != v->work_mode) {
        if (tq58_option_valid(v->work_mode_next, TQ58_MODE_NUM)) {
            v->work_mode = v->work_mode_next;
            v->bt_connected = 0;
            // the player daemon stores the mode and asks for its restart
            send_work_mode(v->work_mode);
        } else {
            v->work_mode_next = v->work_mode;
        }
    }
    show(TQ58_LABEL(work_mode_labels, v->work_mode));
    arm_timer_2s(go_home);
}

void vol_key_next_event(tq58_view_t *v)
{
    vol_key_turn(v, 1);
}

void vol_key_prev_event(tq58_view_t *v)
{
    vol_key_turn(v, -1);
}

void setting_value_next(tq58_view_t *v)
{
    setting_value_step(v, 1);
}

void setting_value_prev(tq58_view_t *v)
{
    setting_value_step(v, -1);
}

void vol_key_longpress_event(tq58_view_t *v)
{
    switch (v->menu_state) {
    case MENU_MAIN:
        v->menu_index = ITEM_OUT_DEV;
        show(item_label(ITEM_OUT_DEV));
        v->menu_state = MENU_SETTING;
        arm_idle_timer();
        break;
    case MENU_WORK:
    case MENU_WORK_NEXT:
    case MENU_SETTING:
        go_home();
        break;
    case MENU_SET_NEXT:
    case MENU_ERROR:
    case MENU_SET_IP:
        menu_back(v);
        break;
    case MENU_SET_WEB:
        go_home();
        cancel_configure_wifi_by_web(v);
        log_info("reconect wifi!");
        start_tq58_net_thread(v);
        break;
    default:
        break;
    }
}

void menu_back(tq58_view_t *v)
{
    switch (v->menu_state) {
    case MENU_WORK:
    case MENU_SETTING:
        go_home();
        break;
    case MENU_WORK_NEXT:
        disarm_lcd_timers();
        arm_timer_2s(go_home);
        v->menu_state = MENU_WORK;
        show(TQ58_LABEL(work_mode_labels, v->work_mode));
        break;
    case MENU_SET_WEB:
        cancel_configure_wifi_by_web(v);
        start_tq58_net_thread(v);
        arm_idle_timer();
        back_to_menu(v);
        break;
    case MENU_SET_NEXT:
    case MENU_ERROR:
    case MENU_SET_IP:
        arm_idle_timer();
        back_to_menu(v);
        break;
    default:
        break;
    }
}

void vol_key_press_setting(tq58_view_t *v)
{
    switch (v->menu_index) {
    case ITEM_OUT_DEV:
    case ITEM_DSD_MODE:
    case ITEM_MEM_PLAY:
    case ITEM_VOL_MODE:
    case ITEM_LIGHT_ON_TIME:
    case ITEM_LIGHT_LEVEL:
    case ITEM_RGB_STATUS:
    case ITEM_RGB_LEVEL:
    case ITEM_NETWORK:
    case ITEM_UDISK_UPDATE:
        v->menu_state = MENU_SET_NEXT;
        msg_flicker_on();
        break;
    case ITEM_FW_VERSION:
        fw_item_press(v);
        break;
    case ITEM_OTA: {
        show("WAITING");
        char text[32] = "";
        if (tq58_ota_check(text, sizeof text) == 1) {
            msg_flicker_on();
            v->menu_state = MENU_SET_NEXT;
        } else {
            show(text);
            v->menu_state = MENU_ERROR;
        }
        break;
    }
    case ITEM_IP:
        v->menu_state = MENU_SET_IP;
        show_ip();
        break;
    case ITEM_RETURN:
        go_home();
        break;
    default:
        break;
    }
}

void vol_key_press_setting_next(tq58_view_t *v)
{
    // the blinking thread puts the choice back to Y once it sees the
    // blinking off: read it first
    const int yes = v->yn_choice == 1;
    msg_flicker_off();
    const int index = v->menu_index;
    switch (index) {
    case ITEM_OUT_DEV:
        if (take_edit(v, k_value_items[index])) {
            refresh_item_label(index, v);
            send_out_dev(v->out_dev);
            std::this_thread::sleep_for(milliseconds(10));
        }
        break;
    case ITEM_DSD_MODE:
        if (take_edit(v, k_value_items[index])) {
            refresh_item_label(index, v);
            send_dsd_mode(v->dsd_mode);
        }
        break;
    case ITEM_MEM_PLAY:
        if (take_edit(v, k_value_items[index]))
            send_mem_play(v->mem_play);
        // changed or not, the choice stays on the panel a moment
        show(TQ58_LABEL(mem_play_labels, v->mem_play_next));
        std::this_thread::sleep_for(milliseconds(1000));
        break;
    case ITEM_VOL_MODE:
        if (take_edit(v, k_value_items[index])) {
            refresh_item_label(index, v);
            if (v->vol_mode == TQ58_VOL_MAX)
                v->volume = 100;
            send_vol_mode(v->vol_mode);
        }
        break;
    case ITEM_LIGHT_ON_TIME:
        if (take_edit(v, k_value_items[index])) {
            refresh_item_label(index, v);
            send_light_on_time(v->light_on_time);
            rearm_lcd_timeout();
        }
        break;
    case ITEM_LIGHT_LEVEL:
        if (take_edit(v, k_value_items[index])) {
            refresh_item_label(index, v);
            send_light_level(v->light_level);
        }
        break;
    case ITEM_RGB_STATUS:
        if (take_edit(v, k_value_items[index])) {
            send_rgb_status(v->rgb_status);
            std::this_thread::sleep_for(milliseconds(10));
            refresh_item_label(index, v);
            if (!light_on(v)) {
                send_rgb_level(0, 0);
            } else if (v->rgb_level == 0) {
                // a light switched on at level 0 would stay dark
                v->rgb_level = v->rgb_level_next = 3;
                send_rgb_level(v->rgb_level, 1);
                refresh_item_label(ITEM_RGB_LEVEL, v);
            } else {
                send_rgb_level(v->rgb_level, 0);
            }
        }
        break;
    case ITEM_RGB_LEVEL:
        if (take_edit(v, k_value_items[index])) {
            if (light_on(v))
                send_rgb_level(v->rgb_level, 1);
            refresh_item_label(index, v);
        }
        break;
    case ITEM_NETWORK:
        if (yes) {
            v->menu_state = MENU_SET_WEB;
            show("CONNECT");
            disarm_lcd_timers();
            send_rgb_colour(255, 255, 255);
            start_configure_wifi_by_web(v);
            msg_flicker_on();
            return;
        }
        break;
    case ITEM_UDISK_UPDATE:
        if (yes) {
            disarm_lcd_timers();
            const int result = tq58_udisk_update();
            const char *text = result == -1   ? "NO DISK"
                               : result == -2 ? " NONE"
                               : result == -3 ? "FAIL  1"
                                              : nullptr;
            if (text) {
                show(text);
                v->menu_state = MENU_ERROR;
            }
            return;
        }
        break;
    case ITEM_OTA: {
        char text[32] = "";
        if (tq58_ota_run(yes, text, sizeof text) == 1) {
            show(text);
            v->menu_state = MENU_ERROR;
            return;
        }
        break;
    }
    case ITEM_IP:
        show(" IP    ");
        v->menu_state = MENU_SET_IP;
        return;
    default:
        break;
    }
    back_to_menu(v);
}
