/*
 * tq58_screen.cc - what the panel shows: the display front end ui_show, the
 * home screen with its rate, codec and volume texts, the transient message
 * screens and the redraw of the current screen, the panel timeout, and the
 * status light's colour rules (the light itself is the player daemon's,
 * reached through kinds 34 and 35).
 */
#include "tq58_control.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "lcd_handler.h"
#include "net_util.h"
#include "tq58_net.h"
#include "tunepanel_server.h"
#include "ui_timer.h"
#include "util.h"

namespace {

/* Serialises the panel's RAM image and its flush: several threads draw. */
std::mutex g_display_lock;

// Null until g_tq58 exists, so each caller tests the result. The callers below take Tq58Lock first
// and hold it for as long as they use the record.
tq58_view_t *view(void)
{
    return g_tq58 ? &g_tq58->tq58_view : nullptr;
}

void show_text(const char *text)
{
    ui_show(UI_SHOW_TEXT, text);
}

void show_indicator(const tq58_view_t *v)
{
    ui_show(v->dsd == 1 ? UI_SHOW_DSD : UI_SHOW_PCM, nullptr);
}

/* A closed system keeps its panel dark: what the player reports meanwhile
 * only updates the view, and the next open draws the home screen. */
bool panel_dark(const tq58_view_t *v)
{
    return v->sys_open != 1;
}

/* The home screen's text, drawn. */
void draw_home(const tq58_view_t *v)
{
    char text[TQ58_LABEL_LEN];
    home_text(v, text);
    show_text(text);
}

/* The IP suffix, or "NO NET" without a usable address. */
void show_ip_suffix(void)
{
    char text[32] = "";
    if (get_ip_suffix(text) != 0)
        snprintf(text, sizeof text, "NO NET");
    show_text(text);
}

// Slots 0 to 4 mean 1, 2, 5, 10 and 30 minutes, so slot 2 arms the five-minute timer. Nothing
// armed earlier is stopped here; rearm_lcd_timeout disarms before it calls this.
void arm_lcd_timeout_slot(int index, ui_timer_callback_t cb)
{
    switch (index) {
    case 0: arm_timer_1m(cb); break;
    case 1: arm_timer_2m(cb); break;
    case 2: arm_timer_5m(cb); break;
    case 3: arm_timer_10m(cb); break;
    case 4: arm_timer_30m(cb); break;
    default: break; // the panel never times out
    }
}

/* The edit items whose value blinks again after a redraw. */
bool item_blinks(int item)
{
    // ITEM_IP is left out because redraw_menu_set_next shows the address for it instead of a
    // blinking value.
    switch (item) {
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
    case ITEM_OTA:
        return true;
    default:
        return false;
    }
}

/* The status colour of the view's stream, sent with the light level. */
void apply_status_colour(tq58_view_t *v, int rate, int dsd, int bt_code)
{
    uint8_t rgb[3];
    // The work mode is tested before dsd, so a DSD flag left in the view has no effect on the
    // Bluetooth colour. With no device connected, nothing is sent and the stored colour stays as
    // it was.
    if (v->work_mode == TQ58_MODE_BT) {
        if (v->bt_connected == 0)
            return;
        bt_colour(bt_code, rgb);
        ui_show(UI_SHOW_PCM, nullptr);
    } else if (dsd == 1) {
        rgb[0] = 0, rgb[1] = 255, rgb[2] = 0;
        ui_show(UI_SHOW_DSD, nullptr);
    } else {
        // A rate of 44100 gives 0,255,255 and 96000 gives 255,255,0. A rate of 0 falls in the
        // first group.
        if (rate <= 48000)
            rgb[0] = 0, rgb[1] = 255, rgb[2] = 255;
        else
            rgb[0] = 255, rgb[1] = 255, rgb[2] = 0;
        ui_show(UI_SHOW_PCM, nullptr);
    }
    // Colour goes out before level, with a pause ahead of each. Callers keep Tq58Lock across both
    // pauses, so one call holds the panel record for at least 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_rgb_colour(rgb[0], rgb[1], rgb[2]);
    memcpy(v->rgb_colour, rgb, sizeof rgb);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_rgb_level(v->rgb_level, 0);
}

/* "key=%d" of a status text; false when the key or its number is missing. */
bool status_value(const char *text, const char *key, int *value)
{
    // Walks the comma-separated fields and compares the key at the start of each. In
    // "status=1,sample=96000" the key "sample" fails on the first field, then matches after the
    // comma and yields 96000. The test for '=' stops a key from matching a longer name that begins
    // with it, and a blank after a comma would prevent a match. The first matching field decides.
    const size_t klen = strlen(key);
    for (const char *p = text; p && *p;) {
        const char *end = strchr(p, ',');
        if (strncmp(p, key, klen) == 0 && p[klen] == '=') {
            // Parsed into a local first, so a key without a number leaves the caller's value
            // untouched.
            int v = 0;
            if (sscanf(p + klen + 1, "%d", &v) != 1)
                return false;
            *value = v;
            return true;
        }
        // The last field has no comma after it; the null pointer ends the loop.
        p = end ? end + 1 : nullptr;
    }
    return false;
}

} // namespace

