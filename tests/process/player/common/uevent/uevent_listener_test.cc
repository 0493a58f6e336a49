/*
 * The hot-plug listener with real kernel-style messages: the test, in its
 * own network namespace, sends NUL-separated uevents to the netlink group
 * from a second socket. Listener order and removal, message size limits,
 * and the four USB listeners with the stand-in storage tools, the real "/ui"
 * queue and the recording stand-ins of the control server and Bluetooth sink.
 */
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "descriptors_used_up.h"
#include "engine_test_util.h"
#include "mount_storage_dev.h"
#include "mq_transport.h"
#include "neighbour_standins.h"
#include "pcm_control.h"
#include "player_output.h"
#include "storage_test_env.h"
#include "uevent_handler.h"
#include "uevent_listener.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// The test feeds kernel-style messages to the real listener and checks what its callbacks, the UI
// queue, the recorded calls and the log show. The fixture starts the player output, the PCM device
// and the listener, then sends probes until one comes back, so a test body starts with a socket
// known to be open. Each message then goes out through send(), which follows it with a numbered
// probe and waits for that number. Messages are handled in order, so the checks after send() see
// all effects of the message. Globals carry what the callbacks saw, because those callbacks
// capture nothing.
const char k_usb_path[] = "/devices/platform/ahb2/13500000.otg_new/usb1/1-1/1-1:1.0";

std::string message(const std::vector<std::string> &lines)
{
    // The NUL is appended as a character of the string and so counts in size(). A C string literal
    // would lose it, and the lines would run together.
    std::string m;
    for (const auto &l : lines)
        m += l + '\0';
    return m;
}

std::string disk_msg(const std::string &action)
{
    // The path ends in the SCSI address, but the parser picks the event from the ACTION and
    // SUBSYSTEM lines: "add" gives event 11 and "remove" gives event 12.
    std::string path = std::string(k_usb_path) + "/host0/target0:0:0/0:0:0:0";
    return message({action + "@" + path, "ACTION=" + action, "DEVPATH=" + path,
                    "SUBSYSTEM=scsi_device", "DEVTYPE=scsi_device", "SEQNUM=1042"});
}

std::string dac_msg(const std::string &action)
{
    // The node name carries the card and device numbers that become the action: pcmC1D0p is card
    // 1, device 0, so 1 * 256 + 0 = 256. The usb1 part of the path matters too, since a PCM node
    // without the host path gives no DAC event.
    std::string path = std::string(k_usb_path) + "/sound/card1/pcmC1D0p";
    return message({action + "@" + path, "ACTION=" + action, "DEVPATH=" + path,
                    "SUBSYSTEM=sound", "MAJOR=116", "MINOR=24", "DEVNAME=snd/pcmC1D0p",
                    "SEQNUM=1101"});
}

/* A socket of its own that sends to the uevent multicast group. */
class UeventSender {
public:
    // Failures are thrown because a gtest ASSERT returns from its function and cannot be used in a
    // constructor.
    UeventSender()
    {
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (fd_ < 0)
            throw std::runtime_error("uevent socket");
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        // A netlink port id must be unique within the network namespace, and the plain process id
        // is what the kernel usually gives the first netlink socket of a process. The offset keeps
        // this socket clear of it: process 1234 binds as 0x40000000 + 1234.
        self.nl_pid = 0x40000000u + static_cast<uint32_t>(getpid());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0)
            throw std::runtime_error("uevent bind");
    }
    ~UeventSender() { close(fd_); }
    void send(const std::string &msg) const
    {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        // This is a bit mask, not a group number: bit 0 stands for multicast group 1, the one that
        // carries kernel uevents.
        to.nl_groups = 1;
        // A datagram goes out whole or not at all, so any other return value is a failure. The
        // ASSERT leaves only this method; the caller carries on.
        ASSERT_EQ(sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(msg.size()));
    }

