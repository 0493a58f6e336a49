/*
 * The hot-plug message parser: the pattern table as a table of messages and
 * the records they give, and the bounds of a message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "uevent_listener.h"

namespace {

// Each row of the table is turned into one message, parsed from an exactly sized heap buffer and
// compared field by field with the expected record. A second test checks that the length given,
// not a NUL, ends the message, and what null arguments do. This path marks a sound device behind
// the USB host port; without it, a PCM node gives no DAC event.
const char k_dac_path[] =
    "DEVPATH=/devices/platform/ahb2/13500000.otg_new/usb1/1-1/1-1:1.0/sound/card1/pcmC1D0p";

/* The lines, each terminated by a NUL, as the kernel sends them. */
std::string message(const std::vector<std::string> &lines)
{
    std::string m;
    // An empty entry adds a lone NUL, which the parser takes as the end of the message; one row
    // relies on this.
    for (const auto &l : lines)
        m += l + '\0';
    return m;
}

uevent_record_t parse(const std::string &m)
{
    // Exactly the message's bytes on the heap: a read beyond them shows under ASan.
    std::vector<char> buf(m.begin(), m.end());
    // No expected record holds -7, so a field the parser left unwritten shows up even when nothing
    // matches. The result must then be {0, -1, 0, 0}.
    uevent_record_t rec{-7, -7, -7, -7};
    uevent_parse(buf.data(), buf.size(), &rec);
    return rec;
}

// The wanted record lists event, action, param1 and param2 in that order, as plain numbers.
struct Case {
    const char *name;
    std::vector<std::string> lines;
    uevent_record_t want;
};