// Threads reach the display through here, with or without Tq58Lock. It must not take that lock
// itself: the network threads draw through it, and a handler holding Tq58Lock may be waiting for
// them to end. The order is therefore Tq58Lock first, g_display_lock second.
void ui_show(int request, const char *text)
{
    std::lock_guard<std::mutex> lock(g_display_lock);
    switch (request) {
    case UI_SHOW_VOLUME: {
        char buf[32];
        snprintf(buf, sizeof buf, "VOL %s", text ? text : "");
        lcd_show_text(buf, LCD_CELLS);
        break;
    }
    case UI_SHOW_TEXT: lcd_show_text(text ? text : "", LCD_CELLS); break;
    case UI_SHOW_NO_ICONS: lcd_clear_icons(); break;
    case UI_SHOW_LAN: lcd_show_net_icon(0); break;
    case UI_SHOW_WLAN: lcd_show_net_icon(1); break;
    case UI_SHOW_NET_OFF: lcd_show_net_icon(2); break;
    case UI_SHOW_PCM: lcd_show_indicator(1); break;
    case UI_SHOW_DSD: lcd_show_indicator(0); break;
    case UI_SHOW_ALL_OFF: lcd_all_off(); break;
    case UI_SHOW_ALL_ON: lcd_all_on(); break;
    default: break;
    }
}

// Writes at most three characters: 7 gives " 7", 42 gives " 42" and 100 gives "i00", where a blank
// plus three digits would need four. A volume outside 0 to 100 gives an empty text. The buffer
// must hold TQ58_LABEL_LEN bytes.
void volume_text(int volume, char *out)
{
    if (volume == 100)
        snprintf(out, TQ58_LABEL_LEN, "i00");
    else if (volume >= 0 && volume <= 99)
        snprintf(out, TQ58_LABEL_LEN, " %d", volume);
    else
        out[0] = '\0';
}

// Codes without a case of their own, such as 0, 2, 7 and 8, read as "SBC ". Each label is four
// characters wide, so the volume text behind it starts in the same place.
void bt_codec_text(int bt_code, char *out)
{
    const char *label = "SBC ";
    if (bt_code == 1)
        label = "AAC ";
    else if (bt_code >= 3 && bt_code <= 6)
        label = "APTX";
    else if (bt_code == 9)
        label = "LDAC";
    snprintf(out, TQ58_LABEL_LEN, "%s", label);
}

namespace {

/* The rate label of the home text, where a rate of 0 counts as 44100. */
void home_rate_label(int sample_rate, int dsd, char *out)
{
    // The same rate reads differently by table: 176400 is " D64" with dsd 1 and "176K" otherwise.
    // A rate missing from the chosen table leaves the label empty, and the home text is then the
    // volume alone.
    struct Rate {
        int rate;
        const char *label;
    };
    static const Rate k_dsd[] = {{176400, " D64"}, {352800, "D128"}, {705600, "D256"},
                                 {1411200, "D512"}};
    static const Rate k_pcm[] = {{44100, " 44K"},  {48000, " 48K"},  {88200, " 88K"},
                                 {96000, " 96K"},  {176400, "176K"}, {192000, "192K"},
                                 {352800, "352K"}, {384000, "384K"}, {705600, "705K"},
                                 {768000, "768K"}};
    const int rate = sample_rate == 0 ? 44100 : sample_rate;
    out[0] = '\0';
    if (dsd == 1) {
        for (const auto &r : k_dsd)
            if (r.rate == rate)
                snprintf(out, TQ58_LABEL_LEN, "%s", r.label);
    } else {
        for (const auto &r : k_pcm)
            if (r.rate == rate)
                snprintf(out, TQ58_LABEL_LEN, "%s", r.label);
    }
}

} // namespace

