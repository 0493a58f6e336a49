/*
 * renderer_front_test.cc - the front of the renderer's HTTP port against
 * hostile peers on the link, over IPv4 and IPv6 (the link-local address,
 * and a ULA subnet on the link): requests whose end the stack could read
 * otherwise than the front, held open by a byte every 2 s, lock no control
 * point out; a chunked SOAP request is still served; connections that
 * stall with big requests hold no more of the process's memory than the
 * front's budget; clients that never read their answers, or reset their
 * connections while the stack works, hold nothing; a flood of requests the
 * front refuses is logged a line a second at most, with its count.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dlna_render.h"
#include "loopback.h"
#include "process_memory.h"
#include "recording_engine.h"
#include "refusal_lines.h"
#include "renderer_net_util.h"
#include "run_command.h"
#include "util.h"
#include "wait_for.h"

namespace {

class RendererFront : public RendererOnNet {
protected:
    static void SetUpTestSuite() { start_suite(true); }
    /* The transport's URI cleared by the control point once a case's
     * peers are gone: the HTTP status of its last answer. The stack still
     * builds the answers their cut relays asked for (it ends what it has
     * taken), and meanwhile the front answers the control point's heavy
     * request 503 with Retry-After: 1, which it honours (under the
     * emulator in a whole run, for longer than the 2 s a request may wait
     * for its place). */
    static int clear_uri_after_peers()
    {
        int http = 0;
        wait_for(
            [&] {
                http = tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http;
                return http != 503;
            },
            k_event_bound, std::chrono::seconds(1));
        return http;
    }
};

/* The box's link-local address on the test link. */
std::string box_link_local()
{
    std::string text = shell_output(std::string("/sbin/ip -6 -o addr show dev ") + UpnpTestNet::k_box_iface +
                                    " scope link");
    size_t at = text.find("inet6 ");
    if (at == std::string::npos)
        return "";
    at += 6;
    return text.substr(at, text.find('/', at) - at) + "%" + UpnpTestNet::k_peer_iface;
}

/* The number of answers within bound_s in a "times" list of the timing
 * peer. */
int answered_within(const std::string &out, double bound_s, int *tries)
{
    int n = 0;
    *tries = 0;
    size_t p = out.find('[');
    if (p == std::string::npos)
        return 0;
    for (const char *c = out.c_str() + p + 1; *c && *c != ']';) {
        while (*c == ' ' || *c == ',')
            c++;
        if (*c == ']')
            break;
        ++*tries;
        if (*c == 'n') {
            c += 4;
            continue;
        }
        char *after = nullptr;
        double t = strtod(c, &after);
        if (after == c)
            break;
        n += t < bound_s;
        c = after;
    }
    return n;
}

/* The statuses in the "statuses" count of the holding peer. */
std::vector<std::string> statuses_of(const std::string &log)
{
    std::vector<std::string> out;
    size_t at = log.find("\"statuses\": {");
    if (at == std::string::npos)
        return out;
    size_t end = log.find('}', at);
    for (at = log.find('"', at + 12); at < end; at = log.find('"', log.find(':', at) + 1)) {
        size_t close = log.find('"', at + 1);
        out.push_back(log.substr(at + 1, close - at - 1));
    }
    return out;
}

/* Runs a hostile peer (a command of the timing peer, on addresses of its
 * own) and times GetTransportInfo over IPv4 beside it: the stack's workers
 * serve both families, and it answers SOAP on its IPv4 address. Returns
 * the peer's final report. */
std::string beside_control_point(const UpnpTestNet &net, const std::string &tmp, const std::string &peer,
                                 const std::string &label)
{
    PeerProcess held(net, tool_python("upnp_timed_peer.py") + " " + peer, tmp + "/held.log");
    EXPECT_TRUE(held.wait_for("holding")) << held.output();
    // Long enough for the first connections to outlive the front's wait.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string out = net.output(tool_python("upnp_timed_peer.py") + " time " + UpnpTestNet::k_box_ip +
                                 " 49494 30 0.1 20");
    int tries = 0;
    int fast = answered_within(out, 1.0, &tries);
    std::printf("%s: GetTransportInfo within 1 s in %d of %d: %s", label.c_str(), fast, tries, out.c_str());
    std::fflush(stdout);
    EXPECT_EQ(tries, 30) << out;
    EXPECT_GE(fast, 29) << out;
    held.stop();
    return held.output();
}

/* Holds 64 connections of a shape (or of all shapes, "mixed") to host
 * beside a control point, from an address of their own over IPv4 (over
 * IPv6 the peer's own address is apart from the control point's). */
std::string hold_beside_control_point(const UpnpTestNet &net, const std::string &tmp, const std::string &host,
                                      const char *shape)
{
    std::string from = host.find(':') == std::string::npos ? "--from " + peer_addresses(net, 100, 1) + " " : "";
    return beside_control_point(net, tmp, from + "hold " + host + " 49494 64 " + shape + " 120", host + " " + shape);
}

/* 64 connections of each shape held open over IPv4 and over the stack's
 * IPv6 listener, and all shapes at once: GetTransportInfo is answered
 * within 1 s in 29 of 30 tries beside them, and no connection of a shape
 * the stack could read otherwise reaches it: each is refused with 400, or
 * dropped unanswered when its request never completes. A request without
 * a length is the stack's to refuse (411), at once. */
TEST_F(RendererFront, HeldRequestsOfEveryShapeLockNoControlPointOut)
{
    struct Case {
        std::string host;
        const char *shape;
        const char *seen; /* the status its connections end with: "0" dropped unanswered */
        std::vector<std::string> allowed;
    };
    std::vector<Case> cases;
    for (const std::string &host : {std::string(UpnpTestNet::k_box_ip), box_link_local()}) {
        cases.push_back({host, "chunk-zero", "0", {"0"}});
        cases.push_back({host, "two-lengths", "400", {"0", "400"}});
        cases.push_back({host, "hex-length", "400", {"0", "400"}});
        cases.push_back({host, "negative-length", "400", {"0", "400"}});
        // Whole requests: beyond the address's share of the relays the
        // front answers 503.
        cases.push_back({host, "no-length", "411", {"0", "411", "503"}});
        cases.push_back({host, "mixed", "400", {"0", "400", "411", "503"}});
    }
    // Quotes the stack reads on across line ends: refused by the front,
    // and were one let through, the stack's read would still end at once.
    for (const char *quote : {"open-quote", "agent-quote", "escaped-quote", "soapaction-quote", "target-quote"})
        cases.push_back({UpnpTestNet::k_box_ip, quote, "400", {"0", "400"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + " " + c.shape);
        std::string log = hold_beside_control_point(net(), tools().tmp(), c.host, c.shape);
        EXPECT_NE(log.find("\"holding\": 64"), std::string::npos) << log;
        // How the held connections ended: refused or dropped by the front,
        // never answered by the stack, but for a request without a length.
        std::vector<std::string> seen = statuses_of(log);
        EXPECT_NE(std::find(seen.begin(), seen.end(), c.seen), seen.end()) << log;
        for (const std::string &s : seen)
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), s), c.allowed.end()) << log;
    }
}

