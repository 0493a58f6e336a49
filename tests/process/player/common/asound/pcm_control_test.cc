/*
 * The PCM output: cards found in /proc/asound fixture trees, routing through
 * the mixer stand-in, widths and rate limits, configuration and the blocks
 * that reach the test ALSA configuration's WAV files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_env.h"
#include "box_root.h"
#include "pcm_control.h"
#include "util.h"
#include "wait_for.h"

namespace {

// Two cards in the layout of the ALSA card list, each with a line holding its number and bracketed
// id and a second line with its long name. The board is card 0 and the DAC card 1, so a test using
// this list expects hw:0,x for the board's outputs and hw:1,0 for USB.
const char k_cards_board_and_dac[] =
    " 0 [tq58           ]: tq58 - tq58\n"
    "                      tq58\n"
    " 1 [DAC            ]: USB-Audio - Test DAC\n"
    "                      Maker Test DAC at usb-musb-hdrc.1-1, high speed\n";

// The board's entry is the same text as above, so the absent DAC is the only difference. With this
// list a request for USB_HOST ends in USB_HOST_NULL.
const char k_cards_board_only[] =
    " 0 [tq58           ]: tq58 - tq58\n"
    "                      tq58\n";

// Builds a DAC description with two altsets. The first takes the caller's formats and rates, the
// second is fixed, so every description built here also offers S32_LE. A test that needs a DAC
// without 32-bit output has to write its own stream0.
std::string stream0(const std::string &formats, const std::string &rates)
{
    std::string s = "Maker Test DAC at usb-musb-hdrc.1-1, high speed : USB Audio\n\n"
                    "Playback:\n  Status: Stop\n";
    s += "  Interface 1\n    Altset 1\n    Format: " + formats +
         "\n    Channels: 2\n    Endpoint: 0x01 (1 OUT) (ASYNC)\n    Rates: " + rates + "\n";
    s += "  Interface 1\n    Altset 2\n    Format: S32_LE\n    Channels: 2\n"
         "    Rates: 352800, 384000\n";
    return s;
}

// Returns the sample bytes behind a 44-byte WAV header, using the length stored at offset 40. A
// file shorter than the header gives an empty string, which then fails the comparison with the
// written blocks; substr stops at the end of the file when the stored length is larger.
std::string wav_data(const std::string &file)
{
    if (file.size() < 44)
        return "";
    uint32_t n = 0;
    // The loop runs from byte 43 down to byte 40 because the field is little-endian: 90 1B 00 00
    // becomes 0x1B90, or 7056, the size of one 16-bit stereo block of 1764 frames.
    for (int i = 3; i >= 0; i--)
        n = (n << 8) | static_cast<unsigned char>(file[40 + static_cast<size_t>(i)]);
    return file.substr(44, n);
}

// Decodes the sample rate at offset 24 in the same byte order: 44 AC 00 00 gives 44100.
uint32_t wav_rate(const std::string &file)
{
    uint32_t n = 0;
    for (int i = 3; i >= 0; i--)
        n = (n << 8) | static_cast<unsigned char>(file[24 + static_cast<size_t>(i)]);
    return file.size() < 44 ? 0 : n;
}

class PcmOutput : public ::testing::Test {
protected:
    // Runs once, ahead of the first SetUp, so the test configuration is in place before a PCM is
    // opened.
    static void SetUpTestSuite() { use_test_alsa_config(); }

    void SetUp() override
    {
        // The log configuration has to exist before log_init runs. Its format is the bare message,
        // without time or level, so tests can look for exact text including the newline that the
        // message itself carries.
        box_.write(TQ58_LOG_CONF, "[formats]\nplain = \"%m\"\n[rules]\nmy_cat.DEBUG \"" +
                                      box_.path("/tmp/player.log") + "\"; plain\n");
        ASSERT_EQ(log_init(nullptr), 0);
        box_.mkdir("/tmp/alsa");
        // The last argument makes setenv replace the path an earlier test left behind. out_file
        // reads from this same directory.
        setenv("TQ58_ALSA_OUT", box_.path("/tmp/alsa").c_str(), 1);
        // Zero is a value that none of the expected routes writes (they write 9, 12 and 13), so a
        // control that still reads 0 was not touched.
        for (const char *ctl : {"LO0_MUX", "LO2_MUX", "LO3_MUX"})
            box_.write(std::string("/var/mixer/card0/") + ctl, "0\n");
        ASSERT_EQ(init_pcm_device(), 0);
    }
    // The device goes down first, while the log can still take its messages.
    void TearDown() override
    {
        uninit_pcm_device();
        log_fini();
    }

    // Writes the card list, the board's id and the DAC's description. Loops call it again with
    // other formats and rely on the new description replacing the old one.
    void board_with_dac(const std::string &formats, const std::string &rates)
    {
        box_.write("/proc/asound/cards", k_cards_board_and_dac);
        box_.write("/proc/asound/card0/id", "tq58\n");
        box_.write("/proc/asound/card1/stream0", stream0(formats, rates));
    }
    // Replaces the card list alone. A description that board_with_dac wrote for card 1 stays in
    // the tree, but the list no longer names that card.
    void board_only() { box_.write("/proc/asound/cards", k_cards_board_only); }

    std::string log() const { return box_.read("/tmp/player.log"); }
    // Searches everything logged since the test began, so a match proves that the message appeared
    // at some time, not which call wrote it.
    bool logged(const std::string &line) const { return log().find(line) != std::string::npos; }
    std::string mixer(const char *ctl) const
    {
        return box_.read(std::string("/var/mixer/card0/") + ctl);
    }
    // Each card and device pair has its own file: card 0, device 4 is read from
    // /tmp/alsa/hw-0-4.wav.
    std::string out_file(int card, int device) const
    {
        return box_.read("/tmp/alsa/hw-" + std::to_string(card) + "-" + std::to_string(device) +
                         ".wav");
    }

    // As a member it exists before SetUp and outlives TearDown, so its paths stay valid while the
    // device and the log are closed.
    BoxRoot box_;
};

// Looks at what init_pcm_device leaves before a device is selected. The name lookup is also tried
// on both sides of its table, at -1 and 8, and has to answer with a name instead of failing.
TEST_F(PcmOutput, StartsOnUsbHostNullWithoutLimits)
{
    EXPECT_EQ(get_out_device(), USB_HOST_NULL);
    EXPECT_EQ(get_out_dev_max_sample(), 0);
    EXPECT_EQ(get_out_dev_min_sample(), 0);
    EXPECT_STREQ(get_out_dev_name(USB_HOST_NULL), "USB_HOST_NULL");
    EXPECT_STREQ(get_out_dev_name(I2S3_OUT), "I2S3_OUT");
    EXPECT_STREQ(get_out_dev_name(8), "UNKNOWN");
    EXPECT_STREQ(get_out_dev_name(-1), "UNKNOWN");
}

TEST_F(PcmOutput, SelectionRoutesTheBoardMultiplexers)
{
    board_with_dac("S16_LE", "44100");
    struct Case {
        int requested, selected;
        const char *mux;
        const char *value;
    };
    // Each row gives the request, the device recorded for it and the one control that may change.
    // Null means that no control changes. NO_DEFINED and 9, a number outside the table, both end
    // as NO_OUT_DEV.
    for (const Case &c : {Case{SPDIF_TX, SPDIF_TX, "LO2_MUX", "13\n"},
                          Case{I2S3_OUT, I2S3_OUT, "LO3_MUX", "12\n"},
                          Case{LOCAL_ANALOG, LOCAL_ANALOG, "LO0_MUX", "9\n"},
                          Case{BTSRC, BTSRC, nullptr, nullptr},
                          Case{USB_HOST, USB_HOST, nullptr, nullptr},
                          Case{USB_HOST_NULL, USB_HOST_NULL, nullptr, nullptr},
                          Case{NO_DEFINED, NO_OUT_DEV, nullptr, nullptr},
                          Case{9, NO_OUT_DEV, nullptr, nullptr},
                          Case{NO_OUT_DEV, NO_OUT_DEV, nullptr, nullptr}}) {
        SCOPED_TRACE(c.requested);
        // Without this reset the 13 written for SPDIF_TX would still be in LO2_MUX when the
        // I2S3_OUT row expects 0 there.
        for (const char *ctl : {"LO0_MUX", "LO2_MUX", "LO3_MUX"})
            box_.write(std::string("/var/mixer/card0/") + ctl, "0\n");
        EXPECT_EQ(set_out_device(0, c.requested), c.selected);
        EXPECT_EQ(get_out_device(), c.selected);
        // The null test comes first because a std::string cannot be compared with a null pointer.
        // For I2S3_OUT this expects 12 in LO3_MUX and 0 in the other two.
        for (const char *ctl : {"LO0_MUX", "LO2_MUX", "LO3_MUX"})
            EXPECT_EQ(mixer(ctl), c.mux && std::string(ctl) == c.mux ? c.value : "0\n") << ctl;
    }
    EXPECT_TRUE(logged("spdif hw:0,4\n"));
    EXPECT_TRUE(logged("set out device SPDIF_TX!\n"));
    EXPECT_TRUE(logged("I2S3 hw:0,3\n"));
    EXPECT_TRUE(logged("set out device I2S3_OUT!\n"));
    EXPECT_TRUE(logged("usb_audio hw:1,0\n"));
    EXPECT_TRUE(logged("set out device USB_HOST!\n"));

    // An out_mode other than 0 is refused before the device changes: the selection is still the
    // NO_OUT_DEV of the table's last row.
    EXPECT_EQ(set_out_device(1, SPDIF_TX), -1);
    EXPECT_EQ(get_out_device(), NO_OUT_DEV);
    EXPECT_TRUE(logged("invalid out_mode 1, out_dev 4\n"));
}

// The steps build on each other. A selection that fails returns the device still in use, not an
// error code, so the expected USB_HOST_NULL comes from the first step and holds until SPDIF_TX is
// recorded further down.
TEST_F(PcmOutput, MissingCardsAndMixersKeepOrRecordTheDevice)
{
    /* No second card: the USB output is chosen without a DAC. */
    board_only();
    EXPECT_EQ(set_out_device(0, USB_HOST), USB_HOST_NULL);
    EXPECT_TRUE(logged("set out device USB_HOST_NULL!\n"));
    EXPECT_EQ(pcm_device_config(nullptr, 44100, 16, 2), -1);
    EXPECT_TRUE(logged("error config pcm params\n"));

    /* A second card that is not a DAC: the search fails, nothing changes. */
    box_.write("/proc/asound/card1/id", "other\n");
    EXPECT_EQ(set_out_device(0, USB_HOST), USB_HOST_NULL);

    /* No board card in the list: the device stays. */
    box_.write("/proc/asound/cards", " 0 [Other ]: other - other\n     other\n");
    EXPECT_EQ(set_out_device(0, SPDIF_TX), USB_HOST_NULL);
    EXPECT_EQ(set_out_device(0, I2S3_OUT), USB_HOST_NULL);

    /* Without a card list at all. */
    std::remove(box_.path("/proc/asound/cards").c_str());
    EXPECT_EQ(set_out_device(0, SPDIF_TX), USB_HOST_NULL);
    EXPECT_TRUE(logged("open /proc/asound/cards failed!!!!\n"));

    /* The mixer cannot be opened, or lacks the control: logged, and the
     * device is recorded all the same. */
    board_only();
    std::remove(box_.path("/var/mixer/card0/LO2_MUX").c_str());
    EXPECT_EQ(set_out_device(0, SPDIF_TX), SPDIF_TX);
    EXPECT_TRUE(logged("mixer_get_ctl_by_name failed!\n"));
    // The board is now card 1, while the tree has mixer controls for card 0 only, so opening the
    // mixer fails. The step also shows that the board's card number is read from the list and not
    // taken to be 0.
    box_.write("/proc/asound/cards", " 0 [Other ]: other - other\n     other\n"
                                     " 1 [tq58  ]: tq58 - tq58\n     tq58\n");
    EXPECT_EQ(set_out_device(0, I2S3_OUT), I2S3_OUT);
    EXPECT_EQ(g_pcm_device->dev[I2S3_OUT].card, 1);
    EXPECT_TRUE(logged("mixer_open failed!\n"));

    // Each of the three lookups refuses a null slot with -1 and a message of its own.
    EXPECT_EQ(get_spdif_pcm_device(nullptr), -1);
    EXPECT_TRUE(logged("get spdif info failed!\n"));
    EXPECT_EQ(get_usb_pcm_device(nullptr), -1);
    EXPECT_TRUE(logged("get usb_audio info failed!\n"));
    EXPECT_EQ(get_local_pcm_device(nullptr), -1);
    EXPECT_TRUE(logged("get local info failed!\n"));
}

