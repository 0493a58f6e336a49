/*
 * The board's character devices on the simulated board (TQ58_BOARD=sim):
 * the request trace, PHY registers with the failing read and its retry,
 * GPIO, the USB role and Type-C controller, the LED chain with its PWM
 * latch files, and the colour rescale.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board_io.h"
#include "box_root.h"
#include "gpio_handler.h"
#include "mdio_handler.h"
#include "pwm_rgb_handler.h"
#include "usb_handler.h"

namespace {

// A trailing line break adds no empty entry and empty text gives an empty vector, so the size of
// the result can stand for the number of requests logged.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The log grows with each request: one line holds the request number in hex, a space, then the
// bytes sent with it in hex. Tests therefore check both the count and the position of a line.
std::vector<std::string> trace(const BoxRoot &root, const std::string &dev)
{
    return lines_of(root.read("/var/board/" + dev + ".log"));
}

/* A 32-bit word as the box lays it out, in hex. */
std::string le32(uint32_t v)
{
    // Eight hex digits and the terminator. The low byte comes first, so 0x1200 gives "00120000".
    char out[9];
    snprintf(out, sizeof out, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
             v >> 24);
    return out;
}

// The records go to the driver as raw bytes, so padding or a wider field would shift what it
// reads. Twelve bytes are the 24 hex digits that follow the request number in the MDIO and LED
// traces below.
TEST(BoardIo, SizesOfTheDriversRecords)
{
    EXPECT_EQ(sizeof(mdio_reg_t), 12u);
    EXPECT_EQ(sizeof(rgb_led_t), 12u);
}

class Mdio : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device node has to be there before mdio_init, which fails without it.
        root_.write("/dev/mdio_ioctl", "");
        // One file per register, under the PHY's address and the register's number. The value may
        // be written in hex with 0x or in decimal: "34" reads back as 34, not 0x34.
        root_.write("/var/board/mdio/1/1", "0x796d\n");
        root_.write("/var/board/mdio/1/2", "34\n");
        ASSERT_EQ(mdio_init(), 0);
    }
    void TearDown() override { mdio_deinit(); }
    BoxRoot root_;
};

TEST_F(Mdio, ReadsAndWritesTheSimulatedPhy)
{
    EXPECT_EQ(read_mdio_reg(1, 1), 0x796d);
    EXPECT_EQ(read_mdio_reg(1, 2), 34);
    EXPECT_EQ(read_mdio_reg(3, 1), 0xffff) << "no PHY at the address";
    EXPECT_EQ(write_mdio_reg(1, 0, 0x1200), 0);
    EXPECT_EQ(read_mdio_reg(1, 0), 0x1200);
    auto t = trace(root_, "mdio_ioctl");
    // Three reads, the write and the read back, in that order, so t[3] is the write. The read of
    // the absent PHY counts too, since it is also sent.
    ASSERT_EQ(t.size(), 5u);
    // A read goes out with its value word at zero; the trace shows the request, not the answer.
    EXPECT_EQ(t[0], "4004ef01 " + le32(1) + le32(1) + le32(0));
    EXPECT_EQ(t[3], "8004ef02 " + le32(1) + le32(0) + le32(0x1200));
    EXPECT_EQ(root_.command_log(), "") << "no recovery when reads succeed";
}

