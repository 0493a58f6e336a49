/*
 * renderer_net_util.h - the renderer up on the test's veth network over
 * the recording engine, with peers in the peer namespace: SOAP by curl,
 * subscriptions by curl with a NOTIFY listener, and the tools of
 * tests/tools run by Debian's own python3.
 */
#ifndef TQ58_TEST_RENDERER_NET_UTIL_H
#define TQ58_TEST_RENDERER_NET_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include "box_root.h"
#include "renderer_test_util.h"
#include "upnp_net.h"

struct SoapReply {
    int http = 0;       /* HTTP status */
    int code = 0;       /* UPnP errorCode of a fault, else 0 */
    std::string error;  /* its errorDescription */
    Args out;           /* the output arguments, unescaped */
    std::string body;
    /* From the request's start to the answer's end, as curl measured it
     * (its own start is not in it); -1 when unknown. */
    double seconds = -1;

    std::string get(const std::string &name) const;
};

struct ServiceUrls {
    const char *type;
    const char *control;
    const char *event;
};
extern const ServiceUrls k_avt_urls, k_rcs_urls, k_cm_urls;

constexpr const char *k_box_ula = "fd58:0:0:1::23";
constexpr const char *k_peer_ula = "fd58:0:0:1::1";

/* http://198.51.100.23:49494 */
std::string renderer_base();

/* The box's root with the renderer's icons in place. */
void install_icons(const BoxRoot &box);

class PeerTools {
public:
    PeerTools(const UpnpTestNet &net, std::string tmp) : net_(net), tmp_(std::move(tmp)) {}

    /* A SOAP action with the arguments escaped, in order. */
    SoapReply soap(const ServiceUrls &svc, const std::string &action, const Args &args) const;
    /* The same from a raw body text. */
    SoapReply soap_raw(const ServiceUrls &svc, const std::string &action, const std::string &body) const;
    /* curl in the peer namespace: standard output. */
    std::string curl(const std::string &args, int *status = nullptr) const;
    /* Waits until the description answers. */
    bool wait_renderer_up(int timeout_ms = 30000) const;
    /* What gssdp-discover printed of a search for the renderer from the
     * peer's link: the last output, after up to `tries` searches until
     * one found its UDN. */
    std::string discover_renderer(int tries = 5) const;
    const std::string &tmp() const { return tmp_; }
    const UpnpTestNet &net() const { return net_; }

private:
    const UpnpTestNet &net_;
    std::string tmp_;
};

/* A SUBSCRIBE by curl with a NOTIFY listener in the peer's namespace, on
`port` or (0) on one the kernel gives: a fixed port in the ephemeral range
may be taken by an outgoing connection of the same namespace. With
`hold_file`, the listener takes no NOTIFY until that file exists. */
class Subscriber {
public:
    Subscriber(const PeerTools &tools, const ServiceUrls &svc, int port = 0, const std::string &hold_file = "");
    ~Subscriber();
    bool ok() const { return !sid_.empty(); }
    /* The event bodies received so far, unescaped property values
     * ("LastChange" or the variables of a service without it). */
    std::vector<std::string> events() const;
    // What the listener printed of the NOTIFYs it took, as it printed them
    // (JSON lines, bodies escaped): for cases that look for a text in
    // bodies too large to parse at every look.
    std::string raw() const;
    /* Waits for an event holding every text: false after the timeout. */
    bool wait_for(const std::vector<std::string> &texts, int timeout_ms = 20000) const;
    size_t count() const { return events().size(); }
    /* Waits until the listener holds a NOTIFY (with a hold file). */
    bool wait_held(int timeout_ms = 20000) const;

private:
    std::unique_ptr<PeerProcess> listener_;
    std::string sid_;
};

/* The renderer started once for a whole suite, on the veth network, over
 * the recording engine; each test begins stopped with no URI. */
class RendererOnNet : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_suite(false); }
    /* With `ula` the link also has an IPv6 ULA subnet, before the
     * renderer starts: k_box_ula on the box's end, k_peer_ula on the
     * peer's. */
    static void start_suite(bool ula);
    static void TearDownTestSuite();
    void SetUp() override;

    static const PeerTools &tools();
    static const UpnpTestNet &net();
    static const BoxRoot &box();
};

/* Metadata of the longest length the renderer stores: DIDL-Lite whose
 * markup every answer escapes, its title padded out. */
std::string longest_metadata();

/* `count` more addresses of the peer's host, 198.51.100.`first` on, as a
 * comma-separated list: a hostile peer of several addresses. */
std::string peer_addresses(const UpnpTestNet &net, int first, int count);

/* /usr/bin/python3 with a script of tests/tools. */
std::string tool_python(const std::string &script);

/* The text of every element of that name in the document, in order. */
std::vector<std::string> xml_texts(const std::string &doc, const char *tag);

#endif