// A two-digit number fills the column that is blank for cards 0 to 9, as in " 0" against "12".
// Reading a single digit would give card 1 or 2 here instead of 12.
TEST_F(PcmOutput, CardNumbersAboveNineAreRead)
{
    box_.write("/proc/asound/cards", " 0 [tq58 ]: tq58 - tq58\n     tq58\n"
                                     "12 [DAC  ]: USB-Audio - Test DAC\n     Test DAC\n");
    pcm_dev_slot slot{};
    EXPECT_EQ(get_usb_pcm_device(&slot), 0);
    EXPECT_EQ(slot.card, 12);
    EXPECT_EQ(slot.device, 0);
}

TEST_F(PcmOutput, UsbDacDescriptionGivesWidthsAndRateLimits)
{
    struct Case {
        const char *formats;
        const char *rates;
        // The widths are flags, 1 when the description offers the format. A range is not expanded
        // to its upper end: "8000 - 192000" is expected to give 32000 as the highest rate and 8000
        // as the lowest.
        int b16, b24, max_rate, min_rate;
    };
    /* The description's second altset takes S32_LE at 352800 and 384000 Hz:
     * every Format line counts, only the first Rates line does. */
    for (const Case &c : {Case{"S24_3LE", "44100, 48000, 96000", 0, 1, 96000, 44100},
                          Case{"S16_LE", "8000 - 192000", 1, 0, 32000, 8000},
                          Case{"S32_LE", "44100, 48000, 88200, 96000, 176400, 192000, 352800, "
                                         "384000, 705600, 768000",
                               0, 0, 768000, 44100}}) {
        SCOPED_TRACE(c.formats);
        board_with_dac(c.formats, c.rates);
        ASSERT_EQ(set_out_device(0, USB_HOST), USB_HOST);
        const int *bits = g_pcm_device->dev[USB_HOST].bits;
        EXPECT_EQ(bits[OUT_BITS_16], c.b16);
        EXPECT_EQ(bits[OUT_BITS_24], c.b24);
        // True in every row because of the fixed S32_LE altset, even where the caller asked for
        // S24_3LE or S16_LE alone.
        EXPECT_EQ(bits[OUT_BITS_32], 1);
        // In the first row the maximum stays 96000 although the second altset lists 384000.
        EXPECT_EQ(get_out_dev_max_sample(), c.max_rate);
        EXPECT_EQ(get_out_dev_min_sample(), c.min_rate);
    }
    EXPECT_TRUE(logged("max_rate = 96000, min_rate = 44100\n"));
    EXPECT_TRUE(logged("max_rate = 32000, min_rate = 8000\n"));

    /* A DAC without a description: no widths, limits as they were. */
    std::remove(box_.path("/proc/asound/card1/stream0").c_str());
    ASSERT_EQ(set_out_device(0, USB_HOST), USB_HOST);
    EXPECT_TRUE(logged("dev format 16=0 24=0 32=0\n"));
    // This is the limit left by the S32_LE row, the last to run.
    EXPECT_EQ(get_out_dev_max_sample(), 768000);
    int out = 0, type = 0;
    // With no width flag set there is nothing to convert to, so even a 16-bit source is refused.
    EXPECT_EQ(update_pcm_out_stream_bits(16, &out, &type), -1);
    EXPECT_TRUE(logged("invalid bit_type 0, src_bits=16\n"));
}

