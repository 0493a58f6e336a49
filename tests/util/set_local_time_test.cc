/*
 * set_local_time_test.cc - the network clock against a real HTTP server in
 * the test's own network namespace, reached by the real curl: the curl
 * stand-in resolves the service names to it, and no route leads anywhere
 * else. The zone files come
 * from tzdata; setting the clock reaches only the date stand-in's log.
 */
#include "set_local_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "box_log.h"
#include "box_root.h"
#include "loopback.h"
#include "net_util.h"
#include "util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/* A small HTTP/1.1 server on 127.0.0.1:80: each path answers from its
 * queue of bodies (the last one repeats); "silent" paths accept and never
 * answer. */
class HttpServer {
public:
    // The socket listens before the thread starts, so a connection made right after construction
    // waits in the backlog instead of being refused. If listening fails, the failure is recorded
    // and serve() returns at its first accept.
    HttpServer()
    {
        fd_ = listen_loopback(80, 16);
        EXPECT_GE(fd_, 0) << strerror(errno);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutdown wakes the thread out of a blocked accept4, and the descriptor is
    // closed only after the join, so the thread can't accept on a number that has been reused.
    // held_ needs no lock here, as its only other user has ended.
    ~HttpServer()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        for (int c : held_)
            close(c);
    }
    // Replaces the whole route of the path. It may be called while the server runs, since serve()
    // reads routes_ under the same lock. A path without a route gets 404.
    void answer(const std::string &path, std::vector<std::string> bodies, int code = 200)
    {
        std::lock_guard<std::mutex> lock(lock_);
        routes_[path] = {std::move(bodies), code, false};
    }
    // The code 0 is never sent: serve() parks the connection before it builds a response.
    void silent(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(lock_);
        routes_[path] = {{}, 0, true};
    }
    // Counts since the server started; a new answer() for the path doesn't reset it. Paths without
    // a route are counted too, and a path nobody asked for gives 0.
    int requests(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(lock_);
        return hits_[path];
    }

private:
    struct Route {
        std::vector<std::string> bodies;
        int code;
        bool silent;
    };

    // Takes one connection at a time, so the next client waits in the backlog until this one is
    // answered or parked. It ends when accept fails, which the destructor brings about.
    void serve()
    {
        while (!stop_) {
            // Close-on-exec keeps the connection out of the commands that the code under test
            // spawns meanwhile; a copy held by a child would keep it open after the close below.
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string req;
            char buf[2048];
            // A request can arrive in pieces, so reading goes on to the blank line that ends the
            // headers. If the client leaves early, what has come so far is used.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                req.append(buf, static_cast<size_t>(n));
            }
            std::string path;
            // The first word read is the method, which the second read overwrites: "GET /ip
            // HTTP/1.1" leaves "/ip". A target with a blank in it is cut there.
            std::istringstream(req) >> path >> path;
            std::string body;
            int code = 404;
            bool quiet = false;
            {
                // The lock ends with this block, before the write, so a slow client never holds up
                // a test that calls answer() or requests().
                std::lock_guard<std::mutex> lock(lock_);
                // Counted before the answer goes out, so a test that has its result already sees
                // the request in requests().
                int n = hits_[path]++;
                auto it = routes_.find(path);
                if (it != routes_.end()) {
                    quiet = it->second.silent;
                    code = it->second.code;
                    // With three bodies, counts 0, 1 and 2 pick them in turn and any higher count
                    // picks the last. The check for an empty list matters, because size() - 1
                    // would wrap around.
                    if (!it->second.bodies.empty())
                        body = it->second.bodies[std::min<size_t>(n, it->second.bodies.size() - 1)];
                }
            }
            // The connection stays open without a byte sent, which makes the client wait for its
            // own time limit. Closing it would end the request at once.
            if (quiet) {
                held_.push_back(c);
                continue;
            }
            std::string resp = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            ssize_t w = write(c, resp.data(), resp.size());
            (void)w;
            close(c);
        }
    }

    int fd_ = -1;
    // Atomic because the server thread reads it without taking lock_.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards routes_ and hits_, which the test's thread and the server thread share.
    std::mutex lock_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    // Connections of silent paths. Only the server thread adds to it, and the destructor closes
    // them after the join.
    std::vector<int> held_;
};

