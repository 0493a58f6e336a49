/*
 * klot_client.cc - the LL client on its owner's loop. Each connection
 * attempt has a record of its own holding the TCP handle, the connect
 * request and the keep-alive timer; the record outlives the client until
 * its handles have closed, and forgets the client when it is let go.
 */
#include "klot_client.h"

#include <string.h>

#include <string>

#include "kc_list.h"
#include "kc_netstatus.h"
#include "klot_ll.h"
#include "klot_server.h"
#include "klot_status.h"

namespace {

// Runs one LL connection at a time for a client, from connect through framed traffic to
// disconnect. KLOT__client_connect makes a Link, on_connect starts reading and the keep-alive
// timer, and on_read feeds bytes to the frame reader, which hands whole frames to on_frame.
// Requests go out through send_request and wait in the pending list until handle_reply matches
// their id. Failures after connecting end in close_connection, which lets the Link go and tells
// the callbacks. Everything shares the client's state and link without a lock, so calls belong on
// the loop's thread.
struct Link;

// A request waiting for replies. It stays listed until a reply with the final flag arrives or the
// connection ends, so one request may get several replies.
struct Pending {
    uint32_t id;
    KLOT__ClientRequestCallback callback;
    void *user;
};

} // namespace

struct KLOT__Client {
    const KC__Allocator *allocator;
    KLOT__Log *log;
    uv_loop_t *loop;
    int state;
    // The current attempt or connection, null when there is none. Loop callbacks compare their own
    // Link with this field to ignore events from an earlier connection.
    Link *link;
    char peer[KC__SOCKADDR_STRING_SIZE];
    KC__List pending; /* Pending* */
    // The id last given to a request; it is not reset between connections.
    uint32_t last_id;
    uint32_t timeout_ms;
    // Loop time of the last received bytes, in milliseconds; keepalive_tick measures silence from
    // here.
    uint64_t last_rx_ms;
    klot::FrameReader *reader;
    KLOT__ClientConnectedCallback connected;
    void *connected_user;
    KLOT__ClientMessageCallback message;
    void *message_user;
    KLOT__ClientDisconnectedCallback disconnected;
    void *disconnected_user;
};

namespace {

// Holds the memory libuv works on for one connection. It must not be freed while a handle is open
// or closing, which is why its life is separate from the client's.
struct Link {
    KLOT__Client *client; /* null once let go */
    const KC__Allocator *allocator;
    uv_tcp_t tcp;
    uv_connect_t connect;
    uv_timer_t timer;
    bool timer_made;
    // Handles initialised and not yet fully closed: 1 after uv_tcp_init, 2 once the timer is made.
    // The close callback that brings it to 0 frees the record.
    int open_handles;
};

// One write in flight. The request must be the first member, because write_done casts the
// uv_write_t pointer back to this type.
struct WriteReq {
    uv_write_t req;
    Link *link;
    uint8_t *frame;
};

// Shared by both handles, since libuv closes them separately and either may finish last. Cancelled
// connects and writes are reported before the TCP handle's close callback, so those callbacks
// still find the record.
void link_handle_closed(uv_handle_t *handle)
{
    Link *l = static_cast<Link *>(handle->data);
    if (--l->open_handles == 0)
        KC__allocator_free(l->allocator, l);
}

// Detaches the client first, so late callbacks see null, then closes whatever is not closing yet.
// The uv_is_closing checks matter because KLOT__client_disconnect may already have closed the TCP
// handle, and closing a handle twice is an error in libuv. The memory goes later, in
// link_handle_closed.
void release_link(Link *l)
{
    l->client = nullptr;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&l->tcp)))
        uv_close(reinterpret_cast<uv_handle_t *>(&l->tcp), link_handle_closed);
    if (l->timer_made && !uv_is_closing(reinterpret_cast<uv_handle_t *>(&l->timer)))
        uv_close(reinterpret_cast<uv_handle_t *>(&l->timer), link_handle_closed);
}

