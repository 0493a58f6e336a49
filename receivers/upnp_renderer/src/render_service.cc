/*
 * render_service.cc - the machinery the three services share: stores of
 * state-variable texts with change listeners, the LastChange collector
 * that turns a group of changes into one evented value, libupnp's device
 * callback (actions, variable queries, subscriptions), the argument and
 * reply helpers of the action handlers, and the SCPD text of a service.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <upnptools.h>

#include "render_internal.h"

/* ---------------- variable store ---------------- */

var_store *var_store_new(int count, const render_var_def *defs)
{
    auto *s = new var_store;
    s->count = count;
    s->defs.assign(defs, defs + count);
    // After the sort a variable's index is its position in defs and, as values is filled in the
    // same order, in values too. This holds only if the indices run from 0 to count - 1 without
    // gaps.
    std::sort(s->defs.begin(), s->defs.end(),
              [](const render_var_def &a, const render_var_def &b) { return a.index < b.index; });
    for (const render_var_def &d : s->defs)
        s->values.emplace_back(d.def ? d.def : "");
    return s;
}

// The returned pointer looks into the store and goes stale with the next set of that variable, so
// callers use or copy it while they still hold the service mutex. An index out of range gives null
// and leaves name untouched.
const char *var_store_get(var_store *store, int index, const char **name)
{
    if (!store || index < 0 || index >= store->count)
        return nullptr;
    if (name)
        *name = store->defs[index].name;
    return store->values[index].c_str();
}

int var_store_set(var_store *store, int index, const char *text)
{
    if (!store || index < 0 || index >= store->count)
        return 0;
    if (!text)
        text = "";
    // An equal text is no change: no listener runs and the result is 0. The collector relies on
    // this to avoid sending the same LastChange twice.
    if (store->values[index] == text)
        return 0;
    std::string old = std::move(store->values[index]);
    store->values[index] = text;
    // Listeners get copies of both texts, because one of them may set variables itself and so
    // replace the stored string while the others are still to be called.
    std::string now = store->values[index];
    for (const auto &l : store->listeners)
        l.first(l.second, index, store->defs[index].name, old.c_str(), now.c_str());
    return 1;
}

void var_store_listen(var_store *store, var_listener_fn cb, void *user)
{
    // The newest listener goes to the front and is called first. The list must not be altered from
    // within a listener, since var_store_set is walking it at that moment.
    if (store)
        store->listeners.insert(store->listeners.begin(), {cb, user});
}

void var_store_free(var_store *store)
{
    delete store;
}

// Creates the store on first use. There is no lock in here, so the caller must hold svc->mutex;
// two threads arriving together could otherwise each create one.
var_store *service_store(render_service *svc)
{
    if (!svc->store)
        svc->store = var_store_new(svc->var_count, svc->var_defs);
    return svc->store;
}

/* ---------------- Event XML ---------------- */

event_xml *event_xml_new(const char *ns)
{
    auto *x = new event_xml;
    x->ns = ns ? ns : "";
    return x;
}

void event_xml_add(event_xml *x, const char *name, const char *value)
{
    // The document is made with the first change, so a null doc means that nothing has been
    // collected; event_xml_take uses that to tell an empty batch. If no document can be made, the
    // change is left out of the event.
    if (!x->doc) {
        x->doc = xmlu_new_doc();
        if (!x->doc)
            return;
        IXML_Element *root =
            xmlu_add_element(x->doc, nullptr, "Event", x->ns.empty() ? nullptr : x->ns.c_str());
        x->instance = xmlu_add_with_attr(x->doc, root, "InstanceID", "val", "0");
    }
    IXML_Element *el = xmlu_add_with_attr(x->doc, x->instance, name, "val", value);
    // These variables exist per channel, so their elements must name one; it is always Master
    // here.
    static const char *const k_channel_vars[] = {"Volume", "VolumeDB", "Mute", "Loudness"};
    for (const char *v : k_channel_vars)
        if (std::strcmp(v, name) == 0)
            xmlu_set_attr(el, "channel", "Master");
}

