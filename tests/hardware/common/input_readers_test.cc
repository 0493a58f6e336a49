/*
 * The key and IR readers over input FIFOs of a box root, forwarding to the
 * panel daemon's inbox "/ui", which this test holds open itself. Runs in its
 * own IPC namespace: the queue is private.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "box_root.h"
#include "descriptors_used_up.h"
#include "input_event.h"
#include "ir_handler.h"
#include "key_handler.h"
#include "mq_transport.h"
#include "run_command.h"

namespace {

using Msg = std::pair<int, std::string>;

int tool(const std::string &args)
{
    std::string cmd = binary_path("tests/tools/input_tool") + " " + args + " >/dev/null";
    return run_shell(cmd);
}

std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (in && std::getline(in, name))
            names.push_back(name);
    }
    closedir(d);
    return names;
}

class InputReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        mq_unlink("/ui");
        struct mq_attr attr = {};
        attr.mq_maxmsg = MQ_MAX_MSG;
        attr.mq_msgsize = MQ_MSG_SIZE;
        ui_ = mq_open("/ui", O_CREAT | O_RDONLY, 0600, &attr);
        ASSERT_NE(ui_, (mqd_t)-1);
        ASSERT_EQ(tool("add tq58_key"), 0);
        ASSERT_EQ(tool("add " IR_INPUT_NAME), 0);
    }
    void TearDown() override
    {
        stop_key_server();
        stop_ir_server();
        mq_close(ui_);
        mq_unlink("/ui");
    }

    /* The next message, or kind -1 after two seconds without one. */
    Msg next()
    {
        char buf[MQ_MSG_SIZE + 1];
        unsigned prio = 0;
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        ssize_t n = mq_timedreceive(ui_, buf, MQ_MSG_SIZE, &prio, &until);
        if (n < 0)
            return {-1, ""};
        return {static_cast<int>(prio), std::string(buf, static_cast<size_t>(n))};
    }

    /* Everything up to and including the message that `sentinel` (a tool
     * call) produces, which is `last`. */
    std::vector<Msg> until_sentinel(const std::string &sentinel, const Msg &last)
    {
        EXPECT_EQ(tool(sentinel), 0);
        std::vector<Msg> got;
        for (Msg m = next(); m.first != -1; m = next()) {
            got.push_back(m);
            if (m == last)
                break;
        }
        return got;
    }

    BoxRoot root_;
    mqd_t ui_ = (mqd_t)-1;
};