// The .fail file holds how many of the coming requests fail. With 1 the first read fails, eth1 is
// cycled and the retry returns 0x796d; with 2 the retry fails as well and the result is -1, with
// no second cycle.
TEST_F(Mdio, FailedReadCyclesEth1AndRetriesOnce)
{
    const std::string cycle = "ifconfig eth1 0.0.0.0\nifconfig eth1 down\nifconfig eth1 up\n";
    struct Case {
        int failures;
        int result;
    } cases[] = {{1, 0x796d}, {2, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        // Both logs are emptied for each case, so that the exact comparisons below see only this
        // case's commands and requests.
        root_.write("/var/log/commands.log", "");
        root_.write("/var/board/mdio_ioctl.log", "");
        root_.write("/var/board/mdio_ioctl.fail", std::to_string(c.failures));
        EXPECT_EQ(read_mdio_reg(1, 1), c.result);
        EXPECT_EQ(root_.command_log(), cycle);
        EXPECT_EQ(trace(root_, "mdio_ioctl").size(), 2u) << "one read and one retry";
        /* The lock is free again and the reopened device answers. */
        EXPECT_EQ(read_mdio_reg(1, 2), 34);
        // Still a single cycle: the read just made succeeded at once and ran no commands.
        EXPECT_EQ(root_.command_log(), cycle);
    }
}

TEST_F(Mdio, FailuresOfOpenAndWrite)
{
    root_.write("/var/board/mdio_ioctl.fail", "1");
    EXPECT_EQ(write_mdio_reg(1, 0, 1), -1);
    EXPECT_EQ(root_.command_log(), "") << "a failed write does not cycle the link";
    // With the node gone a fresh mdio_init has nothing to open, although the one in SetUp
    // succeeded.
    unlink(root_.path("/dev/mdio_ioctl").c_str());
    EXPECT_EQ(mdio_init(), -1);
}

TEST(Gpio, RequestsAndRefusedArguments)
{
    BoxRoot root;
    root.write("/dev/gpio", "");
    ASSERT_GE(gpio_open(), 0);

    // Filled with 9 so that the 1 and 2 expected further down can only come from the driver's
    // answer.
    uint8_t out[4] = {9, 9, 9, 9};
    uint8_t *outs[1] = {out};
    // -22 is -EINVAL. A count of zero or less is turned away before any request is made, as the
    // empty trace below confirms.
    EXPECT_EQ(gpio_get_func(3, out, 0), -22);
    EXPECT_EQ(gpio_get_func2(3, outs, 0, 1), -22);
    EXPECT_EQ(gpio_get_func2(3, outs, 1, 0), -22);
    EXPECT_EQ(gpio_set_func(3, nullptr, -1), -22);
    EXPECT_TRUE(trace(root, "gpio").empty()) << "refused calls send nothing";

    const int funcs[] = {1, 2};
    EXPECT_EQ(gpio_set_func(3, funcs, 2), 0);
    EXPECT_EQ(gpio_get_func(3, out, 2), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    // Any level other than zero counts as high: 7 is set and 1 is read back.
    EXPECT_EQ(gpio_set_value(5, 7), 0);
    EXPECT_EQ(gpio_get_value(5), 1);
    EXPECT_EQ(gpio_set_value(5, 0), 0);
    EXPECT_EQ(gpio_get_value(5), 0);
    auto t = trace(root, "gpio");
    ASSERT_EQ(t.size(), 6u);
    // The words are the pin, the number of functions, then the functions themselves.
    EXPECT_EQ(t[0], "20004778 " + le32(3) + le32(2) + le32(1) + le32(2));
    // The level is not in the payload: high and low have request numbers of their own, 2000477e
    // here and 2000477d for t[4], and only the pin is sent.
    EXPECT_EQ(t[2], "2000477e " + le32(5));
    EXPECT_EQ(t[4], "2000477d " + le32(5));

    root.write("/var/board/gpio.fail", "1");
    EXPECT_LT(gpio_get_value(5), 0);
    EXPECT_EQ(gpio_close(), 0);
    // The first close gave up the descriptor, so a second one reports failure.
    EXPECT_EQ(gpio_close(), -1);
}

class Usb : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("/dev/usbcc_ioctl", "");
        root_.write(USB_ROLE_SWITCH_FILE, "none");
    }
    std::string state() { return root_.read("/var/board/usbcc_ioctl.state"); }
    BoxRoot root_;
};

// The cases share one box and run in order, so the trace and the state carry over from one to the
// next. The role stays "none" until the last two cases, the only ones that write the role switch.
TEST_F(Usb, EachCallIsOneRequest)
{
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string request;
        std::string state_line;
        std::string role;
    } cases[] = {
        {"low power", set_usb_low_pwr, "2000ef01 " + le32(0), "low_power=1", "none"},
        {"cc on", [] { return set_cc_en(1); }, "8004ef07 " + le32(1), "cc_en=1", "none"},
        {"dfp", set_cc_dfp, "2000ef05 " + le32(0), "port=dfp", "none"},
        {"ufp", set_cc_ufp, "2000ef06 " + le32(0), "port=ufp", "none"},
        {"reset", set_reset, "2000ef04 " + le32(0), "resets=1", "none"},
        {"work state", [] { return set_cc_work_state(1); }, "8004ef08 " + le32(1), "work_state=1",
         "none"},
        {"device", set_usb_device, "2000ef03 " + le32(0), "role=device", "device"},
        {"host", set_usb_host, "2000ef02 " + le32(0), "role=host", "host"},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
        auto t = trace(root_, "usbcc_ioctl");
        // Exactly one more line than after the case before, which catches a call that sends
        // nothing or sends twice.
        ASSERT_EQ(t.size(), ++n);
        EXPECT_EQ(t.back(), c.request);
        // The line break is part of the search, so "cc_en=1" cannot match the start of a longer
        // value such as "cc_en=10".
        EXPECT_NE(state().find(c.state_line + "\n"), std::string::npos) << state();
        // The whole content is compared. "host" follows the longer "device", so bytes left over
        // from the old role would show here.
        EXPECT_EQ(root_.read(USB_ROLE_SWITCH_FILE), c.role) << "exactly the role's bytes";
    }
}

