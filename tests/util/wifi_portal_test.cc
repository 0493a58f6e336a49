/*
 * wifi_portal_test.cc - the Wi-Fi set-up portal in the test's namespace
 * (its wlan0 given 192.168.1.1 by the access-point script's effect), its
 * clients in a second network namespace across the veth: the real curl
 * asks for every page, submits the form and probes what must stay
 * unanswered; dig and nslookup ask the DNS responder; cancels in accept and
 * during a silent connection end the run at once and free both ports.
 */
#include "wifi_control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "box_root.h"
#include "descriptors_used_up.h"
#include "portal_client.h"
#include "util.h"
#include "wait_for.h"
#include "wifi_test_env.h"

using namespace std::chrono_literals;

namespace {

const char k_header[] = "bssid / frequency / signal level / flags / ssid\n";
const char k_portal[] = "http://192.168.1.1";

std::string in_b(std::vector<std::string> args, int *status = nullptr)
{
    return WifiEnv::in_client(std::move(args), status);
}

/* The real curl from the clients' side: the whole response with its head. */
std::string curl(const std::vector<std::string> &extra, int *status = nullptr)
{
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    return in_b(args, status);
}

std::string body_of(const std::string &response)
{
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

/* true once the portal has closed the connection (nothing was sent on it). */
bool closed_by_portal(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

/* true when the portal's end of the connection holds no unread bytes (its
 * receive queue in /proc/net/tcp). */
bool portal_read_everything(int fd)
{
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
    char ends[64];
    snprintf(ends, sizeof ends, ":0050 0100007F:%04X ", ntohs(me.sin_port));
    std::ifstream in("/proc/net/tcp");
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(ends);
        if (at == std::string::npos)
            continue;
        std::istringstream fields(line.substr(at + strlen(ends)));
        std::string state, queues;
        fields >> state >> queues; // "tx_queue:rx_queue" in hex
        return queues.substr(queues.find(':') + 1) == "00000000";
    }
    return false;
}

/* The connections the portal holds: its accepted sockets on port 80 (a
 * socket it has closed, or one not yet accepted, has no inode). */
size_t portal_held()
{
    size_t n = 0;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        n += local.size() > 5 && local.substr(local.size() - 5) == ":0050" && state != "0A" && inode != "0";
    }
    return n;
}

bool can_bind(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

class WifiPortal : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.add_client_namespace();
        box_.write("/usr/data/zuvo/log/zlog.conf",
                   "[formats]\nbox = \"%V [%F:%L] %m\"\n[rules]\nmy_cat.DEBUG \"" +
                       box_.path("/var/log/box.log") + "\"; box\n");
        ASSERT_EQ(log_init(TQ58_LOG_CONF), 0);
        env_.set_scan_results(std::string(k_header) +
                              "02:00:00:00:00:01\t2412\t-48\t[WPA2-PSK-CCMP][ESS]\tFish & <Chips>\n"
                              "02:00:00:00:00:02\t2437\t-61\t[ESS]\tSay \\\"hi\\\"\n"
                              "02:00:00:00:00:03\t2462\t-70\t[WPA2-PSK-CCMP][ESS]\tCaf\\xc3\\xa9\n");
    }
    void TearDown() override
    {
        stop_portal();
        wifi_portal_set_scan_times(5000, 2000);
        log_fini();
    }

    /* The run as the panel's set-up thread makes it, on a thread of its own. */
    void start_portal()
    {
        done_ = std::async(std::launch::async, [] {
            switch_wifi_to_ap_mode();
            init_wifi();
            configure_wifi_by_web();
            close_configure_wifi_by_web();
            deinit_wifi();
        });
        // serving once a client is answered
        auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (curl({std::string(k_portal) + "/configure_no_scan.html"}).find("200 OK") != std::string::npos)
                return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the portal did not answer";
    }
    /* Cancels from this thread as the panel's cancel does; true when the
     * run ended within the bound. */
    bool cancel_portal(std::chrono::milliseconds bound = 20s)
    {
        deinit_wifi();
        close_configure_wifi_by_web();
        return done_.wait_for(bound) == std::future_status::ready;
    }
    void stop_portal()
    {
        if (done_.valid()) {
            cancel_portal();
            done_.get();
        }
    }
    bool run_ended(std::chrono::milliseconds bound)
    {
        return done_.wait_for(bound) == std::future_status::ready;
    }
    std::string log() const { return box_.read("/var/log/box.log"); }
    /* Connections the portal has taken so far. */
    size_t accepted() const
    {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find("web client port:"); at != std::string::npos; at = l.find("web client port:", at + 1))
            n++;
        return n;
    }
    /* The times a command line was run so far. */
    size_t runs(const std::string &line) const
    {
        std::string c = box_.command_log();
        size_t n = 0;
        for (size_t at = c.find(line); at != std::string::npos; at = c.find(line, at + 1))
            n++;
        return n;
    }
    size_t scans() const { return runs("wpa_cli -i wlan0 scan\n"); }

    BoxRoot box_;
    WifiEnv env_{box_};
    std::future<void> done_;
};

