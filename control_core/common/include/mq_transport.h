/*
 * mq_transport.h - messages between the two daemons over POSIX queues, and
 * the process's message store g_mq_t.
 *
 * A message is a text (possibly empty) and a kind, which travels as the
 * POSIX priority. Each daemon has one inbox: "/ui" for the panel daemon,
 * "/player" for the player daemon. One receive thread per process moves the
 * inbox's messages to the store's receive list; the phone link appends its
 * command texts there too (kind 0); the command loop takes them off one at a
 * time. Three reassembly slots join texts sent in parts (kinds 2 and 3).
 */
#ifndef TQ58_MQ_TRANSPORT_H
#define TQ58_MQ_TRANSPORT_H

#include <pthread.h>
#include <stdint.h>

/* Queue numbers. */
enum mq_queue {
    MQ_UI = 0,         /* "/ui": the panel daemon's inbox */
    MQ_CLI = 1,        /* "/cli": defined, unused */
    MQ_PLAYER = 2,     /* "/player": the player daemon's inbox */
    MQ_BT_CONTROL = 3, /* "/bt_control": defined, unused */
};

#define MQ_MAX_MSG 10
#define MQ_MSG_SIZE 8192

/* Message kinds (mq_flag): the POSIX priority of a message. */
enum mq_flag {
    MQ_FLAG_CMD_TEXT = 0,        /* a command text */
    MQ_FLAG_PART = 2,            /* "/ui": one part of a multi-part text */
    MQ_FLAG_LAST_PART = 3,       /* "/ui": the last part */
    MQ_FLAG_MODE_NONE = 5,       /* "/player": work modes */
    MQ_FLAG_MODE_LOCAL = 6,
    MQ_FLAG_MODE_BTSINK = 7,
    MQ_FLAG_MODE_DLNA = 9,
    MQ_FLAG_MODE_AIRPLAY = 10,
    MQ_FLAG_MODE_YELTO = 11,
    MQ_FLAG_MODE_MIX = 12,
    MQ_FLAG_PLAY = 13,
    MQ_FLAG_PAUSE = 14,
    MQ_FLAG_VOLUME_MAX = 19,
    MQ_FLAG_VOLUME_UP = 20,
    MQ_FLAG_VOLUME_DOWN = 21,
    MQ_FLAG_MUTE = 22,           /* "OPEN" / "CLOSE" */
    MQ_FLAG_VOLUME_MODE = 23,    /* "VOL ADJ" / "VOL MAX" */
    MQ_FLAG_VOLUME = 24,         /* "/ui": "%d" */
    MQ_FLAG_VOLUME_QUERY = 25,   /* "/ui": "PLAYER_GET_VOL"; "/player": "%d" */
    MQ_FLAG_PLAY_FILE = 26,
    MQ_FLAG_DSD_MODE = 27,
    MQ_FLAG_MEMORY_PLAY = 28,
    MQ_FLAG_OUT_DEV = 29,
    MQ_FLAG_LIGHT_ON_TIME = 30,
    MQ_FLAG_LIGHT_LEVEL = 31,
    MQ_FLAG_RGB_LEVEL_STORE = 32,
    MQ_FLAG_RGB_STATE = 33,
    MQ_FLAG_RGB_COLOUR = 34,
    MQ_FLAG_RGB_LEVEL = 35,
    MQ_FLAG_UI_MUTE = 36,
    MQ_FLAG_NET_STATE = 37,
    MQ_FLAG_EQ_STYLE = 38,
    MQ_FLAG_STOP_SERVICE = 39,
    MQ_FLAG_PLAY_STATUS = 40,
    MQ_FLAG_KEY = 41,
    MQ_FLAG_IR = 42,
    MQ_FLAG_DEVICE_EVENT = 43,
    MQ_FLAG_SETTINGS = 44,
    MQ_FLAG_RESTART = 45,
    MQ_FLAG_BT_STATE = 46,
    MQ_FLAG_BT_DATA = 47,
    MQ_FLAG_KEEP_ALIVE = 48,
};

/* One queued message. The store owns the node, the node owns its text. */
typedef struct mq_node {
    char *data;           /* copy of the text; null when pushed without one */
    int flag;             /* the kind */
    int len;              /* the length given with the message */
    struct mq_node *next;
} mq_node_t;

