/*
 * render_device.cc - the renderer as a UPnP device: the entry points the
 * engine calls, the renderer's thread, the device descriptor and its
 * description XML, the files served under "/upnp" (SCPDs and icons) and
 * the start of the libupnp stack, with its loopback stop sockets walled.
 *
 * The descriptor, the service stores and the served files are process-wide
 * and built once; a second start after an exit brings the stack up again
 * over them without registering anything twice.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <vector>

#include "box.h"
#include "dlna_render.h"
#include "net_util.h"
#include "render_internal.h"

namespace {

const render_icon k_icon64 = {64, 64, 24, "/upnp/quorel-64x64.png", "image/png"};
const render_icon k_icon128 = {128, 128, 24, "/upnp/quorel-128x128.png", "image/png"};
const render_icon *const k_icons[] = {&k_icon64, &k_icon128, nullptr};
/* How long the announcements and search answers hold (s). */
constexpr int k_advert_max_age = 100;

/* The stack's own loopback datagram sockets: its HTTP server ends on a
 * datagram "ShutDown" to one of them, from any process of the box. They
 * take only the renderer's own datagrams while the device runs, and the
 * stack's own again just before it is stopped (the stack stops its server
 * with such a datagram). */
std::vector<int> g_stop_sockets;

void wall_stop_sockets(const std::vector<int> &before)
{
    g_stop_sockets.clear();
    for (int fd : render_loopback_datagram_sockets())
        if (!std::binary_search(before.begin(), before.end(), fd) && render_wall_inner(fd, SOCK_DGRAM))
            g_stop_sockets.push_back(fd);
}

void unwall_stop_sockets()
{
    for (int fd : g_stop_sockets)
        render_unwall_inner(fd);
    g_stop_sockets.clear();
}

/* Fills the service list and makes SinkProtocolInfo from what the output
 * module supports. */
int render_desc_services(void)
{
    render_device_desc_g.services[0] = avt_service();
    render_device_desc_g.services[1] = cm_service();
    render_device_desc_g.services[2] = rcs_service();
    render_device_desc_g.services[3] = nullptr;
    sink_info_build(render_device_desc_g.mime_filter);
    return 0;
}

/* ---------------- served files ---------------- */

struct web_file {
    const char *path;
    const char *contents; /* or null */
    std::string content_type;
    size_t length;
    web_file *next;
};

web_file *g_web_files = nullptr;
/* Bytes of files read from disk, alive for the process. */
std::deque<std::string> g_web_storage;
bool g_web_files_made = false;

web_file *web_file_find(const char *path)
{
    if (!path)
        return nullptr;
    for (web_file *f = g_web_files; f; f = f->next)
        if (std::strcmp(f->path, path) == 0)
            return f;
    return nullptr;
}

int web_file_add_len(const char *path, const char *contents, size_t length, const char *type)
{
    auto *f = new (std::nothrow) web_file{path, contents, type ? type : "", length, g_web_files};
    if (!f)
        return -1;
    g_web_files = f;
    return 0;
}

struct web_handle {
    size_t pos;
    const char *contents;
    size_t length;
};

/* ---------------- life of the renderer ---------------- */

std::atomic<int> g_exit{0};
/* The renderer's life: the thread and whether a start or a stop is under
 * way. A stop joins the renderer's thread, whose stack waits for jobs
 * that may talk to peers, and stops the engine: it does so without the
 * lock, and a start or stop arriving meanwhile waits (on g_life_done) for
 * it to end, as it did when the lock was held throughout. */
std::mutex g_life;
std::condition_variable g_life_done;
bool g_life_busy = false;
pthread_t g_thread;
bool g_thread_joinable = false;

/* With g_life held through `lock` and no start or stop under way: joins
 * the ended thread without the lock. */
