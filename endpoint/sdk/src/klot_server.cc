/*
 * klot_server.cc - the control server on the device loop: listening,
 * accepting (at most the configured number of sessions, shared among the
 * peers), reading LL frames, the JSON requests, keep-alive, writing replies
 * and session messages, and ending connections. Sessions reach the server
 * only by posting work that names its connection by id; work for a
 * connection that is gone is dropped.
 *
 * The places are shared by host address, by the accounting of peers: a
 * connection does the door's work while a script its session loaded runs,
 * and for a while (the work lapse) after its first request or its last
 * session message; asking for the device's facts again and keep-alive
 * frames are not that. When every place is taken, a newcomer takes the
 * place of one that does no work, the one idle longest, before any that
 * does; of one that does, only from a peer holding two more than the
 * newcomer (so no peer keeps more than half of them while another
 * waits); when working sessions hold every place, one a peer, the
 * newcomer is refused and no session is broken; but a peer refused while
 * a place of its own is still on its way back (a core whose connection
 * dropped, back at once) is held until that place comes back, and takes
 * it. A connection that sends no whole frame within the first exchange
 * time is closed.
 *
 * A connection is ended in two steps. First its session is asked to stop
 * (what was posted to it runs, then its shutdown handlers) while the
 * connection stays among the others: what the session sends meanwhile is
 * written, what the peer sends is read and dropped, and its descriptor is
 * counted. It closes once the stop is over and its frames are written, or
 * at k_stop_wait_ms all the same. A stopped server closes its posted-work
 * wake-up with its last connection.
 */
#include "klot_server.h"

#include <jansson.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <new>
#include <string>

#include "kc_netstatus.h"
#include "fd_budget.h"
#include "local_peer.h"
#include "peer_table.h"
#include "refusal_log.h"
#include "klot_limits.h"
#include "klot_ll.h"
#include "klot_log.h"
#include "klot_requests.h"
#include "klot_session.h"
#include "klot_session_host.h"
#include "klot_session_internal.h"
#include "klot_status.h"

namespace {

struct Connection;

struct Work {
    KLOT__ServerWork function;
    void *user;
};

} // namespace

struct KLOT__Server {
    const KC__Allocator *allocator;
    KLOT__Device *device;
    KLOT__Log *log;
    uv_loop_t *loop;
    bool listening;
    int port;
    uv_tcp_t *listener;
    std::map<uint64_t, Connection *> connections;
    uint64_t next_id;
    pthread_mutex_t post_mutex;
    bool post_open;
    std::deque<Work> posted;
    uv_async_t post_async;
    klot::SessionTally *let_go; /* sessions stopped whose threads still end */
    tq58::PeerTable *peers;     /* who holds the places */
    tq58::RefusalLog refusals;  /* counted, so a flood is no flood of lines */
    uv_timer_t accept_retry;    /* a connection that could not be taken yet */
    int taken_this_turn;        /* connections taken in this turn of the loop */
    uv_check_t turn_end;        /* counts them from nothing again */
    uv_idle_t take_next;        /* takes the one left waiting, a turn later */
    bool waiting;               /* a connection left in the listener's hands */
    bool stopped;               /* the wake-up closes with the last connection */
    /* Connections held, unread, until a place of their own peer comes
     * back, oldest first, and the places sessions let go keep for their
     * peers until their hosts are reaped. */
    std::deque<Connection *> returning;
    std::map<uint64_t, tq58::PeerKey> kept_places;
    uv_timer_t returning_check; /* looks for kept places given back */
};

namespace {

struct Connection {
    KLOT__Server *server;
    uint64_t id;
    uv_tcp_t tcp;
    char display[KC__SOCKADDR_STRING_SIZE];
    sockaddr_storage peer;
    KLOT__Session *session;
    klot::FrameReader reader;
    uint64_t last_rx_ms;
    uv_timer_t keepalive;
    bool keepalive_active;
    uint32_t interval;
    uint32_t timeout;
    bool destroyed;
    int open_handles;
    std::atomic<size_t> outbound{0};
    std::atomic<bool> over_limit{false}; /* being ended for unsent traffic */
    char *read_buffer = nullptr;
    tq58::PeerTable::Place place = 0;
    bool begun = false; /* a first whole frame came */
    bool asked = false; /* a first request came */
    int scripts_pending = 0; /* load_scripts not answered yet */
    bool script_loaded = false; /* a script was loaded and runs */
    bool close_when_written = false; /* its stop is over: it closes after its frames */
    bool overdue = false; /* its stop's time is up: it closes now */
    bool in_process = false; /* its session's script runs in this process */
    tq58::PeerKey key;       /* its peer */
    uint64_t first_due = 0;  /* (loop ms) its first frame is due by then */

    explicit Connection(const KC__Allocator *allocator) : reader(allocator) {}
};

const size_t k_read_size = 65536;

struct WriteReq {
    uv_write_t req;
    KLOT__Server *server;
    uint64_t id;
    uint8_t *frame;
    size_t length;
    bool counted; /* part of the connection's outbound count */
};

void destroy_connection(Connection *c);
void close_connection(Connection *c);

Connection *find(KLOT__Server *s, uint64_t id)
{
    auto it = s->connections.find(id);
    return it == s->connections.end() ? nullptr : it->second;
}

void connection_handle_closed(uv_handle_t *handle)
{
    Connection *c = static_cast<Connection *>(handle->data);
    if (--c->open_handles > 0)
        return;
    const KC__Allocator *allocator = c->server->allocator;
    KC__allocator_free(allocator, c->read_buffer);
    c->~Connection();
    KC__allocator_free(allocator, c);
}

void write_done(uv_write_t *req, int status)
{
    WriteReq *w = reinterpret_cast<WriteReq *>(req);
    KLOT__Server *s = w->server;
    Connection *c = find(s, w->id);
    if (c && w->counted)
        c->outbound -= w->length;
    if (status != 0 && c && !c->destroyed) {
        KLOT__log_writef(s->log, 2, "[server] failed to write to %s: %s. Closing connection.",
                         c->display, uv_strerror(status));
        destroy_connection(c);
    }
    KC__allocator_free(s->allocator, w->frame);
    KC__allocator_free(s->allocator, w);
    if (c && c->close_when_written &&
        (status != 0 || uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(&c->tcp)) == 0))
        close_connection(c);
}

