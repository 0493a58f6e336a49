/*
 * tq58_state.cc - the panel state record g_tq58: its creation from the
 * player daemon's first settings text, the rules that map a settings text
 * onto the record's indices and labels, the label tables, and the record's
 * lock.
 *
 * The settings text carries the player daemon's own codes (DSD_MODE 2/3,
 * OUT_DEV 2/3/4/7, WORK_MODE 1/2/4/5/6/11); the record holds the panel's
 * option indices. A value that has no index in its option table, or a key
 * missing from the text, leaves the setting as it was, so no label table is
 * ever read past its end.
 */
#include "tq58_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "tq58_net.h"
#include "tq58_update.h"
#include "tunepanel_server.h"
#include "ui_timer.h"
#include "usb_handler.h"
#include "lcd_handler.h"
#include "util.h"

// Keeps one shared record of the panel's settings and turns the player daemon's codes into option
// indices, menu labels and light or screen changes. A settings text is split into key/value pairs,
// and each number found goes to the setter of its key, which stores the index, refreshes the
// pending choice and, where there is one, the menu label. Setters and most getters hold one
// re-entrant lock and do nothing, or give 0, while no record exists. Start-up creates the record,
// applies the text, then starts the helpers; teardown stops the helpers before it deletes the
// record.
tq58_ui_t *g_tq58 = nullptr;
// Goes to 1 once the record exists, before the settings text has been applied, and back to 0 at
// teardown.
std::atomic<int> g_project_init{0};

const tq58_label_t out_dev_labels[3] = {"OUT SPD", "OUT USB", "OUT BT"};
// The rows run opposite to the player's codes: code 3 is row 0 and code 2 is row 1.
const tq58_label_t dsd_mode_labels[2] = {"DSD D2P", "DSD DOP"};
const tq58_label_t mem_play_labels[2] = {"MANUAL ", " AUTO  "};
const tq58_label_t vol_mode_labels[2] = {"VOL ADJ", "VOL MAX"};
// The index is a row, not a duration: index 3 shows "LCD-T10" and index 5 shows "LCD-T 0".
const tq58_label_t light_on_time_labels[6] = {"LCD-T 1", "LCD-T 2", "LCD-T 5",
                                              "LCD-T10", "LCD-T30", "LCD-T 0"};
const tq58_label_t light_level_labels[3] = {"LCD-B 1", "LCD-B 2", "LCD-B 3"};
const tq58_label_t rgb_status_labels[3] = {"RGB ON ", "RGBAUTO", "RGB OFF"};
const tq58_label_t rgb_level_labels[6] = {"RGB-B 0", "RGB-B 1", "RGB-B 2",
                                          "RGB-B 3", "RGB-B 4", "RGB-B 5"};
// Must keep the same order as k_player_work_mode, since one index picks from both.
const tq58_label_t work_mode_labels[TQ58_MODE_NUM] = {" LOCAL ", " DLNA  ", " YELTO ",
                                                      "AIRPLAY", "  MIX  ", "  BT   "};
const char *const menu_state_names[MENU_STATE_NUM] = {
    "MENU_MAIN",     "MENU_WORK",   "MENU_WORK_NEXT", "MENU_SETTING",
    "MENU_SET_NEXT", "MENU_SET_WEB", "MENU_ERROR",    "MENU_SET_IP"};
tq58_label_t menu_item_labels[ITEM_NUM];

