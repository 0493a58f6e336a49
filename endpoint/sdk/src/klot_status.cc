/*
 * klot_status.cc - the status registry and the naming functions of every
 * module. The registry's list and mutex are made once, on first use, and
 * live as long as the process.
 */
#include "klot_status.h"

#include <pthread.h>
#include <stdio.h>

#include "kc_list.h"

namespace {

// Turns numeric status codes into their constant names. Each module has a namer function over its
// own code range; KLOT__static_init registers the ranges in one shared list, and
// KC__status_to_string finds the range holding a code and asks its namer. Code 3003, for instance,
// falls in 3000 to 3999 and comes back as KLOT__DISCOVERY_STATUS_PACKET_TOO_LARGE. The list is
// read and changed under one mutex, and namers run while it is held.
struct Range {
    int32_t first;
    int32_t last;
    KC__StatusNamer namer;
};

struct Registry {
    KC__List ranges;
    pthread_mutex_t mutex;
};

pthread_once_t g_registry_once = PTHREAD_ONCE_INIT;
Registry g_registry;

void registry_init()
{
    KC__list_init(&g_registry.ranges, nullptr);
    pthread_mutex_init(&g_registry.mutex, nullptr);
}

// The way to reach g_registry: going through here ensures that the list and mutex are initialised
// before use, whichever thread comes first.
Registry &registry()
{
    pthread_once(&g_registry_once, registry_init);
    return g_registry;
}

// Indexed directly by code, so the order is part of the meaning: entry 5 is the name of code 5. A
// new entry also needs the upper bound in KC__status_to_string raised.
const char *const kCommonNames[] = {
    "KC__STATUS_SUCCESS",          "KC__STATUS_UNEXPECTED_ERROR", "KC__STATUS_OUT_OF_MEMORY",
    "KC__STATUS_NOT_IMPLEMENTED",  "KC__STATUS_NOT_SUPPORTED",    "KC__STATUS_INVALID_ARGUMENT",
    "KC__STATUS_CANCELED",         "KC__STATUS_NOT_FOUND",
};

struct Name {
    int32_t code;
    const char *name;
};

// The array reference lets the compiler deduce N, so tables can grow without a count to update.
// The scan is linear and gives null when the code is not listed.
template <size_t N>
const char *lookup(const Name (&table)[N], int32_t code)
{
    for (const Name &n : table)
        if (n.code == code)
            return n.name;
    return nullptr;
}

// The # operator takes the argument's spelling before macro expansion, so the text is the
// constant's name even if the constant is itself a macro.
#define KLOT_NAME(code) {code, #code}

const Name kDeviceNames[] = {
    KLOT_NAME(KLOT__DEVICE_RUN_STATUS_ALREADY_RUNNING),
    KLOT_NAME(KLOT__DEVICE_RUN_STATUS_PRECONDITION_NOT_MET),
    KLOT_NAME(KLOT__DEVICE_STOP_STATUS_NOT_RUNNING),
};
const Name kDiscoveryNames[] = {
    KLOT_NAME(KLOT__DISCOVERY_START_STATUS_ALREADY_RUNNING),
    KLOT_NAME(KLOT__DISCOVERY_STOP_STATUS_NOT_RUNNING),
    KLOT_NAME(KLOT__DISCOVERY_STATUS_NETWORK_ERROR),
    KLOT_NAME(KLOT__DISCOVERY_STATUS_PACKET_TOO_LARGE),
    KLOT_NAME(KLOT__DISCOVERY_STATUS_INVALID_KEY_OR_VALUE),
};
const Name kServerNames[] = {
    KLOT_NAME(KLOT__SERVER_GET_BOUND_PORT_STATUS_NOT_STARTED),
    KLOT_NAME(KLOT__SERVER_START_STATUS_ALREADY_RUNNING),
    KLOT_NAME(KLOT__SERVER_STATUS_NETWORK_ERROR),
    KLOT_NAME(KLOT__SERVER_STOP_STATUS_NOT_RUNNING),
    KLOT_NAME(KLOT__SERVER_REBIND_STATUS_NOT_RUNNING),
};
const Name kInfoNames[] = {
    KLOT_NAME(KLOT__INFO_SET_STATUS_INVALID_VALUE),
    KLOT_NAME(KLOT__INFO_SET_STATUS_INVALID_KEY),
};
const Name kClientNames[] = {
    KLOT_NAME(KLOT__CLIENT_STATUS_NETWORK_ERROR),
    KLOT_NAME(KLOT__CLIENT_STATUS_INVALID_STATE),
    KLOT_NAME(KLOT__CLIENT_STATUS_CANCELED),
};
const Name kSessionNames[] = {
    KLOT_NAME(KLOT__SESSION_STATUS_INVALID_SCRIPT),
    KLOT_NAME(KLOT__SESSION_STATUS_ALREADY_RUNNING),
    KLOT_NAME(KLOT__SESSION_STATUS_PRECONDITION_NOT_MET),
};
const Name kOutputPluginNames[] = {
    KLOT_NAME(KLOT__OUTPUT_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED),
    KLOT_NAME(KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN),
    KLOT_NAME(KLOT__OUTPUT_PLUGIN_STATUS_INVALID_STATE),
    KLOT_NAME(KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_OPEN_FAILED),
    KLOT_NAME(KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_INIT_FAILED),
    KLOT_NAME(KLOT__OUTPUT_PLUGIN_STATUS_INVALID_CONFIG),
    KLOT_NAME(KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_IN_USE),
};
const Name kVolumePluginNames[] = {
    KLOT_NAME(KLOT__VOLUME_PLUGIN_STATUS_FORMAT_NOT_SUPPORTED),
    KLOT_NAME(KLOT__VOLUME_PLUGIN_STATUS_OUTPUT_PLUGIN_NOT_FOUND),
    KLOT_NAME(KLOT__VOLUME_PLUGIN_STATUS_OUTPUT_PLUGIN_NOT_SUPPORTED),
    KLOT_NAME(KLOT__VOLUME_PLUGIN_STATUS_VOLUME_NOT_SUPPORTED),
    KLOT_NAME(KLOT__VOLUME_PLUGIN_STATUS_DEVICE_OPEN_FAILED),
    KLOT_NAME(KLOT__VOLUME_PLUGIN_STATUS_DEVICE_INIT_FAILED),
    KLOT_NAME(KLOT__VOLUME_PLUGIN_STATUS_INVALID_CONFIG),
};
const Name kSourceSelectionNames[] = {
    KLOT_NAME(KLOT__SOURCE_SELECTION_PLUGIN_STATUS_SOURCE_NOT_AVAILABLE),
    KLOT_NAME(KLOT__SOURCE_SELECTION_PLUGIN_STATUS_TIMEOUT),
};

#undef KLOT_NAME

// Kept apart from g_registry_once because static_init_once reaches registry() while this one is
// still running; sharing one control would make pthread_once wait on itself.
pthread_once_t g_static_once = PTHREAD_ONCE_INIT;

// Both bounds are inclusive and the ranges do not overlap, so the order of these calls does not
// affect which namer answers.
void static_init_once()
{
    KC__status_register(1000, 1999, KLOT__log_status_to_string);
    KC__status_register(3000, 3999, KLOT__discovery_status_to_string);
    KC__status_register(5000, 5999, KLOT__info_status_to_string);
    KC__status_register(6000, 6999, KLOT__client_status_to_string);
    KC__status_register(7000, 7999, KLOT__session_status_to_string);
    KC__status_register(2000, 2999, KLOT__device_status_to_string);
    KC__status_register(4000, 4999, KLOT__server_status_to_string);
    KC__status_register(8000, 8999, KLOT__output_plugin_status_to_string);
    KC__status_register(9000, 9999, KLOT__volume_plugin_status_to_string);
    KC__status_register(10000, 10999, KLOT__source_selection_plugin_status_to_string);
    KC__status_register(11000, 11999, KLOT__transport_plugin_status_to_string);
}

} // namespace