TEST(UeventParse, PatternTable)
{
    // Lines are applied in order, which several rows depend on. An SD card gets action 1 only if
    // ACTION=add came before its name; with the name first it gets 2. A PCM node gives card * 256
    // + device, so pcmC12D3c is 12 * 256 + 3 = 3075, and a number missing after D counts as 0. A
    // PCM node without an ACTION line still sets the action but leaves the event at 0.
    const Case cases[] = {
        {"nothing matches", {"change@/devices/virtual/net/lo", "ACTION=change", "SEQNUM=9"}, {0, -1, 0, 0}},
        {"SD card added", {"add@/block/mmcblk0", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=mmcblk0"}, {1, 1, 0, 0}},
        {"SD card removed", {"ACTION=remove", "DEVNAME=mmcblk0"}, {1, 2, 0, 0}},
        {"SD card before its action", {"DEVNAME=mmcblk0", "ACTION=add"}, {1, 2, 0, 0}},
        {"SD card partition is no whole-line match", {"ACTION=add", "DEVNAME=mmcblk0p1"}, {0, -1, 0, 0}},
        {"not charging", {"POWER_SUPPLY_STATUS=Not charging"}, {4, -1, 0, 0}},
        {"charging", {"POWER_SUPPLY_STATUS=Charging"}, {3, -1, 0, 0}},
        {"charging with more characters", {"POWER_SUPPLY_STATUS=Charging2"}, {0, -1, 0, 0}},
        {"full", {"POWER_SUPPLY_STATUS=Full"}, {5, -1, 0, 0}},
        {"usb supply", {"POWER_SUPPLY_NAME=usb", "POWER_SUPPLY_ONLINE=1"}, {2, 10, 0, 0}},
        {"ac supply offline", {"POWER_SUPPLY_NAME=ac", "POWER_SUPPLY_ONLINE=0"}, {6, 11, 0, 0}},
        {"capacity", {"POWER_SUPPLY_NAME=battery", "POWER_SUPPLY_CAPACITY=87"}, {0, 87, 0, 0}},
        {"capacity without a number", {"POWER_SUPPLY_CAPACITY"}, {0, 0, 0, 0}},
        {"capacity level word", {"POWER_SUPPLY_CAPACITY_LEVEL=Normal"}, {0, 0, 0, 0}},
        {"capacity saturates", {"POWER_SUPPLY_CAPACITY=99999999999999999999"}, {0, INT_MAX, 0, 0}},
        {"gadget started", {"UAC_STATE=START"}, {0, 8, 0, 0}},
        {"gadget stopped", {"UAC_STATE=STOP"}, {0, 9, 0, 0}},
        {"board's virtual device", {"ACTION=change", "DEVPATH=/sys/devices/virtual/zuvo/uevent", "USB_RESET_STATE=1"}, {8, 12, 0, 0}},
        {"USB DAC added", {"ACTION=add", k_dac_path, "SUBSYSTEM=sound", "DEVNAME=snd/pcmC1D0p"}, {9, 256, 0, 0}},
        {"USB DAC removed", {"ACTION=remove", k_dac_path, "DEVNAME=snd/pcmC1D0p"}, {10, 256, 0, 0}},
        {"USB DAC card 12 device 3", {"ACTION=add", k_dac_path, "DEVNAME=snd/pcmC12D3c"}, {9, 12 * 256 + 3, 0, 0}},
        {"USB DAC node cut after D", {"ACTION=add", k_dac_path, "DEVNAME=snd/pcmC2D"}, {9, 512, 0, 0}},
        {"PCM node without the host path", {"ACTION=add", "DEVNAME=snd/pcmC1D0p"}, {0, -1, 0, 0}},
        {"the host mark is used once", {"ACTION=add", k_dac_path, "DEVNAME=snd/pcmC1D0p", "DEVNAME=snd/pcmC3D1p"}, {9, 256, 0, 0}},
        {"PCM node without an action", {k_dac_path, "DEVNAME=snd/pcmC1D0p"}, {0, 256, 0, 0}},
        {"control node of the DAC", {"ACTION=add", k_dac_path, "DEVNAME=snd/controlC1"}, {0, -1, 0, 0}},
        {"USB disk added", {"add@/devices/.../host0/target0:0:0/0:0:0:0", "ACTION=add", "SUBSYSTEM=scsi_device"}, {11, -1, 0, 0}},
        {"USB disk removed", {"ACTION=remove", "SUBSYSTEM=scsi_device"}, {12, -1, 0, 0}},
        {"SCSI device changed", {"ACTION=change", "SUBSYSTEM=scsi_device"}, {0, -1, 0, 0}},
        {"role host", {"USB_ROLE=host"}, {13, 1, 0, 0}},
        {"role device", {"USB_ROLE=device"}, {13, 0, 0, 0}},
        {"USB connected", {"USB_STATE=CONNECTED"}, {3, 1, 0, 0}},
        {"USB disconnected", {"USB_STATE=DISCONNECTED"}, {4, 0, 0, 0}},
        {"gadget rate", {"UAC_SRATE=192000"}, {17, 16, 192000, 0}},
        {"gadget rate without value", {"UAC_SRATE"}, {0, -1, 0, 0}},
        {"gadget DSD format", {"UAC_FORMAT=DSD64"}, {17, 16, 0, 1}},
        {"gadget PCM format", {"UAC_FORMAT=PCM"}, {17, 16, 0, 0}},
        {"gadget rate and format", {"UAC_STATE=START", "UAC_SRATE=2822400", "UAC_FORMAT=DSD"}, {17, 16, 2822400, 1}},
        {"a later line overrides", {"ACTION=add", "SUBSYSTEM=scsi_device", "USB_ROLE=host"}, {13, 1, 0, 0}},
        {"an empty line ends the message", {"ACTION=add", "", "SUBSYSTEM=scsi_device"}, {0, -1, 0, 0}},
    };
    for (const auto &c : cases) {
        uevent_record_t r = parse(message(c.lines));
        // The fields are checked one by one with the row's name, so a failure tells which field of
        // which row differs, and the other rows still run.
        EXPECT_EQ(r.event, c.want.event) << c.name;
        EXPECT_EQ(r.action, c.want.action) << c.name;
        EXPECT_EQ(r.param1, c.want.param1) << c.name;
        EXPECT_EQ(r.param2, c.want.param2) << c.name;
    }
}

TEST(UeventParse, TheLengthBoundsTheMessage)
{
    std::string m = "ACTION=add";
    m += '\0';
    m += "SUBSYSTEM=scsi_device"; // last line not terminated
    EXPECT_EQ(parse(m).event, EVENT_USB_HOST_ADD);
    // Cutting 3 bytes leaves "SUBSYSTEM=scsi_dev". The vector holds nothing after it, so a match
    // here would mean that the parser compared past the length.
    EXPECT_EQ(parse(m.substr(0, m.size() - 3)).event, EVENT_NONE);
    EXPECT_EQ(parse("").event, EVENT_NONE);

    // Filled with ones so that the 0 and -1 below must have been written by the call.
    uevent_record_t r{1, 1, 1, 1};
    // A null message with a length of 10 is not read, yet the record is still reset to "no event".
    uevent_parse(nullptr, 10, &r);
    EXPECT_EQ(r.event, 0);
    EXPECT_EQ(r.action, -1);
    // With nowhere to put a result the call must simply return; getting past this line is the
    // check.
    uevent_parse("x", 1, nullptr);
}

} // namespace
