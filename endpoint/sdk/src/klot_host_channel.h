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

#include <string.h>

#include <string>
#include <utility>

namespace klot::host {

enum Kind : uint32_t {
    /* daemon -> host */
    k_hello = 1,   /* payload: Hello, the peer's socket address (a whole
                    * sockaddr_storage), then HostWalls */
    k_run = 2,     /* a: run id; payload: u32 name length, u32 module length,
                    * name, module, source */
    k_message = 3, /* a: message type; payload: the message's bytes */
    k_end = 4,     /* the session is over: end within the grace */
    k_device = 5,  /* after the hello: payload: u64 slot mask (bit per Call),
                    * then the device information as a JSON object */
    k_reply = 6,   /* a: call id, b: status; payload: the call's out values */
    k_event = 7,   /* a: Event; payload: the event's values */
    k_figures = 8, /* a: stream id; payload: StreamFigures, the stream as the
                    * output's reads leave it here (sent at a bounded rate,
                    * when they changed) */
    /* host -> daemon */
    k_ready = 16,       /* a: Ready flags; the script may be sent */
    k_done = 17,        /* a: run id, b: status; payload: the message text */
    k_send = 18,        /* a: message type; payload: the message's bytes */
    k_failure = 19,     /* the session failed (a script error, its loop ended) */
    k_log = 20,         /* a: level (0-3); payload: the line */
    k_call = 21,        /* a: call id (0: no reply wanted), b: Call;
                         * payload: the arguments packed */
    k_audio = 22,       /* a: stream id, b: AudioOp; payload: the op's values */
    k_taken = 23,       /* a: bytes of messages the script has handled since
                         * the last (the daemon's count of undelivered
                         * traffic goes down only by these) */
};

/* The plugin slots a host may call, one number each. The device's plugins
 * are known to the host only by the mask of these the daemon sends. */
enum Call : int32_t {
    c_output_get_info = 0,
    c_output_formats,
    c_output_setup,
    c_output_teardown,
    c_output_start,
    c_output_local_time,
    c_output_remote_time,
    c_output_stop,
    c_output_force_teardown,
    c_output_set_value,
    c_output_send_message,
    c_output_listen,
    c_output_delay,
    c_volume_get_info,
    c_volume_listen,
    c_volume_get_state,
    c_volume_set,
    c_volume_increment,
    c_volume_set_mute,
    c_volume_toggle_mute,
    c_transport_get_info,
    c_transport_listen,
    c_transport_status,
    c_transport_artwork,
    c_source_get_info,
    c_source_listen,
    c_source_get_state,
    c_source_request,
    c_source_standby,
    c_stream_open,
    c_client_type,
    c_count
};
static_assert(c_count <= 56);

/* Bits of the slot mask above the calls: which plugins the device has. */
constexpr int k_has_output = 56, k_has_volume = 57, k_has_transport = 58, k_has_source = 59;

enum Event : int32_t {
    e_setup_result = 1,   /* i64 setup id, i32 status, i32 token */
    e_output_lost,        /* i64 setup id, text reason */
    e_output_message,     /* text */
    e_volume_state,       /* KLOT__VolumeState */
    e_transport_control,  /* text */
    e_source_state,       /* i32 */
    e_request_result,     /* i64 request id, i32 status, text result */
};

enum AudioOp : int32_t {
    a_write = 1, /* i64 position, f64 a, f64 b, i32 samples, the samples */
    a_clear = 2,
    a_close = 3, /* the script's stream is gone */
};

/* What the daemon's copy of a script's stream says of its reads: the
 * host's stream answers its script's stats query with these once its
 * writes go to the daemon. */
struct StreamFigures {
    uint64_t read_count;
    uint64_t samples_out;
    uint64_t dropout_count;
    uint64_t samples_dropped;
    uint64_t overrun_count;
    uint64_t samples_overrun;
    uint64_t fill_samples;
};

/* The bounds a request's values must keep. */
constexpr uint32_t k_max_json = 1u << 20;
constexpr uint32_t k_max_artwork = 8u << 20;
constexpr uint32_t k_max_mime = 255;
constexpr int k_max_streams = 16;

/* Values packed one after another in the host's byte order. */
struct Packer {
    std::string out;
    Packer &i32(int32_t v) { return raw(&v, sizeof v); }
    Packer &i64(int64_t v) { return raw(&v, sizeof v); }
    Packer &f64(double v) { return raw(&v, sizeof v); }
    Packer &bytes(const void *data, size_t length)
    {
        i32(static_cast<int32_t>(length));
        return raw(data, length);
    }
    Packer &text(const char *t) { return t ? bytes(t, strlen(t)) : i32(-1); }
    Packer &raw(const void *data, size_t length)
    {
        if (length)
            out.append(static_cast<const char *>(data), length);
        return *this;
    }
};

/* Reads what a Packer packed; every read checks the bounds, and a failed
 * read fails the reader for good. */
struct Unpacker {
    const char *p;
    size_t left;
    bool ok = true;
    Unpacker(const void *data, size_t length) : p(static_cast<const char *>(data)), left(length) {}
    bool raw(void *to, size_t length)
    {
        if (!ok || left < length)
            return ok = false;
        memcpy(to, p, length);
        p += length;
        left -= length;
        return true;
    }
    int32_t i32()
    {
        int32_t v = 0;
        raw(&v, sizeof v);
        return v;
    }
    int64_t i64()
    {
        int64_t v = 0;
        raw(&v, sizeof v);
        return v;
    }
    double f64()
    {
        double v = 0;
        raw(&v, sizeof v);
        return v;
    }
    /* Bytes of at most the bound; *present false for a packed null text. */
    std::string bytes(uint32_t bound, bool *present = nullptr)
    {
        int32_t n = i32();
        if (present)
            *present = n >= 0;
        if (n == -1 && present)
            return {};
        if (!ok || n < 0 || static_cast<uint32_t>(n) > bound || left < static_cast<size_t>(n)) {
            ok = false;
            return {};
        }
        std::string s(p, static_cast<size_t>(n));
        p += n;
        left -= static_cast<size_t>(n);
        return s;
    }
    /* Everything read and nothing left over. */
    bool done() const { return ok && left == 0; }
};

struct Header {
    uint32_t kind;
    int32_t a;
    int32_t b;
    uint32_t length;
};
static_assert(sizeof(Header) == 16);

/* What a hello tells the host: the bounds of its script. The peer's
 * address follows (sizeof sockaddr_storage bytes) at offset 16 on every
 * target, the 64-bit member's alignment padding the record; the sender
 * zeroes the record before it fills it, so the padding carries nothing of
 * the daemon's. */
struct Hello {
    uint64_t memory_cap;
    int32_t handles;
};
static_assert(sizeof(Hello) == 16);

enum ReadyFlags : int32_t {
    k_filter_applied = 1, /* the system-call filter is in force */
    /* The walls the host stands behind, each set only once the host has
     * read it back from the kernel: */
    k_user_separated = 2,   /* its own unprivileged user and group, no others */
    k_caps_dropped = 4,     /* no capability, the bounding set empty too */
    k_root_empty = 8,       /* an empty directory, not writable, as its root */
    k_own_ipc = 16,         /* an IPC namespace of its own */
    k_processes_bound = 32, /* its user's processes bounded */
    k_parent_death = 64,    /* killed when the daemon ends */
    k_only_channel = 128,   /* no descriptor but the channel and /dev/null */
    /* Not required (a kernel without autogroup has no group to lower): */
    k_group_lowered = 256, /* its scheduling group's priority as its own */
    /* Not required (a kernel without the memory controller's TCP limit has
     * no group): */
    k_memory_grouped = 512, /* in its user's memory group, read back */
};
/* What a host must report before it is given a script. */
constexpr int32_t k_walls_required = k_user_separated | k_caps_dropped | k_root_empty | k_own_ipc |
                                     k_processes_bound | k_parent_death | k_only_channel;

/* The walls of those required that `layers` lacks, named for a log line
 * ("user, capabilities"); empty when none. */
inline std::string missing_walls(int32_t layers)
{
    static const std::pair<int32_t, const char *> names[] = {
        {k_user_separated, "user"},          {k_caps_dropped, "capabilities"},
        {k_root_empty, "root"},              {k_own_ipc, "IPC namespace"},
        {k_processes_bound, "process limit"}, {k_parent_death, "parent-death signal"},
        {k_only_channel, "descriptors"},
    };
    std::string out;
    for (const auto &[bit, name] : names)
        if (!(layers & bit))
            out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

/* After the hello's peer address: whom the host becomes when it is
 * started as root (a user no other running host has), and the bound on
 * that user's processes and threads while the host sets itself up. */
struct HostWalls {
    uint32_t uid;
    uint32_t gid;
    uint32_t processes;
    /* The tests' switch (set_unseparated_hosts_allowed): a host lacking a
     * wall still runs what it is sent. */
    uint32_t unwalled_allowed;
};
/* The threads one host makes as it sets itself up (its main and channel
 * threads, the session's, the loop's pool, a sanitizer's), with room;
 * after its set-up it makes none. */
constexpr uint32_t k_host_threads = 8;

/* Everything one frame may carry: a control message's bytes (the control
 * connection's frames are smaller) or a script's source. */
constexpr uint32_t k_max_payload = 16u << 20;
constexpr uint32_t k_max_text = 4096;

/* What a host may send of the kinds that carry the most, and no more:
 * - a message: what one frame of the control connection carries to the
 *   peer;
 * - a call: the largest call's arguments, the artwork's (its type text and
 *   its bytes, each after its packed length);
 * - audio: one piece of a write, after its values (position, a, b,
 *   samples); a longer write goes in pieces. */
constexpr uint32_t k_max_message_out = 4u << 20; /* KLOT__LL_MAX_BODY */
constexpr uint32_t k_artwork_call_head = 2 * sizeof(int32_t) + k_max_mime;
constexpr uint32_t k_max_call = k_max_artwork + k_artwork_call_head;
constexpr uint32_t k_audio_piece = 1u << 20;
constexpr uint32_t k_audio_write_head = sizeof(int64_t) + 2 * sizeof(double) + sizeof(int32_t);
constexpr uint32_t k_max_audio = k_audio_piece + k_audio_write_head;
static_assert(k_artwork_call_head == 263 && k_audio_write_head == 28);
/* (every other call is smaller: a JSON value after its length at most) */
static_assert(k_max_json + sizeof(int32_t) < k_max_call && k_max_call <= k_max_payload);
static_assert(k_max_message_out <= k_max_payload && k_max_audio <= k_max_payload);

/* The largest payload a frame of the kind may carry on its way to the
 * receiving side (0 for a kind that carries none); k_not_taken for a kind
 * that side never takes, which ends the channel. */
constexpr uint32_t k_not_taken = UINT32_MAX;

inline uint32_t max_payload_to_daemon(uint32_t kind)
{
    switch (kind) {
    case k_ready:
    case k_failure:
    case k_taken:
        return 0;
    case k_done:
    case k_log:
        return k_max_text;
    case k_send:
        return k_max_message_out;
    case k_call:
        return k_max_call;
    case k_audio:
        return k_max_audio;
    default:
        return k_not_taken;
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
    case k_device:
        return k_max_json + 8;
    case k_reply:
    case k_event:
        return k_max_payload;
    case k_figures:
        return sizeof(StreamFigures);
    default:
        return k_not_taken;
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
