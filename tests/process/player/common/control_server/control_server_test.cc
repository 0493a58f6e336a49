/*
 * The control server's routing of phone requests and its senders, with a
 * real phone on the phone link (a veth link named eth1 carries the default
 * route, a TCP client stands for the phone app) and "/ui" read as the panel
 * daemon would. The request handlers, the sequencer and the folder lister
 * are recording doubles (request_doubles.cc).
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "box_log.h"
#include "box_root.h"
#include "comm_handler_interface.h"
#include "control_test_util.h"
#include "mq_transport.h"
#include "neighbour_standins.h"
#include "request_doubles.h"
#include "thread_state.h"
#include "tunecore_server.h"
#include "zuvo_link.h"
#include "wait_for.h"

namespace {

// Larger than 8 hex digits where a long has 64 bits; the largest long where
// it has 32 (the box).
constexpr long kPastEightDigits =
    LONG_MAX > 0xFFFFFFFFLL ? static_cast<long>(0x123456789LL & LONG_MAX) : LONG_MAX;

using namespace std::chrono_literals;

/* A command text with its header length field filled in. */
std::string request(const std::string &code, const std::string &fields, const std::string &body = "")
{
    char len[8];
    snprintf(len, sizeof len, "%04x", static_cast<unsigned>(8 + fields.size() + body.size()));
    return code + len + fields + body;
}

const std::string k_my_love = MY_LOVE_PLAYLIST_NAME;

class ControlServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(g_mq_init(), 0);
        give_box_network();
        inbox_ = new UiInbox;
        init_zuvo_link();
    }
    static void TearDownTestSuite()
    {
        delete phone_;
        phone_ = nullptr;
        uninit_zuvo_link();
        delete inbox_;
        take_box_network();
        g_mq_deinit();
    }

    void SetUp() override
    {
        if (!phone_)
            phone_ = new PhoneClient;
        if (!phone_->connected() || !get_zuvo_link_status()) {
            ASSERT_TRUE(phone_->connect(k_event_bound));
            wait_for([&] { return get_zuvo_link_status(); });
            ASSERT_EQ(get_zuvo_link_status(), 1);
        }
        set_double_listing({});
        standin_calls_clear();
        ui_from_ = inbox_->size();
    }

    /* Routes one kind-0 message as the command loop does. */
    int route(const std::string &text)
    {
        mq_node_t node{const_cast<char *>(text.c_str()), MQ_FLAG_CMD_TEXT,
                       static_cast<int>(text.size()), nullptr};
        return tunecore_array_queue_trans_soon(&node);
    }

    /* The kind-0 copies on "/ui" since the test began, waiting a little for
     * them to arrive. */
    std::vector<std::string> ui_copies(size_t want)
    {
        wait_for([&] { return inbox_->texts(MQ_FLAG_CMD_TEXT, ui_from_).size() >= want; });
        std::this_thread::sleep_for(50ms);
        return inbox_->texts(MQ_FLAG_CMD_TEXT, ui_from_);
    }

    static UiInbox *inbox_;
    static PhoneClient *phone_;
    BoxRoot box_;
    size_t ui_from_ = 0;
};

UiInbox *ControlServer::inbox_ = nullptr;
PhoneClient *ControlServer::phone_ = nullptr;

