/*
 * render_avt.cc - the AVTransport service: the transport URI and the next
 * one, play, pause, stop and seek through the output layer, the transport
 * state with its variables, and the thread "thread_update_track_time" that
 * polls the engine's position every 100 ms and applies the ends of streams
 * the engine reports (hand-over to the stored next URI, or STOPPED).
 *
 * Every change of variables happens under the service mutex with a
 * LastChange batch open, so one action, one poll or one end of a stream
 * makes at most one LastChange value.
 *
 * Nothing sounds unless the transport is PLAYING: the engine holds a URI
 * set while stopped or paused until Play, a URI set while PLAYING stops the
 * transport (and the old stream) and waits for Play the same way, and Stop
 * ends whatever the engine has in flight. An open the engine reports failed ends in STOPPED with
 * TransportStatus "ERROR_OCCURRED", which the next transport action sets
 * back to "OK".
 *
 * The engine's stop joins its decoder thread, having first ended the read
 * that thread may wait in on a stalled server; even so it never runs under
 * the service mutex, only under the engine gate (below), so that every
 * other action, the position updates and a new subscription's first values
 * go on meanwhile.
 */
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "render_internal.h"

namespace {

const char *const k_status_values[] = {"OK", "ERROR_OCCURRED", " vendor-defined ", nullptr};
const char *const k_storage_media[] = {
    "UNKNOWN", "DV", "MINI-DV", "VHS", "W-VHS", "S-VHS", "D-VHS", "VHSC", "VIDEO8", "HI8",
    "CD-ROM", "CD-DA", "CD-R", "CD-RW", "VIDEO-CD", "SACD", "MD-AUDIO", "MD-PICTURE",
    "DVD-ROM", "DVD-VIDEO", "DVD-R", "DVD+RW", "DVD-RW", "DVD-RAM", "DVD-AUDIO", "DAT", "LD",
    "HDD", "MICRO-MV", "NETWORK", "NONE", "NOT_IMPLEMENTED", " vendor-defined ", nullptr};
const char *const k_play_modes[] = {"NORMAL", "REPEAT_ALL", "INTRO", nullptr};
const char *const k_play_speeds[] = {"1", " vendor-defined ", nullptr};
const char *const k_quality_modes[] = {"0:EP", "1:LP", "2:SP", "0:BASIC", "1:MEDIUM", "2:HIGH",
                                       "NOT_IMPLEMENTED", " vendor-defined ", nullptr};
const char *const k_seek_modes[] = {"ABS_TIME", "REL_TIME", "ABS_COUNT", "REL_COUNT",
                                    "TRACK_NR", "CHANNEL_FREQ", "TAPE-INDEX", "FRAME", nullptr};
const char *const k_write_status[] = {"WRITABLE", "PROTECTED", "NOT_WRITABLE", "UNKNOWN",
                                      "NOT_IMPLEMENTED", nullptr};
const char *const k_states[] = {"STOPPED", "PLAYING", "TRANSITIONING", "PAUSED_PLAYBACK",
                                "PAUSED_RECORDING", "RECORDING", "NO_MEDIA_PRESENT", nullptr};
const render_range k_track_range = {0, 4294967295LL, 1};
const render_range k_tracks_range = {0, 4294967295LL, 0};

#define AVT_NS "urn:schemas-upnp-org:metadata-1-0/AVT/"
#define AVT_EMPTY_EVENT "<Event xmlns=\"" AVT_NS "\"/>"

const render_var_def k_vars[AVT_VAR_COUNT] = {
    {AVT_TRANSPORT_STATUS, "TransportStatus", "OK", 0, "string", k_status_values, nullptr},
    {AVT_NEXT_URI, "NextAVTransportURI", "", 0, "string", nullptr, nullptr},
    {AVT_NEXT_URI_META, "NextAVTransportURIMetaData", "", 0, "string", nullptr, nullptr},
    {AVT_CURRENT_TRACK_META, "CurrentTrackMetaData", "", 0, "string", nullptr, nullptr},
    {AVT_REL_COUNTER, "RelativeCounterPosition", "0", 0, "i4", nullptr, nullptr},
    {AVT_ARG_INSTANCE_ID, "A_ARG_TYPE_InstanceID", "0", 0, "ui4", nullptr, nullptr},
    {AVT_ARG_SEEK_TARGET, "A_ARG_TYPE_SeekTarget", "", 0, "string", nullptr, nullptr},
    {AVT_PLAYBACK_MEDIUM, "PlaybackStorageMedium", "UNKNOWN", 0, "string", k_storage_media, nullptr},
    {AVT_REL_TIME, "RelativeTimePosition", "0:00:00", 0, "string", nullptr, nullptr},
    {AVT_POSSIBLE_RECORD_MEDIA, "PossibleRecordStorageMedia", "NOT_IMPLEMENTED", 0, "string", nullptr, nullptr},
    {AVT_PLAY_MODE, "CurrentPlayMode", "NORMAL", 0, "string", k_play_modes, nullptr},
    {AVT_PLAY_SPEED, "TransportPlaySpeed", "1", 0, "string", k_play_speeds, nullptr},
    {AVT_POSSIBLE_PLAYBACK_MEDIA, "PossiblePlaybackStorageMedia", "NETWORK,UNKNOWN", 0, "string", nullptr, nullptr},
    {AVT_ABS_TIME, "AbsoluteTimePosition", "0:00:00", 0, "string", nullptr, nullptr},
    {AVT_CURRENT_TRACK, "CurrentTrack", "0", 0, "ui4", nullptr, &k_track_range},
    {AVT_CURRENT_TRACK_URI, "CurrentTrackURI", "", 0, "string", nullptr, nullptr},
    {AVT_TRANSPORT_ACTIONS, "CurrentTransportActions", "PLAY", 0, "string", nullptr, nullptr},
    {AVT_NUMBER_OF_TRACKS, "NumberOfTracks", "0", 0, "ui4", nullptr, &k_tracks_range},
    {AVT_URI, "AVTransportURI", "", 0, "string", nullptr, nullptr},
    {AVT_ABS_COUNTER, "AbsoluteCounterPosition", "0", 0, "i4", nullptr, nullptr},
    {AVT_RECORD_QUALITY, "CurrentRecordQualityMode", "NOT_IMPLEMENTED", 0, "string", k_quality_modes, nullptr},
    {AVT_MEDIA_DURATION, "CurrentMediaDuration", "", 0, "string", nullptr, nullptr},
    {AVT_ARG_SEEK_MODE, "A_ARG_TYPE_SeekMode", "TRACK_NR", 0, "string", k_seek_modes, nullptr},
    {AVT_URI_META, "AVTransportURIMetaData", "", 0, "string", nullptr, nullptr},
    {AVT_RECORD_MEDIUM, "RecordStorageMedium", "NOT_IMPLEMENTED", 0, "string", k_storage_media, nullptr},
    {AVT_RECORD_WRITE_STATUS, "RecordMediumWriteStatus", "NOT_IMPLEMENTED", 0, "string", k_write_status, nullptr},
    {AVT_LAST_CHANGE, "LastChange", AVT_EMPTY_EVENT, 1, "string", nullptr, nullptr},
    {AVT_TRACK_DURATION, "CurrentTrackDuration", "0:00:00", 0, "string", nullptr, nullptr},
    {AVT_TRANSPORT_STATE, "TransportState", "STOPPED", 0, "string", k_states, nullptr},
    {AVT_POSSIBLE_RECORD_QUALITY, "PossibleRecordQualityModes", "NOT_IMPLEMENTED", 0, "string", nullptr, nullptr},
};

int h_get_transport_actions(action_ctx *);
int h_get_device_caps(action_ctx *);
int h_get_media_info(action_ctx *);
int h_get_position_info(action_ctx *);
int h_get_transport_info(action_ctx *);
int h_get_transport_settings(action_ctx *);
int h_pause(action_ctx *);
int h_play(action_ctx *);
int h_seek(action_ctx *);
int h_set_uri(action_ctx *);
int h_stop(action_ctx *);
int h_set_next_uri(action_ctx *);
int play_locked(action_ctx *);

const render_action k_actions[] = {
    {"GetCurrentTransportActions", h_get_transport_actions},
    {"GetDeviceCapabilities", h_get_device_caps},
    {"GetMediaInfo", h_get_media_info},
    {"GetPositionInfo", h_get_position_info},
    {"GetTransportInfo", h_get_transport_info},
    {"GetTransportSettings", h_get_transport_settings},
    {"Pause", h_pause},
    {"Play", h_play},
    {"Seek", h_seek},
    {"SetAVTransportURI", h_set_uri},
    {"Stop", h_stop},
    {"SetNextAVTransportURI", h_set_next_uri},
};

#define IID {"InstanceID", RENDER_IN, AVT_ARG_INSTANCE_ID}
#define END {nullptr, 0, 0}
const render_arg a_actions[] = {IID, {"Actions", RENDER_OUT, AVT_TRANSPORT_ACTIONS}, END};
const render_arg a_caps[] = {IID, {"PlayMedia", RENDER_OUT, AVT_POSSIBLE_PLAYBACK_MEDIA},
                             {"RecMedia", RENDER_OUT, AVT_POSSIBLE_RECORD_MEDIA},
                             {"RecQualityModes", RENDER_OUT, AVT_POSSIBLE_RECORD_QUALITY}, END};
const render_arg a_media[] = {IID,
                              {"NrTracks", RENDER_OUT, AVT_NUMBER_OF_TRACKS},
                              {"MediaDuration", RENDER_OUT, AVT_MEDIA_DURATION},
                              {"CurrentURI", RENDER_OUT, AVT_URI},
                              {"CurrentURIMetaData", RENDER_OUT, AVT_URI_META},
                              {"NextURI", RENDER_OUT, AVT_NEXT_URI},
                              {"NextURIMetaData", RENDER_OUT, AVT_NEXT_URI_META},
                              {"PlayMedium", RENDER_OUT, AVT_PLAYBACK_MEDIUM},
                              {"RecordMedium", RENDER_OUT, AVT_RECORD_MEDIUM},
                              {"WriteStatus", RENDER_OUT, AVT_RECORD_WRITE_STATUS},
                              END};
const render_arg a_position[] = {IID,
                                 {"Track", RENDER_OUT, AVT_CURRENT_TRACK},
                                 {"TrackDuration", RENDER_OUT, AVT_TRACK_DURATION},
                                 {"TrackMetaData", RENDER_OUT, AVT_CURRENT_TRACK_META},
                                 {"TrackURI", RENDER_OUT, AVT_CURRENT_TRACK_URI},
                                 {"RelTime", RENDER_OUT, AVT_REL_TIME},
                                 {"AbsTime", RENDER_OUT, AVT_ABS_TIME},
                                 {"RelCount", RENDER_OUT, AVT_REL_COUNTER},
                                 {"AbsCount", RENDER_OUT, AVT_ABS_COUNTER},
                                 END};
const render_arg a_transport_info[] = {IID,
                                       {"CurrentTransportState", RENDER_OUT, AVT_TRANSPORT_STATE},
                                       {"CurrentTransportStatus", RENDER_OUT, AVT_TRANSPORT_STATUS},
                                       {"CurrentSpeed", RENDER_OUT, AVT_PLAY_SPEED},
                                       END};
const render_arg a_settings[] = {IID, {"PlayMode", RENDER_OUT, AVT_PLAY_MODE},
                                 {"RecQualityMode", RENDER_OUT, AVT_RECORD_QUALITY}, END};
const render_arg a_instance[] = {IID, END};
const render_arg a_play[] = {IID, {"Speed", RENDER_IN, AVT_PLAY_SPEED}, END};
const render_arg a_seek[] = {IID, {"Unit", RENDER_IN, AVT_ARG_SEEK_MODE},
                             {"Target", RENDER_IN, AVT_ARG_SEEK_TARGET}, END};
const render_arg a_set_uri[] = {IID, {"CurrentURI", RENDER_IN, AVT_URI},
                                {"CurrentURIMetaData", RENDER_IN, AVT_URI_META}, END};
const render_arg a_set_next[] = {IID, {"NextURI", RENDER_IN, AVT_NEXT_URI},
                                 {"NextURIMetaData", RENDER_IN, AVT_NEXT_URI_META}, END};
#undef IID
#undef END

const render_arg *const k_args[] = {a_actions, a_caps, a_media, a_position, a_transport_info,
                                    a_settings, a_instance, a_play, a_seek, a_set_uri,
                                    a_instance, a_set_next};

render_service g_avt{
    {},
    "urn:upnp-org:serviceId:AVTransport",
    "urn:schemas-upnp-org:service:AVTransport:1",
    "/upnp/rendertransportSCPD.xml",
    "/upnp/control/rendertransport1",
    "/upnp/event/rendertransport1",
    AVT_NS,
    k_actions,
    k_args,
    static_cast<int>(sizeof k_actions / sizeof k_actions[0]),
    k_vars,
    AVT_VAR_COUNT,
    nullptr,
    nullptr,
};

/* Under g_avt.mutex. */
int g_state = AVT_STOPPED;
/* Whether the engine holds a stream of AVTransportURI (it has none after
 * Stop or the end of the stream); under g_avt.mutex. */
bool g_engine_has_stream = false;

/* The engine gate: held by whatever hands the engine a stream or ends
 * one (the URI setters, Play, Pause, Stop, a Seek's first step, the
 * position thread applying ends and failures, the shutdown), taken before
 * the mutex. It keeps the order the mutex alone kept when the engine's
 * stop ran under it: a second Stop, a Play or a new URI arriving while a
 * stop still joins waits for it here, and the mutex stays free. */
std::mutex g_engine_gate;
/* Set under the mutex by what applied a stop the engine has yet to be
 * told of; the gate's holder tells it once it has let the mutex go. */
bool g_stop_owed = false;

std::mutex g_thread_lock;
pthread_t g_thread;
bool g_thread_joinable = false;
std::atomic<int> g_thread_stop{0};
/* Waits of the position thread that could not be made. */
std::atomic<unsigned long> g_rested_waits{0};

std::atomic<unsigned> g_item_id{0};

/* Seeks in the engine at once, and how many may be: the stack serves
 * every action and request from a pool of about a dozen workers. */
constexpr int k_max_seeks_waiting = 2;
std::atomic<int> g_seeks_waiting{0};

var_store *store()
{
    return service_store(&g_avt);
}

const char *get(int index)
{
    const char *v = var_store_get(store(), index);
    return v ? v : "";
}

void set(int index, const char *text)
{
    var_store_set(store(), index, text);
}

/* Under the mutex. */
void enter_state(int state)
{
    g_state = state;
    if (!var_store_set(store(), AVT_TRANSPORT_STATE, k_states[state]))
        return;
    switch (state) {
    case AVT_STOPPED: set(AVT_TRANSPORT_ACTIONS, *get(AVT_URI) ? "PLAY,SEEK" : "PLAY"); break;
    case AVT_PLAYING: set(AVT_TRANSPORT_ACTIONS, "PAUSE,STOP,SEEK"); break;
    case AVT_PAUSED_PLAYBACK: set(AVT_TRANSPORT_ACTIONS, "PLAY,STOP,SEEK"); break;
    default: break;
    }
}

void transition_locked(int event)
{
    if (event == 1) {
        std::string uri = get(AVT_NEXT_URI);
        std::string meta = get(AVT_NEXT_URI_META);
        const char *track = uri.empty() ? "0" : "1";
        set(AVT_URI, uri.c_str());
        set(AVT_URI_META, meta.c_str());
        set(AVT_NUMBER_OF_TRACKS, track);
        set(AVT_CURRENT_TRACK, track);
        set(AVT_CURRENT_TRACK_URI, uri.c_str());
        set(AVT_CURRENT_TRACK_META, meta.c_str());
        set(AVT_NEXT_URI, "");
        set(AVT_NEXT_URI_META, "");
    } else if (event == 0) {
        set(AVT_URI, "");
        set(AVT_URI_META, "");
        set(AVT_CURRENT_TRACK_URI, "");
        set(AVT_CURRENT_TRACK_META, "");
        set(AVT_NUMBER_OF_TRACKS, "0");
        set(AVT_CURRENT_TRACK, "0");
        enter_state(AVT_STOPPED);
    }
}

void meta_changed_locked(const track_meta *meta)
{
    if (!meta || !meta->title || !*meta->title)
        return;
    std::string text = didl_update_meta(meta, get(AVT_URI_META));
    set(AVT_URI_META, text.c_str());
    set(AVT_CURRENT_TRACK_META, text.c_str());
}

/* The metadata callback a URI is handed to the output with: none for
 * metadata of something other than an audio item. */
output_meta_cb meta_cb_for(const std::string &meta)
{
    if (!meta.empty() && meta.find("object.item.audioItem") == std::string::npos)
        return nullptr;
    return avt_meta_changed;
}

/* With the gate held and the mutex not: tells the engine of a stop
 * applied under the mutex. */
void stop_engine_if_owed()
{
    bool owed;
    {
        std::lock_guard<std::mutex> lock(g_avt.mutex);
        owed = g_stop_owed;
        g_stop_owed = false;
    }
    if (owed)
        render_out_stop();
}

/* Applies a failed open the engine reported for the URI it holds now;
 * under the gate and the mutex. True when there was one. */
bool apply_open_failures()
{
    if (render_fails_take() == 0)
        return false;
    std::fprintf(stderr, "transport error: the stream of %.200s could not be opened\n", get(AVT_URI));
    set(AVT_TRANSPORT_STATUS, "ERROR_OCCURRED");
    // The engine is told too (once the mutex is let go): a URI set while
    // STOPPED must wait for Play.
    g_stop_owed = true;
    enter_state(AVT_STOPPED);
    g_engine_has_stream = false;
    return true;
}

/* Under the gate and the mutex: the error status goes back to OK with a transport
 * action. A failure of the URI held now that the position thread has not
 * applied yet is applied first, so that the action meets the transport as
 * that failure left it. */
void clear_error()
{
    apply_open_failures();
    set(AVT_TRANSPORT_STATUS, "OK");
}

/* Applies the ends of streams the engine reported; under the gate and the
 * mutex. */
void apply_stream_ends()
{
    if (render_ends_take() == 0 || g_state != AVT_PLAYING)
        return;
    char *next = render_out_take_next_uri();
    if (next && *next) {
        std::string meta = get(AVT_NEXT_URI_META);
        render_out_set_uri(next, meta_cb_for(meta));
        transition_locked(1);
        meta_changed_locked(render_out_meta_cb() ? render_out_track_meta() : nullptr);
        enter_state(AVT_PLAYING);
        g_engine_has_stream = true;
    } else {
        // The stream has ended; the engine is told (once the mutex is let
        // go) so that a URI set while STOPPED waits for Play.
        g_stop_owed = true;
        enter_state(AVT_STOPPED);
        g_engine_has_stream = false;
    }
    std::free(next);
}

void *thread_update_track_time(void *)
{
    prctl(PR_SET_NAME, "thread_update_track_time", 0, 0, 0);
    // Whether the last round held the gate: while an action holds it, ends
    // and failures wait for the next round and are not polled for, which
    // would only spin.
    bool applied = true;
    while (true) {
        struct pollfd pfd[2] = {{render_ends_fd(), POLLIN, 0}, {render_fails_fd(), POLLIN, 0}};
        // A wait that cannot be made (the process at its descriptor limit)
        // still paces the loop.
        if (poll(pfd, applied ? 2 : 0, 100) < 0 && errno != EINTR) {
            g_rested_waits++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::unique_lock<std::mutex> gate(g_engine_gate, std::try_to_lock);
        applied = gate.owns_lock();
        {
            ServiceBatch batch(&g_avt);
            if (applied) {
                apply_open_failures();
                apply_stream_ends();
            }
            int64_t duration = 0, position = 0;
            if (render_out_get_position(&duration, &position) == 0) {
                set(AVT_TRACK_DURATION, avt_hms(duration).c_str());
                std::string pos = avt_hms(position);
                set(AVT_REL_TIME, pos.c_str());
                set(AVT_ABS_TIME, pos.c_str());
            }
        }
        if (applied)
            stop_engine_if_owed();
        if (applied)
            gate.unlock();
        if (g_thread_stop.load())
            break;
    }
    return nullptr;
}

bool instance_ok(action_ctx *ctx)
{
    std::string v;
    if (action_arg(ctx, "InstanceID", &v))
        return true;
    action_fail(ctx, 402, "Missing InstanceID");
    return false;
}

/* Each output argument from its related variable, in list order. */
int reply_from_vars(action_ctx *ctx, const render_arg *args)
{
    if (!instance_ok(ctx))
        return -1;
    for (const render_arg *a = args; a->name; a++)
        if (a->dir == RENDER_OUT && action_reply_var(ctx, a->related, a->name) != 0)
            return -1;
    return 0;
}

int h_get_transport_actions(action_ctx *ctx) { return reply_from_vars(ctx, a_actions); }
int h_get_device_caps(action_ctx *ctx) { return reply_from_vars(ctx, a_caps); }
int h_get_media_info(action_ctx *ctx) { return reply_from_vars(ctx, a_media); }
int h_get_position_info(action_ctx *ctx) { return reply_from_vars(ctx, a_position); }
int h_get_transport_info(action_ctx *ctx) { return reply_from_vars(ctx, a_transport_info); }
int h_get_transport_settings(action_ctx *ctx) { return reply_from_vars(ctx, a_settings); }

/* False, the action failed, for metadata longer than is stored. */
bool meta_fits(action_ctx *ctx, const char *name)
{
    std::string meta;
    if (!action_arg_opt(ctx, name, &meta) || meta.size() <= RENDER_MAX_META)
        return true;
    action_fail(ctx, 605, "String Argument Too Long");
    return false;
}

int h_set_uri(action_ctx *ctx)
{
    if (!instance_ok(ctx))
        return -1;
    std::string uri, meta;
    if (!action_arg(ctx, "CurrentURI", &uri) || !meta_fits(ctx, "CurrentURIMetaData"))
        return -1;
    action_arg_opt(ctx, "CurrentURIMetaData", &meta);
    if (!uri.empty() && !avt_uri_acceptable(uri.c_str())) {
        action_fail(ctx, 716, "Resource not found");
        return -1;
    }
    std::lock_guard<std::mutex> gate(g_engine_gate);
    // A new URI while PLAYING stops the transport: the old stream ends
    // here, outside the mutex (the state cannot change while the gate is
    // held), and the new one waits for Play (a STOPPED transport is
    // silent). Stopped or paused, the engine holds the new URI until Play
    // as well.
    if (avt_state_now() == AVT_PLAYING)
        render_out_stop();
    ServiceBatch batch(&g_avt);
    set(AVT_URI, uri.c_str());
    set(AVT_URI_META, meta.c_str());
    set(AVT_NUMBER_OF_TRACKS, uri.empty() ? "0" : "1");
    // The output drops the stored next URI with the new one.
    set(AVT_NEXT_URI, "");
    set(AVT_NEXT_URI_META, "");
    if (g_state == AVT_PLAYING)
        enter_state(AVT_STOPPED);
    render_ends_take();
    // Before the hand-over, which voids what failed of the old URI: a
    // failure of the new one, however fast, is applied by the position
    // thread.
    set(AVT_TRANSPORT_STATUS, "OK");
    render_out_set_uri(uri.c_str(), meta_cb_for(meta));
    g_engine_has_stream = !uri.empty();
    return 0;
}

int h_set_next_uri(action_ctx *ctx)
{
    if (!instance_ok(ctx))
        return -1;
    std::string uri, meta;
    if (!action_arg(ctx, "NextURI", &uri) || !meta_fits(ctx, "NextURIMetaData"))
        return -1;
    if (!uri.empty() && !avt_uri_acceptable(uri.c_str())) {
        action_fail(ctx, 716, "Resource not found");
        return -1;
    }
    std::lock_guard<std::mutex> gate(g_engine_gate);
    bool have_meta;
    {
        ServiceBatch batch(&g_avt);
        clear_error();
        render_out_set_next_uri(uri.c_str());
        set(AVT_NEXT_URI, uri.c_str());
        have_meta = action_arg(ctx, "NextURIMetaData", &meta);
        if (have_meta)
            set(AVT_NEXT_URI_META, meta.c_str());
    }
    stop_engine_if_owed();
    return have_meta ? 0 : -1;
}

/* Under the mutex. */
void refresh_track()
{
    std::string uri = get(AVT_URI);
    std::string meta = get(AVT_URI_META);
    set(AVT_CURRENT_TRACK, uri.empty() ? "0" : "1");
    set(AVT_CURRENT_TRACK_URI, uri.c_str());
    set(AVT_CURRENT_TRACK_META, meta.c_str());
}

int h_play(action_ctx *ctx)
{
    if (!instance_ok(ctx))
        return -1;
    std::lock_guard<std::mutex> gate(g_engine_gate);
    const int rc = play_locked(ctx);
    stop_engine_if_owed();
    return rc;
}

/* Play under the gate and the mutex. */
int play_locked(action_ctx *ctx)
{
    ServiceBatch batch(&g_avt);
    // The URI held now could not be opened: nothing would play.
    if (apply_open_failures()) {
        action_fail(ctx, 704, "Playing failed");
        return -1;
    }
    clear_error();
    switch (g_state) {
    case AVT_PLAYING:
        set(AVT_TRANSPORT_STATE, k_states[AVT_PLAYING]);
        refresh_track();
        return 0;
    case AVT_STOPPED: {
        set(AVT_REL_TIME, "0:00:00");
        set(AVT_ABS_TIME, "0:00:00");
        // After Stop or the end of the stream the engine holds nothing of
        // the URI any more: hand it over again.
        std::string uri = get(AVT_URI);
        render_ends_take();
        if (!g_engine_has_stream && !uri.empty()) {
            render_out_reload_uri(uri.c_str());
            g_engine_has_stream = true;
        }
        break;
    }
    case AVT_PAUSED_PLAYBACK:
        break;
    default:
        action_fail(ctx, 701, "Transition to PLAY not allowed; allowed=%s", get(AVT_TRANSPORT_ACTIONS));
        return -1;
    }
    // A URI handed over again above may have failed at once.
    if (render_out_play(avt_transition) != 0 || apply_open_failures()) {
        action_fail(ctx, 704, "Playing failed");
        return -1;
    }
    enter_state(AVT_PLAYING);
    refresh_track();
    return 0;
}

int h_pause(action_ctx *ctx)
{
    if (!instance_ok(ctx))
        return -1;
    std::lock_guard<std::mutex> gate(g_engine_gate);
    int rc = 0;
    {
        ServiceBatch batch(&g_avt);
        clear_error();
        switch (g_state) {
        case AVT_PLAYING:
            if (render_out_pause() != 0) {
                action_fail(ctx, 704, "Pause failed");
                rc = -1;
                break;
            }
            enter_state(AVT_PAUSED_PLAYBACK);
            break;
        case AVT_PAUSED_PLAYBACK:
            break;
        default:
            action_fail(ctx, 701, "Transition to PAUSE not allowed; allowed=%s", get(AVT_TRANSPORT_ACTIONS));
            rc = -1;
            break;
        }
    }
    stop_engine_if_owed();
    return rc;
}

int h_stop(action_ctx *ctx)
{
    if (!instance_ok(ctx))
        return -1;
    std::lock_guard<std::mutex> gate(g_engine_gate);
    bool stopped;
    {
        ServiceBatch batch(&g_avt);
        clear_error();
        stopped = g_state == AVT_STOPPED;
    }
    // A failure applied just now has stopped the transport already.
    stop_engine_if_owed();
    if (stopped)
        return 0;
    // The engine joins its decoder and play threads here, without the
    // mutex: the decoder may wait on a stalled server for seconds. The
    // play thread's end-of-stream call only posts a wake-up, taken below
    // so that the position thread does not apply it.
    render_out_stop();
    ServiceBatch batch(&g_avt);
    render_ends_take();
    g_engine_has_stream = false;
    enter_state(AVT_STOPPED);
    return 0;
}

int h_seek(action_ctx *ctx)
{
    if (!instance_ok(ctx))
        return -1;
    std::string unit, target;
    if (!action_arg(ctx, "Unit", &unit))
        return -1;
    if (unit == "TRACK_NR")
        return 0; // one track: nothing to move to
    if (unit != "REL_TIME" && unit != "ABS_TIME") {
        action_fail(ctx, 710, "Seek mode not supported");
        return -1;
    }
    if (!action_arg(ctx, "Target", &target))
        return -1;
    long long seconds = avt_parse_seek_target(target.c_str());
    if (seconds < 0) {
        action_fail(ctx, 711, "Illegal seek target");
        return -1;
    }
    int state_before;
    std::string uri_before;
    {
        std::lock_guard<std::mutex> gate(g_engine_gate);
        {
            ServiceBatch batch(&g_avt);
            clear_error();
            state_before = g_state;
            uri_before = get(AVT_URI);
        }
        stop_engine_if_owed();
    }
    // The engine may first ask the stream's server whether it serves ranged
    // reads (up to seconds): only this Seek waits for that, never the other
    // actions, the position thread or a subscription, so the mutex is not
    // held across it. Each waiting Seek holds one of the stack's few
    // workers, so only a few wait at once: a Seek beyond them, while those
    // still wait, is refused at once rather than keep every other action
    // from a worker.
    if (g_seeks_waiting.fetch_add(1) >= k_max_seeks_waiting) {
        g_seeks_waiting.fetch_sub(1);
        action_fail(ctx, 701, "Transition not available; another seek is in progress");
        return -1;
    }
    const int rc = render_out_seek(seconds);
    g_seeks_waiting.fetch_sub(1);
    ServiceBatch batch(&g_avt);
    // Past the end, or a source that cannot seek: an error, and playback
    // goes on where it was.
    if (rc != 0) {
        action_fail(ctx, 711, "Illegal seek target");
        return -1;
    }
    // A Stop or another URI meanwhile: the positions are that stream's now.
    if (g_state == state_before && uri_before == get(AVT_URI)) {
        set(AVT_REL_TIME, target.c_str());
        set(AVT_ABS_TIME, target.c_str());
    }
    return 0;
}

}

render_service *avt_service(void)
{
    return &g_avt;
}

int avt_init(render_device *device)
{
    {
        std::lock_guard<std::mutex> lock(g_avt.mutex);
        change_batch_free(g_avt.batch);
        g_avt.batch = change_batch_new(store(), AVT_NS, device, g_avt.service_id);
        change_batch_skip(g_avt.batch, AVT_REL_TIME);
        change_batch_skip(g_avt.batch, AVT_ABS_TIME);
        change_batch_skip(g_avt.batch, AVT_REL_COUNTER);
        change_batch_skip(g_avt.batch, AVT_ABS_COUNTER);
    }
    std::lock_guard<std::mutex> lock(g_thread_lock);
    if (g_thread_joinable)
        return 0;
    g_thread_stop = 0;
    int rc = pthread_create(&g_thread, nullptr, thread_update_track_time, nullptr);
    g_thread_joinable = rc == 0;
    return rc;
}

void avt_stop_thread(void)
{
    std::lock_guard<std::mutex> lock(g_thread_lock);
    if (!g_thread_joinable)
        return;
    g_thread_stop = 1;
    pthread_join(g_thread, nullptr);
    g_thread_joinable = false;
}

unsigned long avt_rested_waits(void)
{
    return g_rested_waits.load();
}

bool avt_thread_running(void)
{
    std::lock_guard<std::mutex> lock(g_thread_lock);
    return g_thread_joinable;
}

void avt_shutdown(void)
{
    {
        std::lock_guard<std::mutex> gate(g_engine_gate);
        render_out_stop();
        ServiceBatch batch(&g_avt);
        g_stop_owed = false;
        render_ends_take();
        set(AVT_URI, "");
        set(AVT_URI_META, "");
        set(AVT_NUMBER_OF_TRACKS, "0");
        set(AVT_CURRENT_TRACK, "0");
        set(AVT_CURRENT_TRACK_URI, "");
        set(AVT_CURRENT_TRACK_META, "");
        g_engine_has_stream = false;
        enter_state(AVT_STOPPED);
    }
    struct timespec ts = {0, 600 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    avt_stop_thread();
    std::lock_guard<std::mutex> lock(g_avt.mutex);
    change_batch_free(g_avt.batch);
    g_avt.batch = nullptr;
    var_store_free(g_avt.store);
    g_avt.store = nullptr;
    g_state = AVT_STOPPED;
}

void avt_transition(int event)
{
    ServiceBatch batch(&g_avt);
    transition_locked(event);
}

void avt_meta_changed(const track_meta *meta)
{
    if (!meta || !meta->title || !*meta->title)
        return;
    ServiceBatch batch(&g_avt);
    meta_changed_locked(meta);
}

int avt_state_now(void)
{
    std::lock_guard<std::mutex> lock(g_avt.mutex);
    return g_state;
}

int avt_uri_acceptable(const char *uri)
{
    if (!uri || strncasecmp(uri, "http://", 7) != 0 || std::strstr(uri, "https:"))
        return 0;
    const char *host = uri + 7;
    size_t len = std::strcspn(host, "/?#");
    std::string authority(host, len);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string name;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        name = close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    } else {
        name = authority.substr(0, authority.find(':'));
    }
    return name.empty() ? 0 : 1;
}

long long avt_parse_seek_target(const char *target)
{
    if (!target)
        return -1;
    const char *p = target;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return -1;
    long long hours = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); p++) {
        // Beyond this every target clamps to the largest seek anyway.
        if (hours < 10000000)
            hours = hours * 10 + (*p - '0');
    }
    auto two = [&p](int *out) {
        if (*p != ':' || !std::isdigit(static_cast<unsigned char>(p[1])) ||
            !std::isdigit(static_cast<unsigned char>(p[2])))
            return false;
        *out = (p[1] - '0') * 10 + (p[2] - '0');
        p += 3;
        return *out < 60;
    };
    int minutes = 0, seconds = 0;
    if (!two(&minutes) || !two(&seconds))
        return -1;
    if (*p == '.') {
        p++;
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return -1;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '/') {
            p++;
            if (!std::isdigit(static_cast<unsigned char>(*p)))
                return -1;
            while (std::isdigit(static_cast<unsigned char>(*p)))
                p++;
        }
    }
    if (*p != '\0')
        return -1;
    return hours * 3600 + minutes * 60 + seconds;
}

