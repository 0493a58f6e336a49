/*
 * rtsp.h - the receiver's control channel: RTSP over TCP port 5000 (IPv4
 * and IPv6), one thread "rtsp_conversation" per sender, and the one
 * connection that owns the player.
 *
 * Stop requests belong to connections: a take-over or rtsp_take_player
 * asks the owner, manu_shutdown every connection, TEARDOWN its own
 * connection. A request stays until its connection has ended and wakes
 * the connection's wait at once.
 */
#ifndef TQ58_AIRPLAY_RTSP_H
#define TQ58_AIRPLAY_RTSP_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "common.h"
#include "fd_budget.h"

#define RTSP_MAX_HEADERS 16
#define RTSP_MAX_LINE 512
#define RTSP_MAX_CONTENT (4 * 1024 * 1024)
/* The bytes that the readers of all connections hold at once (request
 * heads and bodies as they arrive, and a request while it is served):
 * past it the connection holding the most is closed, never the player's.
 * Room for two whole largest bodies. */
#define RTSP_BODY_BUDGET (8 * 1024 * 1024)
/* Connections served at once beside the one that holds the player,
 * shared among peers (a peer is one sender address, IPv6 whole: a home
 * network shares its /64): while others hold connections too, one holds
 * a quarter at most; at the cap a
 * newcomer takes the place of the idlest connection of the peer holding
 * the most or, among single connections, of the peer that connected most
 * often lately.
 * All of them together are AirPlay's share of the daemon's descriptors. */
#define RTSP_MAX_CONNECTIONS (fd_budget::k_airplay_connections - 1)
/* A connection that has sent no whole request this long after its accept,
 * or none for RTSP_IDLE_S while it does not hold the player, is closed. */
#define RTSP_FIRST_REQUEST_S 10
#define RTSP_IDLE_S 60
/* A connection's accepted ANNOUNCE keeps its place before idle ones for
 * this long: room for its SETUP, which takes the player (whose place is
 * not counted). One that goes no further gives way like an idle one. */
#define RTSP_ANNOUNCE_HOLDS_S 5
#define RTSP_MAX_RESPONSE 1024

/* Storage of request contents: a piece of 64 KiB or more is a mapping of
 * its own, given back to the system when it is freed. (From the heap, the
 * memory of large bodies read by many threads stays with the process: the
 * heap's arenas keep what is freed in them.) */
template <typename T>
struct rtsp_content_allocator {
    using value_type = T;
    static constexpr size_t mapped_from = 64 * 1024;
    rtsp_content_allocator() = default;
    template <typename U>
    rtsp_content_allocator(const rtsp_content_allocator<U> &) noexcept
    {
    }
    T *allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes < mapped_from)
            return static_cast<T *>(::operator new(bytes));
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) noexcept
    {
        const size_t bytes = n * sizeof(T);
        if (bytes < mapped_from)
            ::operator delete(p);
        else
            munmap(p, bytes);
    }
    friend bool operator==(const rtsp_content_allocator &, const rtsp_content_allocator &) { return true; }
};
using rtsp_content = std::basic_string<char, std::char_traits<char>, rtsp_content_allocator<char>>;

/* One request or response. */
struct rtsp_message {
    int nheaders = 0;
    std::string name[RTSP_MAX_HEADERS];
    std::string value[RTSP_MAX_HEADERS];
    rtsp_content content;
    int contentlength = 0;
    char method[16] = {};
    int respcode = 400;
};

/* Copies of name and value: 0, or 1 with "too many headers?!" when 16 are
 * there already. */
int msg_add_header(rtsp_message *msg, const char *name, const char *value);
/* The value of the first header of that name (any case), or null. */
const char *msg_get_header(rtsp_message *msg, const char *name);
void msg_free(rtsp_message *msg);