namespace {

// Recursive because init_tq58_project and parse_sys_config hold it while they call setters that
// take it again; a plain mutex would deadlock there.
std::recursive_mutex g_state_lock;
/* Cleared by the panel timeout; read by nothing but its accessors. */
std::atomic<int> g_lcd_state{1};

/* Panel work-mode index -> the player daemon's WORK_MODE. */
constexpr int k_player_work_mode[TQ58_MODE_NUM] = {1, 4, 6, 5, 11, 2};

void copy_label(tq58_label_t dst, const char *src)
{
    tq58_copy_label(dst, src);
}

void reset_menu_labels(void)
{
    // Rows follow the ITEM_ order, as the setters later overwrite single rows by that index. The
    // third row stays "PLAYMOD": set_tq58_mem_play writes no label.
    static const char *const k_fixed[ITEM_NUM] = {
        out_dev_labels[0], dsd_mode_labels[0], "PLAYMOD", vol_mode_labels[0],
        light_on_time_labels[0], light_level_labels[0], rgb_status_labels[0], rgb_level_labels[0],
        "NETWORK", "FW V0", "UPDATE ", "OTA CHK", " IP    ", "RETURN "};
    for (int i = 0; i < ITEM_NUM; i++)
        copy_label(menu_item_labels[i], k_fixed[i]);
}

// The pointer leads into the record itself, so it is valid only until free_tq58_ui deletes it.
tq58_view_t *view(void)
{
    return g_tq58 ? &g_tq58->tq58_view : nullptr;
}

/* The light at its level while the light mode lets it be on, else off;
 * nothing is stored by the player daemon. */
void apply_light_by_status(tq58_view_t *v)
{
    // With rgb_level 3 in auto mode, play_status 1 sends 3 and play_status 0 sends 0; the stored
    // level is kept for the next time the light comes on.
    const bool on = v->rgb_status == TQ58_RGB_ON ||
                    (v->rgb_status == TQ58_RGB_AUTO && v->play_status == 1);
    send_rgb_level(on ? v->rgb_level : 0, 0);
}

/* The settings text as key/value pairs; a key whose value is not a number
 * counts as missing. */
bool find_value(const char *text, const char *key, int *value)
{
    const size_t klen = strlen(key);
    for (const char *p = text; p && *p;) {
        const char *end = strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // The key must start the piece and be followed directly by '=', so "XMUTE=1" does not
        // match "MUTE". The length test keeps p[klen] inside the piece.
        if (len > klen && strncmp(p, key, klen) == 0 && p[klen] == '=') {
            // Copying the value ends it at the comma, so the check for '\0' below can tell a whole
            // number from one with trailing text.
            std::string number(p + klen + 1, len - klen - 1);
            char *stop = nullptr;
            long v = strtol(number.c_str(), &stop, 10);
            // "VOLUME=" and "VOLUME=5x" both count as missing. The first piece with the key
            // decides: when its number is bad, a later duplicate is not tried.
            if (stop == number.c_str() || *stop != '\0' || v < -2147483647L || v > 2147483647L)
                return false;
            *value = static_cast<int>(v);
            return true;
        }
        p = end ? end + 1 : nullptr;
    }
    return false;
}

} // namespace

void tq58_lock(void)
{
    g_state_lock.lock();
}

void tq58_unlock(void)
{
    g_state_lock.unlock();
}

