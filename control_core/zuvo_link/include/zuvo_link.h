/*
 * zuvo_link.h - the player daemon's side of the phone link.
 *
 * The phone finds the box by a UDP datagram ("TQ58") sent to 224.0.0.255
 * port 12101 every 2 s while no phone is linked, then talks to it over one
 * TCP connection on port 12100 in command texts, in both directions. Each
 * read from the phone is cut into command texts that go to the message
 * store's receive list with kind 0; replies go back through zuvo_link_write.
 * One phone at a time; the link starts over when the connection ends.
 */
#ifndef TQ58_ZUVO_LINK_H
#define TQ58_ZUVO_LINK_H

#include <stddef.h>

#define ZUVO_LINK_TCP_PORT 12100
#define ZUVO_LINK_UDP_PORT 12101
#define ZUVO_LINK_UDP_GROUP "224.0.0.255"
#define ZUVO_LINK_READ_SIZE 1024
#define ZUVO_LINK_PIECE_SIZE 512

/* Starts the supervisor thread unless it runs already. 0. */
int init_zuvo_link(void);
/* Stops the link: every socket shut, both threads joined. Also while the
 * supervisor still waits for a usable address. */
void uninit_zuvo_link(void);
/* 1 while a phone is connected, else 0. */
int get_zuvo_link_status(void);
/* Writes the whole buffer to the connected phone (replies from several
 * threads never interleave). The byte count, or -1. */
int zuvo_link_write(const void *buf, int len);

/* Cuts one read into command texts and appends each to the receive list
 * with kind 0. Returns the number of texts appended. */
int update_zuvo_link_tcp_data(const char *data, int len);
/* 1 when the phone may send this 4-character code. */
int zuvo_link_code_accepted(const char *code);

#endif
