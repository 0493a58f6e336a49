/*
 * The Bluetooth peer registry against the scripted Bluetooth world, with
 * the stack's clock stepped: discovery's pages on "/ui", the table update,
 * the peer actions and the source changes as tables of world states
 * against answers, commands and table rows, and hostile stack output.
 */
#include <gtest/gtest.h>

#include <cJSON.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bluetooth_db.h"
#include "box_log.h"
#include "bt_peer_registry.h"
#include "bt_peer_table.h"
#include "bt_test_clock.h"
#include "bt_world.h"
#include "control_test_util.h"
#include "pcm_control.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// All three use the uppercase, colon-separated form. The case matters, since the registry refuses
// lowercase addresses, as the listing test below shows.
const char A[] = "AA:AA:AA:AA:AA:01", B[] = "BB:BB:BB:BB:BB:02", C[] = "CC:CC:CC:CC:CC:03";

// Used where a test needs many peers. Different numbers have to give different addresses, because
// the discovery test counts a repeated one as an error.
std::string addr_of(int i) { return bt_numbered_addr(i); }

/* One answer: code, the argument and the body, checked against its
 * header. */
struct Answer {
    std::string code;
    // Four hex digits can never give -1, so this value marks an answer whose header was too short
    // to read.
    int arg = -1;
    std::string body;
};

// Splits an answer into a 4-character code, its total length and an argument, each of the two as
// four hex digits, and the body. In "a648000C0001" the length 000C is 12, the bare header, and the
// argument is 1.
Answer parse_answer(const std::string &text)
{
    Answer a;
    EXPECT_GE(text.size(), 12u) << text;
    // EXPECT_GE only records the failure, so the function has to return here itself; substr and
    // stoul would throw on a text this short.
    if (text.size() < 12)
        return a;
    a.code = text.substr(0, 4);
    EXPECT_EQ(std::stoul(text.substr(4, 4), nullptr, 16), text.size()) << text;
    a.arg = static_cast<int>(std::stoul(text.substr(8, 4), nullptr, 16));
    a.body = text.substr(12);
    // The limit includes the header. A listing that needs more has to be split over several
    // answers.
    EXPECT_LE(text.size(), 979u);
    return a;
}

struct PageDevice {
    int id;
    std::string addr, name;
    int status;
};

/* The devices of a page body; fails the test when it is no valid JSON
 * array of the page's count. */
std::vector<PageDevice> page_devices(const Answer &a)
{
    std::vector<PageDevice> out;
    cJSON *arr = cJSON_Parse(a.body.c_str());
    EXPECT_TRUE(arr && cJSON_IsArray(arr)) << a.body;
    // Returns what there is so far, an empty list, since the item loop needs a parsed array.
    if (!arr)
        return out;
    // In a page the header's argument is the number of devices it carries.
    EXPECT_EQ(cJSON_GetArraySize(arr), a.arg);
    cJSON *o;
    cJSON_ArrayForEach(o, arr)
    {
        out.push_back({cJSON_GetObjectItem(o, "id")->valueint,
                       cJSON_GetObjectItem(o, "addr")->valuestring,
                       cJSON_GetObjectItem(o, "name")->valuestring,
                       cJSON_GetObjectItem(o, "status")->valueint});
    }
    // The strings were copied into PageDevice above, so the tree they came from can be freed.
    cJSON_Delete(arr);
    return out;
}

std::string addr_body(const std::string &addr)
{
    return "{\"addr\":\"" + addr + "\"}";
}

/* The whole answer text of an address reply. */
std::string addr_answer(const std::string &code, int arg, const std::string &addr)
{
    char head[16];
    // The length covers header and body. An address body has 28 characters, so the total is 40, or
    // 0028, and a6bd with argument 1 begins a6bd00280001.
    snprintf(head, sizeof head, "%04X%04X", static_cast<unsigned>(12 + addr_body(addr).size()),
             static_cast<unsigned>(arg));
    return code + head + addr_body(addr);
}