bool event_xml_take(event_xml *x, std::string *out)
{
    if (!x->doc)
        return false;
    *out = xmlu_to_string(x->doc);
    xmlu_free_doc(x->doc);
    // Both pointers are cleared, as instance pointed into the document just freed. The next
    // event_xml_add then starts a fresh event.
    x->doc = nullptr;
    x->instance = nullptr;
    return true;
}

void event_xml_free(event_xml *x)
{
    if (!x)
        return;
    xmlu_free_doc(x->doc);
    delete x;
}

/* ---------------- LastChange collector ---------------- */

namespace {

// Turns what was collected into the new LastChange value and sends it. The steps run with the
// service mutex held by the caller, and each early return has already emptied the collector, so
// nothing is carried over into the next event.
void change_batch_publish(change_batch *b)
{
    std::string text;
    if (!event_xml_take(b->xml, &text))
        return;
    // Setting LastChange calls the listeners again, this collector's included, which then ignores
    // it through its skip flag. An unchanged text ends here without a notification.
    if (b->lastchange < 0 || !var_store_set(b->store, b->lastchange, text.c_str()))
        return;
    render_device *dev = b->device;
    // Without a registered device the value is still stored, so a later query or subscription
    // finds it.
    if (!dev || dev->handle < 0 || !dev->desc)
        return;
    // The event is XML carried as the text of one property, so its markup has to be escaped for
    // the way. The store keeps the plain form.
    std::string escaped = xml_escape(text.c_str());
    const char *names[] = {"LastChange"};
    const char *values[] = {escaped.c_str()};
    UpnpNotify(dev->handle, dev->desc->udn.c_str(), b->service_id.c_str(), names, values, 1);
    render_events_publish(b->service_id.c_str(), "LastChange", escaped);
}

void change_batch_on_change(void *user, int index, const char *name, const char *, const char *now)
{
    auto *b = static_cast<change_batch *>(user);
    if (index < 0 || index >= static_cast<int>(b->skip.size()) || b->skip[index])
        return;
    event_xml_add(b->xml, name, now);
    // Outside a batch each change is an event of its own. Within one, the elements pile up until
    // change_batch_end brings the count back to 0.
    if (b->open == 0)
        change_batch_publish(b);
}

}

change_batch *change_batch_new(var_store *store, const char *ns, render_device *device,
                               const char *service_id)
{
    auto *b = new change_batch;
    b->store = store;
    b->device = device;
    b->service_id = service_id ? service_id : "";
    b->xml = event_xml_new(ns);
    b->skip.assign(store->count, false);
    // The first event describes the full state: every variable except LastChange goes in, whether
    // it has changed or not.
    for (int i = 0; i < store->count; i++) {
        const char *name = nullptr;
        const char *value = var_store_get(store, i, &name);
        if (std::strcmp(name, "LastChange") == 0) {
            b->lastchange = i;
            continue;
        }
        event_xml_add(b->xml, name, value);
    }
    // Without this flag, publishing would set LastChange, the listener would collect that as a
    // change and publish again, without end.
    if (b->lastchange >= 0)
        b->skip[b->lastchange] = true;
    change_batch_publish(b);
    // Registered last, so that storing the first LastChange above does not yet come back to this
    // collector.
    var_store_listen(store, change_batch_on_change, b);
    return b;
}

void change_batch_skip(change_batch *b, int index)
{
    if (b && index >= 0 && index < static_cast<int>(b->skip.size()))
        b->skip[index] = true;
}

// Batches nest by counting: handle_action opens one around the handler and a ServiceBatch inside
// raises the count to 2, so the inner end publishes nothing and the whole action gives one event.
void change_batch_begin(change_batch *b)
{
    if (b)
        b->open++;
}

void change_batch_end(change_batch *b)
{
    if (!b)
        return;
    if (b->open > 0)
        b->open--;
    if (b->open == 0)
        change_batch_publish(b);
}

