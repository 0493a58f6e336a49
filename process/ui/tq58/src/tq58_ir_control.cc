/*
 * tq58_ir_control.cc - the IR remotes. The player daemon forwards the
 * receiver's scan events; the address part of the scan value tells the
 * user remote, whose keys drive the same screens as the front panel plus
 * direct keys for output, input, mute, home and brightness, from the
 * factory remote with its test commands.
 *
 * Output and input chosen on the remote are applied 2 s after the last of
 * their keys (through the timer's 2 s slot), so that stepping through the
 * choices restarts the player daemon once, for the last one. Handlers run
 * on the "/ui" loop's thread with the panel state lock held; the apply
 * callbacks take the lock on the timer thread.
 */
#include "tq58_ir_control.h"

#include <cstdio>
#include <string>

#include "lcd_handler.h"
#include "net_util.h"
#include "tq58_control.h"
#include "tq58_key.h"
#include "tq58_net.h"
#include "tq58_power.h"
#include "tunepanel_server.h"
#include "ui_timer.h"
#include "util.h"

namespace {

/* Power-key repeats counted by ir_power_hander_long. */
int g_ir_repeat_count = 0;
constexpr int k_power_repeats = 5;

void show(const char *text)
{
    ui_show(UI_SHOW_TEXT, text);
}

bool light_on(const tq58_view_t *v)
{
    return v->rgb_status == TQ58_RGB_ON || (v->rgb_status == TQ58_RGB_AUTO && v->play_status == 1);
}

void show_ip(void)
{
    char text[32] = "";
    if (get_ip_suffix(text) != 0)
        snprintf(text, sizeof text, "NO NET");
    show(text);
}

/* Leaves the web set-up screen: the set-up cancelled, the network manager
 * started again. */
void leave_web_setup(tq58_view_t *v)
{
    cancel_configure_wifi_by_web(v);
    start_tq58_net_thread(v);
}

/* The menu opened on item 0 (left and right on the home screen). */
void open_menu(tq58_view_t *v)
{
    v->menu_index = ITEM_OUT_DEV;
    show(TQ58_LABEL(menu_item_labels, ITEM_OUT_DEV));
    v->menu_state = MENU_SETTING;
    arm_idle_timer();
}

/* Left (dir -1) and right (+1). */
void ir_side_key(tq58_view_t *v, int dir)
{
    if (v->menu_state == MENU_MAIN)
        open_menu(v);
    else if (v->menu_state == MENU_SET_NEXT)
        dir > 0 ? setting_value_next(v) : setting_value_prev(v);
}

/* The menu step of up (dir -1) and down (+1): over the items, wrapping,
 * never onto the IP item. */
int menu_step_skipping_ip(int index, int count, int dir)
{
    int next = tq58_option_step(index, count, dir);
    if (next == ITEM_IP)
        next = tq58_option_step(next, count, dir);
    return next;
}

/* Up (dir -1) and down (+1). */
void ir_vertical_key(tq58_view_t *v, int dir)
{
    if (v->menu_state == MENU_SET_WEB)
        return;
    arm_idle_timer();
    switch (v->menu_state) {
    case MENU_MAIN:
        v->menu_state = MENU_WORK_NEXT;
        msg_flicker_on();
        break;
    case MENU_WORK_NEXT:
        v->work_mode_next = tq58_option_step(v->work_mode_next, v->work_num, dir);
        show(TQ58_LABEL(work_mode_labels, v->work_mode_next));
        break;
    case MENU_SETTING:
        v->menu_index = menu_step_skipping_ip(v->menu_index, v->menu_num, dir);
        show(TQ58_LABEL(menu_item_labels, v->menu_index));
        break;
    default:
        break;
    }
}

/* Volume up (dir +1) and down (-1), pressed or held. They do not unmute. */
void ir_volume_key(tq58_view_t *v, int dir)
{
    if (v->work_mode == TQ58_MODE_BT && v->bt_connected == 0)
        return;
    msg_flicker_off();
    if (v->vol_mode == TQ58_VOL_MAX) {
        v->volume = 100;
        send_volume_max();
        if (v->menu_state != MENU_MAIN) {
            v->msg_shown = 1;
            arm_timer_2s(restore_screen);
        }
        return;
    }
    const int volume = v->volume + (dir > 0 ? 1 : -1);
    v->volume = volume > 100 ? 100 : volume < 0 ? 0 : volume;
    if (v->menu_state == MENU_MAIN) {
        // the home screen follows the player's answer (kind 24)
        send_volume_step(dir > 0);
        return;
    }
    show_volume();
    send_volume_step(dir > 0);
    arm_timer_2s(restore_screen);
}

/* F1 (dir +1) and F2 (-1): the panel brightness, held at its ends, applied
 * and stored at once. */
void ir_light_level_key(tq58_view_t *v, int dir)
{
    v->light_level_next = tq58_option_clamp_step(v->light_level_next, v->light_level_num, dir);
    v->light_level = v->light_level_next;
    set_backlight_level(static_cast<unsigned>(v->light_level + 1));
    send_light_level(v->light_level);
    tq58_copy_label(menu_item_labels[ITEM_LIGHT_LEVEL],
                    TQ58_LABEL(light_level_labels, v->light_level));
    if (v->menu_state == MENU_SETTING && v->menu_index == ITEM_LIGHT_LEVEL)
        show(menu_item_labels[ITEM_LIGHT_LEVEL]);
}

void restore_edit_copies(tq58_view_t *v)
{
    v->out_dev_next = v->out_dev;
    v->work_mode_next = v->work_mode;
    v->dsd_mode_next = v->dsd_mode;
    v->mem_play_next = v->mem_play;
    v->vol_mode_next = v->vol_mode;
    v->light_on_time_next = v->light_on_time;
    v->light_level_next = v->light_level;
    v->rgb_level_next = v->rgb_level;
    v->rgb_status_next = v->rgb_status;
}

void trace(const char *name, int line)
{
    printf("%s %d\n", name, line);
}

#define IR_TRACE() trace(__func__, __LINE__)

/* ---- one handler per user key -------------------------------------------- */

void ir_power_hander_short_press(tq58_view_t *v)
{
    (void)v;
    IR_TRACE();
    g_ir_repeat_count = 0;
    start_key_wakeup_long_press_handler();
}

void ir_out_dev_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    msg_flicker_off();
    if (v->out_dev_next == 0) {
        v->out_dev_next = 1;
        show("USB OUT");
    } else if (v->out_dev_next == 1) {
        v->out_dev_next = 0;
        show("SPD OUT");
    }
    arm_timer_2s(apply_out_dev_next);
}