// Limits belong to a device and can be set before it is selected, while the getters answer for the
// selected device. BTSRC's 96000 is therefore invisible until BTSRC is chosen. OUT_DEV_NUM and -1
// lie just outside the table and are logged without being stored.
TEST_F(PcmOutput, RateLimitsAreSetPerDeviceWithinTheTable)
{
    board_only();
    set_out_dev_sample_array_max(BTSRC, 96000);
    set_out_dev_sample_array_min(BTSRC, 44100);
    set_out_dev_sample_array_max(OUT_DEV_NUM, 1);
    set_out_dev_sample_array_min(-1, 1);
    EXPECT_EQ(get_out_dev_max_sample(), 0) << "USB_HOST_NULL is selected";
    ASSERT_EQ(set_out_device(0, BTSRC), BTSRC);
    EXPECT_EQ(get_out_dev_max_sample(), 96000);
    EXPECT_EQ(get_out_dev_min_sample(), 44100);
    EXPECT_TRUE(logged("invalid out_dev 8 for max rate 1\n"));
    EXPECT_TRUE(logged("invalid out_dev -1 for min rate 1\n"));
}

TEST_F(PcmOutput, OutputWidthAndConversionPerDevice)
{
    struct Case {
        const char *usb_formats; /* for USB_HOST */
        // out and type are compared only when result is 0, so the zeros in refused rows are
        // fillers.
        int dev, src, result, out, type;
    };
    // BTSRC brings each listed source to 16 bits and SPDIF_TX goes no higher than 24. A USB DAC
    // gets its widest format, not the nearest: with S24_3LE and S32_LE both on offer, a 16-bit
    // source goes to 32.
    const std::vector<Case> cases = {
        {nullptr, LOCAL_ANALOG, 16, 0, 16, STREAM_NONE},
        {nullptr, LOCAL_ANALOG, 24, 0, 24, STREAM_NONE},
        {nullptr, LOCAL_ANALOG, 20, 0, 20, STREAM_NONE}, /* takes all: any width passes */
        {nullptr, BTSRC, 16, 0, 16, STREAM_NONE},
        {nullptr, BTSRC, 24, 0, 16, STREAM_24_TO_16},
        {nullptr, BTSRC, 32, 0, 16, STREAM_32_TO_16},
        {nullptr, SPDIF_TX, 32, 0, 24, STREAM_32_TO_24},
        {nullptr, SPDIF_TX, 16, 0, 16, STREAM_NONE},
        {nullptr, SPDIF_TX, 20, -1, 0, 0},
        {nullptr, I2S3_OUT, 32, 0, 32, STREAM_NONE},
        {"S24_3LE", USB_HOST, 16, 0, 24, STREAM_16_TO_24},
        {"S24_3LE", USB_HOST, 32, 0, 24, STREAM_32_TO_24},
        {"S32_LE", USB_HOST, 16, 0, 32, STREAM_16_TO_32},
        {"S32_LE", USB_HOST, 24, 0, 32, STREAM_24_TO_32},
        {"S16_LE S32_LE", USB_HOST, 24, 0, 32, STREAM_24_TO_32},
        {"S24_3LE S32_LE", USB_HOST, 16, 0, 32, STREAM_16_TO_32},
        {nullptr, NO_OUT_DEV, 16, -1, 0, 0},
        {nullptr, USB_HOST_NULL, 32, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dev) + "/" + std::to_string(c.src));
        if (c.usb_formats) {
            // This call is needed for the card list. The description it writes has to be replaced,
            // since its S32_LE altset would turn the 24 expected in the S24_3LE rows into 32.
            board_with_dac(c.usb_formats, "44100");
            /* Only the first altset this time. */
            box_.write("/proc/asound/card1/stream0",
                       std::string("Playback:\n    Format: ") + c.usb_formats +
                           "\n    Rates: 44100\n");
        } else {
            board_only();
        }
        ASSERT_EQ(set_out_device(0, c.dev), c.dev == NO_DEFINED ? NO_OUT_DEV : c.dev);
        int out = 0, type = 0;
        EXPECT_EQ(update_pcm_out_stream_bits(c.src, &out, &type), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(type, c.type);
        }
    }
    EXPECT_TRUE(logged("invalid bits 20\n"));
}