// Joins the peer table fixture with a PCM device table, a scripted Bluetooth world, a stepped
// clock and an inbox for the answers. Tests note the size of the command log or the inbox first,
// act, and then look only at what came after that mark.
class Registry : public PeerTableTest {
protected:
    void SetUp() override
    {
        init_pcm_device();
        PeerTableTest::SetUp();
        get_bt_db();
    }
    void TearDown() override
    {
        // Discovery works in the background on the peer table, so it has to end before the base
        // fixture takes that table down.
        stop_bt_discovery();
        PeerTableTest::TearDown();
        uninit_pcm_device();
        inbox.reset();
    }

    /* The answers that arrived since from. */
    std::vector<Answer> answers(size_t from = 0) const
    {
        std::vector<Answer> out;
        for (const auto &t : inbox->texts(0, from))
            out.push_back(parse_answer(t));
        return out;
    }
    /* Waits for count answers since from. */
    std::vector<Answer> wait_answers(size_t n, size_t from)
    {
        // The result of the wait is ignored. After a timeout the list is simply shorter, so
        // callers check its size before they use an element; it may also hold more than n answers.
        inbox->wait_count(0, n, from, k_event_bound);
        return answers(from);
    }
    // The mark that commands_since takes.
    size_t log_size() const { return world.commands().size(); }
    /* Waits (real time) until discovery has ended its scan. */
    /* Waits for the scan's end (its passes run stand-in commands: some
     * seconds on a quiet machine). */
    bool eventually_killall() const
    {
        // Only the last command counts. An earlier kill followed by further commands does not pass
        // for the end of the scan.
        return wait_for(
            [this] {
                auto cmds = world.commands();
                return !cmds.empty() && cmds.back() == "killall -9 bluetoothctl";
            },
            slow_bound(10s));
    }
    std::vector<std::string> commands_since(size_t from) const
    {
        // The start is capped at the log's size, so a mark beyond the end gives an empty list and
        // not an invalid iterator.
        auto all = world.commands();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                        all.end());
    }

    BtWorld world{box};
    SteppedBtClock clock;
    // Held by pointer so that TearDown can end it at a chosen point, after discovery and the
    // device are down.
    std::unique_ptr<UiInbox> inbox = std::make_unique<UiInbox>();
};

} // namespace