// dst must have room for TQ58_LABEL_LEN bytes. Longer text is cut to leave space for the
// terminator, and a null src gives an empty label.
void tq58_copy_label(char *dst, const char *src)
{
    const size_t n = src ? strnlen(src, TQ58_LABEL_LEN - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

// An index outside the table gives an empty string rather than null, so the result can be used as
// text without a check.
const char *tq58_label(const tq58_label_t *table, int count, int index)
{
    if (!table || index < 0 || index >= count)
        return "";
    return table[index];
}

int tq58_work_mode_to_player(int index)
{
    return index >= 0 && index < TQ58_MODE_NUM ? k_player_work_mode[index] : -1;
}

// The reverse of tq58_work_mode_to_player, found by search: code 11 gives index 4, while code 3 is
// in no row and gives -1.
int tq58_work_mode_from_player(int player_mode)
{
    for (int i = 0; i < TQ58_MODE_NUM; i++)
        if (k_player_work_mode[i] == player_mode)
            return i;
    return -1;
}

// Calling it again is harmless: an existing record is kept with its values and 0 is returned. Only
// a failed allocation gives -1.
int tq58_record_create(void)
{
    Tq58Lock lock;
    if (g_tq58)
        return 0;
    tq58_ui_t *ui = new (std::nothrow) tq58_ui_t();
    if (!ui)
        return -1;
    pthread_cond_init(&ui->cond, nullptr);
    pthread_mutex_init(&ui->mutex, nullptr);
    tq58_view_t *v = &ui->tq58_view;
    v->volume = 100;
    v->yn_choice = 1;
    v->sys_open = 1;
    v->key_idle = 1;
    v->lcd_on = 1;
    v->rgb_colour[0] = v->rgb_colour[1] = v->rgb_colour[2] = 255;
    v->out_num = 2;
    v->work_num = TQ58_MODE_NUM;
    v->menu_num = ITEM_NUM;
    v->dsd_num = 2;
    v->mem_num = 2;
    v->vol_num = 2;
    // These counts are the limits the setters check against, so each must change together with its
    // label table.
    v->light_on_time_num = 6;
    v->light_level_num = 3;
    v->rgb_status_num = 3;
    v->rgb_level_num = 6;
    reset_menu_labels();
    g_lcd_state.store(1);
    // Published last, because get_tq58_view reads the pointer without the lock and must not find a
    // half-filled record.
    g_tq58 = ui;
    return 0;
}

// The state lock is held for the whole start, including the sleeps, so setters and getters on
// other threads wait until it returns.
int init_tq58_project(const char *text)
{
    Tq58Lock lock;
    if (g_tq58) {
        // a later settings text updates the record; nothing starts twice
        parse_sys_config(text);
        return 0;
    }
    if (tq58_record_create() != 0) {
        log_error("g_tq58 malloc failed!\n");
        return -1;
    }
    g_project_init.store(1);
    tq58_view_t *v = view();

    // Comes before the first screen text, which needs the work mode, and before the timeout is
    // armed, so the stored on-time is already in place.
    parse_sys_config(text);
    init_timer();
    set_fw_version_label();
    ui_show(UI_SHOW_TEXT, TQ58_LABEL(work_mode_labels, v->work_mode));
    write_ui_open_flag(1);

    set_usb_device();
    // Ten resets with 200 ms after each keep the USB port in device mode for at least two seconds
    // before it goes back to host.
    for (int i = 0; i < 10; i++) {
        set_reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    set_usb_host();

    ui_show(v->dsd == 1 ? UI_SHOW_DSD : UI_SHOW_PCM, nullptr);
    if (v->mute == 1)
        ui_show(UI_SHOW_TEXT, " MUTE");
    else
        show_home();
    rearm_lcd_timeout();

    // Started after the record is filled, as two of them are handed a pointer into it;
    // free_tq58_ui must therefore stop them before deleting it.
    start_msg_flicker(v);
    start_tq58_net_thread(v);
    start_kernel_log_thread();
    return 0;
}

// Works in two passes: all keys are read and logged first, then the values found are applied. The
// order of the setters is that of k_keys, whatever the order in the text. A null text changes
// nothing.
void parse_sys_config(const char *text)
{
    Tq58Lock lock;
    if (!g_tq58)
        return;
    printf("sys_conf=%s\n\n", text ? text : "");
    struct Key {
        const char *name;
        void (*apply)(int);
    };
    // RGB_LEVEL must stay ahead of RGB_STATUS: the level setter only stores, and the status setter
    // then sends the light with the new level. Names must match the text's keys letter for letter.
    static const Key k_keys[] = {
        {"DSD_MODE", set_tq58_dsd_mode},     {"OUT_DEV", set_tq58_out_dev},
        {"VOLUME", set_tq58_volume},         {"WORK_MODE", set_tq58_work_mode},
        {"LIGHT_LEVEL", set_tq58_light_level}, {"LIGTH_ON_TIME", set_tq58_light_on_time},
        {"RGB_LEVEL", set_tq58_rgb_level},   {"MUTE", set_tq58_mute},
        {"VOL_MODE", set_tq58_vol_mode},     {"RGB_STATUS", set_tq58_rgb_status},
        {"MEM_PLAY", set_tq58_mem_play},
    };
    // An entry is set only where present[i] is true, so it must not be read otherwise.
    int values[sizeof k_keys / sizeof k_keys[0]];
    bool present[sizeof k_keys / sizeof k_keys[0]];
    std::string line;
    for (size_t i = 0; i < sizeof k_keys / sizeof k_keys[0]; i++) {
        present[i] = find_value(text, k_keys[i].name, &values[i]);
        // A missing key is logged as "-", for example "DSD_MODE=2,OUT_DEV=-".
        line += std::string(i ? "," : "") + k_keys[i].name + "=" +
                (present[i] ? std::to_string(values[i]) : std::string("-"));
    }
    printf("%s\n", line.c_str());
    for (size_t i = 0; i < sizeof k_keys / sizeof k_keys[0]; i++)
        if (present[i])
            k_keys[i].apply(values[i]);
}

void set_tq58_dsd_mode(int player_dsd_mode)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (player_dsd_mode == 2)
        v->dsd_mode = 1;
    else if (player_dsd_mode == 3)
        v->dsd_mode = 0;
    // Set even when the code was unknown, so a pending choice falls back to the value in force.
    // The other option setters do the same.
    v->dsd_mode_next = v->dsd_mode;
    copy_label(menu_item_labels[ITEM_DSD_MODE], TQ58_LABEL(dsd_mode_labels, v->dsd_mode));
}

void set_tq58_out_dev(int player_out_dev)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Codes 3 and 7 share index 1, so the player's exact code cannot be recovered from the record.
    if (player_out_dev == 4)
        v->out_dev = 0;
    else if (player_out_dev == 3 || player_out_dev == 7)
        v->out_dev = 1;
    else if (player_out_dev == 2)
        v->out_dev = 2;
    v->out_dev_next = v->out_dev;
    copy_label(menu_item_labels[ITEM_OUT_DEV], TQ58_LABEL(out_dev_labels, v->out_dev));
}

void set_tq58_volume(int volume)
{
    Tq58Lock lock;
    if (tq58_view_t *v = view())
        v->volume = volume;
}

void set_tq58_work_mode(int player_work_mode)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    int index = tq58_work_mode_from_player(player_work_mode);
    if (index >= 0)
        v->work_mode = index;
    // No menu label is written here; the mode's text is looked up from its table when it is shown.
    v->work_mode_next = v->work_mode;
}