TEST_F(PcmOutput, BlocksReachTheSelectedDeviceByteExact)
{
    board_with_dac("S24_3LE", "44100, 96000");
    struct Case {
        int dev, card, device, rate, bits;
    };
    // card and device name the WAV file that has to receive the blocks, so a block sent to another
    // PCM would be missed there.
    for (const Case &c : {Case{SPDIF_TX, 0, 4, 44100, 16}, Case{USB_HOST, 1, 0, 96000, 24},
                          Case{I2S3_OUT, 0, 3, 192000, 32}, Case{LOCAL_ANALOG, 0, 0, 48000, 16}}) {
        SCOPED_TRACE(c.dev);
        ASSERT_EQ(set_out_device(0, c.dev), c.dev);
        // Selecting a device does not open it; pcm_device_config does, and until then writes are
        // refused.
        EXPECT_EQ(player_pcm_write("x", 1), -1) << "not open yet";
        ASSERT_EQ(pcm_device_config(nullptr, c.rate, c.bits, 2), 0);
        // A period lasts a twenty-fifth of a second, 40 ms: 44100 / 25 is 1764 frames, 96000 / 25
        // is 3840.
        EXPECT_EQ(g_pcm_device->config.period_size, static_cast<unsigned>(c.rate / 25));
        EXPECT_EQ(g_pcm_device->config.period_count, 2u);
        EXPECT_EQ(g_pcm_device->config.channels, 2u);
        // The block is exactly one period: 1764 frames of two 2-byte samples make 7056 bytes, and
        // 3840 frames of two 3-byte samples make 23040.
        std::string block(static_cast<size_t>(c.rate / 25) * 2 * static_cast<size_t>(c.bits / 8),
                          '\0');
        // The pattern repeats only after 256 bytes and starts at the device's number, so shifted,
        // swapped or foreign bytes show up as a difference.
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>((i * 7 + static_cast<size_t>(c.dev)) & 0xff);
        EXPECT_EQ(player_pcm_write(block.data(), static_cast<int>(block.size())), 0);
        EXPECT_EQ(player_pcm_write(block.data(), static_cast<int>(block.size())), 0);
        // The file is read only after the close. From here on writes are refused again, as they
        // were before the configuration.
        player_pcm_close();
        EXPECT_EQ(g_pcm_device->dev[c.dev].opened, 0);
        EXPECT_EQ(player_pcm_write(block.data(), static_cast<int>(block.size())), -1);
        std::string file = out_file(c.card, c.device);
        EXPECT_EQ(wav_rate(file), static_cast<uint32_t>(c.rate));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing tens of kilobytes of binary
        // data.
        EXPECT_TRUE(wav_data(file) == block + block);
    }
    EXPECT_TRUE(logged("try to close pcm dev, out_dev=SPDIF_TX\n"));
    EXPECT_TRUE(logged("end of close pcm dev, out_dev=LOCAL_ANALOG\n"));
}