private:
    int fd_ = -1;
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* Calls that the test's own listeners saw. */
std::mutex g_seen_lock;
// Guarded by g_seen_lock, since callbacks add to it while the test thread reads it.
std::vector<std::string> g_seen;
// -1 means that no probe has come back yet; probe numbers start at 0.
std::atomic<int> g_last_probe{-1};

void seen(const std::string &what)
{
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_seen.push_back(what);
}

std::vector<std::string> seen_calls()
{
    // The copy is made under the lock, so the caller can compare it at leisure while callbacks go
    // on adding.
    std::lock_guard<std::mutex> lock(g_seen_lock);
    return g_seen;
}

// Brings the player and the listener up for each test and takes them down again. The sandbox, the
// UI queue and the sender are members, so they exist before SetUp() and outlive TearDown(), when
// the listener has already been stopped.
class HotPlug : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(init_player_output(), 0);
        ASSERT_EQ(init_pcm_device(), 0);
        standin_calls_clear();
        {
            std::lock_guard<std::mutex> lock(g_seen_lock);
            g_seen.clear();
        }
        // The globals outlive a single test, so a number left by the test before would pass for an
        // answer from this listener.
        g_last_probe = -1;
        ASSERT_EQ(start_uevent_listener(), 0);
        // The board's virtual device carries the probes; its number rides in
        // the capacity line, which sets the action.
        ASSERT_EQ(bind_listener(EVENT_BOARD_VIRTUAL, [](int a) { g_last_probe = a; }, &probe_), 0);
        // A multicast sent before the listener's socket has joined the group reaches nobody, so
        // probe 0 is sent again on each round instead of once.
        wait_for([&] {
            send_probe(0);
            return g_last_probe >= 0;
        });
        ASSERT_GE(g_last_probe, 0) << "the listener never received";
    }
    void TearDown() override
    {
        // The callbacks are removed before the listener stops, and the devices they act on go
        // last. gtest runs this even after a failed ASSERT in SetUp(); probe_ may then still be
        // null, which unregister_listener() takes as nothing to do.
        unbind_usb_event_listeners();
        unregister_listener(&probe_);
        stop_uevent_listener();
        uninit_pcm_device();
        uninit_player_output();
    }

    // The path line selects EVENT_BOARD_VIRTUAL and the capacity line supplies the action, so
    // send_probe(3) ends in the probe callback being called with 3.
    void send_probe(int n) const
    {
        sender_.send(message({"change@/devices/virtual/zuvo", "ACTION=change",
                              UEVENT_BOARD_VIRTUAL_DEVPATH,
                              "POWER_SUPPLY_CAPACITY=" + std::to_string(n)}));
    }
    /* Waits until every message sent before has been handled: the listener
     * takes them in order, so the probe sent now comes out after them. */
    void settle()
    {
        // Counting up before use makes the first number 1, so spare probes numbered 0 from SetUp()
        // cannot satisfy the wait.
        int n = ++probe_seq_;
        send_probe(n);
        wait_for([&] { return g_last_probe == n; });
        ASSERT_EQ(g_last_probe, n) << "the listener did not catch up";
    }
    // Returns once the message has been handled, so a test can check for the absence of an effect
    // without sleeping.
    void send(const std::string &msg)
    {
        sender_.send(msg);
        settle();
    }
    // Describes card 1 as a USB DAC, the card that dac_msg() names in pcmC1D0p; card 0 is the
    // built-in one. The two files must agree on the card number.
    void usb_dac_cards()
    {
        sb_.box().write("/proc/asound/cards",
                        " 0 [tq58           ]: tq58 - tq58\n"
                        "                      tq58\n"
                        " 1 [DAC            ]: USB-Audio - Test DAC\n"
                        "                      Maker Test DAC at usb-musb-hdrc.1-1, high speed\n");
        sb_.box().write("/proc/asound/card1/stream0",
                        "Maker Test DAC at usb-musb-hdrc.1-1, high speed : USB Audio\n\n"
                        "Playback:\n  Status: Stop\n  Interface 1\n    Altset 1\n"
                        "    Format: S32_LE\n    Channels: 2\n    Rates: 44100, 48000, 96000\n");
    }

    StorageBox sb_;
    UiQueue ui_;
    UeventSender sender_;
    uevent_listener_node *probe_ = nullptr;
    // Number of the last probe sent by settle() or taken by a test; it only grows, so a late probe
    // cannot be mistaken for a newer one.
    int probe_seq_ = 0;
};

