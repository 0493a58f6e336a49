/*
 * player_output.h - the playback engine's two process-wide records and the
 * enumerations the whole engine shares: g_zuvo_music (which work mode runs,
 * which source owns the track, the registered callback records) and
 * g_config (format of the track and the device, the player status with its
 * lock, the flags the play thread and the decoder path poll, the UPnP URL
 * queue); the status setter, the small accessors and the status reports to
 * the panel daemon and the phone app.
 *
 * Every scalar word of g_config is a std::atomic<int>: the sources' threads,
 * the play thread and the control server read each other's words. Assign
 * and compare them as ints; pass them to printf-style calls with .load().
 * status_lock is the innermost lock of the engine.
 */
#ifndef TQ58_PLAYER_OUTPUT_H
#define TQ58_PLAYER_OUTPUT_H

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "pcm_control.h" /* output devices (out_dev_e) and their names */

/* Work modes (work_mode); the playing modes of tracks use the same codes. */
enum work_mode_e {
    NO_WORK_MODE = 0,
    LOCALPLAYER = 1, /* files from USB disks and SD cards */
    BTSINK = 2,      /* Bluetooth A2DP sink */
    UAC = 3,         /* USB audio device mode */
    DLNA = 4,        /* UPnP/DLNA media renderer */
    AIRPLAY = 5,
    YELTO = 6,       /* endpoint of the Yelto service */
    SPDIF_RX = 7,
    DMR = 8,
    DMC = 9,
    DMS = 10,
    MIX = 11,        /* the endpoint library and AirPlay side by side */
    WORK_MODE_NUM = 12
};

enum dsd_mode_e {
    DSD_MODE_NONE = 0,
    DSD_MODE_NATIVE = 1,
    DSD_MODE_DOP = 2,
    DSD_MODE_D2P = 3, /* DSD converted to PCM */
};

/* Play modes of the play-order sequencer. */
enum play_mode_e {
    PLAYMODE_LIST_ONCE = 0,
    PLAYMODE_RANDOM = 1,
    PLAYMODE_SINGLE_LOOP = 2,
    PLAYMODE_LIST_LOOP = 3,
    PLAYMODE_SINGLE_ONCE = 4,
};

/* Player status (play_cmd): only ever one of these four. */
enum player_status_e {
    PLAYER_PLAYING = 2,
    PLAYER_PAUSED = 3,
    PLAYER_STOPPED = 4,
    PLAYER_PREPARING = 5, /* created, waiting for enough audio or the source's play */
};

/* The "status=" word of the kind-40 report to the panel. */
enum play_report_status_e {
    PLAY_REPORT_IDLE = 0,    /* paused, stopped, ended */
    PLAY_REPORT_ACTIVE = 1,  /* created, playing */
};

/* The "a202" state pushed to the phone. */
enum play_state_e {
    PLAY_STATE_LOCAL_STARTED = 0, /* a local track's decoder has started */
    PLAY_STATE_THREAD_ENDED = 1,  /* the play thread ended */
    PLAY_STATE_STOPPED = 2,
};

/* Texts of the codes ("LOCALPLAYER", "DSD_MODE_DOP", ...); "UNKNOWN" outside
 * the tables. Output devices: get_out_dev_name (pcm_control.h). */
const char *get_work_mode_name(int work_mode);
const char *get_dsd_mode_name(int dsd_mode);

/* The callback records of the work modes (defined with the work modes). */
struct local_player_ops;
struct yelto_host_ops;
struct dlna_player_ops;
struct uac_player_ops;
struct airplay_player_ops;
struct btsink_player_ops;

typedef struct zuvo_music {
    std::atomic<int> work_mode;    /* set once at start-up */
    std::atomic<int> playing_mode; /* source of the current track */
    struct local_player_ops *local;
    struct yelto_host_ops *yelto;
    struct dlna_player_ops *dlna;
    struct uac_player_ops *uac;
    struct airplay_player_ops *airplay;
    struct btsink_player_ops *btsink;
} zuvo_music_t;

/* One queued UPnP URL. */
typedef struct url_node {
    char *url; /* owned */
    struct url_node *next;
} url_node_t;

