/*
 * A phone that vanishes without closing its connection (it walked out of
 * range: its link goes down, no FIN is ever sent) must not hold the box's
 * only phone link: tunecore gives it up within a minute and serves the next
 * phone. The phone lives in a network namespace of its own behind the
 * box's veth link.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "box_root.h"
#include "control_test_util.h"
#include "tunecore_box.h"
#include "wait_for.h"
#include "run_command.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string netns_of(pid_t pid)
{
    char buf[64] = {0};
    std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
    return readlink(link.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

/* A process that only holds a network namespace of its own, for the phone;
 * -1 when it could not be made. */
pid_t start_phone_host()
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(1);
        for (;;)
            pause();
    }
    if (pid < 0)
        return -1;
    const std::string own = netns_of(getpid());
    for (int i = 0; i < 500; i++) {
        std::string ns = netns_of(pid);
        if (!ns.empty() && ns != own)
            return pid;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/* A TCP socket of the process's network namespace (made on a thread that
 * enters it, so the test's own threads stay where they are). */
int socket_in_netns_of(pid_t pid)
{
    int fd = -1;
    std::thread t([&] {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        if (setns(ns, CLONE_NEWNET) == 0)
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        close(ns);
    });
    t.join();
    return fd;
}

/* Reads until the text has come whole (and nothing else); false on a
 * timeout or an end. */
bool read_text(int fd, const std::string &want, std::chrono::milliseconds timeout)
{
    std::string got;
    for (auto end = Clock::now() + timeout; got.size() < want.size() && Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got.rfind(want, 0) == 0;
}

class PhoneVanish : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        const std::string l = box_.log();
        EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
        EXPECT_EQ(l.find("runtime error"), std::string::npos);
        if (HasFailure() && getenv("TQ58_SHOW_LOG"))
            std::cerr << l;
        if (phone_host_ > 0) {
            kill(phone_host_, SIGKILL);
            waitpid(phone_host_, nullptr, 0);
        }
    }

    /* A command line run in the phone's namespace. */
    int in_phone(const std::string &cmd) const
    {
        return run_shell("nsenter -t " + std::to_string(phone_host_) + " -n " + cmd);
    }

    BoxRoot root_;
    TunecoreBox box_{root_};
    int fd_ = -1;
    pid_t phone_host_ = -1;
};

TEST_F(PhoneVanish, APhoneThatVanishesWithoutClosingFreesTheLinkWithinAMinute)
{
    ASSERT_TRUE(box_.start()) << box_.log();
    ASSERT_TRUE(box_.open_local()) << box_.log();
    // the box's eth1 stays; its peer moves into the phone's namespace
    phone_host_ = start_phone_host();
    ASSERT_GT(phone_host_, 0);
    ASSERT_EQ(run_shell("/sbin/ip link set eth1p netns " + std::to_string(phone_host_)), 0);
    ASSERT_EQ(in_phone("/sbin/ip addr add 198.51.100.1/24 dev eth1p"), 0);
    ASSERT_EQ(in_phone("/sbin/ip link set eth1p up"), 0);

    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(12100);
    inet_pton(AF_INET, "198.51.100.2", &box.sin_addr);
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
        fd_ = socket_in_netns_of(phone_host_);
        ASSERT_GE(fd_, 0);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&box), sizeof box) == 0)
            break;
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_GE(fd_, 0) << "the phone could not reach the box";
    ASSERT_EQ(send(fd_, "05990008", 8, MSG_NOSIGNAL), 8);
    ASSERT_TRUE(read_text(fd_, "a599000c0301", k_event_bound));

    // the phone's link goes down: nothing it holds is ever closed
    const size_t from = box_.log_size();
    ASSERT_EQ(in_phone("/sbin/ip link set eth1p down"), 0);
    const auto gone = Clock::now();

    // a phone on the box's own network is refused while the link is held
    PhoneClient next;
    ASSERT_TRUE(next.connect(k_event_bound));
    ASSERT_TRUE(next.send("05990008"));
    EXPECT_EQ(next.frame(3s), "");
    next.close();

    ASSERT_TRUE(box_.wait_log("read connected_fd failed", 1, from, 70s)) << "the link was never freed";
    EXPECT_LT(Clock::now() - gone, 60s);
    bool served = false;
    for (auto end = Clock::now() + 15s; !served && Clock::now() < end;) {
        if (next.connect(2s) && next.send("05990008"))
            served = next.frame(3s) == "a599000c0301";
        next.close();
    }
    EXPECT_TRUE(served) << "the next phone was not served";
}

} // namespace