void join_life_thread(std::unique_lock<std::mutex> &lock)
{
    const pthread_t thread = g_thread;
    g_life_busy = true;
    lock.unlock();
    pthread_join(thread, nullptr);
    lock.lock();
    g_thread_joinable = false;
    g_life_busy = false;
    g_life_done.notify_all();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* The subscriptions that still reach the stack (through a listener the
 * front could not take) are bounded by the stack itself. */
bool stack_subscription_bounds(UpnpDevice_Handle handle)
{
    return UpnpSetMaxSubscriptions(handle, RENDER_STACK_SUBSCRIPTIONS) == UPNP_E_SUCCESS &&
           UpnpSetMaxSubscriptionTimeOut(handle, RENDER_MAX_SUBSCRIPTION_S) == UPNP_E_SUCCESS;
}

render_device *render_device_init(render_device_desc *desc, const char *iface, unsigned short port)
{
    if (desc->setup_hook && desc->setup_hook() != 0)
        return nullptr;
    auto *dev = new render_device;
    dev->desc = desc;

    if (!g_web_files_made) {
        g_web_files_made = true;
        for (const render_icon *const *icon = desc->icons; icon && *icon; icon++)
            web_file_load((*icon)->url, "image/png");
        for (render_service *const *s = desc->services; *s; s++) {
            g_web_storage.push_back(render_scpd_xml(*s));
            web_file_add((*s)->scpd_url, g_web_storage.back().c_str(), "text/xml");
        }
    }

    const std::vector<int> loopback_before = render_loopback_datagram_sockets();
    int rc = UpnpInit2(iface, port);
    for (int retry = 0; rc != UPNP_E_SUCCESS && retry < 60 && !g_exit.load(); retry++) {
        sleep_ms(1000);
        rc = UpnpInit2(iface, port);
    }
    if (rc != UPNP_E_SUCCESS) {
        UpnpFinish();
        delete dev;
        return nullptr;
    }
    wall_stop_sockets(loopback_before);
    UpnpSetMaxContentLength(RENDER_MAX_CONTENT);
    if (render_events_start() != 0)
        std::fprintf(stderr, "Event sender not started: only the stack's subscriptions\n");
    // Idle connections wait in the front, not on the stack's few workers.
    if (render_front_start() != 0)
        std::fprintf(stderr, "HTTP front not started: the stack accepts by itself\n");
    if (render_discovery_start(desc, k_advert_max_age) != 0)
        std::fprintf(stderr, "Searches not taken over: the stack answers them by itself\n");

    bool ok = UpnpEnableWebserver(1) == UPNP_E_SUCCESS &&
              UpnpVirtualDir_set_GetInfoCallback(web_get_info) == UPNP_E_SUCCESS &&
              UpnpVirtualDir_set_OpenCallback(web_open) == UPNP_E_SUCCESS &&
              UpnpVirtualDir_set_ReadCallback(web_read) == UPNP_E_SUCCESS &&
              UpnpVirtualDir_set_WriteCallback(web_write) == UPNP_E_SUCCESS &&
              UpnpVirtualDir_set_SeekCallback(web_seek) == UPNP_E_SUCCESS &&
              UpnpVirtualDir_set_CloseCallback(web_close) == UPNP_E_SUCCESS &&
              UpnpAddVirtualDir("/upnp", nullptr, nullptr) == UPNP_E_SUCCESS;
    if (ok) {
        std::string xml = render_description_xml(desc);
        ok = UpnpRegisterRootDevice2(UPNPREG_BUF_DESC, xml.c_str(), xml.size(), 1,
                                     render_event_handler, dev, &dev->handle) == UPNP_E_SUCCESS;
    }
    if (ok)
        ok = stack_subscription_bounds(dev->handle);
    if (ok)
        ok = UpnpSendAdvertisement(dev->handle, k_advert_max_age) == UPNP_E_SUCCESS;
    if (!ok) {
        unwall_stop_sockets();
        UpnpFinish();
        render_front_stop();
        render_discovery_stop();
        render_events_stop();
        delete dev;
        return nullptr;
    }
    return dev;
}

/* Collectors keep their values once the device is gone; nothing is sent. */
void render_device_detach(render_device *dev)
{
    render_service *all[] = {avt_service(), rcs_service(), cm_service()};
    for (render_service *s : all) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->batch && s->batch->device == dev)
            s->batch->device = nullptr;
    }
}