std::string avt_hms(int64_t ms)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", static_cast<int>(ms / 3600000),
                  static_cast<int>((ms % 3600000) / 60000), static_cast<int>((ms % 60000) / 1000));
    return buf;
}

/* ---------------- DIDL-Lite ---------------- */

void track_meta_clear(track_meta *meta)
{
    if (!meta)
        return;
    char **fields[] = {&meta->title, &meta->artist, &meta->album, &meta->genre, &meta->creator};
    for (char **f : fields) {
        std::free(*f);
        *f = nullptr;
    }
}

std::string didl_replace_element(std::string text, const char *start, const char *end,
                                  const char *content, int *changes)
{
    if (!content)
        return text;
    size_t s = text.find(start);
    if (s == std::string::npos)
        return text;
    size_t from = s + std::strlen(start);
    size_t e = text.find(end, from);
    if (e == std::string::npos)
        return text;
    if (text.compare(from, e - from, content) == 0)
        return text;
    text.replace(from, e - from, content);
    if (changes)
        (*changes)++;
    return text;
}

std::string didl_update_meta(const track_meta *meta, const char *text)
{
    char id[16];
    std::snprintf(id, sizeof id, "mvo-%08x", g_item_id.fetch_add(1));
    auto esc = [](const char *f) -> std::string { return f ? xml_escape(f) : std::string(); };
    const char *fields[5] = {meta ? meta->title : nullptr, meta ? meta->artist : nullptr,
                             meta ? meta->album : nullptr, meta ? meta->genre : nullptr,
                             meta ? meta->creator : nullptr};
    static const char *const k_tags[5] = {"dc:title", "upnp:artist", "upnp:album", "upnp:genre",
                                          "upnp:creator"};
    if (!text || !*text) {
        std::string out =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">\n";
        out += std::string("<item id=\"") + id + "\">\n";
        for (int i = 0; i < 5; i++)
            out += std::string("\t<") + k_tags[i] + ">" + esc(fields[i]) + "</" + k_tags[i] + ">\n";
        out += "</item>\n</DIDL-Lite>";
        return out;
    }
    std::string out = text;
    int changes = 0;
    for (int i = 0; i < 5; i++) {
        if (!fields[i])
            continue;
        std::string start = std::string("<") + k_tags[i] + ">";
        std::string end = std::string("</") + k_tags[i] + ">";
        out = didl_replace_element(out, start.c_str(), end.c_str(), esc(fields[i]).c_str(), &changes);
    }
    if (changes > 0) {
        size_t s = out.find(" id=\"");
        if (s != std::string::npos) {
            size_t from = s + 5;
            size_t e = out.find('"', from);
            if (e != std::string::npos)
                out.replace(from, e - from, id);
        }
    }
    return out;
}

int didl_parse_meta(track_meta *meta, const char *text)
{
    IXML_Document *doc = xmlu_parse(text);
    if (!doc)
        return 0;
    int ok = 0;
    IXML_NodeList *list = ixmlDocument_getElementsByTagName(doc, "DIDL-Lite");
    IXML_Node *didl = list ? ixmlNodeList_item(list, 0) : nullptr;
    IXML_Element *item = xmlu_first_child(didl, "item");
    if (item && meta) {
        auto copy = [&](char **field, const char *tag) {
            IXML_Element *el = xmlu_first_child(&item->n, tag);
            if (!el)
                return;
            std::free(*field);
            *field = strdup(xmlu_text(el).c_str());
        };
        copy(&meta->title, "dc:title");
        copy(&meta->artist, "upnp:artist");
        copy(&meta->album, "upnp:album");
        copy(&meta->genre, "upnp:genre");
        ok = 1;
    }
    if (list)
        ixmlNodeList_free(list);
    xmlu_free_doc(doc);
    return ok;
}
