/*
 * The queues between two processes, the receive thread, the store and the
 * reassembly slots. Runs in its own IPC namespace: the queues are private.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "descriptors_used_up.h"
#include "mq_transport.h"
#include "other_user.h"
#include "run_command.h"
#include "util.h"
#include "wait_for.h"

namespace {

struct Msg {
    std::string text;
    int flag;
    int len;
};

std::string tool()
{
    return binary_path("tests/tools/mq_tool");
}

/* Sends from another process, as the other daemon would. */
int send_from_peer(const std::string &queue, int kind, const char *text)
{
    // the box root does not matter to the queues; the tool wants one named
    // (a burst while the loop is busy: the tool waits for no reader)
    std::string cmd = "TQ58_ROOT= " + tool() + " send --no-wait " + queue + " " + std::to_string(kind);
    if (text)
        cmd += " '" + std::string(text) + "'";
    cmd += " >/dev/null";
    return run_shell(cmd);
}

std::vector<Msg> take_all()
{
    std::vector<Msg> out;
    while (g_mq_handle_one(
        [](mq_node_t *node, void *arg) {
            static_cast<std::vector<Msg> *>(arg)->push_back(
                {node->data ? node->data : "<null>", node->flag, node->len});
        },
        &out)) {
    }
    return out;
}

std::vector<Msg> wait_msgs(size_t n)
{
    std::vector<Msg> got;
    wait_for([&] {
        auto more = take_all();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= n;
    });
    return got;
}

bool queue_exists(const char *name)
{
    mqd_t q = mq_open(name, O_RDWR | O_NONBLOCK);
    if (q == (mqd_t)-1)
        return false;
    mq_close(q);
    return true;
}

void wait_queue(const char *name)
{
    wait_for([&] { return queue_exists(name); });
    ASSERT_TRUE(queue_exists(name));
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        mq_unlink("/player");
        mq_unlink("/ui");
        ASSERT_EQ(g_mq_init(), 0);
    }
    void TearDown() override
    {
        stop_mq_recv_thread();
        g_mq_deinit();
        mq_unlink("/player");
        mq_unlink("/ui");
    }
};

TEST_F(Transport, SendBeforeTheReceiverExistsFails)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_mq_msg(MQ_PLAYER, "x", MQ_FLAG_KEEP_ALIVE), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("open mq 2 failed!\n"), std::string::npos);
    EXPECT_NE(out.find("open mq 2 failed: "), std::string::npos);
}

TEST_F(Transport, QueueNumbersOutsideTheTableAreRefused)
{
    char buf[MQ_MSG_SIZE + 1] = {0};
    int flag = 0;
    for (int q : {-1, 4}) {
        EXPECT_EQ(send_mq_msg(q, "x", 1), -1);
        EXPECT_EQ(recv_mq_msg(q, buf, &flag), -1);
        EXPECT_NE(unlink_mq(q), 0);
    }
}