TEST_F(WifiPortal, EveryRequestKindAndTheFormThatJoins)
{
    ASSERT_TRUE(env_.start_supplicant());
    wifi_portal_set_scan_times(60000, 60000);
    start_portal();

    // "/" scans and lists the networks, strongest first, names escaped
    std::string r = curl({std::string(k_portal) + "/"});
    EXPECT_NE(r.find("HTTP/1.1 200 OK\r\nContent-type:text/html\r\n"), std::string::npos) << r;
    const std::string list = "          <li>Fish &amp; &lt;Chips&gt;<span>-48</span></li> \n"
                             "          <li>Say &quot;hi&quot;<span>-61</span></li> \n"
                             "          <li>Caf\xc3\xa9<span>-70</span></li> \n";
    EXPECT_NE(body_of(r).find("<ul id=\"wifi_list\">\n" + list), std::string::npos) << body_of(r);
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_LIST));
    EXPECT_EQ(box_.read(WIFI_LIST_FILE).substr(0, sizeof k_header - 1), k_header);
    const size_t after_first = scans();
    EXPECT_EQ(after_first, 5u);

    // "/" again while the result is young enough to share: no new scan
    r = curl({std::string(k_portal) + "/"});
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_LIST));
    EXPECT_EQ(scans(), after_first);

    // the same by the router page's POST, once the result is too old to share
    wifi_portal_set_scan_times(0, 0);
    r = curl({"-X", "POST", "--data", "x=1", std::string(k_portal) + "/cgi-bin/luci"});
    EXPECT_NE(body_of(r).find(list), std::string::npos) << r;
    EXPECT_EQ(scans(), 2 * after_first);
    EXPECT_FALSE(std::filesystem::exists(box_.path(WIFI_LIST_FILE) + ".scanning"));

    // the list page rebuilt from the last scan, without scanning
    r = curl({std::string(k_portal) + "/scan_configure_wifi.html"});
    EXPECT_NE(body_of(r).find(list), std::string::npos);
    EXPECT_EQ(scans(), 2 * after_first);

    // the icon and the page for a network not listed, as they are
    r = curl({std::string(k_portal) + "/favicon.ico"});
    EXPECT_NE(r.find("Content-type:image/x-icon\r\n"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_ICON));
    r = curl({std::string(k_portal) + "/configure_no_scan.html"});
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_NO_SCAN));

    // any other GET, a phone's probe, gets the list page unchanged; so does
    // one whose Referer carries a form: only the request line counts
    r = curl({std::string(k_portal) + "/generate_204"});
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_LIST));
    r = curl({"-H", "Referer: http://192.168.1.1/x?ssid=Fake&password=fakefake",
              std::string(k_portal) + "/hotspot-detect.html"});
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_LIST));
    EXPECT_EQ(log().find("connect_wifi\n"), std::string::npos) << log();

    // an unknown request and a form without a password are closed unanswered
    int status = 0;
    r = curl({"-X", "PUT", std::string(k_portal) + "/x"}, &status);
    EXPECT_EQ(r, "");
    EXPECT_EQ(WEXITSTATUS(status), 52) << "empty reply";
    r = curl({std::string(k_portal) + "/scan_configure_wifi.html?ssid=Home"}, &status);
    EXPECT_EQ(r, "");

    // a refused form: the list page again, saying why, and the portal runs on
    r = curl({std::string(k_portal) + "/scan_configure_wifi.html?ssid=Home&password=short"});
    EXPECT_NE(body_of(r).find(list), std::string::npos) << r;
    EXPECT_NE(body_of(r).find("a password is 8 to 63 characters long"), std::string::npos) << r;
    EXPECT_NE(log().find("wifi password too short!\n"), std::string::npos);
    EXPECT_FALSE(run_ended(0ms));

    // the form that joins: %20 a blank, "+" a blank, %2B a plus
    r = curl({std::string(k_portal) + "/scan_configure_wifi.html?ssid=My%20Net+2&password=a+b%2Bc%24%2712"});
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_CONNECTING)) << r;
    ASSERT_TRUE(run_ended(20s)) << "the run goes on after a network was joined";
    done_.get();
    const std::string conf = box_.read("/usr/data/wpa_supplicant.conf");
    EXPECT_NE(conf.find("\tssid=\"My Net 2\"\n"), std::string::npos) << conf;
    std::string psk = output_of({"wpa_passphrase", "My Net 2", "a b+c$'12"});
    psk = psk.substr(psk.find("\tpsk=") + 1, 69);
    EXPECT_NE(conf.find(psk), std::string::npos) << psk;
    const std::string c = box_.command_log();
    EXPECT_NE(c.find("wifi_ap_mode_stop.sh\nwifi_down.sh\n"), std::string::npos) << c;
    EXPECT_EQ(log().find("a b+c$'12"), std::string::npos);
    EXPECT_EQ(log().find("a+b%2Bc"), std::string::npos);
    EXPECT_TRUE(can_bind(SOCK_STREAM, 80));
    EXPECT_TRUE(can_bind(SOCK_DGRAM, 53));
}

