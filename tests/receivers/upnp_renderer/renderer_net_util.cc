/*
 * renderer_net_util.cc - peers of the renderer on the test's veth network.
 */
#include "renderer_net_util.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "dlna_render.h"
#include "render_internal.h"
#include "util.h"

// The type goes into the SOAPACTION header and the namespace of the action element, the control
// path takes the POST of soap_raw(), and the event path takes the SUBSCRIBE of a Subscriber. Both
// paths start with a slash because they are appended straight to renderer_base().
const ServiceUrls k_avt_urls = {"urn:schemas-upnp-org:service:AVTransport:1",
                                "/upnp/control/rendertransport1", "/upnp/event/rendertransport1"};
const ServiceUrls k_rcs_urls = {"urn:schemas-upnp-org:service:RenderingControl:1",
                                "/upnp/control/rendercontrol1", "/upnp/event/rendercontrol1"};
const ServiceUrls k_cm_urls = {"urn:schemas-upnp-org:service:ConnectionManager:1",
                               "/upnp/control/renderconnmgr1", "/upnp/event/renderconnmgr1"};

// The first argument of that name wins. One the answer lacks gives the word missing in angle
// brackets, so a test can tell it from an argument sent empty.
std::string SoapReply::get(const std::string &name) const
{
    for (const auto &kv : out)
        if (kv.first == name)
            return kv.second;
    return "<missing>";
}

std::string renderer_base()
{
    return std::string("http://") + UpnpTestNet::k_box_ip + ":49494";
}

