/*
 * fuzz_render_actions.cc - the renderer's handling of what a control point
 * sends: the input, parsed by ixml as an action request document, is
 * dispatched to every action of the three services (with LastChange
 * collectors open and an engine record that does nothing), and handed as
 * text to the DIDL-Lite helpers, xml_escape, the seek-target reader and
 * the URI check.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render_internal.h"

int get_player_status(void)
{
    return 2;
}

void mute_callback(int)
{
}

/* ixml's parser drops the text nodes it has made when a document turns
 * out ill-formed (a missing namespace declaration, for one): its leak, not
 * the renderer's, which frees every document it parses. */
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:ixmlDocument_createTextNodeEx\n";
}

namespace {

void noop() {}
void noop_volume(double) {}
void noop_uri(const char *) {}
int zero() { return 0; }
int noop_seek(int) { return 0; }

dlna_render_ops g_record = {nullptr, noop, noop, noop, noop_volume, noop_uri, zero, zero,
                            noop_seek, zero, 100, 50, 0, "fuzz", nullptr};

void set_up()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    render_desc_setup("Zuvo TQ58", "ZuvoRender-1_0-fuzz", nullptr);
    render_out_init(&g_record);
    render_device_desc_g.setup_hook();
    render_service *with_lastchange[] = {avt_service(), rcs_service()};
    for (render_service *s : with_lastchange) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->batch = change_batch_new(service_store(s), s->lastchange_ns, nullptr, s->service_id);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up();
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *c = text.c_str(); // up to the first NUL, as ixml reads it

    IXML_Document *doc = xmlu_parse(c);
    render_service *services[] = {avt_service(), rcs_service(), cm_service()};
    for (render_service *svc : services) {
        for (int a = 0; a < svc->action_count; a++) {
            UpnpActionRequest *req = UpnpActionRequest_new();
            UpnpActionRequest_strcpy_ActionName(req, svc->actions[a].name);
            UpnpActionRequest_strcpy_ServiceID(req, svc->service_id);
            UpnpActionRequest_set_ActionRequest(req, doc);
            render_event_handler(UPNP_CONTROL_ACTION_REQUEST, req, nullptr);
            IXML_Document *result = UpnpActionRequest_get_ActionResult(req);
            if (result)
                ixmlDocument_free(result);
            UpnpActionRequest_delete(req);
        }
    }
    if (doc)
        ixmlDocument_free(doc);
    std::free(g_record.next_uri);
    g_record.next_uri = nullptr;
    render_ends_take();

    track_meta meta = {strdup("T & <x>"), strdup("A"), nullptr, strdup("G"), nullptr};
    std::string updated = didl_update_meta(&meta, c);
    track_meta parsed = {nullptr, nullptr, nullptr, nullptr, nullptr};
    didl_parse_meta(&parsed, c);
    didl_parse_meta(&parsed, updated.c_str());
    int changes = 0;
    didl_replace_element(text, "<dc:title>", "</dc:title>", "x", &changes);
    track_meta_clear(&parsed);
    track_meta_clear(&meta);
    xml_escape(c);
    avt_parse_seek_target(c);
    avt_uri_acceptable(c);
    return 0;
}