/* On a link with an IPv6 ULA subnet: every connection the box accepts on
 * its ULA address is the front's. (The stack here listens on its IPv6
 * link-local address only; the ULA then takes no connection at all.) */
TEST_F(RendererFront, HeldRequestsOverTheUlaLockNoControlPointOut)
{
    std::string log = hold_beside_control_point(net(), tools().tmp(), k_box_ula, "mixed");
    std::vector<std::string> seen = statuses_of(log);
    for (const std::string &s : seen)
        EXPECT_TRUE(s == "0" || s == "400" || s == "411" || s == "503") << log;
    if (log.find("\"holding\": 0") != std::string::npos)
        std::printf("nothing listens on the ULA address\n");
    else
        EXPECT_NE(std::find(seen.begin(), seen.end(), "400"), seen.end()) << log;
}

/* A control point that sends its SOAP body in chunks is served; over IPv6
 * it is answered as the same request with a Content-Length is. */
TEST_F(RendererFront, ChunkedSoapIsServed)
{
    std::string out = net().output(tool_python("upnp_timed_peer.py") + " chunked " + UpnpTestNet::k_box_ip + " 49494");
    EXPECT_NE(out.find("\"http\": 200, \"state\": true"), std::string::npos) << out;
    std::string ll = box_link_local();
    out = net().output(tool_python("upnp_timed_peer.py") + " chunked " + ll + " 49494");
    std::string plain = net().output(tool_python("upnp_timed_peer.py") + " time " + ll + " 49494 1 0 10");
    std::printf("over IPv6: chunked %s, with a length %s", out.c_str(), plain.c_str());
    int tries = 0;
    bool served = answered_within(plain, 10.0, &tries) == 1;
    EXPECT_NE(out.find(served ? "\"http\": 200, \"state\": true" : "\"http\": 404"), std::string::npos) << out;
}

/* 512 connections each send a head and a body up to the renderer's cap, less
 * one byte, and stall: the process's peak memory grows by no more than the
 * front's budget for waiting requests (4 MiB) and 1 MiB of its own
 * bookkeeping and the stack's work meanwhile. */
TEST_F(RendererFront, StalledBigRequestsHoldBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    constexpr long k_bound_kib = 5 * 1024;
    // The kernel's high-water mark; under the emulator (tests/run-emulated
    // sets QEMU_LD_PREFIX) the process's resident size holds the
    // emulator's cache of translated code too, which grows as the front's
    // paths run for the first time: there the program's own memory is
    // sampled instead (every 10 ms: the requests stay held for seconds).
    const bool emulated = std::getenv("QEMU_LD_PREFIX") != nullptr;
    reset_peak_resident();
    const long before = emulated ? program_resident_kib() : resident_kib();
    ASSERT_GT(before, 0);
    std::unique_ptr<ResidentPeak> sampled = emulated ? std::make_unique<ResidentPeak>(0, true, 10) : nullptr;
    PeerProcess stall(net(),
                      tool_python("upnp_timed_peer.py") + " stall " + UpnpTestNet::k_box_ip + " 49494 512 " +
                          std::to_string(RENDER_MAX_CONTENT),
                      tools().tmp() + "/stall.log");
    ASSERT_TRUE(stall.wait_for("sent", 120000)) << stall.output();
    const long peak = sampled ? sampled->stop() : peak_resident_kib();
    std::printf("512 stalled requests of %d bytes: %s resident before %ld KiB, peak %ld KiB, growth %ld KiB\n",
                RENDER_MAX_CONTENT, stall.output().c_str(), before, peak, peak - before);
    EXPECT_LE(peak - before, k_bound_kib);
    stall.stop();
    // And the port serves on.
    EXPECT_EQ(tools().soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}}).http, 200);
}

}