TEST_F(WifiPortal, DnsAnswersTheFirstWellFormedQuery)
{
    struct Client {
        const char *what;
        std::vector<std::string> args;
    };
    const Client clients[] = {
        {"dig with its default EDNS record", {"/usr/bin/dig", "+time=5", "+tries=1", "@192.168.1.1", "box.example"}},
        {"dig without EDNS", {"/usr/bin/dig", "+noedns", "+time=5", "+tries=1", "@192.168.1.1", "a.b.example"}},
        {"nslookup", {"/usr/bin/nslookup", "-type=a", "-timeout=5", "-retry=0", "phone.example", "192.168.1.1"}},
    };
    for (const auto &client : clients) {
        SCOPED_TRACE(client.what);
        start_portal();
        std::string out = in_b(client.args);
        if (std::string(client.what) == "nslookup") {
            EXPECT_NE(out.find("Address: 192.168.1.1"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("\t60\tIN\tA\t192.168.1.1"), std::string::npos) << out;
            EXPECT_NE(out.find("ANSWER: 1"), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("alformed"), std::string::npos) << out;
        // only the first query is answered
        out = in_b({"/usr/bin/dig", "+time=1", "+tries=1", "@192.168.1.1", "again.example"});
        EXPECT_EQ(out.find("IN\tA\t192.168.1.1"), std::string::npos) << out;
        ASSERT_TRUE(cancel_portal());
        done_.get();
    }

    // a query of 120 bytes gets nothing, and the responder is done
    start_portal();
    const std::string long_name = std::string(50, 'a') + "." + std::string(50, 'b') + ".example";
    std::string out = in_b({"/usr/bin/dig", "+noedns", "+time=2", "+tries=1", "@192.168.1.1", long_name});
    EXPECT_EQ(out.find("IN\tA\t192.168.1.1"), std::string::npos) << out;
    EXPECT_NE(log().find("recvfrom error\n"), std::string::npos);
}

TEST_F(WifiPortal, CancelEndsTheRunInAcceptAndDuringASilentConnection)
{
    // waiting in accept
    start_portal();
    ASSERT_TRUE(cancel_portal());
    done_.get();
    EXPECT_TRUE(can_bind(SOCK_STREAM, 80));
    EXPECT_TRUE(can_bind(SOCK_DGRAM, 53));

    // a client that connects and says nothing cannot hold the run
    start_portal();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_TRUE(wait_for([&] { return log().find("web client port:") != std::string::npos; }));
    ASSERT_TRUE(cancel_portal());
    done_.get();
    // ended by the cancel, not by the connection's own 5 s limit
    EXPECT_EQ(log().find("web client sent no whole request in time"), std::string::npos);
    close(fd);
    EXPECT_TRUE(can_bind(SOCK_STREAM, 80));
    EXPECT_TRUE(can_bind(SOCK_DGRAM, 53));
    // cancelling again, with no portal, does nothing
    deinit_wifi();
    close_configure_wifi_by_web();
}

TEST_F(WifiPortal, SilentAndSlowConnectionsHoldUpNoPhone)
{
    start_portal();
    const size_t before = accepted();
    std::vector<int> silent;
    for (int i = 0; i < 10; i++) {
        silent.push_back(connect_portal());
        ASSERT_GE(silent.back(), 0);
    }
    // three that send a request one byte a second
    std::atomic<bool> stop{false};
    std::vector<int> slow;
    for (int i = 0; i < 3; i++) {
        slow.push_back(connect_portal());
        ASSERT_GE(slow.back(), 0);
    }
    std::vector<std::thread> dribblers;
    for (int fd : slow)
        dribblers.emplace_back([fd, &stop] {
            const std::string req = "GET /generate_204 HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n";
            for (char c : req) {
                if (stop.load() || send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                    return;
                for (int i = 0; i < 10 && !stop.load(); i++)
                    std::this_thread::sleep_for(100ms);
            }
        });
    ASSERT_TRUE(wait_for([&] { return accepted() == before + 13; })) << log();

    // a phone asks for the set-up page and gets it while those stay open
    const auto t0 = std::chrono::steady_clock::now();
    int phone = connect_portal();
    ASSERT_GE(phone, 0);
    const std::string get = "GET /scan_configure_wifi.html HTTP/1.1\r\nHost: 192.168.1.1\r\n"
                            "User-Agent: phone\r\nAccept: */*\r\n\r\n";
    ASSERT_EQ(send(phone, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string r = read_to_end(phone);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    close(phone);
    for (int fd : silent)
        EXPECT_FALSE(closed_by_portal(fd)) << "a silent connection went before the phone was answered";
    EXPECT_NE(r.find("HTTP/1.1 200 OK\r\nContent-type:text/html\r\n"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_LIST));
    printf("the set-up page answered in %lld ms beside 10 silent and 3 slow connections\n",
           static_cast<long long>(took.count()));

    // a request in 1-byte writes 10 ms apart is read whole and answered
    int split = connect_portal();
    ASSERT_GE(split, 0);
    const std::string req = "GET /configure_no_scan.html HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n";
    for (char c : req) {
        ASSERT_EQ(send(split, &c, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(10ms);
    }
    r = read_to_end(split);
    close(split);
    const std::string page = box_.read(WIFI_PAGE_NO_SCAN);
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-type:text/html\r\nContent-Length:" + std::to_string(page.size()) +
                     "\r\n\r\n" + page);

    // the silent and the slow ones are closed unanswered once their time is up
    for (int fd : silent) {
        EXPECT_TRUE(wait_for([fd] { return closed_by_portal(fd); })) << fd;
        EXPECT_EQ(read_to_end(fd), "");
        close(fd);
    }
    for (int fd : slow) {
        EXPECT_TRUE(wait_for([fd] { return closed_by_portal(fd); })) << fd;
        EXPECT_EQ(read_to_end(fd), "");
    }
    stop.store(true);
    for (auto &t : dribblers)
        t.join();
    for (int fd : slow)
        close(fd);
    EXPECT_FALSE(run_ended(0ms));
}

/* A crowd of connections: the portal holds at most its bound of them
 * (room made from the one idle longest, once the newest is taken), and
 * still serves. The kernel's table of connections is read a part at a
 * time, so it is counted only between two takes, when the portal has
 * made its room: first one connection at a time past the bound, then a
 * burst. */
TEST_F(WifiPortal, ACrowdOfConnectionsHoldsAtMostTheBound)
{
    start_portal();
    const size_t before = accepted();
    const size_t bound = 16;
    std::vector<int> crowd;
    for (int i = 0; i < 24; i++) {
        crowd.push_back(connect_portal());
        ASSERT_GE(crowd.back(), 0);
        ASSERT_TRUE(wait_for([&] { return accepted() == before + crowd.size(); })) << log();
        EXPECT_LE(portal_held(), bound) << "after " << crowd.size();
    }
    for (int i = 0; i < 36; i++) {
        crowd.push_back(connect_portal());
        ASSERT_GE(crowd.back(), 0);
    }
    ASSERT_TRUE(wait_for([&] { return accepted() == before + crowd.size(); })) << log();
    EXPECT_EQ(portal_held(), bound);
    EXPECT_NE(curl({std::string(k_portal) + "/configure_no_scan.html"}).find("200 OK"), std::string::npos);
    for (int fd : crowd)
        close(fd);
}

/* The scan stand-in holds each "wpa_cli scan" until the test has let that
 * many through (the number in standin/scans_let_through). */
const char k_held_scans[] = R"sh(
case "$3" in
  scan)
    while :; do
      allowed=$(cat "$TQ58_ROOT/standin/scans_let_through" 2>/dev/null)
      [ "$(grep -c '^wpa_cli -i wlan0 scan$' "$TQ58_ROOT/var/log/commands.log")" -gt "${allowed:-0}" ] || break
      sleep 0.02
    done
    echo OK ;;
  scan_result|scan_results) cat "$TQ58_ROOT/standin/scan_results.txt" 2>/dev/null ;;
  *) exec /usr/sbin/wpa_cli "$@" ;;
esac
)sh";

/* Four clients asking for "/" over and over beside a phone loading the
 * set-up page: the scans run beside the loop, the clients that came while
 * one ran all get its result, and the phone is answered from the last
 * result while the next scan is still in progress. */
TEST_F(WifiPortal, ScansRunBesideTheLoopAndTheirResultIsShared)
{
    wifi_portal_set_scan_times(60000, 0); // every answer renews, none waits
    box_.write("/standin/scans_let_through", "0");
    box_.write("/standin/wpa_cli", k_held_scans);
    start_portal();
    const std::string get = "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\nUser-Agent: phone\r\n\r\n";

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            while (!stop.load())
                if (body_of(ask_portal(get)).find("<li>Fish &amp; &lt;Chips&gt;<span>") != std::string::npos)
                    answered++;
        });
    auto release = [&](size_t scans_let_through) {
        box_.write("/standin/scans_let_through", std::to_string(scans_let_through));
    };
    auto end_clients = [&] {
        release(1000000);
        stop.store(true);
        for (auto &t : clients)
            t.join();
    };

    // the first scan is held: the clients wait for it, other pages do not
    ASSERT_TRUE(wait_for([&] { return scans() == 1; })) << log();
    std::string r = ask_portal("GET /configure_no_scan.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_NO_SCAN)) << r;
    EXPECT_EQ(scans(), 1u) << "answered while the scan was held";
    EXPECT_EQ(answered.load(), 0);

    // its end answers all four; their next requests start the next scan
    release(5);
    EXPECT_TRUE(wait_for([&] { return answered.load() >= 4; })) << log();
    if (!wait_for([&] { return scans() == 6; })) {
        end_clients();
        FAIL() << "no second scan: " << scans() << "\n" << log();
    }

    // the phone is answered from that result while the second scan is held
    const auto t0 = std::chrono::steady_clock::now();
    r = ask_portal(get);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const size_t scans_then = scans();
    const int answered_then = answered.load();
    end_clients();
    EXPECT_NE(r.find("HTTP/1.1 200 OK\r\nContent-type:text/html\r\n"), std::string::npos) << r;
    EXPECT_NE(body_of(r).find("<li>Fish &amp; &lt;Chips&gt;<span>-48</span></li>"), std::string::npos) << r;
    EXPECT_EQ(scans_then, 6u) << "the phone's page came before the second scan went on";
    EXPECT_GE(answered_then, 4);
    printf("the phone's page beside four clients asking for \"/\", a scan held: %lld ms\n",
           static_cast<long long>(took.count()));
    EXPECT_FALSE(run_ended(0ms));
}

/* The join's last step, saving the configuration, waits until the test
 * lets it through (standin/join_go), then waits standin/join_delay seconds
 * and fails: a join that fails late. */
const char k_late_failing_join[] = R"sh(
case "$3" in
  save_config)
    while [ ! -e "$TQ58_ROOT/standin/join_go" ]; do sleep 0.02; done
    sleep "$(cat "$TQ58_ROOT/standin/join_delay" 2>/dev/null || echo 0)"
    echo FAIL ;;
  *) exec /usr/sbin/wpa_cli "$@" ;;