TEST_F(Transport, KindsTextsAndEmptyMessagesCrossProcesses)
{
    start_mq_recv_thread(MQ_PLAYER);
    wait_queue("/player");
    ASSERT_EQ(send_from_peer("player", MQ_FLAG_KEEP_ALIVE, nullptr), 0);
    ASSERT_EQ(send_from_peer("player", MQ_FLAG_OUT_DEV, "OUT USB"), 0);
    ASSERT_EQ(send_from_peer("player", MQ_FLAG_VOLUME_QUERY, "37"), 0);
    auto got = wait_msgs(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(got[0].flag, MQ_FLAG_KEEP_ALIVE);
    EXPECT_EQ(got[0].len, 0);
    EXPECT_EQ(got[1].text, "OUT USB");
    EXPECT_EQ(got[1].flag, MQ_FLAG_OUT_DEV);
    EXPECT_EQ(got[1].len, 7);
    EXPECT_EQ(got[2].text, "37");
    EXPECT_EQ(got[2].flag, MQ_FLAG_VOLUME_QUERY);
}

/* The shell tool receives only from a queue a daemon opened, and refuses
 * to start without a box root (a person who skipped `. run/env`). */
TEST_F(Transport, TheToolReceivesWithoutCreatingAQueue)
{
    mq_unlink("/ui");
    const std::string recv = "TQ58_ROOT= " + tool() + " recv ui 1 100 2>&1";
    int status = -1;
    std::string out = shell_output(recv, &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("no queue /ui"), std::string::npos) << out;
    EXPECT_FALSE(queue_exists("/ui"));

    out = shell_output("env -u TQ58_ROOT " + tool() + " send player 48 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "TQ58_ROOT is not set: run `. run/env` first\n");

    // a count beyond the tool's bound is refused naming the bound
    out = shell_output("TQ58_ROOT= " + tool() + " recv ui 100000 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "mq_tool: COUNT is a number of messages, 1 to 10000, not 100000\n");
    // every kind of the transport passes to the send (which finds no
    // queue), a number beside them is refused before it
    mq_unlink("/player");
    for (int kind = 0; kind <= 50; kind++) {
        out = shell_output("TQ58_ROOT= " + tool() + " send --no-wait player " + std::to_string(kind) +
                               " 2>&1",
                           &status);
        EXPECT_EQ(status, mq_flag_known(kind) ? 1 : 2) << kind << ": " << out;
    }
    EXPECT_EQ(mq_flag_known(MQ_FLAG_KEEP_ALIVE), 1);
    EXPECT_EQ(mq_flag_known(1), 0);
    EXPECT_EQ(mq_flag_known(49), 0);

    start_mq_recv_thread(MQ_UI);
    wait_queue("/ui");
    stop_mq_recv_thread();
    ASSERT_EQ(send_mq_msg(MQ_UI, "hello", MQ_FLAG_SETTINGS), 0);
    out = shell_output(recv, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::to_string(MQ_FLAG_SETTINGS) + " hello\n");
}

TEST_F(Transport, FullSizeMessageArrivesTerminated)
{
    start_mq_recv_thread(MQ_UI);
    wait_queue("/ui");
    std::string big(MQ_MSG_SIZE, 'z');
    ASSERT_EQ(send_mq_msg(MQ_UI, big.c_str(), MQ_FLAG_SETTINGS), 0);
    auto got = wait_msgs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, big);
    EXPECT_EQ(got[0].len, MQ_MSG_SIZE);
}

TEST_F(Transport, BurstWhileTheCommandLoopIsBusyIsNotLost)
{
    start_mq_recv_thread(MQ_PLAYER);
    wait_queue("/player");
    g_mq_lock();  // the command loop handles a message meanwhile
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(send_from_peer("player", MQ_FLAG_VOLUME_UP, ("m" + std::to_string(i)).c_str()), 0)
            << i;
    g_mq_unlock();
    auto got = wait_msgs(10);
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(got[i].text, "m" + std::to_string(i));
}

TEST_F(Transport, SendToAFullQueueFails)
{
    struct mq_attr attr {};
    attr.mq_maxmsg = MQ_MAX_MSG;
    attr.mq_msgsize = MQ_MSG_SIZE;
    mqd_t q = mq_open("/ui", O_RDWR | O_CREAT, 0600, &attr);
    ASSERT_NE(q, (mqd_t)-1);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(send_mq_msg(MQ_UI, "x", MQ_FLAG_PLAY_STATUS), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_mq_msg(MQ_UI, "x", MQ_FLAG_PLAY_STATUS), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("send mq 0 failed: "), std::string::npos);
    mq_close(q);
}

TEST_F(Transport, StaleMessagesOfADeadProcessAreDropped)
{
    struct mq_attr attr {};
    attr.mq_maxmsg = MQ_MAX_MSG;
    attr.mq_msgsize = MQ_MSG_SIZE;
    mqd_t q = mq_open("/player", O_RDWR | O_CREAT, 0600, &attr);
    ASSERT_NE(q, (mqd_t)-1);
    mq_close(q);
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, "stale", MQ_FLAG_PLAY), 0);
    start_mq_recv_thread(MQ_PLAYER);
    wait_queue("/player");
    ASSERT_EQ(send_from_peer("player", MQ_FLAG_PAUSE, "fresh"), 0);
    auto got = wait_msgs(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto rest = take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "fresh");
    EXPECT_TRUE(rest.empty());
}

TEST_F(Transport, ARemovedInboxIsCreatedAgain)
{
    start_mq_recv_thread(MQ_PLAYER);
    wait_queue("/player");
    ASSERT_EQ(unlink_mq(MQ_PLAYER), 0);
    wait_queue("/player");
    ASSERT_EQ(send_from_peer("player", MQ_FLAG_KEEP_ALIVE, "again"), 0);
    auto got = wait_msgs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "again");
}

/* One of the script hosts' users, which the test's namespaces map: a user
 * of the box other than the daemons'. */
constexpr uid_t k_other_uid = 64031;

/* What another user can do to the inbox's name: "make" puts a queue of its
 * own there (mode 0666, when the name is free) with one message of kind 21
 * in it and keeps it open; "unread" sums the messages still in the queues
 * it made; "open" tries the queue now under the name. */
