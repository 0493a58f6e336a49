/*
 * klot_info.cc - the device information. It owns its dictionary and the
 * copies of every key and value in it.
 */
#include "klot_info.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "kc_dict.h"
#include "klot_status.h"

// Keeps a set of key/value strings describing the device, held in a dictionary behind a mutex.
// Creation seeds two version entries through the same setter callers use, so these pass the same
// key and length checks. The setter stores private copies; lookup copies the value out into the
// caller's buffer, while iteration hands the callback the stored strings themselves. Validation
// checks that the required keys are present.
struct KLOT__Info {
    const KC__Allocator *allocator;
    KLOT__Log *log;
    pthread_mutex_t mutex;
    KC__Dict dict;
};

namespace {

// Both destroy slots are filled, so the dictionary frees its keys and values: only allocated
// copies may be inserted, never a caller's pointer or a literal.
const KC__DictOps kInfoOps = {KC__dict_str_hash, KC__dict_str_equal, KC__dict_str_destroy,
                              KC__dict_str_destroy};

const char *const kAcceptedKeys[] = {
    "vendor",       "output_name", "unique_id",        "serial",       "config_url", "model",
    "vendor_model", "auto_name",   "protocol_version", "klot_version", "version",
};

bool key_accepted(const char *key)
{
    // Any key with a leading underscore passes without being listed, but needs at least one
    // character after it: "_x" is accepted, "_" is not.
    if (key[0] == '_')
        return key[1] != '\0';
    for (const char *k : kAcceptedKeys)
        if (strcmp(k, key) == 0)
            return true;
    return false;
}

struct ForeachCall {
    int (*func)(const char *key, const char *value, void *user);
    void *user;
};

int foreach_pair(void *key, void *value, void *user)
{
    auto *call = static_cast<ForeachCall *>(user);
    return call->func(static_cast<const char *>(key), static_cast<const char *>(value), call->user);
}

/* Under the mutex: the value or null. */
const char *locked_get(KLOT__Info *info, const char *key)
{
    return static_cast<const char *>(KC__dict_lookup(&info->dict, key));
}

} // namespace

extern "C" {

int KLOT__info_new(const KC__Allocator *allocator, KLOT__Log *log, KLOT__Info **out_info)
{
    *out_info = nullptr;
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    KLOT__static_init();
    auto *info = static_cast<KLOT__Info *>(KC__allocator_alloc0(allocator, sizeof(KLOT__Info)));
    if (!info)
        return KC__STATUS_OUT_OF_MEMORY;
    info->allocator = allocator;
    info->log = log;
    pthread_mutex_init(&info->mutex, nullptr);
    KC__dict_init(&info->dict, allocator, &kInfoOps);
    // The setter uses the allocator, mutex and dictionary, so all three must be in place by here;
    // that also lets a failure go through the ordinary delete.
    int status = KLOT__info_set(info, "klot_version", "1.1.38");
    if (status == 0)
        status = KLOT__info_set(info, "protocol_version", "3");
    if (status != 0) {
        KLOT__info_delete(info);
        return status;
    }
    *out_info = info;
    return 0;
}

void KLOT__info_delete(KLOT__Info *info)
{
    if (!info)
        return;
    KC__dict_destroy(&info->dict);
    pthread_mutex_destroy(&info->mutex);
    KC__allocator_free(info->allocator, info);
}

int KLOT__info_set(KLOT__Info *info, const char *key, const char *value)
{
    if (!key || strlen(key) > KLOT__INFO_MAX_KEY || !key_accepted(key))
        return KLOT__INFO_SET_STATUS_INVALID_KEY;
    if (!value || strlen(value) > KLOT__INFO_MAX_VALUE)
        return KLOT__INFO_SET_STATUS_INVALID_VALUE;
    // Copied before the lock is taken, which keeps allocation of the strings out of the locked
    // section.
    char *key_copy = KC__allocator_strdup(info->allocator, key);
    char *value_copy = KC__allocator_strdup(info->allocator, value);
    if (!key_copy || !value_copy) {
        KC__allocator_free(info->allocator, key_copy);
        KC__allocator_free(info->allocator, value_copy);
        return KC__STATUS_OUT_OF_MEMORY;
    }
    pthread_mutex_lock(&info->mutex);
    int status = KC__dict_insert(&info->dict, key_copy, value_copy);
    pthread_mutex_unlock(&info->mutex);
    return status == 0 ? 0 : KC__STATUS_OUT_OF_MEMORY;
}

int KLOT__info_try_get_value(KLOT__Info *info, const char *key, char *value)
{
    if (!key)
        return 0;
    pthread_mutex_lock(&info->mutex);
    const char *found = locked_get(info, key);
    // The buffer must hold KLOT__INFO_MAX_VALUE + 1 bytes; the setter's length limit means nothing
    // is cut short. When the key is absent the buffer is left untouched.
    if (found)
        snprintf(value, KLOT__INFO_MAX_VALUE + 1, "%s", found);
    pthread_mutex_unlock(&info->mutex);
    return found != nullptr;
}

int KLOT__info_foreach(KLOT__Info *info,
                       int (*func)(const char *key, const char *value, void *user), void *user)
{
    ForeachCall call = {func, user};
    return KC__dict_foreach(&info->dict, foreach_pair, &call);
}

int KLOT__info_validate(KLOT__Info *info)
{
    static const char *const required[] = {"version", "model", "vendor", "unique_id",
                                           "protocol_version", "klot_version"};
    pthread_mutex_lock(&info->mutex);
    bool valid = true;
    for (const char *key : required) {
        const char *v = locked_get(info, key);
        // Only unique_id must also be non-empty; an empty model or vendor still counts as present.
        if (!v || (strcmp(key, "unique_id") == 0 && v[0] == '\0'))
            valid = false;
    }
    pthread_mutex_unlock(&info->mutex);
    return valid;
}

} // extern "C"