TEST_F(HotPlug, ListenersOfAnEventRunNewestFirstUntilUnregistered)
{
    uevent_listener_node *first = nullptr, *second = nullptr, *params = nullptr;
    // Two listeners on the same event show the order of calls: the one bound last runs first.
    ASSERT_EQ(bind_listener(EVENT_USB_ROLE, [](int a) { seen("first " + std::to_string(a)); }, &first), 0);
    ASSERT_EQ(bind_listener(EVENT_USB_ROLE, [](int a) { seen("second " + std::to_string(a)); }, &second), 0);
    // This kind of listener also gets param1 and param2. For the message below these are the rate
    // 2822400 and 1 for a DSD format, next to action 16.
    ASSERT_EQ(bind_listener_params(EVENT_USB_DAC_FORMAT,
                                   [](int a, int p1, int p2) {
                                       seen("format " + std::to_string(a) + " " +
                                            std::to_string(p1) + " " + std::to_string(p2));
                                   },
                                   &params),
              0);
    send(message({"ACTION=change", "USB_ROLE=host"}));
    send(message({"ACTION=change", "UAC_SRATE=2822400", "UAC_FORMAT=DSD64"}));
    EXPECT_EQ(seen_calls(), (std::vector<std::string>{"second 1", "first 1", "format 16 2822400 1"}));

    unregister_listener(&second);
    EXPECT_EQ(second, nullptr);
    // Unlinking takes the node out of the list but keeps it, so it can be linked again below.
    // Unregistering, as for the second one, also clears the handle.
    unlink_listener(first);
    send(message({"USB_ROLE=device"}));
    EXPECT_EQ(seen_calls().size(), 3u) << "neither is linked";
    link_listener(first);
    send(message({"USB_ROLE=device"}));
    EXPECT_EQ(seen_calls().back(), "first 0");

    unregister_listener(&first);
    unregister_listener(&params);
    unregister_listener(&params); // a cleared handle: nothing
    // With no place to return the node, binding is refused and logged, not carried out halfway.
    EXPECT_EQ(bind_listener(EVENT_USB_ROLE, nullptr, nullptr), -1);
    EXPECT_TRUE(sb_.logged("bind_listener: node is null\n"));
    EXPECT_TRUE(sb_.logged("calling uevent callbacks....\n"));
}

TEST_F(HotPlug, FullAndOversizedMessagesAreDroppedAndTheListenerGoesOn)
{
    uevent_listener_node *disk = nullptr;
    ASSERT_EQ(bind_listener(EVENT_USB_HOST_ADD, [](int) { seen("disk"); }, &disk), 0);
    auto sized = [](size_t total) {
        std::string head = message({"ACTION=add", "SUBSYSTEM=scsi_device"});
        // The 3 covers "X=" and the closing NUL. The head is 11 + 22 = 33 bytes, so a total of
        // 4096 needs 4060 pad characters: 33 + 2 + 4060 + 1 = 4096.
        std::string pad = "X=" + std::string(total - head.size() - 3, 'y');
        return head + pad + '\0';
    };
    ASSERT_EQ(sized(4096).size(), 4096u);
    // Both messages start with a complete disk event, so a listener that handled the part that
    // fits would call the callback. 4096 bytes is the smallest size dropped.
    send(sized(4096));
    send(sized(9000));
    EXPECT_TRUE(seen_calls().empty());
    // One byte less is taken, which fixes the limit from the other side.
    send(sized(4095));
    EXPECT_EQ(seen_calls(), std::vector<std::string>{"disk"});

    std::string junk;
    // The multiplier is odd, so any 256 bytes in a row hold every byte value once, and the junk is
    // the same on each run.
    for (int i = 0; i < 3000; i++)
        junk += static_cast<char>((i * 7919) % 256);
    send(junk);
    send(std::string(1, '\0'));
    // The card number is far too large for an int. Each of these sends also waits for its probe,
    // which shows that the listener is still running.
    send(message({"ACTION=add", "DEVPATH=/devices/platform/ahb2/13", "DEVNAME=snd/pcmC99999999999D"}));
    EXPECT_EQ(seen_calls().size(), 1u);
    unregister_listener(&disk);
}