void change_batch_free(change_batch *b)
{
    if (!b)
        return;
    // The store holds a bare pointer to the collector and would call into freed memory if the
    // entry stayed. The store must therefore still exist here. Changes not yet published are
    // dropped.
    auto &ls = b->store->listeners;
    ls.erase(std::remove_if(ls.begin(), ls.end(),
                            [b](const auto &l) { return l.second == b; }),
             ls.end());
    event_xml_free(b->xml);
    delete b;
}

// The mutex is taken in the initializer list, so the store is created and the batch opened under
// it. The handler must not hold the mutex already, nor call action_reply_var while this object
// lives, as both lock it again.
ServiceBatch::ServiceBatch(render_service *svc) : svc_(svc), lock_(svc->mutex)
{
    service_store(svc_);
    change_batch_begin(svc_->batch);
}

ServiceBatch::~ServiceBatch()
{
    // The body of a destructor runs before the members are destroyed, so the event is published
    // while lock_ still holds the mutex.
    change_batch_end(svc_->batch);
}

/* ---------------- action helpers ---------------- */

namespace {

IXML_Node *request_action_element(action_ctx *ctx)
{
    IXML_Document *doc = UpnpActionRequest_get_ActionRequest(ctx->request);
    if (!doc)
        return nullptr;
    // The document's children may include nodes other than elements, such as comments; the first
    // element is the action itself.
    for (IXML_Node *n = ixmlNode_getFirstChild(&doc->n); n; n = ixmlNode_getNextSibling(n))
        if (ixmlNode_getNodeType(n) == eELEMENT_NODE)
            return n;
    return nullptr;
}

}

// For arguments a request may leave out: null means absent, with no error recorded and value
// untouched, whereas action_arg answers 402 for the same case.
const char *action_arg_opt(action_ctx *ctx, const char *name, std::string *value)
{
    IXML_Element *arg = xmlu_first_child(request_action_element(ctx), name);
    if (!arg)
        return nullptr;
    *value = xmlu_text(arg);
    return value->c_str();
}

const char *action_arg(action_ctx *ctx, const char *name, std::string *value)
{
    IXML_Node *action = request_action_element(ctx);
    if (!action) {
        action_fail(ctx, 402, "Invalid action request document");
        return nullptr;
    }
    IXML_Element *arg = xmlu_first_child(action, name);
    if (!arg) {
        action_fail(ctx, 402, "Missing action request argument (%s)", name);
        return nullptr;
    }
    *value = xmlu_text(arg);
    // The pointer belongs to the caller's string and lasts only as long as that is neither changed
    // nor destroyed.
    return value->c_str();
}

int action_reply(action_ctx *ctx, const char *name, const char *text)
{
    // Once an error is recorded no more arguments are added, so a handler that carries on cannot
    // attach a partial reply to a failure.
    if (ctx->status != 0)
        return -1;
    IXML_Document *result = UpnpActionRequest_get_ActionResult(ctx->request);
    // The first call finds a null result and libupnp creates the response document; later calls
    // append to it. The pointer may thus have changed and is stored back below.
    int rc = UpnpAddToActionResponse(&result,
                                     UpnpActionRequest_get_ActionName_cstr(ctx->request),
                                     ctx->service->service_type, name, text ? text : "");
    if (rc != UPNP_E_SUCCESS) {
        xmlu_free_doc(result);
        UpnpActionRequest_set_ActionResult(ctx->request, nullptr);
        UpnpActionRequest_set_ErrCode(ctx->request, 501);
        UpnpActionRequest_strcpy_ErrStr(ctx->request, UpnpGetErrorMessage(rc));
        // Marks the error as already explained, which keeps handle_action from replacing its text
        // with the general one.
        ctx->status = -1;
        return -1;
    }
    UpnpActionRequest_set_ActionResult(ctx->request, result);
    return 0;
}

int action_reply_var(action_ctx *ctx, int index, const char *name)
{
    std::string value;
    {
        // The value is copied under the mutex and the reply built after its release. A caller that
        // already holds the mutex, for example through a ServiceBatch, would block here for good.
        std::lock_guard<std::mutex> lock(ctx->service->mutex);
        const char *v = var_store_get(service_store(ctx->service), index);
        value = v ? v : "";
    }
    return action_reply(ctx, name, value.c_str());
}