TEST_F(Registry, DiscoveryReportsEveryDeviceOnceInPagesForAMinute)
{
    // two devices known from before, paired and connected
    store(A, "Known A", BT_DEV_PAIRED);
    store(B, "Known B", BT_DEV_CONNECTED);
    world.add_peer({A, "Known A", true, true, false});
    world.add_peer({B, "Known B", true, true, true});
    world.add_peer({C, "First new", false, false, false});
    // more come into range as the minute passes, with long names that
    // need several pages
    const long long t0 = clock.now_ms();
    // The callback compares with exact times, so the clock's steps have to land on 5000 and 20000
    // ms after the start for these peers to appear. The quotes, percent sign, ampersand and
    // backslash in the names have to survive the JSON encoding.
    clock.on_step([this, t0](long long now) {
        if (now - t0 == 5000)
            for (int i = 0; i < 30; i++)
                world.add_peer({addr_of(i), "Speaker \"" + std::to_string(i) + "\" " +
                                                std::string(40, 'x') + " % & \\ end",
                                false, false, false});
        if (now - t0 == 20000)
            world.add_peer({addr_of(99), "Late one", false, false, false});
    });
    // The start returns while the scan goes on in the background, which is what makes the second
    // call meet a running discovery.
    ASSERT_EQ(start_bt_discovery(), 0);
    EXPECT_EQ(start_bt_discovery(), -1) << "one at a time";
    ASSERT_TRUE(eventually_killall());
    stop_bt_discovery();

    // The minute is measured on the stepped clock, and it has to be exact: the scan may end
    // neither early nor one step late.
    EXPECT_EQ(clock.now_ms() - t0, 60000);
    std::vector<PageDevice> seen;
    size_t pages = 0;
    for (const auto &a : answers()) {
        ASSERT_EQ(a.code, "a6b7");
        for (const auto &d : page_devices(a))
            seen.push_back(d);
        pages++;
    }
    // Thirty names of more than 60 characters are over 1800 characters before keys and addresses,
    // so they cannot fit into one answer of at most 979. The late device is not even in range when
    // they are first found.
    EXPECT_GE(pages, 4u);
    // A and B from the table, C, the thirty speakers and the late one: 34 in all, although many
    // passes see the same peers again.
    ASSERT_EQ(seen.size(), 2u + 1 + 30 + 1);
    std::set<std::string> addrs;
    for (size_t i = 0; i < seen.size(); i++) {
        // The numbering runs from 1 to 34 across the pages and does not start again on each page.
        EXPECT_EQ(seen[i].id, static_cast<int>(i + 1)) << "ids continue";
        EXPECT_TRUE(addrs.insert(seen[i].addr).second) << seen[i].addr << " twice";
    }
    // The order is part of the contract: peers already in the table first, then new ones as they
    // are found.
    EXPECT_EQ(seen[0].addr, A);
    EXPECT_EQ(seen[1].status, BT_DEV_CONNECTED);
    EXPECT_EQ(seen[2].addr, C);
    EXPECT_EQ(seen[3].name, "Speaker \"0\" " + std::string(40, 'x') + " % & \\ end");
    EXPECT_EQ(seen.back().addr, addr_of(99));
    // the new ones are stored once each
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT DEVICE_ADDR) FROM BT_STATUS"), "34|34\n");
    // and the scan was started, then ended by the kill at the minute
    auto cmds = world.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "bluetoothctl scan on"), cmds.end());
    EXPECT_EQ(cmds.back(), "killall -9 bluetoothctl");

    // a finished discovery may be started again
    EXPECT_EQ(start_bt_discovery(), 0);
    stop_bt_discovery();
}

TEST_F(Registry, TableUpdateKeepsPairedForgetsUnseenAndAddsNew)
{
    store(A, "Gone, never paired", BT_DEV_SEEN);
    store(B, "Gone, paired", BT_DEV_PAIRED);
    store(C, "Still here", BT_DEV_SEEN);
    world.add_peer({C, "Still here", false, false, false});
    world.add_peer({addr_of(1), "New 1", false, false, false});
    world.add_peer({addr_of(2), "New 2", false, false, false});

    bt_device_t paired[MAX_DEVICES];
    paired[0] = bt_device(addr_of(2), "New 2", BT_DEV_PAIRED);
    // Goes in as the number of filled entries and comes back as 3. C and New 1 are appended, while
    // New 2 is already in the array and is not added twice.
    int count = 1;
    const size_t from = log_size();
    ASSERT_EQ(search_and_update_devices(paired, &count), 0);
    // The last wait asked of the stepped clock, so these fifteen seconds pass without a real
    // delay.
    EXPECT_EQ(clock.waits().back(), 15000);
    auto cmds = commands_since(from);
    ASSERT_GE(cmds.size(), 2u);
    // A running bluetoothctl is ended before the list of devices is asked for.
    EXPECT_EQ(cmds[0], "killall -9 bluetoothctl");
    EXPECT_EQ(cmds[1], "bluetoothctl devices");

    // A is gone because it was neither seen nor paired. B stays without being in range because it
    // is paired. New 2 is stored with status 0, although the caller's array calls it paired.
    EXPECT_EQ(sql("SELECT DEVICE_ADDR, STATUS FROM BT_STATUS ORDER BY ID"),
              std::string(B) + "|1\n" + C + "|0\n" + addr_of(1) + "|0\n" + addr_of(2) + "|0\n");
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(paired[1].address), C);
    EXPECT_EQ(std::string(paired[2].address), addr_of(1));
}