TEST_F(PcmOutput, I2s3UsesLongerPeriodsAtTheCdRates)
{
    board_only();
    ASSERT_EQ(set_out_device(0, I2S3_OUT), I2S3_OUT);
    // 44100 and 88200 share 7056 frames, which is 160 ms and 80 ms. The other two rates keep the
    // 40 ms rule: 768000 / 25 is 30720.
    for (auto [rate, period] : {std::pair{44100, 7056u}, std::pair{88200, 7056u},
                                std::pair{96000, 3840u}, std::pair{768000, 30720u}}) {
        ASSERT_EQ(pcm_device_config(nullptr, rate, 16, 2), 0);
        EXPECT_EQ(g_pcm_device->config.period_size, period) << rate;
        // Needed in each round, because a device that is still open would keep the format of the
        // round before.
        player_pcm_close();
    }
}

TEST_F(PcmOutput, RatesWithoutAPeriodSizeAreRefused)
{
    board_only();
    ASSERT_EQ(set_out_device(0, SPDIF_TX), SPDIF_TX);
    // The period message goes to stderr and not to the log, so it has to be captured; the summary
    // line is looked up in the log as usual.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pcm_device_config(nullptr, 32000, 16, 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Period size is 0Hz, device only supports >= 1Hz\n"), std::string::npos)
        << err;
    EXPECT_TRUE(logged("error config pcm params\n"));
    EXPECT_EQ(g_pcm_device->dev[SPDIF_TX].opened, 0);
    // No output file may exist, which shows that the configuration was refused before the PCM was
    // opened.
    EXPECT_FALSE(box_.exists("/tmp/alsa/hw-0-4.wav"));
}