/* Takes a connection's bytes as they come and gives whole requests. Lines
 * end at CR LF, CR or LF; a line longer than 512 bytes, a bad request
 * line or header and a Content-Length that is not decimal digits or above
 * 4 MiB fail the connection. The content is exactly Content-Length bytes;
 * what follows begins the next request. A body goes into its request's
 * content as it comes; a buffer no longer needed is given back. */
class rtsp_reader {
public:
    enum result { need_more, got_request, failed };
    void feed(const uint8_t *data, size_t len);
    /* A whole request into *msg (made afresh), or what stands in its way. */
    result next(rtsp_message *msg);
    /* Bytes taken but not yet part of a request. */
    size_t pending() const { return buf_.size() - pos_; }
    /* The bytes it holds: those taken and not yet handed out in a request. */
    size_t held() const { return buf_.size() + partial_.content.size(); }

private:
    bool take_line(std::string *line, bool *too_long);
    int handle_line(const std::string &line);

    std::string buf_;
    size_t pos_ = 0;
    bool skip_lf_ = false;     /* the last line ended at a CR: an LF next belongs to it */
    bool in_request_ = false;  /* the request line has been read */
    bool in_content_ = false;  /* the header block has ended */
    size_t content_length_ = 0;
    rtsp_message *msg_ = nullptr;
    rtsp_message partial_;
};

/* The response as it goes on the wire: at most 1024 bytes, a header that
 * does not fit left out. */
std::string msg_response_text(rtsp_message *resp);

/* What a SETUP's Transport value names: both ports 1..65535, else false. */
bool rtsp_transport_ports(const char *value, int *control_port, int *timing_port);

/* An ANNOUNCE's SDP content: the fmtp numbers and the key and IV texts. */
struct announce_params {
    int fmtp[12] = {};
    bool have_fmtp = false;
    std::string fmtp_text, aesiv, rsaaeskey;
    bool have_aesiv = false, have_rsaaeskey = false;
};
void announce_scan(std::string_view content, announce_params *p);
/* Exactly twelve decimal fields (blank or tab between them): false else. */
bool announce_fmtp(const std::string &text, int fmtp[12]);

/* The lines of a "text/parameters" content: volume and progress. */
void rtsp_apply_parameters(std::string_view content, int *new_item, const char *last_title,
                           const char *last_artist, const char *last_album);

/* A DMAP metadata content: the album and the artist into now_playing_meta,
 * the title into title, "mikd" into *new_item; a title other than the
 * last one is pushed with the artist and the album. */
void rtsp_apply_metadata(std::string_view content, char title[256], char last_title[256],
                         char last_artist[256], char last_album[256], int *new_item);

/* The RTSP server: runs until receiver_running is cleared (a wait or an
 * accept that fails for want of descriptors or memory is tried again after
 * a rest); returns after every connection ended. */
void rtsp_listen_loop(void);
/* Returns once no connection owns the player (the owner was asked to end
 * and stopped its player). */
void rtsp_take_player(void);
/* Every connection is asked to end. */
void manu_shutdown(void);
/* Wakes the listen loop's wait (receiver_running was cleared). */
void rtsp_wake_listener(void);
/* Connections served now, for tests and a person debugging. */
int rtsp_connection_count(void);
/* Waits and accepts of the listen loop, and waits of the connections, that
 * failed for want of descriptors or memory and were tried again after a
 * rest, since the process began. */
int rtsp_passing_failures(void);
int rtsp_connection_passing_failures(void);
/* The two idleness bounds in milliseconds (tests shorten them; the
 * receiver runs with RTSP_FIRST_REQUEST_S and RTSP_IDLE_S). */
void rtsp_set_idle_bounds(int first_request_ms, int idle_ms);
/* How long an accepted ANNOUNCE keeps its place before idle ones, in
 * milliseconds (tests shorten it; the receiver runs with
 * RTSP_ANNOUNCE_HOLDS_S). */
void rtsp_set_announce_hold(int ms);
/* The bytes the connections' readers hold now. */
size_t rtsp_bytes_held(void);

#endif