/* Writes one frame; false when the connection had to be ended. */
bool write_frame(Connection *c, uint32_t type, const void *body, size_t length, bool counted)
{
    KLOT__Server *s = c->server;
    WriteReq *w = static_cast<WriteReq *>(KC__allocator_alloc0(s->allocator, sizeof(WriteReq)));
    uint8_t *frame = w ? klot::ll_frame(s->allocator, type, body, length) : nullptr;
    if (!frame) {
        KC__allocator_free(s->allocator, w);
        KLOT__log_writef(s->log, 1, "[server] allocation failed. killing client %s", c->display);
        destroy_connection(c);
        return false;
    }
    w->server = s;
    w->id = c->id;
    w->frame = frame;
    w->length = length + 8;
    w->counted = counted;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(frame), static_cast<unsigned>(length + 8));
    int r = uv_write(&w->req, reinterpret_cast<uv_stream_t *>(&c->tcp), &buf, 1, write_done);
    if (r != 0) {
        if (counted)
            c->outbound -= w->length;
        KC__allocator_free(s->allocator, frame);
        KC__allocator_free(s->allocator, w);
        KLOT__log_writef(s->log, 2, "[server] failed to write to %s: %s. Closing connection.",
                         c->display, uv_strerror(r));
        destroy_connection(c);
        return false;
    }
    return true;
}

void send_reply(Connection *c, uint32_t request_id, json_t *reply, bool is_log)
{
    char *text = json_dumps(reply, 0);
    if (!text) {
        KLOT__log_writef(c->server->log, 1, "[server] allocation failed. killing client %s",
                         c->display);
        destroy_connection(c);
        return;
    }
    size_t len = strlen(text);
    if (!is_log)
        KLOT__log_writef(c->server->log, 4, "[server] [%s] SENT[LL] [%d]%s %.*s", c->display,
                         static_cast<int>(request_id), "", static_cast<int>(len), text);
    std::string body(5 + len, '\0');
    klot::put_be32(reinterpret_cast<uint8_t *>(body.data()), request_id);
    body[4] = 0x01;
    memcpy(body.data() + 5, text, len);
    free(text);
    write_frame(c, KLOT__LL_JSON_RESPONSE, body.data(), body.size(), false);
}

json_t *status_reply(const char *status)
{
    return json_pack("{s:s}", "status", status);
}

struct ScriptJob {
    KLOT__Server *server;
    uint64_t connection;
    uint32_t request_id;
    int status;
    char *message;
};

std::chrono::milliseconds work_lapse()
{
    return std::chrono::milliseconds(std::max(0, klot::limits().work_lapse_ms.load()));
}

/* A script of the session was answered: once one is loaded, the session
 * works as long as it lasts; when none is, its place's mark lapses. */
void script_answered(Connection *c, bool loaded)
{
    c->scripts_pending--;
    c->script_loaded = c->script_loaded || loaded;
    if (!c->script_loaded && c->scripts_pending == 0)
        c->server->peers->busy(c->place, false, work_lapse());
}

void script_reply(KLOT__Server *s, void *user)
{
    ScriptJob *job = static_cast<ScriptJob *>(user);
    Connection *c = find(s, job->connection);
    if (c && !c->destroyed)
        script_answered(c, job->status == 0);
    if (c && job->request_id != KLOT__LL_NO_REPLY) {
        json_t *reply;
        if (job->status == 0) {
            reply = status_reply("Success");
        } else if (job->status == KLOT__SESSION_STATUS_INVALID_SCRIPT) {
            reply = status_reply("ScriptError");
            if (job->message)
                json_object_set_new(reply, "message", json_string(klot::valid_utf8(job->message).c_str()));
        } else {
            reply = status_reply("UnexpectedError");
            if (job->message)
                json_object_set_new(reply, "message", json_string(klot::valid_utf8(job->message).c_str()));
            const char *code = KC__status_to_string(job->status);
            if (code)
                json_object_set_new(reply, "code", json_string(code));
        }
        if (reply)
            send_reply(c, job->request_id, reply, false);
        json_decref(reply);
    }
    KC__allocator_free(s->allocator, job->message);
    KC__allocator_free(s->allocator, job);
}

void script_done(KLOT__Session *, int status, const char *message, void *user)
{
    ScriptJob *job = static_cast<ScriptJob *>(user);
    job->status = status;
    job->message = message ? KC__allocator_strdup(job->server->allocator, message) : nullptr;
    if (KLOT__server_post(job->server, script_reply, job) != 0) {
        KC__allocator_free(job->server->allocator, job->message);
        KC__allocator_free(job->server->allocator, job);
    }
}

/* Answers one JSON request; load_script answers later, from the session. */
void handle_request(Connection *c, uint32_t request_id, const char *text, size_t length)
{
    KLOT__Server *s = c->server;
    klot::RequestAnswer a = klot::answer_request(s->allocator, s->log, KLOT__device_get_info(s->device),
                                                 c->display, request_id, text, length);
    if (a.script) {
        ScriptJob *job = static_cast<ScriptJob *>(KC__allocator_alloc0(s->allocator, sizeof(ScriptJob)));
        if (!job) {
            KLOT__log_writef(s->log, 1, "[server] [%s] KLOT__script_new failed: %s", c->display,
                             KC__status_to_string(KC__STATUS_OUT_OF_MEMORY));
            KLOT__script_delete(a.script);
            a.reply = status_reply("UnexpectedError");
        } else {
            job->server = s;
            job->connection = c->id;
            job->request_id = request_id;
            // The session works while its script is being loaded (its
            // top-level code may take a while) and while it runs.
            s->peers->busy(c->place, true);
            c->scripts_pending++;
            int r = KLOT__session_run_script(c->session, a.script, script_done, job);
            if (r != 0) {
                script_answered(c, false);
                KLOT__log_writef(s->log, 1, "[server] [%s] KLOT__run_script failed: %s", c->display,
                                 KC__status_to_string(r));
                KC__allocator_free(s->allocator, job);
                /* (the completion will not come: the request is answered here) */
                a.reply = status_reply("UnexpectedError");
                const char *code = KC__status_to_string(r);
                if (a.reply && code)
                    json_object_set_new(a.reply, "code", json_string(code));
            }
        }
    }
    if (a.reply && request_id != KLOT__LL_NO_REPLY)
        send_reply(c, request_id, a.reply, a.is_log);
    json_decref(a.reply);
}

