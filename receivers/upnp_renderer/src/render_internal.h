/*
 * render_internal.h - the renderer's inside: the device descriptor and the
 * served files, the machinery the three services share (service records,
 * state-variable stores, LastChange collection, action dispatch, SCPD
 * text), the services themselves and the output layer toward the engine.
 *
 * Locks: each service has one mutex over its variable store and its
 * LastChange collector; the device mutex is held while a subscription is
 * accepted. The renderer may call the engine while holding a service mutex,
 * but never a call that can wait on a peer or a server (a Seek's question
 * to the stream's server runs outside it); no engine thread ever waits for
 * a renderer lock (the engine's end of a stream only posts a wake-up, see
 * dlna_render_track_done). The front's thread takes no service mutex.
 */
#ifndef TQ58_RENDER_INTERNAL_H
#define TQ58_RENDER_INTERNAL_H

#include <sys/socket.h>
#include <upnp.h>
#include <ixml.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "box_ports.h"
#include "peer_table.h"
#include "work_mode_ops.h"

/* The engine's two functions the renderer uses beside its record. */
int get_player_status(void);
void mute_callback(int on);

/* ------------------------------------------------------------------ */
/* Constants of the device                                             */

#define RENDER_PORT BOX_PORT_RENDERER_HTTP
#define RENDER_MODEL_NAME "Zuvo TQ58"
#define RENDER_DEVICE_PREFIX "ZuvoRender-1_0"
#define RENDER_MANUFACTURER "Zuvo"
/* Until the maker names a page of its own. */
#define RENDER_PROJECT_URL "http://www.example.com/tq58/renderer"
#define RENDER_ICON_DIR "/usr/project/config/render"
/* SOAP bodies up to this size are read (a SetAVTransportURI carries the
 * track's DIDL-Lite, easily tens of KB); beyond it libupnp answers 413. */
#define RENDER_MAX_CONTENT (256 * 1024)
/* Stored metadata (current and next) is at most this long: it goes out in
 * answers and events, escaped. Control points send DIDL-Lite of 100 KB. */
#define RENDER_MAX_META (128 * 1024)
/* The longest life a subscription is granted (s); none is infinite. */
#define RENDER_MAX_SUBSCRIPTION_S 1800
/* Subscriptions the stack itself keeps per service (those that reach it
 * when the front could not take its listener). */
#define RENDER_STACK_SUBSCRIPTIONS 32

/* ------------------------------------------------------------------ */
/* Thin XML helpers over ixml                                          */

IXML_Document *xmlu_new_doc(void);
void xmlu_free_doc(IXML_Document *doc);
/* The document's text: an XML declaration ended by CR LF, then the tree. */
std::string xmlu_to_string(IXML_Document *doc);
IXML_Document *xmlu_parse(const char *text);
/* Appends an element; a namespace is also written as its xmlns. parent
 * null appends to the document itself. */
IXML_Element *xmlu_add_element(IXML_Document *doc, IXML_Element *parent, const char *name,
                               const char *ns = nullptr);
IXML_Element *xmlu_first_child(IXML_Node *parent, const char *name);
/* A copy of the first child's value; "" when there is none. */
std::string xmlu_text(IXML_Element *el);
void xmlu_set_attr(IXML_Element *el, const char *name, const char *value);
IXML_Element *xmlu_add_text(IXML_Document *doc, IXML_Element *parent, const char *name,
                            const char *text);
IXML_Element *xmlu_add_int(IXML_Document *doc, IXML_Element *parent, const char *name, int v);
IXML_Element *xmlu_add_int64(IXML_Document *doc, IXML_Element *parent, const char *name,
                             long long v);
IXML_Element *xmlu_add_with_attr(IXML_Document *doc, IXML_Element *parent, const char *name,
                                 const char *attr, const char *value);

/* "&" "<" ">" as entities; every other byte copied. */
std::string xml_escape(const char *text);

/* ------------------------------------------------------------------ */
/* Device, description and served files                                */

struct render_icon {
    int width, height, depth;
    const char *url;
    const char *mimetype;
};