void install_icons(const BoxRoot &box)
{
    for (const char *name : {"quorel-64x64.png", "quorel-128x128.png"}) {
        // Binary mode keeps the PNG bytes as they are. A source that cannot be opened raises no
        // error here: the icon is then written empty.
        std::ifstream in(source_path(std::string("rootfs/usr/project/config/render/") + name), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        box.write(std::string("/usr/project/config/render/") + name, bytes);
    }
}

// Text that does not parse gives an empty list, just as a document without the tag does, so a
// caller who must tell the two apart parses it as well, as soap_raw() does.
std::vector<std::string> xml_texts(const std::string &text, const char *tag)
{
    std::vector<std::string> out;
    IXML_Document *doc = xmlu_parse(text.c_str());
    if (!doc)
        return out;
    IXML_NodeList *list = ixmlDocument_getElementsByTagName(doc, tag);
    unsigned long n = list ? ixmlNodeList_length(list) : 0;
    for (unsigned long i = 0; i < n; i++)
        out.push_back(xmlu_text(reinterpret_cast<IXML_Element *>(ixmlNodeList_item(list, i))));
    if (list)
        ixmlNodeList_free(list);
    ixmlDocument_free(doc);
    return out;
}

// The arguments become part of a command line, so callers do their own quoting. -s keeps the
// progress meter away from the output, and -m 20 ends a request that gets no answer after 20
// seconds.
std::string PeerTools::curl(const std::string &args, int *status) const
{
    /* The real curl: tests/bin holds the box's stand-in of that name. */
    return net_.output("/usr/bin/curl -s -m 20 " + args, status);
}

bool PeerTools::wait_renderer_up(int timeout_ms) const
{
    return eventually(
        [&] { return curl(renderer_base() + "/description.xml").find("MediaRenderer") != std::string::npos; },
        std::chrono::milliseconds(timeout_ms));
}

std::string PeerTools::discover_renderer(int tries) const
{
    // The tool searches once and listens 3 s: on a crowded machine a
    // datagram lost or an answer late (it waits a random part of the
    // search's MX) is not the renderer gone silent, so it asks again.
    std::string out;
    // The condition looks at the output of the round before, so the search ends with the first
    // hit. 2>&1 puts the tool's errors into the returned text, where a failed test can show them.
    for (int i = 0; i < tries && out.find("uuid:ZuvoRender-1_0-100-23") == std::string::npos; i++)
        out = net_.output("gssdp-discover -i upnppeer -t urn:schemas-upnp-org:device:MediaRenderer:1 -n 3 2>&1");
    return out;
}

// Only the values are escaped: names and the action go in as given. An empty value still gets its
// element.
SoapReply PeerTools::soap(const ServiceUrls &svc, const std::string &action, const Args &args) const
{
    std::string body;
    for (const auto &kv : args)
        body += "<" + kv.first + ">" + xml_escape(kv.second.c_str()) + "</" + kv.first + ">";
    return soap_raw(svc, action, body);
}

// Posts a request file and has curl write the answer to a second file, which leaves curl's
// standard output to the status and the time. The arguments go in unescaped, so a test can send
// ill-formed markup on purpose. Fields that a failed request never reaches keep the defaults of
// SoapReply.
SoapReply PeerTools::soap_raw(const ServiceUrls &svc, const std::string &action, const std::string &args) const
{
    static std::atomic<int> seq{0}; /* actions may be called from several threads */
    std::string base = tmp_ + "/soap" + std::to_string(++seq);
    {
        // The block around f closes it, and so flushes the envelope, before curl opens the file by
        // name.
        std::ofstream f(base + ".xml", std::ios::binary);
        f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
          << "<u:" << action << " xmlns:u=\"" << svc.type << "\">" << args << "</u:" << action
          << "></s:Body></s:Envelope>";
    }
    SoapReply r;
    // --data-binary sends the file unchanged, where -d would strip its line breaks. The SOAPACTION
    // value carries double quotes of its own, hence the escaped ones inside the quoted header.
    std::string code = curl("-o " + base + ".out -w \"%{http_code} %{time_total}\" -H \"Content-Type: text/xml; charset=\\\"utf-8\\\"\" "
                            "-H \"SOAPACTION: \\\"" + std::string(svc.type) + "#" + action + "\\\"\" "
                            "--data-binary @" + base + ".xml " + renderer_base() + svc.control);
    // For "200 0.012" atoi stops at the blank and gives 200, and the time is read from behind it.
    // Without any HTTP answer curl writes 000, so http is 0; without a blank seconds stays -1.
    r.http = std::atoi(code.c_str());
    if (size_t space = code.find(' '); space != std::string::npos)
        r.seconds = std::atof(code.c_str() + space + 1);
    std::ifstream in(base + ".out", std::ios::binary);
    r.body.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    IXML_Document *doc = xmlu_parse(r.body.c_str());
    if (!doc)
        return r;
    // A fault is known by its errorCode element, not by the HTTP status.
    auto codes = xml_texts(r.body, "errorCode");
    if (!codes.empty()) {
        r.code = std::atoi(codes[0].c_str());
        auto d = xml_texts(r.body, "errorDescription");
        r.error = d.empty() ? "" : d[0];
    }
    // The prefix is part of the name looked up, as in u:PlayResponse. A fault has no such element
    // and leaves out empty.
    std::string resp_name = "u:" + action + "Response";
    IXML_NodeList *list = ixmlDocument_getElementsByTagName(doc, resp_name.c_str());
    IXML_Node *resp = list ? ixmlNodeList_item(list, 0) : nullptr;
    for (IXML_Node *n = resp ? ixmlNode_getFirstChild(resp) : nullptr; n; n = ixmlNode_getNextSibling(n))
        if (ixmlNode_getNodeType(n) == eELEMENT_NODE)
            r.out.emplace_back(ixmlNode_getNodeName(n), xmlu_text(reinterpret_cast<IXML_Element *>(n)));
    if (list)
        ixmlNodeList_free(list);
    ixmlDocument_free(doc);
    return r;
}

std::string peer_addresses(const UpnpTestNet &net, int first, int count)
{
    std::string list, cmd;
    for (int i = first; i < first + count; i++) {
        std::string ip = "198.51.100." + std::to_string(i);
        list += (list.empty() ? "" : ",") + ip;
        cmd += "/sbin/ip addr add " + ip + "/24 dev " + UpnpTestNet::k_peer_iface + " 2>/dev/null; ";
    }
    // The final true ends the command line with status 0 even where an address was there already.
    net.run(cmd + "true");
    return list;
}

std::string tool_python(const std::string &script)
{
    return "/usr/bin/python3 " + source_path("tests/tools/" + script);
}

// The listener has to run before the SUBSCRIBE, since the callback URL needs its port and the
// first event may follow at once. Every early return leaves sid_ empty, so a test checks ok()
// before it relies on events.
Subscriber::Subscriber(const PeerTools &tools, const ServiceUrls &svc, int port, const std::string &hold_file)
{
    static std::atomic<int> made{0};
    std::string out = tools.tmp() + "/notify-" + std::to_string(getpid()) + "-" + std::to_string(made++) + ".log";
    listener_ = std::make_unique<PeerProcess>(
        tools.net(), tool_python("notify_listener.py") + " " + UpnpTestNet::k_peer_ip + " " + std::to_string(port) +
                       (hold_file.empty() ? std::string() : " " + hold_file),
        out);
    // The second wait is for the end of the line: otherwise the log might be read with half a port
    // number in it, 491 of 49152 for example.
    if (!listener_->wait_for("listening ") || !listener_->wait_for("\n"))
        return;
    std::string first = listener_->output();
    // 10 is the length of "listening " with its blank. The port read here replaces the argument,
    // which matters when that was 0.
    port = std::atoi(first.c_str() + first.find("listening ") + 10);
    if (port <= 0)
        return;
    std::string headers = tools.curl(std::string("-D - -o /dev/null -X SUBSCRIBE ") +
                                     "-H \"CALLBACK: <http://" + UpnpTestNet::k_peer_ip + ":" +
                                     std::to_string(port) + "/ev>\" -H \"NT: upnp:event\" "
                                     "-H \"TIMEOUT: Second-300\" " + renderer_base() + svc.event);
    size_t p = headers.find("SID: ");
    if (p == std::string::npos)
        p = headers.find("sid: ");
    // 5 skips the header's name, colon and blank; the SID ends before the carriage return.
    if (p != std::string::npos)
        sid_ = headers.substr(p + 5, headers.find('\r', p) - p - 5);
}

Subscriber::~Subscriber()
{
    // Only the listener goes: no UNSUBSCRIBE is sent, so the renderer is not told.
    listener_.reset();
}

std::string Subscriber::raw() const
{
    return listener_ ? listener_->output() : std::string();
}

// Decodes the whole log again at each call, first the JSON string escapes, then the XML in them. A
// body that does not parse, such as one still being written, gives an empty string and is counted
// by count() all the same.
std::vector<std::string> Subscriber::events() const
{
    std::vector<std::string> out;
    std::string text = listener_ ? listener_->output() : std::string();
    size_t pos = 0;
    while ((pos = text.find("\"body\": \"", pos)) != std::string::npos) {
        pos += 9;
        std::string body;
        for (; pos < text.size() && text[pos] != '"'; pos++) {
            // The character after a backslash is consumed with it, so an escaped quote does not
            // end the body as a bare one does.
            if (text[pos] == '\\' && pos + 1 < text.size()) {
                char c = text[++pos];
                if (c == 'n')
                    body += '\n';
                else if (c == 'r')
                    body += '\r';
                else if (c == 't')
                    body += '\t';
                else if (c == 'u' && pos + 4 < text.size()) {
                    unsigned v = std::stoul(text.substr(pos + 1, 4), nullptr, 16);
                    // Leaves pos on the last hex digit; the loop's own step moves past it.
                    pos += 4;
                    if (v < 0x80) {
                        body += static_cast<char>(v);
                    } else if (v < 0x800) {
                        // The code point is written as UTF-8. For 00e9, 0xE9 >> 6 is 3 and gives
                        // C3, and the low six bits, 0x29, give A9.
                        body += static_cast<char>(0xC0 | (v >> 6));
                        body += static_cast<char>(0x80 | (v & 0x3F));
                    } else {
                        body += static_cast<char>(0xE0 | (v >> 12));
                        body += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                        body += static_cast<char>(0x80 | (v & 0x3F));
                    }
                } else {
                    body += c;
                }
            } else {
                body += text[pos];
            }
        }
        // The property values, as a subscriber reads them (unescaped once).
        std::string values;
        IXML_Document *doc = xmlu_parse(body.c_str());
        if (doc) {
            IXML_NodeList *props = ixmlDocument_getElementsByTagName(doc, "e:property");
            unsigned long n = props ? ixmlNodeList_length(props) : 0;
            for (unsigned long i = 0; i < n; i++) {
                IXML_Node *prop = ixmlNodeList_item(props, i);
                // All variables of one NOTIFY are joined into one string: Volume 25 and Mute 1
                // would read [Volume]25[Mute]1.
                for (IXML_Node *c = ixmlNode_getFirstChild(prop); c; c = ixmlNode_getNextSibling(c))
                    if (ixmlNode_getNodeType(c) == eELEMENT_NODE)
                        values += std::string("[") + ixmlNode_getNodeName(c) + "]" +
                                  xmlu_text(reinterpret_cast<IXML_Element *>(c));
            }
            if (props)
                ixmlNodeList_free(props);
            ixmlDocument_free(doc);
        }
        out.push_back(values);
    }
    return out;
}

bool Subscriber::wait_held(int timeout_ms) const
{
    return listener_ && listener_->wait_for("held\n", timeout_ms);
}

bool Subscriber::wait_for(const std::vector<std::string> &texts, int timeout_ms) const
{
    return eventually(
        [&] {
            // One event must hold all the texts; texts spread over two events do not match. Events
            // taken before the call count too, as events() reads from the log's start.
            for (const std::string &e : events()) {
                bool all = true;
                for (const std::string &t : texts)
                    all = all && e.find(t) != std::string::npos;
                if (all)
                    return true;
            }
            return false;
        },
        std::chrono::milliseconds(timeout_ms));
}

namespace {
BoxRoot *g_box = nullptr;
UpnpTestNet *g_net = nullptr;
PeerTools *g_tools = nullptr;
}

// The order matters: the icons and addresses are in place before the renderer starts, and the
// tools keep their files inside the box's root. A failed ASSERT returns from this function only,
// so SetUp() checks g_tools again.
void RendererOnNet::start_suite(bool ula)
{
    g_box = new BoxRoot;
    install_icons(*g_box);
    g_box->mkdir("/tmp/peer");
    g_net = new UpnpTestNet;
    ASSERT_TRUE(g_net->ok());
    if (ula) {
        // The stack takes the interface's addresses as it starts.
        std::string box_add = std::string("/sbin/ip -6 addr add ") + k_box_ula + "/64 dev " +
                              UpnpTestNet::k_box_iface + " nodad";
        // nodad makes the address usable at once. Without it the kernel holds the address as
        // tentative while it looks for duplicates, and the renderer could start in that time.
        ASSERT_EQ(run_system_cmd(box_add.c_str()), 0);
        ASSERT_EQ(g_net->run(std::string("/sbin/ip -6 addr add ") + k_peer_ula + "/64 dev " +
                             UpnpTestNet::k_peer_iface + " nodad"),
                  0);
    }
    g_tools = new PeerTools(*g_net, g_box->path("/tmp/peer"));
    ASSERT_EQ(dlna_render_start(rec::record()), 0);
    ASSERT_TRUE(g_tools->wait_renderer_up());
}

// The renderer stops while its network and root still exist, and the tools go before the network
// they refer to. The null pointers let a later suite start afresh.
void RendererOnNet::TearDownTestSuite()
{
    dlna_render_stop();
    delete g_tools;
    delete g_net;
    delete g_box;
    g_tools = nullptr;
    g_net = nullptr;
    g_box = nullptr;
}

void RendererOnNet::SetUp()
{
    ASSERT_NE(g_tools, nullptr);
    g_tools->soap(k_avt_urls, "Stop", {{"InstanceID", "0"}});
    g_tools->soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}, {"CurrentURIMetaData", ""}});
    // Cleared after the two actions above, so that calls they cause in the engine do not show up
    // in the test's rec::calls().
    rec::clear();
    rec::set_position_s(0);
    rec::set_duration_ms(0);
}

// No null check is needed in a test body: it runs only when SetUp() found g_tools set, and that
// pointer is set after the other two.
const PeerTools &RendererOnNet::tools() { return *g_tools; }
const UpnpTestNet &RendererOnNet::net() { return *g_net; }
const BoxRoot &RendererOnNet::box() { return *g_box; }

/* libupnp 1.8.4 keeps the queue nodes of events for subscriptions still
 * open when it finishes (its own lists, not the renderer's memory). */
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by its C name and drops leaks whose stack passes
    // through a module matching the pattern.
    return "leak:libupnp.so\n";
}

std::string longest_metadata()
{
    const std::string head = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"1\"><dc:title>";
    const std::string tail = "</dc:title></item></DIDL-Lite>";
    // The padding fills what head and tail leave, so the total is exactly RENDER_MAX_META
    // characters.
    return head + std::string(RENDER_MAX_META - head.size() - tail.size(), 't') + tail;
}