void keepalive_tick(uv_timer_t *timer)
{
    Connection *c = static_cast<Connection *>(timer->data);
    uint64_t now = uv_now(c->server->loop);
    if (now - c->last_rx_ms > c->timeout) {
        KLOT__log_writef(c->server->log, 2, "[server] client timed out after %dms (timeout=%d)",
                         static_cast<int>(now - c->last_rx_ms), static_cast<int>(c->timeout));
        destroy_connection(c);
        return;
    }
    write_frame(c, KLOT__LL_KEEPALIVE, nullptr, 0, false);
}

bool on_frame(void *user, uint32_t type, uint8_t **body, uint32_t length)
{
    Connection *c = static_cast<Connection *>(user);
    KLOT__Server *s = c->server;
    if (!c->begun) {
        c->begun = true;
        uv_timer_stop(&c->keepalive); /* the first exchange's deadline */
    }
    // A session message is the session's work; its first request begins
    // it (a core asks for the device's facts before it loads its script).
    // Either marks the place for the work lapse; keep-alives and more
    // requests for the facts alone do not.
    if (type < 0x80000000u || (type == KLOT__LL_JSON_REQUEST && !c->asked))
        s->peers->worked_for(c->place, work_lapse());
    if (type == KLOT__LL_JSON_REQUEST)
        c->asked = true;
    if (type < 0x80000000u) {
        if (klot::session_pending_inbound(c->session) + length >
            klot::limits().connection_backlog.load()) {
            KLOT__log_writef(s->log, 2, "[server] [%s] too much undelivered traffic. killing client",
                             c->display);
            destroy_connection(c);
            return false;
        }
        KLOT__SessionMessage *m = nullptr;
        int r = KLOT__session_message_new(s->allocator, static_cast<int32_t>(type), *body, length,
                                          *body != nullptr, &m);
        if (r != 0) {
            KLOT__log_writef(s->log, 1, "[server] [%s] KLOT__session_message_new failed: %s",
                             c->display, KC__status_to_string(r));
            destroy_connection(c);
            return false;
        }
        *body = nullptr;
        KLOT__session_process_message(c->session, m);
    } else if (type == KLOT__LL_KEEPALIVE) {
    } else if (type == KLOT__LL_JSON_REQUEST) {
        if (length < 4) {
            KLOT__log_writef(s->log, 2, "[server] [%s] short LL_JSON_REQUEST (bodylen = %d)",
                             c->display, static_cast<int>(length));
            destroy_connection(c);
            return false;
        }
        handle_request(c, klot::get_be32(*body), reinterpret_cast<const char *>(*body) + 4,
                       length - 4);
    } else if (type == KLOT__LL_BEGIN_KEEPALIVE) {
        if (length != 8) {
            KLOT__log_writef(s->log, 2, "got invalid LL_BEGIN_KEEPALIVE (bodylen = %d)",
                             static_cast<int>(length));
            destroy_connection(c);
            return false;
        }
        if (c->keepalive_active)
            uv_timer_stop(&c->keepalive);
        c->interval = klot::get_be32(*body);
        c->timeout = klot::get_be32(*body + 4);
        uint64_t interval = c->interval ? c->interval : 1;
        uv_timer_start(&c->keepalive, keepalive_tick, interval, interval);
        c->keepalive_active = true;
    } else if (type == KLOT__LL_END_KEEPALIVE) {
        uv_timer_stop(&c->keepalive);
        c->keepalive_active = false;
    } else {
        KLOT__log_writef(s->log, 4, "[server] got unknown ll message type %x", type);
    }
    return !c->destroyed;
}

/* One read buffer per connection, made at its first read and reused: the
 * frame reader copies out whatever it keeps. */
void alloc_read(uv_handle_t *handle, size_t, uv_buf_t *buf)
{
    Connection *c = static_cast<Connection *>(handle->data);
    if (!c->read_buffer)
        c->read_buffer = static_cast<char *>(KC__allocator_alloc(c->server->allocator, k_read_size));
    buf->base = c->read_buffer;
    buf->len = c->read_buffer ? k_read_size : 0;
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    Connection *c = static_cast<Connection *>(stream->data);
    KLOT__Server *s = c->server;
    if (nread == UV_EOF) {
        KLOT__log_writef(s->log, 4, "[server] [%s] read: eof", c->display);
        destroy_connection(c);
    } else if (nread < 0) {
        KLOT__log_writef(s->log, 4, "[server] [%s] read error: %s", c->display,
                         uv_strerror(static_cast<int>(nread)));
        destroy_connection(c);
    } else if (nread > 0 && !c->destroyed) {
        c->last_rx_ms = uv_now(s->loop);
        s->peers->touch(c->place);
        auto r = c->reader.feed(reinterpret_cast<const uint8_t *>(buf->base),
                                static_cast<size_t>(nread), on_frame, c);
        if (r == klot::FrameReader::Result::too_long) {
            KLOT__log_writef(s->log, 1, "[server] message length (%d) exceeds max length (%d). killing client %s",
                             static_cast<int>(c->reader.refused_length()),
                             static_cast<int>(KLOT__LL_MAX_BODY), c->display);
            destroy_connection(c);
        } else if (r == klot::FrameReader::Result::no_memory) {
            KLOT__log_writef(s->log, 1, "[server] allocation failed. killing client %s", c->display);
            destroy_connection(c);
        }
    }
}