namespace {

#if defined(__SANITIZE_ADDRESS__)
/* The stack prints an answer by growing its buffer a few bytes at a time;
 * the sanitizer's realloc moves the buffer each time, so printing the
 * answers of hundreds of kilobytes that the cases below ask for by the
 * dozen takes minutes there (16 s for one of 160 KB), every worker stays
 * busy printing, and the cases after them find the stack still at it. */
const char k_megabyte_answers_under_asan[] =
    "the stack's printer takes minutes for answers of hundreds of kilobytes under the sanitizer";
#endif

/* Stores the metadata whose answers are the largest as the current and
 * the next: "&" of the longest length the renderer stores, sent in CDATA
 * (one byte each; every answer escapes each as five). The size of the
 * GetMediaInfo answer's body. */
size_t store_ampersands(const PeerTools &tools)
{
    const std::string amps = "<![CDATA[" + std::string(RENDER_MAX_META - 64, '&') + "]]>";
    EXPECT_EQ(tools
                  .soap_raw(k_avt_urls, "SetAVTransportURI",
                            "<InstanceID>0</InstanceID><CurrentURI>http://198.51.100.1:8000/a.flac</CurrentURI>"
                            "<CurrentURIMetaData>" + amps + "</CurrentURIMetaData>")
                  .http,
              200);
    EXPECT_EQ(tools
                  .soap_raw(k_avt_urls, "SetNextAVTransportURI",
                            "<InstanceID>0</InstanceID><NextURI>http://198.51.100.1:8000/b.flac</NextURI>"
                            "<NextURIMetaData>" + amps + "</NextURIMetaData>")
                  .http,
              200);
    return tools.soap(k_avt_urls, "GetMediaInfo", {{"InstanceID", "0"}}).body.size();
}

/* 64 clients ask GetMediaInfo, with the longest metadata stored as current
 * and as next, and never read the answer (a small receive buffer), each
 * asking again on a new connection once the box ends the last: beside them
 * GetTransportInfo is answered within 1 s in 29 of 30 tries, and the box
 * ends the unread connections itself. */
TEST_F(RendererFront, UnreadAnswersLockNoControlPointOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << k_megabyte_answers_under_asan;
#endif
    const std::string meta = longest_metadata();
    ASSERT_EQ(tools()
                  .soap(k_avt_urls, "SetAVTransportURI",
                        {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/a.flac"},
                         {"CurrentURIMetaData", meta}})
                  .http,
              200);
    ASSERT_EQ(tools()
                  .soap(k_avt_urls, "SetNextAVTransportURI",
                        {{"InstanceID", "0"}, {"NextURI", "http://198.51.100.1:8000/b.flac"}, {"NextURIMetaData", meta}})
                  .http,
              200);
    SoapReply info = tools().soap(k_avt_urls, "GetMediaInfo", {{"InstanceID", "0"}});
    ASSERT_EQ(info.http, 200);
    ASSERT_EQ(info.get("NextURIMetaData"), meta);
    std::printf("GetMediaInfo answer body: %zu bytes\n", info.body.size());
    std::fflush(stdout); // not again from the peers forked after
    reset_peak_resident();
    const long before = resident_kib();
    std::string log = beside_control_point(net(), tools().tmp(),
                                           "--from " + peer_addresses(net(), 100, 1) + " unread " +
                                               UpnpTestNet::k_box_ip + " 49494 64 120",
                                           "64 unread GetMediaInfo");
    const long growth = peak_resident_kib() - before;
    std::printf("unread peer: %s; resident before %ld KiB, peak growth %ld KiB\n", log.c_str(), before, growth);
#if !defined(__SANITIZE_ADDRESS__)
    // The relays' answers (32 MiB at most, here 64 of about 320 KiB) and
    // the stack building answers on its workers meanwhile.
    EXPECT_LE(growth, 48 * 1024);
#endif
    EXPECT_NE(log.find("\"holding\": 64"), std::string::npos) << log;
    // Held 4 s and more, so the box has ended some: an answer is not kept
    // for a client that does not take it.
    EXPECT_EQ(log.find("\"ended\": 0"), std::string::npos) << log;
    EXPECT_EQ(clear_uri_after_peers(), 200);
}

/* 5 connections of one address asking GetMediaInfo (each answer above
 * 1 MiB; five are within one address's share of the answers relays hold,
 * a quarter of their budget, a sixth is not, and five are one more than
 * its share of the requests the stack works on) and never reading: once
 * their relays hold the answers whole, none of them counts as one the
 * stack works on. */
TEST_F(RendererFront, ARelayWaitingOnlyOnItsClientIsNotWork)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << k_megabyte_answers_under_asan;
#endif
    const size_t answer = store_ampersands(tools());
    std::printf("GetMediaInfo answer body with \"&\" in CDATA: %zu bytes\n", answer);
    std::fflush(stdout); // not again from the peers forked after
    ASSERT_GT(answer, 1024u * 1024u);
    PeerProcess unread(net(),
                       tool_python("upnp_timed_peer.py") + " --from " + peer_addresses(net(), 100, 1) + " unread " +
                           UpnpTestNet::k_box_ip + " 49494 5 60",
                       tools().tmp() + "/unread.log");
    ASSERT_TRUE(unread.wait_for("holding")) << unread.output();
    EXPECT_TRUE(wait_for([] {
        render_front_stats st = render_front_state();
        return st.relays >= 5 && st.working == 0;
    })) << "relays " << render_front_state().relays << ", working " << render_front_state().working;
    unread.stop();
    EXPECT_EQ(clear_uri_after_peers(), 200);
}

/* Hostile peers of 1, 2, 4 and 64 addresses, 128 connections among them
 * asking GetMediaInfo (the largest answer, 1.3 MB) and never reading, each
 * asked anew once the box ends it: a control point's GetTransportInfo is
 * answered within 1 s in 29 of 30 tries beside each. No address holds
 * more than its share of the relays, and the answers they hold take no
 * worker of the stack, nor more than the answer budget together however
 * many relays grow at once. */
TEST_F(RendererFront, UnreadAnswersOfFewOrManyAddressesLockNoControlPointOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << k_megabyte_answers_under_asan;
#endif
    std::printf("GetMediaInfo answer body: %zu bytes\n", store_ampersands(tools()));
    std::fflush(stdout); // not again from the peers forked after
    struct Case {
        int first, count;
    };
    for (Case c : {Case{101, 1}, Case{102, 2}, Case{104, 4}, Case{110, 64}}) {
        SCOPED_TRACE(c.count);
        std::string log = beside_control_point(net(), tools().tmp(),
                                               "--from " + peer_addresses(net(), c.first, c.count) + " unread " +
                                                   UpnpTestNet::k_box_ip + " 49494 128 60",
                                               "128 unread GetMediaInfo from " + std::to_string(c.count) +
                                                   " addresses");
        std::printf("unread peer: %s\n", log.c_str());
        std::fflush(stdout); // not again from the peers forked after
    }
    // However many relays grew at once, the answers they held together
    // stayed within the front's budget of 32 MiB.
    const size_t peak = render_front_state().answer_peak;
    std::printf("the most answer bytes held at once: %zu\n", peak);
    EXPECT_LE(peak, 32u * 1024 * 1024);
    EXPECT_EQ(clear_uri_after_peers(), 200);
}

/* The CPU time the whole process has used, in ms. */
long process_cpu_ms()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

/* Holds the stack's worker inside the engine's set_uri (a SetAVTransportURI
 * the stack is still working on), or another call of the engine's, until
 * released. */
class EngineHold {
public:
    explicit EngineHold(void (*on)(std::function<void()>) = rec::set_on_set_uri)
        : state_(std::make_shared<State>()), on_(on)
    {
        auto state = state_;
        on_([state] {
            std::unique_lock<std::mutex> lock(state->m);
            state->entered = true;
            state->cv.notify_all();
            // The bound only ends a hung test.
            state->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
        });
    }
    ~EngineHold()
    {
        release();
        on_({});
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(state_->m);
        return state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;
    };
    std::shared_ptr<State> state_;
    void (*on_)(std::function<void()>);
};

