/*
 * renderer_crowd_test.cc - the renderer's eventing and discovery against
 * crowds on the link: subscribers whose callbacks accept and never answer
 * delay no other subscriber's events and no search answer; floods of
 * SUBSCRIBEs and of M-SEARCHes with a huge MX hold bounded memory; events
 * go only to the subscriber's own address.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "dlna_render.h"
#include "renderer_net_util.h"
#include "wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string crowd(const std::string &args)
{
    return tool_python("upnp_crowd_peer.py") + " " + args;
}

/* The process's resident memory now, in KiB. */
long rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

/* Resident memory once it has settled (no change of more than 256 KiB
 * over half a second): the work of a flood ends a while after its last
 * datagram. */
long settled_rss_kib()
{
    long last = rss_kib();
    for (int i = 0; i < 60; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long now = rss_kib();
        if (std::labs(now - last) < 256)
            return now;
        last = now;
    }
    return last;
}

/* The datagrams the kernel dropped at the box's discovery port because a
 * socket's receive queue was full (the last column of /proc/net/udp and
 * udp6, the box's own namespace). */
unsigned long discovery_drops()
{
    unsigned long drops = 0;
    for (const char *table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, field, last;
            fields >> slot >> local;
            if (local.size() < 5 || local.compare(local.size() - 5, 5, ":076C") != 0)
                continue;
            while (fields >> field)
                last = field;
            drops += std::strtoul(last.c_str(), nullptr, 10);
        }
    }
    return drops;
}

/* The "answers" list of a `searches` run. */
std::vector<int> answer_counts(const std::string &out)
{
    std::vector<int> counts;
    size_t at = out.find('[');
    for (const char *c = out.c_str() + (at == std::string::npos ? out.size() : at + 1); *c && *c != ']';) {
        char *after = nullptr;
        long v = std::strtol(c, &after, 10);
        if (after == c) {
            c++;
            continue;
        }
        counts.push_back(static_cast<int>(v));
        c = after;
    }
    return counts;
}

/* A second address of the peer, so that a crowd's subscriptions count
 * apart from those of earlier tests. */
std::string peer_address(const UpnpTestNet &net, const char *ip)
{
    net.run(std::string("/sbin/ip addr add ") + ip + "/24 dev " + UpnpTestNet::k_peer_iface + " 2>/dev/null");
    return ip;
}

std::string json_field(const std::string &out, const char *key)
{
    std::string k = std::string("\"") + key + "\": ";
    size_t at = out.find(k);
    if (at == std::string::npos)
        return "";
    at += k.size();
    if (out[at] == '"')
        return out.substr(at + 1, out.find('"', at + 1) - at - 1);
    return out.substr(at, out.find_first_of(",}", at) - at);
}

/* A SUBSCRIBE whose callback names anything but the subscriber's own
 * address is refused with 412 and nothing is ever sent there; one that
 * names it is granted at most the renderer's longest life, whatever it
 * asks. */
