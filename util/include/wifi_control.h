/*
 * wifi_control.h - the Wi-Fi interface wlan0 through wpa_supplicant's client
 * wpa_cli, and the set-up portal served while the box is its own access
 * point.
 *
 * Wi-Fi control: scans and the scan table, the saved networks, joining a
 * network by name and password, the interface scripts, the default-route
 * test and the wpa_supplicant configuration file. wpa_cli always runs with
 * an argument vector (util's runner): names and passwords reach
 * wpa_supplicant byte for byte. A name goes as the hex of its bytes, a
 * password only as its 256-bit PSK, and neither the password nor the PSK is
 * ever logged; the PSK is kept only in the configuration file (mode 0600).
 *
 * Names as wpa_cli prints them carry its escapes (\\ \" \e \n \r \t \xNN);
 * the tables keep that printed form, and comparisons and the list page use
 * the bytes it stands for (wifi_unescape_name).
 *
 * Portal: an HTTP server on TCP port 80 (one request per connection, pages
 * from /usr/data/zuvo/wifi/) and a DNS responder on UDP port 53 that answers
 * its first well-formed query with 192.168.1.1. The thread that runs
 * configure_wifi_by_web owns the portal state and the Wi-Fi table it made
 * with init_wifi: deinit_wifi and close_configure_wifi_by_web called from any
 * other thread only set the stop flag and shut the sockets down; the owner's
 * own calls close and free them, after the loop has returned.
 *
 * Box paths (scripts, lists, pages, configuration) go through box_path().
 */
#ifndef TQ58_WIFI_CONTROL_H
#define TQ58_WIFI_CONTROL_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "box_ports.h"

#define WIFI_IFACE "wlan0"
#define WIFI_MAX_ENTRIES 100
#define WIFI_SSID_LEN 128
#define WIFI_MAX_NAME_BYTES 32

#define WIFI_DIR "/usr/data/zuvo/wifi"
#define WIFI_LIST_FILE "/usr/data/zuvo/wifi/wifi_list.txt"
#define WIFI_PAGE_TEMPLATE "/usr/data/zuvo/wifi/scan_configure_wifi_dome.html"
#define WIFI_PAGE_LIST "/usr/data/zuvo/wifi/scan_configure_wifi.html"
#define WIFI_PAGE_NO_SCAN "/usr/data/zuvo/wifi/configure_no_scan.html"
#define WIFI_PAGE_CONNECTING "/usr/data/zuvo/wifi/connenting_wifi.html"
#define WIFI_PAGE_ICON "/usr/data/zuvo/wifi/favicon.ico"
#define WPA_SUPPLICANT_CONF "/usr/data/wpa_supplicant.conf"

#define WIFI_UP_SCRIPT "/usr/bin/wifi_up.sh"
#define WIFI_DOWN_SCRIPT "/usr/bin/wifi_down.sh"
#define WIFI_AP_START_SCRIPT "/usr/bin/wifi_ap_mode_start.sh"
#define WIFI_AP_STOP_SCRIPT "/usr/bin/wifi_ap_mode_stop.sh"

/* The passphrase of an open network's unused PSK (a build setting). */
#ifndef WIFI_OPEN_PLACEHOLDER
#define WIFI_OPEN_PLACEHOLDER "73920586"
#endif

#define WIFI_HTTP_PORT BOX_PORT_PORTAL_HTTP
#define WIFI_DNS_PORT BOX_PORT_PORTAL_DNS

typedef struct wifi_scan_entry {
    char bssid[18];           /* the access point's address */
    char ssid[WIFI_SSID_LEN]; /* the name as wpa_cli prints it, at most 127 characters */
    char signal[5];           /* "-40" and what follows, 4 characters; "" without */
    uint8_t encrypted;        /* 1 when the flags name WPA */
} wifi_scan_entry_t;

typedef struct wifi_saved_entry {
    char ssid[WIFI_SSID_LEN]; /* the name as wpa_cli prints it */
    int net_id;               /* wpa_supplicant's network id */
} wifi_saved_entry_t;

typedef struct wifi_info {
    wifi_scan_entry_t scan[WIFI_MAX_ENTRIES];   /* strongest first */
    wifi_saved_entry_t saved[WIFI_MAX_ENTRIES]; /* in list order */
    int saved_count;                            /* -1 after a failed read */
    int scan_count;
} wifi_info_t;

/* Set by deinit_wifi, cleared by init_wifi; the portal polls it. */
extern std::atomic<int> wifi_stop;

/* ---- the table and the interface ----------------------------------------- */

/* Allocates the empty table (an existing one is emptied) and clears the
 * stop flag; the calling thread owns the table. */
void init_wifi(void);
/* Sets the stop flag and shuts the portal's sockets down; from the table's
 * owner, also releases the table. Idempotent. */
void deinit_wifi(void);
/* The table; null before init_wifi. */
wifi_info_t *get_wifi_info(void);