TEST_F(Registry, PeerActionsAgainstTheWorld)
{
    struct Case {
        std::string name;
        std::function<void()> world_before;
        std::function<int()> action;
        // What the call itself returns, which is not the peer's reply: a refused connection still
        // returns 0 and reports the refusal through argument 0 of its answer.
        int result;
        std::vector<std::string> commands; // bluetoothctl and killall commands, in order
        std::string answer;                // "" when none
        std::string rows;                  // ADDR|STATUS by ID afterwards
        std::function<void()> world_after;
    };
    const std::string a(A), b(B);
    // Expected rows are in ID order. Connecting and pairing move B ahead of A, although A was
    // stored first, while removing and disconnecting leave the order alone. After a connection
    // attempt B has status 2 on success and 1 on refusal, even when the stack does not know the
    // peer.
    std::vector<Case> cases = {
        {"connect", [&] { world.add_peer({b, "Phones", true, true, false}); },
         [&] { return bt_connect_device(7, B); }, 0,
         {"bluetoothctl connect " + b, "bluetoothctl info " + b},
         addr_answer("a6bd", 1, b), b + "|2\n" + a + "|0\n",
         [&] { EXPECT_TRUE(world.peer(B).connected); }},
        {"connect refused",
         [&] {
             // The peer exists and is paired, so only the stack's refusal separates this case from
             // the one before.
             world.add_peer({b, "Phones", true, true, false});
             world.refuse_connect(B);
         },
         [&] { return bt_connect_device(1, B); }, 0,
         {"bluetoothctl connect " + b, "bluetoothctl info " + b},
         addr_answer("a6bd", 0, b), b + "|1\n" + a + "|0\n",
         [&] { EXPECT_FALSE(world.peer(B).connected); }},
        {"connect to a peer the stack does not know", [] {},
         [&] { return bt_connect_device(1, B); }, 0,
         {"bluetoothctl connect " + b, "bluetoothctl info " + b},
         addr_answer("a6bd", 0, b), b + "|1\n" + a + "|0\n", [] {}},
        {"pair", [&] { world.add_peer({b, "Phones", false, false, false}); },
         [&] { return bt_pair_device(3, B); }, 0,
         {"bluetoothctl trust " + b, "bluetoothctl pair " + b},
         addr_answer("a6bf", 1, b), b + "|1\n" + a + "|0\n",
         [&] {
             // Pairing also has to leave the peer trusted; the trust command goes out before the
             // pair command.
             EXPECT_TRUE(world.peer(B).paired);
             EXPECT_TRUE(world.peer(B).trusted);
             EXPECT_EQ(clock.waits().back(), 5000);
         }},
        {"remove", [&] { world.add_peer({b, "Phones", true, true, false}); },
         [&] { return bt_remove_device(2, B); }, 0, {"bluetoothctl remove " + b}, "",
         a + "|0\n" + b + "|0\n", [&] { EXPECT_TRUE(world.peer(B).addr.empty()); }},
        {"remove a peer the stack does not know", [] {},
         [&] { return bt_remove_device(2, B) != 0 ? 1 : 0; }, 1,
         {"bluetoothctl remove " + b}, "", a + "|0\n" + b + "|0\n", [] {}},
        {"disconnect", [&] { world.add_peer({b, "Phones", true, true, true}); },
         [&] { return bt_disconnect_device(2, B); }, 0, {"bluetoothctl disconnect " + b}, "",
         a + "|0\n" + b + "|1\n", [&] { EXPECT_FALSE(world.peer(B).connected); }},
        {"disconnect with an ID no row has",
         [&] { world.add_peer({b, "Phones", true, true, true}); },
         [&] { return bt_disconnect_device(9, B); }, -1, {}, "", a + "|0\n" + b + "|1\n",
         [&] { EXPECT_TRUE(world.peer(B).connected); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The database is closed before its file is deleted and opened again afterwards. Each case
        // so starts with fresh IDs, which the actions take as arguments and the expected order
        // depends on.
        bt_db_deinit();
        std::filesystem::remove(box.path(BT_DB_FILE));
        bt_db_init();
        store(A, "Speaker", BT_DEV_SEEN);
        store(B, "Phones", BT_DEV_SEEN);
        // An earlier case may have left B in the world, connected or set to refuse. Cases about an
        // unknown peer depend on its absence.
        world.remove_peer(B);
        c.world_before();
        // Both marks are taken after the preparation, so nothing from the setup or an earlier case
        // is counted.
        const size_t from = log_size();
        const size_t answers_from = inbox->size();
        EXPECT_EQ(c.action(), c.result);
        std::vector<std::string> cmds;
        // Other programs the action may run are left out; the table lists only these two kinds,
        // and their order has to match.
        for (const auto &line : commands_since(from))
            if (line.rfind("bluetoothctl ", 0) == 0 || line.rfind("killall", 0) == 0)
                cmds.push_back(line);
        EXPECT_EQ(cmds, c.commands);
        if (!c.answer.empty()) {
            // On a timeout an empty list is compared, so the failure shows the missing answer next
            // to the expected one.
            auto got = inbox->wait_count(0, 1, answers_from, k_event_bound) ? inbox->texts(0, answers_from)
                                                                 : std::vector<std::string>{};
            EXPECT_EQ(got, std::vector<std::string>{c.answer});
        } else {
            EXPECT_EQ(inbox->count(0, answers_from), 0u);
        }
        EXPECT_EQ(sql("SELECT DEVICE_ADDR || '|' || STATUS FROM BT_STATUS ORDER BY ID"), c.rows);
        c.world_after();
    }
}

TEST_F(Registry, CodecsAndQualitiesRestartTheAudioDaemon)
{
    world.add_peer({A, "Headphones", true, true, true});
    // The limits read at the end of each round are those of the selected output, so BTSRC has to
    // be selected first.
    set_out_device(0, BTSRC);
    const std::string base = "bluealsa -S --device=hci0 --profile=a2dp-source -p hfp-ag ";
    // Codec names are matched exactly: "sbc" is accepted and "SBC" is not. A quality is checked as
    // a whole word too, so one that continues with a shell command is refused.
    struct Case {
        std::string codec, quality;
        int arg;
        std::string started; // "" when bluealsa was left alone
        // Refused rows expect 44100 and 96000 because those are the limits of the ldac row before
        // them: a refusal leaves the limits alone. The rows therefore depend on their order.
        int min, max;
    } cases[] = {
        {"sbc", "high", 1, base + "--codec=sbc --codec=-aac --codec=-ldac", 16000, 48000},
        {"aac", "", 1, base + "--codec=aac --codec=-sbc --codec=-ldac", 8000, 96000},
        {"ldac", "mobile", 1,
         base + "--codec=ldac --codec=-aac --codec=-sbc --ldac-abr --ldac-quality=mobile "
                "--initial-volume=50",
         44100, 96000},
        {"ldac", "ultra", 0, "", 44100, 96000},
        {"ldac", "high; touch PWNED", 0, "", 44100, 96000},
        {"mp3", "high", 0, "", 44100, 96000},
        {"SBC", "", 0, "", 44100, 96000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec + " " + c.quality);
        const size_t from = log_size();
        const size_t answers_from = inbox->size();
        // Returns 0 for refused codecs as well; whether the change was made shows only in the
        // answer's argument.
        ASSERT_EQ(change_bt_source_codec(c.codec.c_str(), c.quality.c_str(), A), 0);
        auto got = wait_answers(1, answers_from);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, "a6b3");
        EXPECT_EQ(got[0].arg, c.arg);
        EXPECT_EQ(got[0].body, addr_body(A));
        std::vector<std::string> daemon;
        for (const auto &line : commands_since(from))
            if (line.rfind("bluealsa ", 0) == 0 || line.rfind("killall", 0) == 0)
                daemon.push_back(line);
        // Not even the kill may appear: the request has to be checked before the running daemon is
        // stopped.
        if (c.started.empty()) {
            EXPECT_TRUE(daemon.empty()) << "nothing stopped";
        } else {
            // the background start logs a moment later
            for (int i = 0; i < 200 && daemon.size() < 2; i++) {
                // Up to 200 pauses of 10 ms give the background start two seconds of real time.
                std::this_thread::sleep_for(10ms);
                // The list is rebuilt from the mark in each round. Without clearing it, the kill
                // would be counted twice and end the loop before the start was logged.
                daemon.clear();
                for (const auto &line : commands_since(from))
                    if (line.rfind("bluealsa ", 0) == 0 || line.rfind("killall", 0) == 0)
                        daemon.push_back(line);
            }
            // The old daemon has to be stopped before the new one starts.
            EXPECT_EQ(daemon, (std::vector<std::string>{"killall -9 bluealsa", c.started}));
        }
        EXPECT_EQ(get_out_dev_min_sample(), c.min);
        EXPECT_EQ(get_out_dev_max_sample(), c.max);
    }

    struct Quality {
        std::string quality;
        // An empty quality is refused here, although the aac row above passes with one. "high
        // --codec=sbc" begins with a valid word, but would add an option to the daemon's command.
        int arg;
    } qualities[] = {{"mobile", 1}, {"standard", 1}, {"high", 1}, {"best", 0}, {"", 0},
                     {"high --codec=sbc", 0}};
    for (const auto &q : qualities) {
        SCOPED_TRACE(q.quality);
        const size_t from = log_size();
        const size_t answers_from = inbox->size();
        ASSERT_EQ(change_bt_ldac_quality(q.quality.c_str(), A), 0);
        auto got = wait_answers(1, answers_from);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, "a6b4");
        EXPECT_EQ(got[0].arg, q.arg);
        const auto cmds = commands_since(from);
        // The kill stands for the restart: it has to occur for accepted qualities and stay out for
        // refused ones.
        const bool killed = std::find(cmds.begin(), cmds.end(), "killall -9 bluealsa") != cmds.end();
        EXPECT_EQ(killed, q.arg == 1);
    }
}