/* Longer than a session's stop takes (a quarter of a second to reach it,
 * as much again for its work, a script host's reap): the wait ends only
 * for a session that cannot be halted. */
const uint64_t k_stop_wait_ms = 1000;

void close_posting(KLOT__Server *s);
void place_returned(KLOT__Server *s, tq58::PeerKey key);

void stop_over(KLOT__Server *s, void *user)
{
    if (Connection *c = find(s, reinterpret_cast<uintptr_t>(user)))
        close_connection(c);
}

/* (on the session's side, before it is released: the connection is there) */
void session_stopped(void *user)
{
    Connection *c = static_cast<Connection *>(user);
    KLOT__server_post(c->server, stop_over, reinterpret_cast<void *>(static_cast<uintptr_t>(c->id)));
}

void destroy_connection(Connection *c)
{
    if (c->destroyed)
        return;
    c->destroyed = true;
    KLOT__log_writef(c->server->log, 4, "[server] [%s] destroying client", c->display);
    c->reader.reset();
    uv_timer_start(&c->keepalive, [](uv_timer_t *t) {
        Connection *conn = static_cast<Connection *>(t->data);
        conn->overdue = true;
        close_connection(conn);
    }, k_stop_wait_ms, 0);
    klot::session_stop(c->session, session_stopped, c);
}

void close_connection(Connection *c)
{
    KLOT__Server *s = c->server;
    if (!c->overdue && uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(&c->tcp)) > 0) {
        c->close_when_written = true;
        return;
    }
    /* (never waits on the session's thread: one that does not end holds
     * only its own place among the sessions; a session whose script host
     * still runs keeps its peer's place until the host is reaped, and a
     * connection of that peer held meanwhile takes it then) */
    const bool held = s->peers->holds(c->place);
    bool kept = klot::session_release(c->session, s->let_go, c->place);
    if (kept && held) {
        try {
            s->kept_places[c->place] = c->key;
        } catch (const std::bad_alloc &) {
            /* (it comes back all the same, to no connection held for it) */
        }
    } else if (!kept) {
        s->peers->release(c->place);
    }
    c->session = nullptr;
    s->connections.erase(c->id);
    uv_read_stop(reinterpret_cast<uv_stream_t *>(&c->tcp));
    uv_close(reinterpret_cast<uv_handle_t *>(&c->keepalive), connection_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t *>(&c->tcp), connection_handle_closed);
    if (held && !kept)
        place_returned(s, c->key);
    if (s->stopped && s->connections.empty())
        close_posting(s);
}

/* ---- what sessions post ---- */

struct MessageJob {
    uint64_t connection;
    KLOT__SessionMessage *message;
};

void write_message(KLOT__Server *s, void *user)
{
    MessageJob *job = static_cast<MessageJob *>(user);
    Connection *c = find(s, job->connection);
    if (c)
        write_frame(c, static_cast<uint32_t>(job->message->type), job->message->data,
                    job->message->length, true);
    KLOT__session_message_delete(job->message);
    KC__allocator_free(s->allocator, job);
}

void end_connection(KLOT__Server *s, void *user)
{
    Connection *c = find(s, reinterpret_cast<uintptr_t>(user));
    if (c)
        destroy_connection(c);
}

void session_message(KLOT__Session *, KLOT__SessionMessage *message, void *user)
{
    Connection *c = static_cast<Connection *>(user);
    KLOT__Server *s = c->server;
    size_t size = message->length + 8u;
    if (c->over_limit || c->outbound.fetch_add(size) + size > klot::limits().connection_backlog.load()) {
        if (!c->over_limit.exchange(true)) {
            c->outbound -= size;
            KLOT__log_writef(s->log, 2, "[server] [%s] too much unsent traffic. killing client",
                             c->display);
            KLOT__server_post(s, end_connection, reinterpret_cast<void *>(static_cast<uintptr_t>(c->id)));
        }
        KLOT__session_message_delete(message);
        return;
    }
    MessageJob *job = static_cast<MessageJob *>(KC__allocator_alloc0(s->allocator, sizeof(MessageJob)));
    if (job) {
        job->connection = c->id;
        job->message = message;
    }
    if (!job || KLOT__server_post(s, write_message, job) != 0) {
        c->outbound -= size;
        KLOT__session_message_delete(message);
        KC__allocator_free(s->allocator, job);
    }
}

void session_failed(KLOT__Session *, void *user)
{
    Connection *c = static_cast<Connection *>(user);
    KLOT__server_post(c->server, end_connection, reinterpret_cast<void *>(static_cast<uintptr_t>(c->id)));
}

void refuse(uv_handle_t *handle)
{
    uv_close(handle, [](uv_handle_t *h) { free(h); });
}

/* What a session holds in this process: hosted, its connection, the
 * channel to its script host and that channel's wake-up pair (the
 * script's handles are the host's); run here, its script's handles too
 * and its loop's poller and wake-ups. A few to spare in both. */
const int k_session_own_descriptors = 6;

long session_descriptors()
{
    long each = k_session_own_descriptors;
    if (klot::scripts_in_process())
        each += klot::limits().script_handles.load();
    return each;
}

/* The sessions the process's descriptors carry, each holding all it may,
 * with the reserve left to accepting and to the rest of the daemon. */
int sessions_by_descriptors()
{
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    long room = static_cast<long>(r.rlim_cur) - klot::limits().descriptor_reserve.load();
    long each = session_descriptors();
    return room > 0 ? static_cast<int>(std::min<long>(room / each, INT_MAX)) : 0;
}

/* The sessions held at once: as set, within the endpoint's share of the
 * daemon's descriptors. */
int session_bound()
{
    return std::clamp(klot::limits().max_sessions.load(), 1, fd_budget::k_endpoint_sessions);
}

size_t session_places()
{
    return static_cast<size_t>(session_bound());
}

/* Alone, a peer may hold every place; at the bound a peer holding the
 * most is refused rather than losing its own connection. */
tq58::PeerTable *new_peer_table()
{
    const size_t places = session_places();
    return new (std::nothrow) tq58::PeerTable(tq58::PeerTable::shared(places, places, false));
}

