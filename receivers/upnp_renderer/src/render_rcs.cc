/*
 * render_rcs.cc - the RenderingControl service: volume, volume in dB and
 * mute for control points, the fixed video controls of the standard
 * service, and the engine's push of the box's own volume changes.
 *
 * VolumeDB is in 1/256 dB; the step 0..100 maps onto -60..0 dB in two
 * straight pieces that meet at step 50 = -20 dB.
 */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dlna_render.h"
#include "render_internal.h"

namespace {

// A macro rather than a constant, so that literal concatenation can build the empty event below
// from it; the same text is the namespace that rcs_init gives the LastChange collector.
#define RCS_NS "urn:schemas-upnp-org:metadata-1-0/RCS/"
#define RCS_EMPTY_EVENT "<Event xmlns=\"" RCS_NS "\"/>"

const long long k_volume_min = 0;
const long long k_volume_max = 100;

const render_range k_percent = {0, 100, 1};
const render_range k_keystone = {-32768, 32767, 1};
const render_range k_colour_temp = {0, 65535, 1};
// -60 dB in units of 1/256 dB is -60 * 256 = -15360. The step of 0 makes render_scpd_xml leave out
// the step element for this range.
const render_range k_volume_db = {-15360, 0, 0};
const char *const k_presets[] = {"FactoryDefaults", "InstallationDefaults", "Vendor defined", nullptr};
const char *const k_channels[] = {"Master", "LF", "RF", nullptr};

// The rows may stand in any order, as each carries its own index and var_store_new sorts by it.
// The indices must fill 0 to RCS_VAR_COUNT - 1 without gap or double, because the store uses them
// as array positions afterwards.
const render_var_def k_vars[RCS_VAR_COUNT] = {
    {RCS_GREEN_GAIN, "GreenVideoGain", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_BLUE_BLACK, "BlueVideoBlackLevel", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_VERTICAL_KEYSTONE, "VerticalKeystone", "0", 0, "i2", nullptr, &k_keystone},
    {RCS_GREEN_BLACK, "GreenVideoBlackLevel", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_VOLUME, "Volume", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_LOUDNESS, "Loudness", "0", 0, "boolean", nullptr, nullptr},
    {RCS_ARG_INSTANCE_ID, "A_ARG_TYPE_InstanceID", "0", 0, "ui4", nullptr, nullptr},
    {RCS_RED_GAIN, "RedVideoGain", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_COLOR_TEMPERATURE, "ColorTemperature", "0", 0, "ui2", nullptr, &k_colour_temp},
    {RCS_SHARPNESS, "Sharpness", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_ARG_PRESET_NAME, "A_ARG_TYPE_PresetName", "", 0, "string", k_presets, nullptr},
    {RCS_RED_BLACK, "RedVideoBlackLevel", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_BLUE_GAIN, "BlueVideoGain", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_MUTE, "Mute", "0", 0, "boolean", nullptr, nullptr},
    {RCS_LAST_CHANGE, "LastChange", RCS_EMPTY_EVENT, 1, "string", nullptr, nullptr},
    {RCS_ARG_CHANNEL, "A_ARG_TYPE_Channel", "", 0, "string", k_channels, nullptr},
    {RCS_HORIZONTAL_KEYSTONE, "HorizontalKeystone", "0", 0, "i2", nullptr, &k_keystone},
    {RCS_VOLUME_DB, "VolumeDB", "0", 0, "i2", nullptr, &k_volume_db},
    {RCS_PRESET_NAME_LIST, "PresetNameList", "", 0, "string", nullptr, nullptr},
    {RCS_CONTRAST, "Contrast", "0", 0, "ui2", nullptr, &k_percent},
    {RCS_BRIGHTNESS, "Brightness", "0", 0, "ui2", nullptr, &k_percent},
};

#define IID {"InstanceID", RENDER_IN, RCS_ARG_INSTANCE_ID}
#define CHAN {"Channel", RENDER_IN, RCS_ARG_CHANNEL}
#define END {nullptr, 0, 0}
// The table is named after the variable, a_RCS_MUTE for RCS_MUTE, so that H_GET can find it again
// by pasting the same name. END closes each table with a null name, which is where the loops over
// arguments stop.
#define GETTER(argname, var) const render_arg a_##var[] = {IID, {argname, RENDER_OUT, var}, END};
#define GETTER_CH(argname, var) const render_arg a_##var[] = {IID, CHAN, {argname, RENDER_OUT, var}, END};
GETTER("CurrentBlueVideoBlackLevel", RCS_BLUE_BLACK)
GETTER("CurrentBlueVideoGain", RCS_BLUE_GAIN)
GETTER("CurrentBrightness", RCS_BRIGHTNESS)
GETTER("CurrentColorTemperature", RCS_COLOR_TEMPERATURE)
GETTER("CurrentContrast", RCS_CONTRAST)
GETTER("CurrentGreenVideoBlackLevel", RCS_GREEN_BLACK)
GETTER("CurrentGreenVideoGain", RCS_GREEN_GAIN)
GETTER("CurrentHorizontalKeystone", RCS_HORIZONTAL_KEYSTONE)
GETTER_CH("CurrentLoudness", RCS_LOUDNESS)
GETTER_CH("CurrentMute", RCS_MUTE)
GETTER("CurrentRedVideoBlackLevel", RCS_RED_BLACK)
GETTER("CurrentRedVideoGain", RCS_RED_GAIN)
GETTER("CurrentSharpness", RCS_SHARPNESS)
GETTER("CurrentVerticalKeystone", RCS_VERTICAL_KEYSTONE)
GETTER_CH("CurrentVolume", RCS_VOLUME)
GETTER_CH("CurrentVolume", RCS_VOLUME_DB)
const render_arg a_db_range[] = {IID, CHAN, {"MinValue", RENDER_OUT, RCS_VOLUME_DB},
                                 {"MaxValue", RENDER_OUT, RCS_VOLUME_DB}, END};
GETTER("CurrentPresetNameList", RCS_PRESET_NAME_LIST)
const render_arg a_set_mute[] = {IID, CHAN, {"DesiredMute", RENDER_IN, RCS_MUTE}, END};
const render_arg a_set_volume[] = {IID, CHAN, {"DesiredVolume", RENDER_IN, RCS_VOLUME}, END};
const render_arg a_set_volume_db[] = {IID, CHAN, {"DesiredVolume", RENDER_IN, RCS_VOLUME_DB}, END};
#undef GETTER
#undef GETTER_CH
#undef IID
#undef CHAN
#undef END

// Answers a getter straight from its argument table: each output argument gets the stored text of
// its related variable. The table thus drives both the SCPD and the reply, and the two cannot
// disagree on a name.
int h_get_simple(action_ctx *ctx, const render_arg *args)
{
    std::string v;
    if (!action_arg(ctx, "InstanceID", &v))
        return -1;
    // Input arguments in the table are passed over. A failed reply ends the loop, as action_reply
    // has by then dropped the partial answer and recorded the error.
    for (const render_arg *a = args; a->name; a++)
        if (a->dir == RENDER_OUT && action_reply_var(ctx, a->related, a->name) != 0)
            return -1;
    return 0;
}

// An action handler receives nothing but the context, so each getter needs a function of its own
// that binds its table.
#define H_GET(var) \
    int h_get_##var(action_ctx *ctx) { return h_get_simple(ctx, a_##var); }
H_GET(RCS_BLUE_BLACK)
H_GET(RCS_BLUE_GAIN)
H_GET(RCS_BRIGHTNESS)
H_GET(RCS_COLOR_TEMPERATURE)
H_GET(RCS_CONTRAST)
H_GET(RCS_GREEN_BLACK)
H_GET(RCS_GREEN_GAIN)
H_GET(RCS_HORIZONTAL_KEYSTONE)
H_GET(RCS_LOUDNESS)
H_GET(RCS_MUTE)
H_GET(RCS_RED_BLACK)
H_GET(RCS_RED_GAIN)
H_GET(RCS_SHARPNESS)
H_GET(RCS_VERTICAL_KEYSTONE)
H_GET(RCS_VOLUME)
H_GET(RCS_PRESET_NAME_LIST)
#undef H_GET

int h_get_volume_db(action_ctx *ctx);
int h_get_volume_db_range(action_ctx *ctx);
int h_set_mute(action_ctx *ctx);
int h_set_volume(action_ctx *ctx);
int h_set_volume_db(action_ctx *ctx);

// The handlers with a body of their own are declared above because this table needs their
// addresses, while their definitions need g_rcs, which in turn points at this table.
const render_action k_actions[] = {
    {"GetBlueVideoBlackLevel", h_get_RCS_BLUE_BLACK},
    {"GetBlueVideoGain", h_get_RCS_BLUE_GAIN},
    {"GetBrightness", h_get_RCS_BRIGHTNESS},
    {"GetColorTemperature", h_get_RCS_COLOR_TEMPERATURE},
    {"GetContrast", h_get_RCS_CONTRAST},
    {"GetGreenVideoBlackLevel", h_get_RCS_GREEN_BLACK},
    {"GetGreenVideoGain", h_get_RCS_GREEN_GAIN},
    {"GetHorizontalKeystone", h_get_RCS_HORIZONTAL_KEYSTONE},
    {"GetLoudness", h_get_RCS_LOUDNESS},
    {"GetMute", h_get_RCS_MUTE},
    {"GetRedVideoBlackLevel", h_get_RCS_RED_BLACK},
    {"GetRedVideoGain", h_get_RCS_RED_GAIN},
    {"GetSharpness", h_get_RCS_SHARPNESS},
    {"GetVerticalKeystone", h_get_RCS_VERTICAL_KEYSTONE},
    {"GetVolume", h_get_RCS_VOLUME},
    {"GetVolumeDB", h_get_volume_db},
    {"GetVolumeDBRange", h_get_volume_db_range},
    {"ListPresets", h_get_RCS_PRESET_NAME_LIST},
    {"SetMute", h_set_mute},
    {"SetVolume", h_set_volume},
    {"SetVolumeDB", h_set_volume_db},
};

// Runs parallel to k_actions: render_scpd_xml pairs action and arguments by position alone. An
// action inserted in one table needs its entry at the same place in the other, or every later
// action is described with wrong arguments.
const render_arg *const k_args[] = {
    a_RCS_BLUE_BLACK, a_RCS_BLUE_GAIN, a_RCS_BRIGHTNESS, a_RCS_COLOR_TEMPERATURE,
    a_RCS_CONTRAST, a_RCS_GREEN_BLACK, a_RCS_GREEN_GAIN, a_RCS_HORIZONTAL_KEYSTONE,
    a_RCS_LOUDNESS, a_RCS_MUTE, a_RCS_RED_BLACK, a_RCS_RED_GAIN, a_RCS_SHARPNESS,
    a_RCS_VERTICAL_KEYSTONE, a_RCS_VOLUME, a_RCS_VOLUME_DB, a_db_range,
    a_RCS_PRESET_NAME_LIST, a_set_mute, a_set_volume, a_set_volume_db,
};

// Store and batch start out null: service_store makes the store on first use and rcs_init the
// batch. Until then changes are stored without an event, since the batch functions ignore a null
// batch.
render_service g_rcs{
    {},
    "urn:upnp-org:serviceId:RenderingControl",
    "urn:schemas-upnp-org:service:RenderingControl:1",
    "/upnp/rendercontrolSCPD.xml",
    "/upnp/control/rendercontrol1",
    "/upnp/event/rendercontrol1",
    RCS_NS,
    k_actions,
    k_args,
    static_cast<int>(sizeof k_actions / sizeof k_actions[0]),
    k_vars,
    RCS_VAR_COUNT,
    nullptr,
    nullptr,
};

// Needs the service mutex held by the caller. The change listener runs inside this call, so
// outside an open batch a single set can already send an event.
void set(int index, const char *text)
{
    var_store_set(service_store(&g_rcs), index, text);
}

void set_int(int index, long long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", v);
    set(index, buf);
}

int db_to_volume_db(float db)
{
    return static_cast<int>(db * 256.0f);
}

/* Under the mutex: Volume and VolumeDB of a step. */
void set_step(long long step)
{
    set_int(RCS_VOLUME, step);
    set_int(RCS_VOLUME_DB, db_to_volume_db(rcs_step_to_db(step)));
}

/* A decimal integer, whole text; what a number in DesiredVolume must be. */
bool read_integer(const std::string &text, long long *out)
{
    if (text.empty())
        return false;
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // strtoll skips leading blanks by itself, so the first character is tested as well: " 5" is
    // refused like "5 " and "5x", while "+5" and "-5" pass.
    if (end == s || *end != '\0' || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+'))
        return false;
    // A number too large for the type is still an integer: it counts as the nearest limit and is
    // left to the caller to clamp, not refused.
    if (errno == ERANGE)
        v = v < 0 ? LLONG_MIN : LLONG_MAX;
    *out = v;
    return true;
}

int h_get_volume_db(action_ctx *ctx)
{
    std::string v;
    if (!action_arg(ctx, "InstanceID", &v))
        return -1;
    // Control points that follow the description look for the declared
    // name; others know the value as CurrentVolumeDB.
    if (action_reply_var(ctx, RCS_VOLUME_DB, "CurrentVolume") != 0)
        return -1;
    return action_reply_var(ctx, RCS_VOLUME_DB, "CurrentVolumeDB");
}

// Both output arguments relate to VolumeDB, so h_get_simple would answer the current value twice;
// the limits are therefore written out from the range, -15360 and 0.
int h_get_volume_db_range(action_ctx *ctx)
{
    char min[32];
    std::snprintf(min, sizeof min, "%lld", k_volume_db.min);
    if (action_reply(ctx, "MinValue", min) != 0)
        return -1;
    return action_reply(ctx, "MaxValue", "0");
}

int h_set_mute(action_ctx *ctx)
{
    std::string desired;
    if (!action_arg(ctx, "DesiredMute", &desired))
        return -1;
    int on;
    if (desired == "1" || strcasecmp(desired.c_str(), "true") == 0 || strcasecmp(desired.c_str(), "yes") == 0)
        on = 1;
    else if (desired == "0" || strcasecmp(desired.c_str(), "false") == 0 || strcasecmp(desired.c_str(), "no") == 0)
        on = 0;
    else {
        action_fail(ctx, 402, "Invalid Args");
        return -1;
    }
    // Taken only once the argument is known to be good, so a refused request changes nothing. From
    // here to the return the mutex is held and the changes are collected.
    ServiceBatch batch(&g_rcs);
    set(RCS_MUTE, on ? "1" : "0");
    render_out_set_mute(on);
    return 0;
}

/* The DesiredVolume argument, as given and as an integer; false (the
 * failure answered) when it is missing or no integer. */
bool desired_volume(action_ctx *ctx, std::string *desired, long long *v)
{
    if (!action_arg(ctx, "DesiredVolume", desired))
        return false;
    if (!read_integer(*desired, v)) {
        action_fail(ctx, 402, "Invalid Args");
        return false;
    }
    return true;
}

int h_set_volume(action_ctx *ctx)
{
    std::string desired;
    long long v;
    if (!desired_volume(ctx, &desired, &v))
        return -1;
    // The clamped step decides the dB value and the mute: 150 counts as 100 and gives 0 dB, -5
    // counts as 0 and gives -60 dB, stored as -15360, with mute on.
    long long c = v < k_volume_min ? k_volume_min : v > k_volume_max ? k_volume_max : v;
    ServiceBatch batch(&g_rcs);
    set(RCS_VOLUME, desired.c_str());
    set_int(RCS_VOLUME_DB, db_to_volume_db(rcs_step_to_db(c)));
    render_out_set_volume(std::strtof(desired.c_str(), nullptr));
    set(RCS_MUTE, c == 0 ? "1" : "0");
    // Comes after the volume on purpose: a volume change clears the engine's mute, so a mute
    // applied first would be lost again at volume 0.
    render_out_set_mute(c == 0 ? 1 : 0);
    return 0;
}

int h_set_volume_db(action_ctx *ctx)
{
    std::string desired;
    long long v;
    if (!desired_volume(ctx, &desired, &v))
        return -1;
    // The argument is in 1/256 dB, so -2560 is -10 dB and selects step 75.
    float db = static_cast<float>(v) / 256.0f;
    ServiceBatch batch(&g_rcs);
    // Stores the dB value of the step reached, not the one asked for. A request of -2816 is -11
    // dB, falls on step 72, and VolumeDB then reads -2867, which is -11.2 dB.
    rcs_volume_from_db(db);
    render_out_set_volume(static_cast<float>(rcs_db_to_step(db)));
    // The engine's volume change has cleared its mute.
    set(RCS_MUTE, "0");
    dlna_render_ops *ops = render_out_ops();
    // The record is null until render_out_init has run. Only its mute byte is brought in line
    // here; going through render_out_set_mute would also call mute_callback.
    if (ops)
        ops->mute_state = 0;
    return 0;
}

}

render_service *rcs_service(void)
{
    return &g_rcs;
}

// Steps below 50 rise by 0.8 dB each from -60 dB, the others by 0.4 dB each from -20 dB: step 25
// is -40 dB, 50 is -20 dB, 75 is -10 dB. Steps outside 0..100 count as the nearer end.
float rcs_step_to_db(long long step)
{
    long long c = step < k_volume_min ? k_volume_min : step > k_volume_max ? k_volume_max : step;
    float cf = static_cast<float>(c);
    if (c < k_volume_max / 2)
        return 0.8f * cf - 60.0f;
    return (20.0f / static_cast<float>(k_volume_max - 50)) * (cf - 50.0f) - 20.0f;
}

int rcs_db_to_step(float db)
{
    // Written as a negated comparison so that a NaN, which fails every comparison, also ends at
    // step 0 and never reaches the casts below.
    if (!(db >= -60.0f))
        return static_cast<int>(k_volume_min);
    if (db > 0.0f)
        return static_cast<int>(k_volume_max);
    if (db < -20.0f)
        return static_cast<int>((db + 60.0f) * 50.0f / 40.0f);
    // Inverse of the upper piece, cut to the lower step: -11 dB gives 50 * 9 / 20 + 50 = 72.5 and
    // so step 72. Exactly -20 dB comes here and gives 50.
    return static_cast<int>(static_cast<float>(k_volume_max - 50) * (db + 20.0f) / 20.0f + 50.0f);
}

// Takes no lock itself: the caller must hold the service mutex, as h_set_volume_db does through
// its batch. Returns the dB value of the chosen step.
float rcs_volume_from_db(float db)
{
    int step = rcs_db_to_step(db);
    float result = rcs_step_to_db(step);
    set_int(RCS_VOLUME, step);
    set_int(RCS_VOLUME_DB, db_to_volume_db(result));
    return result;
}

void rcs_load_volume(void)
{
    std::lock_guard<std::mutex> lock(g_rcs.mutex);
    float v = 0;
    // Without an engine record the call fails and the store keeps its default volume of 0. A
    // fraction is cut off, 42.7 becoming step 42.
    if (render_out_get_volume(&v) == 0)
        set_step(static_cast<long long>(v));
}

int rcs_init(render_device *device)
{
    // Runs before the lock below because it takes the same mutex, and before the collector is made
    // so that the first event already carries the engine's volume.
    rcs_load_volume();
    std::lock_guard<std::mutex> lock(g_rcs.mutex);
    // On a repeated init the old collector has to leave the store's listener list first; otherwise
    // both would answer every change.
    change_batch_free(g_rcs.batch);
    g_rcs.batch = change_batch_new(service_store(&g_rcs), RCS_NS, device, g_rcs.service_id);
    // These three only describe action arguments, so later changes of them raise no event.
    change_batch_skip(g_rcs.batch, RCS_ARG_CHANNEL);
    change_batch_skip(g_rcs.batch, RCS_ARG_INSTANCE_ID);
    change_batch_skip(g_rcs.batch, RCS_ARG_PRESET_NAME);
    return 0;
}

void dlna_render_set_volume(int step)
{
    // Groups volume, dB value and mute into one event. It takes the service mutex, which is not
    // recursive, so the engine must not call this on a thread that is inside one of the set
    // handlers. Nothing is sent back to the engine, which already has the volume.
    ServiceBatch batch(&g_rcs);
    set_step(step);
    // Every volume change of the engine clears its mute.
    set(RCS_MUTE, "0");
}