const char *k_held_uri = "http://198.51.100.1:8000/r.flac";

/* A peer that sends SetAVTransportURI (or the action named) and resets
 * its connection delay_s later (from that address, with one). */
std::string reset_peer(const char *delay_s, const std::string &from = "", const std::string &action = "")
{
    return tool_python("upnp_timed_peer.py") + (from.empty() ? "" : " --from " + from) + " reset " +
           UpnpTestNet::k_box_ip + " 49494 " + k_held_uri + " " + delay_s + (action.empty() ? "" : " " + action);
}

/* The slow peers once every one of them is at the stack or refused, none
 * waiting at the front for a place (settle_slow: false when that never
 * came): how many were refused, the front's figures then, and what the
 * peers said. */
struct SlowSettled {
    int refused = 0;
    render_front_stats front{};
    std::string seen;
};
bool settle_slow(const std::vector<std::unique_ptr<PeerProcess>> &slow, SlowSettled *s)
{
    const bool settled = wait_for([&] {
        s->refused = 0;
        for (const auto &p : slow)
            s->refused += p->output().find("\"answered\": \"503\"") != std::string::npos;
        s->front = render_front_state();
        return s->refused + static_cast<int>(s->front.working) == static_cast<int>(slow.size());
    }, k_event_bound, std::chrono::milliseconds(50));
    for (const auto &p : slow)
        s->seen += " " + p->output();
    return settled;
}

/* A client resets its connection while the stack is still working on its
 * request (the engine holds SetAVTransportURI): for the 2 s after, the
 * whole process uses next to no CPU (a relay polling the dead connection
 * in a loop took a core). */
TEST_F(RendererFront, AClientThatResetsCostsNoCpuWhileTheStackWorks)
{
    EngineHold hold;
    PeerProcess reset(net(), reset_peer("0.5"), tools().tmp() + "/reset.log");
    ASSERT_TRUE(hold.wait_entered()) << reset.output();
    ASSERT_TRUE(reset.wait_for("reset", 30000)) << reset.output();
    const long before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = process_cpu_ms() - before;
    hold.release();
    std::printf("CPU of the whole process in the 2 s after the reset, the stack still working: %ld ms\n", used);
    EXPECT_LT(used, 300);
    EXPECT_TRUE(rec::wait_for_call(std::string("set_uri(") + k_held_uri + ")"));
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}

/* While the stack works on 4 requests of one address (one held in the
 * engine, the others waiting for it: the address's share of the stack's
 * work), 76 more whole requests of it are each answered 503 with
 * Retry-After at once rather than closed unanswered (all 76 before the
 * engine lets go); once it lets go, the 3 waiting are answered. */
TEST_F(RendererFront, RequestsBeyondTheRelaysAreAnswered503)
{
    EngineHold hold;
    PeerProcess held(net(), reset_peer("60"), tools().tmp() + "/held.log");
    ASSERT_TRUE(hold.wait_entered()) << held.output();
    PeerProcess crowd(net(),
                      tool_python("upnp_timed_peer.py") + " crowd " + UpnpTestNet::k_box_ip + " 49494 79 76",
                      tools().tmp() + "/crowd.log");
    bool early = crowd.wait_for("early", 30000);
    hold.release();
    ASSERT_TRUE(early) << crowd.output();
    ASSERT_TRUE(crowd.wait_for("retry_after", 60000)) << crowd.output();
    std::string log = crowd.output();
    std::printf("79 requests beside one the engine holds: %s", log.c_str());
    EXPECT_NE(log.find("{\"early\": {\"503\": 76}}"), std::string::npos) << log;
    EXPECT_NE(log.find("\"statuses\": {\"503\": 76, \"200\": 3}, \"retry_after\": 76"), std::string::npos) << log;
    EXPECT_TRUE(rec::wait_for_call(std::string("set_uri(") + k_held_uri + ")"));
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}

/* The process's standard error (where the front writes its lines) sent
 * to a file while the object lives. */
class StderrToFile {
public:
    explicit StderrToFile(std::string path) : path_(std::move(path))
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    StderrToFile(const StderrToFile &) = delete;
    StderrToFile &operator=(const StderrToFile &) = delete;
    std::string text() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
    int saved_ = -1;
};

/* f() on a thread of the peer's network namespace (the sockets it makes
 * are the peer's); its result, or a value made by default when the
 * namespace could not be entered. */
template <typename F>
auto in_peer_namespace(const UpnpTestNet &net, F f) -> decltype(f())
{
    decltype(f()) out{};
    std::thread([&] {
        const int ns = open(net.ns_path().c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0)
            close(ns);
        if (in)
            out = f();
    }).join();
    return out;
}

/* A connection from `from` (an address of the peer's, in its namespace) to
 * the renderer's HTTP port that has sent `request`, or -1. */