esac
)sh";

/* A field as a browser's form writes it into the query (letters, digits
 * and "*-._" as they are, a blank as "+", every other byte "%XX"). */
std::string form_encoded(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

/* Passwords of full length as a browser sends them (three characters for
 * each escaped byte, far beyond the fields' length before decoding) are
 * stored exactly: wpa_supplicant holds the key that wpa_passphrase derives
 * from the whole password. Lengths are counted in bytes, as wpa_supplicant
 * and access points count a passphrase: a password of non-Latin letters
 * over 63 bytes, a name over 32 bytes and a password of 7 are refused with
 * a line that says why, and the phone is told on its page. */
TEST_F(WifiPortal, AFormIsJudgedByWhatItHoldsDecoded)
{
    ASSERT_TRUE(env_.start_supplicant());
    const std::string symbols = "xTom&Jerry\"{100%}<ok>;[a]=b/c?!#1@$x,y:z+\"w\"/&%#:;=?@[]{}<>~` '";
    const std::string cyrillic = "Пароль \"Ёжик\" в тумане, 2026 год!";
    const std::string chinese = "非拉丁字母组成的密码也按字节计算共六十三个";
    ASSERT_EQ(symbols.size(), 63u);
    ASSERT_EQ(chinese.size(), 63u);
    const std::string url = std::string(k_portal) + "/scan_configure_wifi.html?ssid=";

    struct Refused {
        std::string name, pass, line, page;
    } refused[] = {
        {"Home", [] {
             std::string p;
             for (int i = 0; i < 63; i++)
                 p += "Ж";
             return p;
         }(),
         "connect_wifi: refused, the password is longer than 63 bytes\n", "a password is 8 to 63 characters long"},
        {"Home", symbols + "x", "connect_wifi: refused, a password of 64 characters must be hex digits\n",
         "a password is 8 to 63 characters long"},
        {std::string(16, 'n') + "ЁЁЁЁЁЁЁЁ" + "n", "12345678", "connect_wifi: refused, the name is longer than 32 bytes\n",
         "a network name is 1 to 32 bytes long"},
        {"Home", "1234567", "connect_wifi: refused, the password is shorter than 8 bytes\n",
         "a password is 8 to 63 characters long"},
    };
    start_portal();
    for (const Refused &c : refused) {
        const size_t lines_before = log().size();
        const std::string r = curl({url + form_encoded(c.name) + "&password=" + form_encoded(c.pass)});
        EXPECT_NE(body_of(r).find("<p class=\"refused\" role=\"alert\""), std::string::npos) << r;
        EXPECT_NE(body_of(r).find(c.page), std::string::npos) << r;
        EXPECT_EQ(body_of(r).find(c.pass), std::string::npos) << "nothing typed is sent back";
        EXPECT_NE(log().find(c.line, lines_before), std::string::npos) << log();
        EXPECT_EQ(log().find(c.pass), std::string::npos) << "no password is logged";
        EXPECT_FALSE(run_ended(0ms));
    }
    EXPECT_EQ(runs("wpa_cli -i wlan0 add_network\n"), 0u) << "wpa_supplicant is not asked";
    stop_portal();

    struct Joined {
        std::string name, pass;
    } joined[] = {
        {"Caf\xc3\xa9 \"Ёж\" <5G>", symbols},
        {"Дача", cyrillic},
        {"<b>x</b>'", chinese},
    };
    for (const Joined &c : joined) {
        start_portal();
        const std::string r = curl({url + form_encoded(c.name) + "&password=" + form_encoded(c.pass)});
        EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_CONNECTING)) << r;
        ASSERT_TRUE(run_ended(20s)) << "the run goes on after a network was joined";
        done_.get();
        const std::string conf = box_.read("/usr/data/wpa_supplicant.conf");
        // wpa_supplicant writes a name of printable ASCII quoted, any other in hex
        EXPECT_TRUE(conf.find("\tssid=" + hex_text(c.name) + "\n") != std::string::npos ||
                    conf.find("\tssid=\"" + c.name + "\"\n") != std::string::npos)
            << conf;
        std::string psk = output_of({"wpa_passphrase", c.name, c.pass});
        ASSERT_NE(psk.find("\tpsk="), std::string::npos) << "wpa_passphrase takes the password";
        psk = psk.substr(psk.find("\tpsk=") + 1, 69);
        EXPECT_NE(conf.find(psk), std::string::npos) << psk << "\n" << conf;
        EXPECT_EQ(log().find(c.pass), std::string::npos) << "no password is logged";
        EXPECT_EQ(log().find(form_encoded(c.pass)), std::string::npos);
    }
}