struct render_service;

struct render_device_desc {
    int (*setup_hook)(void);
    const char *device_type;
    std::string friendly_name;
    const char *manufacturer;
    const char *manufacturer_url;
    const char *model_description;
    const char *model_name;
    const char *model_number;
    const char *model_url;
    const char *serial_number;
    std::string udn;
    const char *upc;
    const char *presentation_url;
    const char *mime_filter; /* null: no filter */
    const render_icon *const *icons;
    render_service *services[4]; /* null-terminated */
};

struct render_device {
    const render_device_desc *desc = nullptr;
    std::mutex mutex;
    UpnpDevice_Handle handle = -1;
};

extern render_device_desc render_device_desc_g;

render_device_desc *render_desc_setup(const char *friendly_name, const char *device_name,
                                      const char *mime_filter);
std::string render_description_xml(const render_device_desc *desc);
int web_file_add(const char *path, const char *contents, const char *content_type);
int web_file_load(const char *url_path, const char *content_type);
/* The served file of a path (tests): its bytes, or false. */
bool web_file_lookup(const char *path, std::string *contents, std::string *content_type);

/* The virtual-directory callbacks (libupnp's 1.8 signatures). */
int web_get_info(const char *path, UpnpFileInfo *info, const void *cookie);
UpnpWebFileHandle web_open(const char *path, enum UpnpOpenFileMode mode, const void *cookie);
int web_read(UpnpWebFileHandle h, char *buf, size_t n, const void *cookie);
int web_write(UpnpWebFileHandle h, char *buf, size_t n, const void *cookie);
int web_seek(UpnpWebFileHandle h, off_t offset, int origin, const void *cookie);
int web_close(UpnpWebFileHandle h, const void *cookie);

/* ------------------------------------------------------------------ */
/* State variables, LastChange, services                               */

enum render_arg_dir { RENDER_IN = 0, RENDER_OUT = 1 };

struct render_arg {
    const char *name; /* null ends a list */
    int dir;
    int related;
};

struct action_ctx;
typedef int (*render_action_fn)(action_ctx *ctx);

struct render_action {
    const char *name;
    render_action_fn handler;
};

struct render_range {
    long long min, max, step;
};

struct render_var_def {
    int index;
    const char *name;
    const char *def;
    int send_events;
    const char *type;
    const char *const *allowed; /* null-terminated, or null */
    const render_range *range;  /* or null */
};

typedef void (*var_listener_fn)(void *user, int index, const char *name, const char *old_value,
                                const char *new_value);

struct var_store {
    int count = 0;
    std::vector<render_var_def> defs;
    std::vector<std::string> values;
    std::vector<std::pair<var_listener_fn, void *>> listeners; /* newest first */
};

var_store *var_store_new(int count, const render_var_def *defs);
/* The current text (valid until the next change), or null. */
const char *var_store_get(var_store *store, int index, const char **name = nullptr);
/* 1 when the value changed, 0 when equal; null counts as "". */
int var_store_set(var_store *store, int index, const char *text);
void var_store_listen(var_store *store, var_listener_fn cb, void *user);
void var_store_free(var_store *store);

struct event_xml {
    std::string ns;
    IXML_Document *doc = nullptr;
    IXML_Element *instance = nullptr;
};

event_xml *event_xml_new(const char *ns);
void event_xml_add(event_xml *x, const char *name, const char *value);
/* The text of the document built so far, which is dropped; false (and out
 * untouched) when nothing was added. */
bool event_xml_take(event_xml *x, std::string *out);
void event_xml_free(event_xml *x);

struct change_batch {
    var_store *store = nullptr;
    int lastchange = -1;
    std::vector<bool> skip;
    render_device *device = nullptr; /* null: changes are collected, not sent */
    std::string service_id;
    int open = 0;
    event_xml *xml = nullptr;
};

change_batch *change_batch_new(var_store *store, const char *ns, render_device *device,
                               const char *service_id);