TEST_F(HotPlug, UsbDiskArrivesAndIsMounted)
{
    ASSERT_EQ(bind_usb_event_listeners(), 0);
    // With both the disk and a partition node present, it is the partition sda1 that gets mounted.
    sb_.add_nodes({"/dev/sda", "/dev/sda1"});
    send(disk_msg("add"));

    EXPECT_EQ(ui_.take(), (std::vector<UiMsg>{{MQ_FLAG_DEVICE_EVENT, "DISK IN"}}));
    // The order counts: 8 is reported on arrival and 10 only once the mount has succeeded.
    EXPECT_EQ(standin_calls_named("comm_send_phone_link_msg"),
              (std::vector<std::string>{"comm_send_phone_link_msg(a60a, 8)",
                                        "comm_send_phone_link_msg(a60a, 10)"}));
    EXPECT_EQ(sb_.commands_of("mount"),
              std::vector<std::string>{"mount -o iocharset=utf8,nosuid,nodev " +
                                       sb_.host("/dev/sda1") + " " + sb_.host("/tmp/udisk1")});
    EXPECT_EQ(get_udisk_mounted(), 1);
    EXPECT_EQ(check_disk_is_mounted(), 1);
    EXPECT_TRUE(sb_.logged("event = 11, action = -1, param1 = 0, param2 = 0\n"));
}

TEST_F(HotPlug, UsbDiskThatCannotBeMounted)
{
    ASSERT_EQ(bind_usb_event_listeners(), 0);
    // Two whole disks and no partition node: the arrival is still announced, but the second report
    // is 11 instead of 10.
    sb_.add_nodes({"/dev/sda", "/dev/sdb"});
    send(disk_msg("add"));
    EXPECT_EQ(ui_.take(), (std::vector<UiMsg>{{MQ_FLAG_DEVICE_EVENT, "DISK IN"}}));
    EXPECT_EQ(standin_calls_named("comm_send_phone_link_msg"),
              (std::vector<std::string>{"comm_send_phone_link_msg(a60a, 8)",
                                        "comm_send_phone_link_msg(a60a, 11)"}));
    EXPECT_EQ(get_udisk_mounted(), 0);
    EXPECT_TRUE(sb_.logged("mount udisk failed\n"));
}