/* Ends a connected client: pending requests hear flags 2, then the
 * disconnected callback. */
void close_connection(KLOT__Client *c)
{
    // Makes repeated calls harmless: the first one changes the state, so the callbacks below run
    // once per connection.
    if (c->state != KLOT__CLIENT_CONNECTED)
        return;
    if (c->link) {
        release_link(c->link);
        c->link = nullptr;
    }
    c->reader->reset();
    // Set before any callback runs, so that a callback sees a disconnected client and a request
    // made from it is refused.
    c->state = KLOT__CLIENT_DISCONNECTED;
    // Each entry is taken off the list before its callback, so the callback never meets its own
    // entry there.
    while (Pending *p = static_cast<Pending *>(KC__list_shift(&c->pending))) {
        if (p->callback)
            p->callback(c, KLOT__CLIENT_REPLY_DISCONNECTED, nullptr, p->user);
        KC__allocator_free(c->allocator, p);
    }
    if (c->disconnected)
        c->disconnected(c, c->disconnected_user);
}

// Frees the frame and the request whatever the status. A write cancelled by release_link finds a
// null client and stops there, so it cannot close a newer connection.
void write_done(uv_write_t *req, int status)
{
    WriteReq *w = reinterpret_cast<WriteReq *>(req);
    Link *l = w->link;
    KC__allocator_free(l->allocator, w->frame);
    KC__allocator_free(l->allocator, w);
    KLOT__Client *c = l->client;
    if (status != 0 && c && c->link == l) {
        KLOT__log_writef(c->log, 2, "[client] failed to write to %s: %s. Closing connection.",
                         c->peer, uv_strerror(status));
        close_connection(c);
    }
}

// Copies the body into a frame with the 8-byte header and queues it; a body of 6 bytes gives a
// 14-byte write, an empty one 8 bytes. The client must have a link. Running out of memory closes
// the connection, so after a call the caller must check the state before relying on the link.
int write_frame(KLOT__Client *c, uint32_t type, const void *body, size_t length)
{
    Link *l = c->link;
    WriteReq *w = static_cast<WriteReq *>(KC__allocator_alloc0(c->allocator, sizeof(WriteReq)));
    uint8_t *frame = w ? klot::ll_frame(c->allocator, type, body, length) : nullptr;
    if (!frame) {
        KC__allocator_free(c->allocator, w);
        KLOT__log_writef(c->log, 2,
                         "[client] failed to write to %s: allocation failed. Closing connection.",
                         c->peer);
        close_connection(c);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    w->link = l;
    w->frame = frame;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(frame), static_cast<unsigned>(length + 8));
    int r = uv_write(&w->req, reinterpret_cast<uv_stream_t *>(&l->tcp), &buf, 1, write_done);
    // When uv_write refuses the request, write_done will not run, so the frame and the request are
    // freed here. The connection is left open.
    if (r != 0) {
        KLOT__log_writef(c->log, 1, "error writing message: %s", uv_strerror(r));
        KC__allocator_free(c->allocator, frame);
        KC__allocator_free(c->allocator, w);
        return KLOT__CLIENT_STATUS_NETWORK_ERROR;
    }
    return 0;
}