TEST_F(ControlServer, RoutesEachRequestToItsHandler)
{
    struct Case {
        std::string text;
        std::vector<std::string> calls;
        std::vector<std::string> phone;
        int result;
    } cases[] = {
        // class 1, pages
        {request("0401", "0002"), {"comm_handler_get_all_song_msg(0, 2)"}, {}, 0},
        {request("0402", "0003"), {"comm_handler_get_artist_msg(0, 3)"}, {}, 0},
        {request("0403", "0000"), {"comm_handler_get_album_msg(0, 0)"}, {}, 0},
        {request("0404", "0001"), {"comm_handler_get_style_msg(0, 1)"}, {}, 0},
        {request("0406", "0006"), {"comm_handler_get_play_queue_msg(0, 6)"}, {}, 0},
        {request("0412", "0000", "Adele"), {"comm_handler_get_artist_song_msg(0, 0, Adele)"}, {}, 0},
        {request("0413", "000c", "Blue"), {"comm_handler_get_album_song_msg(0, 12, Blue)"}, {}, 0},
        {request("0414", "0006", "Jazz"), {"comm_handler_get_style_song_msg(0, 6, Jazz)"}, {}, 0},
        {request("0412", "0000"), {"comm_handler_get_artist_song_msg(0, 0, (null))"}, {}, 0},
        // favourites only by their name; another list or none is not served
        {request("0415", "0006", k_my_love), {"comm_handler_get_playlist_song_msg_love(0, 6)"}, {}, 0},
        {request("0415", "0000", "Road trip"), {}, {}, 0},
        {request("0415", "0000"), {}, {}, 0},
        // replies handed back to the router go to the phone
        {request("0426", "0000"), {"comm_handler_get_queue_position_msg(0)"},
         {k_double_position_reply}, 0},
        // the folder page is the control server's own
        {request("0408", "0000", "mnt/"),
         {"file_scanner_lock()", "file_scanner_free_buf()", "file_scanner_list_sorted(/tmp/)"},
         {"a408000e0000[]"}, 0},
        // the rest of class 1
        {request("0502", "0023"), {"comm_handler_set_volume(0502, 35)"}, {}, 0},
        {request("0201", "0001"), {"comm_handler_media_control(0, 1)"}, {}, 0},
        {request("0102", "0003"), {"comm_handler_set_play_mode(3)"}, {}, 0},
        {request("0104", "0001"), {"comm_handler_set_playing_song_love(1)"}, {}, 0},
        {request("0106", "0001"), {"comm_handler_set_playing_song_to_list(0, 1)"}, {}, 0},
        {request("0622", "0000"), {"handle_manual_update_songs(0622, 0)"}, {}, 0},
        {request("0622", "0001"), {"handle_manual_update_songs(0622, 1)"}, {}, 0},
        {request("0621", "0000"), {"comm_handler_clear_song_db(0621, 0)"}, {}, 0},
        {request("0607", "0000"), {"comm_handler_get_work_mode(0607, 0)"}, {}, 0},
        // accepted codes without an action, and "a6"/"a4" codes: dropped
        {request("0411", "0000"), {}, {}, 0},
        {request("0453", "0000"), {}, {}, 0},
        {request("0405", "0000"), {}, {}, 0},
        {request("0407", "0000"), {}, {}, 0},
        {request("0203", "0000"), {}, {}, 0},
        {request("0498", "0000"), {}, {}, 0},
        {request("0699", "0000"), {}, {}, 0},
        {request("a601", "0000"), {}, {}, 0},
        {request("a401", "0001", "[]"), {}, {}, 0},
        // class 0
        {request("0599", ""), {"comm_handler_answer_0599(0)"}, {}, 0},
        {request("0105", ""), {"comm_handler_get_play_mode()"}, {}, 0},
        {request("0202", ""), {"comm_handler_get_playing_song_msg(0)"}, {}, 0},
        {request("0501", ""), {"comm_handler_get_device_msg(0)"}, {k_double_device_reply}, 0},
        {request("0425", ""), {}, {}, 0},
        {request("0503", ""), {}, {}, -1},
        {request("a202", ""), {}, {}, -1},
        {request("a501", ""), {}, {}, -1},
        // class 2: seek, the first argument the high half of the position
        {request("0103", "000186A0"), {"comm_handler_seek(100000)"}, {}, 0},
        {request("0103", "00000000"), {"comm_handler_seek(0)"}, {}, 0},
        {request("0103", "7FFFFFFF"), {"comm_handler_seek(2147483647)"}, {}, 0},
        {request("0103", "FFFFFFFF"), {"comm_handler_seek(2147483647)"}, {}, 0},
        // class 2: playing a list by kind, the play type set first
        {request("0100", "00030000"), {"set_play_type(0)", "comm_list_play_control(0, 3)"}, {}, 0},
        {request("0100", "00030001"), {"set_play_type(1)", "comm_all_play_control(0, 3)"}, {}, 0},
        {request("0100", "00000002", "Adele"),
         {"set_play_type(2)", "comm_artist_play_control(0, 0, Adele)"}, {}, 0},
        {request("0100", "00010003", "Blue"),
         {"set_play_type(3)", "comm_album_play_control(0, 1, Blue)"}, {}, 0},
        {request("0100", "00020004", "/tmp/udisk0/Music/"),
         {"set_play_type(4)", "comm_folder_play_control(0, 2, /tmp/udisk0/Music/)"}, {}, 0},
        {request("0100", "00040006"), {"set_play_type(6)", "comm_love_play_control(0, 4)"}, {}, 0},
        {request("0100", "0005000A", "Jazz"),
         {"set_play_type(10)", "comm_style_play_control(0, 5, Jazz)"}, {}, 0},
        {request("0100", "00000005"), {}, {}, 0},
        {request("0100", "00000007"), {}, {}, 0},
        {request("0100", "00000009"), {}, {}, 0},
        {request("0100", "0000000B"), {}, {}, 0},
        {request("0101", "00000000"), {}, {}, 0},
        {request("a103", "00000000"), {}, {}, 0},
        // not a command text at all
        {"zzzz0008", {}, {}, -1},
        {"", {}, {}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        standin_calls_clear();
        EXPECT_EQ(route(c.text), c.result);
        EXPECT_EQ(standin_call_texts(), c.calls);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.phone.size(); i++)
            got.push_back(phone_->frame(k_event_bound));
        EXPECT_EQ(got, c.phone);
    }
    // nothing else reached the phone, and no route wrote to "/ui"
    EXPECT_TRUE(phone_->frames(200ms).empty());
    EXPECT_TRUE(inbox_->texts(MQ_FLAG_CMD_TEXT, ui_from_).empty());

    mq_node_t empty{nullptr, MQ_FLAG_CMD_TEXT, 0, nullptr};
    EXPECT_EQ(tunecore_array_queue_trans_soon(&empty), -1);
}

