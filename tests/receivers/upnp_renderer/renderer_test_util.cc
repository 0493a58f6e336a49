/*
 * renderer_test_util.cc - in-process action dispatch and LastChange logs
 * for the renderer's tests.
 */
#include "renderer_test_util.h"

#include <thread>

// The first match wins if a name occurs twice. An argument that is present but empty gives "",
// which a test can tell from an absent one.
std::string ActionResult::get(const std::string &name) const
{
    for (const auto &kv : out)
        if (kv.first == name)
            return kv.second;
    return "<missing>";
}

// A name other than "avt" and "rcs" selects the third service, so a misspelt one lands there
// without an error.
render_service *service_named(const std::string &name)
{
    if (name == "avt")
        return avt_service();
    if (name == "rcs")
        return rcs_service();
    return cm_service();
}

ActionResult invoke(render_service *svc, const std::string &action, const Args &args,
                    render_device *dev)
{
    // Only the argument values are escaped. The action and argument names go in as they are and
    // must already be valid XML names.
    std::string text = "<u:" + action + " xmlns:u=\"" + svc->service_type + "\">";
    for (const auto &kv : args)
        text += "<" + kv.first + ">" + xml_escape(kv.second.c_str()) + "</" + kv.first + ">";
    text += "</u:" + action + ">";
    IXML_Document *doc = xmlu_parse(text.c_str());
    // A function that returns a value cannot use ASSERT_NE, so a parse failure is recorded here
    // and the call goes on.
    EXPECT_NE(doc, nullptr) << text;

    UpnpActionRequest *req = UpnpActionRequest_new();
    UpnpActionRequest_strcpy_ActionName(req, action.c_str());
    UpnpActionRequest_strcpy_ServiceID(req, svc->service_id);
    UpnpActionRequest_set_ActionRequest(req, doc);
    // The handler is called directly on this thread, and the outcome is read from the same request
    // once it returns.
    render_event_handler(UPNP_CONTROL_ACTION_REQUEST, req, dev);

    ActionResult r;
    r.code = UpnpActionRequest_get_ErrCode(req);
    r.error = UpnpActionRequest_get_ErrStr_cstr(req);
    IXML_Document *result = UpnpActionRequest_get_ActionResult(req);
    if (result) {
        // Set even when the response carries no output arguments, so an empty out can be told from
        // no response at all.
        r.has_result = true;
        IXML_Node *resp = nullptr;
        // Finds the response element among the document's children, passing over nodes that are
        // not elements. Without one, the loop below does not run.
        for (IXML_Node *n = ixmlNode_getFirstChild(&result->n); n; n = ixmlNode_getNextSibling(n))
            if (ixmlNode_getNodeType(n) == eELEMENT_NODE)
                resp = n;
        for (IXML_Node *n = resp ? ixmlNode_getFirstChild(resp) : nullptr; n; n = ixmlNode_getNextSibling(n))
            if (ixmlNode_getNodeType(n) == eELEMENT_NODE)
                r.out.emplace_back(ixmlNode_getNodeName(n),
                                   xmlu_text(reinterpret_cast<IXML_Element *>(n)));
        ixmlDocument_free(result);
    }
    // r holds its own strings by now, so the documents and the request can be released.
    if (doc)
        ixmlDocument_free(doc);
    UpnpActionRequest_delete(req);
    return r;
}

ActionResult invoke0(render_service *svc, const std::string &action, const Args &args,
                     render_device *dev)
{
    Args all = {{"InstanceID", "0"}};
    // The caller's arguments follow in their order: {Speed, 1} is sent as InstanceID, Speed. An
    // InstanceID among them would be sent a second time.
    all.insert(all.end(), args.begin(), args.end());
    return invoke(svc, action, all, dev);
}

void LastChangeLog::attach(render_service *svc)
{
    // A log listens to one service at a time, so attaching again moves it. Values already
    // collected stay.
    detach();
    svc_ = svc;
    std::lock_guard<std::mutex> lock(svc->mutex);
    var_store_listen(service_store(svc), on_change, this);
}