// The body is a 4-byte big-endian id, one byte of flags and JSON text without a terminator. For 00
// 00 00 07, a flags byte and {}, the length is 7, the id 7 and the text 2 bytes long. Bodies under
// 5 bytes and unknown ids are dropped.
void handle_reply(KLOT__Client *c, const uint8_t *body, uint32_t length)
{
    if (length < 5)
        return;
    uint32_t id = klot::get_be32(body);
    KC__ListNode *node = c->pending.head;
    for (; node; node = node->next)
        if (static_cast<Pending *>(node->data)->id == id)
            break;
    if (!node)
        return;
    Pending *p = static_cast<Pending *>(node->data);
    uint32_t flags = body[4];
    const char *text = reinterpret_cast<const char *>(body + 5);
    size_t text_len = length - 5;
    KLOT__log_writef(c->log, 4, "[client] GOT [%d] %.*s", static_cast<int>(id),
                     static_cast<int>(text_len), text);
    json_error_t error;
    json_t *value = json_loadb(text, text_len, 0, &error);
    // Copied out because the entry may be freed just below, while the callback is still to be
    // called.
    KLOT__ClientRequestCallback callback = p->callback;
    void *user = p->user;
    // The entry leaves the list before the callback, which may disconnect; otherwise
    // close_connection would report the same request again. A reply that is not final keeps its
    // entry for the next one.
    if (flags & KLOT__CLIENT_REPLY_FINAL) {
        KC__list_remove(&c->pending, node);
        KC__allocator_free(c->allocator, p);
    }
    // The callback receives the parsed value without a release here, so the reference passes to
    // it; with no callback it is dropped at once. Text that does not parse, including empty text,
    // reaches the callback as null without the parsed flag.
    if (value) {
        if (callback)
            callback(c, flags | KLOT__CLIENT_REPLY_PARSED, value, user);
        else
            json_decref(value);
    } else {
        KLOT__log_writef(c->log, 1, "[client] JSON Parse Error: %s at %d:%d", error.text, error.line,
                         error.column);
        KLOT__log_writef(c->log, 1, "[client] In %.*s", static_cast<int>(text_len), text);
        if (callback)
            callback(c, flags, nullptr, user);
    }
}

// Sorts frames by type: below 0x80000000 they go to the message callback, above it only JSON
// replies are acted on. A keep-alive needs no work, since on_read has already noted the time. The
// link is remembered first so the result can tell whether the same connection is still in place.
bool on_frame(void *user, uint32_t type, uint8_t **body, uint32_t length)
{
    KLOT__Client *c = static_cast<KLOT__Client *>(user);
    Link *l = c->link;
    if (type < 0x80000000u) {
        if (c->message)
            c->message(c, type, *body, length, c->message_user);
    } else if (type == KLOT__LL_JSON_RESPONSE) {
        handle_reply(c, *body, length);
    } else if (type == KLOT__LL_KEEPALIVE) {
    } else {
        KLOT__log_writef(c->log, 4, "[client] got unknown ll message type %x", type);
    }
    /* A callback may have disconnected or even reconnected the client. */
    return c->link == l && c->state == KLOT__CLIENT_CONNECTED;
}

// Caps a read buffer at 64 KiB. If the allocation fails the length is 0, which libuv reports to
// on_read as UV_ENOBUFS, and the connection closes as on a read error.
void alloc_read(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    Link *l = static_cast<Link *>(handle->data);
    size_t size = suggested < 65536 ? suggested : 65536;
    buf->base = static_cast<char *>(KC__allocator_alloc(l->allocator, size));
    buf->len = buf->base ? size : 0;
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    Link *l = static_cast<Link *>(stream->data);
    KLOT__Client *c = l->client;
    // Passes only for the client's current connection. The buffer is freed at the end either way,
    // through the Link's allocator, because the client may be detached by then.
    if (c && c->link == l) {
        if (nread == UV_EOF) {
            KLOT__log_writef(c->log, 4, "[client] read: eof");
            close_connection(c);
        } else if (nread < 0) {
            KLOT__log_writef(c->log, 4, "[client] read error: %s", uv_strerror(static_cast<int>(nread)));
            close_connection(c);
        } else if (nread > 0) {
            // Any received bytes count as a sign of life, even part of a frame.
            c->last_rx_ms = uv_now(c->loop);
            auto r = c->reader->feed(reinterpret_cast<const uint8_t *>(buf->base),
                                     static_cast<size_t>(nread), on_frame, c);
            if (r == klot::FrameReader::Result::too_long) {
                KLOT__log_writef(c->log, 1,
                                 "[client] message length (%d) exceeds max length (%d). killing client %s",
                                 static_cast<int>(c->reader->refused_length()),
                                 static_cast<int>(KLOT__LL_MAX_BODY), c->peer);
                close_connection(c);
            } else if (r == klot::FrameReader::Result::no_memory) {
                KLOT__log_writef(c->log, 1, "[client] allocation failed. killing self %s", c->peer);
                close_connection(c);
            }
        }
    }
    KC__allocator_free(l->allocator, buf->base);
}