void sample_rate_text(int sample_rate, int dsd, char *out)
{
    /* On its own a rate of 0 reads as the 48 kHz that an output without
     * a known rate runs at. */
    if (sample_rate == 0) {
        snprintf(out, TQ58_LABEL_LEN, " 48K");
        return;
    }
    home_rate_label(sample_rate, dsd, out);
}

// PCM at 96000 with volume 42 becomes " 96K 42"; at volume 100 it becomes " 96Ki00". In Bluetooth
// mode the codec label takes the place of the rate, and without a connection "PAIRING" replaces
// the whole text.
void home_text(const tq58_view_t *v, char *out)
{
    char label[TQ58_LABEL_LEN];
    char vol[TQ58_LABEL_LEN];
    volume_text(v->volume, vol);
    if (v->work_mode == TQ58_MODE_BT) {
        if (v->bt_connected != 1) {
            snprintf(out, TQ58_LABEL_LEN, "PAIRING");
            return;
        }
        bt_codec_text(v->bt_code, label);
    } else {
        home_rate_label(v->sample_rate, v->dsd, label);
    }
    tq58_copy_label(out, (std::string(label) + vol).c_str());
}

void show_home(void)
{
    Tq58Lock lock;
    if (tq58_view_t *v = view())
        draw_home(v);
}

void show_rate_volume(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    char label[TQ58_LABEL_LEN];
    char vol[TQ58_LABEL_LEN];
    // Sized for both parts at full length, so joining them cannot cut the volume off.
    char text[2 * TQ58_LABEL_LEN];
    home_rate_label(v->sample_rate, v->dsd, label);
    volume_text(v->volume, vol);
    snprintf(text, sizeof text, "%s%s", label, vol);
    show_text(text);
}

void show_bt_status(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (v->bt_connected != 1) {
        show_text("PAIRING");
        return;
    }
    char label[TQ58_LABEL_LEN];
    char vol[TQ58_LABEL_LEN];
    char text[2 * TQ58_LABEL_LEN];
    bt_codec_text(v->bt_code, label);
    volume_text(v->volume, vol);
    snprintf(text, sizeof text, "%s%s", label, vol);
    show_text(text);
}

void show_volume(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (v->work_mode == TQ58_MODE_BT && v->bt_connected == 0) {
        show_text("PAIRING");
        return;
    }
    // Marks a passing message on the panel; restore_screen clears the mark. No timer is armed
    // here, so the text stays until something else draws.
    v->msg_shown = 1;
    char text[32];
    snprintf(text, sizeof text, "VOL %d", v->volume);
    show_text(text);
}

void show_net_icons(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Cleared first, since clearing afterwards would wipe the icon just drawn. With no network up,
    // no network icon is put back.
    ui_show(UI_SHOW_NO_ICONS, nullptr);
    const int state = get_net_state();
    if (state == TQ58_NET_WLAN)
        ui_show(UI_SHOW_WLAN, nullptr);
    else if (state == TQ58_NET_ETH)
        ui_show(UI_SHOW_LAN, nullptr);
    show_indicator(v);
}

void rearm_lcd_timeout(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Timers are stopped before the slot is looked up, so a slot outside 0 to 4 leaves the panel
    // lit with no timeout.
    disarm_lcd_timers();
    arm_lcd_timeout_slot(v->light_on_time, lcd_timeout_handler);
}

void arm_idle_timer(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    disarm_lcd_timers();
    // After a minute without input the panel goes dark directly if its timeout is one minute,
    // otherwise it returns home. go_home then starts the full timeout: with slot 2 a forgotten
    // menu goes home after one minute and dark five minutes later.
    arm_timer_1m(v->light_on_time == 0 ? lcd_timeout_handler : go_home);
}