void LastChangeLog::detach()
{
    // Makes a second detach harmless: the destructor runs one after TearDown has already detached.
    if (!svc_)
        return;
    std::lock_guard<std::mutex> lock(svc_->mutex);
    if (svc_->store) {
        auto &ls = svc_->store->listeners;
        // Entries are recognised by their user pointer, which attach set to this log. Other
        // listeners stay in place.
        for (auto it = ls.begin(); it != ls.end();)
            it = it->second == this ? ls.erase(it) : it + 1;
    }
    svc_ = nullptr;
}

void LastChangeLog::on_change(void *user, int, const char *name, const char *, const char *now)
{
    if (std::string(name) != "LastChange")
        return;
    auto *self = static_cast<LastChangeLog *>(user);
    // lock_ is separate from the service's mutex, so a test reads or awaits values without holding
    // up the service.
    std::lock_guard<std::mutex> lock(self->lock_);
    self->values_.emplace_back(now);
    self->wake_.notify_all();
}

std::vector<std::string> LastChangeLog::values()
{
    std::lock_guard<std::mutex> lock(lock_);
    return values_;
}

size_t LastChangeLog::count()
{
    std::lock_guard<std::mutex> lock(lock_);
    return values_.size();
}

void LastChangeLog::clear()
{
    std::lock_guard<std::mutex> lock(lock_);
    values_.clear();
}

// All texts must occur in one and the same value; two values holding one each do not count. Values
// logged before the call count too, so clear() comes first when only new ones matter.
bool LastChangeLog::wait_for(const std::vector<std::string> &texts, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    return wake_.wait_for(lock, timeout, [&] {
        for (const std::string &v : values_) {
            bool all = true;
            for (const std::string &t : texts)
                all = all && v.find(t) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    });
}

bool eventually(const std::function<bool()> &fn, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (fn())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last try after the deadline catches a change during the final sleep, and means fn runs at
    // least once even with a zero timeout.
    return fn();
}

void RendererInProcess::SetUp()
{
    // The recording engine's state is shared between tests, so each one starts by putting it back
    // to known values.
    rec::set_status(4);
    rec::set_position_s(0);
    rec::set_duration_ms(0);
    rec::set_on_stop(nullptr);
    rec::set_on_set_uri(nullptr);
    render_desc_setup("Zuvo TQ58", "ZuvoRender-1_0-test", nullptr);
    ASSERT_EQ(render_out_init(rec::record()), 0);
    render_device_desc_g.setup_hook();
    dev_.desc = &render_device_desc_g;
    dev_.handle = -1;
    ASSERT_EQ(avt_init(&dev_), 0);
    ASSERT_EQ(rcs_init(&dev_), 0);
    // The logs can attach only once the services are initialised, so whatever was published before
    // this point is not in them.
    avt_log_.attach(avt_service());
    rcs_log_.attach(rcs_service());
    // Runs last so that the test begins with a cleared recorder, whatever the steps above left in
    // it.
    rec::clear();
}

void RendererInProcess::TearDown()
{
    avt_log_.detach();
    rcs_log_.detach();
    rec::set_on_stop(nullptr);
    rec::set_on_set_uri(nullptr);
    avt_shutdown();
    {
        std::lock_guard<std::mutex> lock(rcs_service()->mutex);
        // dev_ is a member of the fixture and dies with it, so the service's batch must not keep
        // pointing at it.
        rcs_service()->batch->device = nullptr;
    }
    free(rec::record()->next_uri);
    // Reset after the free so that no later test reads or frees the old string again.
    rec::record()->next_uri = nullptr;
    rec::clear();
}

std::string RendererInProcess::avt_var(int index)
{
    std::lock_guard<std::mutex> lock(avt_service()->mutex);
    const char *v = var_store_get(service_store(avt_service()), index);
    // The text is copied into the result while the mutex is still held. A null value reads as "",
    // the same as an empty one.
    return v ? v : "";
}

std::string RendererInProcess::rcs_var(int index)
{
    std::lock_guard<std::mutex> lock(rcs_service()->mutex);
    const char *v = var_store_get(service_store(rcs_service()), index);
    return v ? v : "";
}

bool RendererInProcess::wait_avt_var(int index, const std::string &value, std::chrono::milliseconds timeout)
{
    // avt_var takes the mutex afresh for each poll, leaving the service free to change the
    // variable in between.
    return eventually([&] { return avt_var(index) == value; }, timeout);
}