// Each test gets a new box and a new server, so routes, request counts and logs start empty.
class NetClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* curl itself is told where the service names lead, so the test
         * needs no /etc/hosts of the machine (a minimal root has none). */
        box_.write("/standin/curl", "exec /usr/bin/curl --resolve " NET_TIME_LOOKUP_HOST ":80:127.0.0.1"
                                    " --resolve " NET_TIME_API_HOST ":80:127.0.0.1 \"$@\"\n");
        // Each record is its level, a blank and the message. The format adds no line end, so the
        // "\n" that tests look for comes from the message itself. The file has to exist before
        // log_init reads it.
        box_.write("/usr/data/zuvo/log/zlog.conf",
                   "[formats]\nbox = \"%V %m\"\n[rules]\nmy_cat.DEBUG \"" + box_.path("/var/log/box.log") +
                       "\"; box\n");
        ASSERT_EQ(log_init(TQ58_LOG_CONF), 0);
        // The box's zone folder holds one real zone and two links: Outside leads out of the
        // folder, and Inside stays in it. No other zone name can be found there.
        fs::create_directories(box_.path("/usr/share/zoneinfo/Europe"));
        fs::copy_file("/usr/share/zoneinfo/Europe/Berlin", box_.path("/usr/share/zoneinfo/Europe/Berlin"));
        fs::create_symlink("/etc/passwd", box_.path("/usr/share/zoneinfo/Outside"));
        fs::create_symlink("Europe/Berlin", box_.path("/usr/share/zoneinfo/Inside"));
    }
    void TearDown() override { log_fini(); }

    std::string log() const { return box_.read("/var/log/box.log"); }
    // Keeps the lines of the command log that begin with "date "; the search at position 0 only is
    // a prefix test, so a command that merely mentions date is left out.
    std::string date_commands() const
    {
        std::string out;
        std::istringstream in(box_.command_log());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("date ", 0) == 0)
                out += line + "\n";
        return out;
    }

    // Declared before http_, so it is destroyed after it: the server thread has ended before the
    // box goes away.
    BoxRoot box_;
    HttpServer http_;
};

TEST_F(NetClock, TheTimeZoneIsCopiedFromTzdata)
{
    http_.answer("/timezone", {"Europe/Berlin\n"});
    ASSERT_EQ(set_timezone(), 0);
    // Compared byte for byte with the machine's own zone file, from which SetUp made the box's
    // copy.
    EXPECT_EQ(box_.read(LOCALTIME_FILE), read_file("/usr/share/zoneinfo/Europe/Berlin"));
    EXPECT_NE(log().find("INFO get timezone: Europe/Berlin\n"), std::string::npos) << log();
    // a link that stays inside the folder is a zone too
    unlink(box_.path(LOCALTIME_FILE).c_str());
    // The earlier result was removed first, so the file checked below must come from this run.
    // This answer also has no line end, and the name is still taken.
    http_.answer("/timezone", {"Inside"});
    EXPECT_EQ(set_timezone(), 0);
    EXPECT_EQ(box_.read(LOCALTIME_FILE), read_file("/usr/share/zoneinfo/Europe/Berlin"));
}

TEST_F(NetClock, SixEmptyAnswersGiveUp)
{
    http_.answer("/timezone", {""});
    EXPECT_EQ(set_timezone(), -1);
    // One first try and five retries make six requests. Each retry writes a warning, numbered up
    // to 5, and giving up writes one error.
    EXPECT_EQ(http_.requests("/timezone"), 6);
    EXPECT_EQ(count_of(log(), "WARN get timezone failed, retry count: "), 5u);
    EXPECT_NE(log().find("retry count: 5\n"), std::string::npos);
    EXPECT_EQ(count_of(log(), "ERROR retry 5 times, get timezone failed\n"), 1u);
    EXPECT_FALSE(box_.exists(LOCALTIME_FILE));

    // an answer on the third try is taken
    http_.answer("/timezone", {"", "", "Europe/Berlin\n"});
    EXPECT_EQ(set_timezone(), 0);
}

TEST_F(NetClock, NamesOutsideTheZoneFolderAreRefused)
{
    // The names fail for different reasons: some climb out of the folder or start at the root,
    // some carry shell characters, Outside is a plain name whose link leads away, Europe is a
    // folder, and Nowhere/Zone doesn't exist.
    for (const char *name : {"../x", "Europe/Berlin;reboot", "Outside", "Europe/../../../etc/passwd",
                             "/etc/passwd", "Europe", "Nowhere/Zone", "$(reboot)"}) {
        SCOPED_TRACE(name);
        http_.answer("/timezone", {std::string(name) + "\n"});
        EXPECT_EQ(set_timezone(), -1);
        EXPECT_FALSE(box_.exists(LOCALTIME_FILE));
    }
    // Checked once after the loop, because the command log gathers the commands of all the names.
    EXPECT_EQ(box_.command_log().find("reboot"), std::string::npos);
}