TEST_F(PcmOutput, AnOpenDeviceKeepsItsFormatUntilClosed)
{
    board_only();
    ASSERT_EQ(set_out_device(0, SPDIF_TX), SPDIF_TX);
    ASSERT_EQ(pcm_device_config(nullptr, 44100, 16, 2), 0);
    // One period at each rate: 1764 frames for 44100 and 1920 for 48000, at four bytes a frame.
    // Both have to arrive unchanged in one file marked 44100, although the second configuration
    // call answers 0.
    std::string a(1764 * 4, 'a'), b(1920 * 4, 'b');
    EXPECT_EQ(player_pcm_write(a.data(), static_cast<int>(a.size())), 0);
    EXPECT_EQ(pcm_device_config(nullptr, 48000, 16, 2), 0);
    EXPECT_EQ(player_pcm_write(b.data(), static_cast<int>(b.size())), 0);
    player_pcm_close();
    std::string file = out_file(0, 4);
    EXPECT_EQ(wav_rate(file), 44100u);
    EXPECT_TRUE(wav_data(file) == a + b);
}

TEST_F(PcmOutput, DevicesWithoutAPcm)
{
    board_only();
    char block[64] = {0};
    ASSERT_EQ(set_out_device(0, NO_OUT_DEV), NO_OUT_DEV);
    // With NO_OUT_DEV reads and writes report success without a PCM behind them, yet a
    // configuration is refused.
    EXPECT_EQ(player_pcm_write(block, sizeof block), 0);
    EXPECT_EQ(player_pcm_read(block, sizeof block), 0);
    EXPECT_EQ(pcm_device_config(nullptr, 44100, 16, 2), -1);

    /* The Bluetooth output cannot open yet: configuration goes on, writes
     * are refused. */
    ASSERT_EQ(set_out_device(0, BTSRC), BTSRC);
    EXPECT_EQ(pcm_device_config(nullptr, 44100, 16, 2), 0);
    EXPECT_TRUE(logged("bt open failed!!!!\n"));
    EXPECT_EQ(player_pcm_write(block, sizeof block), -1);
    player_pcm_close();

    ASSERT_EQ(set_out_device(0, SPDIF_TX), SPDIF_TX);
    // A real device that is not open refuses the read, unlike NO_OUT_DEV above, which answers 0.
    EXPECT_EQ(player_pcm_read(block, sizeof block), -1) << "not open";
}