TEST_F(RendererOnNet, CallbacksGoOnlyToTheSubscribersOwnAddress)
{
    struct Case {
        const char *callback;
        int status;
    };
    const std::vector<Case> cases = {
        {"<http://127.0.0.1:40100/ev>", 412},         // loopback of the box
        {"<http://localhost:40100/ev>", 412},         // a name
        {"<http://198.51.100.23:40100/ev>", 412},     // the box
        {"<http://[::1]:40100/ev>", 412},             // loopback over IPv6
        {"<http://239.255.255.250:1900/ev>", 412},    // a group
        {"<http://198.51.100.255:40100/ev>", 412},    // the link's broadcast
        {"<http://255.255.255.255:40100/ev>", 412},   // the limited broadcast
        {"<http://198.51.100.77:40100/ev>", 412},     // a third host
        {"<http://198.51.100.1:0/ev>", 412},          // no port
        {"<http://198.51.100.1:40100/e v>", 412},     // a path that would break the request line
        {"http://198.51.100.1:40100/ev", 412},        // no brackets
        {"<http://198.51.100.1:40100/ev>", 200},      // the subscriber itself
        {"<http://198.51.100.77:40100/ev><http://198.51.100.1:40100/ev>", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.callback);
        std::string out = net().output(crowd("subscribe " + std::string(UpnpTestNet::k_box_ip) + " 49494 '" +
                                             c.callback + "'"));
        EXPECT_EQ(json_field(out, "status"), std::to_string(c.status)) << out;
        if (c.status == 200) {
            EXPECT_EQ(json_field(out, "timeout"), "Second-300") << out;
        }
    }
    for (const char *asked : {"Second-infinite", "Second-999999999", "Second-"}) {
        std::string out = net().output(crowd("subscribe " + std::string(UpnpTestNet::k_box_ip) +
                                             " 49494 '<http://198.51.100.1:40100/ev>' " + asked));
        EXPECT_EQ(json_field(out, "status"), "200") << out;
        EXPECT_EQ(json_field(out, "timeout"), "Second-" + std::to_string(RENDER_MAX_SUBSCRIPTION_S)) << out;
    }
    // The renderer's own check, by the address as connected.
    auto v4 = [](const char *ip) {
        sockaddr_storage a{};
        auto &s = reinterpret_cast<sockaddr_in &>(a);
        s.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s.sin_addr);
        return a;
    };
    EXPECT_TRUE(render_callback_allowed(v4("198.51.100.1"), v4("198.51.100.1")));
    for (const char *ip : {"127.0.0.1", "198.51.100.23", "224.0.0.1", "198.51.100.255", "0.0.0.0"})
        EXPECT_FALSE(render_callback_allowed(v4(ip), v4(ip))) << ip;
    EXPECT_FALSE(render_callback_allowed(v4("198.51.100.77"), v4("198.51.100.1")));
}

/* Over IPv6 the same holds: a subscriber on the link-local address gets
 * its events at its own link-local address, and one naming the box's is
 * refused. */
TEST_F(RendererOnNet, Ipv6SubscriberGetsItsEventsAtItsOwnAddress)
{
    std::string box_ll;
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6 && std::strcmp(i->ifa_name, UpnpTestNet::k_box_iface) == 0 &&
            IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr)) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text, sizeof text);
            box_ll = text;
        }
    freeifaddrs(list);
    ASSERT_FALSE(box_ll.empty());
    std::string out = net().output(crowd("notified6 " + box_ll + " 49494 " + UpnpTestNet::k_peer_iface));
    std::printf("over IPv6: %s", out.c_str());
    EXPECT_EQ(json_field(out, "status"), "200") << out;
    EXPECT_EQ(json_field(out, "notify"), "NOTIFY /ev6 HTTP/1.1") << out;
    out = net().output(crowd("subscribe '" + box_ll + "%" + UpnpTestNet::k_peer_iface + "' 49494 '<http://[" + box_ll +
                             "]:40100/ev>'"));
    EXPECT_EQ(json_field(out, "status"), "412") << out;
}

/* A subscription is renewed by its SID alone (SID with CALLBACK is 400, an
 * unknown SID and a missing NT 412), cancelled once, and ends by itself
 * when its time is up. */
TEST_F(RendererOnNet, SubscriptionsAreRenewedCancelledAndExpire)
{
    std::string out = net().output(crowd(std::string("lifecycle ") + UpnpTestNet::k_box_ip +
                                         " 49494 '<http://198.51.100.1:40100/ev>'"));
    std::printf("%s", out.c_str());
    const std::vector<std::pair<const char *, const char *>> steps = {
        {"subscribe", "200"},         {"timeout", "Second-60"},   {"renew", "200"},
        {"renew_sid", "true"},        {"renew_timeout", "Second-120"}, {"renew_with_callback", "400"},
        {"renew_unknown", "412"},     {"no_nt", "412"},           {"unsubscribe", "200"},
        {"unsubscribe_again", "412"}, {"renew_after", "412"},
    };
    for (const auto &[key, want] : steps)
        EXPECT_EQ(json_field(out, key), want) << key << ": " << out;

    const unsigned long expired = render_events_state().expired;
    out = net().output(crowd(std::string("subscribe ") + UpnpTestNet::k_box_ip +
                             " 49494 '<http://198.51.100.1:40100/ev>' Second-1"));
    ASSERT_EQ(json_field(out, "timeout"), "Second-1") << out;
    EXPECT_TRUE(wait_for([&] { return render_events_state().expired > expired; }));
}