void action_fail(action_ctx *ctx, int code, const char *format, ...)
{
    char msg[180];
    va_list ap;
    va_start(ap, format);
    // A text longer than 179 characters is cut to fit, with its end mark kept.
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    ctx->status = -1;
    xmlu_free_doc(UpnpActionRequest_get_ActionResult(ctx->request));
    // The arguments answered so far were freed just above, so the request must not keep pointing
    // at them.
    UpnpActionRequest_set_ActionResult(ctx->request, nullptr);
    UpnpActionRequest_set_ErrCode(ctx->request, code);
    UpnpActionRequest_strcpy_ErrStr(ctx->request, msg);
}

/* ---------------- SCPD ---------------- */

std::string render_scpd_xml(render_service *svc)
{
    IXML_Document *doc = xmlu_new_doc();
    if (!doc)
        return {};
    IXML_Element *root = xmlu_add_element(doc, nullptr, "scpd", "urn:schemas-upnp-org:service-1-0");
    IXML_Element *spec = xmlu_add_element(doc, root, "specVersion");
    xmlu_add_int(doc, spec, "major", 1);
    xmlu_add_int(doc, spec, "minor", 0);

    const render_var_def *defs = svc->var_defs;
    // Looks through the table by index value, since var_defs is in declaration order and an index
    // is no position in it. An unknown index gives an empty name.
    auto var_name = [&](int index) -> const char * {
        for (int i = 0; i < svc->var_count; i++)
            if (defs[i].index == index)
                return defs[i].name;
        return "";
    };

    IXML_Element *actions = xmlu_add_element(doc, root, "actionList");
    for (int a = 0; a < svc->action_count; a++) {
        IXML_Element *action = xmlu_add_element(doc, actions, "action");
        xmlu_add_text(doc, action, "name", svc->actions[a].name);
        // Taken by the action's position, so the two tables of a service must have the same order.
        const render_arg *args = svc->args[a];
        if (args && args[0].name) {
            IXML_Element *list = xmlu_add_element(doc, action, "argumentList");
            for (const render_arg *arg = args; arg->name; arg++) {
                IXML_Element *el = xmlu_add_element(doc, list, "argument");
                xmlu_add_text(doc, el, "name", arg->name);
                xmlu_add_text(doc, el, "direction", arg->dir == RENDER_OUT ? "out" : "in");
                xmlu_add_text(doc, el, "relatedStateVariable", var_name(arg->related));
            }
        }
    }

    // A sorted copy, because the table of the service is constant; the variables then appear in
    // index order, as in the store.
    std::vector<render_var_def> sorted(defs, defs + svc->var_count);
    std::sort(sorted.begin(), sorted.end(),
              [](const render_var_def &a, const render_var_def &b) { return a.index < b.index; });
    IXML_Element *table = xmlu_add_element(doc, root, "serviceStateTable");
    for (const render_var_def &d : sorted) {
        IXML_Element *sv = xmlu_add_element(doc, table, "stateVariable");
        xmlu_set_attr(sv, "sendEvents", d.send_events ? "yes" : "no");
        xmlu_add_text(doc, sv, "name", d.name);
        xmlu_add_text(doc, sv, "dataType", d.type);
        if (d.allowed) {
            IXML_Element *list = xmlu_add_element(doc, sv, "allowedValueList");
            for (const char *const *v = d.allowed; *v; v++)
                xmlu_add_text(doc, list, "allowedValue", *v);
        }
        if (d.range) {
            IXML_Element *range = xmlu_add_element(doc, sv, "allowedValueRange");
            xmlu_add_int64(doc, range, "minimum", d.range->min);
            xmlu_add_int64(doc, range, "maximum", d.range->max);
            // A step of 0 stands for none given: Volume gets a step of 1, VolumeDB only its
            // minimum and maximum.
            if (d.range->step != 0)
                xmlu_add_int64(doc, range, "step", d.range->step);
        }
        if (std::strcmp(d.name, "CurrentPlayMode") == 0 && d.def && std::strcmp(d.def, "NORMAL") == 0)
            xmlu_add_text(doc, sv, "defaultValue", d.def);
    }
    std::string text = xmlu_to_string(doc);
    xmlu_free_doc(doc);
    return text;
}

