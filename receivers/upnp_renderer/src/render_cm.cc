/*
 * render_cm.cc - the ConnectionManager service: which media the renderer
 * accepts (SinkProtocolInfo, made once at start from the output module's
 * list of types) and fixed answers to the connection queries. It has no
 * LastChange: a subscriber gets its evented variables themselves.
 */
#include <cstring>
#include <set>
#include <string>

#include "render_internal.h"

namespace {

// The nullptr at the end marks where the list stops, as no count travels with it into k_vars; a
// new status goes in before it. The default in the ConnectionStatus row, "Unknown", has to stay
// one of these words.
const char *const k_statuses[] = {"OK", "ContentFormatMismatch", "InsufficientBandwidth",
                                  "UnreliableChannel", "Unknown", nullptr};
// Ends with nullptr like k_statuses. The renderer takes media in, so the Direction row defaults to
// "Input".
const char *const k_directions[] = {"Input", "Output", nullptr};

// CM_VAR_COUNT fixes the size: a row too many does not compile, but a row too few leaves a
// zero-filled one at the end. The number after the default value is 1 for just three rows,
// SinkProtocolInfo, SourceProtocolInfo and CurrentConnectionIDs, the ones the ConnectionManager:1
// standard events. Of these variables, this code sets SinkProtocolInfo alone.
const render_var_def k_vars[CM_VAR_COUNT] = {
    {CM_ARG_CONNECTION_MANAGER, "A_ARG_TYPE_ConnectionManager", "/", 0, "string", nullptr, nullptr},
    {CM_SINK_PROTOCOL_INFO, "SinkProtocolInfo", "http-get:*:audio/mpeg:*", 1, "string", nullptr, nullptr},
    {CM_ARG_CONNECTION_STATUS, "A_ARG_TYPE_ConnectionStatus", "Unknown", 0, "string", k_statuses, nullptr},
    {CM_ARG_AVTRANSPORT_ID, "A_ARG_TYPE_AVTransportID", "0", 0, "i4", nullptr, nullptr},
    {CM_ARG_DIRECTION, "A_ARG_TYPE_Direction", "Input", 0, "string", k_directions, nullptr},
    {CM_ARG_RCS_ID, "A_ARG_TYPE_RcsID", "0", 0, "i4", nullptr, nullptr},
    {CM_ARG_PROTOCOL_INFO, "A_ARG_TYPE_ProtocolInfo", ":::", 0, "string", nullptr, nullptr},
    {CM_ARG_CONNECTION_ID, "A_ARG_TYPE_ConnectionID", "-1", 0, "i4", nullptr, nullptr},
    {CM_SOURCE_PROTOCOL_INFO, "SourceProtocolInfo", "", 1, "string", nullptr, nullptr},
    {CM_CURRENT_CONNECTION_IDS, "CurrentConnectionIDs", "0", 1, "string", nullptr, nullptr},
};

// Closes an argument table with a null name, which is what the loop in h_get_info stops at. It is
// undefined after the last table so that such a short name does not reach the code below.
#define END {nullptr, 0, 0}
const render_arg a_ids[] = {{"ConnectionIDs", RENDER_OUT, CM_CURRENT_CONNECTION_IDS}, END};
// h_get_info builds its reply by walking this table, so an output row added here also appears in
// the reply, in the same place. ConnectionID and PeerConnectionID share one related variable, the
// first as input and the second as output.
const render_arg a_info[] = {
    {"ConnectionID", RENDER_IN, CM_ARG_CONNECTION_ID},
    {"RcsID", RENDER_OUT, CM_ARG_RCS_ID},
    {"AVTransportID", RENDER_OUT, CM_ARG_AVTRANSPORT_ID},
    {"ProtocolInfo", RENDER_OUT, CM_ARG_PROTOCOL_INFO},
    {"PeerConnectionManager", RENDER_OUT, CM_ARG_CONNECTION_MANAGER},
    {"PeerConnectionID", RENDER_OUT, CM_ARG_CONNECTION_ID},
    {"Direction", RENDER_OUT, CM_ARG_DIRECTION},
    {"Status", RENDER_OUT, CM_ARG_CONNECTION_STATUS},
    END};
// h_get_protocol spells out these two names itself, so a change of name or order has to be made in
// both places.
const render_arg a_protocol[] = {{"Source", RENDER_OUT, CM_SOURCE_PROTOCOL_INFO},
                                 {"Sink", RENDER_OUT, CM_SINK_PROTOCOL_INFO}, END};
const render_arg a_prepare[] = {
    {"RemoteProtocolInfo", RENDER_IN, CM_ARG_PROTOCOL_INFO},
    {"PeerConnectionManager", RENDER_IN, CM_ARG_CONNECTION_MANAGER},
    {"PeerConnectionID", RENDER_IN, CM_ARG_CONNECTION_ID},
    {"Direction", RENDER_IN, CM_ARG_DIRECTION},
    {"ConnectionID", RENDER_OUT, CM_ARG_CONNECTION_ID},
    {"AVTransportID", RENDER_OUT, CM_ARG_AVTRANSPORT_ID},
    {"RcsID", RENDER_OUT, CM_ARG_RCS_ID},
    END};
#undef END

// The one id reported is "0", the same text as the default of CurrentConnectionIDs, from which
// h_prepare takes its ConnectionID. The two must agree, or a control point would be handed an id
// that is not in this list.
int h_get_ids(action_ctx *ctx)
{
    return action_reply(ctx, "ConnectionIDs", "0");
}

int h_get_info(action_ctx *ctx)
{
    std::string id;
    // A request without ConnectionID fails here, before anything has been put in the reply.
    if (!action_arg(ctx, "ConnectionID", &id))
        return -1;
    // The table row gives both halves of an answer: related is the variable to read and name is
    // the element to write. The ConnectionID row is skipped as an input, and the seven output rows
    // follow in table order. The first one that fails ends the action.
    for (const render_arg *a = a_info; a->name; a++)
        if (a->dir == RENDER_OUT && action_reply_var(ctx, a->related, a->name) != 0)
            return -1;
    return 0;
}

// Answers with the source list first and the sink list second, as a_protocol declares them. The
// sink value is the one sink_info_build stored at start.
int h_get_protocol(action_ctx *ctx)
{
    if (action_reply_var(ctx, CM_SOURCE_PROTOCOL_INFO, "Source") != 0)
        return -1;
    return action_reply_var(ctx, CM_SINK_PROTOCOL_INFO, "Sink");
}

int h_prepare(action_ctx *ctx)
{
    // ConnectionID is answered from CurrentConnectionIDs and not from its related variable in
    // a_prepare, because that one defaults to "-1" while the connection listed by h_get_ids is
    // "0".
    if (action_reply_var(ctx, CM_CURRENT_CONNECTION_IDS, "ConnectionID") != 0 ||
        action_reply_var(ctx, CM_ARG_AVTRANSPORT_ID, "AVTransportID") != 0)
        return -1;
    return action_reply_var(ctx, CM_ARG_RCS_ID, "RcsID");
}

// Runs parallel to k_args: the entry at an index here has its arguments at the same index there. A
// new action needs an entry in both, at the same position.
const render_action k_actions[] = {
    {"GetCurrentConnectionIDs", h_get_ids},
    {"GetCurrentConnectionInfo", h_get_info},
    {"GetProtocolInfo", h_get_protocol},
    {"PrepareForConnection", h_prepare},
};
const render_arg *const k_args[] = {a_ids, a_info, a_protocol, a_prepare};

// The initialisers are positional and must follow the member order of render_service. The action
// count is taken from k_actions alone, so k_args must be just as long. The SCPD path is also the
// key under which render_device_init files the generated XML, so it has to stay below the "/upnp"
// virtual directory.
render_service g_cm{
    {},
    "urn:upnp-org:serviceId:ConnectionManager",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "/upnp/renderconnmgrSCPD.xml",
    "/upnp/control/renderconnmgr1",
    "/upnp/event/renderconnmgr1",
    nullptr,
    k_actions,
    k_args,
    static_cast<int>(sizeof k_actions / sizeof k_actions[0]),
    k_vars,
    CM_VAR_COUNT,
    nullptr,
    nullptr,
};

/* The types the output module accepts, in strcmp order; built while the
 * module starts, released once SinkProtocolInfo is made. */
std::mutex g_mime_lock;
// Being a set, it holds a type once even if the type is both named by the module and added as an
// alias. Each function here that touches it holds g_mime_lock.
std::set<std::string> g_supported;

// Cuts at each comma and keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty piece. Spaces are not trimmed. The text must not be null; sink_info_build checks that
// before calling.
std::vector<std::string> split(const char *text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text; *p; p++) {
        if (*p == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // No comma follows the last piece, so the loop leaves it in cur and it is added here.
    out.push_back(cur);
    return out;
}

// True if either string begins with the other, since just the length of the shorter is compared.
// "audio/" and "audio/mpeg" agree over 6 characters and match; so do "audio/mpeg" and
// "audio/mpeg3". An empty string compares 0 characters and matches everything.
bool prefix_match(const std::string &a, const std::string &b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    return a.compare(0, n, b, 0, n) == 0;
}

}

/* Everything the engine's decoder path can take as a stream, as media
 * frameworks name the types. */
const char *const render_supported_types[] = {
    "application/dash+xml", "application/gxf", "application/kate", "application/mxf",
    "application/ogg", "application/sdp", "application/ttml+xml", "application/vnd.ms-sstr+xml",
    "application/vnd.rn-realmedia", "application/x-3gp", "application/x-ape",
    "application/x-apetag", "application/x-ass", "application/x-bzip", "application/x-dtls",
    "application/x-gdp", "application/x-gst-av-avs", "application/x-gst-av-daud",
    "application/x-gst-av-dsf", "application/x-gst-av-ea", "application/x-gst-av-film_cpk",
    "application/x-gst-av-idcin", "application/x-gst-av-ipmovie", "application/x-gst-av-mm",
    "application/x-gst-av-mmf", "application/x-gst-av-nut", "application/x-gst-av-nuv",
    "application/x-gst-av-psxstr", "application/x-gst-av-smk", "application/x-gst-av-sol",
    "application/x-gst-av-vmd", "application/x-gst-av-wc3movie", "application/x-gst-av-wsaud",
    "application/x-gst-av-wsvqa", "application/x-hls", "application/x-icy", "application/x-id3",
    "application/x-kate", "application/x-navi-animation", "application/x-ogg-avi",
    "application/x-ogm-audio", "application/x-ogm-text", "application/x-ogm-video",
    "application/x-pn-realaudio", "application/x-rdt", "application/x-rtcp",
    "application/x-rtcp-stream", "application/x-rtp", "application/x-rtp-stream",
    "application/x-srtcp", "application/x-srtcp-stream", "application/x-srtp",
    "application/x-srtp-stream", "application/x-ssa", "application/x-subtitle",
    "application/x-subtitle-avi", "application/x-subtitle-dks", "application/x-subtitle-lrc",
    "application/x-subtitle-mpl2", "application/x-subtitle-qttext", "application/x-subtitle-sami",
    "application/x-subtitle-tmplayer", "application/x-subtitle-unknown",
    "application/x-subtitle-vtt", "application/x-teletext", "application/x-usf",
    "application/x-yuv4mpeg", "audio/*", "audio/AMR", "audio/AMR-WB", "audio/G722", "audio/G723",
    "audio/G729", "audio/ac3", "audio/aiff", "audio/alac", "audio/basic", "audio/flac",
    "audio/m4a", "audio/midi", "audio/mp3", "audio/mp4", "audio/mpeg", "audio/mpeg3",
    "audio/ms-gsm", "audio/musepack", "audio/ogg", "audio/qcelp", "audio/riff-midi", "audio/wav",
    "audio/webm", "audio/wma", "audio/x-ac3", "audio/x-adpcm", "audio/x-aiff", "audio/x-alac",
    "audio/x-alaw", "audio/x-amr-nb-sh", "audio/x-amr-wb-sh", "audio/x-au", "audio/x-ay",
    "audio/x-bfstm", "audio/x-brstm", "audio/x-bv", "audio/x-celt", "audio/x-dpcm", "audio/x-dsd",
    "audio/x-dts", "audio/x-dv", "audio/x-eac3", "audio/x-ffmpeg-parsed-ape",
    "audio/x-ffmpeg-parsed-musepack", "audio/x-flac", "audio/x-gbs", "audio/x-gsm",
    "audio/x-gst-av-mp3adufloat", "audio/x-gst-av-mp3on4float", "audio/x-gst-av-vmdaudio",
    "audio/x-gst-av-ws_snd1", "audio/x-gym", "audio/x-hes", "audio/x-iLBC", "audio/x-imc",
    "audio/x-ircam", "audio/x-it", "audio/x-kss", "audio/x-lpcm", "audio/x-m4a", "audio/x-mace",
    "audio/x-matroska", "audio/x-midi-event", "audio/x-mlp", "audio/x-mod", "audio/x-mp3",
    "audio/x-mpeg", "audio/x-ms-wma", "audio/x-mulaw", "audio/x-musepack", "audio/x-nellymoser",
    "audio/x-nist", "audio/x-nsf", "audio/x-ogg", "audio/x-opus", "audio/x-paris",
    "audio/x-pn-realaudio", "audio/x-private-ts-lpcm", "audio/x-private1-ac3",
    "audio/x-private1-dts", "audio/x-private1-lpcm", "audio/x-private2-lpcm", "audio/x-qdm2",
    "audio/x-raw", "audio/x-rf64", "audio/x-s3m", "audio/x-sap", "audio/x-sbc", "audio/x-scpls",
    "audio/x-sds", "audio/x-shorten", "audio/x-sid", "audio/x-sipro", "audio/x-siren",
    "audio/x-smpte-302m", "audio/x-spc", "audio/x-speex", "audio/x-stm", "audio/x-svx",
    "audio/x-true-hd", "audio/x-truespeech", "audio/x-tta", "audio/x-ttafile", "audio/x-twin-vq",
    "audio/x-unaligned-raw", "audio/x-vgm", "audio/x-vnd.sony.atrac1", "audio/x-vnd.sony.atrac3",
    "audio/x-voc", "audio/x-vorbis", "audio/x-w64", "audio/x-wav", "audio/x-wavpack",
    "audio/x-wma", "audio/x-wms", "audio/x-xi", "audio/x-xm", "image/bmp", "image/gif",
    "image/gst-libav-gif", "image/jp2", "image/jpeg", "image/pbm", "image/png", "image/ppm",
    "image/svg", "image/svg+xml", "image/tiff", "image/vnd.wap.wbmp", "image/webp",
    "image/x-MS-bmp", "image/x-bitmap", "image/x-bmp", "image/x-cmu-raster", "image/x-exr",
    "image/x-icon", "image/x-j2c", "image/x-jpc", "image/x-pcx", "image/x-pixmap",
    "image/x-portable-anymap", "image/x-portable-bitmap", "image/x-portable-graymap",
    "image/x-portable-pixmap", "image/x-sgi", "image/x-sun-raster", "image/x-tga", "meta/x-klv",
    "multipart/x-mixed-replace'", "raw/x-pcap", "subpicture/x-dvb", "subpicture/x-dvd",
    "subpicture/x-pgs", "subtitle/x-kate", "text/plain", "text/x-cmml", "text/x-raw",
    "unknown/unknown", "video/mj2", "video/mpeg", "video/mpegts", "video/ogg", "video/quicktime",
    "video/sp5x", "video/webm", "video/x-4xm", "video/x-aasc", "video/x-amv",
    "video/x-apple-intermediate-codec", "video/x-apple-video", "video/x-asus", "video/x-ati-vcr",
    "video/x-av1", "video/x-bayer", "video/x-camstudio", "video/x-camtasia", "video/x-cavs",
    "video/x-cdxa", "video/x-cineform", "video/x-cinepak", "video/x-cirrus-logic-accupak",
    "video/x-compressed-yuv", "video/x-daala", "video/x-dirac", "video/x-divx", "video/x-dnxhd",
    "video/x-dv", "video/x-ffv", "video/x-flash-screen", "video/x-flash-screen2",
    "video/x-flash-video", "video/x-fli", "video/x-flv", "video/x-fraps", "video/x-gst-av-8bps",
    "video/x-gst-av-avs", "video/x-gst-av-ffvhuff", "video/x-gst-av-flic",
    "video/x-gst-av-idcinvideo", "video/x-gst-av-interplayvideo", "video/x-gst-av-mdec",
    "video/x-gst-av-mmvideo", "video/x-gst-av-pgmyuv", "video/x-gst-av-qpeg",
    "video/x-gst-av-roqvideo", "video/x-gst-av-vmdvideo", "video/x-gst-av-vqavideo",
    "video/x-gst-av-wnv1", "video/x-gst-av-xl", "video/x-h261", "video/x-h263", "video/x-h264",
    "video/x-h265", "video/x-huffyuv", "video/x-indeo", "video/x-intel-h263", "video/x-ivf",
    "video/x-jpeg", "video/x-kmvc", "video/x-lagarith", "video/x-loco", "video/x-matroska",
    "video/x-matroska-3d", "video/x-mimic", "video/x-mjpeg-b", "video/x-mp4-part",
    "video/x-ms-asf", "video/x-msmpeg", "video/x-msvideo", "video/x-msvideocodec", "video/x-mszh",
    "video/x-nsv", "video/x-nuv", "video/x-pn-realvideo", "video/x-prores", "video/x-pva",
    "video/x-pwc1", "video/x-pwc2", "video/x-qdrw", "video/x-qt-part", "video/x-raw",
    "video/x-rle", "video/x-smc", "video/x-smoke", "video/x-sonix", "video/x-svq",
    "video/x-theora", "video/x-truemotion", "video/x-tscc", "video/x-ultimotion",
    "video/x-unaligned-raw", "video/x-vmnc", "video/x-vp3", "video/x-vp5", "video/x-vp6",
    "video/x-vp6-alpha", "video/x-vp6-flash", "video/x-vp8", "video/x-vp9", "video/x-wmv",
    "video/x-xan", "video/x-zmbv",
};
// The array has no null entry at its end, so a reader needs this count; it follows the list by
// itself when types are added.
const size_t render_supported_count = sizeof render_supported_types / sizeof render_supported_types[0];

// Hands out the one process-wide object, which the caller must not free. Its mutex has to be held
// around access to the store, as sink_info_build does.
render_service *cm_service(void)
{
    return &g_cm;
}

// Collects one type, with extra names for four of them that control points may use for the same
// media. The aliases work one way: "audio/x-alac" also adds "audio/alac", but not the reverse. A
// type counts for SinkProtocolInfo only if it is added before sink_info_build runs; a later one
// waits for the next build.
void mime_add_supported(const char *type)
{
    if (!type)
        return;
    std::lock_guard<std::mutex> lock(g_mime_lock);
    // The set stores its own copy, so the caller's text need not outlive the call.
    g_supported.insert(type);
    if (std::strcmp(type, "audio/mpeg") == 0) {
        g_supported.insert("audio/x-mpeg");
        g_supported.insert("audio/x-scpls");
        // The parameters are part of the type and go into the list unchanged, as
        // "http-get:*:audio/L16;rate=44100;channels=2:*".
        g_supported.insert("audio/L16;rate=44100;channels=2");
    } else if (std::strcmp(type, "audio/x-alac") == 0) {
        g_supported.insert("audio/alac");
    } else if (std::strcmp(type, "audio/x-aiff") == 0) {
        g_supported.insert("audio/aiff");
    } else if (std::strcmp(type, "audio/x-m4a") == 0) {
        g_supported.insert("audio/m4a");
        g_supported.insert("audio/mp4");
    }
}

// Returns a sorted copy made under the lock, so the caller can walk it without holding anything.
// It is empty once sink_info_build has consumed the set.
std::vector<std::string> mime_supported(void)
{
    std::lock_guard<std::mutex> lock(g_mime_lock);
    // The braces select the range constructor, because set iterators do not convert to strings.
    return {g_supported.begin(), g_supported.end()};
}

// Turns the collected types into SinkProtocolInfo and empties the set. The device's setup hook
// calls it before the stack is brought up, so the list is in place before a control point can ask.
// In the filter, a plain piece is a prefix to keep, "+type" adds and "-type" removes; null or
// empty means no filtering.
void sink_info_build(const char *filter)
{
    std::string info;
    {
        std::lock_guard<std::mutex> lock(g_mime_lock);
        if (filter && *filter) {
            std::vector<std::string> keep, add, remove;
            // Pieces are sorted into three groups first, so their order in the text does not
            // matter. With audio/ac3, audio/mpeg and image/png collected,
            // "-audio/ac3,audio/,+video/mp4" keeps the two audio types, adds video/mp4, then drops
            // audio/ac3, leaving audio/mpeg and video/mp4.
            for (const std::string &e : split(filter)) {
                if (!e.empty() && e[0] == '+')
                    add.push_back(e.substr(1));
                else if (!e.empty() && e[0] == '-')
                    remove.push_back(e.substr(1));
                else
                    keep.push_back(e);
            }
            // A filter made of "+" and "-" pieces alone leaves the collected types in place and
            // only adjusts them.
            if (!keep.empty()) {
                for (auto it = g_supported.begin(); it != g_supported.end();) {
                    bool match = false;
                    for (const std::string &k : keep)
                        match = match || prefix_match(*it, k);
                    // Erasing invalidates the iterator, so the loop goes on from the one erase
                    // returns; that is why the for header has no step.
                    it = match ? std::next(it) : g_supported.erase(it);
                }
            }
            // Added after the keep pass, so that a "+" type need not match any of the prefixes.
            for (const std::string &a : add)
                g_supported.insert(a);
            // Runs last, so "-" wins over "+" for the same type. It compares whole names:
            // "-audio/" does not remove "audio/mpeg".
            for (const std::string &r : remove)
                g_supported.erase(r);
        }
        // Each type becomes the third field of a protocol, network, format and extra-information
        // entry, with "*" leaving the network and the last field open. Two types give
        // "http-get:*:audio/ac3:*,http-get:*:audio/mpeg:*".
        for (const std::string &t : g_supported) {
            if (!info.empty())
                info += ",";
            info += "http-get:*:" + t + ":*";
        }
        // Cleared under the same lock that covered the reading, so no type added by another thread
        // can be lost in between, and a later start does not inherit this list.
        g_supported.clear();
    }
    // With no types left, the stored value stays as it was instead of being overwritten with an
    // empty list.
    if (info.empty())
        return;
    // Taken after the block above has released g_mime_lock, so the two locks are never held
    // together here and no order between them has to be kept.
    std::lock_guard<std::mutex> lock(g_cm.mutex);
    var_store_set(service_store(&g_cm), CM_SINK_PROTOCOL_INFO, info.c_str());
}
