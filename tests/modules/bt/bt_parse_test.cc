/*
 * The checks and parsers of the Bluetooth stack's output, on tables of
 * what the tools print and of hostile lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "bt_parse.h"

TEST(BtAddress, SixUpperCaseHexPairsJoinedByColons)
{
    // "1:22:33:44:55:666" has the right length of 17 but shifted colons, so counting characters is
    // not enough: each position has to be checked.
    struct Case {
        const char *text;
        int valid;
    } cases[] = {
        {"11:22:33:44:55:66", 1}, {"AA:BB:CC:DD:EE:FF", 1}, {"00:1A:7D:DA:71:13", 1},
        {"aa:bb:cc:dd:ee:ff", 0}, {"11:22:33:44:55:6", 0},  {"11:22:33:44:55:666", 0},
        {"11-22-33-44-55-66", 0}, {"11_22_33_44_55_66", 0}, {"1:22:33:44:55:666", 0},
        {"GG:22:33:44:55:66", 0}, {"11:22:33:44:55:66 ", 0}, {"", 0},
        {"$(touch PWNED)xxxx", 0}, {"11:22:33:44:55;6", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bt_addr_valid(c.text), c.valid) << c.text;
    EXPECT_EQ(bt_addr_valid(nullptr), 0);
}

TEST(BtStreamLine, GivesThePathAndThePeer)
{
    // The prefix up to the slash after the address is 41 characters. The row with 86 more is
    // therefore a path of 127, which is taken, and the one with 87 makes 128, which is refused
    // whole instead of being cut. A null path skips the comparison of the path.
    struct Case {
        std::string line;
        int result;
        const char *path, *addr;
    } cases[] = {
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dpsnk/source", 0,
         "/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dpsnk/source", "11:22:33:44:55:66"},
        {"  /org/bluealsa/hci0/dev_AA_BB_CC_DD_EE_0F/a2dpsrc/sink\r\n", 0,
         "/org/bluealsa/hci0/dev_AA_BB_CC_DD_EE_0F/a2dpsrc/sink", "AA:BB:CC:DD:EE:0F"},
        {"/org/bluealsa/hci0/dev_1_2_3_4_5_6/a2dpsnk/source", -1, "", ""},
        {"/org/bluealsa/hci0/dev_aa_bb_cc_dd_ee_ff/a2dpsnk/source", -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66", -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66$(touch PWNED)/a2dpsnk/source", -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66;ls/a2dpsnk/source", -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dp snk/source", -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66/'x'", -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66/\"x\"", -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66/" + std::string(300, 'a'), -1, "", ""},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66/" + std::string(86, 'a'), 0, nullptr,
         "11:22:33:44:55:66"},
        {"/org/bluealsa/hci0/dev_11_22_33_44_55_66/" + std::string(87, 'a'), -1, "", ""},
        {"/org/bluealsa/hci1/dev_11_22_33_44_55_66/a2dpsnk/source", -1, "", ""},
        {"/org/other/hci0/dev_11_22_33_44_55_66/a2dpsnk/source", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Both buffers start empty for each row, because a refused line is expected to leave ""
        // and not the value of an earlier row. The parser is given no sizes, so the arrays must be
        // as large as these constants say, plus the terminator.
        char path[BT_PCM_PATH_MAX + 1] = "";
        char addr[BT_ADDR_LEN + 1] = "";
        EXPECT_EQ(bt_parse_pcm_line(c.line.c_str(), path, addr), c.result);
        if (c.path) {
            EXPECT_STREQ(path, c.path);
        }
        EXPECT_STREQ(addr, c.addr);
    }
}

TEST(BtInfoLines, FormatChannelsRateAndCodec)
{
    bt_stream_params p{0, 0, 0, 0};
    // Four of these lines have to be passed over. "Available codecs" names codecs too, with SBC
    // first, but the codec in use comes from "Selected codec".
    const char *lines[] = {"Device: /org/bluez/hci0/dev_11_22_33_44_55_66",
                           "Transport: A2DP-sink",
                           "Format: S24_3LE",
                           "Channels: 2",
                           "Sampling: 48000 Hz",
                           "Available codecs: SBC AAC",
                           "Selected codec: AAC",
                           "Delay: 150 (15.0 ms)"};
    int taken = 0;
    for (const char *l : lines)
        taken += bt_parse_info_line(l, &p);
    EXPECT_EQ(taken, 4);
    // The 24 comes from the digits after the S in S24_3LE; the 3 behind the underscore is not part
    // of it.
    EXPECT_EQ(p.bits, 24);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.rate, 48000);
    EXPECT_EQ(p.codec, BT_CODEC_AAC);

    struct Codec {
        const char *name;
        int code;
    } codecs[] = {{"AAC", 1}, {"SBC", 2}, {"aptX", 3}, {"aptX-HD", 5}, {"LDAC", 9},
                  {"ldac", 0}, {"FastStream", 0}, {"", 0}};
    // Names are matched by case, so "ldac" gives 0 just like an unknown codec.
    for (const auto &c : codecs)
        EXPECT_EQ(bt_codec_code(c.name), c.code) << c.name;
    // Non-zero start values reveal a refused line that still writes: "Channels: 0" must leave the
    // 2, and 99999999999, too large for a 32-bit int, must leave 44100.
    bt_stream_params q{16, 2, 44100, 2};
    for (const char *bad : {"Format: U16_LE", "Format: S20", "Format: S999999999999_LE",
                            "Channels: 0", "Channels: x", "Sampling: -1 Hz",
                            "Sampling: 99999999999 Hz", "Selected codec:"})
        EXPECT_EQ(bt_parse_info_line(bad, &q), 0) << bad;
    EXPECT_EQ(q.bits, 16);
    EXPECT_EQ(q.channels, 2);
    EXPECT_EQ(q.rate, 44100);
    EXPECT_EQ(q.codec, 2);
}

TEST(BtDeviceLines, AddressThenTheRestAsTheName)
{
    // The name is what follows the address, with leading blanks dropped and quotes, tabs and
    // control bytes kept. The literal is split after "\x01" because the c of "ctl" would be read
    // as another hex digit.
    struct Case {
        std::string line;
        int result;
        const char *addr, *name;
    } cases[] = {
        {"Device 11:22:33:44:55:66 Jo's \"Phone\"", 0, "11:22:33:44:55:66", "Jo's \"Phone\""},
        {"Device AA:BB:CC:DD:EE:FF 100% R&B \\o/", 0, "AA:BB:CC:DD:EE:FF", "100% R&B \\o/"},
        {"Device AA:BB:CC:DD:EE:FF   padded", 0, "AA:BB:CC:DD:EE:FF", "padded"},
        {"Device AA:BB:CC:DD:EE:FF tab\tand\x01" "ctl", 0, "AA:BB:CC:DD:EE:FF", "tab\tand\x01" "ctl"},
        {"Device AA:BB:CC:DD:EE:FF " + std::string(150, 'n'), 0, "AA:BB:CC:DD:EE:FF",
         nullptr},
        {"Device AA:BB:CC:DD:EE:FF", -1, "", ""},
        {"Device AA:BB:CC:DD:EE:FF ", -1, "", ""},
        {"Device aa:bb:cc:dd:ee:ff lower", -1, "", ""},
        {"Device AA:BB:CC:DD:EE:FF0 long", -1, "", ""},
        {"Device $(touch PWNED) x", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        char addr[BT_ADDR_LEN + 1] = "";
        char name[100] = "";
        EXPECT_EQ(bt_parse_device_line(c.line.c_str(), addr, name, sizeof name), c.result);
        EXPECT_STREQ(addr, c.addr);
        if (c.name) {
            EXPECT_STREQ(name, c.name);
        } else {
            // The name of 150 letters is cut, not refused: the 100 bytes hold 99 letters and the
            // terminator.
            EXPECT_EQ(std::string(name), std::string(99, 'n'));
        }
    }
}

TEST(BtInfoFlags, KeyYesOrNot)
{
    // The result has three values: 1 for yes, 0 for another value of the key, -1 when the line
    // does not carry the key.
    EXPECT_EQ(bt_parse_info_flag("\tConnected: yes", "Connected"), 1);
    EXPECT_EQ(bt_parse_info_flag("\tConnected: no", "Connected"), 0);
    // The whole value is compared, so a word that merely begins with "yes" does not count.
    EXPECT_EQ(bt_parse_info_flag("Connected: yesterday", "Connected"), 0);
    EXPECT_EQ(bt_parse_info_flag("\tPaired: yes", "Connected"), -1);
    // The key has to open the line after its indent, since a device chooses its own name and could
    // put "Connected: yes" into it.
    EXPECT_EQ(bt_parse_info_flag("Name: Connected: yes", "Connected"), -1);
    EXPECT_EQ(bt_parse_info_flag("\tPaired: yes", "Paired"), 1);
}