TEST_F(NetClock, TheWebTimeSetsTheDate)
{
    http_.answer("/ip", {"203.0.113.9\n"});
    // The clock reading is taken as written: 08:05:09 stays 08:05:09, with the fraction and the
    // +08:00 offset left out of the date command.
    http_.answer("/api/ip/203.0.113.9",
                 {"{\"abbreviation\":\"CST\",\"datetime\":\"2025-03-01T08:05:09.123456+08:00\"}\n"});
    char ip[PUBLIC_IP_LEN] = {0};
    ASSERT_EQ(get_public_ip(ip), 0);
    EXPECT_STREQ(ip, "203.0.113.9");
    net_time_t t{};
    ASSERT_EQ(get_web_time(&t, ip), 0);
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.min, 5);
    EXPECT_EQ(t.sec, 9);
    EXPECT_EQ(sync_time_from_web(), 0);
    // The whole log is compared, so this also shows that get_web_time alone sets nothing; the
    // single command comes from sync_time_from_web.
    EXPECT_EQ(date_commands(), "date -s 2025-03-01 08:05:09\n");
}

TEST_F(NetClock, AFailedWebTimeSetsNothing)
{
    http_.answer("/ip", {"203.0.113.9\n"});
    // The cut datetime is worth its own case: parse_datetime by itself returns 0 for such a text,
    // as DatetimeParsing shows, yet get_web_time must refuse it.
    const std::pair<const char *, std::string> answers[] = {
        {"no JSON", "not json\n"},
        {"no datetime", "{\"time\":\"2025-03-01T08:05:09\"}"},
        {"a cut datetime", "{\"datetime\":\"2025-03-01T08\"}"},
        {"month 13", "{\"datetime\":\"2025-13-01T08:05:09.1+08:00\"}"},
        {"hour 24", "{\"datetime\":\"2025-03-01T24:05:09.1+08:00\"}"},
        {"empty", ""},
    };
    for (const auto &[what, body] : answers) {
        SCOPED_TRACE(what);
        http_.answer("/api/ip/203.0.113.9", {body});
        net_time_t t{};
        EXPECT_EQ(get_web_time(&t, "203.0.113.9"), -1);
        EXPECT_EQ(sync_time_from_web(), -1);
    }
    // The body has a complete datetime, so only the status 500 can make this fail.
    http_.answer("/api/ip/203.0.113.9", {"{\"datetime\":\"2025-03-01T08:05:09.1\"}"}, 500);
    EXPECT_EQ(sync_time_from_web(), -1);
    // an address that is none is not even asked for
    http_.answer("/ip", {"203.0.113.9; reboot\n"});
    EXPECT_EQ(sync_time_from_web(), -1);
    // The server cuts a request's path at the blank, so a request made with the bad address would
    // be counted under this name, semicolon included.
    EXPECT_EQ(http_.requests("/api/ip/203.0.113.9;"), 0);
    // No date command may have come from any of the failures above, as the log was never cleared
    // in between.
    EXPECT_EQ(date_commands(), "");
    // nothing set by a time out of range
    net_time_t bad{0, 0, 0, 0, 0, 0};
    EXPECT_EQ(set_system_time(&bad), -1);
    EXPECT_EQ(date_commands(), "");
}

TEST_F(NetClock, ASilentServerIsCutOff)
{
    http_.silent("/api/ip/203.0.113.9");
    // A steady clock, as wall time could be moved. The 20 seconds on top of the limit leave room
    // for a slow start of curl.
    auto t0 = std::chrono::steady_clock::now();
    net_time_t t{};
    EXPECT_EQ(get_web_time(&t, "203.0.113.9"), -1);
    // cut at the request limit
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(NET_TIME_MAX_SECONDS + 20));
    // One request means that a call cut off by the limit isn't tried again.
    EXPECT_EQ(http_.requests("/api/ip/203.0.113.9"), 1);
    EXPECT_EQ(date_commands(), "");
}

