// The network-status watcher against the real kernel, in the test's own
// network namespace: a burst of changes gives one call 5 s after the last,
// change messages lost for want of room give one too, and a watch ended
// from another thread leaves nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kc_netstatus.h"
#include "wait_for.h"
#include "run_command.h"

namespace {

// The machine's ip, not the stand-in of the tests' PATH; its exit status.
int ip(const std::string &args)
{
    return run_shell("/sbin/ip " + args);
}

// Commands given to one ip on its standard input (no file, so nothing in a
// shared folder can stand in for them); its exit status.
int ip_batch(const std::string &commands)
{
    FILE *in = popen("/sbin/ip -batch -", "w");
    if (!in)
        return -1;
    bool written = fwrite(commands.data(), 1, commands.size(), in) == commands.size();
    int status = pclose(in);
    return written ? status : -1;
}

int thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The count once threads joined by earlier cases are gone: a joined thread
// can still be listed for a moment, longer under an emulator. Steady over a
// second, or the last count after ten.
int settled_thread_count()
{
    int n = thread_count();
    int steady = 0;
    for (int i = 0; i < 50 && steady < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int m = thread_count();
        steady = m == n ? steady + 1 : 0;
        n = m;
    }
    return n;
}

// A libuv loop on a thread of its own with a watch begun on it.
class WatchedLoop {
public:
    WatchedLoop()
    {
        thread_ = std::thread([this] {
            uv_loop_init(&loop_);
            loop_thread_ = std::this_thread::get_id();
            KC__NetworkStatusWatch *w = KC__networkstatus_begin_watch(nullptr, &loop_, on_change,
                                                                      this);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                watch_ = w;
                started_ = true;
            }
            wake_.notify_all();
            if (w)
                uv_run(&loop_, UV_RUN_DEFAULT);
            close_result_ = uv_loop_close(&loop_);
        });
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return started_; });
    }

    ~WatchedLoop()
    {
        if (thread_.joinable()) {
            end();
            join();
        }
    }

    KC__NetworkStatusWatch *watch() const { return watch_; }

    void end() { KC__networkstatus_end_watch(watch_); }

    // The loop returns once the watch's handles are closed.
    int join()
    {
        thread_.join();
        return close_result_;
    }

    // Waits for the n-th call; its time, or -1.
    double wait_call(size_t n, double seconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return calls_.size() >= n; });
        return calls_.size() >= n ? calls_[n - 1] : -1;
    }

    size_t calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

    bool all_on_loop_thread()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return on_loop_thread_;
    }

    // A call that takes this long (ms), and whether one has begun / ended.
    std::atomic<int> call_takes{0};
    std::atomic<bool> call_begun{false};
    std::atomic<bool> call_ended{false};

private:
    static void on_change(void *user)
    {
        auto *self = static_cast<WatchedLoop *>(user);
        self->call_begun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(self->call_takes.load()));
        self->call_ended = true;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->calls_.push_back(now());
        self->on_loop_thread_ =
            self->on_loop_thread_ && std::this_thread::get_id() == self->loop_thread_;
        self->wake_.notify_all();
    }

public:
    static double now()
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    uv_loop_t loop_;
    std::thread thread_;
    std::thread::id loop_thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    bool on_loop_thread_ = true;
    KC__NetworkStatusWatch *watch_ = nullptr;
    std::vector<double> calls_;
    int close_result_ = -1;
};

} // namespace