/* A join runs beside the loop: while one is held, a phone's page comes and
 * a second form gets the page that says the box joins; the first form gets
 * the list page again when its join fails, and the portal runs on. Then
 * four clients repeat a form whose join fails late beside a phone. */
TEST_F(WifiPortal, TheJoinRunsBesideTheLoop)
{
    ASSERT_TRUE(env_.start_supplicant());
    box_.write("/standin/wpa_cli", k_late_failing_join);
    start_portal();
    const std::string form = "GET /?ssid=Fish&password=12345678 HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n";
    const std::string phone = "GET /scan_configure_wifi.html HTTP/1.1\r\nHost: 192.168.1.1\r\n"
                              "User-Agent: phone\r\n\r\n";
    const std::string saves = "wpa_cli -i wlan0 save_config\n";

    auto first = std::async(std::launch::async, [&] { return ask_portal(form); });
    ASSERT_TRUE(wait_for([&] { return runs(saves) == 1; })) << log();
    std::string r = ask_portal(phone);
    EXPECT_NE(r.find("HTTP/1.1 200 OK\r\nContent-type:text/html\r\n"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_LIST));
    r = ask_portal(form);
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_CONNECTING)) << r;
    EXPECT_TRUE(log().find("web form while a join runs: answered with the joining page\n") != std::string::npos);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the first form waits for its join";
    EXPECT_EQ(runs(saves), 1u) << "one join at a time";

    box_.write("/standin/join_go", "");
    r = first.get();
    EXPECT_NE(r.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r;
    EXPECT_NE(body_of(r).find("<p class=\"refused\" role=\"alert\""), std::string::npos)
        << "a failed join: the list page again, saying so" << r;
    EXPECT_NE(body_of(r).find("the box could not set it up"), std::string::npos) << r;
    EXPECT_TRUE(log().find("connect_wifi: the configuration could not be saved\n") != std::string::npos);
    EXPECT_FALSE(run_ended(0ms));

    // four clients repeat the form, each join failing 1.5 s after it began
    box_.write("/standin/join_delay", "1.5");
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            while (!stop.load())
                ask_portal(form);
        });
    const size_t before = runs(saves);
    ASSERT_TRUE(wait_for([&] { return runs(saves) >= before + 2; })) << log();
    long long slowest = 0;
    for (int i = 0; i < 5; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        r = ask_portal(phone);
        const auto took = std::chrono::steady_clock::now() - t0;
        slowest = std::max<long long>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_LIST)) << r;
        std::this_thread::sleep_for(300ms);
    }
    stop.store(true);
    for (auto &t : clients)
        t.join();
    printf("the phone's page beside four clients repeating a join that fails after 1.5 s: at most %lld ms\n",
           slowest);
    EXPECT_FALSE(run_ended(0ms));
}