TEST_F(NetClock, TheClockThreadSetsTheDateOnceNamesResolve)
{
    // Stands in for a working resolver: the clock thread checks that names resolve before it asks
    // for the time.
    box_.write("/standin/nslookup", "echo 'Name:\t" DNS_CHECK_HOST "'; echo 'Address: 192.0.2.1'\n");
    http_.answer("/ip", {"203.0.113.9\n"});
    http_.answer("/api/ip/203.0.113.9", {"{\"datetime\":\"2026-01-02T03:04:05.6+01:00\"}"});
    EXPECT_EQ(start_local_time_thread(), 0);
    // The second start reports success too but adds no run; the single date line and the single
    // nslookup below prove it.
    EXPECT_EQ(start_local_time_thread(), 0); // one run at a time
    /* Bounds that only a hung clock thread reaches: a run spawns curl,
     * nslookup and date, slow on a crowded machine. */
    constexpr auto bound = 120s;
    auto until = std::chrono::steady_clock::now() + bound;
    while (date_commands().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    // The first date line ends the wait; this pause gives a wrongly started second run time to
    // show up in the log.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(date_commands(), "date -s 2026-01-02 03:04:05\n");
    EXPECT_EQ(count_of(box_.command_log(), "nslookup "), 1u);
    // a later start runs again once the first has ended
    until = std::chrono::steady_clock::now() + bound;
    // A start made while the first run is still ending adds nothing, so the start is repeated
    // until a second date line appears.
    while (count_of(date_commands(), "date -s") < 2 && std::chrono::steady_clock::now() < until) {
        start_local_time_thread();
        std::this_thread::sleep_for(100ms);
    }
    // At least two, not exactly two: a start made just before the loop ends may begin one more
    // run.
    EXPECT_GE(count_of(date_commands(), "date -s"), 2u);
    until = std::chrono::steady_clock::now() + bound;
    // The thread uses the box, the server and the log, so it has to end before the fixture takes
    // them down.
    while (local_time_running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(local_time_running(), 0);
}

TEST_F(NetClock, DefaultTimeOnASimulatedBoxGoesThroughDate)
{
    set_default_time();
    // date reads a number after @ as seconds since the epoch. The exact match also shows that just
    // one command was run.
    EXPECT_EQ(date_commands(), "date -s @1733932800\n");
}

TEST(NetClockText, DatetimeParsing)
{
    char dt[128];
    EXPECT_EQ(parse_datetime_json("{\"datetime\":\"2025-03-01T08:05:09.5+08:00\"}", dt, sizeof dt), 0);
    EXPECT_STREQ(dt, "2025-03-01T08:05:09.5+08:00");
    EXPECT_EQ(parse_datetime_json("{\"datetime\":5}", dt, sizeof dt), -1);
    EXPECT_EQ(parse_datetime_json("[", dt, sizeof dt), -1);
    // Six different starting values make it visible which fields were written; the checks below
    // show that the first two are sec and min.
    net_time_t t{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(parse_datetime(&t, "2025-03-01T08"), 0);
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.min, 2); // not read: kept
    EXPECT_EQ(t.sec, 1);
    EXPECT_EQ(is_zone_name("America/Argentina/Buenos_Aires"), 1);
    EXPECT_EQ(is_zone_name("Etc/GMT+8"), 1);
    // Each text breaks one rule: empty, a leading, doubled or closing slash, a step upwards, a
    // blank, a semicolon, a dot.
    for (const char *bad : {"", "/x", "a//b", "a/", "..", "a/../b", "a b", "a;b", "a.b"})
        EXPECT_EQ(is_zone_name(bad), 0) << bad;
}

TEST(NetClockText, IntervalChecks)
{
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct timeval stamp = now;
    stamp.tv_sec -= 1;
    // One second has passed and the limit is two, so the answer is 0 and the stamp must stay, or
    // repeated early calls would push the interval ahead for ever.
    EXPECT_EQ(check_interval_sec(&stamp, 2), 0);
    EXPECT_EQ(stamp.tv_sec, now.tv_sec - 1);
    stamp.tv_sec = now.tv_sec - 3;
    // Three seconds pass the limit of two: the answer is 1 and the stamp moves up to the present,
    // which starts the next interval.
    EXPECT_EQ(check_interval_sec(&stamp, 2), 1);
    EXPECT_GE(stamp.tv_sec, now.tv_sec);
    stamp.tv_sec = now.tv_sec + 3; // a stamp ahead counts the same
    EXPECT_EQ(check_interval_sec(&stamp, 2), 1);
    // microseconds: another second always counts
    gettimeofday(&stamp, nullptr);
    stamp.tv_sec -= 1;
    EXPECT_EQ(check_interval_usec(&stamp, 999999), 1);
    EXPECT_EQ(check_interval_usec(&stamp, 1000000), 0);
    ASSERT_NE(get_local_tm(), nullptr);
}

} // namespace