TEST_F(Registry, RateAndWidthChanges)
{
    world.add_peer({A, "Headphones", true, true, true});
    set_out_device(0, BTSRC);
    // rate chooses the call: true changes the sample rate, answered with a6b1, false the sample
    // width, answered with a6b2. In both, value is the number asked for.
    struct Case {
        bool rate;
        int value;
        std::string code;
        int arg;
    } cases[] = {{true, 48000, "a6b1", 1}, {true, 192000, "a6b1", 0}, {true, 0, "a6b1", 0},
                 {false, 24, "a6b2", 1}, {false, 20, "a6b2", 0},     {false, 16, "a6b2", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code + " " + std::to_string(c.value));
        const size_t from = inbox->size();
        ASSERT_EQ(c.rate ? change_bt_source_rate(c.value, A) : change_bt_source_bits(c.value, A), 0);
        auto got = wait_answers(1, from);
        ASSERT_EQ(got.size(), 1u) << "one answer only";
        EXPECT_EQ(got[0].code, c.code);
        EXPECT_EQ(got[0].arg, c.arg);
        EXPECT_EQ(got[0].body, addr_body(A));
    }
    // The 48000 comes from the one accepted rate. The refused 192000 and 0 did not replace it, nor
    // did the changes of width.
    EXPECT_EQ(get_out_dev_max_sample(), 48000);

    // without a connected device: a message and no answer
    world.set_connected(A, false);
    const size_t from = inbox->size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(change_bt_source_rate(44100, A), -1);
    EXPECT_EQ(change_bt_source_bits(16, A), -1);
    EXPECT_EQ(change_bt_source_codec("sbc", "", A), -1);
    EXPECT_EQ(change_bt_ldac_quality("high", A), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // One message for each of the four calls, so none of them may fail silently or report twice.
    EXPECT_EQ(count_of(err, "No connected device found\n"), 4u) << err;
    // Answers arrive asynchronously, so an absence can only be claimed after giving a stray one
    // time to come in.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbox->count(0, from), 0u);
}

TEST_F(Registry, ListingsAsPagesAndHostileStackOutput)
{
    // an empty list sends nothing
    size_t from = inbox->size();
    EXPECT_EQ(send_bt_all_devices(), 0);
    EXPECT_EQ(send_bt_paired_devices(), 0);
    EXPECT_EQ(send_bt_connected_devices(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbox->count(0, from), 0u);

    const std::vector<std::string> names = {
        "Jo's \"Phone\"", "100% R&B", "back\\slash", "ctl\x01\x1b[2J", "$(touch PWNED)", "; rm -rf x",
    };
    std::string raw;
    for (size_t i = 0; i < names.size(); i++)
        raw += "Device " + addr_of(static_cast<int>(i)) + " " + names[i] + "\n";
    // The first four lines are dropped: an address one digit short, one in lowercase, one that is
    // no address, and one without a name. The Controller line has a well-formed address and a
    // name, so it is listed.
    raw += "Device 11:22:33:44:55:6 short\n"
           "Device aa:bb:cc:dd:ee:ff lower\n"
           "Device $(touch PWNED) name\n"
           "Device 11:22:33:44:55:66\n"
           "Controller 00:1A:7D:DA:71:13 box [default]\n";
    world.set_raw_devices(raw);

    from = inbox->size();
    EXPECT_EQ(send_bt_all_devices(), 0);
    auto got = wait_answers(1, from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, "a6b7");
    auto devices = page_devices(got[0]);
    // Six names and the controller make seven entries, still in one page.
    ASSERT_EQ(devices.size(), names.size() + 1) << got[0].body;
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(devices[i].id, static_cast<int>(i + 1));
        EXPECT_EQ(devices[i].addr, addr_of(static_cast<int>(i)));
        // After JSON decoding the names have to be identical, control characters included; nothing
        // is stripped or replaced.
        EXPECT_EQ(devices[i].name, names[i]);
    }
    EXPECT_EQ(devices.back().addr, "00:1A:7D:DA:71:13") << "any first word";

    // stored through the table update, they read back literally
    bt_device_t paired[MAX_DEVICES];
    int count = 0;
    ASSERT_EQ(search_and_update_devices(paired, &count), 0);
    // The row is found by its address because the name holds a single quote, which would end the
    // SQL string.
    std::string stored = sql("SELECT DEVICE_NAME FROM BT_STATUS WHERE DEVICE_ADDR = " +
                             std::string("'") + addr_of(0) + "'");
    EXPECT_EQ(stored, names[0] + "\n");
    EXPECT_EQ(sql("SELECT count(*) FROM BT_STATUS WHERE DEVICE_NAME = '; rm -rf x'"), "1\n");
    // Read as hex so that the control bytes can be compared: 63746C is "ctl", then 01 and 1B, and
    // 5B324A is "[2J".
    EXPECT_EQ(sql("SELECT hex(DEVICE_NAME) FROM BT_STATUS WHERE DEVICE_ADDR = '" + addr_of(3) + "'"),
              "63746C011B5B324A\n");

    // hostile addresses never reach a command
    const size_t cmd_from = log_size();
    // Covers a shell expression, lowercase, a valid address with a command appended, one digit too
    // few and an empty string.
    for (const char *bad : {"$(touch PWNED)", "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF; ls",
                            "AA:BB:CC:DD:EE:F", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(bt_connect_device(1, bad), -1);
        EXPECT_EQ(bt_pair_device(1, bad), -1);
        EXPECT_EQ(bt_remove_device(1, bad), -1);
        EXPECT_EQ(bt_disconnect_device(1, bad), -1);
        EXPECT_EQ(change_bt_source_rate(44100, bad), -1);
        // A malformed address gives the same 0 as a peer that is not paired, not the -1 of the
        // actions.
        EXPECT_EQ(get_bt_device_state(bad), 0);
    }
    EXPECT_TRUE(commands_since(cmd_from).empty());
    // A file created by a name that ran as a command could be in the working directory or in the
    // box's root, so both are checked.
    EXPECT_FALSE(std::filesystem::exists("PWNED"));
    EXPECT_FALSE(box.exists("/PWNED"));
}

TEST_F(Registry, DeviceStatesFromInfo)
{
    world.add_peer({A, "Connected one", true, true, true});
    world.add_peer({B, "Paired one", true, false, false});
    world.add_peer({C, "Seen one", false, false, false});
    struct Case {
        const char *addr;
        // The first number separates connected (2), paired (1) and neither (0). The second knows
        // only connected (2) and not connected (1). A peer that was merely seen and one the stack
        // has never heard of give the same pair, 0 and 1.
        int state, connected;
    } cases[] = {{A, 2, 2}, {B, 1, 1}, {C, 0, 1}, {"DD:DD:DD:DD:DD:04", 0, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(get_bt_device_state(c.addr), c.state) << c.addr;
        EXPECT_EQ(get_bt_connected_state(c.addr), c.connected) << c.addr;
    }
    // Room for the 17 characters of an address and the terminating zero.
    char first[18] = "";
    EXPECT_EQ(get_first_bt_address("bluetoothctl devices Connected", first), 0);
    EXPECT_STREQ(first, A);
    world.set_connected(A, false);
    // With nobody connected the command lists nothing, and the lookup reports that with -1.
    EXPECT_EQ(get_first_bt_address("bluetoothctl devices Connected", first), -1);
}

TEST_F(Registry, SourceModeSelectsTheOutputAndRestartsTheStack)
{
    const size_t from = inbox->size();
    ASSERT_EQ(start_bt_source_mode(), 0);
    EXPECT_EQ(get_out_device(), BTSRC);
    // These limits come with the switch to source mode; the test does not set them itself.
    EXPECT_EQ(get_out_dev_min_sample(), 44100);
    EXPECT_EQ(get_out_dev_max_sample(), 96000);
    // The whole list is compared, so the number, length and order of the waits are all fixed. The
    // 24 seconds pass on the stepped clock.
    EXPECT_EQ(clock.waits(), (std::vector<long long>{20000, 3000, 1000}));
    inbox->wait_count(0, 1, from, k_event_bound);
    // A bare header: the length 000C is its own 12 characters, the argument is 1 and there is no
    // body.
    EXPECT_EQ(inbox->texts(0, from), std::vector<std::string>{"a648000C0001"});
    auto cmds = world.commands();
    ASSERT_FALSE(cmds.empty());
    // The adapter has to be taken down before any other command of the restart.
    EXPECT_EQ(cmds.front(), "hciconfig hci0 down");
    // The daemon is started in the background and may be logged after the call has returned, so
    // the log is read again for up to two seconds.
    for (int i = 0; i < 200; i++) {
        cmds = world.commands();
        if (std::find(cmds.begin(), cmds.end(),
                      "bluealsa -S --device=hci0 --profile=a2dp-source -p hfp-ag --codec=ldac "
                      "--codec=-aac --codec=-sbc") != cmds.end())
            break;
        std::this_thread::sleep_for(10ms);
    }
    // The loop also ends when its time is up, so the search is repeated to tell the two cases
    // apart. This start uses ldac without a quality or an initial volume.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        "bluealsa -S --device=hci0 --profile=a2dp-source -p hfp-ag --codec=ldac "
                        "--codec=-aac --codec=-sbc"),
              cmds.end());
}
