/*
 * mdns_avahi.cc - the avahi backend of the mDNS publication: a client on
 * avahi's threaded poll that publishes the service once the daemon runs,
 * publishes again under avahi's alternative name after a collision, and
 * replaces itself after the daemon went away, so that the service comes
 * back with the daemon. Also the DACP browsing of a sender.
 *
 * Callbacks run on the poll's thread with its lock held; the receiver's
 * threads take that lock before they touch the browser or the browsed id.
 */
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "dacp.h"
#include "mdns.h"
#include "util.h"

namespace {

// Null outside a successful registration. avahi_dacp_monitor_set_id then returns without browsing,
// and avahi_dacp_monitor_stop cleans up without a lock.
AvahiThreadedPoll *tpoll = nullptr;
// client_callback swaps this for a new object after a disconnect, so pointers to a group or
// browser made through the old client must be cleared at the same moment.
AvahiClient *client = nullptr;
AvahiEntryGroup *group = nullptr;
// Allocated by avahi and released with avahi_free. After a collision it holds the alternative
// name, so it can differ from the name given to avahi_register.
char *service_name = nullptr;
// Kept because the service may be added again from a callback long after avahi_register has
// returned.
int service_port = 0;

// The browsed sender, shared between the receiver's threads and the poll's callbacks. An id
// without a browser means that the browser went with its client or could not be made; setting the
// same id again then makes a new one if there is a client.
struct dacp_browser_t {
    AvahiServiceBrowser *browser = nullptr;
    // A strdup copy, released with free, unlike service_name.
    char *dacp_id = nullptr;
    // Set by avahi_dacp_monitor_stop; new ids are refused until avahi_dacp_monitor_start clears
    // it.
    int stopped = 0;
};
dacp_browser_t dacp_browser;

void client_callback(AvahiClient *c, AvahiClientState state, void *);

// Declared ahead because register_service passes it to the group, and it calls register_service
// again after a collision.
void egroup_callback(AvahiEntryGroup *g, AvahiEntryGroupState state, void *);

void take_alternative_name()
{
    // The new name is derived from the old one, so the old string may be freed only afterwards.
    // Avahi counts up: "Box" becomes "Box #2", then "Box #3".
    char *alt = avahi_alternative_service_name(service_name ? service_name : "AirPlay");
    if (service_name)
        avahi_free(service_name);
    else
        log_debug("avahi attempt to free a NULL service name\n");
    service_name = alt;
}

// Fills the entry group and commits it. The client comes in as an argument because avahi can call
// client_callback from within avahi_client_new, before the global client is assigned.
void register_service(AvahiClient *c)
{
    if (!group) {
        group = avahi_entry_group_new(c, egroup_callback, nullptr);
        if (!group) {
            log_error("avahi_entry_group_new failed\n");
            return;
        }
    }
    // A group that still has entries already carries the service, so a repeated running state adds
    // no duplicate. The paths that want a new registration reset the group first.
    if (!avahi_entry_group_is_empty(group))
        return;
    AvahiStringList *txt = nullptr;
    const std::vector<std::string> records = mdns_txt_records();
    /* Each record is put in front of the list, and the list goes out last
     * entry first: in the table's order on the wire. */
    for (const std::string &r : records)
        txt = avahi_string_list_add(txt, r.c_str());
    int rc = 0;
    // Handles collisions that the daemon reports at once; those found on the network arrive later
    // in egroup_callback. Each round takes the next name and empties the group. After 16
    // collisions rc is still negative, so the error below is logged and nothing is committed.
    for (int attempt = 0; attempt < 16; attempt++) {
        rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  static_cast<AvahiPublishFlags>(0), service_name,
                                                  "_raop._tcp", nullptr, nullptr,
                                                  static_cast<uint16_t>(service_port), txt);
        if (rc != AVAHI_ERR_COLLISION)
            break;
        /* A service of this name is on the daemon already. */
        log_debug("avahi name collision -- look for another\n");
        take_alternative_name();
        avahi_entry_group_reset(group);
    }
    // The group keeps its own copy of the records, so the list is released on success and failure
    // alike.
    avahi_string_list_free(txt);
    if (rc < 0) {
        log_error("avahi_entry_group_add_service failed\n");
        return;
    }
    // Success here means only that the request was accepted. The outcome comes to egroup_callback
    // as established, collision or failure.
    if (avahi_entry_group_commit(group) < 0)
        log_error("avahi_entry_group_commit failed\n");
}