TEST_F(HotPlug, UsbDiskLeaves)
{
    // In LOCALPLAYER mode the disk is unmounted whatever the status, and the track is stopped
    // unless it already was. In DLNA mode both are left alone.
    const struct {
        int work_mode;
        int status;
        bool track_stopped;
        bool unmounted;
    } cases[] = {
        {LOCALPLAYER, PLAYER_PLAYING, true, true},
        {LOCALPLAYER, PLAYER_PAUSED, true, true},
        {LOCALPLAYER, PLAYER_PREPARING, true, true},
        {LOCALPLAYER, PLAYER_STOPPED, false, true},
        {DLNA, PLAYER_PLAYING, false, false},
    };
    ASSERT_EQ(bind_usb_event_listeners(), 0);
    size_t stops = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(get_work_mode_name(c.work_mode)) + " " + std::to_string(c.status));
        // The rows that unmount remove the directory, so each row sets up a mounted disk afresh.
        sb_.box().mkdir("/tmp/udisk1");
        sb_.box().write("/proc/mounts", sb_.mount_line(sb_.host("/dev/sda1"),
                                                       sb_.host("/tmp/udisk1"), "vfat"));
        standin_calls_clear();
        set_work_mode(c.work_mode);
        set_player_status(c.status);

        send(disk_msg("remove"));

        // The track's own stop reports (kinds 40 and 0) are the engine's.
        EXPECT_EQ(ui_.take({MQ_FLAG_PLAY_STATUS, MQ_FLAG_CMD_TEXT}),
                  (std::vector<UiMsg>{{MQ_FLAG_DEVICE_EVENT, "DISK OUT"}}));
        // The log is not cleared between rows, so the expected count is a running total: 1, 2, 3,
        // 3, 3.
        EXPECT_EQ(count(sb_.log(), "enter audio_track_stop, mode=LOCALPLAYER"),
                  stops += c.track_stopped ? 1 : 0);
        EXPECT_EQ(standin_calls_named("comm_send_phone_link_msg"),
                  c.unmounted ? std::vector<std::string>{"comm_send_phone_link_msg(a60a, 9)"}
                              : std::vector<std::string>{});
        EXPECT_EQ(check_disk_is_mounted(), c.unmounted ? 0 : 1);
        EXPECT_EQ(sb_.box().exists("/tmp/udisk1"), !c.unmounted);
        // This is 0 in the DLNA row too, although check_disk_is_mounted() still gives 1 there: the
        // two answer different questions.
        EXPECT_EQ(get_udisk_mounted(), 0);
    }
}

TEST_F(HotPlug, UsbDacWhileTheUsbOutputIsSelected)
{
    // LOCALPLAYER and DLNA only tell the UI and leave the output as it is. BTSINK tells the UI
    // nothing: it starts or stops the read thread and switches between USB_HOST_NULL and USB_HOST.
    // With another output selected nothing happens.
    const struct {
        int work_mode;
        int out_dev;
        const char *action;
        std::vector<UiMsg> ui;
        std::vector<std::string> bt_calls;
        int out_dev_after;
    } cases[] = {
        {LOCALPLAYER, USB_HOST_NULL, "add", {{MQ_FLAG_DEVICE_EVENT, "ADD"}}, {}, USB_HOST_NULL},
        {DLNA, USB_HOST, "remove", {{MQ_FLAG_DEVICE_EVENT, "REMOVE"}}, {}, USB_HOST},
        {LOCALPLAYER, LOCAL_ANALOG, "add", {}, {}, LOCAL_ANALOG},
        {BTSINK, USB_HOST_NULL, "add", {}, {"start_bt_sink_read_thread()"}, USB_HOST},
        {BTSINK, USB_HOST, "remove", {}, {"stop_bt_sink_read_thread()"}, USB_HOST_NULL},
        {BTSINK, SPDIF_TX, "remove", {}, {}, SPDIF_TX},
    };
    ASSERT_EQ(bind_usb_event_listeners(), 0);
    usb_dac_cards();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(get_work_mode_name(c.work_mode)) + " " +
                     get_out_dev_name(c.out_dev) + " " + c.action);
        standin_calls_clear();
        set_work_mode(c.work_mode);
        g_pcm_device->out_dev = c.out_dev;

        send(dac_msg(c.action));

        EXPECT_EQ(ui_.take(), c.ui);
        std::vector<std::string> bt;
        // Only the Bluetooth calls are compared, so other recorded calls do not disturb the row.
        for (const auto &call : standin_call_texts())
            if (call.find("bt_sink") != std::string::npos)
                bt.push_back(call);
        EXPECT_EQ(bt, c.bt_calls);
        EXPECT_EQ(get_out_device(), c.out_dev_after);
    }
    EXPECT_TRUE(sb_.logged("event = 9, action = 256, param1 = 0, param2 = 0\n"));
    EXPECT_TRUE(sb_.logged("event = 10, action = 256, param1 = 0, param2 = 0\n"));
}