std::function<std::string(const std::string &)> queue_squatter()
{
    return [made = std::vector<mqd_t>()](const std::string &request) mutable -> std::string {
        if (request == "make") {
            struct mq_attr attr {};
            attr.mq_maxmsg = MQ_MAX_MSG;
            attr.mq_msgsize = MQ_MSG_SIZE;
            umask(0);
            mqd_t q = mq_open("/player", O_RDWR | O_CREAT | O_EXCL, 0666, &attr);
            if (q == (mqd_t)-1)
                return errno == EEXIST ? "exists" : std::string("error ") + strerror(errno);
            made.push_back(q);
            return mq_send(q, "foreign", 7, MQ_FLAG_VOLUME_DOWN) == 0 ? "made" : "made, not sent";
        }
        if (request == "unread") {
            long n = 0;
            for (mqd_t q : made) {
                struct mq_attr attr {};
                if (mq_getattr(q, &attr) == 0)
                    n += attr.mq_curmsgs;
            }
            return std::to_string(n);
        }
        if (request == "open") {
            mqd_t q = mq_open("/player", O_WRONLY | O_NONBLOCK);
            if (q == (mqd_t)-1)
                return "refused";
            mq_close(q);
            return "opened";
        }
        return "?";
    };
}

/* The queue under the name is root's own and no one else may open it. */
bool inbox_is_private(const char *name)
{
    mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK);
    if (q == (mqd_t)-1)
        return false;
    struct stat st {};
    bool own = fstat(q, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    mq_close(q);
    return own;
}

/* Another user makes the inbox's name its own queue each time the daemon
 * removes it (as it does when the engine stops a service): the daemon never
 * reads that queue, makes its inbox again, and the messages of its peer
 * reach it there. */
TEST_F(Transport, AQueueOfAnotherUserIsNeverTakenForTheInbox)
{
    OtherUser other(k_other_uid, queue_squatter());
    ASSERT_TRUE(other.started());
    start_mq_recv_thread(MQ_PLAYER);
    wait_queue("/player");
    int planted = 0;
    for (int round = 0; round < 40 && planted < 4; round++) {
        ASSERT_EQ(unlink_mq(MQ_PLAYER), 0);
        if (other.ask("make") == "made")
            planted++;
        ASSERT_TRUE(wait_for([] { return inbox_is_private("/player"); }));
        const std::string text = "real " + std::to_string(round);
        ASSERT_EQ(send_from_peer("player", MQ_FLAG_VOLUME_UP, text.c_str()), 0);
        auto got = wait_msgs(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, text);
        EXPECT_EQ(got[0].flag, MQ_FLAG_VOLUME_UP);
    }
    EXPECT_EQ(planted, 4);
    EXPECT_EQ(other.ask("unread"), std::to_string(planted));
    EXPECT_EQ(other.ask("open"), "refused");
    EXPECT_TRUE(take_all().empty());
}

/* A sender that finds another user's queue under a daemon's name gives it
 * nothing. */
TEST_F(Transport, NothingIsSentToAQueueOfAnotherUser)
{
    OtherUser other(k_other_uid, queue_squatter());
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.ask("make"), "made");
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_mq_msg(MQ_PLAYER, "secret", MQ_FLAG_PLAY_FILE), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("open mq 2 failed!\n"), std::string::npos);
    EXPECT_EQ(other.ask("unread"), "1");
}

/* The receive thread opens its inbox anew for every wait: in a process at
 * its descriptor limit that open fails, and the thread waits until it can
 * open it again, then takes what came meanwhile (and what comes after);
 * a stop still ends it while it waits. */
TEST_F(Transport, TheReceiverWaitsOutAProcessAtItsDescriptorLimit)
{
    start_mq_recv_thread(MQ_PLAYER);
    wait_queue("/player");
    mqd_t sender = mq_open("/player", O_WRONLY | O_NONBLOCK);
    ASSERT_NE(sender, (mqd_t)-1);
    ASSERT_TRUE(wait_for([] { return descriptors::open_on("/player") == 2; }));
    {
        descriptors::LimitHeld held;
        // The thread's round ended and its next open failed: only the
        // sender's descriptor is left on the queue.
        ASSERT_TRUE(wait_for([] { return descriptors::open_on("/player") == 1; }));
        ASSERT_EQ(mq_send(sender, "meanwhile", 9, MQ_FLAG_KEEP_ALIVE), 0);
    }
    auto got = wait_msgs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "meanwhile");
    ASSERT_EQ(send_from_peer("player", MQ_FLAG_PAUSE, "after"), 0);
    got = wait_msgs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "after");
    mq_close(sender);

    {
        descriptors::LimitHeld held;
        ASSERT_TRUE(wait_for([] { return descriptors::open_on("/player") == 0; }));
        auto t0 = std::chrono::steady_clock::now();
        stop_mq_recv_thread();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
}