TEST_F(Usb, Failures)
{
    /* The controller refuses: reported, and the role switch still follows. */
    root_.write("/var/board/usbcc_ioctl.fail", "1");
    EXPECT_EQ(set_usb_device(), -1);
    EXPECT_EQ(root_.read(USB_ROLE_SWITCH_FILE), "device");

    // Now the other half fails: the controller still gets its request, but the missing role file
    // makes the call return -1.
    unlink(root_.path(USB_ROLE_SWITCH_FILE).c_str());
    EXPECT_EQ(set_usb_host(), -1);
    EXPECT_EQ(trace(root_, "usbcc_ioctl").back(), "2000ef02 " + le32(0));

    // Starts from the opposite role, so that a write made by set_usb_host would be seen.
    root_.write(USB_ROLE_SWITCH_FILE, "device");
    unlink(root_.path("/dev/usbcc_ioctl").c_str());
    EXPECT_EQ(set_usb_host(), -1);
    EXPECT_EQ(set_reset(), -1);
    EXPECT_EQ(root_.read(USB_ROLE_SWITCH_FILE), "device") << "no device, no role change";
}

class LedChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("/dev/ws2812_pwm", "");
        root_.mkdir(PWM_SYSFS_DIR);
        root_.write(std::string(PWM_SYSFS_DIR) + "/free", "");
        /* config and enable are one FIFO, so that the order of the latch's
         * writes can be read back. */
        ASSERT_EQ(mkfifo(pwm("config").c_str(), 0600), 0);
        ASSERT_EQ(symlink(pwm("config").c_str(), pwm("enable").c_str()), 0);
        // The reading end is opened first and without blocking: a FIFO opened for reading alone
        // would otherwise wait for a writer, and latch_writes would hang once the FIFO is empty.
        latch_ = open(pwm("config").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(latch_, 0);
        // Comes last because it needs the device node, the PWM directory and the free file made
        // above.
        ASSERT_EQ(open_rgb_fd(), 0);
    }
    void TearDown() override
    {
        close_rgb_fd();
        close(latch_);
    }
    std::string pwm(const char *name) { return root_.path(std::string(PWM_SYSFS_DIR) + "/" + name); }
    /* Everything written to config and enable so far. */
    std::string latch_writes()
    {
        // Reading drains the FIFO, so each call returns only what was written since the one
        // before. The loop ends on 0 (no writer) or -1 (nothing to read yet).
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(latch_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Pads with NUL bytes to the 20 bytes of one write: "1 2 2" is followed by 15 of them. The
    // text must not be longer than 20, or the subtraction wraps round.
    static std::string rec20(const std::string &text) { return text + std::string(20 - text.size(), '\0'); }

    BoxRoot root_;
    int latch_ = -1;
};

TEST_F(LedChain, ColourLoadsSixLedsThenLatchesOnce)
{
    // Only the low byte of each colour is kept: 0x10a becomes 0a, 20 is 14, and -226 + 256 = 30 is
    // 1e.
    EXPECT_EQ(set_rgb_color(0x10a, 20, -226), 0);
    auto t = trace(root_, "ws2812_pwm");
    ASSERT_EQ(t.size(), 6u);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(t[i], "8004ef03 " + le32(i) + le32(1) + "0a141e00");
    EXPECT_EQ(root_.read("/var/board/ws2812_pwm.leds"),
              "0 1 0a141e\n1 1 0a141e\n2 1 0a141e\n3 1 0a141e\n4 1 0a141e\n5 1 0a141e\n");
    // Three writes in all for six LEDs, so the latch comes once for the whole chain and not once
    // per LED.
    EXPECT_EQ(latch_writes(), rec20("1 2 2") + rec20("1") + rec20("0"));

    EXPECT_EQ(clear_rgb_leds(), 0);
    EXPECT_EQ(trace(root_, "ws2812_pwm").back(), "8004ef03 " + le32(5) + le32(1) + "00000000");
    EXPECT_EQ(latch_writes(), rec20("1 2 2") + rec20("1") + rec20("0"));
}

TEST_F(LedChain, ChannelFilesAndSingleLeds)
{
    for (int ch = 0; ch < 16; ch++)
        pwm_free(ch);
    pwm_request(7);
    // Sixteen channels were freed, yet the file holds one record, the last: each write replaces
    // the one before.
    EXPECT_EQ(root_.read(std::string(PWM_SYSFS_DIR) + "/free"), rec20("15"));
    EXPECT_EQ(root_.read(std::string(PWM_SYSFS_DIR) + "/request"), rec20("7"));

    int fd = board_open("/dev/ws2812_pwm");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(set_rgb_led(fd, 1, 2, 3, 5, 1), 0);
    // Indexes 6 and 7 are past the chain's end: the call still returns 0 but sends nothing.
    EXPECT_EQ(set_rgb_led(fd, 1, 2, 3, 6, 1), 0);
    EXPECT_EQ(set_rgb_led(fd, 1, 2, 3, 7, 1), 0);
    board_close(fd);
    auto t = trace(root_, "ws2812_pwm");
    ASSERT_EQ(t.size(), 1u) << "only indexes 0..5 reach the driver";
    EXPECT_EQ(t[0], "8004ef03 " + le32(5) + le32(1) + "01020300");
    EXPECT_EQ(latch_writes(), "") << "a single LED is not latched";
}

// Adds one missing piece at a time, so each failure has its own cause, until the open succeeds.
TEST(LedChainOpen, MissingDeviceOrPwmFiles)
{
    BoxRoot root;
    EXPECT_EQ(open_rgb_fd(), -1);
    root.write("/dev/ws2812_pwm", "");
    EXPECT_EQ(open_rgb_fd(), -1) << "no PWM controller";
    root.mkdir(PWM_SYSFS_DIR);
    EXPECT_EQ(open_rgb_fd(), -1) << "the free file's mode cannot be set";
    root.led_chain();
    const std::string free_file = root.path(std::string(PWM_SYSFS_DIR) + "/free");
    // Opened up to everyone first, so that the 0600 found afterwards must have been set by
    // open_rgb_fd.
    ASSERT_EQ(chmod(free_file.c_str(), 0666), 0);
    EXPECT_EQ(open_rgb_fd(), 0);
    struct stat st;
    ASSERT_EQ(stat(free_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the daemon may write the free file";
    close_rgb_fd();
}

// Channels keep their proportions and fractions are dropped: 130 at level 10 of 255 is 5.09,
// giving 5, and 15 gives 0.58, so 0. The largest may land one below the level (255 at 120 gives
// 119). Dim colours are raised as well, and black stays black at any level.
TEST(ScaleRgb, LargestChannelBecomesTheLevel)
{
    struct Case {
        uint8_t in[3];
        int level;
        uint8_t out[3];
    } cases[] = {
        {{0, 255, 255}, 120, {0, 119, 119}},
        {{255, 130, 15}, 10, {9, 5, 0}},
        {{0, 200, 200}, 190, {0, 190, 190}},
        {{10, 5, 0}, 20, {20, 10, 0}},
        {{0, 0, 0}, 200, {0, 0, 0}},
        {{0, 0, 0}, 0, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // The call changes the channels in place, so it works on copies and the case's input stays
        // intact for the failure message.
        uint8_t r = c.in[0], g = c.in[1], b = c.in[2];
        scale_rgb_to_level(&r, &g, &b, c.level);
        EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{c.out[0], c.out[1], c.out[2]}))
            << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]) << " @ " << c.level;
    }
    /* Levels below 5 act as 5. */
    for (int level = -3; level <= 4; level++) {
        uint8_t r = 255, g = 130, b = 15, r5 = 255, g5 = 130, b5 = 15;
        scale_rgb_to_level(&r, &g, &b, level);
        scale_rgb_to_level(&r5, &g5, &b5, 5);
        EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{r5, g5, b5})) << level;
    }
}

} // namespace