TEST(KcNetworkStatusWatch, ABurstGivesOneCallFiveSecondsAfterItsLastChange)
{
    WatchedLoop loop;
    ASSERT_NE(loop.watch(), nullptr);
    ASSERT_EQ(ip("addr add 198.51.100.1/24 dev lo"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(ip("addr add 198.51.100.2/24 dev lo"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // the time before the change: the change itself, and the watch's sight
    // of it, can only come later (taken after the ip run, a loaded
    // machine's delay in ending that run counted against the watch)
    double third = WatchedLoop::now();
    ASSERT_EQ(ip("addr add 198.51.100.3/24 dev lo"), 0);
    double call = loop.wait_call(1, 30);
    ASSERT_GT(call, 0) << "no call";
    EXPECT_GE(call - third, 4.9);
    EXPECT_LT(call - third, 20);
    EXPECT_EQ(loop.wait_call(2, 1.5), -1) << "one call for the burst";

    // A veth pair added (two links) gives one call as well.
    double added = WatchedLoop::now();
    ASSERT_EQ(ip("link add tqw0 type veth peer name tqw1"), 0);
    double second = loop.wait_call(2, 30);
    ASSERT_GT(second, 0);
    EXPECT_GE(second - added, 4.9);
    EXPECT_EQ(loop.wait_call(3, 1.5), -1);
    EXPECT_TRUE(loop.all_on_loop_thread());
    ASSERT_EQ(ip("link del tqw0"), 0);
    loop.end();
    EXPECT_EQ(loop.join(), 0) << "every handle of the watch was closed";
}

TEST(KcNetworkStatusWatch, EndedFromAnotherThreadWhileALoopRuns)
{
    int before = settled_thread_count();
    {
        WatchedLoop loop;
        ASSERT_NE(loop.watch(), nullptr);
        EXPECT_EQ(thread_count(), before + 2) << "the loop's thread and the watcher's";
        // A change is pending on the timer when the watch ends.
        ASSERT_EQ(ip("addr add 198.51.100.9/24 dev lo"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::thread ender([&] { loop.end(); });
        ender.join();
        EXPECT_EQ(loop.join(), 0) << "the loop ran out of handles and closed";
        EXPECT_EQ(loop.calls(), 0u) << "no call after the end";
    }
    // A joined thread can still be listed for a moment while the system
    // (or an emulator running the test) tears it down.
    EXPECT_TRUE(wait_for([&] { return thread_count() == before; })) << thread_count() << " threads";
    KC__networkstatus_end_watch(nullptr);
}

TEST(KcNetworkStatusWatch, EndingWaitsForACallRunningOnTheLoop)
{
    WatchedLoop loop;
    ASSERT_NE(loop.watch(), nullptr);
    loop.call_takes = 800;
    ASSERT_EQ(ip("addr add 198.51.100.20/24 dev lo"), 0);
    for (int i = 0; i < 300 && !loop.call_begun; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(loop.call_begun);
    loop.end();
    EXPECT_TRUE(loop.call_ended) << "end returned while the call still ran";
    EXPECT_EQ(loop.join(), 0);
}

TEST(KcNetworkStatusWatch, EndedBeforeTheLoopRunsIsClosedWhenItDoes)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    int called = 0;
    KC__NetworkStatusWatch *w = KC__networkstatus_begin_watch(
        nullptr, &loop, [](void *user) { ++*static_cast<int *>(user); }, &called);
    ASSERT_NE(w, nullptr);
    KC__networkstatus_end_watch(w);
    // The owner runs its loop until the handles are closed.
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    EXPECT_EQ(called, 0);
}

namespace {

// The drops the kernel counted on the netlink socket of that inode
// (/proc/net/netlink), -1 when it is not listed.
long netlink_drops(unsigned long inode)
{
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sk, eth, pid, groups, rmem, wmem, dump, locks;
        long drops = 0;
        unsigned long ino = 0;
        if (fields >> sk >> eth >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops >> ino &&
            ino == inode)
            return drops;
    }
    return -1;
}

} // namespace

// Change messages the socket had no room for are lost; the watch cannot
// know what they said, so it reports a change. Made here with the kernel:
// the watch's socket gets the smallest receive buffer and also the route
// group, whose messages wake nothing, and bursts of routes overflow it
// until the kernel has counted a drop. Only route messages came: the call
// is the lost messages' alone.
TEST(KcNetworkStatusWatch, LostChangeMessagesGiveACall)
{
    ASSERT_EQ(ip("link add tqw0 type veth peer name tqw1"), 0);
    ASSERT_EQ(ip("link set tqw0 up"), 0);
    WatchedLoop loop;
    ASSERT_NE(loop.watch(), nullptr);
    int sock = -1;
    for (int fd = 0; fd < 1024 && sock < 0; fd++) {
        int domain = 0, protocol = 0;
        socklen_t len = sizeof domain;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK &&
            getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &(len = sizeof protocol)) == 0 &&
            protocol == NETLINK_ROUTE)
            sock = fd;
    }
    ASSERT_GE(sock, 0) << "the watch's netlink socket";
    struct stat st {};
    ASSERT_EQ(fstat(sock, &st), 0);
    int smallest = 1;
    ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
    int group = RTNLGRP_IPV4_ROUTE;
    ASSERT_EQ(setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group), 0);

    // Four writers at once: one alone, on two busy processors, gave the
    // watch's thread the processor after each message and never filled it.
    constexpr int k_writers = 4;
    for (int round = 0; round < 20 && netlink_drops(st.st_ino) == 0; round++) {
        int status[k_writers];
        std::vector<std::thread> writers;
        for (int w = 0; w < k_writers; w++)
            writers.emplace_back([&status, w, round] {
                std::ostringstream routes;
                for (int i = 0; i < 500; i++)
                    routes << "route " << (round % 2 ? "del" : "add") << " 198.18." << 2 * w + i / 250 << "."
                           << i % 250 << "/32 dev tqw0\n";
                status[w] = ip_batch(routes.str());
            });
        for (std::thread &t : writers)
            t.join();
        for (int w = 0; w < k_writers; w++)
            ASSERT_EQ(status[w], 0) << "round " << round << ", writer " << w;
    }
    ASSERT_GT(netlink_drops(st.st_ino), 0) << "no route message was dropped";
    EXPECT_GT(loop.wait_call(1, 30), 0) << "messages were lost and no call came";
    loop.end();
    EXPECT_EQ(loop.join(), 0);
    ASSERT_EQ(ip("link del tqw0"), 0);
}