void *dlna_render_thread(void *arg)
{
    auto *ops = static_cast<dlna_render_ops *>(arg);
    prctl(PR_SET_NAME, "dlna_render_thread", 0, 0, 0);

    GOptionContext *octx = g_option_context_new("- Mavisto");
    static GOptionEntry k_entries[] = {{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_option_context_add_main_entries(octx, k_entries, nullptr);
    if (render_out_add_options(octx) != 0) {
        std::fprintf(stderr, "Failed to add output options\n");
        g_option_context_free(octx);
        return nullptr;
    }
    int argc = 0;
    char *argv_store[] = {nullptr};
    char **argv = argv_store;
    GError *error = nullptr;
    if (!g_option_context_parse(octx, &argc, &argv, &error)) {
        std::fprintf(stderr, "Failed to initialize: %s\n", error ? error->message : "");
        if (error)
            g_error_free(error);
        g_option_context_free(octx);
        return nullptr;
    }
    g_option_context_free(octx);

    char suffix[8] = {0};
    get_ip_suffix(suffix);
    if (suffix[0] == '\0')
        std::snprintf(suffix, sizeof suffix, "0000001");
    std::string device_name = std::string(RENDER_DEVICE_PREFIX) + "-" + suffix;

    render_device_desc *desc = render_desc_setup(RENDER_MODEL_NAME, device_name.c_str(), nullptr);
    if (render_out_init(ops) != 0)
        return nullptr;
    // Control points may ask as soon as the device is announced.
    rcs_load_volume();
    render_device *dev = render_device_init(desc, nullptr, RENDER_PORT);
    if (!dev)
        return nullptr;
    avt_init(dev);
    rcs_init(dev);
    std::fprintf(stderr, "Ready for rendering ('%s'; uuid=%s).\n", desc->friendly_name.c_str(),
                 device_name.c_str());

    while (g_exit.load() == 0)
        sleep_ms(100);

    // Nothing of the renderer may run on once the stack is gone.
    avt_stop_thread();
    render_device_detach(dev);
    unwall_stop_sockets();
    UpnpFinish();
    render_front_stop();
    render_discovery_stop();
    render_events_stop();
    delete dev;
    return nullptr;
}

}

render_device_desc render_device_desc_g = {
    render_desc_services,
    "urn:schemas-upnp-org:device:MediaRenderer:1",
    "Mavisto",
    RENDER_MANUFACTURER,
    RENDER_PROJECT_URL,
    "mavisto 0.1",
    RENDER_MODEL_NAME,
    "0.1",
    RENDER_PROJECT_URL,
    "1",
    "uuid:Mavisto-1_0-000-000-002",
    "",
    "",
    nullptr,
    k_icons,
    {nullptr, nullptr, nullptr, nullptr},
};

render_device_desc *render_desc_setup(const char *friendly_name, const char *device_name,
                                      const char *mime_filter)
{
    render_device_desc_g.friendly_name = friendly_name;
    render_device_desc_g.mime_filter = mime_filter;
    render_device_desc_g.udn = std::string("uuid:") + device_name;
    return &render_device_desc_g;
}

std::string render_description_xml(const render_device_desc *desc)
{
    IXML_Document *doc = xmlu_new_doc();
    if (!doc)
        return {};
    IXML_Element *root = xmlu_add_element(doc, nullptr, "root", "urn:schemas-upnp-org:device-1-0");
    IXML_Element *spec = xmlu_add_element(doc, root, "specVersion");
    xmlu_add_int(doc, spec, "major", 1);
    xmlu_add_int(doc, spec, "minor", 0);
    IXML_Element *dev = xmlu_add_element(doc, root, "device");
    xmlu_add_text(doc, dev, "deviceType", desc->device_type);
    xmlu_add_text(doc, dev, "presentationURL", desc->presentation_url);
    xmlu_add_text(doc, dev, "friendlyName", desc->friendly_name.c_str());
    xmlu_add_text(doc, dev, "manufacturer", desc->manufacturer);
    xmlu_add_text(doc, dev, "manufacturerURL", desc->manufacturer_url);
    xmlu_add_text(doc, dev, "modelDescription", desc->model_description);
    xmlu_add_text(doc, dev, "modelName", desc->model_name);
    xmlu_add_text(doc, dev, "modelNumber", desc->model_number);
    xmlu_add_text(doc, dev, "modelURL", desc->model_url);
    xmlu_add_text(doc, dev, "UDN", desc->udn.c_str());
    if (desc->icons) {
        IXML_Element *list = xmlu_add_element(doc, dev, "iconList");
        for (const render_icon *const *i = desc->icons; *i; i++) {
            IXML_Element *icon = xmlu_add_element(doc, list, "icon");
            xmlu_add_text(doc, icon, "mimetype", (*i)->mimetype);
            xmlu_add_int(doc, icon, "width", (*i)->width);
            xmlu_add_int(doc, icon, "height", (*i)->height);
            xmlu_add_int(doc, icon, "depth", (*i)->depth);
            xmlu_add_text(doc, icon, "url", (*i)->url);
        }
    }
    IXML_Element *services = xmlu_add_element(doc, dev, "serviceList");
    for (render_service *const *s = desc->services; *s; s++) {
        IXML_Element *svc = xmlu_add_element(doc, services, "service");
        xmlu_add_text(doc, svc, "serviceType", (*s)->service_type);
        xmlu_add_text(doc, svc, "serviceId", (*s)->service_id);
        xmlu_add_text(doc, svc, "SCPDURL", (*s)->scpd_url);
        xmlu_add_text(doc, svc, "controlURL", (*s)->control_url);
        xmlu_add_text(doc, svc, "eventSubURL", (*s)->event_url);
    }
    std::string text = xmlu_to_string(doc);
    xmlu_free_doc(doc);
    return text;
}

int web_file_add(const char *path, const char *contents, const char *content_type)
{
    return web_file_add_len(path, contents, contents ? std::strlen(contents) : 0, content_type);
}

int web_file_load(const char *url_path, const char *content_type)
{
    const char *slash = std::strrchr(url_path, '/');
    std::string disk = std::string(RENDER_ICON_DIR) + (slash ? slash : url_path);
    if (disk.size() > 511)
        return -1;
    std::string host = box_path(disk);
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (st.st_size == 0)
        return web_file_add_len(url_path, nullptr, 0, content_type);
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    if (n != st.st_size)
        return -1;
    g_web_storage.push_back(std::move(bytes));
    const std::string &kept = g_web_storage.back();
    return web_file_add_len(url_path, kept.data(), kept.size(), content_type);
}

bool web_file_lookup(const char *path, std::string *contents, std::string *content_type)
{
    web_file *f = web_file_find(path);
    if (!f)
        return false;
    if (contents)
        contents->assign(f->contents ? f->contents : "", f->contents ? f->length : 0);
    if (content_type)
        *content_type = f->content_type;
    return true;
}

int web_get_info(const char *path, UpnpFileInfo *info, const void *)
{
    web_file *f = web_file_find(path);
    if (!f)
        return -1;
    UpnpFileInfo_set_FileLength(info, static_cast<off_t>(f->length));
    UpnpFileInfo_set_LastModified(info, 0);
    UpnpFileInfo_set_IsDirectory(info, 0);
    UpnpFileInfo_set_IsReadable(info, 1);
    UpnpFileInfo_set_ContentType(info, const_cast<char *>(f->content_type.c_str()));
    return 0;
}

UpnpWebFileHandle web_open(const char *path, enum UpnpOpenFileMode mode, const void *)
{
    if (mode != UPNP_READ)
        return nullptr;
    web_file *f = web_file_find(path);
    if (!f)
        return nullptr;
    return new (std::nothrow) web_handle{0, f->contents, f->length};
}

int web_read(UpnpWebFileHandle h, char *buf, size_t n, const void *)
{
    auto *wh = static_cast<web_handle *>(h);
    if (!wh)
        return -1;
    size_t left = wh->length - wh->pos;
    size_t count = n < left ? n : left;
    if (count)
        std::memcpy(buf, wh->contents + wh->pos, count);
    wh->pos += count;
    return static_cast<int>(count);
}

int web_write(UpnpWebFileHandle, char *, size_t, const void *)
{
    return -1;
}

int web_seek(UpnpWebFileHandle h, off_t offset, int origin, const void *)
{
    auto *wh = static_cast<web_handle *>(h);
    if (!wh)
        return -1;
    long long base;
    switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<long long>(wh->pos); break;
    case SEEK_END: base = static_cast<long long>(wh->length); break;
    default: return -1;
    }
    long long to = base + static_cast<long long>(offset);
    if (to < 0 || to > static_cast<long long>(wh->length))
        return -1;
    wh->pos = static_cast<size_t>(to);
    return 0;
}

int web_close(UpnpWebFileHandle h, const void *)
{
    delete static_cast<web_handle *>(h);
    return 0;
}

/* ---------------- entry points ---------------- */

int dlna_render_start(dlna_render_ops *ops)
{
    std::unique_lock<std::mutex> lock(g_life);
    g_life_done.wait(lock, [] { return !g_life_busy; });
    if (g_thread_joinable) {
        if (g_exit.load() == 0)
            return EBUSY;
        // The last run is ending: let it finish before the stack comes up again.
        join_life_thread(lock);
    }
    g_exit = 0;
    int rc = pthread_create(&g_thread, nullptr, dlna_render_thread, ops);
    g_thread_joinable = rc == 0;
    return rc;
}

void dlna_render_exit(void)
{
    g_exit = 1;
}

void dlna_render_stop(void)
{
    std::unique_lock<std::mutex> lock(g_life);
    g_life_done.wait(lock, [] { return !g_life_busy; });
    if (g_exit.load() == 0) {
        g_life_busy = true;
        lock.unlock();
        avt_shutdown();
        g_exit = 1;
        lock.lock();
        g_life_busy = false;
    }
    if (g_thread_joinable)
        join_life_thread(lock);
    g_life_done.notify_all();
}