/* While an action holds the AVTransport mutex, the front answers a
 * SUBSCRIBE to that service and serves the description: its thread never
 * waits for a service's mutex. The subscriber's current values come once
 * the mutex is free, and nothing before. */
TEST_F(RendererOnNet, ASubscribeNeverWaitsForTheServicesMutex)
{
    std::unique_lock<std::mutex> held(avt_service()->mutex);
    Subscriber events(tools(), k_avt_urls);
    ASSERT_TRUE(events.ok()) << "the SUBSCRIBE was answered while the mutex was held";
    ASSERT_NE(tools().curl(renderer_base() + "/description.xml").find("MediaRenderer"), std::string::npos);
    EXPECT_EQ(events.count(), 0u) << "values read while another held the mutex";
    held.unlock();
    EXPECT_TRUE(events.wait_for({"[LastChange]", "<TransportState val=\"STOPPED\""}));
}

/* 24 subscriptions whose callback accepts and never answers: a good
 * subscriber's events come within 1 s, and every M-SEARCH is answered
 * (6 answers to ssdp:all), as without them. */
TEST_F(RendererOnNet, MuteSubscribersDelayNothingButTheirOwnEvents)
{
    const std::string source = peer_address(net(), "198.51.100.3");
    PeerProcess mute(net(), crowd(std::string("mute ") + UpnpTestNet::k_box_ip + " 49494 " + source + " 24"),
                     tools().tmp() + "/mute.log");
    ASSERT_TRUE(mute.wait_for("subscribed")) << mute.output();
    const std::string statuses = mute.output().substr(0, mute.output().find('\n'));
    EXPECT_EQ(answer_counts(statuses), std::vector<int>(24, 200)) << statuses;
    // The mute callbacks hold NOTIFYs now: at least as many as the stack
    // has threads to send events with.
    auto accepted = [&] {
        std::string text = mute.output();
        size_t at = text.rfind("\"accepted\": ");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 12);
    };
    ASSERT_TRUE(wait_for([&] { return accepted() >= 12; })) << mute.output();

    Subscriber good(tools(), k_rcs_urls);
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(good.wait_for({"[LastChange]", "<Volume "}));
    int fast = 0;
    std::string figures;
    for (int v = 40; v < 50; v++) {
        const auto start = Clock::now();
        dlna_render_set_volume(v);
        ASSERT_TRUE(good.wait_for({"<Volume val=\"" + std::to_string(v) + "\" channel=\"Master\""}));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        fast += ms < 1000;
        figures += " " + std::to_string(ms);
    }
    std::printf("beside 24 mute subscribers, events in ms:%s\n", figures.c_str());
    EXPECT_GE(fast, 9) << figures;

    std::string out = net().output(crowd(std::string("searches ") + UpnpTestNet::k_box_ip + " ssdp:all 1 10 0.2 3"));
    std::printf("beside 24 mute subscribers, answers to 10 M-SEARCHes: %s", out.c_str());
    std::vector<int> counts = answer_counts(out);
    EXPECT_EQ(counts, std::vector<int>(10, 6)) << out;
    render_events_stats st = render_events_state();
    std::printf("eventing: %zu subscriptions, %lu delivered, %lu failed, %lu dropped\n", st.subscriptions,
                st.delivered, st.failed, st.dropped);
}

/* A subscriber that takes no NOTIFY while eight events of 1.5 MB each are
 * published: the bodies held pass the eventing's budget (8 MiB), and what
 * gives way is the subscriber's OLDEST waiting events, as the queue's own
 * bound does. Once it takes its NOTIFYs again it gets the one in flight and
 * then an unbroken run of the newest, up to the last. */
