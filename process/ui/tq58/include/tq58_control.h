/*
 * tq58_control.h - the panel daemon's state and what it shows, and its hold
 * on the player daemon:
 *  - the one panel state record g_tq58 (tq58_ui_t) with its label tables,
 *    created from the player daemon's first settings text;
 *  - the screens of the seven-character segment panel, the blinking of the
 *    value being edited (thread "msg_flicker") and the status light's
 *    colour rules;
 *  - the watchdog "tq58_init_thread" that starts tunecore, asks it for its
 *    settings, keeps it alive and restarts it, and the restart routine.
 *
 * Locking. The record has one recursive lock of its own (Tq58Lock): every
 * handler of the "/ui" loop, every timer callback of this module and the
 * blinking thread hold it while they read or change the record, so a
 * handler may call any other operation here. The display has a second lock,
 * taken inside ui_show only, so a text is always drawn and flushed whole.
 * Order: the state lock, then the timer's lock or the display lock; the
 * restart routine takes neither and may be waited for while holding the
 * state lock.
 *
 * The player daemon program. The box starts it by its box path
 * TUNECORE_BIN ("/usr/bin/tunecore", under TQ58_ROOT on a host); a test or
 * the simulated box places the built tunecore, or a stand-in script, there.
 * The watchdog finds the running process by its name "tunecore".
 */
#ifndef TQ58_CONTROL_H
#define TQ58_CONTROL_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#define TUNECORE_BIN "/usr/bin/tunecore"
#define TUNECORE_NAME "tunecore"

/* ---- the panel state record ------------------------------------------- */

/* Screen states (menu_state). */
enum tq58_menu_state {
    MENU_MAIN = 0,
    MENU_WORK,
    MENU_WORK_NEXT,
    MENU_SETTING,
    MENU_SET_NEXT,
    MENU_SET_WEB,
    MENU_ERROR,
    MENU_SET_IP,
    MENU_STATE_NUM
};

/* Work-mode indices of the panel (work_mode). */
enum tq58_work_mode {
    TQ58_MODE_LOCAL = 0,
    TQ58_MODE_DLNA,
    TQ58_MODE_YELTO,
    TQ58_MODE_AIRPLAY,
    TQ58_MODE_MIX,
    TQ58_MODE_BT,
    TQ58_MODE_NUM
};

/* Light modes (rgb_status). */
enum tq58_rgb_status { TQ58_RGB_ON = 0, TQ58_RGB_AUTO, TQ58_RGB_OFF };

/* Volume modes (vol_mode). */
enum tq58_vol_mode { TQ58_VOL_ADJ = 0, TQ58_VOL_MAX };

/* Settings-menu items (menu_index). */
enum tq58_menu_item {
    ITEM_OUT_DEV = 0,
    ITEM_DSD_MODE,
    ITEM_MEM_PLAY,
    ITEM_VOL_MODE,
    ITEM_LIGHT_ON_TIME,
    ITEM_LIGHT_LEVEL,
    ITEM_RGB_STATUS,
    ITEM_RGB_LEVEL,
    ITEM_NETWORK,
    ITEM_FW_VERSION,
    ITEM_UDISK_UPDATE,
    ITEM_OTA,
    ITEM_IP,
    ITEM_RETURN,
    ITEM_NUM
};

/* The part of the record that every handler and thread works on. */
typedef struct tq58_view {
    int volume;        /* shown volume step 0..100 */
    int play_status;   /* 1 while the player reports playing */
    int mute;          /* 1 while muted on the panel */
    int sample_rate;   /* Hz of the playing track, 0 none */
    int dsd;           /* 1 when the playing track is DSD */
    int mqa;           /* stored, read by nothing */
    int out_dev;       /* 0 S/PDIF, 1 USB, 2 Bluetooth */
    int work_mode;     /* tq58_work_mode */
    int menu_index;    /* tq58_menu_item */
    int menu_state;    /* tq58_menu_state */
    int dsd_mode;      /* 0 D2P, 1 DOP */
    int mem_play;      /* 0 MANUAL, 1 AUTO */
    int vol_mode;      /* tq58_vol_mode */
    int light_on_time; /* panel timeout index: 1, 2, 5, 10, 30 min, never */
    int light_level;   /* panel brightness index 0..2 */
    int rgb_level;     /* light brightness 0..5 */
    int rgb_status;    /* tq58_rgb_status */
    int bt_code;       /* Bluetooth codec code of the playing stream */
    /* edit copies: what a menu screen shows and changes before it is
     * confirmed */
    int out_dev_next;
    int work_mode_next;
    int dsd_mode_next;
    int mem_play_next;
    int vol_mode_next;
    int light_on_time_next;
    int light_level_next;
    int rgb_level_next;
    int rgb_status_next;
    /* option counts: an edit wraps at them */
    int out_num;
    int work_num;
    int menu_num;
    int dsd_num;
    int mem_num;
    int vol_num;
    int light_on_time_num;
    int light_level_num;
    int rgb_status_num;
    int rgb_level_num;
    int yn_choice;    /* 1 Y, 0 N */
    int sys_open;     /* 1 while the system is open */
    int key_idle;     /* 1 when no power sequence runs */
    int msg_shown;    /* 1 while a transient message covers the screen */
    int lcd_on;       /* 1 while the panel is lit */
    int bt_connected; /* 1 while a Bluetooth source is connected */
    int disk_in;      /* 1 after "DISK IN" */
    int usb_dev_in;   /* 1 after "ADD" */
    uint8_t rgb_colour[3]; /* the last status colour sent: R, G, B */
} tq58_view_t;

