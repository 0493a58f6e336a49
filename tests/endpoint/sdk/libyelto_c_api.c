/*
 * libyelto_c_api.c - the public headers of the endpoint library as a C
 * program sees them: they compile as C and their records are usable.
 */
#include <string.h>

#include "kc_alloc.h"
#include "kc_dict.h"
#include "kc_guid.h"
#include "kc_list.h"
#include "kc_log.h"
#include "kc_netstatus.h"
#include "klot_client.h"
#include "klot_device.h"
#include "klot_discovery.h"
#include "klot_info.h"
#include "klot_listeners.h"
#include "klot_log.h"
#include "klot_plugins.h"
#include "klot_script.h"
#include "klot_server.h"
#include "klot_session.h"
#include "klot_status.h"

int libyelto_c_api_check(void);

/* Each check is folded into ok with &&, so after the first failure the later checks, and the calls
   inside them, are skipped while the plain init and destroy calls still run. The result is 1 only
   if everything held; a failed string init returns 0 at once. */
int libyelto_c_api_check(void)
{
    KC__String s;
    KC__List list;
    KC__Dict dict;
    KC__Guid guid;
    KLOT__VolumeState state;
    KLOT__VolumeStateListeners listeners;
    int ok = 1;

    if (KC__string_init(&s, &KC__malloc_allocator) != 0)
        return 0;
    KC__string_append_printf(&s, "%s-%d", "c", 58);
    ok = ok && strcmp(s.text, "c-58") == 0;
    KC__string_destroy(&s);

    KC__list_init(&list, NULL);
    /* Only the address of guid is used here and in the dictionary, so it need not be filled yet. */
    KC__list_push(&list, &guid);
    ok = ok && list.count == 1 && KC__list_shift(&list) == &guid;
    KC__list_destroy(&list);

    KC__dict_init(&dict, NULL, NULL);
    /* The key is the number 7 carried in a pointer, not an address to follow. */
    ok = ok && KC__dict_insert(&dict, (void *)(unsigned long)7, &guid) == 0;
    ok = ok && KC__dict_lookup(&dict, (void *)(unsigned long)7) == &guid;
    KC__dict_destroy(&dict);

    KC__guid_init_random(&guid);
    memset(&state, 0, sizeof state);
    state.mute = true;
    /* No listener is added, so this runs invoke on an empty set. */
    KLOT__volume_state_listeners_init(&listeners, NULL);
    KLOT__volume_state_listeners_invoke(&listeners, &state);
    KLOT__volume_state_listeners_destroy(&listeners);
    ok = ok && sizeof(KLOT__VolumeState) == 64 && sizeof(KC__Guid) == 16;
    ok = ok && strcmp(KC__status_to_string(KC__STATUS_NOT_FOUND), "KC__STATUS_NOT_FOUND") == 0;
    /* Sizes are counted in pointers so that the check holds for both 32-bit and 64-bit builds. */
    ok = ok && sizeof(KLOT__OutputPlugin) == 15 * sizeof(void *) &&
         sizeof(KLOT__VolumePlugin) == 8 * sizeof(void *) &&
         sizeof(KLOT__TransportPlugin) == 5 * sizeof(void *) &&
         sizeof(KLOT__SourceSelectionPlugin) == 6 * sizeof(void *);
    {
        /* m starts as NULL because an earlier failure skips the creation, and the delete below
           still receives it. */
        KLOT__SessionMessage *m = NULL;
        ok = ok && KLOT__session_message_new(NULL, 3, "ab", 2, 0, &m) == 0 && m->length == 2 &&
             memcmp(m->data, "ab", 2) == 0;
        KLOT__session_message_delete(m);
    }
    {
        KLOT__DiscoveryMessage *m = NULL;
        ok = ok && KLOT__discovery_message_new(NULL, &m) == 0 &&
             KLOT__discovery_message_set(m, "k", "v") == 0 &&
             strcmp(KLOT__discovery_message_get(m, "k"), "v") == 0;
        KLOT__discovery_message_delete(m);
    }
    ok = ok && KLOT__LL_JSON_REQUEST == 0x80000001u && KLOT__CLIENT_CONNECTED == 2;
    return ok;
}