void ir_up_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_vertical_key(v, -1);
}

void ir_left_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_side_key(v, -1);
}

void ir_ok_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    vol_key_press_event(v);
}

void ir_right_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_side_key(v, 1);
}

void ir_down_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_vertical_key(v, 1);
}

void ir_mute_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    if (v->mute == 0)
        ui_mute_on();
    else
        ui_mute_off();
}

void ir_back_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    msg_flicker_off();
    restore_edit_copies(v);
    if (v->msg_shown == 1)
        restore_screen();
    else
        menu_back(v);
}

void ir_in_dev_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    msg_flicker_off();
    if (v->menu_state == MENU_SET_WEB) {
        leave_web_setup(v);
        go_home();
        return;
    }
    v->work_mode_next = tq58_option_step(v->work_mode_next, TQ58_MODE_NUM, 1);
    show(TQ58_LABEL(work_mode_labels, v->work_mode_next));
    arm_timer_2s(apply_work_mode_next);
}

void ir_vol_up_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_volume_key(v, 1);
}

void ir_home_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    msg_flicker_off();
    if (v->menu_state == MENU_SET_WEB)
        leave_web_setup(v);
    go_home();
}

void ir_f1_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_light_level_key(v, 1);
}

void ir_vol_down_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_volume_key(v, -1);
}

void ir_f3_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    v->rgb_level_next = tq58_rgb_level_step(v->rgb_level_next, v->rgb_level_num - 1, 1);
    v->rgb_level = v->rgb_level_next;
    if (light_on(v))
        send_rgb_level(v->rgb_level, 1);
    else
        send_rgb_level(0, 0);
    tq58_copy_label(menu_item_labels[ITEM_RGB_LEVEL], TQ58_LABEL(rgb_level_labels, v->rgb_level));
    if (v->menu_state == MENU_SETTING && v->menu_index == ITEM_RGB_LEVEL)
        show(menu_item_labels[ITEM_RGB_LEVEL]);
}

void ir_f2_handler_short_press(tq58_view_t *v)
{
    IR_TRACE();
    ir_light_level_key(v, -1);
}

} // namespace

/* ---- entries ---------------------------------------------------------------- */

void tq58_ir_split(int value, int *address, int *command)
{
    const unsigned scan = static_cast<unsigned>(value);
    *address = static_cast<int>(scan >> 8);
    *command = static_cast<int>(scan & 0xFFu);
}