typedef struct tq58_ui {
    /* kept for the record's shape; the state lock below guards the view */
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    tq58_view_t tq58_view;
} tq58_ui_t;

/* The record; null until the first settings text has been taken. */
extern tq58_ui_t *g_tq58;
/* 1 once init_tq58_project has created the record. */
extern std::atomic<int> g_project_init;
/* 1 while the restart routine runs. */
extern std::atomic<int> g_closing_music;

/* The state lock (recursive). */
void tq58_lock(void);
void tq58_unlock(void);
class Tq58Lock {
public:
    Tq58Lock() { tq58_lock(); }
    ~Tq58Lock() { tq58_unlock(); }
    Tq58Lock(const Tq58Lock &) = delete;
    Tq58Lock &operator=(const Tq58Lock &) = delete;
};

/* ---- label tables ------------------------------------------------------ */

/* Every label fits an eight-byte slot with its terminator. */
#define TQ58_LABEL_LEN 8
typedef char tq58_label_t[TQ58_LABEL_LEN];

extern const tq58_label_t out_dev_labels[3];
extern const tq58_label_t dsd_mode_labels[2];
extern const tq58_label_t mem_play_labels[2];
extern const tq58_label_t vol_mode_labels[2];
extern const tq58_label_t light_on_time_labels[6];
extern const tq58_label_t light_level_labels[3];
extern const tq58_label_t rgb_status_labels[3];
extern const tq58_label_t rgb_level_labels[6];
extern const tq58_label_t work_mode_labels[TQ58_MODE_NUM];
extern const char *const menu_state_names[MENU_STATE_NUM];
/* The label each menu item shows; the value items follow their setting. */
extern tq58_label_t menu_item_labels[ITEM_NUM];

#define TQ58_YN_OTA "OTA Y/N"
#define TQ58_YN "  Y/N  "

/* Copies at most seven characters of src and the terminator into a label
 * slot (src null: an empty label). */
void tq58_copy_label(char *dst, const char *src);

/* A table's entry, or "" for an index outside it (never read past a table). */
const char *tq58_label(const tq58_label_t *table, int count, int index);
#define TQ58_LABEL(table, index) \
    tq58_label((table), static_cast<int>(sizeof(table) / sizeof((table)[0])), (index))

/* ---- record, settings text --------------------------------------------- */

/* Creates the record from the first settings text and starts the panel:
 * timer, home screen, open flag, USB port reset, panel timeout, blinking
 * thread and the network and kernel-log services. 0, or -1 when the record
 * cannot be allocated ("g_tq58 malloc failed!"). A record that exists is
 * kept: the text only updates it. */
int init_tq58_project(const char *text);
/* The record alone: allocated, published as g_tq58, initial values and
 * option counts set, nothing started. 0, or -1. */
int tq58_record_create(void);
/* Applies a settings text "DSD_MODE=..,OUT_DEV=..,VOLUME=..,WORK_MODE=..,
 * LIGHT_LEVEL=..,LIGTH_ON_TIME=..,RGB_LEVEL=..,MUTE=..,VOL_MODE=..,
 * RGB_STATUS=..,MEM_PLAY=.." to the record. A key missing from the text,
 * and a value outside its option table, keep the setting as it was. */
void parse_sys_config(const char *text);
/* Stops the panel's threads and frees the record. */
void free_tq58_ui(void);

tq58_view_t *get_tq58_view(void);

int get_tq58_volume(void);
int get_tq58_dsd_mode(void);
int get_tq58_vol_mode(void);
int get_tq58_out_dev(void);
int get_tq58_work_mode(void);
int get_tq58_light_level(void);
int get_tq58_light_on_time(void);
int get_tq58_rgb_status(void);
int get_tq58_rgb_level(void);
int get_tq58_mute(void);

void set_tq58_menu_state(int state);

/* One rule of the settings text each, with the player daemon's value (the
 * settled value, its edit copy, the menu label and the side effect). */
void set_tq58_dsd_mode(int player_dsd_mode);
void set_tq58_out_dev(int player_out_dev);
void set_tq58_volume(int volume);
void set_tq58_work_mode(int player_work_mode);
void set_tq58_light_level(int level);
void set_tq58_light_on_time(int index);
void set_tq58_rgb_level(int level);
void set_tq58_mute(int mute);
void set_tq58_vol_mode(int mode);
void set_tq58_rgb_status(int status);
void set_tq58_mem_play(int mem_play);