int open_wifi(void);
int close_wifi(void);
/* wifi_down, AP stop, wifi_up, AP start, then wpa_cli disconnect. */
void switch_wifi_to_ap_mode(void);
int disconnect_wifi(void);
int reconnect_wifi(void);

/* ---- scanning -------------------------------------------------------------- */

/* Scans (up to five tries) and writes wpa_cli's scan results into
 * WIFI_LIST_FILE: the status of that write, or the last check's result
 * (0 none found, -1 the check could not run). */
int scan_wifi(void);
/* 1 when the scan results hold a network, 0 when not, -1 when wpa_cli
 * cannot be run. */
int check_scan_result(void);
/* Fills the table's scan entries from WIFI_LIST_FILE; the table, or null
 * when the file cannot be read (entries unchanged). */
wifi_info_t *get_wifi_list_from_txt(void);
/* The same from scan-result text, into a given table (no file, no log). */
void wifi_parse_scan_text(const char *text, wifi_info_t *info);

/* ---- saved networks -------------------------------------------------------- */

/* The number of saved networks, -1 when the list cannot be read. */
int get_connect_wifi_num(void);
/* Fills the saved entries: 0, or -1 when none or the list cannot be read. */
int get_connect_wifi_msg(void);
/* The same from list_network output, into a given table: the count. */
int wifi_parse_list_network(const char *text, wifi_info_t *info);
/* Adds an empty network: its id, or -1. */
int get_add_network_id(void);
int save_wifi_config(void);

/* Refusal reasons of wifi_check_credentials (null when accepted). */
const char *wifi_check_credentials(const char *ssid, const char *password);
/* The PSK that wpa_supplicant derives for a name and passphrase, as 64 hex
 * digits (a passphrase of 64 hex digits is taken as the PSK); "" on
 * failure. */
std::string wifi_psk_hex(const std::string &ssid, const std::string &password);

/* Adds the network (name and password, both UTF-8), then replaces every
 * other saved network by it, selects it and saves the configuration. 0, or
 * -1 when the input is refused (logged with the reason, wpa_supplicant not
 * asked) or a step of wpa_supplicant failed (the saved networks kept). */
int connect_wifi(const char *ssid, const char *password);
void change_wifi_to_connect(const char *ssid);
void delete_saved_wifi_by_ssid(const char *ssid);
void delete_all_saved_wifi(void);

/* ---- network and configuration --------------------------------------------- */

/* 1 when a default route runs through an interface whose name contains
 * iface, 0 when none does, 1 when the route table cannot be read. */
int check_internet(const char *iface);
/* 1 when the configuration holds a network, else -1. */
int is_wifi_saved(void);
/* Rewrites the existing configuration with no networks (mode 0600): 0, or
 * -1 when it is missing or cannot be written (nothing is created). */
int reset_wpa_supplicant_conf(void);

/* The bytes a name printed by wpa_cli stands for (its escapes decoded; a
 * broken escape is kept as it stands). */
std::string wifi_unescape_name(const char *printed);

/* ---- the set-up portal ------------------------------------------------------- */

/* Serves the portal in the calling thread until a network was submitted and
 * joined, the stop flag is set, or accepting fails. */
void configure_wifi_by_web(void);
/* From the thread that ran the portal: closes its sockets, joins the DNS
 * responder and frees the state. From any other thread: sets the stop flag
 * and shuts the sockets down. Nothing without a portal; idempotent. */
void close_configure_wifi_by_web(void);
/* How long a scan result answers the portal's list requests ("/"), and the
 * age from which such an answer also starts the next scan in the
 * background, in milliseconds (5000 and 2000; tests change them). */
void wifi_portal_set_scan_times(int share_ms, int renew_ms);
/* Accepts and waits of the portal that failed for want of descriptors or
 * memory and were tried again after a rest, since the process began. */
int wifi_portal_passing_failures(void);
/* Writes WIFI_PAGE_LIST from the template and the scan table: 0, or -1. */
int generate_wifi_list(void);
/* The same page as a text, with notice (when not null) shown above the
 * list; "" when the template cannot be read. */
std::string wifi_list_page(const char *notice);
/* Sends one file as an HTTP response: 0, -1 not readable, -2 header written
 * short, -3 body written short. */
int HTTP_ServerSendFile(int client, char *buf, const char *type, const char *path);
/* Reads one request of a connected client until its request line and
 * headers are whole (at most 8 KiB within 5 s; else it goes unanswered)
 * and answers it; 0. The portal's own loop reads its connections side by
 * side instead. */
int thread_work_func(int client);

/* The DNS answer to a query (len bytes) into out (room for len + 16 bytes):
 * its length, or 0 when the query is not answered (not a single well-formed
 * question, or 101 bytes or more). */
size_t wifi_dns_answer(const uint8_t *query, size_t len, uint8_t *out, size_t out_size);

/* The name and password of a form request line ("...ssid=N&password=P
 * HTTP/1.1"), each decoded whole: 0, or -1 without a form. */
int wifi_parse_form(const char *request_line, std::string *ssid, std::string *password);

#endif
