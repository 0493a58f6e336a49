/*
 * dacp.h - the remote-control (DACP) client: requests to the small HTTP
 * server that an AirPlay sender runs for remote control, found by mDNS
 * browsing for its DACP id. The player daemon's media control and the
 * engine's volume changes go out through it (airplay.h); a monitor thread
 * polls the sender every 2 s and starts the browse while the sender's port
 * is not known. Until it is, every request returns 490 without traffic.
 */
#ifndef TQ58_AIRPLAY_DACP_H
#define TQ58_AIRPLAY_DACP_H

#include <string>

#include "common.h"

/* Results of dacp_send_command besides the HTTP status. */
#define DACP_NO_PORT 490       /* the sender's port is not known; nothing sent */
#define DACP_REFUSED 491       /* the connection was refused */
#define DACP_SEND_FAILED 493   /* the request was not sent whole */
#define DACP_LOCK_FAILED 494   /* a request of this thread is in progress */
#define DACP_BROKEN 495        /* the connection ended before the response */
#define DACP_CONNECT_FAILED 496
#define DACP_NO_SOCKET 497
#define DACP_LOOKUP_FAILED 498

/* Bytes of a response body kept at most; more ends the request as 495. */
#define DACP_MAX_BODY (1024 * 1024)

/* Takes the sender's address and remote-control ids from the connection
 * whose stream starts; a new sender's port is looked for afresh. */
void set_dacp_server_information(rtsp_conn *conn);
/* The browse found the sender with that DACP id on port. */
void dacp_monitor_port_update_callback(const char *dacp_id, int port);
/* The remote-control client's monitor, around the receiver's run. Stop
 * wakes and joins the monitor; a second stop does nothing. */
void dacp_monitor_start(void);
void dacp_monitor_stop(void);

/* One request: the HTTP status or a code above. With a status, *body is a
 * malloc'd block the caller frees (or null) and *body_len its length; with
 * 490 both are left as they were; with 491-498 they are null and 0. */
int dacp_send_command(const char *command, char **body, int *body_len);
int send_simple_dacp_command(const char *command);
/* The monitor's poll: the volume, then the speakers; the last result. */
int dacp_get_client_volume(void);

/* What a request to the sender is made of, from the record as it stands:
 * the address to connect to (with "%scope" for IPv6), the port and the
 * request text. 490 while the port is not known, 493 when the request
 * does not fit 1023 bytes, else 0. */
int dacp_prepare_request(const char *command, std::string *address, std::string *port,
                         std::string *request);
/* The DACP id inside a "_dacp._tcp" service name (the text after
 * "iTunes_Ctrl_"), or null when the name has none. */
const char *dacp_service_id(const char *service_name);
/* Two DACP ids name the same sender: equal once the leading zeros of both
 * are left out. */
bool dacp_ids_equal(const char *a, const char *b);
/* The sender's port as the browse reported it (0: not found). */
int dacp_server_port(void);

/* The collector of a response: status code and body in one growing block
 * of at most DACP_MAX_BODY bytes (overflow set when more came). */
struct dacp_response {
    char *body;
    int size;       /* allocated bytes */
    int body_size;  /* used bytes */
    int code;
    int overflow;
};
void *response_realloc(void *opaque, void *ptr, int size);
void response_body(void *opaque, const char *data, int size);
void response_header(void *opaque, const char *key, int nkey, const char *value, int nvalue);
void response_code(void *opaque, int code);

#endif
