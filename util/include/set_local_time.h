/*
 * set_local_time.h - the box's time zone and clock from web services, and
 * two interval checks.
 *
 * The time zone is a copy of a zoneinfo file at /usr/data/localtime; the
 * clock is set with "date -s" through util's runner. The services are
 * reached with curl (argument vector, bounded by --max-time); names and
 * addresses they answer are checked for their form before they are used.
 */
#ifndef TQ58_SET_LOCAL_TIME_H
#define TQ58_SET_LOCAL_TIME_H

#include <sys/time.h>

#include <ctime>
#include <string>

/* Build settings: the public-address and time-zone lookup service and the
 * time API (both plain HTTP), and how long one request may take. */
#ifndef NET_TIME_LOOKUP_HOST
#define NET_TIME_LOOKUP_HOST "lookup.zuvo-time.net"
#endif
#ifndef NET_TIME_API_HOST
#define NET_TIME_API_HOST "api.zuvo-time.net"
#endif
#ifndef NET_TIME_MAX_SECONDS
#define NET_TIME_MAX_SECONDS 5
#endif

#define LOCALTIME_FILE "/usr/data/localtime"
#define ZONEINFO_DIR "/usr/share/zoneinfo"
#define TIMEZONE_ATTEMPTS 6
#define PUBLIC_IP_LEN 30

typedef struct net_time {
    int sec;
    int min;
    int hour;
    int day;
    int month; /* 1..12 */
    int year;  /* full year */
} net_time_t;

/* Looks up the time-zone name (up to six attempts) and installs its
 * zoneinfo file: 0, or -1. */
int set_timezone(void);
/* Checks a zone name and copies ZONEINFO_DIR/<name> (a regular file inside
 * that folder, links resolved) to LOCALTIME_FILE: 0, or -1. */
int install_timezone(const char *name);
/* 1 when the name may name a zone: letters, digits, "/", "_", "-", "+",
 * no empty, "." or ".." part. */
int is_zone_name(const char *name);

/* Starts the clock thread unless it runs: 0. */
int start_local_time_thread(void);
/* 1 while the clock thread runs. */
int local_time_running(void);
void local_time_thread(void);

/* The box's public IPv4 address (last answer line, at most 29 characters)
 * into dest (PUBLIC_IP_LEN bytes): 0, or -1. */
int get_public_ip(char *dest);
/* The web time for an IPv4 address: 0, or -1 (time unchanged) when the
 * address is no IPv4 address, the request fails or its answer holds no
 * readable, plausible datetime. */
int get_web_time(net_time_t *time, const char *ip);
/* Public address, web time, "date -s": 0, or -1 (no date command). */
int sync_time_from_web(void);
/* "date -s" with the time: 0, or -1 when the time is out of range. */
int set_system_time(const net_time_t *time);
/* The text of the member "datetime" of a JSON text (at most size - 1
 * characters): 0, or -1. */
int parse_datetime_json(const char *json, char *dest, size_t size);
/* Reads "%d-%d-%dT%d:%d:%d." into the time; fields not read keep their
 * values. 0. */
int parse_datetime(net_time_t *time, const char *text);
/* 1 when every field is within its calendar range (years 1970..2105). */
int net_time_valid(const net_time_t *time);

/* The current local time (the C library's shared record). */
struct tm *get_local_tm(void);
/* The wall clock the two interval checks read: gettimeofday, or the one a
 * test installs to say when each check comes (null brings gettimeofday
 * back). */
typedef void (*interval_clock_fn)(struct timeval *now);
void set_interval_clock(interval_clock_fn clock);
/* 0 when now lies in the stamp's second and less than usec microseconds
 * from it; else the stamp becomes now and 1. */
int check_interval_usec(struct timeval *stamp, int usec);
/* 0 when now is at most seconds from the stamp (either way); else the stamp
 * becomes now and 1. */
int check_interval_sec(struct timeval *stamp, int seconds);
/* Sets the clock to 2024-12-11 16:00:00 UTC. */
void set_default_time(void);

#endif