TEST_F(RendererOnNet, PastTheBodyBudgetTheOldestWaitingEventsGoFirst)
{
    const std::string hold = tools().tmp() + "/lagging-hold";
    ::unlink(hold.c_str());
    Subscriber lagging(tools(), k_avt_urls, 0, hold);
    ASSERT_TRUE(lagging.ok());
    ASSERT_TRUE(lagging.wait_held()) << "the first NOTIFY in flight";
    const unsigned long dropped_before = render_events_state().dropped;
    constexpr int k_events = 8;
    for (int i = 1; i <= k_events; i++)
        render_events_publish(avt_service()->service_id, "LastChange",
                              "mark-" + std::to_string(i) + "-" + std::string(1500 * 1000, 'x'));
    const unsigned long dropped = render_events_state().dropped - dropped_before;
    std::ofstream(hold) << "go\n";

    // The marks in the order the NOTIFYs came, read from the listener's
    // lines as they stand: parsing bodies of 1.5 MB at every look would be
    // the test's own cost (minutes under the address sanitizer).
    auto marks = [&] {
        std::vector<int> out;
        const std::string text = lagging.raw();
        for (size_t at = text.find("mark-"); at != std::string::npos; at = text.find("mark-", at + 5))
            out.push_back(std::atoi(text.c_str() + at + 5));
        return out;
    };
    ASSERT_TRUE(eventually([&] {
        std::vector<int> m = marks();
        return !m.empty() && m.back() == k_events;
    })) << "the newest event never came";
    const std::vector<int> got = marks();
    std::string seen;
    for (int m : got)
        seen += " " + std::to_string(m);
    std::printf("of %d events past the budget (%lu dropped), the lagging subscriber got:%s\n", k_events, dropped,
                seen.c_str());
    ASSERT_GE(dropped, 1u) << "the budget never bound";
    ASSERT_LT(got.size(), static_cast<size_t>(k_events));
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_EQ(got[i], got[i - 1] + 1) << "a newer event was dropped before an older one:" << seen;
}

/* 5,000 SUBSCRIBEs from one address asking for an infinite life, with 4
 * KiB callbacks, while the transport holds 60,000 "<" of metadata (each
 * first event about half a megabyte): no more than the renderer's bounds
 * are taken, the rest refused with 5xx, and memory grows by little. */
TEST_F(RendererOnNet, SubscribeFloodHoldsBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    const std::string source = peer_address(net(), "198.51.100.2");
    SoapReply r = tools().soap(k_avt_urls, "SetAVTransportURI",
                               {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/m.flac"},
                                {"CurrentURIMetaData", std::string(60000, '<')}});
    ASSERT_EQ(r.http, 200) << r.body;
    const long before = settled_rss_kib();
    std::string out =
        net().output(crowd(std::string("flood-subscribe ") + UpnpTestNet::k_box_ip + " 49494 " + source + " 5000"));
    const long after = settled_rss_kib();
    render_events_stats st = render_events_state();
    std::printf("5,000 SUBSCRIBEs: %s resident before %ld KiB, after %ld KiB, growth %ld KiB; %zu subscriptions, "
                "%zu bytes of event bodies\n",
                out.c_str(), before, after, after - before, st.subscriptions, st.body_bytes);
    // Up to the bound of one address, as far as the bound of all leaves room.
    const int taken = std::atoi(json_field(out, "200").c_str());
    EXPECT_GE(taken, 1) << out;
    EXPECT_LE(taken, 32) << out;
    EXPECT_EQ(std::atoi(json_field(out, "503").c_str()), 5000 - taken) << out;
    EXPECT_LE(st.subscriptions, 64u);
    EXPECT_LE(after - before, 4 * 1024);
}

/* Hostile addresses for the cases of the tests below: one, two, four and
 * 64 of them, none shared between cases. */
struct Hostile {
    int first, count;
};
const Hostile k_hostile[] = {{101, 1}, {102, 2}, {104, 4}, {110, 64}};

/* The statuses of a `subscribe-tries` run that are 200. */
int granted(const std::string &out)
{
    std::vector<int> statuses = answer_counts(out);
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
}