// Serves as a timer callback as well as a direct call, so it takes Tq58Lock itself. It then calls
// rearm_lcd_timeout, which takes the lock again; the lock must therefore allow nesting on one
// thread.
void go_home(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    v->menu_state = MENU_MAIN;
    // Set before drawing so that the home text reads "i00". Only the view changes here; no volume
    // is sent to the player.
    if (v->vol_mode == TQ58_VOL_MAX)
        v->volume = 100;
    if (v->mute == 1)
        show_text(" MUTE");
    else
        draw_home(v);
    show_indicator(v);
    rearm_lcd_timeout();
}

void go_home_disarmed(void)
{
    Tq58Lock lock;
    // go_home returns early without a view; stopping the timers here covers that case too.
    disarm_lcd_timers();
    go_home();
}

void redraw_menu_work(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    disarm_lcd_timers();
    // The work mode name is a passing screen: it gives way to the home screen after two seconds,
    // and each redraw starts that time afresh.
    arm_timer_2s(go_home);
    show_text(TQ58_LABEL(work_mode_labels, v->work_mode));
}

void redraw_menu_work_next(void)
{
    Tq58Lock lock;
    // Only the timer and the blinking are restarted; no text is drawn here.
    arm_idle_timer();
    msg_flicker_on();
}

void redraw_menu_setting(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    arm_idle_timer();
    show_text(TQ58_LABEL(menu_item_labels, v->menu_index));
}

void redraw_menu_set_next(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // No timer is armed again, so an edit screen neither times out nor falls back home on its own.
    disarm_lcd_timers();
    if (item_blinks(v->menu_index))
        msg_flicker_on();
    else if (v->menu_index == ITEM_IP)
        show_ip_suffix();
}

void redraw_menu_set_web(void)
{
    Tq58Lock lock;
    disarm_lcd_timers();
    msg_flicker_on();
    show_text("CONNECT");
}

void restore_screen(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Cleared ahead of the dark test, so the message mark does not outlive its message when the
    // system has closed meanwhile.
    v->msg_shown = 0;
    if (panel_dark(v))
        return;
    switch (v->menu_state) {
    case MENU_MAIN: go_home(); break;
    case MENU_WORK: redraw_menu_work(); break;
    case MENU_WORK_NEXT: redraw_menu_work_next(); break;
    case MENU_SETTING: redraw_menu_setting(); break;
    case MENU_SET_NEXT: redraw_menu_set_next(); break;
    case MENU_SET_WEB: redraw_menu_set_web(); break;
    default: break;
    }
}

void lcd_timeout_handler(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // The menu is left as well, so a later restore_screen leads home and not back into a
    // half-finished setting.
    v->menu_state = MENU_MAIN;
    ui_show(UI_SHOW_ALL_OFF, nullptr);
    set_backlight_level(0);
    v->lcd_on = 0;
    set_lcd_state(0);
}

void ui_volume_update(int volume)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // The view is updated even while the panel is dark, so the next open shows the right volume.
    // Mute is dropped too; otherwise go_home would draw " MUTE" in place of the new level.
    v->volume = volume;
    v->mute = 0;
    if (panel_dark(v))
        return;
    // Blinking stops before the volume is drawn. When restore_screen runs two seconds later, it
    // turns blinking on again if an edit screen is still current.
    msg_flicker_off();
    if (v->menu_state != MENU_MAIN) {
        if (v->work_mode == TQ58_MODE_BT && v->bt_connected == 0) {
            show_text("PAIRING");
        } else {
            v->msg_shown = 1;
            char text[32];
            snprintf(text, sizeof text, "VOL %d", volume);
            show_text(text);
        }
    } else {
        v->msg_shown = 0;
        draw_home(v);
    }
    // On the home screen this ends in go_home, which also restarts the panel timeout, so a volume
    // change keeps the panel lit for the full period.
    arm_timer_2s(restore_screen);
}

void show_no_usb(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (panel_dark(v))
        return;
    v->msg_shown = 1;
    show_text("NO USB");
}

void udisk_in_handler(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Recorded before the dark test, so the disk state stays current while the system is closed.
    v->disk_in = 1;
    printf("DISK IN\n");
    if (panel_dark(v))
        return;
    v->msg_shown = 1;
    show_text("DISK IN");
    arm_timer_2s(restore_screen);
}

void udisk_out_handler(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    v->disk_in = 0;
    if (panel_dark(v))
        return;
    v->msg_shown = 1;
    show_text("NO DISK");
    arm_timer_2s(restore_screen);
}