TEST_F(Transport, StopEndsAWaitingReceiveThread)
{
    start_mq_recv_thread(MQ_PLAYER);
    wait_queue("/player");
    auto t0 = std::chrono::steady_clock::now();
    stop_mq_recv_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Transport, ConsumerKeepsTheListShape)
{
    ASSERT_EQ(g_mq_push("a", 1, 1), 0);
    ASSERT_EQ(g_mq_push(nullptr, 2, 0), 0);
    mq_list_t *list = g_mq_get_recv_list();
    ASSERT_NE(list->head, nullptr);
    EXPECT_EQ(list->tail, &list->head->next->next);
    auto got = take_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].text, "<null>");
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, &list->head);
    ASSERT_EQ(g_mq_push("b", 3, 1), 0);
    ASSERT_NE(list->head, nullptr);
    EXPECT_STREQ(list->head->data, "b");
    g_mq_free_recv_list();
    EXPECT_EQ(list->tail, &list->head);
}

/* ---- reassembly ---- */

std::string join(const char *last)
{
    char *out = nullptr;
    int r = get_array_queue_data(&out, last, MQ_FLAG_LAST_PART, static_cast<int>(strlen(last)));
    if (r != 0)
        return "<" + std::to_string(r) + ">";
    std::string s = out;
    free_and_null(&out);
    return s;
}

int insert(const char *part)
{
    return insert_array_queue_handler(part, MQ_FLAG_PART, static_cast<int>(strlen(part)));
}

TEST_F(Transport, PartsJoinInOrder)
{
    EXPECT_EQ(insert("a6010001x"), 0);
    EXPECT_EQ(insert("a6010001y"), 0);
    EXPECT_EQ(g_mq_t->busy, 4);
    EXPECT_EQ(join("a6010001z"), "0001x0001y0001z");
    EXPECT_EQ(g_mq_t->busy, 0);
    EXPECT_STREQ(g_mq_t->slots[0].code, "a601");
    // an emptied slot still owns its code: the last part alone
    EXPECT_EQ(join("a601tail"), "tail");
    // a code that never had a slot
    EXPECT_EQ(join("a699zzz"), "<-1>");
}

TEST_F(Transport, InterleavedCodesUseTheirOwnSlots)
{
    EXPECT_EQ(insert("aaaa1"), 0);
    EXPECT_EQ(insert("bbbb1"), 0);
    EXPECT_EQ(insert("aaaa2"), 0);
    EXPECT_EQ(insert("cccc1"), 0);
    EXPECT_EQ(g_mq_t->busy, 7);
    EXPECT_EQ(join("bbbb2"), "12");
    EXPECT_EQ(join("aaaa3"), "123");
    EXPECT_EQ(join("cccc2"), "12");
}

TEST_F(Transport, AFourthCodeTakesOverSlotZero)
{
    EXPECT_EQ(insert("aaaa1"), 0);
    EXPECT_EQ(insert("bbbb1"), 0);
    EXPECT_EQ(insert("cccc1"), 0);
    EXPECT_EQ(insert("dddd1"), -2);
    EXPECT_STREQ(g_mq_t->slots[0].code, "dddd");
    EXPECT_EQ(join("dddd2"), "12");
    EXPECT_EQ(join("aaaa2"), "<-1>");
}

TEST_F(Transport, PartsAreReadOnlyToTheirRealLength)
{
    EXPECT_EQ(insert_array_queue_handler("abc", MQ_FLAG_PART, 3), -1);
    EXPECT_EQ(insert_array_queue_handler("abcd", MQ_FLAG_PART, 100), 0);  // len past the text
    EXPECT_EQ(insert_array_queue_handler("abcdXYZ", MQ_FLAG_PART, 5), 0); // len inside the text
    char *out = nullptr;
    ASSERT_EQ(get_array_queue_data(&out, "abcdEND", MQ_FLAG_LAST_PART, 1000), 0);
    EXPECT_STREQ(out, "XEND");
    free_and_null(&out);
    EXPECT_EQ(get_array_queue_data(&out, "ab", MQ_FLAG_LAST_PART, 2), -1);
}

}  // namespace