/* Hostile subscribers of 1, 2, 4 and 64 addresses, each holding as many
 * subscriptions as it may (callbacks that take no NOTIFY), renewing them
 * every second and asking anew for each one lost: a control point's
 * SUBSCRIBE beside them is granted in at least 19 of 20 tries. */
TEST_F(RendererOnNet, HostileSubscribersOfFewOrManyAddressesLockNoControlPointOut)
{
    for (const Hostile &h : k_hostile) {
        SCOPED_TRACE(h.count);
        PeerProcess hold(net(),
                         crowd(std::string("hold-subscriptions ") + UpnpTestNet::k_box_ip + " 49494 " +
                               peer_addresses(net(), h.first, h.count) + " 64 600"),
                         tools().tmp() + "/hold-subscriptions.log");
        ASSERT_TRUE(hold.wait_for("holding", 120000)) << hold.output();
        std::string out =
            net().output(crowd(std::string("subscribe-tries ") + UpnpTestNet::k_box_ip + " 49494 20 0.5"));
        render_events_stats st = render_events_state();
        std::printf("beside subscribers of %d addresses (%s): a control point's SUBSCRIBE granted in %d of 20: %s"
                    "%zu subscriptions, %lu displaced\n",
                    h.count, hold.output().substr(0, hold.output().find('\n')).c_str(), granted(out), out.c_str(),
                    st.subscriptions, st.displaced);
        std::fflush(stdout); // not again from the peers forked after
        EXPECT_GE(granted(out), 19) << out;
        EXPECT_LE(st.subscriptions, 64u);
        hold.stop();
    }
}

/* Floods of M-SEARCHes from 1, 2, 4 and 64 addresses, 2,000 a second with
 * MX 5, every target in several spellings from 32 ports of each address:
 * a control point's own searches are answered within 2 s in at least 19 of
 * 20 tries, and no more than the bounds of answers and of datagrams read
 * wait at once. From 64 addresses every search of the flood finds the
 * waiting answers full and costs the renderer a choice among them, more
 * than it can make 2,000 times a second on a slow processor (or under the
 * address sanitizer): the control point's search is still taken within a
 * round of one datagram of each address. */
TEST_F(RendererOnNet, SearchFloodsOfFewOrManyAddressesLeaveRoomForAControlPoint)
{
    for (const Hostile &h : k_hostile) {
        SCOPED_TRACE(h.count);
        PeerProcess flood(net(),
                          crowd(std::string("flood-searches ") + UpnpTestNet::k_box_ip + " " +
                                peer_addresses(net(), h.first, h.count) + " 2000 120"),
                          tools().tmp() + "/flood-searches.log");
        ASSERT_TRUE(flood.wait_for("flooding", 60000)) << flood.output();
        const unsigned long drops_before = discovery_drops();
        std::string out = net().output(
            crowd(std::string("searches ") + UpnpTestNet::k_box_ip + " upnp:rootdevice 1 20 0.1 2"));
        const unsigned long kernel_drops = discovery_drops() - drops_before;
        std::vector<int> counts = answer_counts(out);
        int answered = static_cast<int>(std::count_if(counts.begin(), counts.end(), [](int n) { return n >= 1; }));
        render_discovery_stats st = render_discovery_state();
        std::printf("beside M-SEARCH floods of %d addresses: a control point's searches answered in %d of 20: %s"
                    "%zu waiting, %lu dropped, %lu merged, %lu answers held back by the rate; %zu datagrams "
                    "unread, %lu set aside unread; %lu datagrams dropped by the kernel at port 1900 meanwhile\n",
                    h.count, answered, out.c_str(), st.waiting, st.dropped, st.merged, st.limited, st.unread, st.shed,
                    kernel_drops);
        std::fflush(stdout); // not again from the peers forked after
        EXPECT_EQ(counts.size(), 20u) << out;
        EXPECT_GE(answered, 19) << out;
        EXPECT_LE(st.waiting, 256u);
        EXPECT_LE(st.unread, 256u);
        flood.stop();
    }
}

/* 600 M-SEARCH ssdp:all with MX 0 from 32 ports of one address in 3 s
 * (each would draw 6 answers; each port is answered once a second at
 * most): the answers sent to that address stay within its rate (60 at
 * once, then 30 a second), yet some are sent. */