/* A pending connection that cannot be taken now (no memory for it) stays
 * queued in the kernel; the listener tries again a moment later instead of
 * ending its accepting for good. */
const uint64_t k_accept_retry_ms = 100;

void on_connection(uv_stream_t *listener, int status);

/* The connections taken in one turn of the loop. The loop's I/O hands the
 * listener every pending connection, one after the other, until the queue
 * is empty; a crowd whose clients connect again as soon as a connection of
 * theirs ends (each one taken at the bound displaces another of them) keeps
 * it from ever being empty, and the sessions' reads and keep-alive timers
 * would wait behind the taking for seconds. A few are taken a turn; the
 * rest stay queued (libuv stops watching the listener while one is left
 * untaken) until the next turn, after the sessions have been served. */
const int k_accepts_per_turn = 4;

/* Whether the connection on offer is taken in this turn; when it is not,
 * it is taken early in the next one. */
bool take_in_this_turn(KLOT__Server *s)
{
    if (s->taken_this_turn >= k_accepts_per_turn) {
        /* (an active idle handle keeps the loop's poll from blocking, so
         * the next turn comes at once, with what is ready served in it) */
        s->waiting = true;
        uv_idle_start(&s->take_next, [](uv_idle_t *idle) {
            KLOT__Server *srv = static_cast<KLOT__Server *>(idle->data);
            uv_idle_stop(idle);
            if (srv->waiting && srv->listener) {
                srv->waiting = false;
                on_connection(reinterpret_cast<uv_stream_t *>(srv->listener), 0);
            }
        });
        return false;
    }
    s->waiting = false; /* (the one left waiting, if any, is this one) */
    if (s->taken_this_turn++ == 0)
        uv_check_start(&s->turn_end, [](uv_check_t *check) {
            static_cast<KLOT__Server *>(check->data)->taken_this_turn = 0;
            uv_check_stop(check);
        });
    return true;
}

void accept_later(KLOT__Server *s)
{
    if (!uv_is_active(reinterpret_cast<uv_handle_t *>(&s->accept_retry)))
        uv_timer_start(&s->accept_retry, [](uv_timer_t *t) {
            KLOT__Server *srv = static_cast<KLOT__Server *>(t->data);
            if (srv->listener)
                on_connection(reinterpret_cast<uv_stream_t *>(srv->listener), 0);
        }, k_accept_retry_ms, 0);
}

/* Places kept by sessions let go whose hosts have since been reaped go
 * back to their peers. */
void take_back_places(KLOT__Server *s)
{
    for (uint64_t place : klot::session_tally_freed(s->let_go)) {
        const bool held = s->peers->holds(place);
        s->peers->release(place);
        auto kept = s->kept_places.find(place);
        if (kept == s->kept_places.end())
            continue;
        const tq58::PeerKey key = kept->second;
        s->kept_places.erase(kept);
        if (held)
            place_returned(s, key);
    }
}

/* The accounting of places follows the configured number of sessions; a
 * new number takes effect once no connection and no session let go holds
 * a place. */
void follow_session_limit(KLOT__Server *s)
{
    if (s->peers->limits().places == session_places() || !s->connections.empty() ||
        klot::session_tally_running(s->let_go) > 0)
        return;
    take_back_places(s);
    tq58::PeerTable *fresh = new_peer_table();
    if (!fresh)
        return;
    delete s->peers;
    s->peers = fresh;
}

/* The places held under the cap. A connection that is stopping holds its
 * place while its peer's accounting still counts it (so it counts against
 * its own peer only); one whose place went to another peer holds none,
 * unless its session runs in this process, whose thread holds a place
 * until it ends, as a session let go does. */
int held_under_cap(KLOT__Server *s)
{
    int held = klot::session_tally_live(s->let_go);
    for (const auto &[id, c] : s->connections)
        if (!c->destroyed || c->in_process || s->peers->holds(c->place))
            held++;
    return held;
}

/* Gives the connection a place, ending the connection whose place it
 * takes; false when it gets none. */
bool place_for(KLOT__Server *s, Connection *c)
{
    tq58::PeerTable::Admission a = s->peers->admit(c->key);
    if (!a.place)
        return false;
    if (a.displaced) {
        for (const auto &[id, other] : s->connections) {
            if (other->place != a.displaced)
                continue;
            KLOT__log_writef(s->log, 2, "[server] [%s] gives its place to %s", other->display,
                             c->display);
            destroy_connection(other);
            break;
        }
    } else if (held_under_cap(s) >= session_bound()) {
        /* a session let go, run in this process, still holds the free
         * place (a second at most) */
        s->peers->release(a.place);
        return false;
    }
    c->place = a.place;
    return true;
}

/* place_for, with the places given back since the last look counted
 * first. */
bool take_place(KLOT__Server *s, Connection *c)
{
    take_back_places(s);
    follow_session_limit(s);
    return place_for(s, c);
}

void log_refusal(KLOT__Server *s, const char *who)
{
    if (const auto n = s->refusals.count())
        KLOT__log_writef(s->log, 2, "[server] too many sessions, refusing %s (%llu refused since the last such line)",
                         who, static_cast<unsigned long long>(*n));
}

/* Closes a connection that got no session. */
void close_unserved(Connection *c)
{
    c->destroyed = true;
    uv_close(reinterpret_cast<uv_handle_t *>(&c->keepalive), connection_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t *>(&c->tcp), connection_handle_closed);
}

void first_exchange_due(uv_timer_t *timer)
{
    Connection *c = static_cast<Connection *>(timer->data);
    KLOT__log_writef(c->server->log, 2, "[server] [%s] began no exchange within %dms. Closing connection.",
                     c->display, klot::limits().first_exchange_ms.load());
    destroy_connection(c);
}

/* The time left of the connection's first exchange, 1 ms at least. */
uint64_t first_exchange_left(KLOT__Server *s, const Connection *c)
{
    const uint64_t now = uv_now(s->loop);
    return c->first_due > now ? c->first_due - now : 1;
}