void set_usb_dev_in(int in)
{
    Tq58Lock lock;
    if (tq58_view_t *v = view())
        v->usb_dev_in = in;
}

void set_bt_connected(int connected)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    v->bt_connected = connected;
    // The closing sequence calls this after sys_open has become 0, which is why no "PAIRING" is
    // drawn then.
    if (connected == 0 && !panel_dark(v))
        show_text("PAIRING");
}

void ui_mute_on(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v || v->mute)
        return;
    v->mute = 1;
    if (v->menu_state != MENU_MAIN)
        v->msg_shown = 1;
    // With the timers stopped, " MUTE" stays on the panel. The player is still muted when the
    // panel is dark; only the text is held back.
    disarm_lcd_timers();
    send_mute(1);
    if (!panel_dark(v))
        show_text(" MUTE");
}

void ui_mute_off(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v || !v->mute)
        return;
    // Cleared before restore_screen, because go_home reads it to choose between " MUTE" and the
    // home text.
    v->mute = 0;
    send_mute(0);
    restore_screen();
}

void bt_colour(int bt_code, uint8_t rgb[3])
{
    static const uint8_t k_table[10][3] = {
        {0, 255, 255}, {0, 255, 255}, {0, 0, 255},   {255, 0, 255}, {0, 255, 0},
        {255, 255, 0}, {255, 0, 255}, {0, 255, 255}, {0, 255, 255}, {255, 255, 255}};
    // Codes 2 to 9 use their own row; all others, negative ones included, fall back to row 0,
    // which keeps the index inside the table. Code 9 gives 255,255,255, and code 1 gives
    // 0,255,255.
    const uint8_t *c = bt_code >= 2 && bt_code <= 9 ? k_table[bt_code] : k_table[0];
    memcpy(rgb, c, 3);
}

void parse_play_status(const char *text)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Each key is looked up separately, so their order in the text does not matter and a missing
    // key keeps its earlier value. All are stored before the dark test and before the light is
    // chosen from them.
    status_value(text, "status", &v->play_status);
    status_value(text, "sample", &v->sample_rate);
    status_value(text, "dsd", &v->dsd);
    status_value(text, "mqa", &v->mqa);
    status_value(text, "bt_code", &v->bt_code);
    /* The status light and its indicator stay off as well. */
    if (panel_dark(v))
        return;

    switch (v->rgb_status) {
    case TQ58_RGB_ON:
        apply_status_colour(v, v->sample_rate, v->dsd, v->bt_code);
        break;
    case TQ58_RGB_AUTO:
        if (v->play_status == 1) {
            apply_status_colour(v, v->sample_rate, v->dsd, v->bt_code);
            // Cancels a pending switch-off, which would otherwise put the light out during the new
            // playback.
            disarm_timer_10s();
        } else {
            // the light goes off ten seconds after playback stops
            disarm_timer_10s();
            arm_timer_10s(rgb_light_off);
        }
        break;
    case TQ58_RGB_OFF:
        send_rgb_level(0, 0);
        break;
    default:
        break;
    }
    // Menus and the " MUTE" text are not overwritten by a status report; the new values appear the
    // next time the home screen is drawn.
    if (v->menu_state == MENU_MAIN && v->mute == 0)
        draw_home(v);
}

void set_bt_rgb_colour(void)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Outside Bluetooth mode these zeros are what is sent. Unlike apply_status_colour, this sends
    // no level, so a caller that wants the light at a given level sends that itself.
    uint8_t rgb[3] = {0, 0, 0};
    if (v->work_mode == TQ58_MODE_BT) {
        if (v->bt_connected == 0)
            return;
        bt_colour(v->bt_code, rgb);
    }
    send_rgb_colour(rgb[0], rgb[1], rgb[2]);
    memcpy(v->rgb_colour, rgb, sizeof rgb);
}

// Rate, dsd and codec come from the arguments, while work mode, connection and light level come
// from the view. rgb_status is not consulted, so the caller decides whether the light may be on.
void set_rgb_by_status(int rate, int dsd, int ignored, int bt_code)
{
    (void)ignored;
    Tq58Lock lock;
    if (tq58_view_t *v = view())
        apply_status_colour(v, rate, dsd, bt_code);
}