TEST_F(HotPlug, MessagesOfNoInterestCallNothing)
{
    ASSERT_EQ(bind_usb_event_listeners(), 0);
    // In this mode disk and DAC events do reach the UI, so an empty queue below means that no such
    // event was raised.
    set_work_mode(LOCALPLAYER);
    send(message({"add@/devices/virtual/net/veth0", "ACTION=add", "SUBSYSTEM=net", "INTERFACE=veth0"}));
    // The SD card and USB state messages do match the parser's table, as events 1 and 3, but none
    // of the bound USB listeners is called for them.
    send(message({"ACTION=add", "SUBSYSTEM=block", "DEVNAME=mmcblk0"}));
    send(message({"ACTION=change", "USB_STATE=CONNECTED"}));
    EXPECT_TRUE(ui_.take().empty());
    EXPECT_TRUE(standin_calls().empty());
    EXPECT_TRUE(sb_.commands().empty());
    EXPECT_TRUE(sb_.logged("event = 0, action = -1, param1 = 0, param2 = 0\n"));
    EXPECT_TRUE(sb_.logged("event = 1, action = 1, param1 = 0, param2 = 0\n"));
    EXPECT_TRUE(sb_.logged("inter EVENT_USB_STATE_CONNECTED\n"));
}

/* The listener with the process at its descriptor limit: started while
 * no socket can be opened, or waiting while no wait can be made (the soft
 * limit below the two descriptors it polls). It meets its failure while
 * the limit holds, rests, and once descriptors are back the kernel event
 * sent meanwhile and those after are seen. */
TEST_F(HotPlug, TheListenerTakesEventsAgainOnceDescriptorsAreBack)
{
    struct Case {
        const char *name;
        bool start_at_limit; /* else the limit is held while it waits */
    };
    for (const Case c : {Case{"its socket", true}, Case{"its wait", false}}) {
        SCOPED_TRACE(c.name);
        // Read before the limit is set, so that any later rise was caused by this round.
        const int failures = uevent_listener_passing_failures();
        const int meanwhile = ++probe_seq_;
        bool failed = false;
        if (c.start_at_limit) {
            stop_uevent_listener();
            // One descriptor left: the listener's wake-up takes it.
            descriptors::UsedUp used(1);
            ASSERT_EQ(start_uevent_listener(), 0);
            link_listener(probe_); // the stop unlinked it
            // The limit is kept until a failure has been counted; lifting it sooner could let the
            // listener open its socket without ever failing.
            failed = wait_for([&] { return uevent_listener_passing_failures() > failures; });
            // The sender's socket has been open since the fixture was built, so sending needs no
            // new descriptor.
            send_probe(meanwhile);
        } else {
            descriptors::LimitHeld held(1);
            // The listener takes this one, then its next wait fails.
            send_probe(meanwhile);
            failed = wait_for([&] { return uevent_listener_passing_failures() > failures; });
        }
        // Checked after the block, when the limit has been lifted, so reporting a failure does not
        // itself run short of descriptors.
        ASSERT_TRUE(failed) << "the listener never met its failure at the limit";
        if (c.start_at_limit) {
            // Sent before the socket was open, that one went to nobody:
            // events are sent until one is seen.
            const int after = ++probe_seq_;
            EXPECT_TRUE(wait_for(
                [&] {
                    send_probe(after);
                    return g_last_probe >= after;
                },
                k_event_bound, 100ms))
                << "the listener never opened its socket";
            // Several copies of the last probe may still be queued; settle() uses a higher number,
            // which comes out after all of them.
            ASSERT_NO_FATAL_FAILURE(settle());
        } else {
            // Here the socket stayed open during the hold, so the event waited in it and must
            // arrive without being sent again.
            EXPECT_TRUE(wait_for([&] { return g_last_probe >= meanwhile; })) << "the event of the hold was lost";
            ASSERT_NO_FATAL_FAILURE(settle());
        }
    }
}

} // namespace