/* Gives the connection with its place a session and starts reading it;
 * when a step fails, it is closed and its place given back. */
void begin_session(KLOT__Server *s, Connection *c)
{
    KLOT__log_writef(s->log, 4, "[server] [%s] accepted connection", c->display);
    const char *step = nullptr;
    int r;
    if ((r = KLOT__session_new(s->allocator, s->device, reinterpret_cast<sockaddr *>(&c->peer), &c->session)) != 0)
        step = "KLOT__session_new";
    else if ((r = KLOT__session_set_failure_callback(c->session, session_failed, c)) != 0)
        step = "KC__session_set_failure_callback";
    else if ((r = KLOT__session_set_message_callback(c->session, session_message, c)) != 0)
        step = "KC__session_set_message_callback";
    else if ((r = KLOT__session_start(c->session)) != 0)
        step = "KC__session_start";
    else if ((r = uv_read_start(reinterpret_cast<uv_stream_t *>(&c->tcp), alloc_read, on_read)) != 0)
        step = "uv_read_start";
    if (step) {
        const char *why = r < 0 ? uv_strerror(r) : KC__status_to_string(r);
        KLOT__log_writef(s->log, 1, "[server] %s failed: %s", step, why ? why : "?");
        klot::session_release(c->session, s->let_go);
        c->session = nullptr;
        s->peers->release(c->place);
        close_unserved(c);
        return;
    }
    c->last_rx_ms = uv_now(s->loop);
    uv_timer_start(&c->keepalive, first_exchange_due, first_exchange_left(s, c), 0);
    c->in_process = klot::session_in_process(c->session);
    s->connections[c->id] = c;
}

/* ---- connections held for their peer's own place ----
 *
 * A peer whose connection dropped comes back at once, while the place its
 * session held is still on its way back: its session stopping, or let go
 * until its script host is reaped (on a slow processor longer than a core
 * waits before it connects again). Counted as its peer's, that place
 * keeps the peer from taking another's, and the newcomer would be
 * refused for it alone. It is held instead, unread, until that place
 * comes back, and takes it then, before anyone else can. A held
 * connection holds no place of the door, only its descriptor; one is
 * held for each place of its peer on its way back (the peer's newest in
 * the place of its oldest), none past its first exchange time and none
 * once its peer has no place on its way back (one given to another). */

/* How often the places kept by sessions let go are looked for while a
 * connection is held: a host's reap is a matter of tenths of a second. */
const uint64_t k_returning_check_ms = 10;

size_t places_coming_back(KLOT__Server *s, const tq58::PeerKey &key)
{
    size_t n = 0;
    for (const auto &[id, c] : s->connections)
        n += c->destroyed && c->key == key && s->peers->holds(c->place);
    for (const auto &[place, peer] : s->kept_places)
        n += peer == key && s->peers->holds(place);
    return n;
}

/* The oldest connection held for the peer, or end. */
std::deque<Connection *>::iterator held_for(KLOT__Server *s, const tq58::PeerKey &key)
{
    return std::find_if(s->returning.begin(), s->returning.end(), [&](Connection *c) { return c->key == key; });
}

void refuse_held(KLOT__Server *s, std::deque<Connection *>::iterator it)
{
    Connection *c = *it;
    s->returning.erase(it);
    log_refusal(s, c->display);
    close_unserved(c);
}

void returning_due(uv_timer_t *timer)
{
    Connection *c = static_cast<Connection *>(timer->data);
    KLOT__Server *s = c->server;
    auto it = std::find(s->returning.begin(), s->returning.end(), c);
    if (it != s->returning.end())
        refuse_held(s, it);
}

/* Takes back the places kept until now; then each peer's held connections
 * beyond its places still on their way back are refused, oldest first. */
void check_returning(uv_timer_t *timer)
{
    KLOT__Server *s = static_cast<KLOT__Server *>(timer->data);
    take_back_places(s);
    std::map<tq58::PeerKey, size_t> held;
    for (Connection *c : s->returning)
        held[c->key]++;
    for (auto &[key, count] : held) {
        const size_t coming = places_coming_back(s, key);
        count = count > coming ? count - coming : 0;
    }
    for (auto it = s->returning.begin(); it != s->returning.end();) {
        size_t &over = held[(*it)->key];
        if (over == 0) {
            ++it;
            continue;
        }
        over--;
        const auto at = it - s->returning.begin();
        refuse_held(s, it);
        it = s->returning.begin() + at;
    }
    if (s->returning.empty())
        uv_timer_stop(timer);
}

/* Holds the connection refused a place for one of its peer's own on its
 * way back; false when it has none on its way back. */
bool hold_for_its_place(KLOT__Server *s, Connection *c)
{
    const size_t coming = places_coming_back(s, c->key);
    if (coming == 0)
        return false;
    size_t held = 0;
    for (Connection *other : s->returning)
        held += other->key == c->key;
    if (held >= coming)
        refuse_held(s, held_for(s, c->key));
    try {
        s->returning.push_back(c);
    } catch (const std::bad_alloc &) {
        return false;
    }
    KLOT__log_writef(s->log, 4, "[server] [%s] waits for its peer's place", c->display);
    uv_timer_start(&c->keepalive, returning_due, first_exchange_left(s, c), 0);
    if (!uv_is_active(reinterpret_cast<uv_handle_t *>(&s->returning_check)))
        uv_timer_start(&s->returning_check, check_returning, k_returning_check_ms, k_returning_check_ms);
    return true;
}

/* A place of the peer came back to the door: its oldest held connection
 * takes it. */
void place_returned(KLOT__Server *s, tq58::PeerKey key)
{
    auto it = held_for(s, key);
    if (s->stopped || it == s->returning.end())
        return;
    Connection *c = *it;
    s->returning.erase(it);
    uv_timer_stop(&c->keepalive);
    if (!place_for(s, c)) {
        log_refusal(s, c->display);
        close_unserved(c);
        return;
    }
    begin_session(s, c);
}

