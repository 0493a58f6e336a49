/*
 * rtp.h - the audio transport of a stream: one UDP port per SETUP that takes
 * the sender's RTP datagrams and carries the receiver's resend requests
 * back to the sender's control port and its timing requests (one a second)
 * to the sender's timing port. At most one stream is active.
 */
#ifndef TQ58_AIRPLAY_RTP_H
#define TQ58_AIRPLAY_RTP_H

#include <sys/socket.h>

#include <cstdint>

/* The receive thread takes up to RTP_BATCH datagrams per wake and, while
 * fewer were waiting and the player has at least twice RTP_GATHER_MS of
 * audio ahead, wakes again RTP_GATHER_MS after the last wake at the
 * earliest: a datagram then waits at most that long before it is stored,
 * long before its turn to play. */
#define RTP_BATCH 16
#define RTP_GATHER_MS 80

/* Binds a UDP port of the remote's family and starts the thread
 * "rtp_receiver", which takes datagrams from the remote's address only
 * (any port), and asks the timing port for the time once a second. The
 * bound port, or -1 when a stream is active or no port
 * could be bound (nothing is left open then). */
int rtp_setup(const sockaddr_storage *remote, int control_port, int timing_port);
/* Stops the receive thread and closes the port. */
void rtp_shutdown(void);
/* Asks the sender for the packets first..last again. */
void rtp_request_resend(uint16_t first, uint16_t last);

/* One datagram as the receive thread handles it (audio and resent audio
 * to the player, the rest dropped). */
void rtp_handle_datagram(const uint8_t *buf, int len);
/* Datagrams dropped because they came from another address. */
uint64_t rtp_foreign_datagrams(void);

#endif
