/*
 * uevent_listener.h - the kernel's hot-plug messages (NETLINK_KOBJECT_UEVENT)
 * turned into event records and handed to the listeners bound to each event
 * number.
 *
 * One thread reads the socket; each message becomes one record (event,
 * action, two parameters) by uevent_parse() and is dispatched, under the
 * list's lock, to every node bound to its event, the most recently bound
 * first. Callbacks run on the listener thread while it holds the lock: a
 * callback must not bind or unbind listeners, and a slow callback holds up
 * later messages (they wait in the socket's 64 KiB receive buffer).
 */
#ifndef TQ58_UEVENT_LISTENER_H
#define TQ58_UEVENT_LISTENER_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>

/* The receive buffer: a message that fills it whole is dropped. */
#define UEVENT_MSG_BUF_SIZE 4096
#define UEVENT_SOCKET_RCVBUF 65536

/* Device paths of the board that mark messages. */
#define UEVENT_BOARD_VIRTUAL_DEVPATH "DEVPATH=/sys/devices/virtual/zuvo/uevent"
/* The start of the USB host controller's device path
 * ("DEVPATH=/devices/platform/ahb2/13500000.otg_new/usb..."): a sound card's
 * PCM node after it belongs to a USB DAC. */
#define UEVENT_USB_HOST_DEVPATH "DEVPATH=/devices/platform/ahb2/13"

/* Event numbers. */
enum uevent_event_e {
    EVENT_NONE = 0,              /* no line matched */
    EVENT_SDCARD = 1,            /* action 1 added, 2 otherwise */
    EVENT_POWER_SUPPLY_USB = 2,
    EVENT_CHARGING = 3,          /* also the USB state connected (action 1) */
    EVENT_NOT_CHARGING = 4,      /* also the USB state disconnected (action 0) */
    EVENT_BATTERY_FULL = 5,
    EVENT_POWER_SUPPLY_AC = 6,
    EVENT_BOARD_VIRTUAL = 8,
    EVENT_USB_DAC_ADD = 9,       /* action card * 256 + device */
    EVENT_USB_DAC_REMOVE = 10,
    EVENT_USB_HOST_ADD = 11,     /* a USB disk (SCSI device) */
    EVENT_USB_HOST_REMOVE = 12,
    EVENT_USB_ROLE = 13,         /* action 1 host, 0 device */
    EVENT_USB_DAC_FORMAT = 17,   /* param1 sample rate, param2 1 for DSD */
};

/* Actions that lines set without giving an event. */
enum uevent_action_e {
    ACTION_UAC_START = 8,
    ACTION_UAC_STOP = 9,
    ACTION_SUPPLY_ONLINE = 10,
    ACTION_SUPPLY_OFFLINE = 11,
    ACTION_USB_RESET = 12,
    ACTION_UAC_FORMAT = 16,
};

/* What one message says. */
typedef struct uevent_record {
    int event;  /* uevent_event_e; 0 when nothing matched */
    int action; /* -1 when nothing set it */
    int param1;
    int param2;
} uevent_record_t;

/* Parses one message of len bytes: NUL-terminated lines, ended by an empty
 * line or by len, each compared with the pattern table in order (the first
 * match decides). Reads nothing beyond len and keeps no state between calls. */
void uevent_parse(const char *buf, size_t len, uevent_record_t *rec);

typedef void (*uevent_callback)(int action);
typedef void (*uevent_params_callback)(int action, int param1, int param2);

/* One bound listener, owned by the list until it is unregistered; the
 * binder keeps the pointer as its handle. */
typedef struct uevent_listener_node {
    int event;
    int reserved;
    uevent_callback callback;                /* called when set */
    uevent_params_callback params_callback;  /* else this */
    struct uevent_listener_node *next;
    struct uevent_listener_node **prev_next; /* the word that points here */
} uevent_listener_node;

typedef struct uevent_listener_list {
    uevent_listener_node *head;        /* the most recently bound first */
    std::mutex lock;                   /* the node chain and every dispatch */
    std::atomic<unsigned char> stop;   /* 1 asks the thread to end */
    pthread_t thread;
    int wake_fd;                       /* ends a waiting receive at stop */
} uevent_listener_list;

/* From start_uevent_listener to stop_uevent_listener; null otherwise. */
extern uevent_listener_list *g_uevent_list;

/* Creates the list and starts the listener thread: the thread creation's
 * result (-1 when the list cannot be made or already exists). */
int start_uevent_listener(void);
/* Ends the thread and releases the list; bound nodes are unlinked, not
 * freed (their handles stay with their binders). */
void stop_uevent_listener(void);
/* Opens of the socket and waits of the listener that failed (for want of
 * descriptors or memory) and were tried again after a rest, since the
 * process began. */
int uevent_listener_passing_failures(void);

/* Binds a new node for event with callback (or params_callback) and stores
 * it in *handle: 0, or -1 for a null handle, no memory or no list. */
int bind_listener(int event, uevent_callback callback, uevent_listener_node **handle);
int bind_listener_params(int event, uevent_params_callback callback,
                         uevent_listener_node **handle);
/* Unlinks *handle when it is bound, frees it and clears *handle. */
void unregister_listener(uevent_listener_node **handle);
/* Unlinks a node without freeing it; link_listener puts a filled node at
 * the head. */
void unlink_listener(uevent_listener_node *node);
void link_listener(uevent_listener_node *node);

#endif