TEST_F(WifiPortal, TheSeventeenthConnectionClosesTheOneIdleLongest)
{
    start_portal();
    const size_t before = accepted();
    std::vector<int> conns;
    for (int i = 0; i < 16; i++) {
        conns.push_back(connect_portal());
        ASSERT_GE(conns.back(), 0);
        // taken in this order
        ASSERT_TRUE(wait_for([&] { return accepted() == before + conns.size(); })) << log();
    }
    // the first one says something: the second is now the one idle longest
    ASSERT_EQ(send(conns[0], "G", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(wait_for([&] { return portal_read_everything(conns[0]); }));

    int last = connect_portal();
    ASSERT_GE(last, 0);
    ASSERT_TRUE(wait_for([&] { return closed_by_portal(conns[1]); })) << log();
    for (size_t i = 0; i < conns.size(); i++) {
        if (i != 1) {
            EXPECT_FALSE(closed_by_portal(conns[i])) << i;
        }
    }
    EXPECT_NE(log().find("web clients: 16 open, the one idle longest is closed\n"), std::string::npos);
    const std::string get = "GET /favicon.ico HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(last, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    const std::string r = read_to_end(last);
    EXPECT_EQ(body_of(r), box_.read(WIFI_PAGE_ICON)) << r;
    close(last);
    for (int fd : conns)
        close(fd);
}

TEST_F(WifiPortal, APortThatIsTakenEndsTheRunAtOnce)
{
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1; // past connections of earlier runs may still wait on the port
    setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    init_wifi();
    configure_wifi_by_web();
    close_configure_wifi_by_web();
    deinit_wifi();
    close(taken);
    EXPECT_NE(log().find("server:bind port failed!\n"), std::string::npos);
    EXPECT_NE(log().find("link client failed!\n"), std::string::npos);
    EXPECT_TRUE(can_bind(SOCK_DGRAM, 53));
}

/* The portal with the process at its descriptor limit: its accept fails
 * while a phone's request waits (the table full), or every wait of the
 * process fails (the soft limit at 0). It meets its failure while the limit
 * holds, and once descriptors are back it answers the request that waited,
 * or one sent then, and new ones after. */
TEST_F(WifiPortal, ThePortalTakesPhonesAgainOnceDescriptorsAreBack)
{
    start_portal();
    const std::string page = "GET /configure_no_scan.html HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n";
    for (const bool table_full : {true, false}) {
        SCOPED_TRACE(table_full ? "its accept" : "its wait");
        // Opened before the hold, connected during it.
        const int phone = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(phone, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto ask = [&](int fd) {
            return connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                   send(fd, page.data(), page.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(page.size());
        };
        const int failures = wifi_portal_passing_failures();
        bool sent = false, failed = false;
        {
            std::unique_ptr<descriptors::UsedUp> used;
            std::unique_ptr<descriptors::LimitHeld> held;
            if (table_full)
                used = std::make_unique<descriptors::UsedUp>(0);
            else
                held = std::make_unique<descriptors::LimitHeld>(0);
            // With the table full the request waits at the accept; else
            // nothing comes while the portal's waits fail.
            if (table_full)
                sent = ask(phone);
            failed = wait_for([&] { return wifi_portal_passing_failures() > failures; });
        }
        if (!table_full)
            sent = ask(phone);
        ASSERT_TRUE(sent);
        ASSERT_TRUE(failed) << "the portal never met its failure at the limit";
        const std::string answer = read_to_end(phone);
        close(phone);
        EXPECT_NE(answer.find("200 OK"), std::string::npos) << "the request of the hold: " << answer;
        EXPECT_NE(ask_portal(page).find("200 OK"), std::string::npos) << "a request after";
    }
    EXPECT_FALSE(run_ended(0ms));
}

TEST(WifiDns, AnswerBytes)
{
    // a 40-byte query for "box.example.com" A IN (dig +noedns shape)
    const uint8_t q[] = {0x12, 0x34, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         3,    'b',  'o',  'x',  7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',
                         3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01};
    uint8_t a[600];
    size_t n = wifi_dns_answer(q, sizeof q, a, sizeof a);
    ASSERT_EQ(n, sizeof q + 16);
    EXPECT_EQ(a[0], 0x12);
    EXPECT_EQ(a[2], 0x81);
    EXPECT_EQ(a[3], 0x20);
    EXPECT_EQ(a[5], 1);
    EXPECT_EQ(a[7], 1);
    EXPECT_EQ(std::vector<uint8_t>(a + sizeof q, a + n),
              (std::vector<uint8_t>{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0x3C, 0, 4, 0xC0, 0xA8, 1, 1}));

    // with an EDNS record after the question: dropped from the answer
    std::vector<uint8_t> edns(q, q + sizeof q);
    edns[11] = 1;
    for (uint8_t b : {0, 0, 0x29, 0x04, 0xd0, 0, 0, 0, 0, 0, 0})
        edns.push_back(b);
    n = wifi_dns_answer(edns.data(), edns.size(), a, sizeof a);
    ASSERT_EQ(n, sizeof q + 16);
    EXPECT_EQ(a[11], 0);

    // not answered: an answer, two questions, a name past the end, 101 bytes
    std::vector<uint8_t> bad(q, q + sizeof q);
    bad[2] |= 0x80;
    EXPECT_EQ(wifi_dns_answer(bad.data(), bad.size(), a, sizeof a), 0u);
    bad.assign(q, q + sizeof q);
    bad[5] = 2;
    EXPECT_EQ(wifi_dns_answer(bad.data(), bad.size(), a, sizeof a), 0u);
    EXPECT_EQ(wifi_dns_answer(q, 20, a, sizeof a), 0u);
    std::vector<uint8_t> big(101, 0);
    big[5] = 1;
    EXPECT_EQ(wifi_dns_answer(big.data(), big.size(), a, sizeof a), 0u);
}

TEST(WifiForm, TheRequestLineIsDecoded)
{
    struct Case {
        const char *line;
        int ret;
        std::string ssid, pass;
    } cases[] = {
        {"GET /scan_configure_wifi.html?ssid=My%20Net&password=a+b%2B HTTP/1.1", 0, "My Net", "a b+"},
        {"GET /?ssid=x&password= HTTP/1.1", 0, "x", ""},
        {"GET /?ssid=x HTTP/1.1", -1, "", ""},
        {"GET /?password=x HTTP/1.1", -1, "", ""},
        {"GET /?ssid=%E2%82%AC&password=p%26q HTTP/1.1 HTTP/1.1", 0, "\xe2\x82\xac", "p&q"},
    };
    for (const auto &c : cases) {
        std::string s, p;
        EXPECT_EQ(wifi_parse_form(c.line, &s, &p), c.ret) << c.line;
        EXPECT_EQ(s, c.ssid) << c.line;
        EXPECT_EQ(p, c.pass) << c.line;
    }
    // fields are decoded whole, however long their escaped form: the
    // credential check judges what they hold
    std::string s, p;
    std::string escaped;
    for (int i = 0; i < 63; i++)
        escaped += "%3C";
    std::string line = "GET /?ssid=" + std::string(200, 'n') + "&password=" + escaped + " HTTP/1.1";
    ASSERT_EQ(wifi_parse_form(line.c_str(), &s, &p), 0);
    EXPECT_EQ(s, std::string(200, 'n'));
    EXPECT_EQ(p, std::string(63, '<'));
}

} // namespace