void keepalive_tick(uv_timer_t *timer)
{
    Link *l = static_cast<Link *>(timer->data);
    KLOT__Client *c = l->client;
    if (!c || c->link != l)
        return;
    uint64_t now = uv_now(c->loop);
    // Strictly greater: with a last receipt at 0 and ticks every 2000 ms, the tick at 10000 still
    // sends a keep-alive and the one at 12000 closes the connection.
    if (now - c->last_rx_ms > c->timeout_ms) {
        KLOT__log_writef(c->log, 2, "[client] client timed out after %dms (timeout=%d)",
                         static_cast<int>(now - c->last_rx_ms), static_cast<int>(c->timeout_ms));
        close_connection(c);
        return;
    }
    write_frame(c, KLOT__LL_KEEPALIVE, nullptr, 0);
}

// Settles a connect attempt. A null client means it was deleted meanwhile, and its callback has
// already heard of the cancel.
void on_connect(uv_connect_t *req, int status)
{
    Link *l = static_cast<Link *>(req->data);
    KLOT__Client *c = l->client;
    if (!c)
        return;
    KLOT__ClientConnectedCallback cb = c->connected;
    void *user = c->connected_user;
    // Cleared before the callback is called, since the callback may start a new connect that
    // stores its own here.
    c->connected = nullptr;
    c->connected_user = nullptr;
    if (status == UV_ECANCELED) {
        KLOT__log_writef(c->log, 3, "[client] connection canceled");
        // Released, unlinked and marked disconnected before the callback, so the callback may
        // connect again at once. After KLOT__client_disconnect the TCP handle is already closing
        // and release_link only detaches the client.
        release_link(l);
        c->link = nullptr;
        c->state = KLOT__CLIENT_DISCONNECTED;
        if (cb)
            cb(c, KLOT__CLIENT_STATUS_CANCELED, status, user);
        return;
    }
    if (status != 0) {
        KLOT__log_writef(c->log, 3, "[client] connection failed: %s", uv_strerror(status));
        release_link(l);
        c->link = nullptr;
        c->state = KLOT__CLIENT_DISCONNECTED;
        if (cb)
            cb(c, KLOT__CLIENT_STATUS_NETWORK_ERROR, status, user);
        return;
    }
    KLOT__log_writef(c->log, 3, "[client] connected to %s", c->peer);
    c->reader->reset();
    int r = uv_read_start(reinterpret_cast<uv_stream_t *>(&l->tcp), alloc_read, on_read);
    if (r != 0) {
        KLOT__log_writef(c->log, 1, "[server] client failed: %s", uv_strerror(r));
        release_link(l);
        c->link = nullptr;
        c->state = KLOT__CLIENT_DISCONNECTED;
        if (cb)
            cb(c, KLOT__CLIENT_STATUS_NETWORK_ERROR, r, user);
        return;
    }
    if ((r = uv_timer_init(c->loop, &l->timer)) != 0) {
        KLOT__log_writef(c->log, 1, "[client] uv_timer_init failed: %s", uv_strerror(r));
        if (cb)
            cb(c, KC__STATUS_UNEXPECTED_ERROR, r, user);
    } else {
        l->timer.data = l;
        l->timer_made = true;
        // Counts the timer, so the record waits for both handles to close.
        l->open_handles++;
    }
    // Must precede the first write_frame, because close_connection does nothing in any other
    // state.
    c->state = KLOT__CLIENT_CONNECTED;
    c->timeout_ms = 10000;
    c->last_rx_ms = uv_now(c->loop);
    if (l->timer_made)
        uv_timer_start(&l->timer, keepalive_tick, 2000, 2000);
    uint8_t body[8];
    // Tells the peer the same two numbers this end uses, in milliseconds: the timer period of 2000
    // and the timeout of 10000.
    klot::put_be32(body, 2000);
    klot::put_be32(body + 4, 10000);
    write_frame(c, KLOT__LL_BEGIN_KEEPALIVE, body, sizeof body);
    // The write above may have run out of memory and closed the connection; success is then not
    // reported.
    if (cb && c->state == KLOT__CLIENT_CONNECTED)
        cb(c, 0, 0, user);
}

} // namespace