void change_batch_skip(change_batch *b, int index);
void change_batch_begin(change_batch *b);
void change_batch_end(change_batch *b);
void change_batch_free(change_batch *b);

struct render_service {
    std::mutex mutex;
    const char *service_id;
    const char *service_type;
    const char *scpd_url;
    const char *control_url;
    const char *event_url;
    const char *lastchange_ns; /* or null */
    const render_action *actions;
    const render_arg *const *args;
    int action_count;
    const render_var_def *var_defs;
    int var_count;
    var_store *store;
    change_batch *batch;
};

/* Creates the store on first use. Callers hold svc->mutex or run before
 * the device starts. */
var_store *service_store(render_service *svc);

struct action_ctx {
    UpnpActionRequest *request;
    int status; /* 0, or -1 once failed */
    render_service *service;
    render_device *device;
};

/* The argument's text ("" for an empty one); null after a failure. */
const char *action_arg(action_ctx *ctx, const char *name, std::string *value);
/* The same for an argument that may be missing: null without a failure. */
const char *action_arg_opt(action_ctx *ctx, const char *name, std::string *value);
int action_reply(action_ctx *ctx, const char *name, const char *text);
/* Under the service mutex. */
int action_reply_var(action_ctx *ctx, int index, const char *name);
void action_fail(action_ctx *ctx, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

std::string render_scpd_xml(render_service *svc);
int render_event_handler(Upnp_EventType type, const void *event, void *cookie);

/* The three services' accessors. */
render_service *avt_service(void);
render_service *rcs_service(void);
render_service *cm_service(void);

/* Holds a service's mutex with a LastChange batch open. */
class ServiceBatch {
public:
    explicit ServiceBatch(render_service *svc);
    ~ServiceBatch();
    ServiceBatch(const ServiceBatch &) = delete;
    ServiceBatch &operator=(const ServiceBatch &) = delete;

private:
    render_service *svc_;
    std::unique_lock<std::mutex> lock_;
};

/* ------------------------------------------------------------------ */
/* AVTransport                                                         */

enum avt_var {
    AVT_TRANSPORT_STATUS = 0,
    AVT_NEXT_URI,
    AVT_NEXT_URI_META,
    AVT_CURRENT_TRACK_META,
    AVT_REL_COUNTER,
    AVT_ARG_INSTANCE_ID,
    AVT_ARG_SEEK_TARGET,
    AVT_PLAYBACK_MEDIUM,
    AVT_REL_TIME,
    AVT_POSSIBLE_RECORD_MEDIA,
    AVT_PLAY_MODE,
    AVT_PLAY_SPEED,
    AVT_POSSIBLE_PLAYBACK_MEDIA,
    AVT_ABS_TIME,
    AVT_CURRENT_TRACK,
    AVT_CURRENT_TRACK_URI,
    AVT_TRANSPORT_ACTIONS,
    AVT_NUMBER_OF_TRACKS,
    AVT_URI,
    AVT_ABS_COUNTER,
    AVT_RECORD_QUALITY,
    AVT_MEDIA_DURATION,
    AVT_ARG_SEEK_MODE,
    AVT_URI_META,
    AVT_RECORD_MEDIUM,
    AVT_RECORD_WRITE_STATUS,
    AVT_LAST_CHANGE,
    AVT_TRACK_DURATION,
    AVT_TRANSPORT_STATE,
    AVT_POSSIBLE_RECORD_QUALITY,
    AVT_VAR_COUNT
};

enum avt_state {
    AVT_STOPPED = 0,
    AVT_PLAYING,
    AVT_TRANSITIONING,
    AVT_PAUSED_PLAYBACK,
    AVT_PAUSED_RECORDING,
    AVT_RECORDING,
    AVT_NO_MEDIA_PRESENT
};

struct track_meta {
    char *title;
    char *artist;
    char *album;
    char *genre;
    char *creator;
};

int avt_init(render_device *device);
/* Stops the output and the position thread and releases the store. */
void avt_shutdown(void);
/* Stops the position thread only (the renderer's own end). */
void avt_stop_thread(void);
void avt_transition(int event);
void avt_meta_changed(const track_meta *meta);
/* The current transport state (tests). */
int avt_state_now(void);
/* True while the position thread runs (tests). */
bool avt_thread_running(void);
/* Waits of the position thread that failed and were rested (the process
 * at its descriptor limit). */
unsigned long avt_rested_waits(void);

/* 1 when a transport URI may be handed to the engine: http:// with a host
 * and no "https:" anywhere. */
int avt_uri_acceptable(const char *uri);
/* Seek target "H+:MM:SS[.fraction]" to whole seconds (saturating); -1
 * when the text does not read so. */
long long avt_parse_seek_target(const char *target);
/* "H:MM:SS" of milliseconds. */
std::string avt_hms(int64_t ms);

std::string didl_update_meta(const track_meta *meta, const char *text);
std::string didl_replace_element(std::string text, const char *start, const char *end,
                                 const char *content, int *changes);
int didl_parse_meta(track_meta *meta, const char *text);
void track_meta_clear(track_meta *meta);

/* ------------------------------------------------------------------ */
/* RenderingControl                                                    */

enum rcs_var {
    RCS_GREEN_GAIN = 0,
    RCS_BLUE_BLACK,
    RCS_VERTICAL_KEYSTONE,
    RCS_GREEN_BLACK,
    RCS_VOLUME,
    RCS_LOUDNESS,
    RCS_ARG_INSTANCE_ID,
    RCS_RED_GAIN,
    RCS_COLOR_TEMPERATURE,
    RCS_SHARPNESS,
    RCS_ARG_PRESET_NAME,
    RCS_RED_BLACK,
    RCS_BLUE_GAIN,
    RCS_MUTE,
    RCS_LAST_CHANGE,
    RCS_ARG_CHANNEL,
    RCS_HORIZONTAL_KEYSTONE,
    RCS_VOLUME_DB,
    RCS_PRESET_NAME_LIST,
    RCS_CONTRAST,
    RCS_BRIGHTNESS,
    RCS_VAR_COUNT
};

int rcs_init(render_device *device);
/* Volume and VolumeDB from the engine's record (also done by rcs_init). */
void rcs_load_volume(void);
/* Volume step to VolumeDB (1/256 dB) and back. */
float rcs_step_to_db(long long step);
int rcs_db_to_step(float db);
float rcs_volume_from_db(float db);

/* ------------------------------------------------------------------ */
/* ConnectionManager and the output layer                              */

enum cm_var {
    CM_ARG_CONNECTION_MANAGER = 0,
    CM_SINK_PROTOCOL_INFO,
    CM_ARG_CONNECTION_STATUS,
    CM_ARG_AVTRANSPORT_ID,
    CM_ARG_DIRECTION,
    CM_ARG_RCS_ID,
    CM_ARG_PROTOCOL_INFO,
    CM_ARG_CONNECTION_ID,
    CM_SOURCE_PROTOCOL_INFO,
    CM_CURRENT_CONNECTION_IDS,
    CM_VAR_COUNT
};

/* The types the output module registers at its start. */
extern const char *const render_supported_types[];
extern const size_t render_supported_count;

void mime_add_supported(const char *type);
void sink_info_build(const char *filter);
/* The supported types in order (tests; empty once SinkProtocolInfo is made). */
std::vector<std::string> mime_supported(void);

typedef void (*output_transition_cb)(int event);
typedef void (*output_meta_cb)(const track_meta *meta);

struct render_output_module {
    const char *shortname;
    const char *description;
    int (*add_options)(void *context);
    int (*init)(dlna_render_ops *ops);
    void (*set_uri)(const char *uri, output_meta_cb cb);
    void (*set_next_uri)(const char *uri);
    int (*play)(output_transition_cb cb);
    int (*stop)(void);
    int (*pause)(void);
    int (*seek)(int64_t seconds);
    int (*get_position)(int64_t *duration, int64_t *position);
    int (*get_volume)(float *v);
    int (*set_volume)(float v);
    int (*get_mute)(int *m);
    int (*set_mute)(int m);
};

int render_out_init(dlna_render_ops *ops);
int render_out_add_options(void *context);
void render_out_set_uri(const char *uri, output_meta_cb cb);
void render_out_set_next_uri(const char *uri);
int render_out_play(output_transition_cb cb);
int render_out_stop(void);
int render_out_pause(void);
int render_out_seek(int64_t seconds);
int render_out_get_position(int64_t *duration, int64_t *position);
int render_out_get_volume(float *v);
int render_out_set_volume(float v);
int render_out_get_mute(int *m);
int render_out_set_mute(int m);
/* Hands the current URI to the engine again (after Stop or the end of the
 * stream) without dropping the stored next URI. */
void render_out_reload_uri(const char *uri);
/* Takes the stored next URI out of the record (the caller frees it with
 * free()); null when there is none. Under the AVTransport mutex. */
char *render_out_take_next_uri(void);
/* The stored transition and metadata callbacks, and track_meta. */
output_transition_cb render_out_transition_cb(void);
output_meta_cb render_out_meta_cb(void);
track_meta *render_out_track_meta(void);
dlna_render_ops *render_out_ops(void);

/* Ends of streams the engine reported and the position thread has not
 * applied yet: the number taken (0 when none). */
int render_ends_take(void);
/* The descriptor the wait of the position thread polls. */
int render_ends_fd(void);
/* The front of the HTTP port (after UpnpInit2; stopped after UpnpFinish):
 * it holds each connection until its whole request is in, then hands it to
 * the stack. start: 0, or -1 when the stack keeps accepting by itself. */
int render_front_start(void);
void render_front_stop(void);
struct render_front_stats {
    size_t working = 0; /* relays the stack works on now */
    size_t relays = 0;  /* relays now, those passing answers on included */
    size_t waiting = 0; /* connections waiting for their requests */
    unsigned long displaced = 0; /* relays and connections that gave way to another address's */
    unsigned long rested = 0;    /* waits and accepts that failed for want of descriptors or memory */
    size_t answer_peak = 0;      /* the most answer bytes relays held at once */
};
render_front_stats render_front_state(void);
/* How the front reads the bytes of a request that have come so far: only
 * a request the stack reads exactly as the front does is ever whole. */
enum class FrontFrame {
    partial,  /* sound so far, more to come */
    whole,    /* a whole request, *end bytes long */
    bad,      /* a request the stack could read otherwise: 400 */
    too_large /* a body beyond RENDER_MAX_CONTENT: 413 */
};
/* Where the reading of one connection's bytes has got to: the same record
 * is passed again as more bytes come, so each byte is looked at once. */
struct FrontScan {
    size_t seen = 0;     /* bytes of the head looked at */
    size_t body = 0;     /* where the body begins; 0 while the head is not in */
    bool chunked = false;
    size_t length = 0;   /* the Content-Length */
    size_t next = 0;     /* the next chunk's size line */
    size_t total = 0;    /* chunk data so far */
};
FrontFrame render_front_frame(const std::string &buf, FrontScan &scan, size_t *end);

/* What a request is, told from its head before its body is in: one of the
 * device's own kinds ("GET /description.xml", "POST <control URL>#<action>"
 * for each action its services implement, "GET" or "HEAD" of each file it
 * serves), or k_front_other_kind for everything else, and the body that
 * kind can carry. */
struct FrontShape {
    std::string kind;
    size_t body_max = 0;  /* bytes of its body */
    size_t nodes_max = 0; /* XML nodes of its body (render_front_nodes) */
    bool soap = false;    /* it names a SOAP action: a fault answers it */
};
extern const char *const k_front_other_kind;
/* The body of a request that carries no metadata, at most: a SOAP
 * envelope, its action and a few short arguments (a GetTransportInfo is
 * 300 bytes). */
constexpr size_t k_front_small_body = 8 * 1024;
FrontShape render_front_shape(const std::string &head);
/* The bytes the other end of a TCP connection of this process (fd's peer
 * is in this process or on this host) has not read yet, the end of the
 * stream counted as one; -1 when that cannot be told. The front asks it
 * to see when the stack has taken a request. */
long render_peer_unread(int fd);
/* The nodes the stack's XML parser makes of a body (elements, attributes,
 * comments, processing instructions, CDATA sections, and runs of text
 * that are not only white space), counting no further than just past
 * `most`; -1 for markup the renderer never takes (a document type) or
 * left open. */
long render_front_nodes(const char *body, size_t len, size_t most);

/* What requests have cost the stack lately (time from the stack taking a
 * request to its last byte), by peer and kind: a peer's slow requests
 * make its own requests of that kind heavy, not everyone's, and another
 * peer's cheap requests vouch for no one but that peer. A peer that has
 * none of a kind noted is judged by the kind in general: the middle of
 * the recent averages of the peers that have it on record, each peer
 * counted once, when at least k_general_peers have; never by another
 * peer's worst or best alone. At most `max_peers` peers are kept; beyond,
 * the one that has asked least lately goes (its decayed requests, all
 * kinds together; the stalest among equals), so a peer that keeps working
 * outlasts addresses seen once. Not thread-safe: the front holds its
 * lock. */
class FrontCosts {
public:
    using Clock = std::chrono::steady_clock;
    struct Cost {
        double ms = 0, requests = 0; /* decayed sums */
        Clock::time_point at;        /* when last noted */
    };
    /* What a request is known to cost: `ms` negative when nothing is known;
     * `own` when it is the peer's own average, else the kind's in general. */
    struct Judged {
        double ms = -1;
        bool own = false;
    };
    static constexpr size_t k_general_peers = 3;
    FrontCosts(size_t max_peers, double half_life_ms) : max_peers_(max_peers), half_life_ms_(half_life_ms) {}
    void note(const tq58::PeerKey &peer, const std::string &kind, double ms, Clock::time_point now);
    /* `now_of_kind`, when given: other peers' requests of the kind that
     * have been at the stack that long now (none has ended to tell), each
     * that peer's figure for the kind in general where above its record. */
    Judged cost(const tq58::PeerKey &peer, const std::string &kind, Clock::time_point now,
                const std::map<tq58::PeerKey, double> *now_of_kind = nullptr) const;
    size_t peers() const;

private:
    struct Peer {
        std::map<std::string, Cost> kinds;
        Clock::time_point at;
    };
    void decay(Cost &c, Clock::time_point now) const;
    double weight(const Peer &p, Clock::time_point now) const;
    size_t max_peers_;
    double half_life_ms_;
    std::map<tq58::PeerKey, Peer> peers_;
};

/* Pieces the front, the eventing and discovery share (render_net.cc). */
/* The process's sockets of a type and family bound to `port` (only
 * listening ones when asked), in descriptor order. */
std::vector<int> render_stack_sockets(int type, int family, unsigned short port, bool listening);
/* A close-on-exec socket bound to the family's loopback address on a port
 * the kernel gives (listening when it is a stream socket), its address
 * stored; -1 on failure. It is one of the stack's inner sockets: only the
 * renderer's own sockets (render_inner_peer_socket) reach it, never a
 * process of another user on the box. */
int render_loopback_socket(int family, int type, struct sockaddr_storage *addr, socklen_t *len);
/* A close-on-exec socket (type may carry SOCK_NONBLOCK) that may reach the
 * inner sockets; -1 on failure. */
int render_inner_peer_socket(int family, int type);
/* The process's datagram sockets bound to a loopback address, in
 * descriptor order. */
std::vector<int> render_loopback_datagram_sockets(void);
/* Walls a socket of the stack's as an inner one (only the renderer's own
 * sockets reach it), or takes the wall away again: false when it cannot be
 * done. */
bool render_wall_inner(int fd, int type);
void render_unwall_inner(int fd);
/* Moves the socket under descriptor fd to a new close-on-exec descriptor
 * (returned) and puts `replacement` under fd, closing its own number; -1
 * when it cannot be done (nothing changed, replacement still open). */
int render_take_socket_number(int fd, int replacement);
/* A header's value, trimmed, in a message of CR LF lines (the first line
 * is the request or status line); false when it has none. */
bool render_header(const std::string &text, const char *name, std::string *value);
/* Memory after a burst: work on a large buffer (an answer, a request, an
 * event body) notes its size, from any thread; the front's thread then
 * settles, which gives the memory the allocator kept back to the system
 * once nothing large was noted for a second. settle: the milliseconds
 * until it should be called again, or -1 when nothing is owed. */
void render_memory_note(size_t bytes);
int render_memory_settle(void);
/* The SERVER text of the stack's own answers, for those the renderer
 * gives in its place. */
std::string render_server_text(void);
/* Now, as an HTTP date. */
std::string render_http_date(void);
/* An address of one of the box's interfaces (true also when they cannot
 * be read). */
bool render_own_address(const struct sockaddr_storage &a);

/* The renderer's own eventing (see render_events.cc): subscriptions that
 * come through the front and the sender of their events. */
int render_events_start(void);
void render_events_stop(void);
/* Answers and closes fd when the whole request it carries (its head at the
 * start of `request`) is a SUBSCRIBE or UNSUBSCRIBE (true); false leaves fd
 * alone. */
bool render_events_take(int fd, const std::string &request);
/* Queues the property (its value escaped once) for every subscriber of the
 * service of that serviceId. */
void render_events_publish(const char *service_id, const char *name, const std::string &value);
/* True when events may go to `callback` for a subscriber connected from
 * `peer`: the same address, which is not the box's own, loopback, a group,
 * a broadcast or unspecified. Both IPv4 as such, never mapped. */
bool render_callback_allowed(const struct sockaddr_storage &callback, const struct sockaddr_storage &peer);
/* The properties a new subscriber of the service is sent first (values
 * escaped once). */
void render_subscription_values(render_service *svc, std::vector<std::string> *names,
                                std::vector<std::string> *values);
/* The same without waiting: false (nothing read) while the service's
 * mutex is held elsewhere. With the service mutex not held by the caller;
 * the service's changes are published only while it holds the mutex, so
 * the values read take in every change published before. */
bool render_subscription_values_now(render_service *svc, std::vector<std::string> *names,
                                    std::vector<std::string> *values);
struct render_events_stats {
    size_t subscriptions = 0; /* now */
    size_t body_bytes = 0;    /* event bodies held now */
    unsigned long accepted = 0, renewed = 0, refused = 0, expired = 0;
    unsigned long delivered = 0, failed = 0, dropped = 0;
    unsigned long displaced = 0; /* subscriptions that gave way to another address's */
    unsigned long postponed = 0; /* NOTIFYs put off for want of a socket */
};
render_events_stats render_events_state(void);

/* The renderer's answers to searches (see render_discovery.cc): after
 * UpnpInit2, with the device's facts and the announcements' max-age; 0,
 * or -1 when the stack keeps answering by itself. Stopped after
 * UpnpFinish. */
int render_discovery_start(const render_device_desc *desc, int max_age);
void render_discovery_stop(void);
struct render_discovery_stats {
    size_t sockets = 0;        /* discovery sockets taken from the stack */
    size_t waiting = 0;        /* searches whose answers wait now */
    unsigned long answered = 0; /* answer datagrams sent */
    unsigned long dropped = 0;  /* searches beyond the bounds, or given way */
    unsigned long merged = 0;   /* repeats of a search whose answer waits */
    size_t unread = 0;          /* datagrams read and not yet taken, now */
    unsigned long shed = 0;     /* datagrams read and set aside: beyond an address's part of the unread, or given way */
    unsigned long limited = 0;  /* answer datagrams beyond the rate to an address */
    unsigned long rested = 0;   /* waits, and answering sockets asked for, that failed for want of room */
};
render_discovery_stats render_discovery_state(void);

/* A failed open the engine reported for the URI handed over last, the
 * same way: 1 when there was one (taken), and the descriptor polled beside
 * the ends. */
int render_fails_take(void);
int render_fails_fd(void);

#endif