void egroup_callback(AvahiEntryGroup *g, AvahiEntryGroupState state, void *)
{
    const char *name = service_name ? service_name : "";
    switch (state) {
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
        log_debug("avahi: service '%s' group is not yet committed\n", name);
        break;
    case AVAHI_ENTRY_GROUP_REGISTERING:
        log_debug("avahi: service '%s' group is registering\n", name);
        break;
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        log_info("avahi: service '%s' successfully added\n", name);
        break;
    // Another host holds the name. The reset must come before register_service, which returns
    // early for a group that is not empty.
    case AVAHI_ENTRY_GROUP_COLLISION:
        log_debug("avahi name collision -- look for another\n");
        take_alternative_name();
        avahi_entry_group_reset(g);
        register_service(avahi_entry_group_get_client(g));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        log_error("avahi: entry group failure: %s\n",
                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
    default:
        log_error("avahi: unhandled egroup state: %d\n", state);
        break;
    }
}

void client_callback(AvahiClient *c, AvahiClientState state, void *)
{
    switch (state) {
    // The daemon is registering its own host records again, for instance after a host name change.
    // The service is taken out meanwhile, and the emptied group lets the next running state add it
    // anew.
    case AVAHI_CLIENT_S_REGISTERING:
        if (group) {
            const int rc = avahi_entry_group_reset(group);
            if (rc)
                debug(1, "avahi call response %d at %s, %d)\n", rc, __FILE__, __LINE__);
        }
        break;
    case AVAHI_CLIENT_S_RUNNING:
        register_service(c);
        break;
    case AVAHI_CLIENT_S_COLLISION:
        log_error("avahi client failure\n");
        break;
    case AVAHI_CLIENT_FAILURE:
        // The daemon went away. The group is freed while its client still exists, then the client,
        // and then a successor is made. dacp_id is kept, so the next avahi_dacp_monitor_set_id
        // with the same id finds no browser and starts one on the new client.
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
            if (group) {
                avahi_entry_group_free(group);
                group = nullptr;
            }
            /* The browser belongs to the old client and goes with it. */
            dacp_browser.browser = nullptr;
            avahi_client_free(c);
            if (c == client)
                client = nullptr;
            int err = 0;
            // With AVAHI_CLIENT_NO_FAIL the client is created even while no daemon runs and waits
            // for one; its running state then publishes the service again. The first client, in
            // avahi_register, lacks this flag, so there a missing daemon fails the registration.
            client = avahi_client_new(avahi_threaded_poll_get(tpoll), AVAHI_CLIENT_NO_FAIL,
                                      client_callback, nullptr, &err);
            if (!client) {
                log_error("avahi: failed to create a replacement client object: %s\n",
                          avahi_strerror(err));
                avahi_threaded_poll_quit(tpoll);
            }
        } else {
            log_error("avahi: client failure: %s\n", avahi_strerror(avahi_client_errno(c)));
            avahi_threaded_poll_quit(tpoll);
        }
        break;
    case AVAHI_CLIENT_CONNECTING:
        log_error("avahi: received AVAHI_CLIENT_CONNECTING\n");
        break;
    }
}