TEST_F(PcmOutput, WritesAndReopeningsFromTwoThreadsNeverMeetOnAHandle)
{
    board_only();
    ASSERT_EQ(set_out_device(0, SPDIF_TX), SPDIF_TX);
    // Both values are shared between the writer and the main thread, hence atomics.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        std::string block(1764 * 4, 'w');
        while (!stop) {
            int r = player_pcm_write(block.data(), static_cast<int>(block.size()));
            // 0 means the block went to an open device and -1 that it fell between a close and the
            // next opening. No other result is allowed.
            EXPECT_TRUE(r == 0 || r == -1) << r;
            if (r == 0)
                written++;
        }
    });
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(pcm_device_config(nullptr, 44100, 16, 2), 0);
        player_pcm_close();
    }
    // The device now stays open, so the writer can reach ten successful blocks even if few of its
    // writes met an open device during the 200 rounds.
    ASSERT_EQ(pcm_device_config(nullptr, 44100, 16, 2), 0);
    wait_for([&] { return written >= 10; }, k_event_bound, std::chrono::milliseconds(1));
    // The order matters: the writer is stopped and joined before the close, so no write can
    // overlap it and the count is final when it is checked.
    stop = true;
    writer.join();
    player_pcm_close();
    EXPECT_GE(written, 10);
}

TEST_F(PcmOutput, TheCheckReportsTheFirstLimitOutOfRange)
{
    board_only();
    testing::internal::CaptureStderr();
    // Both calls run under one capture. Since the captured text equals the single period message,
    // the accepted call has to print nothing.
    EXPECT_EQ(pcm_config_supported(0, 4, 2, 44100, 16, 1764, 2), 1);
    EXPECT_EQ(pcm_config_supported(0, 4, 2, 44100, 16, 0, 2), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Period size is 0Hz, device only supports >= 1Hz\n");
    // Blanks and tabs go wherever they stand, at both ends and after the commas, while the commas
    // stay as separators.
    char text[] = " 44100, 48000,\t96000 ";
    EXPECT_STREQ(remove_spaces(text), "44100,48000,96000");
}

} // namespace