/* A list of nodes: tail designates the place where the next node goes (the
 * last node's next, or head while the list is empty). */
typedef struct mq_list {
    mq_node_t *head;
    mq_node_t **tail;
} mq_list_t;

/* One reassembly slot. */
typedef struct array_queue {
    char code[8];     /* the owning 4-character code, zero-filled; kept when emptied */
    mq_list_t parts;  /* the queued parts in order */
} array_queue_t;

#define MQ_SLOTS 3
#define MQ_SLOTS_ALL_BUSY 7

/* The message store: slot i is busy while bit (2 - i) of busy is set. */
typedef struct mq_store {
    uint8_t busy;
    pthread_mutex_t recv_lock;
    pthread_mutex_t array_lock;
    mq_list_t recv;
    array_queue_t slots[MQ_SLOTS];
} mq_store_t;

extern mq_store_t *g_mq_t;

/* ---- queues: each call opens and closes the queue ---- */

/* Sends the text (null: an empty message) with priority = flag. 0, or -1 when
 * the number is not 0..3, the queue cannot be opened or closed, or it is full;
 * a queue that belongs neither to this process's user nor to root, or that
 * others may open, gets nothing (-1). */
int send_mq_msg(int queue, const char *text, int flag);
/* Opens the queue (creating it when missing; a queue another user put under
 * the name is removed and the inbox made anew), waits for one message and
 * stores its text, terminated, in buf (MQ_MSG_SIZE + 1 bytes) and its kind in
 * *flag. The character count; -1 when the queue cannot be opened or closed;
 * -2 when the receive failed (nothing was received). */
int recv_mq_msg(int queue, char *buf, int *flag);
/* Removes the queue's name; non-zero for a number outside 0..3. */
int unlink_mq(int queue);
/* The queue's name ("/ui", ...), or null. */
const char *mq_name(int queue);
/* 1 when flag is one of the kinds of enum mq_flag, 0 for any other number
 * (a daemon acts on none of those). */
int mq_flag_known(int flag);

/* ---- the message store ---- */

int g_mq_init(void);
void g_mq_deinit(void);
void g_mq_lock(void);
void g_mq_unlock(void);
mq_list_t *g_mq_get_recv_list(void);
/* Appends a copy of the text with its kind and length. 0 or -1. */
int g_mq_push(const char *text, int flag, int len);
/* The same, unless `limit` messages of this kind wait already: then nothing
 * is appended and the result is -2. Bounds the work that one sender (the
 * phone link) can queue ahead of everyone else. */
int g_mq_push_capped(const char *text, int flag, int len, int limit);
void g_mq_free_recv_list(void);
/* The consumer's step: under recv_lock, hands the first message (if any) to
 * fn with the lock held, then unlinks and frees it. 1 when a message was
 * handled, 0 when the list was empty. */
int g_mq_handle_one(void (*fn)(mq_node_t *node, void *arg), void *arg);
/* The same, but while the list is empty it waits for a message to be
 * pushed: for ever when timeout_ms is negative, at most timeout_ms
 * milliseconds otherwise (0: no wait). 1 when a message was handled, 0 when
 * none came. */
int g_mq_wait_handle_one(void (*fn)(mq_node_t *node, void *arg), void *arg, int timeout_ms);

/* ---- the receive thread ---- */

int start_mq_recv_thread(int queue);
void stop_mq_recv_thread(void);

/* ---- reassembly of multi-part texts (kinds 2 and 3) ---- */

/* 0; -2 when a busy slot had to be taken over; -1 when the part is shorter
 * than its code or no node could be allocated. */
int insert_array_queue_handler(const char *part, int flag, int len);
/* Joins the queued parts of the slot that owns the last part's code with the
 * last part into a new text in *out (the caller frees it). 0, or -1 (then
 * *out is not written). */
int get_array_queue_data(char **out, const char *last, int flag, int len);

int get_free_array_queue(void);
int get_array_queue_index(const char *text);
int insert_array_queue(int slot, const char *part, int flag, int len);
void free_array_queue(int slot);
void free_all_array_queues(void);
mq_list_t *get_array_queue_list(int slot);
void dump_array_queues(void);

#endif