/* ---------------- libupnp's device callback ---------------- */

namespace {

render_service *service_by_id(const char *id)
{
    if (!id)
        return nullptr;
    render_service *all[] = {avt_service(), cm_service(), rcs_service()};
    for (render_service *s : all)
        if (std::strcmp(s->service_id, id) == 0)
            return s;
    return nullptr;
}

void handle_action(UpnpActionRequest *req, render_device *dev)
{
    render_service *svc = service_by_id(UpnpActionRequest_get_ServiceID_cstr(req));
    const char *name = UpnpActionRequest_get_ActionName_cstr(req);
    const render_action *action = nullptr;
    if (svc && name)
        for (int i = 0; i < svc->action_count; i++)
            if (std::strcmp(svc->actions[i].name, name) == 0)
                action = &svc->actions[i];
    // An unknown service ends here as well, since action stays null without one. No batch has been
    // opened yet, so there is nothing to close.
    if (!action) {
        // libupnp answers an error without a text as 501.
        UpnpActionRequest_set_ActionResult(req, nullptr);
        UpnpActionRequest_set_ErrCode(req, 401);
        UpnpActionRequest_strcpy_ErrStr(req, "Invalid Action");
        return;
    }
    {
        // The mutex is held only to open the batch, not across the handler, which locks it again
        // for each access. The open count is what keeps the changes together in between.
        std::lock_guard<std::mutex> lock(svc->mutex);
        change_batch_begin(svc->batch);
    }
    action_ctx ctx{req, 0, svc, dev};
    int rc = action->handler(&ctx);
    if (rc == 0) {
        // A handler that failed through action_fail or action_reply takes neither branch: its code
        // and text are already in the request.
        UpnpActionRequest_set_ErrCode(req, 0);
    } else if (ctx.status == 0) {
        // A handler that failed without saying why still must not answer
        // success with half a reply.
        xmlu_free_doc(UpnpActionRequest_get_ActionResult(req));
        UpnpActionRequest_set_ActionResult(req, nullptr);
        UpnpActionRequest_set_ErrCode(req, 501);
        UpnpActionRequest_strcpy_ErrStr(req, "Action Failed");
    }
    // Actions without output arguments, such as SetMute, never call action_reply; they still need
    // a response document, so an empty one is made.
    if (UpnpActionRequest_get_ErrCode(req) == 0 && !UpnpActionRequest_get_ActionResult(req))
        UpnpActionRequest_set_ActionResult(req, UpnpMakeActionResponse(name, svc->service_type, 0, nullptr));
    {
        // Closes the batch on success and failure alike. Leaving it open would keep the count
        // above 0 and silence all later events of the service.
        std::lock_guard<std::mutex> lock(svc->mutex);
        change_batch_end(svc->batch);
    }
}

void handle_var_request(UpnpStateVarRequest *req)
{
    render_service *svc = service_by_id(UpnpStateVarRequest_get_ServiceID_cstr(req));
    if (!svc) {
        UpnpStateVarRequest_set_ErrCode(req, 402);
        return;
    }
    const char *wanted = UpnpStateVarRequest_get_StateVarName_cstr(req);
    // Held until the return, because value points into the store while it is handed to the
    // request.
    std::lock_guard<std::mutex> lock(svc->mutex);
    var_store *store = service_store(svc);
    for (int i = 0; i < store->count; i++) {
        const char *name = nullptr;
        const char *value = var_store_get(store, i, &name);
        if (wanted && std::strcmp(name, wanted) == 0) {
            if (!UpnpStateVarRequest_set_CurrentVal(req, const_cast<char *>(value))) {
                UpnpStateVarRequest_set_ErrCode(req, 404);
                return;
            }
            UpnpStateVarRequest_set_ErrCode(req, 0);
            return;
        }
    }
    UpnpStateVarRequest_set_ErrCode(req, 404);
}

void handle_subscription(const UpnpSubscriptionRequest *req, render_device *dev)
{
    render_service *svc = service_by_id(UpnpSubscriptionRequest_get_ServiceId_cstr(req));
    if (!svc || !dev)
        return;
    // Held until the subscription is accepted, with the service mutex taken inside it and released
    // again before the accept. Code that needs both must take them in this order.
    std::lock_guard<std::mutex> dev_lock(dev->mutex);
    std::vector<std::string> names, values;
    render_subscription_values(svc, &names, &values);
    // These arrays only borrow the strings, so they are filled after names and values have reached
    // their final size; growing those later could move the texts.
    std::vector<const char *> np, vp;
    for (size_t i = 0; i < names.size(); i++) {
        np.push_back(names[i].c_str());
        vp.push_back(values[i].c_str());
    }
    UpnpAcceptSubscription(dev->handle, dev->desc->udn.c_str(), svc->service_id, np.data(),
                           vp.data(), static_cast<int>(np.size()),
                           UpnpSubscriptionRequest_get_SID_cstr(req));
}

/* Under svc->mutex. */
void subscription_values_locked(render_service *svc, std::vector<std::string> *names_out,
                                std::vector<std::string> *values_out)
{
    std::vector<std::string> &names = *names_out, &values = *values_out;
    if (svc->lastchange_ns) {
        std::string text;
        {
            // A collector of its own, apart from the batch's: a new subscriber needs the full
            // current state, and changes still pending in the batch must stay there for the
            // others.
            event_xml *x = event_xml_new(svc->lastchange_ns);
            var_store *store = service_store(svc);
            for (int i = 0; i < store->count; i++) {
                const char *name = nullptr;
                const char *value = var_store_get(store, i, &name);
                // Leaves out LastChange, which would contain itself, and the argument types, known
                // by their prefix of 11 characters; they hold no state of the device.
                if (std::strcmp(name, "LastChange") == 0 || std::strncmp(name, "A_ARG_TYPE_", 11) == 0)
                    continue;
                event_xml_add(x, name, value);
            }
            event_xml_take(x, &text);
            event_xml_free(x);
        }
        names.emplace_back("LastChange");
        values.push_back(xml_escape(text.c_str()));
    } else {
        // A service without LastChange offers its evented variables as they
        // are.
        var_store *store = service_store(svc);
        for (int i = 0; i < store->count; i++) {
            const char *name = nullptr;
            const char *value = var_store_get(store, i, &name);
            if (!store->defs[i].send_events)
                continue;
            names.emplace_back(name);
            values.push_back(xml_escape(value));
        }
    }
}

}