void on_connection(uv_stream_t *listener, int status)
{
    KLOT__Server *s = static_cast<KLOT__Server *>(listener->data);
    if (status != 0) {
        KLOT__log_writef(s->log, 1, "[server] connection failed: %s", uv_strerror(status));
        return;
    }
    if (!take_in_this_turn(s))
        return;
    int connected = static_cast<int>(s->connections.size() + s->returning.size());
    /* (a session let go holds its descriptors until its thread has ended) */
    if (connected + klot::session_tally_running(s->let_go) >= sessions_by_descriptors()) {
        uv_tcp_t *t = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
        if (!t || uv_tcp_init(s->loop, t) != 0) {
            free(t);
            accept_later(s);
            return;
        }
        char who[KC__SOCKADDR_STRING_SIZE] = "unknown";
        if (uv_accept(listener, reinterpret_cast<uv_stream_t *>(t)) == 0) {
            sockaddr_storage ss;
            int len = sizeof ss;
            if (uv_tcp_getpeername(t, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
                KC__sockaddr_to_string(reinterpret_cast<sockaddr *>(&ss), who);
        }
        log_refusal(s, who);
        refuse(reinterpret_cast<uv_handle_t *>(t));
        return;
    }
    Connection *c = static_cast<Connection *>(KC__allocator_alloc0(s->allocator, sizeof(Connection)));
    if (!c) {
        KLOT__log_writef(s->log, 1, "[server] allocation failed");
        accept_later(s);
        return;
    }
    new (c) Connection(s->allocator);
    c->server = s;
    c->id = ++s->next_id;
    uv_timer_init(s->loop, &c->keepalive);
    c->keepalive.data = c;
    c->open_handles = 1;
    int r = uv_tcp_init(s->loop, &c->tcp);
    if (r != 0) {
        KLOT__log_writef(s->log, 1, "[server] uv_tcp_init failed: %s", uv_strerror(r));
        uv_close(reinterpret_cast<uv_handle_t *>(&c->keepalive), connection_handle_closed);
        accept_later(s);
        return;
    }
    c->tcp.data = c;
    c->open_handles = 2;
    c->first_due = uv_now(s->loop) + static_cast<uint64_t>(std::max(1, klot::limits().first_exchange_ms.load()));
    const char *step = nullptr;
    int len = sizeof c->peer;
    if ((r = uv_accept(listener, reinterpret_cast<uv_stream_t *>(&c->tcp))) != 0) {
        step = "uv_accept";
    } else {
        if ((r = uv_tcp_nodelay(&c->tcp, 0)) != 0)
            KLOT__log_writef(s->log, 2, "[server] uv_tcp_nodelay failed: %s", uv_strerror(r));
        if ((r = uv_tcp_getpeername(&c->tcp, reinterpret_cast<sockaddr *>(&c->peer), &len)) != 0)
            step = "uv_tcp_getpeername";
    }
    if (step) {
        KLOT__log_writef(s->log, 1, "[server] %s failed: %s", step, uv_strerror(r));
        close_unserved(c);
        return;
    }
    KC__sockaddr_to_string(reinterpret_cast<sockaddr *>(&c->peer), c->display);
    c->key = tq58::peer_key(c->peer);
    uv_os_fd_t fd;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(&c->tcp), &fd) == 0 && tq58::peer_is_local_script(fd)) {
        static tq58::RefusalLog script_refusals;
        if (const auto n = script_refusals.count())
            KLOT__log_writef(s->log, 2, "[server] refusing %s, a script host of this box (%llu refused since the "
                             "last such line)", c->display, static_cast<unsigned long long>(*n));
        close_unserved(c);
    } else if (take_place(s, c)) {
        begin_session(s, c);
    } else if (!hold_for_its_place(s, c)) {
        log_refusal(s, c->display);
        close_unserved(c);
    }
}

void run_posted(uv_async_t *async)
{
    KLOT__Server *s = static_cast<KLOT__Server *>(async->data);
    for (;;) {
        pthread_mutex_lock(&s->post_mutex);
        if (s->posted.empty()) {
            pthread_mutex_unlock(&s->post_mutex);
            return;
        }
        Work w = s->posted.front();
        s->posted.pop_front();
        pthread_mutex_unlock(&s->post_mutex);
        w.function(s, w.user);
    }
}

int listen_now(KLOT__Server *s)
{
    s->listener = static_cast<uv_tcp_t *>(KC__allocator_alloc0(s->allocator, sizeof(uv_tcp_t)));
    if (!s->listener)
        return KC__STATUS_OUT_OF_MEMORY;
    int r = uv_tcp_init(s->loop, s->listener);
    if (r != 0) {
        KLOT__log_writef(s->log, 1, "[server] uv_tcp_init failed: %s", uv_strerror(r));
        KC__allocator_free(s->allocator, s->listener);
        s->listener = nullptr;
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    s->listener->data = s;
    sockaddr_in any;
    uv_ip4_addr("0.0.0.0", 0, &any);
    const char *step = nullptr;
    if ((r = uv_tcp_bind(s->listener, reinterpret_cast<const sockaddr *>(&any), 0)) != 0)
        step = "uv_tcp_bind";
    else if ((r = uv_listen(reinterpret_cast<uv_stream_t *>(s->listener), 10, on_connection)) != 0)
        step = "uv_listen";
    sockaddr_storage ss;
    int len = sizeof ss;
    if (!step && (r = uv_tcp_getsockname(s->listener, reinterpret_cast<sockaddr *>(&ss), &len)) != 0)
        step = "uv_tcp_getsockname";
    if (step) {
        KLOT__log_writef(s->log, 1, "[server] %s failed: %s", step, uv_strerror(r));
        uv_close(reinterpret_cast<uv_handle_t *>(s->listener), [](uv_handle_t *h) {
            KLOT__Server *srv = static_cast<KLOT__Server *>(h->data);
            KC__allocator_free(srv->allocator, h);
        });
        s->listener = nullptr;
        return KLOT__SERVER_STATUS_NETWORK_ERROR;
    }
    s->port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    KLOT__log_writef(s->log, 3, "[server] listening on port %d", s->port);
    return 0;
}

void close_listener(KLOT__Server *s)
{
    if (!s->listener)
        return;
    /* (a connection it left waiting goes with it) */
    s->waiting = false;
    uv_close(reinterpret_cast<uv_handle_t *>(s->listener), [](uv_handle_t *h) {
        KLOT__Server *srv = static_cast<KLOT__Server *>(h->data);
        KC__allocator_free(srv->allocator, h);
    });
    s->listener = nullptr;
}

} // namespace

