/*
 * The provisioning line service as a factory PC sees it: a pseudo-terminal
 * linked at the box root's /dev/ttyGS0, request lines in, 128-byte replies
 * out, and the two files it stores.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "box_root.h"
#include "sn_nb.h"
#include "thread_state.h"
#include "util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string record(const std::string &text) { return text + std::string(128 - text.size(), '\0'); }

const std::string k_mac = "-00:00:00:00:00:00";
/* The service's last log line before it waits for a line. */
const std::string k_read_start = "SN_NB code start read\n";

int service_threads()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(in, comm) && comm == "sys_sn_nb_code_")
            n++;
    }
    closedir(d);
    return n;
}

class Provisioning : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_.write(TQ58_LOG_CONF, "[formats]\nplain = \"%m\"\n[rules]\nmy_cat.DEBUG \"" +
                                      box_.path("/tmp/player.log") + "\"; plain\n");
        ASSERT_EQ(log_init(nullptr), 0);
        box_.mkdir("/dev");
        open_pc();
        ASSERT_EQ(sys_sn_nb_code_thread_start(), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(sys_sn_nb_code_thread_stop(), 0);
        if (pc_ >= 0)
            close(pc_);
        log_fini();
    }

    /* The PC's end of a new pseudo-terminal, the box's end at /dev/ttyGS0.
     * The PC's own echo is turned off so that it reads only replies. */
    void open_pc()
    {
        pc_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(pc_, 0);
        ASSERT_EQ(grantpt(pc_), 0);
        ASSERT_EQ(unlockpt(pc_), 0);
        termios t;
        ASSERT_EQ(tcgetattr(pc_, &t), 0);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ASSERT_EQ(tcsetattr(pc_, TCSANOW, &t), 0);
        std::string link = box_.path(SN_NB_TTY);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(ptsname(pc_), link);
    }

    /* Everything the box sends within `wait` (stops early at 128 bytes
     * once `want` bytes have come). */
    std::string receive(size_t want = 128, std::chrono::milliseconds wait = 3000ms)
    {
        std::string got;
        auto end = Clock::now() + wait;
        while (got.size() < want && Clock::now() < end) {
            pollfd p = {pc_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[512];
            ssize_t n = read(pc_, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string request(const std::string &line)
    {
        EXPECT_EQ(write(pc_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return receive();
    }
    std::string log() const { return box_.read("/tmp/player.log"); }

    BoxRoot box_;
    int pc_ = -1;
};

TEST_F(Provisioning, GetWithoutSerialNumber)
{
    EXPECT_EQ(request("GET\n"), record("TQ58-" + k_mac));
    EXPECT_NE(log().find("open file failed, /usr/data/zuvo/sn.txt"), std::string::npos);
    EXPECT_EQ(service_threads(), 1);
}

TEST_F(Provisioning, SetRequestsStoreSerialNumberAndCode)
{
    struct Case {
        const char *line;
        const char *sn, *nb;
    } cases[] = {
        {"FACT-SN0001-NB7788-AA:BB:CC:DD:EE:FF\n", "SN0001", "NB7788"},
        {"FACT-SN0002-NB9900\n", "SN0002", "NB9900"},
        {"X-2 5 Q-code with spaces-\n", "2 5 Q", "code with spaces"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(request(c.line), record("TQ58-success")) << c.line;
        EXPECT_EQ(box_.read(SN_FILE), c.sn) << c.line;
        EXPECT_EQ(box_.read(NB_FILE), c.nb) << c.line;
        EXPECT_EQ(request("GET\n"), record(std::string("TQ58-") + c.sn + k_mac)) << c.line;
    }
    for (const auto &e : std::filesystem::directory_iterator(box_.path("/usr/data/zuvo")))
        EXPECT_NE(e.path().extension(), ".tmp") << "no temporary file left: " << e.path();

    char buf[5];
    EXPECT_EQ(read_sn(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "2 5 ");
    char nb[64];
    EXPECT_EQ(read_nb(nb, sizeof nb), 16);
    EXPECT_STREQ(nb, "code with spaces");
}

TEST_F(Provisioning, MalformedLinesFailAndChangeNothing)
{
    ASSERT_EQ(request("P-KEEP-THIS\n"), record("TQ58-success"));
    const std::string too_long(SN_NB_MAX_LEN + 1, 'S');
    const char *bad[] = {
        "NODASH\n",
        "P-ONLYONE\n",
        "-\n",
        "P--NB\n",          /* no serial number */
        "P-SN-\n",          /* no code */
        "P-S\tN-NB\n",      /* not printable */
        "P-SN-N\x1b\x42\n", /* escape, then "B" */
        "get\n",
        "GET \n",
    };
    for (const char *line : bad)
        EXPECT_EQ(request(line), record("TQ58-fail")) << line;
    EXPECT_EQ(request("P-" + too_long + "-NB\n"), record("TQ58-fail"));
    EXPECT_EQ(box_.read(SN_FILE), "KEEP");
    EXPECT_EQ(box_.read(NB_FILE), "THIS");

    /* The longest serial number that a reply can carry. */
    const std::string longest(SN_NB_MAX_LEN, 'L');
    EXPECT_EQ(request("P-" + longest + "-NB\n"), record("TQ58-success"));
    std::string reply = request("GET\n");
    EXPECT_EQ(reply, record("TQ58-" + longest + k_mac));
    EXPECT_EQ(reply.back(), '\0');
}

/* A pair the box cannot store is answered "fail", and the box keeps the pair
 * it held: a read-only folder, a serial number that cannot be staged, and a
 * board number that cannot be put in place after the serial number was. */
TEST_F(Provisioning, StorageFailuresFailAndKeepThePair)
{
    ASSERT_EQ(request("P-KEEP-THIS\n"), record("TQ58-success"));
    const std::string dir = box_.path("/usr/data/zuvo");
    auto no_temporaries = [&] {
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".tmp")
                return false;
        return true;
    };

    /* The folder read-only (root's rights do not help there). */
    ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(request("P-NEW1-NB1\n"), record("TQ58-fail"));
    ASSERT_EQ(umount(dir.c_str()), 0) << strerror(errno);
    EXPECT_EQ(box_.read(SN_FILE), "KEEP");
    EXPECT_EQ(box_.read(NB_FILE), "THIS");

    /* The serial number's temporary cannot be written. */
    std::filesystem::create_directories(box_.path(SN_FILE) + ".tmp/in-the-way");
    EXPECT_EQ(request("P-NEW2-NB2\n"), record("TQ58-fail"));
    std::filesystem::remove_all(box_.path(SN_FILE) + ".tmp");
    EXPECT_EQ(box_.read(SN_FILE), "KEEP");
    EXPECT_EQ(box_.read(NB_FILE), "THIS");
    EXPECT_TRUE(no_temporaries());

    /* The board number cannot replace what stands at its name: the serial
     * number already put in place goes back to what it was. */
    std::filesystem::remove(box_.path(NB_FILE));
    std::filesystem::create_directories(box_.path(NB_FILE) + "/in-the-way");
    EXPECT_EQ(request("P-NEW3-NB3\n"), record("TQ58-fail"));
    EXPECT_EQ(box_.read(SN_FILE), "KEEP");
    EXPECT_EQ(request("GET\n"), record("TQ58-KEEP" + k_mac));
    EXPECT_TRUE(no_temporaries());
    EXPECT_NE(log().find("write sn nb failed"), std::string::npos);
}

TEST_F(Provisioning, OverlongLineGetsOneFailure)
{
    std::string line = "P-SN-NB-" + std::string(200, 'x') + "\n";
    EXPECT_EQ(request(line), record("TQ58-fail"));
    EXPECT_EQ(receive(1, 300ms), "") << "the rest of the line is not a second request";
    EXPECT_FALSE(box_.exists(SN_FILE));
    EXPECT_EQ(request("GET\n"), record("TQ58-" + k_mac));
}

TEST_F(Provisioning, ServiceComesBackOnANewPort)
{
    ASSERT_EQ(request("GET\n"), record("TQ58-" + k_mac)) << "the service has its port";
    close(pc_);
    pc_ = -1;
    std::this_thread::sleep_for(300ms); /* a few passes on a port that is gone */
    open_pc();
    /* Until the service has its new port a request may go unanswered (or
     * meet what an earlier line left on the line); it answers in the end. */
    std::string reply;
    for (int i = 0; i < 30 && reply != record("TQ58-" + k_mac); i++)
        reply = request("GET\n");
    EXPECT_EQ(reply, record("TQ58-" + k_mac));
}

TEST_F(Provisioning, StopsPromptlyWhileWaitingForALine)
{
    /* A stop wakes the wait for a line at once: the shortest of three
     * stops (a loaded machine makes each later, not all three) is well
     * within the 500 ms a stop may take. */
    auto shortest = Clock::duration::max();
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            ASSERT_EQ(sys_sn_nb_code_thread_start(), 0);
        }
        ASSERT_EQ(request("GET\n"), record("TQ58-" + k_mac)) << "waiting for the next line";
        /* Stopped once the thread sleeps in its wait for the next line: it
         * logs the read's start last before that wait (the pause between
         * passes is a wait of its own). */
        const int service = thread_named("sys_sn_nb_code_thread");
        ASSERT_NE(service, 0);
        ASSERT_TRUE(wait_for([&] {
            const std::string l = log();
            return l.size() >= k_read_start.size() &&
                   l.compare(l.size() - k_read_start.size(), k_read_start.size(), k_read_start) == 0 &&
                   thread_asleep(service);
        }, k_event_bound, 1ms)) << "the service never waits for a line";
        auto t = Clock::now();
        EXPECT_EQ(sys_sn_nb_code_thread_stop(), 0);
        shortest = std::min(shortest, Clock::now() - t);
    }
    EXPECT_LT(shortest, 500ms) << "the stop waited for the line";
    // joined; the task list may still show it while it is torn down
    EXPECT_TRUE(wait_for([] { return service_threads() == 0; }));
    EXPECT_EQ(sys_sn_nb_code_thread_stop(), 0) << "stopping a stopped service";
    EXPECT_NE(log().find("sys_sn_nb_code_thread exit"), std::string::npos);

    EXPECT_EQ(sys_sn_nb_code_thread_start(), 0);
    EXPECT_EQ(sys_sn_nb_code_thread_start(), 0) << "a running service is left alone";
    EXPECT_EQ(request("GET\n"), record("TQ58-" + k_mac));
    EXPECT_EQ(service_threads(), 1);
}

TEST(ProvisioningFiles, ReadersWithoutFiles)
{
    BoxRoot box;
    char buf[8] = "garbage";
    EXPECT_EQ(read_sn(buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(read_nb(buf, sizeof buf), -1);
    EXPECT_EQ(read_sn(nullptr, 8), -1);
    EXPECT_EQ(read_sn(buf, 0), -1);
}

} // namespace