int front_connection(const std::string &from, const std::string &request)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = inet_pton(AF_INET, from.c_str(), &a.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    a.sin_port = htons(49494);
    ok = ok && inet_pton(AF_INET, UpnpTestNet::k_box_ip, &a.sin_addr) == 1 &&
         connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
         send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The HTTP status an answer begins with; 0 when it has none. */
int status_of(const std::string &answer)
{
    return answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

/* A request the front refuses as soon as its head is in: two lengths. */
std::string refused_request()
{
    return std::string("POST ") + k_avt_urls.control + " HTTP/1.1\r\nHOST: " + UpnpTestNet::k_box_ip +
           ":49494\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + k_avt_urls.type +
           "#GetTransportInfo\"\r\nContent-Length: 5000\r\nContent-Length: 0\r\n\r\n";
}

/* A whole GetTransportInfo request. */
std::string transport_info_request()
{
    const std::string body = std::string("<?xml version=\"1.0\"?><s:Envelope "
                                         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                                         "<u:GetTransportInfo xmlns:u=\"") +
                             k_avt_urls.type + "\"><InstanceID>0</InstanceID></u:GetTransportInfo></s:Body></s:Envelope>";
    return std::string("POST ") + k_avt_urls.control + " HTTP/1.1\r\nHOST: " + UpnpTestNet::k_box_ip +
           ":49494\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + k_avt_urls.type +
           "#GetTransportInfo\"\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

/* A refused request from `from` (in the peer's namespace), its answer read
 * to the end: true when the front answered it 400. */
bool refused_by_the_front(const std::string &from)
{
    const int fd = front_connection(from, refused_request());
    if (fd < 0)
        return false;
    const std::string got = read_to_end(fd);
    close(fd);
    return status_of(got) == 400;
}

/* Connections of one address sending whole requests, answers read as they
 * come, in the peer's namespace: how each ended, and those still waiting
 * for their answers. */
class RequestFlood {
public:
    RequestFlood(std::string from, size_t at_once) : from_(std::move(from)), at_once_(at_once) {}
    ~RequestFlood()
    {
        for (const Conn &c : open_)
            close(c.fd);
    }
    /* Opens connections (up to at_once waiting) and reads answers until
     * `until`. */
    void run(std::chrono::steady_clock::time_point until)
    {
        while (std::chrono::steady_clock::now() < until) {
            while (open_.size() < at_once_) {
                const int fd = front_connection(from_, transport_info_request());
                if (fd < 0) {
                    failed_++;
                    break;
                }
                open_.push_back({fd, {}});
            }
            step(1);
        }
    }
    /* Reads answers until done() holds before a look that finds none
     * come; false after the event bound. */
    template <typename Done>
    bool settle(Done done)
    {
        return wait_for([&] {
            const bool held = done();
            return step(0) == 0 && held;
        }, k_event_bound, std::chrono::milliseconds(5));
    }
    /* Answered 503 or closed unanswered: refused by the front. */
    long refused() const { return refused_; }
    /* Answered otherwise: by the stack. */
    long served() const { return served_; }
    long failed() const { return failed_; }
    size_t unanswered() const { return open_.size(); }
    std::map<int, long> statuses() const { return statuses_; }

private:
    struct Conn {
        int fd;
        std::string got;
    };
    /* Reads what has come (waiting up to timeout_ms for something):
     * the connections that had something. */
    size_t step(int timeout_ms)
    {
        std::vector<pollfd> p;
        for (const Conn &c : open_)
            p.push_back({c.fd, POLLIN, 0});
        if (p.empty() || poll(p.data(), p.size(), timeout_ms) <= 0)
            return 0;
        char b[4096];
        size_t had = 0;
        for (size_t i = p.size(); i-- > 0;) {
            if (!p[i].revents)
                continue;
            had++;
            Conn &c = open_[i];
            const ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) {
                c.got.append(b, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            const int status = status_of(c.got);
            statuses_[status]++;
            (status == 503 || status == 0 ? refused_ : served_)++;
            close(c.fd);
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return had;
    }
    std::string from_;
    size_t at_once_;
    std::vector<Conn> open_;
    long refused_ = 0, served_ = 0, failed_ = 0;
    std::map<int, long> statuses_;
};

/* While the stack works on SetAVTransportURI (held in the engine, the
 * transport's state locked with it), an address's whole requests beyond
 * its share at the stack are answered 503: a flood of them, 16 connections
 * at once for 2.2 s, is logged a line a second at most, each with how many
 * the front refused since the line before, the counts adding up to the
 * refusals the flood saw (the requests the front refused at once as the
 * test began and ended included). */
TEST_F(RendererFront, AFloodOfRefusalsIsLoggedOnceASecondWithItsCount)
{
    EngineHold hold;
    PeerProcess held(net(), reset_peer("60"), tools().tmp() + "/held.log");
    ASSERT_TRUE(hold.wait_entered()) << held.output();
    const std::string from = peer_addresses(net(), 160, 1);

    StderrToFile err(tools().tmp() + "/stderr.log");
    const std::string marker = "HTTP front: ";
    size_t after = 0;
    auto lines = [&] { return refusal_lines(err.text(), marker, after).counts.size(); };
    auto refuse_one = [&] { return refused_by_the_front(from); };
    // The line the test starts from: it carries what the tests before left.
    const RefusalsUntilLine start = in_peer_namespace(net(), [&] { return refuse_until_line(refuse_one, lines); });
    ASSERT_TRUE(start.line) << err.text();
    after = refusal_lines(err.text(), marker).end;

    RequestFlood flood(from, 16);
    bool settled = false;
    in_peer_namespace(net(), [&] {
        flood.run(std::chrono::steady_clock::now() + std::chrono::milliseconds(2200));
        // Every answer read, and no connection left at the front to be
        // refused later: those still open are the stack's.
        settled = flood.settle([] { return render_front_state().waiting == 0; });
        return 0;
    });
    const render_front_stats now = render_front_state();
    ASSERT_TRUE(settled) << flood.unanswered() << " waiting for an answer, " << now.working << " at the stack, "
                         << now.waiting << " at the front";
    // Refusals one at a time until a line carries the last of them.
    const RefusalsUntilLine end = in_peer_namespace(net(), [&] { return refuse_until_line(refuse_one, lines); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.before_line).count();
    ASSERT_TRUE(end.line);
    const std::vector<unsigned long long> counts = refusal_lines(err.text(), marker, after).counts;
    std::string statuses;
    for (const auto &[status, n] : flood.statuses())
        statuses += " " + std::to_string(status) + ": " + std::to_string(n);
    std::printf("a flood of whole requests for 2.2 s (%zu still at the stack; statuses%s), %ld refused at once to "
                "close: %zu lines over %.1f s\n",
                flood.unanswered(), statuses.c_str(), end.refused, counts.size(), seconds);
    EXPECT_EQ(flood.failed(), 0) << "every connection of the flood is made";
    EXPECT_EQ(flood.served(), 0) << "the stack serves none of them while its share is held";
    EXPECT_GE(flood.refused(), 100) << "a flood";
    EXPECT_TRUE(counted_once_a_second(counts, flood.refused() + end.refused, seconds));

    hold.release();
    EXPECT_TRUE(in_peer_namespace(net(), [&] { return flood.settle([&] { return flood.unanswered() == 0; }); }));
    EXPECT_TRUE(rec::wait_for_call(std::string("set_uri(") + k_held_uri + ")"));
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}

/* Requests the stack takes long over (the engine holds SetAVTransportURI)
 * from two addresses, four each, the share of either: a control point of
 * an address never seen before gets the description within 1 s all the
 * same (the held action keeps the transport's own state locked, so not
 * GetTransportInfo). The slow requests count against their addresses,
 * not against the newcomer; and the stack runs its requests on the few
 * workers it has started, in the order they came, so the slow ones handed
 * to it must leave one of those workers free: two at most are at the
 * stack, however cheap the control point's own SetAVTransportURI was
 * (the suite's set-up sends one before each test), since that vouches
 * for the control point alone. */
TEST_F(RendererFront, RequestsTheStackTakesLongOverLockNoControlPointOut)
{
    EngineHold hold;
    std::vector<std::unique_ptr<PeerProcess>> slow;
    for (const std::string &from : {peer_addresses(net(), 120, 1), peer_addresses(net(), 121, 1)})
        for (int i = 0; i < 4; i++)
            slow.push_back(std::make_unique<PeerProcess>(
                net(), reset_peer("60", from), tools().tmp() + "/slow" + std::to_string(slow.size()) + ".log"));
    const std::string newcomer = peer_addresses(net(), 122, 1);
    ASSERT_TRUE(hold.wait_entered());
    // Every slow request at the stack, or refused: none waits here for a
    // place any longer.
    SlowSettled settled_at;
    const bool settled = settle_slow(slow, &settled_at);
    const int refused = settled_at.refused;
    const render_front_stats &front = settled_at.front;
    const std::string &seen = settled_at.seen;
    ASSERT_TRUE(settled) << refused << " refused, " << front.working << " at the stack, " << front.waiting
                         << " waiting; the peers:" << seen;
    EXPECT_LE(front.working, 2u) << refused << " refused; the peers:" << seen;
    std::string times;
    int fast = 0;
    for (int i = 0; i < 10; i++) {
        std::string out = tools().curl("--interface " + newcomer + " -o /dev/null -w \"%{http_code} %{time_total}\" " +
                                       renderer_base() + "/description.xml");
        times += " " + out;
        fast += out.rfind("200 ", 0) == 0 && std::stod(out.substr(4)) <= 1.0;
    }
    hold.release();
    std::printf("beside 8 SetAVTransportURI the engine holds (%zu at the stack, %d refused): the description "
                "within 1 s in %d of 10:%s\n",
                front.working, refused, fast, times.c_str());
    EXPECT_GE(fast, 9) << times;
    EXPECT_TRUE(rec::wait_for_call(std::string("set_uri(") + k_held_uri + ")"));
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}


/* Requests the stack takes long over, from four addresses, two each: the
 * engine holds a Stop of the playing transport, and a Pause, a Seek and
 * another Stop wait for it. The first three addresses' take the places
 * for requests not known to be light, one after another as each shows
 * itself slow, and keep them for as long as the engine holds them (on a
 * slow processor a GetMediaInfo of the longest metadata holds one as
 * long). The others are then judged slow (by their own, or the fourth
 * address's Stop beside another Stop slow there now) and are answered
 * 503: three at the stack, no more. Control points never seen before get
 * the description within 1 s all the same, ten tries each from an
 * address of its own, on the places kept for fresh addresses. */
TEST_F(RendererFront, FreshAddressesGetAPlaceBesideSlowRequestsHoldingAllTheirPlaces)
{
    ASSERT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", k_held_uri}}).http,
              200);
    ASSERT_EQ(tools().soap(k_avt_urls, "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).http, 200);
    EngineHold hold(rec::set_on_stop);
    std::vector<std::unique_ptr<PeerProcess>> slow;
    const char *actions[] = {"Stop", "Pause", "Seek", "Stop"};
    for (int n = 40; n < 44; n++) {
        for (int i = 0; i < 2; i++)
            slow.push_back(std::make_unique<PeerProcess>(net(),
                                                         reset_peer("60", peer_addresses(net(), n, 1), actions[n - 40]),
                                                         tools().tmp() + "/stop" + std::to_string(slow.size()) +
                                                             ".log"));
        // The addresses come one after another, each once the last one's
        // first is at the stack.
        if (n == 40) {
            ASSERT_TRUE(hold.wait_entered());
        }
        if (n < 43) {
            ASSERT_TRUE(wait_for([&] { return render_front_state().working >= static_cast<size_t>(n - 39); },
                                 k_event_bound, std::chrono::milliseconds(20)))
                << render_front_state().working;
        }
    }
    SlowSettled settled_at;
    const bool settled = settle_slow(slow, &settled_at);
    const int refused = settled_at.refused;
    const render_front_stats &front = settled_at.front;
    const std::string &seen = settled_at.seen;
    ASSERT_TRUE(settled) << refused << " refused, " << front.working << " at the stack; the peers:" << seen;
    EXPECT_EQ(front.working, 3u) << refused << " refused; the peers:" << seen;
    std::string times;
    int fast = 0;
    for (int n = 60; n < 70; n++) {
        const std::string out = tools().curl("--interface " + peer_addresses(net(), n, 1) +
                                             " -o /dev/null -w \"%{http_code} %{time_total}\" " + renderer_base() +
                                             "/description.xml");
        times += " " + out;
        fast += out.rfind("200 ", 0) == 0 && std::stod(out.substr(4)) <= 1.0;
    }
    const size_t working = render_front_state().working;
    hold.release();
    std::printf("beside a Stop the engine holds and others waiting for it from 4 addresses (%zu at the stack, %d refused): the description "
                "from 10 never-seen addresses within 1 s in %d of 10:%s\n",
                front.working, refused, fast, times.c_str());
    EXPECT_EQ(fast, 10) << times;
    EXPECT_LE(working, 3u) << "the slow ones got no more places";
    EXPECT_TRUE(rec::wait_for_call("stop"));
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}

/* An address's SetAVTransportURI waits for a place at the stack (the
 * engine holds the address's last one, so it is slow) and its client
 * shuts its side: it is answered 503 at once and never handed to the
 * stack, even once the engine lets go and places are free. The same
 * address's next one, sent after that, is. */
TEST_F(RendererFront, AWaitingRequestWhoseClientShutItsSideIsNotHandedToTheStack)
{
    const std::string from = peer_addresses(net(), 45, 1);
    const std::string shut_uri = "http://198.51.100.1:8000/shut.flac";
    const std::string after_uri = "http://198.51.100.1:8000/after.flac";
    std::string out;
    {
        EngineHold hold;
        PeerProcess held(net(), reset_peer("60", from), tools().tmp() + "/held.log");
        ASSERT_TRUE(hold.wait_entered());
        // Long enough for the held one to count as slow: the next waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        PeerProcess shut(net(),
                         tool_python("upnp_timed_peer.py") + " --from " + from + " shut " + UpnpTestNet::k_box_ip +
                             " 49494 " + shut_uri,
                         tools().tmp() + "/shut.log");
        ASSERT_TRUE(shut.wait_for("shut")) << shut.output();
        // The front has seen its end; then the engine lets go.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hold.release();
        EXPECT_TRUE(shut.wait_for("answered", 30000)) << shut.output();
        out = shut.output();
    }
    EXPECT_TRUE(rec::wait_for_call(std::string("set_uri(") + k_held_uri + ")"));
    const std::string next = net().output(tool_python("upnp_timed_peer.py") + " --from " + from + " timedset " +
                                          UpnpTestNet::k_box_ip + " 49494 " + after_uri + " 1 0 10");
    EXPECT_TRUE(rec::wait_for_call("set_uri(" + after_uri + ")")) << next;
    std::printf("a waiting request whose client shut its side: %s", out.c_str());
    EXPECT_NE(out.find("\"answered\": 503"), std::string::npos) << out;
    const auto calls = rec::calls_named("set_uri");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_uri(" + shut_uri + ")"), 0);
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}

/* A neighbour's address whose SetAVTransportURIs the engine takes 400 ms
 * over (four at once, one after another on each) has its slow ones on
 * record; a control point that has just found the renderer, from an
 * address never seen, starts a track: its SetAVTransportURI is judged by
 * the kind in general (nothing is known of it beyond the neighbour's own
 * record), not by the neighbour's worst, and is not queued behind the
 * neighbour's requests waiting for the stack. Ten tries, each from an
 * address of its own, are answered 200 within 1 s. */
TEST_F(RendererFront, AFreshAddressStartsATrackBesideAnotherAddressSlowOnes)
{
    const std::string slow_uri = "http://198.51.100.1:8000/slow.flac";
    rec::set_on_set_uri_of([slow_uri](const std::string &uri) {
        if (uri == slow_uri)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    const std::string box = UpnpTestNet::k_box_ip;
    const std::string neighbour = peer_addresses(net(), 125, 1);
    std::vector<std::unique_ptr<PeerProcess>> slow;
    for (int i = 0; i < 4; i++)
        slow.push_back(std::make_unique<PeerProcess>(
            net(), tool_python("upnp_timed_peer.py") + " --from " + neighbour + " timedset " + box + " 49494 " + slow_uri +
                       " 1000 0 10",
            tools().tmp() + "/slowset" + std::to_string(i) + ".log"));
    // The neighbour's slow ones are on record once a few have ended.
    ASSERT_TRUE(wait_for([&] { return rec::calls_named("set_uri").size() >= 4; }, k_event_bound,
                         std::chrono::milliseconds(20)));
    const std::string fresh = peer_addresses(net(), 200, 10);
    const std::string out = net().output(tool_python("upnp_timed_peer.py") + " --from " + fresh + " timedset " + box +
                                         " 49494 http://198.51.100.1:8000/fresh.flac 10 0.2 5");
    for (auto &p : slow)
        p->stop();
    rec::set_on_set_uri_of({});
    int tries = 0;
    const int fast = answered_within(out, 1.0, &tries);
    std::printf("beside a neighbour's SetAVTransportURIs of 400 ms each: a never-seen address's "
                "SetAVTransportURI within 1 s in %d of %d: %s",
                fast, tries, out.c_str());
    std::fflush(stdout);
    EXPECT_EQ(tries, 10) << out;
    EXPECT_EQ(fast, 10) << out;
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}

int kind_within(const std::string &out, const std::string &kind, double bound_s, int *tries);

/* Whole requests waiting for the stack hold no shared room: with the
 * stack's places for requests not known to be light taken (requests the
 * engine holds), six addresses send SetNextAVTransportURI requests of
 * 262,100 bytes (one CDATA section of metadata: a shape within its
 * bounds), four connections at once from each, one after another on
 * each, each whole and waiting for the stack until it is answered 503.
 * Sixteen of them would hold the front's whole budget of waiting bytes
 * but for less than a first read asks; charged to their addresses they
 * hold their shares at most and give way, whole ones included. A control
 * point polling GetVolume and the description beside them from an
 * address of its own (the transport's actions wait for the engine held)
 * is answered 200 within 1 s in 19 of 20 tries of each. */
TEST_F(RendererFront, WholeRequestsWaitingForTheStackLeaveRoomForOthers)
{
    const std::string box = UpnpTestNet::k_box_ip;
    const std::string poll = tool_python("upnp_timed_peer.py") + " --from " + peer_addresses(net(), 230, 1) + " poll " +
                             box + " 49494 ";
    // The control point's polls are known light, as on a box in use.
    net().output(poll + "2 0 10 GetVolume,description");
    EngineHold hold;
    std::vector<std::unique_ptr<PeerProcess>> held;
    for (const int n : {120, 121})
        held.push_back(std::make_unique<PeerProcess>(net(), reset_peer("60", peer_addresses(net(), n, 1)),
                                                     tools().tmp() + "/held" + std::to_string(n) + ".log"));
    ASSERT_TRUE(hold.wait_entered());
    PeerProcess big(net(),
                    tool_python("upnp_timed_peer.py") + " --from " + peer_addresses(net(), 170, 6) + " bodies " + box +
                        " 49494 SetNextAVTransportURI one-cdata 24 120",
                    tools().tmp() + "/big.log");
    ASSERT_TRUE(big.wait_for("sending", 60000)) << big.output();
    // Long enough for the first of them to have waited their whole wait.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string out = net().output(poll + "20 0.1 10 GetVolume,description");
    const render_front_stats front = render_front_state();
    big.stop();
    hold.release();
    for (auto &p : held)
        p->stop();
    std::printf("beside whole SetNextAVTransportURI of 262,100 bytes from 6 addresses waiting for the stack (%zu "
                "waiting now): %s"
                "  the neighbour: %s",
                front.waiting, out.c_str(), big.output().c_str());
    for (const char *kind : {"GetVolume", "description"}) {
        int tries = 0;
        const int fast = kind_within(out, kind, 1.0, &tries);
        std::printf("  %s within 1 s in %d of %d\n", kind, fast, tries);
        EXPECT_EQ(tries, 20) << kind << out;
        EXPECT_GE(fast, 19) << kind << out;
    }
    std::fflush(stdout);
    EXPECT_NE(big.output().find("\"503\""), std::string::npos) << big.output();
    EXPECT_TRUE(rec::wait_for_call(std::string("set_uri(") + k_held_uri + ")"));
    EXPECT_EQ(tools().soap(k_avt_urls, "SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", ""}}).http, 200);
}
}

namespace {

/* The answers of one kind within bound_s in a "times" document of the
 * polling peer, and its tries. */
int kind_within(const std::string &out, const std::string &kind, double bound_s, int *tries)
{
    const size_t at = out.find("\"" + kind + "\": [");
    if (at == std::string::npos) {
        *tries = 0;
        return 0;
    }
    return answered_within(out.substr(at + kind.size() + 3), bound_s, tries);
}

/* The process's CPU time used and its resident memory, for the figures. */
struct Usage {
    long cpu_ms, rss_kib;
};
Usage usage_now()
{
    return {process_cpu_ms(), resident_kib()};
}

/* Hostile peers whose requests' shapes would cost the stack much, each
 * beside a control point that polls GetTransportInfo, GetPositionInfo,
 * GetVolume and the description: every kind is answered within 1 s in 19
 * of 20 tries. GetTransportInfo bodies of 60,000 empty elements (240 KB,
 * under the body cap; the stack's parser takes a quarter of a minute of
 * CPU over each) are answered with a SOAP fault at once, from one
 * address and from 80 (more than the front keeps cost records for). 200
 * actions of made-up names, then 108 connections of 80 addresses sending
 * made-up actions of 8,000 elements and SetAVTransportURI bodies of
 * 200 KB a little at a time (past the budget of waiting bodies many
 * times): the made-up kinds cannot be told from each other, and the room
 * the waiting bodies take is made from the addresses holding the most: a
 * control point's SetAVTransportURI of 100 KB sent over a second beside
 * them is answered 200 five times of five. A minute after each at most,
 * the process's resident memory is back within 8 MiB of what it was
 * before. */
TEST_F(RendererFront, RequestShapesMakeNoKindSlowForAnyone)
{
    struct Case {
        std::string label, args, ready;
        const char *seen;                 /* how the hostile requests end */
        std::vector<std::string> allowed; /* and may end ("0": reset while still sending) */
        bool slow_set = false;            /* a control point's long SetAVTransportURI beside it too */
    };
    const std::string box = UpnpTestNet::k_box_ip;
    // More addresses than the front keeps cost records for.
    const std::string crowd = peer_addresses(net(), 170, 80);
    const std::vector<Case> cases = {
        {"GetTransportInfo of 60,000 elements from one address",
         "--from " + peer_addresses(net(), 150, 1) + " nodes " + box + " 49494 4 60000 120", "sending", "413",
         {"413", "0"}},
        {"SetAVTransportURI of 60,000 elements from 80 addresses",
         "--from " + crowd + " nodes " + box + " 49494 16 60000 120 SetAVTransportURI", "sending", "500",
         {"500", "503", "0"}},
        {"made-up kinds and waiting bodies from 80 addresses",
         "--from " + crowd + " madeup " + box + " 49494 200 108 120", "holding", "413", {"0", "413", "503"}, true},
    };
    const Usage rest = usage_now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Usage before = usage_now();
        PeerProcess hostile(net(), tool_python("upnp_timed_peer.py") + " " + c.args, tools().tmp() + "/hostile.log");
        ASSERT_TRUE(hostile.wait_for(c.ready, 60000)) << hostile.output();
        const std::string out = net().output(tool_python("upnp_timed_peer.py") + " poll " + box + " 49494 20 0.1 10");
        const Usage during = usage_now();
        if (c.slow_set) {
            // 100 KB of metadata over a second, five times: the waiting
            // bodies' room is made from the addresses holding the most.
            // Under the sanitizer the stack's work on that much text (its
            // buffers grown by reallocation, each moved) takes seconds
            // beside the crowd; 40 KB is still a request past what one
            // without metadata can hold.
#if defined(__SANITIZE_ADDRESS__)
            const char *size = "40000";
#else
            const char *size = "100000";
#endif
            const std::string set = net().output(tool_python("upnp_timed_peer.py") + " slowset " + box + " 49494 5 " +
                                                 size + " 10 0.1");
            std::printf("  a control point's SetAVTransportURI of %s bytes of metadata sent over a second: %s", size,
                        set.c_str());
            EXPECT_NE(set.find("{\"statuses\": {\"200\": 5}}"), std::string::npos) << set;
        }
        hostile.stop();
        const std::string log = hostile.output();
        std::printf("%s: %s", c.label.c_str(), out.c_str());
        for (const char *kind : {"GetTransportInfo", "GetPositionInfo", "GetVolume", "description"}) {
            int tries = 0;
            const int fast = kind_within(out, kind, 1.0, &tries);
            std::printf("  %s within 1 s in %d of %d\n", kind, fast, tries);
            EXPECT_EQ(tries, 20) << kind << out;
            EXPECT_GE(fast, 19) << kind << out;
        }
        std::vector<std::string> seen = statuses_of(log);
        EXPECT_NE(std::find(seen.begin(), seen.end(), c.seen), seen.end()) << log;
        for (const std::string &s : seen)
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), s), c.allowed.end()) << log;
        // Answered at once, not after the stack's parse.
        const size_t slowest = log.find("\"slowest\": ");
        if (slowest != std::string::npos) {
            EXPECT_LT(std::atof(log.c_str() + slowest + 11), 5.0) << log;
        }
        std::printf("  hostile peer: %s  CPU %ld ms over the polls, resident %ld KiB (at rest %ld KiB)\n",
                    log.c_str(), during.cpu_ms - before.cpu_ms, during.rss_kib, rest.rss_kib);
#if !defined(__SANITIZE_ADDRESS__)
        // The memory goes back: waited for, the bound only ends a hung test.
        long after = 0;
        EXPECT_TRUE(wait_for(
            [&] {
                after = resident_kib();
                return after <= rest.rss_kib + 8 * 1024;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(100)))
            << "resident " << after << " KiB, at rest " << rest.rss_kib << " KiB";
        std::printf("  resident after: %ld KiB\n", after);
#endif
        std::fflush(stdout); // not again from the peers forked after
    }
}

}