void set_tq58_light_level(int level)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (level >= 0 && level < v->light_level_num)
        v->light_level = level;
    v->light_level_next = v->light_level;
    copy_label(menu_item_labels[ITEM_LIGHT_LEVEL], TQ58_LABEL(light_level_labels, v->light_level));
    // The backlight counts from 1, so indices 0 to 2 become levels 1 to 3, matching the digits in
    // the labels. It is sent again even when the new level was refused.
    set_backlight_level(static_cast<unsigned>(v->light_level + 1));
}

void set_tq58_light_on_time(int index)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (index >= 0 && index < v->light_on_time_num)
        v->light_on_time = index;
    v->light_on_time_next = v->light_on_time;
    copy_label(menu_item_labels[ITEM_LIGHT_ON_TIME],
               TQ58_LABEL(light_on_time_labels, v->light_on_time));
}

// Stores the level and its label without touching the light, which follows at the next
// apply_light_by_status.
void set_tq58_rgb_level(int level)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (level >= 0 && level < v->rgb_level_num)
        v->rgb_level = level;
    v->rgb_level_next = v->rgb_level;
    copy_label(menu_item_labels[ITEM_RGB_LEVEL], TQ58_LABEL(rgb_level_labels, v->rgb_level));
}

void set_tq58_mute(int mute)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // The player daemon clears its mute at every start, so the panel ends
    // unmuted whatever the text says: a muted panel unmutes first.
    (void)mute;
    if (v->mute) {
        // Cleared ahead of the two calls, so whatever reads the record during them already finds
        // it unmuted.
        v->mute = 0;
        send_mute(0);
        restore_screen();
    }
    v->mute = 0;
}