// Gets the answer of one resolver and passes the port on if the service belongs to the browsed
// sender. It compares with the id set now, so a late answer for an earlier id is dropped.
void resolve_callback(AvahiServiceResolver *r, AvahiIfIndex, AvahiProtocol,
                      AvahiResolverEvent event, const char *name, const char *type,
                      const char *domain, const char *, const AvahiAddress *, uint16_t port,
                      AvahiStringList *, AvahiLookupResultFlags, void *userdata)
{
    auto *b = static_cast<dacp_browser_t *>(userdata);
    if (event == AVAHI_RESOLVER_FOUND) {
        log_debug("resolve_callback: Service '%s' of type '%s' in domain '%s':\n", name, type, domain);
        // The id can be null while a browser still runs, because setting a null id clears the id
        // alone.
        if (b->dacp_id) {
            const char *p = dacp_service_id(name);
            if (!p) {
                log_error("Resolve callback: Can't see a DACP string in a DACP Record!\n");
            } else {
                // An id "0012AB" is compared and reported as "12AB".
                while (*p == '0')
                    p++;
                /* Leading zeros are no part of the id on either side. */
                if (dacp_ids_equal(p, b->dacp_id)) {
                    log_debug("resolve_callback: client dacp_id \"%s\" dacp port: %u.\n", p, port);
                    dacp_monitor_port_update_callback(p, port);
                }
            }
        }
    } else {
        log_info("(Resolver) Failed to resolve service '%s' of type '%s' in domain '%s': %s.\n", name,
                 type, domain,
                 avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(r))));
    }
    // One resolver serves for one answer, found or failed. browse_callback keeps no pointer to it,
    // so it has to be freed here, after its last use above.
    avahi_service_resolver_free(r);
}

