/*
 * bt_sink_control.h - the parts of the Bluetooth sink below its threads:
 * the sink's state record, the audio daemon's queries for a stream's
 * parameters and its peer, the capture PCM, the capture thread's start and
 * stop, and the restart of the Bluetooth stack in source mode.
 */
#ifndef TQ58_BT_SINK_CONTROL_H
#define TQ58_BT_SINK_CONTROL_H

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>

#include "bt_parse.h"

typedef struct btsink_player_ops btsink_player_ops;

enum bt_link_state_e {
    BT_LINK = 0,      /* a stream is open and read */
    BT_UNLINK = 1,    /* no stream taken */
    BT_READ_EXIT = 2, /* the capture failed */
};

typedef struct bt_sink_state {
    int rate;     /* "Sampling:" */
    int bits;     /* "Format: S%d_" */
    int channels; /* "Channels:" */
    int codec;    /* bt_codec_e */
    std::atomic<int> link_state;
    std::atomic<int> running; /* the module's threads are to run */
    std::atomic<int> reading; /* the capture thread is to run */
    char dev_id[BT_ADDR_LEN + 1];
    snd_pcm_t *capture;
    long period_frames;
    btsink_player_ops *ops;
    pthread_t sink_thread, read_thread, status_thread;
    bool sink_started, read_started, status_started;
} bt_sink_state;

/* The stream's parameters from "bluealsa-cli info PATH" into state: 0, or
 * -1 when the path is no valid stream path or the client cannot run (the
 * earlier parameters stay). */
int get_sink_param(bt_sink_state *state, const char *pcm_path);
/* The peer's address from the first stream of "bluealsa-cli list-pcms"
 * into dev_id: 0, or -1 when the client cannot run or its first stream
 * line names no valid peer. */
int get_bt_dev_id(bt_sink_state *state);
/* Opens the capture PCM of the peer and installs the stream's format:
 * 0, or -1 (nothing left open). */
int init_bt_sink_alsa(bt_sink_state *state);
/* Closes the capture PCM when open. */
void close_bt_sink_alsa(bt_sink_state *state);
/* Starts the capture thread: 0, or -1 when it cannot be started. */
int start_sink_read(bt_sink_state *state);
/* Ends the capture thread and joins it. */
void stop_sink_read(bt_sink_state *state);
/* Restarts the Bluetooth stack in A2DP source mode. */
void start_bt_source_stack(void);

/* The state of the running sink, null when none (for tests). */
bt_sink_state *bt_sink_current(void);
/* How often the status thread could not make its watch, wait or read the
 * state file (for want of descriptors or memory) and tried again. */
int bt_sink_passing_failures(void);

/* The stack's restart in sink mode (the sink thread runs it first). */
void bt_restart_sink_stack(void);

/* The box paths of the stack. */
#define BT_STATE_FILE "/usr/data/zuvo/bt_state"
#define BT_FIRMWARE_FILE "/lib/firmware/bt_bcm/BCM4345C5_003.006.006.1055.1114.hcd"
#define BT_UART "/dev/ttyS0"
#define BT_RFKILL_STATE "/sys/class/rfkill/rfkill0/state"
#define BT_DAEMON "/usr/project/bluetoothd"

#endif