TEST_F(InputReaders, ForwardOnePressPerKeyAndEveryScanCode)
{
    ASSERT_EQ(start_key_server("tq58_key"), 0);
    ASSERT_EQ(start_ir_server(), 0);
    const Msg key_end{MQ_FLAG_KEY, "code=999,value=1"};
    const Msg ir_end{MQ_FLAG_IR, "code=4,value=5a5a"};
    struct Case {
        const char *what;
        std::vector<std::string> calls;
        std::vector<Msg> expected;
    } cases[] = {
        {"click", {"key --any tq58_key 115"}, {{41, "code=115,value=1"}}},
        {"press, repeats, release",
         {"key --any tq58_key 116 press", "key --any tq58_key 116 repeat", "key --any tq58_key 116 repeat",
          "key --any tq58_key 116 release"},
         {{41, "code=116,value=1"}}},
        {"release alone", {"key --any tq58_key 28 release"}, {}},
        {"other types on the key device", {"raw tq58_key 4 4 1 2 0 1 0 0 0"}, {}},
        {"scan code", {"ir --any gpio_ir_recv 40bf"}, {{42, "code=4,value=40bf"}}},
        {"leading zeros dropped, full width kept",
         {"ir --any gpio_ir_recv 000f", "ir --any gpio_ir_recv ffffffff"},
         {{42, "code=4,value=f"}, {42, "code=4,value=ffffffff"}}},
        {"EV_KEY and EV_SYN of a press", {"raw gpio_ir_recv 1 28 1 0 0 0 1 28 0"}, {}},
        {"any EV_MSC code", {"raw gpio_ir_recv 4 5 0x1234"}, {{42, "code=5,value=1234"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool ir = c.calls[0].find(IR_INPUT_NAME) != std::string::npos;
        for (const auto &call : c.calls)
            ASSERT_EQ(tool(call), 0);
        auto want = c.expected;
        want.push_back(ir ? ir_end : key_end);
        EXPECT_EQ(until_sentinel(ir ? "ir --any gpio_ir_recv 5a5a" : "key --any tq58_key 999 press",
                                 ir ? ir_end : key_end),
                  want);
    }
    /* Both readers have forwarded by now, so they have named themselves. */
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "loop_key"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "loop_ir"), names.end());
}

TEST_F(InputReaders, RecordSplitAcrossWritesIsReadWhole)
{
    ASSERT_EQ(start_key_server("tq58_key"), 0);
    /* The first input device made by the tool is event0. */
    int fd = open(root_.path("/dev/input/event0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t rec[INPUT_EVENT_SIZE] = {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0x34, 0x01, 1, 0, 0, 0};
    ASSERT_EQ(write(fd, rec, 10), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(fd, rec + 10, 6), 6);
    close(fd);
    EXPECT_EQ(next(), Msg(MQ_FLAG_KEY, "code=308,value=1"));
}

/* Each reader with the process held below the two descriptors it waits
 * on: a record begun before (read in part) makes it wait again, and that
 * wait fails while the limit holds; once descriptors are back the record's
 * end is read and the press or code forwarded. */
TEST_F(InputReaders, EachReaderReadsAgainOnceDescriptorsAreBack)
{
    ASSERT_EQ(start_key_server("tq58_key"), 0);
    ASSERT_EQ(start_ir_server(), 0);
    struct Case {
        const char *name;
        const char *device; /* made by the tool in this order */
        uint8_t rec[INPUT_EVENT_SIZE];
        Msg expected;
    } cases[] = {
        {"key reader", "/dev/input/event0", {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0x34, 0x01, 1, 0, 0, 0},
         {MQ_FLAG_KEY, "code=308,value=1"}},
        {"IR reader", "/dev/input/event1", {1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 4, 0, 0xbf, 0x40, 0, 0},
         {MQ_FLAG_IR, "code=4,value=40bf"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open(root_.path(c.device).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int failures = input_readers_passing_failures();
        bool failed = false;
        {
            descriptors::LimitHeld held(1);
            if (write(fd, c.rec, 8) == 8)
                failed = wait_for([&] { return input_readers_passing_failures() > failures; });
        }
        ASSERT_TRUE(failed) << "the reader never met a failed wait";
        ASSERT_EQ(write(fd, c.rec + 8, 8), 8);
        close(fd);
        EXPECT_EQ(next(), c.expected);
    }
}

TEST_F(InputReaders, StartFailuresAndRestart)
{
    EXPECT_EQ(start_key_server("no_such_device"), -1);
    EXPECT_EQ(stop_key_server(), -1);

    /* The name may sit anywhere in the device's name. */
    ASSERT_EQ(tool("add front-tq58_key-v2"), 0);
    EXPECT_EQ(start_key_server("tq58_key-v"), 0);
    EXPECT_EQ(start_key_server("tq58_key"), -1) << "a second reader while one runs";
    EXPECT_EQ(stop_key_server(), 0);

    EXPECT_EQ(start_key_server("tq58_key"), 0);
    ASSERT_EQ(tool("key --any tq58_key 2"), 0);
    EXPECT_EQ(next(), Msg(MQ_FLAG_KEY, "code=2,value=1"));
    EXPECT_EQ(stop_key_server(), 0);

    /* Named but without its device node. */
    unlink(root_.path("/dev/input/event1").c_str());
    EXPECT_EQ(start_ir_server(), -1);
}

TEST(InputRecord, DecodesTheBoxLayout)
{
    const uint8_t bytes[INPUT_EVENT_SIZE] = {0x78, 0x56, 0x34, 0x12, 0x40, 0x42, 0x0f, 0x00,
                                             0x04, 0x00, 0x04, 0x00, 0xfe, 0xff, 0xff, 0xff};
    input_event32_t ev = decode_input_event(bytes);
    EXPECT_EQ(ev.sec, 0x12345678u);
    EXPECT_EQ(ev.usec, 1000000u);
    EXPECT_EQ(ev.type, EV_TYPE_MSC);
    EXPECT_EQ(ev.code, 4);
    EXPECT_EQ(ev.value, -2);
}

} // namespace