void set_tq58_vol_mode(int mode)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    if (mode == TQ58_VOL_ADJ || mode == TQ58_VOL_MAX)
        v->vol_mode = mode;
    v->vol_mode_next = v->vol_mode;
    copy_label(menu_item_labels[ITEM_VOL_MODE], TQ58_LABEL(vol_mode_labels, v->vol_mode));
}

void set_tq58_rgb_status(int status)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Unlike the other options, an unknown status does not keep the old one: 3 or -1 becomes
    // TQ58_RGB_ON.
    v->rgb_status = status >= 0 && status < v->rgb_status_num ? status : TQ58_RGB_ON;
    v->rgb_status_next = v->rgb_status;
    copy_label(menu_item_labels[ITEM_RGB_STATUS], TQ58_LABEL(rgb_status_labels, v->rgb_status));
    apply_light_by_status(v);
}

void set_tq58_mem_play(int mem_play)
{
    Tq58Lock lock;
    tq58_view_t *v = view();
    if (!v)
        return;
    // Any non-zero value counts as 1, negative ones included.
    v->mem_play = mem_play != 0 ? 1 : 0;
    v->mem_play_next = v->mem_play;
}

void set_tq58_menu_state(int state)
{
    Tq58Lock lock;
    if (tq58_view_t *v = view())
        v->menu_state = state;
}

// Must run after tq58_record_create, whose label reset puts "FW V0" back in this row. Version 120
// gives "FW V120".
void set_fw_version_label(void)
{
    Tq58Lock lock;
    char text[32];
    snprintf(text, sizeof text, "FW V%d", get_firwmare_version());
    copy_label(menu_item_labels[ITEM_FW_VERSION], text);
}

int get_lcd_state(void)
{
    return g_lcd_state.load();
}

void set_lcd_state(int state)
{
    g_lcd_state.store(state);
}

// Takes no lock: a caller has to hold the state lock for as long as it uses the pointer if other
// threads may change or free the record.
tq58_view_t *get_tq58_view(void)
{
    return view();
}

// A result of 0 can mean either no record or a real value, such as index 0 for "OUT SPD".
#define TQ58_GETTER(name, field)    \
    int name(void)                  \
    {                               \
        Tq58Lock lock;              \
        tq58_view_t *v = view();    \
        return v ? v->field : 0;    \
    }
TQ58_GETTER(get_tq58_volume, volume)
TQ58_GETTER(get_tq58_dsd_mode, dsd_mode)
TQ58_GETTER(get_tq58_vol_mode, vol_mode)
TQ58_GETTER(get_tq58_out_dev, out_dev)
TQ58_GETTER(get_tq58_work_mode, work_mode)
TQ58_GETTER(get_tq58_light_level, light_level)
TQ58_GETTER(get_tq58_light_on_time, light_on_time)
TQ58_GETTER(get_tq58_rgb_status, rgb_status)
TQ58_GETTER(get_tq58_rgb_level, rgb_level)
TQ58_GETTER(get_tq58_mute, mute)
#undef TQ58_GETTER

void free_tq58_ui(void)
{
    // The threads take the state lock themselves: they are stopped before it
    // is taken here.
    stop_msg_flicker();
    // The caller must not hold the state lock here, since a thread waiting for it could then never
    // finish.
    stop_tq58_net_thread();
    stop_kernel_log_thread();
    stop_timer();
    Tq58Lock lock;
    tq58_ui_t *ui = g_tq58;
    if (!ui)
        return;
    // Cleared under the lock before the delete, so a setter or getter that was waiting finds no
    // record and leaves.
    g_tq58 = nullptr;
    g_project_init.store(0);
    pthread_cond_destroy(&ui->cond);
    pthread_mutex_destroy(&ui->mutex);
    delete ui;
}