/* The player daemon's WORK_MODE for a panel index, and back; -1 for none. */
int tq58_work_mode_to_player(int index);
int tq58_work_mode_from_player(int player_mode);

/* Menu item 9's label "FW V%d" with the firmware version. */
void set_fw_version_label(void);

int get_lcd_state(void);
void set_lcd_state(int state);

/* ---- screens ------------------------------------------------------------- */

/* Display requests of ui_show. */
enum ui_show_request {
    UI_SHOW_VOLUME = 0,   /* "VOL %s" */
    UI_SHOW_TEXT = 2,     /* the text in the seven cells */
    UI_SHOW_NO_ICONS = 3,
    UI_SHOW_LAN = 4,
    UI_SHOW_WLAN = 5,
    UI_SHOW_NET_OFF = 6,
    UI_SHOW_PCM = 7,      /* indicator to its non-DSD mark */
    UI_SHOW_DSD = 8,      /* indicator to the DSD mark */
    UI_SHOW_ALL_OFF = 9,
    UI_SHOW_ALL_ON = 10,
};

/* One display request, drawn and flushed whole under the display lock;
 * requests 1 and 11 or above do nothing. */
void ui_show(int request, const char *text);

/* The building blocks of the home text: "i00" for 100, " %d" for 0..99, else "";
 * the codec label by bt_code; the rate label (a rate of 0 counts as 44100).
 * Each writes at most seven characters and the terminator. */
void volume_text(int volume, char *out);
void bt_codec_text(int bt_code, char *out);
void sample_rate_text(int sample_rate, int dsd, char *out);
/* The home screen's text for the view (TQ58_LABEL_LEN bytes). */
void home_text(const tq58_view_t *view, char *out);

void show_home(void);
void show_rate_volume(void);
void show_bt_status(void);
void show_volume(void);
void show_net_icons(void);
void go_home(void);
void go_home_disarmed(void);
void restore_screen(void);
void redraw_menu_work(void);
void redraw_menu_work_next(void);
void redraw_menu_setting(void);
void redraw_menu_set_next(void);
void redraw_menu_set_web(void);
/* The idle timer rule: the panel-timeout slots disarmed, then the one-minute
 * slot armed with lcd_timeout_handler (timeout index 0) or with go_home. */
void arm_idle_timer(void);
/* The panel-timeout slots disarmed and the slot of light_on_time armed
 * with lcd_timeout_handler (index 5: none). */
void rearm_lcd_timeout(void);
void lcd_timeout_handler(void);
void ui_volume_update(int volume);
void show_no_usb(void);
void udisk_in_handler(void);
void udisk_out_handler(void);
void set_usb_dev_in(int in);
void set_bt_connected(int connected);
void ui_mute_on(void);
void ui_mute_off(void);
/* Kind 40 "status=%d,sample=%d,dsd=%d,mqa=%d,bt_code=%d": the fields, the
 * status light and the home screen. */
void parse_play_status(const char *text);
void set_bt_rgb_colour(void);
void set_rgb_by_status(int rate, int dsd, int ignored, int bt_code);
/* The status colour of a Bluetooth stream by its codec code. */
void bt_colour(int bt_code, uint8_t rgb[3]);

/* ---- blinking -------------------------------------------------------------- */

/* What one phase of the blinking draws. */
enum flicker_draw {
    FLICKER_NOTHING = 0,
    FLICKER_TEXT,     /* the text */
    FLICKER_WEB_ON,   /* WLAN icon and the light at rgb_level */
    FLICKER_WEB_OFF,  /* icons off and the light at level 0 */
};
/* The phase (full 1, blank 0) of the view's screen; the text goes into out
 * (TQ58_LABEL_LEN bytes) for FLICKER_TEXT. */
int flicker_phase(const tq58_view_t *view, int full, char *out);

int start_msg_flicker(tq58_view_t *view);
void msg_flicker_on(void);
void msg_flicker_off(void);
void stop_msg_flicker(void);
/* 1 while blinking is switched on. */
int msg_flicker_active(void);

/* ---- the player daemon's life ------------------------------------------ */

int start_tq58_init_thread(void);
/* The restart routine: stop request, kill, clean-up, start again. Runs never
 * overlap; a restart asked for while one runs is served by that run (the
 * caller waits for its end). */
void close_zuvo_music(void);
/* restart != 0: close_zuvo_music; 0: the stop routine (stop request, kill,
 * Bluetooth clean-up) without starting the daemon again. */
void reopen_tunecore(int restart);
/* Starts TUNECORE_BIN in the background. */
void start_tunecore(void);
void send_stop_player(void);
/* Writes "0" or "1" with a line end into the open-state file the player
 * daemon reads at each keep-alive. */
void write_ui_open_flag(int open);

#endif