TEST_F(ControlServer, TheLoopTakesOneMessagePerPass)
{
    std::string a = request("0401", "0001"), b = request("0402", "0002");
    ASSERT_EQ(g_mq_push(a.c_str(), MQ_FLAG_CMD_TEXT, static_cast<int>(a.size())), 0);
    ASSERT_EQ(g_mq_push(b.c_str(), MQ_FLAG_CMD_TEXT, static_cast<int>(b.size())), 0);
    // kinds of 49 and above are taken off and do nothing
    ASSERT_EQ(g_mq_push("x", 60, 1), 0);
    EXPECT_EQ(player_server_handle_one(), 1);
    EXPECT_EQ(standin_call_texts(), std::vector<std::string>{"comm_handler_get_all_song_msg(0, 1)"});
    EXPECT_EQ(player_server_handle_one(), 1);
    EXPECT_EQ(standin_call_texts().size(), 2u);
    EXPECT_EQ(player_server_handle_one(), 1);
    EXPECT_EQ(player_server_handle_one(), 0);
    EXPECT_EQ(standin_call_texts().size(), 2u);
    EXPECT_EQ(g_mq_get_recv_list()->head, nullptr);
    EXPECT_EQ(g_mq_get_recv_list()->tail, &g_mq_get_recv_list()->head);
}

/* The messages the loop has taken, in the order it took them: kind and
 * text of each "[PLAYER RECV]" line of the log. */