// Starts a resolver for each new service, handing on the dacp_browser pointer as userdata. A
// service seen on several interfaces or protocols is reported for each, so the same port may be
// passed on more than once. Removals are ignored.
void browse_callback(AvahiServiceBrowser *b, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char *name, const char *type,
                     const char *domain, AvahiLookupResultFlags, void *userdata)
{
    if (event == AVAHI_BROWSER_NEW) {
        AvahiClient *c = avahi_service_browser_get_client(b);
        if (!avahi_service_resolver_new(c, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                        static_cast<AvahiLookupFlags>(0), resolve_callback, userdata))
            log_error("Failed to resolve service '%s': %s.\n", name,
                      avahi_strerror(avahi_client_errno(c)));
    } else if (event == AVAHI_BROWSER_FAILURE) {
        log_warn("avahi: browser failure. %s\n",
                 avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
        avahi_threaded_poll_quit(tpoll);
    }
}

// Returns 0 once the poll's thread runs, which may be before the service is established; later
// trouble is only logged. A negative result lets mdns_register go on to the next backend.
int avahi_register(const char *name, int port)
{
    service_name = avahi_strdup(name);
    service_port = port;
    tpoll = avahi_threaded_poll_new();
    if (!tpoll) {
        log_error("couldn't create avahi threaded tpoll!\n");
        return -1;
    }
    int err = 0;
    client = avahi_client_new(avahi_threaded_poll_get(tpoll), static_cast<AvahiClientFlags>(0),
                              client_callback, nullptr, &err);
    if (!client) {
        log_error("couldn't create avahi client: %s!\n", avahi_strerror(err));
        avahi_threaded_poll_free(tpoll);
        tpoll = nullptr;
        avahi_free(service_name);
        service_name = nullptr;
        return -1;
    }
    // Started last, so that client and the other globals are set before the poll's thread can use
    // them.
    if (avahi_threaded_poll_start(tpoll) < 0) {
        log_error("couldn't start avahi tpoll thread\n");
        avahi_client_free(client);
        client = nullptr;
        group = nullptr;
        avahi_threaded_poll_free(tpoll);
        tpoll = nullptr;
        avahi_free(service_name);
        service_name = nullptr;
        return -1;
    }
    return 0;
}

void avahi_unregister(void)
{
    log_info("enter avahi_unregister\n");
    if (tpoll) {
        // Once this returns, the poll's thread has ended and no callback can run, so the rest is
        // torn down without the lock. The poll goes last because the client is attached to it.
        avahi_threaded_poll_stop(tpoll);
        if (client) {
            log_debug("avahi: deregister the client\n");
            if (group) {
                avahi_entry_group_free(group);
                group = nullptr;
            }
            dacp_browser.browser = nullptr; /* freed with the client */
            log_debug("avahi: free the client\n");
            avahi_client_free(client);
            client = nullptr;
        } else {
            log_error("avahi attempting to unregister a NULL client\n");
        }
        avahi_threaded_poll_free(tpoll);
        tpoll = nullptr;
    }
    avahi_free(service_name);
    service_name = nullptr;
    log_info("exit avahi_unregister\n");
}

// Resets the state only; browsing begins with the first id given to avahi_dacp_monitor_set_id.
void avahi_dacp_monitor_start(void)
{
    dacp_browser.browser = nullptr;
    free(dacp_browser.dacp_id);
    dacp_browser.dacp_id = nullptr;
    dacp_browser.stopped = 0;
    log_debug("avahi_dacp_monitor_start Avahi DACP monitor successfully started\n");
}

// Sets, changes or, with null, clears the browsed id. A different id replaces both copy and
// browser; the same id does nothing while its browser lives or while there is no client to browse
// through.
void avahi_dacp_monitor_set_id(const char *dacp_id)
{
    if (dacp_browser.stopped) {
        log_error("DACP monitor is stopped.\n");
        return;
    }
    if (!tpoll)
        return;
    avahi_threaded_poll_lock(tpoll);
    if (dacp_browser.dacp_id) {
        /* The same id again starts nothing new, unless its browser went with
         * a client that the daemon's restart replaced. */
        if (!dacp_id || (strcmp(dacp_id, dacp_browser.dacp_id) == 0 &&
                         (dacp_browser.browser || !client))) {
            if (!dacp_id) {
                free(dacp_browser.dacp_id);
                dacp_browser.dacp_id = nullptr;
            }
            avahi_threaded_poll_unlock(tpoll);
            return;
        }
        free(dacp_browser.dacp_id);
        dacp_browser.dacp_id = nullptr;
    } else if (!dacp_id) {
        avahi_threaded_poll_unlock(tpoll);
        return;
    }
    // If this fails, the old id is already gone and the old browser stays, its answers ignored for
    // want of an id. The next call tries again.
    char *copy = strdup(dacp_id);
    if (!copy) {
        log_warn("avahi_dacp_set_id: can not allocate a dacp_id string in dacp_browser_struct.\n");
        avahi_threaded_poll_unlock(tpoll);
        return;
    }
    // The service type is the same for every id, but a running browser does not announce known
    // services again. A new one reports those already present, so a sender that was there before
    // its id was set is still resolved.
    if (dacp_browser.browser)
        avahi_service_browser_free(dacp_browser.browser);
    dacp_browser.browser = nullptr;
    dacp_browser.dacp_id = copy;
    if (client) {
        dacp_browser.browser = avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_dacp._tcp", nullptr,
            static_cast<AvahiLookupFlags>(0), browse_callback, &dacp_browser);
        if (!dacp_browser.browser)
            log_warn("failed to create avahi service browser: %s\n",
                     avahi_strerror(avahi_client_errno(client)));
    }
    avahi_threaded_poll_unlock(tpoll);
    log_debug("dacp_monitor for \"%s\"\n", dacp_id);
}

// mdns_unregister calls this before avahi_unregister, so the poll's thread is still running and
// the lock is needed, and the browser is freed while its client exists.
void avahi_dacp_monitor_stop(void)
{
    if (tpoll)
        avahi_threaded_poll_lock(tpoll);
    if (dacp_browser.browser)
        avahi_service_browser_free(dacp_browser.browser);
    dacp_browser.browser = nullptr;
    dacp_browser.stopped = 1;
    free(dacp_browser.dacp_id);
    dacp_browser.dacp_id = nullptr;
    if (tpoll)
        avahi_threaded_poll_unlock(tpoll);
    log_debug("avahi_dacp_monitor_stop Avahi DACP monitor successfully stopped\n");
}

} // namespace

// The functions above have internal linkage, so the front reaches them through this table, whose
// entries must follow the field order of mdns_backend.
mdns_backend mdns_avahi = {"avahi", avahi_register, avahi_unregister, avahi_dacp_monitor_start,
                           avahi_dacp_monitor_set_id, avahi_dacp_monitor_stop};