typedef struct player_config {
    std::atomic<int> play_size; /* bytes of 10 ms at the device format */
    std::atomic<int> src_sample_rate;
    std::atomic<int> src_channels;
    std::atomic<int> src_bits_per_sample;
    std::atomic<int> out_sample_rate;
    std::atomic<int> out_channels;
    std::atomic<int> out_bits_per_sample;
    std::atomic<int> stream_type;      /* stream_type_e (pcm_control.h) */
    std::atomic<int> duration_ms;      /* of the local or UPnP track */
    std::atomic<int> resume_ms;        /* where the next local track starts */
    std::atomic<int> exit_flag;        /* 1: the play thread is to leave, or has left */
    std::atomic<int> play_cmd;         /* player_status_e */
    std::atomic<int> player_done_flag; /* 1 while no play thread runs */
    std::atomic<int> play_fail;        /* 1: configuring the device failed */
    std::atomic<int> is_dsd;
    std::atomic<int> is_mqa;           /* blocks go to the device unchanged */
    std::atomic<int> bt_codec;         /* Bluetooth sink's codec, else 0 */
    std::atomic<int> memory_play;      /* the stored MEMORY_PLAY setting */
    std::atomic<int> dsd_mode;         /* dsd_mode_e */
    std::mutex track_lock;             /* play, pause, stop, seek, URL queueing */
    std::mutex status_lock;            /* every write of play_cmd; innermost */
    std::atomic<int> play_thread_started;
    pthread_t play_thread;
    int url_count;                     /* under url_lock */
    pthread_t http_thread;
    std::mutex url_lock;
    url_node_t *url_head;
    url_node_t **url_tail_link;        /* &url_head while the queue is empty */
} player_config_t;

/* From init_player_output on; null before. */
extern zuvo_music_t *g_zuvo_music;
extern player_config_t *g_config;

/* ---- life ------------------------------------------------------------------ */

/* Creates both records with their start values and the position ticker.
 * 0, or -1 when a record cannot be allocated. */
int init_player_output(void);
/* The start-up entry of main: init_player_output. */
int init_player(void);
/* Ends the ticker and releases both records. */
void uninit_player_output(void);
void release_player(void);

/* ---- status ------------------------------------------------------------------ */

void set_player_status(int status);
int get_player_status(void);
/* The status becomes `status` only while `allowed` holds for the one it
 * replaces, and `with` (when given) is done in the same step under the
 * status lock, so that no other change of the status comes between the two:
 * true when the status was set. `with` must take no lock the status lock
 * is taken under. */
bool set_player_status_if(int status, bool (*allowed)(int current), void (*with)(void) = nullptr);
/* Status 2 unless exit_flag is set; starts the ticker in LOCALPLAYER and DLNA. */
void player_start(int work_mode);
/* Status 3 unless exit_flag is set; pauses the ticker in LOCALPLAYER and DLNA. */
void player_pause(int work_mode);
/* Status 5 unless exit_flag is set. */
void player_prepare(void);

/* ---- accessors (no locking) ----------------------------------------------------- */

void set_work_mode(int work_mode);
int get_work_mode(void);
/* Nothing (and 0) while g_zuvo_music does not exist. */
int set_playing_mode(int playing_mode);
int get_playing_mode(void);
/* The playing mode of a track name: "LOCAL" 1, "DLNA" 4, "AIRPLAY" 5,
 * "YELTO" 6, "BTSINK" 2, "UAC" 3, anything else 0 (exact comparison). */
int get_playing_mode_by_name(const char *name);
void set_dsd_mode(int dsd_mode);
int get_dsd_mode(void);
void set_memory_play(int memory_play);
int get_memory_play(void);
void set_resume_position(int ms);
int get_player_done_flag(void);

/* ---- reports ---------------------------------------------------------------------- */

/* Kind 40 on "/ui": "status=%d,sample=%d,dsd=%d,mqa=%d,bt_code=%d" with the
 * given status and rate and the current track's is_dsd, is_mqa and
 * bt_codec. The send's result. */
int report_play_status(int status, int sample_rate);
/* "a202" {"state":%d} to the phone and, as a copy, to "/ui". */
int report_play_state(int state);
/* "a60e" with {"left_db":%d,"right_db":%d} (each less 3) on "/ui"; a call
 * within 10 ms of the previous send sends nothing. */
void send_balance_msg(int left, int right);

#endif