namespace klot {

Limits &limits()
{
    static Limits l;
    return l;
}

} // namespace klot

extern "C" {

int KLOT__server_new(const KC__Allocator *allocator, KLOT__Device *device, uv_loop_t *loop,
                     KLOT__Server **out)
{
    *out = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    void *block = KC__allocator_alloc0(allocator, sizeof(KLOT__Server));
    if (!block)
        return KC__STATUS_OUT_OF_MEMORY;
    KLOT__Server *s = new (block) KLOT__Server();
    s->let_go = klot::session_tally_new();
    s->peers = new_peer_table();
    if (!s->let_go || !s->peers) {
        delete s->peers;
        klot::session_tally_delete(s->let_go);
        s->~KLOT__Server();
        KC__allocator_free(allocator, block);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    s->allocator = allocator;
    s->device = device;
    s->log = device ? KLOT__device_get_log(device) : nullptr;
    s->loop = loop;
    pthread_mutex_init(&s->post_mutex, nullptr);
    *out = s;
    return 0;
}

void KLOT__server_delete(KLOT__Server *s)
{
    if (!s)
        return;
    const KC__Allocator *allocator = s->allocator;
    /* Sessions let go end within about a second of their stop (a long C
     * call of a script is bounded); their shutdown may still reach the
     * device's plugins, which go after the server. One still running after
     * five seconds touches neither the device nor its log again. */
    for (int i = 0; i < 500 && klot::session_tally_running(s->let_go) > 0; i++)
        usleep(10000);
    if (klot::session_tally_running(s->let_go) > 0) {
        KLOT__log_writef(s->log, 1, "[server] %d stopped sessions still running",
                         klot::session_tally_running(s->let_go));
        klot::session_tally_abandon(s->let_go);
    }
    klot::session_tally_delete(s->let_go);
    delete s->peers;
    pthread_mutex_destroy(&s->post_mutex);
    s->~KLOT__Server();
    KC__allocator_free(allocator, s);
}

int KLOT__server_start(KLOT__Server *s)
{
    if (s->listening)
        return KLOT__SERVER_START_STATUS_ALREADY_RUNNING;
    if (!s->post_open) {
        if (uv_async_init(s->loop, &s->post_async, run_posted) != 0)
            return KC__STATUS_UNEXPECTED_ERROR;
        s->post_async.data = s;
        uv_timer_init(s->loop, &s->accept_retry);
        s->accept_retry.data = s;
        uv_check_init(s->loop, &s->turn_end);
        s->turn_end.data = s;
        uv_unref(reinterpret_cast<uv_handle_t *>(&s->turn_end));
        uv_idle_init(s->loop, &s->take_next);
        s->take_next.data = s;
        uv_timer_init(s->loop, &s->returning_check);
        s->returning_check.data = s;
        pthread_mutex_lock(&s->post_mutex);
        s->post_open = true;
        pthread_mutex_unlock(&s->post_mutex);
    }
    s->stopped = false;
    int r = listen_now(s);
    if (r != 0)
        return r;
    s->listening = true;
    return 0;
}

int KLOT__server_rebind(KLOT__Server *s)
{
    if (!s->listening)
        return KLOT__SERVER_REBIND_STATUS_NOT_RUNNING;
    close_listener(s);
    s->port = 0;
    return listen_now(s);
}

int KLOT__server_stop(KLOT__Server *s)
{
    if (!s->listening && !s->post_open)
        return KLOT__SERVER_STOP_STATUS_NOT_RUNNING;
    s->stopped = true;
    for (Connection *c : s->returning)
        close_unserved(c);
    s->returning.clear();
    uv_timer_stop(&s->returning_check);
    std::vector<Connection *> all;
    for (const auto &entry : s->connections)
        all.push_back(entry.second);
    for (Connection *c : all)
        destroy_connection(c);
    close_listener(s);
    s->listening = false;
    s->port = 0;
    if (s->connections.empty())
        close_posting(s);
    return 0;
}

} // extern "C"

namespace {

void close_posting(KLOT__Server *s)
{
    pthread_mutex_lock(&s->post_mutex);
    bool was_open = s->post_open;
    s->post_open = false;
    std::deque<Work> left;
    left.swap(s->posted);
    pthread_mutex_unlock(&s->post_mutex);
    /* Work still queued runs now: each finds its connection gone and only
     * releases what it carries. */
    for (const Work &w : left)
        w.function(s, w.user);
    if (was_open) {
        uv_close(reinterpret_cast<uv_handle_t *>(&s->post_async), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&s->accept_retry), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&s->turn_end), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&s->take_next), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&s->returning_check), nullptr);
    }
}

} // namespace

extern "C" {

int KLOT__server_get_bound_port(KLOT__Server *s, int *out_port)
{
    if (!s->listening || !s->listener)
        return KLOT__SERVER_GET_BOUND_PORT_STATUS_NOT_STARTED;
    *out_port = s->port;
    return 0;
}

int KLOT__server_post(KLOT__Server *s, KLOT__ServerWork work, void *user)
{
    pthread_mutex_lock(&s->post_mutex);
    if (!s->post_open) {
        pthread_mutex_unlock(&s->post_mutex);
        return KLOT__SERVER_STOP_STATUS_NOT_RUNNING;
    }
    try {
        s->posted.push_back({work, user});
    } catch (const std::bad_alloc &) {
        pthread_mutex_unlock(&s->post_mutex);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    uv_async_send(&s->post_async);
    pthread_mutex_unlock(&s->post_mutex);
    return 0;
}

} // extern "C"