void tq58_ir_control_short_press(tq58_view_t *v, int command)
{
    typedef void (*handler_t)(tq58_view_t *);
    static const handler_t k_handlers[IR_KEY_NUM] = {
        ir_power_hander_short_press,    ir_out_dev_handler_short_press,
        ir_up_handler_short_press,      ir_left_handler_short_press,
        ir_ok_handler_short_press,      ir_right_handler_short_press,
        ir_down_handler_short_press,    ir_mute_handler_short_press,
        ir_back_handler_short_press,    ir_in_dev_handler_short_press,
        ir_vol_up_handler_short_press,  ir_home_handler_short_press,
        ir_f1_handler_short_press,      ir_vol_down_handler_short_press,
        ir_f3_handler_short_press,      ir_f2_handler_short_press,
    };
    if (command < 0 || command >= IR_KEY_NUM) {
        log_error("ir value failed!");
        return;
    }
    k_handlers[command](v);
}

void ir_repeat_event(tq58_view_t *v, int command)
{
    // of the held keys only the volume keys repeat
    if (command == IR_KEY_VOL_UP)
        ir_volume_key(v, 1);
    else if (command == IR_KEY_VOL_DOWN)
        ir_volume_key(v, -1);
}

void ir_power_hander_long(void)
{
    printf("%s\n", __func__);
    if (++g_ir_repeat_count == k_power_repeats)
        start_key_wakeup_long_press_handler();
}

void tq58_ir_control_factory(tq58_view_t *v, int command)
{
    printf("%s %d:short key=%x!\n", __func__, __LINE__, static_cast<unsigned>(command));
    switch (command) {
    case 132: {
        popen_system_cmd("killall iperf");
        const std::string cmd =
            std::string("iperf -c ") + TQ58_FACTORY_IPERF_HOST + " -i 1 -t 5 &";
        printf("%s\n", cmd.c_str());
        popen_system_cmd(cmd.c_str());
        break;
    }
    case 139:
        show_net_icons();
        v->menu_index = ITEM_IP;
        v->menu_state = MENU_SET_NEXT;
        show_ip();
        break;
    case 141:
        popen_system_cmd("killall iperf");
        popen_system_cmd("iperf -s -i 1 &");
        break;
    case 142:
        popen_system_cmd("killall iperf");
        show_net_icons();
        go_home();
        break;
    case 178:
        show_net_icons();
        v->menu_index = ITEM_NETWORK;
        v->menu_state = MENU_SET_WEB;
        show("CONNECT");
        disarm_lcd_timers();
        start_configure_wifi_by_web(v);
        msg_flicker_on();
        break;
    case 187:
        ui_show(UI_SHOW_ALL_ON, nullptr);
        break;
    default:
        break;
    }
}

void tq58_ir_event(int code, int value)
{
    printf("ir_code=%x, ir_value=%x\n", static_cast<unsigned>(code), static_cast<unsigned>(value));
    Tq58Lock lock;
    tq58_view_t *v = get_tq58_view();
    if (!v)
        return;
    int address = 0;
    int command = 0;
    tq58_ir_split(value, &address, &command);
    if (v->sys_open == 0 && command != IR_KEY_POWER) {
        printf("system done\n");
        return;
    }
    // the remote does not light a dark panel
    disarm_lcd_timers();
    if (code == TQ58_IR_CODE_PRESS) {
        if (address == TQ58_IR_FACTORY_REMOTE)
            tq58_ir_control_factory(v, command);
        else if (address == TQ58_IR_USER_REMOTE)
            tq58_ir_control_short_press(v, command);
    } else if (code == TQ58_IR_CODE_REPEAT && address == TQ58_IR_USER_REMOTE) {
        ir_repeat_event(v, command);
    }
}

void apply_out_dev_next(void)
{
    Tq58Lock lock;
    tq58_view_t *v = get_tq58_view();
    if (!v)
        return;
    if (v->out_dev_next != v->out_dev) {
        if (tq58_option_valid(v->out_dev_next, v->out_num)) {
            v->out_dev = v->out_dev_next;
            send_out_dev(v->out_dev);
            tq58_copy_label(menu_item_labels[ITEM_OUT_DEV], TQ58_LABEL(out_dev_labels, v->out_dev));
        } else {
            v->out_dev_next = v->out_dev;
        }
    }
    arm_timer_2s(restore_screen);
}

void apply_work_mode_next(void)
{
    Tq58Lock lock;
    tq58_view_t *v = get_tq58_view();
    if (!v)
        return;
    if (v->work_mode_next != v->work_mode) {
        if (tq58_option_valid(v->work_mode_next, TQ58_MODE_NUM)) {
            v->work_mode = v->work_mode_next;
            send_work_mode(v->work_mode);
        } else {
            v->work_mode_next = v->work_mode;
        }
    }
    arm_timer_2s(restore_screen);
}
