/*
 * klot_host_channel.h - the frames between a session in the daemon and the
 * script host that runs its script: a fixed 16-byte header (kind, two
 * integer arguments, payload length, all in the host's byte order: both
 * ends are the same machine) and at most k_max_payload bytes. Each side
 * checks every header it reads (known kind, length within the kind's
 * bound) before it reads the payload; a frame that fails ends the channel.
 */
#ifndef KLOT_HOST_CHANNEL_H
#define KLOT_HOST_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace klot::host {

enum Kind : uint32_t {
    /* daemon -> host */
    k_hello = 1,   /* payload: Hello, then the peer's socket address */
    k_run = 2,     /* a: run id; payload: u32 name length, u32 module length,
                    * name, module, source */
    k_message = 3, /* a: message type; payload: the message's bytes */
    k_end = 4,     /* the session is over: end within the grace */
    /* host -> daemon */
    k_ready = 16,       /* a: Ready flags; the script may be sent */
    k_done = 17,        /* a: run id, b: status; payload: the message text */
    k_send = 18,        /* a: message type; payload: the message's bytes */
    k_failure = 19,     /* the session failed (a script error, its loop ended) */
    k_log = 20,         /* a: level (0-3); payload: the line */
};

struct Header {
    uint32_t kind;
    int32_t a;
    int32_t b;
    uint32_t length;
};
static_assert(sizeof(Header) == 16);

/* What a hello tells the host: the bounds of its script. The peer's
 * address follows (sizeof sockaddr_storage bytes). */
struct Hello {
    uint64_t memory_cap;
    int32_t handles;
    int32_t reserved;
};

enum ReadyFlags : int32_t {
    k_filter_applied = 1, /* the system-call filter is in force */
};

/* Everything one frame may carry: a control message's bytes (the control
 * connection's frames are smaller) or a script's source. */
constexpr uint32_t k_max_payload = 16u << 20;
constexpr uint32_t k_max_text = 4096;

/* The largest payload a frame of the kind may carry on its way to the
 * receiving side; 0 for a kind that side never takes (it ends the
 * channel). */
inline uint32_t max_payload_to_daemon(uint32_t kind)
{
    switch (kind) {
    case k_ready:
    case k_failure:
        return 0;
    case k_done:
    case k_log:
        return k_max_text;
    case k_send:
        return k_max_payload;
    default:
        return UINT32_MAX;
    }
}

inline uint32_t max_payload_to_host(uint32_t kind)
{
    switch (kind) {
    case k_hello:
        return 1024;
    case k_run:
    case k_message:
        return k_max_payload;
    case k_end:
        return 0;
    default:
        return UINT32_MAX;
    }
}

inline std::string frame(uint32_t kind, int32_t a, int32_t b, const void *data, size_t length)
{
    Header h{kind, a, b, static_cast<uint32_t>(length)};
    std::string f(reinterpret_cast<const char *>(&h), sizeof h);
    if (length)
        f.append(static_cast<const char *>(data), length);
    return f;
}

} // namespace klot::host

#endif