extern "C" {

// Works before KLOT__static_init, since the registry is made on demand. A namer identifies its
// registration: a second call with the same namer is ignored, even with different bounds.
void KC__status_register(int32_t first, int32_t last, KC__StatusNamer namer)
{
    Registry &r = registry();
    pthread_mutex_lock(&r.mutex);
    bool known = false;
    for (KC__ListNode *node = r.ranges.head; node && !known; node = node->next)
        known = static_cast<Range *>(node->data)->namer == namer;
    if (!known) {
        // The list stores this pointer, so the range must outlive the call. If the allocation
        // fails, nothing is registered and the codes stay unknown.
        auto *range = static_cast<Range *>(KC__allocator_alloc(nullptr, sizeof(Range)));
        if (range) {
            range->first = first;
            range->last = last;
            range->namer = namer;
            // A failed push leaves the range owned here, so it is freed before the lock is
            // released.
            if (!KC__list_push(&r.ranges, range))
                KC__allocator_free(nullptr, range);
        }
    }
    pthread_mutex_unlock(&r.mutex);
}

// Returns null for a code nobody names, so callers must be ready for that. The caller does not own
// the text.
const char *KC__status_to_string(int32_t code)
{
    const char *name = nullptr;
    // The bounds check keeps negative and larger codes from indexing outside the eight names.
    if (code >= 0 && code <= 7)
        name = kCommonNames[code];
    Registry &r = registry();
    pthread_mutex_lock(&r.mutex);
    for (KC__ListNode *node = r.ranges.head; node; node = node->next) {
        const Range *range = static_cast<const Range *>(node->data);
        if (range->first <= code && code <= range->last) {
            // The namer's answer replaces whatever was found before, even when it is null, and the
            // search stops at the first matching range. A namer must not call back into this
            // function or KC__status_register, as both lock the mutex held here.
            name = range->namer(code);
            break;
        }
    }
    pthread_mutex_unlock(&r.mutex);
    // Reached both by codes outside every range and by codes inside one that its namer does not
    // list, such as 1500.
    if (!name)
        fprintf(stderr, "KC__status_to_string: unknown status %d\n", (int)code);
    return name;
}

// The range 1000 to 1999 is claimed but has no names, so its codes end up reported as unknown.
const char *KLOT__log_status_to_string(int32_t)
{
    return nullptr;
}

const char *KLOT__device_status_to_string(int32_t code)
{
    return lookup(kDeviceNames, code);
}

const char *KLOT__discovery_status_to_string(int32_t code)
{
    return lookup(kDiscoveryNames, code);
}

const char *KLOT__server_status_to_string(int32_t code)
{
    return lookup(kServerNames, code);
}

const char *KLOT__info_status_to_string(int32_t code)
{
    return lookup(kInfoNames, code);
}

const char *KLOT__client_status_to_string(int32_t code)
{
    return lookup(kClientNames, code);
}

const char *KLOT__session_status_to_string(int32_t code)
{
    return lookup(kSessionNames, code);
}

const char *KLOT__output_plugin_status_to_string(int32_t code)
{
    return lookup(kOutputPluginNames, code);
}

const char *KLOT__volume_plugin_status_to_string(int32_t code)
{
    return lookup(kVolumePluginNames, code);
}

const char *KLOT__source_selection_plugin_status_to_string(int32_t code)
{
    return lookup(kSourceSelectionNames, code);
}

// Like the log namer, this answers null for its whole range, 11000 to 11999.
const char *KLOT__transport_plugin_status_to_string(int32_t)
{
    return nullptr;
}

// May be called repeatedly and from several threads: pthread_once registers the ranges once and
// holds concurrent callers until that is done. Module codes are looked up in vain until their
// range has been registered.
void KLOT__static_init(void)
{
    pthread_once(&g_static_once, static_init_once);
}

} // extern "C"