TEST_F(RendererOnNet, AnswersToOneAddressAreBoundedInRate)
{
    std::string out = net().output(crowd(std::string("answer-rate ") + UpnpTestNet::k_box_ip + " 200 3"));
    std::printf("600 searches for everything in 3 s from 32 ports of one address: %s", out.c_str());
    std::fflush(stdout); // not again from the peers forked after
    const int answers = std::atoi(json_field(out, "answers").c_str());
    EXPECT_GE(answers, 30) << out;
    // The burst, 4 s at the rate (the searches and the second after), and
    // a few for the refill between the box's look and the peer's clock.
    EXPECT_LE(answers, 60 + 4 * 30 + 10) << out;
}

/* A search to the group is answered as one to the box; over IPv6 none is
 * (the device is registered for IPv4 only), and none is held either. */
TEST_F(RendererOnNet, SearchesOverEachFamily)
{
    std::string out = net().output(crowd("search 239.255.255.250 upnp:rootdevice 1 3"));
    std::printf("upnp:rootdevice searched on the group:\n%s", out.c_str());
    EXPECT_NE(out.find("USN: uuid:ZuvoRender-1_0-100-23::upnp:rootdevice"), std::string::npos) << out;
    EXPECT_NE(out.find("LOCATION: http://198.51.100.23:49494/description.xml"), std::string::npos) << out;
    out = net().output(crowd(std::string("search 'ff02::c%") + UpnpTestNet::k_peer_iface + "' ssdp:all 1 2"));
    EXPECT_EQ(out, "\"done\"\n");
    EXPECT_EQ(render_discovery_state().waiting, 0u);
}

/* One M-SEARCH with MX 2,000,000,000 is answered within 5 s; 120,000 of
 * them leave memory bounded, and a search after them is answered. */
TEST_F(RendererOnNet, SearchFloodWithHugeMxHoldsBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    std::string one = net().output(crowd(std::string("search ") + UpnpTestNet::k_box_ip + " ssdp:all 2000000000 10"));
    std::printf("one M-SEARCH with MX 2000000000:\n%s", one.c_str());
    int answers = 0;
    for (size_t at = one.find("\"t\": "); at != std::string::npos; at = one.find("\"t\": ", at + 1)) {
        answers++;
        EXPECT_LE(std::atof(one.c_str() + at + 5), 7.0) << one; // 5 s and room for a loaded machine
    }
    EXPECT_EQ(answers, 6) << one;

    const long before = settled_rss_kib();
    // The most answers that waited at once while the flood came.
    std::atomic<bool> flooding{true};
    size_t most_waiting = 0;
    std::thread watch([&] {
        while (flooding.load()) {
            most_waiting = std::max(most_waiting, render_discovery_state().waiting);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string out = net().output(crowd(std::string("flood-search ") + UpnpTestNet::k_box_ip + " 120000 2000000000"));
    flooding = false;
    watch.join();
    const long after = settled_rss_kib();
    std::printf("at most %zu searches waited for their answers at once\n", most_waiting);
    EXPECT_LE(most_waiting, 256u);
    std::printf("120,000 M-SEARCHes with MX 2000000000: %s resident before %ld KiB, after %ld KiB, growth %ld KiB\n",
                out.c_str(), before, after, after - before);
    render_discovery_stats st = render_discovery_state();
    std::printf("searches: %zu sockets taken, %zu waiting, %lu answers sent, %lu searches dropped\n", st.sockets,
                st.waiting, st.answered, st.dropped);
    EXPECT_LE(after - before, 4 * 1024);
    // A searcher's own flood holds its later searches back while its
    // answers wait: 5 s at most.
    ASSERT_TRUE(wait_for([] { return render_discovery_state().waiting == 0; }, slow_bound(std::chrono::seconds(5))));
    std::string later = net().output(crowd(std::string("searches ") + UpnpTestNet::k_box_ip + " ssdp:all 1 1 0 8"));
    EXPECT_EQ(answer_counts(later), std::vector<int>{6}) << later;
}

}
