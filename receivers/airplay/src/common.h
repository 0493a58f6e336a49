/*
 * common.h - the AirPlay receiver's process-wide state: its configuration
 * record, the stream fields of an RTSP connection that the audio path reads,
 * the flags its threads poll, the play-progress record, and the small
 * printing and clock helpers every module of the receiver uses.
 *
 * There is one receiver per process; everything here exists once.
 */
#ifndef TQ58_AIRPLAY_COMMON_H
#define TQ58_AIRPLAY_COMMON_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "box_ports.h"
#include "work_mode_ops.h"

#define AIRPLAY_RTSP_PORT BOX_PORT_AIRPLAY_RTSP
#define AIRPLAY_RTSP_WAIT_PERIOD 15

struct mdns_backend;

/* The receiver's one configuration record. start_airplay resets it and sets
 * what the engine's record gives; the fields left empty are never set. */
struct airplay_config {
    std::string password;             /* empty: requests are not authenticated */
    std::string apname;               /* the service name */
    uint8_t hw_addr[6] = {};          /* first 6 bytes of MD5 of apname */
    int port = 0;                     /* RTSP port */
    std::string output_name;          /* kept, read by nothing */
    airplay_output_ops *output = nullptr; /* every call into the engine */
    mdns_backend *mdns = nullptr;     /* the selected mDNS backend */
    int buffer_start_fill = 0;        /* frames buffered before playback */
    std::string cmd_start, cmd_stop;  /* none in this system */
    int cmd_blocking = 0;
    std::string meta_dir;
    std::string logfile, errfile;
    int rtsp_wait_period = 0;         /* seconds after an OPTIONS */
};

extern airplay_config config;

/* The password, read and set under a lock of its own: in this system it is
 * never set, but a test may set it while the receiver runs. */
std::string airplay_password(void);
void airplay_set_password(const char *password);

/* Resets config and fills it from the engine's record as start_airplay
 * does: names, output part, start fill, port 5000, wait period 15 and the
 * hardware id. A null service or output name is taken as empty. */
void config_init(airplay_player_ops *rec);

/* What one RTSP connection holds of its stream: the keys and format of its
 * ANNOUNCE, the sender's address and its remote-control ids. */
struct rtsp_conn {
    int fd = -1;
    uint8_t aesiv[16] = {};
    uint8_t aeskey[16] = {};
    int fmtp[12] = {};
    sockaddr_storage remote = {};     /* the sender, from accept */
    sockaddr_storage local = {};      /* our own end of the connection */
    /* 1 when the ANNOUNCE carried a key and an IV: the audio is decrypted. */
    int encrypted = 0;
    char remote_ip[INET6_ADDRSTRLEN] = {};
    uint16_t remote_port = 0;
    char local_ip[INET6_ADDRSTRLEN] = {};
    uint16_t local_port = 0;
    uint32_t local_scope_id = 0;
    uint16_t family = 0;
    std::string dacp_id;              /* DACP-ID of the last SETUP */
    std::string dacp_active_remote;   /* Active-Remote of the last SETUP */
};

/* 1 from the receiver's start until stop_airplay; while 0 the player writes
 * silence. */
extern std::atomic<int> receiver_running;
extern std::atomic<int> shutting_down;
/* The threshold of debug(); nothing raises it. */
extern std::atomic<int> debug_level;
/* 1 while the sender plays (player_play, a play command), 0 once paused. */
extern std::atomic<int> airplay_playing;

/* The play position of the AirPlay track as the sender reports it. */
struct airplay_progress_t {
    std::atomic<int> valid{0}; /* also read without the lock */
    int duration_ms = 0;
    int position_ms = 0;
    std::mutex lock;
};
extern airplay_progress_t airplay_progress;

int set_airplay_progress(int position_ms, int duration_ms);
void set_airplay_progress_valid(void);
void clear_airplay_progress_valid(void);
void get_airplay_progress(int *position_ms, int *duration_ms);
int get_airplay_duration(void);
int get_airplay_position(void);
int is_airplay_progress_valid(void);
/* One pass of "airplay_progress_thread" (it runs one a second): a
 * position past the duration ends the progress, a valid one moves on
 * 1000 ms. */
void airplay_progress_tick(void);

/* "FATAL: " and the message on standard error; the caller carries on. */
void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The message on standard error when level is at most debug_level. */
void debug(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int64_t get_realtime_ns(void);
int64_t get_monotonic_raw_ns(void);
void free_cleanup(void *p);

#endif