std::vector<std::string> taken(const BoxLog &log)
{
    std::vector<std::string> out;
    const std::string text = log.text(), mark = "[PLAYER RECV]:flag=";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        at += mark.size();
        size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

std::string taken_text(int kind, const std::string &data)
{
    return std::to_string(kind) + ", data=" + data;
}

/* The phone link stopped while the object lives (a test log may only be
 * set up while no other thread logs), then started again. */
class LinkDown {
public:
    LinkDown() { uninit_zuvo_link(); }
    ~LinkDown() { init_zuvo_link(); }
    LinkDown(const LinkDown &) = delete;
    LinkDown &operator=(const LinkDown &) = delete;
};

/* The command loop on its own thread, as the daemon runs it (each pass
 * waits without a bound while the list is empty), until the object goes:
 * then one last message of a kind that does nothing wakes it to see the
 * stop. A loop that never wakes is left behind, reported. */
class LoopThread {
public:
    LoopThread()
        : thread_([this] {
              tid_.store(current_thread_id());
              while (!stop_.load())
                  player_server_wait_one(-1);
              ended_.store(true);
          })
    {
    }
    ~LoopThread()
    {
        stop_.store(true);
        g_mq_push("stop", k_idle_kind, 4);
        if (wait_for([this] { return ended_.load(); })) {
            thread_.join();
        } else {
            ADD_FAILURE() << "the command loop slept through its last message";
            thread_.detach();
        }
    }
    /* Kinds of 49 and above are taken off and do nothing. */
    static constexpr int k_idle_kind = 60;

    /* The loop's thread is asleep (in its wait, when the list is empty). */
    bool asleep() const { return thread_asleep(tid_.load()); }

private:
    std::atomic<int> tid_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

TEST_F(ControlServer, TheLoopWaitsForWorkAndKeepsTheArrivalOrder)
{
    LinkDown link_down;
    BoxLog log(box_);
    // Phone requests (kind 0, pushed as the phone link pushes them) and panel
    // messages (here the Bluetooth state, which only prints) interleaved:
    // first one at a time, each waking a loop that waits on an empty list,
    // then in a run that the loop drains while the feeder still appends.
    std::vector<std::string> want;
    size_t phones = 0;
    auto phone = [&](int offset) {
        char fields[8];
        snprintf(fields, sizeof fields, "%04X", offset);
        std::string text = request("0401", fields);
        ASSERT_EQ(g_mq_push_capped(text.c_str(), MQ_FLAG_CMD_TEXT, static_cast<int>(text.size()),
                                   ZUVO_LINK_MAX_WAITING),
                  0);
        want.push_back(taken_text(MQ_FLAG_CMD_TEXT, text));
        phones++;
    };
    auto panel = [&](int n) {
        std::string text = "state " + std::to_string(n);
        ASSERT_EQ(g_mq_push(text.c_str(), MQ_FLAG_BT_STATE, static_cast<int>(text.size())), 0);
        want.push_back(taken_text(MQ_FLAG_BT_STATE, text));
    };
    {
        LoopThread loop;
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(wait_for([&] { return loop.asleep(); })) << "the loop never waited";
            i % 2 ? panel(i) : phone(i);
            const size_t n = want.size();
            ASSERT_TRUE(wait_for([&] { return taken(log).size() >= n; })) << "the loop slept on";
        }
        for (int i = 4; i < 40; i++)
            i % 3 ? phone(i) : panel(i);
        ASSERT_TRUE(wait_for([&] { return taken(log).size() >= want.size(); }));
        EXPECT_EQ(taken(log), want);
    }
    EXPECT_EQ(standin_call_texts().size(), phones);
    EXPECT_EQ(g_mq_get_recv_list()->head, nullptr);
}

TEST_F(ControlServer, APanelMessageWaitsOnePassPerWaitingPhoneRequest)
{
    LinkDown link_down;
    BoxLog log(box_);
    // A burst of phone requests fills the phone link's share of the list; the
    // panel message that comes next is taken after exactly one pass per
    // request ahead of it.
    const std::string phone_text = request("0401", "0000");
    int queued = 0;
    while (g_mq_push_capped(phone_text.c_str(), MQ_FLAG_CMD_TEXT, static_cast<int>(phone_text.size()),
                            ZUVO_LINK_MAX_WAITING) == 0)
        queued++;
    ASSERT_EQ(queued, 64);
    ASSERT_EQ(g_mq_push("burst", MQ_FLAG_BT_STATE, 5), 0);
    const std::string panel_taken = taken_text(MQ_FLAG_BT_STATE, "burst");
    int passes = 0;
    while (taken(log).empty() || taken(log).back() != panel_taken) {
        ASSERT_EQ(player_server_wait_one(0), 1);
        passes++;
    }
    EXPECT_EQ(passes, queued + 1);
    EXPECT_EQ(player_server_wait_one(0), 0);
    EXPECT_EQ(standin_call_texts().size(), 64u);
}

TEST_F(ControlServer, SendersWriteTheirExactTexts)
{
    struct Case {
        const char *what;
        int (*send)();
        int result;
        std::vector<std::string> phone;
        std::vector<std::string> ui;
    } cases[] = {
        {"disk mounted", [] { return comm_send_phone_link_msg("a60a", 10); }, 12,
         {"a60a000C000A"}, {}},
        {"count past FFFF", [] { return comm_send_phone_link_msg("a622", 70000); }, 12,
         {"a622000CFFFF"}, {}},
        {"negative value", [] { return comm_send_phone_link_msg("a60a", -3); }, 12,
         {"a60a000C0000"}, {}},
        {"position", [] { return comm_send_play_position(4660); }, 16, {"a103001000001234"}, {}},
        // A long of 64 bits can pass 8 hex digits and is capped; on the box a
        // long is 32 bits and its largest value is sent as it is.
        {"position past 8 digits", [] { return comm_send_play_position(kPastEightDigits); }, 16,
         {LONG_MAX > 0xFFFFFFFFLL ? "a1030010ffffffff" : "a10300107fffffff"}, {}},
        {"negative position", [] { return comm_send_play_position(-1); }, 16,
         {"a103001000000000"}, {}},
        {"play state", [] { return comm_send_play_state(0, 1); }, 0, {"a2020013{\"state\":1}"},
         {"a2020013{\"state\":1}"}},
        {"phone only", [] { return comm_send_link_msg("a502000c0023", 0); }, 0,
         {"a502000c0023"}, {}},
        {"phone and panel", [] { return comm_send_link_msg("a102000C0003", 1); }, 0,
         {"a102000C0003"}, {"a102000C0003"}},
        {"null text", [] { return comm_send_link_msg(nullptr, 1); }, -1, {}, {}},
        {"with a body",
         [] { return comm_send_phone_link_msg_with_extern("a60e", 0, "{\"left_db\":0,\"right_db\":-3}"); },
         39, {"a60e00270000{\"left_db\":0,\"right_db\":-3}"}, {}},
        {"without a body", [] { return comm_send_phone_link_msg_with_extern("a634", 2, nullptr); },
         12, {"a634000C0002"}, {}},
        {"null code", [] { return comm_send_phone_link_msg_with_extern(nullptr, 2, nullptr); }, -1,
         {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ui_from_ = inbox_->size();
        EXPECT_EQ(c.send(), c.result);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.phone.size(); i++)
            got.push_back(phone_->frame(k_event_bound));
        EXPECT_EQ(got, c.phone);
        EXPECT_EQ(ui_copies(c.ui.size()), c.ui);
    }
    EXPECT_TRUE(phone_->frames(200ms).empty());

    // the panel-only senders
    ui_from_ = inbox_->size();
    comm_send_ui_link_msg("a60b", 1);
    EXPECT_EQ(ui_copies(1), std::vector<std::string>{"a60b000C0001"});
    EXPECT_EQ(comm_send_ui_play_status(MQ_UI, 1, 44100, 0, 0, 3), 0);
    ASSERT_GE(inbox_->wait_for(MQ_FLAG_PLAY_STATUS, ui_from_, 30s), 0);
    EXPECT_EQ(inbox_->texts(MQ_FLAG_PLAY_STATUS, ui_from_),
              std::vector<std::string>{"status=1,sample=44100,dsd=0,mqa=0,bt_code=3"});
    EXPECT_TRUE(phone_->frames(200ms).empty());
}

TEST_F(ControlServer, RepliesFromFourThreadsArriveWhole)
{
    const std::string long_text = "a401" + std::string("03c4") + "0006" + std::string(952, 'x');
    ASSERT_EQ(frame_length(long_text), static_cast<long>(long_text.size()));
    constexpr int k_each = 200;
    std::vector<std::thread> senders;
    senders.emplace_back([] {
        for (int i = 0; i < k_each; i++)
            comm_send_play_position(i * 1000L);
    });
    senders.emplace_back([] {
        for (int i = 0; i < k_each; i++)
            comm_send_phone_link_msg("a622", i);
    });
    senders.emplace_back([&long_text] {
        for (int i = 0; i < k_each; i++)
            comm_send_link_msg(long_text.c_str(), 0);
    });
    senders.emplace_back([] {
        for (int i = 0; i < k_each; i++)
            comm_send_play_state(0, i % 3);
    });
    std::vector<std::string> got;
    while (got.size() < 4u * k_each) {
        std::string f = phone_->frame(k_event_bound);
        if (f.empty())
            break;
        got.push_back(f);
    }
    for (auto &t : senders)
        t.join();
    // the burst's panel copies (those the full queue took) drain before the
    // next test counts its own
    for (size_t seen = SIZE_MAX; seen != inbox_->size();) {
        seen = inbox_->size();
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(got.size(), 4u * k_each) << "pending: " << phone_->pending().substr(0, 64);
    int positions = 0, counts = 0, pages = 0, states = 0;
    for (const auto &f : got) {
        std::string code = f.substr(0, 4);
        if (code == "a103" && f.size() == 16)
            positions++;
        else if (code == "a622" && f.size() == 12)
            counts++;
        else if (f == long_text)
            pages++;
        else if (code == "a202" && f.find("{\"state\":") == 8)
            states++;
        else
            ADD_FAILURE() << "torn frame: " << f.substr(0, 40);
    }
    EXPECT_EQ(positions, k_each);
    EXPECT_EQ(counts, k_each);
    EXPECT_EQ(pages, k_each);
    EXPECT_EQ(states, k_each);
}

TEST_F(ControlServer, FolderPage)
{
    box_.mkdir("/tmp/udisk0/Music");
    const std::string music = "/tmp/udisk0/Music/";
    set_double_listing({{"Live", music + "Live/", true}, {"a.flac", music + "a.flac", false}});
    const std::string live =
        "{\"id\":1,\"fileName\":\"Live\",\"filePath\":\"" + music +
        "Live/\",\"isCue\":false,\"isDir\":true,\"isM3u\":false,\"isSacd\":false,\"track\":0}";
    const std::string file =
        "{\"id\":2,\"fileName\":\"a.flac\",\"filePath\":\"" + music +
        "a.flac\",\"isCue\":false,\"isDir\":false,\"isM3u\":false,\"isSacd\":false,\"track\":0}";
    auto reply = [](const std::string &body, const char *count) {
        char len[8];
        snprintf(len, sizeof len, "%04x", static_cast<unsigned>(12 + body.size()));
        return "a408" + std::string(len) + count + body;
    };

    // a folder without its "/", listed from the first entry and sorted
    EXPECT_EQ(comm_handler_get_folder_msg(0, 0, "/tmp/udisk0/Music", 0), 0);
    EXPECT_EQ(standin_call_texts(),
              (std::vector<std::string>{"file_scanner_lock()", "file_scanner_free_buf()",
                                        "file_scanner_list_sorted(" + music + ")"}));
    EXPECT_EQ(phone_->frame(k_event_bound), reply("[" + live + "," + file + "]", "0002"));

    // from the second entry on, with a panel copy; the count stays the total
    ui_from_ = inbox_->size();
    comm_handler_get_folder_msg(0, 1, music.c_str(), 1);
    EXPECT_EQ(phone_->frame(k_event_bound), reply("[" + file + "]", "0002"));
    EXPECT_EQ(ui_copies(1), std::vector<std::string>{reply("[" + file + "]", "0002")});

    // past the end: an empty page with the count
    comm_handler_get_folder_msg(0, 7, music.c_str(), 0);
    EXPECT_EQ(phone_->frame(k_event_bound), reply("[]", "0002"));

    // "mnt/" is the mount root; an empty folder answers "[]" and 0000
    set_double_listing({});
    standin_calls_clear();
    comm_handler_get_folder_msg(0, 0, "mnt/", 0);
    EXPECT_EQ(standin_calls_named("file_scanner_list_sorted"),
              std::vector<std::string>{"file_scanner_list_sorted(/tmp/)"});
    EXPECT_EQ(phone_->frame(k_event_bound), "a408000e0000[]");

    // a folder that does not exist, or one too long to be a folder, gets no
    // answer and keeps the listing
    standin_calls_clear();
    comm_handler_get_folder_msg(0, 0, "/tmp/udisk9/", 0);
    comm_handler_get_folder_msg(0, 0, (music + std::string(1100, 'x')).c_str(), 0);
    EXPECT_TRUE(standin_call_texts().empty());
    EXPECT_TRUE(phone_->frames(300ms).empty());

    // without a folder: the listing is released and the list source forgotten
    EXPECT_EQ(comm_handler_get_folder_msg(0, 0, nullptr, 0), 0);
    EXPECT_EQ(standin_call_texts(),
              (std::vector<std::string>{"file_scanner_free_buf()", "set_list_source(255)"}));
    EXPECT_TRUE(phone_->frames(200ms).empty());
}

TEST_F(ControlServer, ASlowPhoneCostsABoundedWait)
{
    // The phone stops reading. Once the socket buffers are full a reply
    // waits a bounded time and is given up, instead of holding its caller
    // (the command loop) for as long as the phone lingers.
    const std::string page = "a401" + std::string("03c4") + "0006" + std::string(952, 'x');
    bool stalled = false;
    auto t0 = std::chrono::steady_clock::now();
    while (!stalled) {
        auto before = std::chrono::steady_clock::now();
        comm_send_link_msg(page.c_str(), 0);
        auto took = std::chrono::steady_clock::now() - before;
        if (took > 1s) {
            stalled = true;
            EXPECT_LT(took, slow_bound(2s)) << "a reply waits 2 s for the phone";
        }
        ASSERT_LT(std::chrono::steady_clock::now() - t0, slow_bound(6s)) << "the buffers never filled";
    }
    auto before = std::chrono::steady_clock::now();
    comm_send_phone_link_msg("a60a", 8);
    EXPECT_LT(std::chrono::steady_clock::now() - before, slow_bound(2s));
    // the phone starts over with a fresh connection (SetUp of the next test)
    phone_->close();
    wait_for([&] { return !get_zuvo_link_status(); });
}

TEST_F(ControlServer, WithoutAPhoneOnlyThePanelCopiesGo)
{
    phone_->close();
    wait_for([&] { return !get_zuvo_link_status(); });
    ASSERT_EQ(get_zuvo_link_status(), 0);
    EXPECT_EQ(comm_send_phone_link_msg("a60a", 8), -1);
    EXPECT_EQ(comm_send_play_position(1000), 0);
    EXPECT_EQ(comm_send_phone_link_msg_with_extern("a60e", 0, "{}"), -1);
    EXPECT_EQ(comm_send_link_msg("a502000c0010", 1), 0);
    EXPECT_EQ(comm_send_play_state(0, 2), 0);
    EXPECT_EQ(ui_copies(2), (std::vector<std::string>{"a502000c0010", "a2020013{\"state\":2}"}));
}

} // namespace
