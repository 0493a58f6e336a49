/*
 * The Bluetooth output against the scripted Bluetooth world: the peer
 * found in the audio daemon's stream list, the PCM opened for it (the test
 * ALSA configuration's Bluetooth PCM, a WAV file), its set-up and writes,
 * arming, the width and rate changes, and hostile stream lists that must
 * never reach a PCM name.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "alsa_test_env.h"
#include "box_root.h"
#include "bt_pcm_control.h"
#include "bt_world.h"
#include "pcm_control.h"

namespace {

const char k_addr[] = "11:22:33:44:55:66";

std::string wav_data(const std::string &file)
{
    if (file.size() < 44)
        return "";
    uint32_t n = 0;
    memcpy(&n, file.data() + 40, 4);
    return file.substr(44, n);
}

uint16_t wav_u16(const std::string &file, size_t at)
{
    uint16_t v = 0;
    if (file.size() >= at + 2)
        memcpy(&v, file.data() + at, 2);
    return v;
}

int open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

class BtOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_test_alsa_config();
        box.mkdir("/tmp/alsa");
        setenv("TQ58_ALSA_OUT", box.path("/tmp/alsa").c_str(), 1);
        init_pcm_device();
    }
    void TearDown() override
    {
        bt_pcm_close();
        set_bt_pcm_enable(0);
        uninit_pcm_device();
    }
    std::string out_file() const { return "/tmp/alsa/bluealsa-" + std::string(k_addr) + "-a2dp.wav"; }

    BoxRoot box;
    BtWorld world{box};
};

} // namespace

// Runs first: nothing has been set up in this process yet.
TEST(BtOutputChunk, IsAKibiframeOfStereoSixteenBitBeforeAnySetUp)
{
    EXPECT_EQ(get_bt_chunk_bytes(), 8192);
}

TEST(BtOutputPlan, HalfASecondOfBufferAtMostInQuarterPeriods)
{
    struct Case {
        unsigned int max_us, buffer_us, period_us;
    } cases[] = {{2000000, 500000, 125000}, {200000, 200000, 50000}, {500000, 500000, 125000}};
    for (const auto &c : cases) {
        unsigned int b = 0, p = 0;
        bt_pcm_buffer_plan(c.max_us, &b, &p);
        EXPECT_EQ(b, c.buffer_us) << c.max_us;
        EXPECT_EQ(p, c.period_us) << c.max_us;
    }
}

TEST_F(BtOutput, FindsTheListedPeerAndWritesItsBlocks)
{
    world.set_stream(k_addr, "SBC", "S16_LE", 2, 44100, true);
    char addr[18] = "";
    ASSERT_EQ(get_bt_dev(addr), 0);
    EXPECT_STREQ(addr, k_addr);

    // nothing is open yet, so the output counts as armed
    ASSERT_EQ(snd_pcm_open_bt(), 0);
    ASSERT_EQ(set_bt_params(nullptr, 44100, 16, 2), 2);
    std::vector<unsigned char> block(4096);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(bt_pcm_write(block.data(), 4096), 1024);
    EXPECT_EQ(bt_pcm_write_frames(block.data(), 16), 16);
    bt_pcm_close();
    EXPECT_EQ(bt_pcm_write(block.data(), 4096), -1) << "closed";

    std::string wav = box.read(out_file());
    EXPECT_EQ(wav_u16(wav, 22), 2u);
    EXPECT_EQ(wav_u16(wav, 34), 16u);
    std::string expect(reinterpret_cast<const char *>(block.data()), block.size());
    expect += expect.substr(0, 64);
    EXPECT_EQ(wav_data(wav), expect);
}

TEST_F(BtOutput, OnceOpenOnlyARearmedOutputOpensAndSetsUpAgain)
{
    world.set_stream(k_addr, "SBC", "S16_LE", 2, 44100, true);
    ASSERT_EQ(snd_pcm_open_bt(), 0);
    ASSERT_EQ(set_bt_params(nullptr, 44100, 16, 2), 2);
    const size_t lists = world.commands("bluealsa-cli").size();

    // not armed: the open PCM stays, nothing is asked, nothing set up
    world.clear_stream();
    EXPECT_EQ(snd_pcm_open_bt(), 0);
    EXPECT_EQ(set_bt_params(nullptr, 48000, 16, 2), 2);
    EXPECT_EQ(world.commands("bluealsa-cli").size(), lists);
    short frame[2] = {1, 2};
    EXPECT_EQ(bt_pcm_write(frame, 4), 1) << "the old PCM still takes blocks";

    // armed, with no peer listed: the open fails and nothing stays open
    set_bt_pcm_enable(1);
    EXPECT_EQ(snd_pcm_open_bt(), -1);
    EXPECT_EQ(bt_pcm_write(frame, 4), -1);
    EXPECT_EQ(set_bt_params(nullptr, 44100, 16, 2), 1) << "armed, but no PCM";
}

TEST_F(BtOutput, TwentyRearmedTracksKeepTheDescriptorCount)
{
    world.set_stream(k_addr, "SBC", "S16_LE", 2, 44100, true);
    ASSERT_EQ(snd_pcm_open_bt(), 0);
    ASSERT_EQ(set_bt_params(nullptr, 44100, 16, 2), 2);
    const int fds = open_fds();
    short frames[64] = {};
    for (int i = 0; i < 20; i++) {
        set_bt_pcm_enable(1);
        ASSERT_EQ(snd_pcm_open_bt(), 0) << i;
        ASSERT_EQ(set_bt_params(nullptr, i % 2 ? 48000 : 44100, 16, 2), 2) << i;
        ASSERT_EQ(bt_pcm_write(frames, sizeof frames), 32) << i;
    }
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(BtOutput, WidthAndRateChangesApplyFromTheNextTrack)
{
    world.set_stream(k_addr, "LDAC", "S32_LE", 2, 96000, true);
    ASSERT_EQ(snd_pcm_open_bt(), 0);
    ASSERT_EQ(set_bt_params(nullptr, 44100, 16, 2), 2);
    set_out_device(0, BTSRC);

    struct Case {
        int bits;
        int result;
        int out_bits; // what a 16-bit track then goes out as
    } widths[] = {{24, 0, 24}, {32, 0, 32}, {16, 0, 16}, {20, 1, 16}, {0, 1, 16}, {8, 1, 16}};
    for (const auto &c : widths) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(change_format_set_param(c.bits), c.result);
        int out = 0, type = 0;
        ASSERT_EQ(update_pcm_out_stream_bits(16, &out, &type), 0);
        EXPECT_EQ(out, c.out_bits);
    }

    struct RateCase {
        int rate, result, max;
    } rates[] = {{48000, 0, 48000}, {8000, 0, 8000}, {96000, 0, 96000},
                 {7999, 1, 96000},  {96001, 1, 96000}, {192000, 1, 96000}};
    for (const auto &c : rates) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(change_rate_set_params(c.rate), c.result);
        EXPECT_EQ(get_out_dev_max_sample(), c.max);
    }

    // a change re-arms: the next track's set-up takes the new width, and
    // the PCM reads the packed 24-bit frames the engine writes
    ASSERT_EQ(change_format_set_param(24), 0);
    ASSERT_EQ(snd_pcm_open_bt(), 0);
    ASSERT_EQ(set_bt_params(nullptr, 48000, 24, 2), 2);
    unsigned char frames[6 * 10];
    for (size_t i = 0; i < sizeof frames; i++)
        frames[i] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(bt_pcm_write(frames, sizeof frames), 10);
    bt_pcm_close();
    std::string wav = box.read(out_file());
    EXPECT_EQ(wav_u16(wav, 34), 24u);
    EXPECT_EQ(wav_data(wav), std::string(reinterpret_cast<const char *>(frames), sizeof frames));
    change_format_set_param(16);
}

TEST_F(BtOutput, HostileStreamListsNameNoPeer)
{
    const std::string long_path = "/org/bluealsa/hci0/dev_11_22_33_44_55_66/" + std::string(300, 'a');
    const char *lines[] = {
        "/org/bluealsa/hci0/dev_1_2_3_4_5_6/a2dpsrc/sink",
        "/org/bluealsa/hci0/dev_aa_bb_cc_dd_ee_ff/a2dpsrc/sink",
        "/org/bluealsa/hci0/dev_$(touch PWNED)_22_33_44_55_66/a2dpsrc/sink",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66;touch PWNED/a2dpsrc/sink",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dp'src/sink",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66\"/a2dpsrc/sink",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66,DEV=00:00:00:00:00:00/a2dpsrc/sink",
        "/org/bluealsa/hci0/dev_11:22:33:44:55:66/a2dpsrc/sink",
        long_path.c_str(),
        "",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        world.set_raw_pcms(std::string(line) + "\n");
        char addr[18] = "unchanged";
        EXPECT_EQ(get_bt_dev(addr), -1);
        EXPECT_STREQ(addr, "unchanged");
        set_bt_pcm_enable(1);
        EXPECT_EQ(snd_pcm_open_bt(), -1);
    }
    // a bad line before a good one is passed over
    world.set_raw_pcms("junk\n/org/bluealsa/hci0/dev_1_2_3_4_5_6/a2dpsrc/sink\n"
                       "  /org/bluealsa/hci0/dev_AA_BB_CC_DD_EE_0F/a2dpsrc/sink  \n");
    char addr[18] = "";
    EXPECT_EQ(get_bt_dev(addr), 0);
    EXPECT_STREQ(addr, "AA:BB:CC:DD:EE:0F");

    EXPECT_FALSE(std::filesystem::exists("PWNED"));
    EXPECT_FALSE(box.exists("/PWNED"));
    for (const auto &e : std::filesystem::directory_iterator(box.path("/tmp/alsa")))
        ADD_FAILURE() << "a PCM was opened: " << e.path();
}