void render_subscription_values(render_service *svc, std::vector<std::string> *names,
                                std::vector<std::string> *values)
{
    std::lock_guard<std::mutex> lock(svc->mutex);
    subscription_values_locked(svc, names, values);
}

bool render_subscription_values_now(render_service *svc, std::vector<std::string> *names,
                                    std::vector<std::string> *values)
{
    // Tries the lock instead of waiting for it. On false the output vectors are untouched and the
    // caller may try again later.
    std::unique_lock<std::mutex> lock(svc->mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    subscription_values_locked(svc, names, values);
    return true;
}

int render_event_handler(Upnp_EventType type, const void *event, void *cookie)
{
    auto *dev = static_cast<render_device *>(cookie);
    switch (type) {
    case UPNP_CONTROL_ACTION_REQUEST:
        // The const is cast away because libupnp expects the answer to be written into the request
        // itself; a subscription is answered by a separate call and stays const.
        handle_action(static_cast<UpnpActionRequest *>(const_cast<void *>(event)), dev);
        break;
    case UPNP_CONTROL_GET_VAR_REQUEST:
        handle_var_request(static_cast<UpnpStateVarRequest *>(const_cast<void *>(event)));
        break;
    case UPNP_EVENT_SUBSCRIPTION_REQUEST:
        handle_subscription(static_cast<const UpnpSubscriptionRequest *>(event), dev);
        break;
    default:
        break;
    }
    return 0;
}
