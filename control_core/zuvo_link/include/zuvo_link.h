/*
 * zuvo_link.h - the player daemon's side of the phone link.
 *
 * The phone finds the box by a UDP datagram ("TQ58") sent to 224.0.0.255
 * port 12101 every 2 s while no phone is linked, then talks to it over one
 * TCP connection on port 12100 in command texts, in both directions. What
 * the phone sends is cut into command texts that go to the message store's
 * receive list with kind 0; replies go back through zuvo_link_write. One
 * phone at a time; the link starts over when the connection ends, on the
 * same listening socket: a phone that connects meanwhile (while another is
 * linked, or as it leaves) waits in the listen backlog and is served next.
 * Nothing listens while the box has no usable address.
 *
 * The link guards itself against a phone that misbehaves: a text that TCP
 * split over two reads is joined again (ZuvoLinkSplitter); a connection that
 * sends no whole request within ZUVO_LINK_FIRST_REQUEST_S of its accept is
 * closed; keepalive probes free the link from a phone that vanished without
 * closing; at most ZUVO_LINK_MAX_WAITING requests wait for the command loop
 * (the reader waits for room, and drops requests unanswered while the loop
 * takes none), and input that is dropped is logged at most once a second
 * per connection, cut to ZUVO_LINK_LOG_CUT characters.
 */
#ifndef TQ58_ZUVO_LINK_H
#define TQ58_ZUVO_LINK_H

#include <stddef.h>

#include "box_ports.h"

#define ZUVO_LINK_TCP_PORT BOX_PORT_PHONE_LINK
#define ZUVO_LINK_UDP_PORT BOX_PORT_PHONE_LINK_ANNOUNCE
#define ZUVO_LINK_UDP_GROUP "224.0.0.255"
#define ZUVO_LINK_READ_SIZE 1024
#define ZUVO_LINK_PIECE_SIZE 512
/* A new connection must bring one whole, accepted request within this. */
#define ZUVO_LINK_FIRST_REQUEST_S 10
/* Keepalive on the linked phone's socket: probes after this much silence,
 * this far apart, this many unanswered before the link is given up. */
#define ZUVO_LINK_KEEPALIVE_IDLE_S 30
#define ZUVO_LINK_KEEPALIVE_INTERVAL_S 5
#define ZUVO_LINK_KEEPALIVE_PROBES 3
/* Phone requests that may wait for the command loop at once. */
#define ZUVO_LINK_MAX_WAITING 64
/* Characters of a dropped read that its log record shows. */
#define ZUVO_LINK_LOG_CUT 64

/* Starts the supervisor thread unless it runs already. 0. */
int init_zuvo_link(void);
/* Stops the link: every socket shut, both threads joined. Also while the
 * supervisor still waits for a usable address. */
void uninit_zuvo_link(void);
/* 1 while a phone is connected, else 0. */
int get_zuvo_link_status(void);
/* Address checks that found none usable, and listening sockets and
 * accepts of a phone that failed for want of descriptors or memory, each
 * tried again after a rest, since the process began. */
int zuvo_link_passing_failures(void);
/* Writes the whole buffer to the connected phone (replies from several
 * threads never interleave). The byte count, or -1. */
int zuvo_link_write(const void *buf, int len);

/* Cuts one read into command texts and appends each to the receive list
 * with kind 0, as if the read stood alone (a text cut at its end is
 * dropped). Returns the number of texts appended. The connection itself
 * cuts with a ZuvoLinkSplitter, which joins texts cut across reads. */
int update_zuvo_link_tcp_data(const char *data, int len);
/* 1 when the phone may send this 4-character code. */
int zuvo_link_code_accepted(const char *code);

#ifdef __cplusplus
#include <functional>
#include <string>

/* The longest command text the phone may send with this code: its header
 * class's header and body limit (the largest of them for a code that has
 * no class). */
int zuvo_link_text_max_len(const char *code);

/* Cuts a byte stream from the phone into command texts, whatever the
 * reads it comes in. The incomplete tail of a read (never longer than one
 * text may be) is kept and completed by the next. Within what it holds the
 * rules of update_zuvo_link_tcp_data apply: a length field of 0 makes the
 * rest one text and 1 drops the rest silently. A text that can never be
 * whole (a code the phone may not send, a length field that is not four
 * hexadecimal digits, below the header's 8 characters or beyond the code's
 * longest text) is dropped together with everything held: nothing marks
 * where the next text would begin. One splitter per connection. */
class ZuvoLinkSplitter {
public:
    using Sink = std::function<void(const std::string &text)>;

    struct Result {
        int texts = 0;        /* whole texts handed to the sink */
        int dropped = 0;      /* characters dropped as malformed */
        std::string sample;   /* the first characters of the dropped input */
    };

    /* Takes one read; hands each text that became whole to the sink. */
    Result feed(const char *data, size_t len, const Sink &sink);
    /* Characters held for the next read. */
    size_t pending() const { return tail_.size(); }

private:
    std::string tail_;
    size_t held_len_ = 0; /* the length of the incomplete text held, when known */
};
#endif

#endif
