/*
 * The phone link of the whole daemon against phones that misbehave: a
 * connection that never sends, a flood of probes beside the panel's
 * requests, requests cut into pieces anywhere, and junk. tunecore runs in
 * the test's own namespaces on a box root with a small tagged disk.
 */
#include <gtest/gtest.h>

#include <mqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "control_test_util.h"
#include "mq_transport.h"
#include "run_command.h"
#include "tunecore_box.h"
#include "wait_for.h"
#include "zuvo_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char k_probe[] = "05990008";
const char k_probe_answer[] = "a599000c0301";

/* True when the peer closed the connection within the timeout. */
bool closed_within(int fd, std::chrono::milliseconds timeout)
{
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return true;
    }
    return false;
}

/* The daemon's end of the phone link as the kernel counts it. */
struct LinkSocket {
    bool found = false;
    long unread = 0;   /* received, not yet read by the daemon */
    long received = 0; /* every byte received on it */
};

LinkSocket link_socket()
{
    LinkSocket out;
    std::istringstream in(shell_output("ss -tnHi state established '( sport = :" +
                                       std::to_string(ZUVO_LINK_TCP_PORT) + " )'"));
    std::string line;
    if (!std::getline(in, line))
        return out;
    out.unread = strtol(line.c_str(), nullptr, 10);
    std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = info.find("bytes_received:");
    out.received = at == std::string::npos ? 0 : strtol(info.c_str() + at + 15, nullptr, 10);
    out.found = true;
    return out;
}

class PhoneLinkGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *files[][2] = {
            {"flac-44100-16-stereo.flac", "Alpha/01 a.flac"}, {"flac-48000-24-stereo.flac", "Alpha/02 b.flac"},
            {"mp3-44100-stereo.mp3", "Beta/c.mp3"},          {"mp3-44100-id3v1-gbk.mp3", "Beta/d.mp3"},
            {"m4a-alac-44100-16-stereo.m4a", "e.m4a"},        {"wav-44100-16-stereo.wav", "f.wav"},
            {"flac-44100-16-gbk.flac", "Gamma/g.flac"},       {"aiff-44100-16-stereo.aiff", "Gamma/h.aiff"},
        };
        box_ = std::make_unique<TunecoreBox>(root_);
        box_->add_disk();
        for (const auto &f : files) {
            std::string to = root_.path(std::string("/tmp/udisk0/") + f[1]);
            std::filesystem::create_directories(std::filesystem::path(to).parent_path());
            std::filesystem::copy_file(binary_path(std::string("fixtures/audio/") + f[0]), to);
        }
        inbox_ = std::make_unique<UiInbox>();
        ASSERT_TRUE(box_->start()) << box_->log();
        ASSERT_TRUE(box_->open_local()) << box_->log();
    }

    void TearDown() override
    {
        box_->kill_now();
        const std::string l = box_->log();
        EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
        EXPECT_EQ(l.find("runtime error"), std::string::npos);
        if (HasFailure() && getenv("TQ58_SHOW_LOG"))
            std::cerr << l;
        box_.reset();
        inbox_.reset();
        mq_unlink("/ui");
    }

    /* Connects (again and again) until the probe is answered. */
    bool link(PhoneClient &phone, std::chrono::milliseconds timeout = 30s)
    {
        for (auto end = Clock::now() + timeout; Clock::now() < end;) {
            if (!phone.connected() && !phone.connect(2s))
                continue;
            if (phone.send(k_probe) && answer(phone, k_probe_answer, 3s))
                return true;
            phone.close();
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    /* Waits for a frame that begins with the prefix. */
    static bool answer(PhoneClient &phone, const std::string &prefix, std::chrono::milliseconds timeout)
    {
        for (auto end = Clock::now() + timeout; Clock::now() < end;) {
            std::string f = phone.frame(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (f.empty())
                return false;
            if (f.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }

    /* The panel's settings request on "/player": the time until its answer
     * on "/ui" (or a minute when none came). */
    /* Asks the player for its settings as the panel does; the time to the
     * answer. sent_at, when given, gets the log's size just after the ask
     * left. */
    std::chrono::milliseconds settings_round_trip(size_t *sent_at = nullptr)
    {
        const size_t from = inbox_->size();
        const auto t0 = Clock::now();
        EXPECT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_SETTINGS), 0);
        if (sent_at)
            *sent_at = box_->log_size();
        if (inbox_->wait_for(MQ_FLAG_SETTINGS, from, 60s) < 0)
            return 60s;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }

    /* Rescans the disk from the phone; the number of songs stored. */
    long rescan(PhoneClient &phone)
    {
        EXPECT_TRUE(phone.send(request_text("0622", {0})));
        long stored = 0;
        for (auto end = Clock::now() + 60s; Clock::now() < end;) {
            std::string f = phone.frame(10s);
            if (f.rfind("a622", 0) == 0)
                stored = strtol(f.substr(8).c_str(), nullptr, 16);
            if (f == "a60a000C0005" || f.empty())
                break;
        }
        return stored;
    }

    BoxRoot root_;
    std::unique_ptr<TunecoreBox> box_;
    std::unique_ptr<UiInbox> inbox_;
};

TEST_F(PhoneLinkGuard, ASilentConnectionIsClosedAndTheNextPhoneIsServed)
{
    const size_t from = box_->log_size();
    PhoneClient silent;
    ASSERT_TRUE(silent.connect(k_event_bound));
    ASSERT_TRUE(box_->wait_log("link ok!", 1, from, k_event_bound));
    const auto linked = Clock::now();

    // a second phone waits behind it, asking again and again
    std::atomic<bool> served{false};
    std::chrono::milliseconds served_after{0};
    std::thread second([&] {
        PhoneClient phone;
        served = link(phone, 60s);
        served_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - linked);
    });

    const bool closed = closed_within(silent.fd(), 30s);
    const auto closed_after = Clock::now() - linked;
    second.join();
    ASSERT_TRUE(closed) << "the silent connection was kept";
    EXPECT_GE(closed_after, 9s);
    EXPECT_NE(box_->log().find("no request within 10 s of the connection, link closed", from),
              std::string::npos);
    EXPECT_TRUE(served) << "the second phone was not served";
    EXPECT_GE(served_after, closed_after);

    // a phone that sends at once keeps its link past the 10 s
    PhoneClient phone;
    ASSERT_TRUE(link(phone));
}

TEST_F(PhoneLinkGuard, AFloodOfProbesNeitherHoldsThePanelBackNorGrowsTheDaemon)
{
    PhoneClient phone;
    ASSERT_TRUE(link(phone));
    EXPECT_LT(settings_round_trip(), slow_bound(2s));
    const long idle_kib = box_->rss_kib();
    ASSERT_GT(idle_kib, 0);

    // the phone reads every answer while it floods
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::thread reader([&] {
        while (!stop) {
            std::string f = phone.frame(200ms);
            if (f == k_probe_answer)
                answers++;
        }
    });
    std::string flood;
    // (long enough that the loop is still at work on it for many looks)
    while (flood.size() < 512 * 1024)
        flood += k_probe;
    const LinkSocket linked = link_socket();
    EXPECT_TRUE(linked.found) << "the daemon's end of the link";
    EXPECT_EQ(linked.unread, 0);
    const size_t from = box_->log_size();
    std::thread writer([&] { phone.send(flood); });
    EXPECT_TRUE(box_->wait_log("data=05990008", 1, from, k_event_bound));

    // the flood waits in the socket: of what reached the daemon's end, it
    // has read only what its loop handled, the requests that may wait for
    // the loop and the one in hand, and one read's worth; the rest is still
    // unread in the socket. Looked at again and again while the loop works
    // through the flood (counted by the kernel and the daemon's own log: a
    // loaded machine or the address sanitizer changes neither; requests the
    // link dropped were read too, and then the count cannot tell).
    const long flood_requests = static_cast<long>(flood.size() / 8);
    long worst_excess = LONG_MIN, looks = 0;
    std::thread sampler([&] {
        for (auto end = Clock::now() + k_event_bound; Clock::now() < end;) {
            const LinkSocket now = link_socket();
            const std::string l = box_->log();
            const long handled = static_cast<long>(count_of(l, "[PLAYER RECV]:flag=0, data=05990008", from));
            if (!now.found || l.find("further ones dropped", from) != std::string::npos || handled >= flood_requests)
                break;
            const long read = now.received - now.unread - linked.received;
            worst_excess = std::max(worst_excess,
                                    read - 8 * (handled + ZUVO_LINK_MAX_WAITING + 1) - ZUVO_LINK_READ_SIZE);
            looks++;
        }
    });

    // the panel's request waits behind at most the bounded number of them,
    // counted from just after the ask left: probes handled while a slow
    // machine was still sending it were never ahead of it (a request
    // handled even before that has none counted; one held back behind the
    // flood has thousands)
    const size_t before_settings = box_->log_size();
    size_t sent_at = 0;
    EXPECT_LT(settings_round_trip(&sent_at), slow_bound(2s));
    const std::string l = box_->log();
    const size_t settings_at = l.find("[PLAYER RECV]:flag=44", before_settings);
    EXPECT_NE(settings_at, std::string::npos);
    if (settings_at != std::string::npos) {
        const size_t counted_from = std::min(sent_at, settings_at);
        const size_t ahead = count_of(l.substr(counted_from, settings_at - counted_from),
                                      "[PLAYER RECV]:flag=0, data=05990008");
        // the loop's 64 waiting requests and the one in hand, and what it
        // handled while a loaded machine's receive thread had not yet taken
        // the ask from its queue: a few rounds of them, never the thousands
        // a request held back behind the whole flood would see
        EXPECT_LE(ahead, 4 * 65u);
    }

    sampler.join();
    std::cout << "flood: " << looks << " looks while the loop worked through it, the most read beyond the bound "
              << worst_excess << " bytes\n";
    EXPECT_GT(looks, 0) << "the flood was handled before a look";
    EXPECT_LE(worst_excess, 0) << "the daemon read the flood ahead of its loop";

    // memory stays where it was while the flood waits in the socket (not
    // measured under the address sanitizer: it keeps every freed block
    // back for a while to catch a late use, so the daemon's size grows with
    // each request it handles, held or not)
    std::this_thread::sleep_for(1s);
#if !defined(__SANITIZE_ADDRESS__)
    const long flood_kib = box_->rss_kib();
    EXPECT_LT(flood_kib - idle_kib, 512) << idle_kib << " KiB idle, " << flood_kib << " KiB flooded";
#endif

    // the phone is answered for what the loop handled, never more (the
    // answers are counted first: the loop goes on handling the flood, and
    // a request logged after the count could be answered before the
    // comparison)
    const long answered = answers.load();
    const long handled = static_cast<long>(count_of(box_->log(), "[PLAYER RECV]:flag=0, data=05990008", from));
    EXPECT_LE(answered, handled);
    EXPECT_GT(answered, 0);
    EXPECT_LE(handled, flood_requests) << "no request handled that was not sent";
    stop = true;
    reader.join();
    phone.close();
    writer.join();
}

TEST_F(PhoneLinkGuard, RequestsCutAnywhereAreAllAnsweredInOrderAsOneByOne)
{
    PhoneClient phone;
    ASSERT_TRUE(link(phone));
    ASSERT_GT(rescan(phone), 0);

    // 200 page requests of the four library pages at varying offsets
    std::vector<std::string> requests;
    const char *codes[] = {"0401", "0402", "0403", "0404"};
    for (unsigned i = 0; i < 200; i++)
        requests.push_back(request_text(codes[i % 4], {i % 9}));
    auto replies = [&](size_t n) {
        std::vector<std::string> got;
        for (auto end = Clock::now() + 60s; got.size() < n && Clock::now() < end;) {
            std::string f = phone.frame(10s);
            if (f.empty())
                break;
            if (f.rfind("a40", 0) == 0)
                got.push_back(f);
        }
        return got;
    };

    std::vector<std::string> one_by_one;
    for (const std::string &r : requests) {
        ASSERT_TRUE(phone.send(r));
        auto got = replies(1);
        ASSERT_EQ(got.size(), 1u) << r;
        one_by_one.push_back(got[0]);
    }

    std::string all;
    for (const std::string &r : requests)
        all += r;
    ASSERT_GT(all.size(), 2 * 1024u);
    ASSERT_TRUE(phone.send(all));
    EXPECT_EQ(replies(requests.size()), one_by_one) << "in one write";

    int nodelay = 1;
    setsockopt(phone.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    std::mt19937 rng(38);
    for (int round = 0; round < 2; round++) {
        std::thread writer([&] {
            for (size_t at = 0; at < all.size();) {
                size_t n = std::min(all.size() - at, std::uniform_int_distribution<size_t>(1, 1500)(rng));
                EXPECT_TRUE(phone.send(all.substr(at, n)));
                at += n;
                std::this_thread::sleep_for(1ms);
            }
        });
        EXPECT_EQ(replies(requests.size()), one_by_one) << "in pieces, round " << round;
        writer.join();
    }
}

TEST_F(PhoneLinkGuard, JunkCostsLittleLogAndTheLinkStays)
{
    PhoneClient phone;
    ASSERT_TRUE(link(phone));
    std::mt19937 rng(12100);
    std::string junk(1024 * 1024, '\0');
    for (char &c : junk)
        c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    // a phone would not start with a code of its own: make sure of it
    junk[0] = 'x';

    const size_t before = box_->log_size();
    for (size_t at = 0; at < junk.size(); at += 64 * 1024)
        ASSERT_TRUE(phone.send(junk.substr(at, 64 * 1024)));
    // the probe is answered again once the junk is read
    bool answered = false;
    for (auto end = Clock::now() + 30s; !answered && Clock::now() < end;) {
        ASSERT_TRUE(phone.send(k_probe));
        answered = answer(phone, k_probe_answer, 500ms);
    }
    ASSERT_TRUE(answered);
    const size_t grown = box_->log_size() - before;
    EXPECT_LT(grown, 20u * 1024) << box_->log().substr(before, 4096);
    EXPECT_NE(box_->log().find("cmd invalid, cmd=x", before), std::string::npos);
}

} // namespace