extern "C" {

// The allocator, log and loop are kept as pointers and not owned. The allocator must outlive the
// client too, as a Link still closing frees itself through it.
int KLOT__client_new(const KC__Allocator *allocator, KLOT__Log *log, uv_loop_t *loop,
                     KLOT__Client **out)
{
    *out = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    auto *c = static_cast<KLOT__Client *>(KC__allocator_alloc0(allocator, sizeof(KLOT__Client)));
    if (!c)
        return KC__STATUS_OUT_OF_MEMORY;
    c->reader = new (std::nothrow) klot::FrameReader(allocator);
    if (!c->reader) {
        KC__allocator_free(allocator, c);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    c->allocator = allocator;
    c->log = log;
    c->loop = loop;
    c->timeout_ms = 10000;
    KC__list_init(&c->pending, allocator);
    *out = c;
    return 0;
}

// Reports the end to the owner while the client is still intact: pending requests and the
// disconnected callback when connected, the connect callback with a cancel when connecting. Only
// then is the memory freed; the Link may live on until the loop has closed its handles.
void KLOT__client_delete(KLOT__Client *c)
{
    if (!c)
        return;
    if (c->state == KLOT__CLIENT_CONNECTED) {
        close_connection(c);
    } else if (c->state == KLOT__CLIENT_CONNECTING && c->link) {
        /* The connect callback will find the record let go. */
        KLOT__ClientConnectedCallback cb = c->connected;
        void *user = c->connected_user;
        release_link(c->link);
        c->link = nullptr;
        if (cb)
            cb(c, KLOT__CLIENT_STATUS_CANCELED, UV_ECANCELED, user);
    }
    while (Pending *p = static_cast<Pending *>(KC__list_shift(&c->pending)))
        KC__allocator_free(c->allocator, p);
    delete c->reader;
    KC__allocator_free(c->allocator, c);
}

// The callback reports the outcome only when this returns 0; on an error return it is not called.
// One attempt or connection is allowed at a time.
int KLOT__client_connect(KLOT__Client *c, const struct sockaddr *address,
                         KLOT__ClientConnectedCallback callback, void *user)
{
    if (c->state != KLOT__CLIENT_DISCONNECTED)
        return KLOT__CLIENT_STATUS_INVALID_STATE;
    Link *l = static_cast<Link *>(KC__allocator_alloc0(c->allocator, sizeof(Link)));
    if (!l)
        return KC__STATUS_OUT_OF_MEMORY;
    l->allocator = c->allocator;
    l->client = c;
    int r = uv_tcp_init(c->loop, &l->tcp);
    if (r != 0) {
        KLOT__log_writef(c->log, 1, "[client] uv_tcp_init failed: %s", uv_strerror(r));
        // Freed directly because no handle was set up; after a successful uv_tcp_init the record
        // may only go through release_link.
        KC__allocator_free(c->allocator, l);
        return KC__STATUS_UNEXPECTED_ERROR;
    }
    l->tcp.data = l;
    l->open_handles = 1;
    l->connect.data = l;
    KC__sockaddr_to_string(address, c->peer);
    KLOT__log_writef(c->log, 3, "[client] Connecting to %s", c->peer);
    c->state = KLOT__CLIENT_CONNECTING;
    c->connected = callback;
    c->connected_user = user;
    c->link = l;
    r = uv_tcp_connect(&l->connect, &l->tcp, address, on_connect);
    if (r != 0) {
        KLOT__log_writef(c->log, 1, "[client] uv_tcp_connect failed: %s", uv_strerror(r));
        release_link(l);
        c->link = nullptr;
        c->state = KLOT__CLIENT_DISCONNECTED;
        c->connected = nullptr;
        return KLOT__CLIENT_STATUS_NETWORK_ERROR;
    }
    return 0;
}

// Builds the body as a big-endian id followed by compact JSON. The request object is only read, so
// the caller keeps its reference. Without a callback, or with forget, nothing is listed and the id
// asks for no reply.
static int send_request(KLOT__Client *c, json_t *request, KLOT__ClientRequestCallback callback,
                        void *user, bool forget)
{
    if (c->state != KLOT__CLIENT_CONNECTED)
        return KLOT__CLIENT_STATUS_INVALID_STATE;
    char *text = json_dumps(request, JSON_COMPACT);
    if (!text)
        return KC__STATUS_OUT_OF_MEMORY;
    uint32_t id = KLOT__LL_NO_REPLY;
    if (!forget && callback) {
        Pending *p = static_cast<Pending *>(KC__allocator_alloc0(c->allocator, sizeof(Pending)));
        if (!p) {
            free(text);
            return KC__STATUS_OUT_OF_MEMORY;
        }
        // Ids run from 1 to 0xFFFFFFFE and then start over at 1: after 0xFFFFFFFD comes
        // 0xFFFFFFFE, then 1. This keeps clear of 0xFFFFFFFF, which means no reply.
        id = c->last_id >= 0xFFFFFFFEu ? 1 : c->last_id + 1;
        c->last_id = id;
        p->id = id;
        p->callback = callback;
        p->user = user;
        // Listed before the write, so that a connection lost during it also reports this request.
        if (!KC__list_push(&c->pending, p)) {
            KC__allocator_free(c->allocator, p);
            free(text);
            return KC__STATUS_OUT_OF_MEMORY;
        }
    }
    size_t len = strlen(text);
    KLOT__log_writef(c->log, 4, "[client] SENT [%d] %.*s", static_cast<int>(id), static_cast<int>(len),
                     text);
    std::string body(4 + len, '\0');
    klot::put_be32(reinterpret_cast<uint8_t *>(body.data()), id);
    memcpy(body.data() + 4, text, len);
    free(text);
    int r = write_frame(c, KLOT__LL_JSON_REQUEST, body.data(), body.size());
    // Only lack of memory is passed on; by then close_connection has run and a listed request has
    // already heard of the disconnect.
    return r == KC__STATUS_OUT_OF_MEMORY ? r : 0;
}

int KLOT__client_request(KLOT__Client *c, json_t *request, KLOT__ClientRequestCallback callback,
                         void *user)
{
    return send_request(c, request, callback, user, false);
}

int KLOT__client_request_forget(KLOT__Client *c, json_t *request)
{
    return send_request(c, request, nullptr, nullptr, true);
}

// When connected, the callbacks run before this returns. When connecting, it returns first and the
// state stays connecting until the loop runs on_connect, so the link is left in place for it.
int KLOT__client_disconnect(KLOT__Client *c)
{
    if (c->state == KLOT__CLIENT_DISCONNECTED)
        return KLOT__CLIENT_STATUS_INVALID_STATE;
    if (c->state == KLOT__CLIENT_CONNECTING) {
        /* Closing the handle cancels the connect: its callback reports 6002. */
        uv_close(reinterpret_cast<uv_handle_t *>(&c->link->tcp), link_handle_closed);
        return 0;
    }
    close_connection(c);
    return 0;
}

int KLOT__client_get_state(KLOT__Client *c)
{
    return c->state;
}

void KLOT__client_set_message_callback(KLOT__Client *c, KLOT__ClientMessageCallback cb, void *user)
{
    c->message = cb;
    c->message_user = user;
}

void KLOT__client_set_disconnected_callback(KLOT__Client *c, KLOT__ClientDisconnectedCallback cb,
                                            void *user)
{
    c->disconnected = cb;
    c->disconnected_user = user;
}

} // extern "C"
