/*
 * The device and its discovery against the core stand-in (yelto_core.py)
 * in a second network namespace, joined to this one by a veth link on
 * 198.51.100.0/24 with multicast routed on both sides.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_discovery.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_status.h"
#include "fd_budget.h"
#include "hex_text.h"
#include "loopback.h"
#include "other_user.h"
#include "run_command.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

pid_t g_peer = -1; /* holds the peer's network namespace */

std::string peer_prefix()
{
    return "nsenter --net=/proc/" + std::to_string(g_peer) + "/ns/net ";
}

void sh(const std::string &cmd)
{
    int status = 0;
    shell_output(cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << cmd;
}

/* The stand-in's output lines, run in the peer namespace (or here). */
std::vector<std::string> core(const std::string &args, bool in_peer = true)
{
    std::string out = shell_output((in_peer ? peer_prefix() : std::string()) + "python3 " +
                                   shell_quote(YELTO_CORE) + " " + args);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

/* A listener of the stand-in, running while a test acts: it has joined the
 * group when the constructor returns; lines() waits for its end. */
class Listener {
public:
    explicit Listener(const std::string &args, bool in_peer = true)
    {
        std::string cmd = (in_peer ? peer_prefix() : std::string()) + "python3 " +
                          shell_quote(YELTO_CORE) + " listen " + args;
        pipe_ = popen(cmd.c_str(), "r");
        char line[8192];
        /* its first line says it is listening */
        if (pipe_ && fgets(line, sizeof line, pipe_))
            ready_ = std::string(line).find("listening") != std::string::npos;
    }
    ~Listener()
    {
        if (pipe_)
            pclose(pipe_);
    }
    bool ready() const { return ready_; }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        char line[8192];
        while (pipe_ && fgets(line, sizeof line, pipe_))
            out.emplace_back(line);
        if (pipe_)
            pclose(pipe_);
        pipe_ = nullptr;
        return out;
    }

private:
    FILE *pipe_ = nullptr;
    bool ready_ = false;
};

bool has(const std::string &line, const std::string &part)
{
    return line.find(part) != std::string::npos;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_peer = fork();
        if (g_peer == 0) {
            execlp("unshare", "unshare", "--net", "sleep", "600", nullptr);
            _exit(127);
        }
        ASSERT_GT(g_peer, 0);
        std::string mine = shell_output("readlink /proc/self/ns/net");
        ASSERT_TRUE(wait_for([&] {
            return shell_output("readlink /proc/" + std::to_string(g_peer) + "/ns/net") != mine;
        }));
        sh("/sbin/ip link add eth1 type veth peer name vb netns " + std::to_string(g_peer));
        sh("/sbin/ip addr add 198.51.100.1/24 dev eth1 && /sbin/ip link set eth1 up multicast on");
        sh(peer_prefix() + "sh -c '/sbin/ip link set lo up && /sbin/ip addr add 198.51.100.2/24 dev vb && "
                           "/sbin/ip link set vb up multicast on && /sbin/ip route add 224.0.0.0/4 dev vb'");
    }
    void TearDown() override
    {
        if (g_peer > 0) {
            kill(g_peer, SIGKILL);
            waitpid(g_peer, nullptr, 0);
        }
    }
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

/* The device with its discovery on, named; a test listens or asks first,
 * then runs it. */
class Device : public klot_test::ControlServerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(make(true)) << failed_step() << " failed";
        KLOT__Info *info = KLOT__device_get_info(device_);
        KLOT__info_set(info, "unique_id", "0123456789ab");
        KLOT__info_set(info, "vendor", "Zuvo");
        KLOT__info_set(info, "model", "TQ58");
    }
    void TearDown() override
    {
        print_log_if_failed();
        stop_server();
    }
    void run() { ASSERT_TRUE(serve()) << failed_step() << " failed"; }
    std::string port_text() const { return "\"tcp_port\": \"" + std::to_string(port_) + "\""; }
};

TEST_F(Device, AnnouncesOnTheGroupAndAsSubnetBroadcastAtRun)
{
    /* the listener has joined the group before the device announces */
    Listener listener("--timeout 2.5");
    ASSERT_TRUE(listener.ready());
    run();
    std::vector<std::string> heard = listener.lines();
    bool group = false, broadcast = false;
    for (const auto &l : heard) {
        if (!has(l, "\"type\": \"Q\"") || !has(l, "\"from\": \"198.51.100.1\""))
            continue;
        EXPECT_TRUE(has(l, "\"service_id\": \"5e2042ad-9bc5-4508-be92-ff68f19bdc93\"")) << l;
        EXPECT_TRUE(has(l, port_text())) << l;
        EXPECT_TRUE(has(l, "\"unique_id\": \"0123456789ab\"")) << l;
        EXPECT_TRUE(has(l, "\"klot_version\": \"1.1.38\"")) << l;
        EXPECT_TRUE(has(l, "\"model\": \"TQ58\"")) << l;
        group |= has(l, "\"to\": \"239.255.90.90\"");
        broadcast |= has(l, "\"to\": \"198.51.100.255\"");
    }
    EXPECT_TRUE(group);
    EXPECT_TRUE(broadcast);
}

TEST_F(Device, AnswersQueriesForItsServiceByUnicastAtTheSource)
{
    run();
    struct {
        std::string args;
        bool answered;
    } cases[] = {
        {"", true},
        {"--service-id 5E2042AD-9BC5-4508-BE92-FF68F19BDC93", true},
        {"--no-service-id", false},
        {"--service-id 00000000-9bc5-4508-be92-ff68f19bdc93", false},
        {"--service-id not-a-guid", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto lines = core("find --timeout 1 " + c.args);
        bool answered = false;
        for (const auto &l : lines) {
            if (!has(l, "\"from\": \"198.51.100.1\""))
                continue;
            answered = true;
            EXPECT_TRUE(has(l, "\"tid_matches\": true")) << l;
            EXPECT_TRUE(has(l, port_text())) << l;
            EXPECT_TRUE(has(l, "\"vendor\": \"Zuvo\"")) << l;
        }
        EXPECT_EQ(answered, c.answered);
    }
}

TEST_F(Device, ReplyAddressOnlyWithinOwnNetworks)
{
    run();
    // One host of the subnet: answered at the given port. Outside the
    // subnet, or a broadcast or group address (which would reach every
    // host, the peer's listener among them): the datagram's source is
    // answered instead.
    const struct {
        const char *reply_address;
        bool at_given;
    } rows[] = {{"198.51.100.2", true},  {"10.0.0.5", false},        {"198.51.100.255", false},
                {"198.51.100.0", false}, {"255.255.255.255", false}, {"239.255.90.90", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.reply_address);
        auto lines = core(std::string("find --timeout 1 --listen-port 31001 --prop _replyaddr=") +
                          row.reply_address + " --prop _replyport=31001");
        bool at_given = false, at_source = false;
        for (const auto &l : lines) {
            at_given |= has(l, "\"at\": 31001");
            at_source |= !has(l, "\"at\": 31001");
        }
        EXPECT_EQ(at_given, row.at_given);
        EXPECT_NE(at_source, row.at_given);
    }
    // from loopback on the box itself: nothing is sent to loopback, at the
    // given port or at the source
    EXPECT_TRUE(core("find --timeout 1 --to 127.0.0.1 --listen-port 31002 --prop _replyaddr=127.0.0.1 "
                     "--prop _replyport=31002",
                     false)
                    .empty());
}

/* A neighbour naming the box's own loopback as the address to answer gets
 * its answer at its own source; the box's loopback port hears nothing. */
TEST_F(Device, NoAnswerGoesToTheBoxsOwnLoopback)
{
    run();
    uint16_t bound = 0;
    int fd = bind_loopback_datagram(&bound);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string port = std::to_string(bound);
    auto lines = core("find --to 198.51.100.1 --timeout 1 --prop _replyaddr=127.0.0.1 --prop _replyport=" + port);
    bool at_source = false;
    for (const auto &l : lines)
        at_source |= has(l, "\"from\": \"198.51.100.1\"") && has(l, "\"tid_matches\": true");
    EXPECT_TRUE(at_source);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "an answer reached the box's loopback";
    close(fd);
}

std::string prop(const std::string &k, const std::string &v)
{
    std::string out(1, static_cast<char>(k.size()));
    out += k;
    out += static_cast<char>(v.size() >> 8);
    out += static_cast<char>(v.size() & 0xFF);
    return out + v;
}

/* One query, one answer, whichever way it reached the box: by unicast, to
 * the group, or as a broadcast that every socket bound to the port reads;
 * the copy the box forwards on its own loopback is not answered again. */
TEST_F(Device, AQueryIsAnsweredOnce)
{
    run();
    const char *destinations[] = {"198.51.100.1", "239.255.90.90", "198.51.100.255"};
    int n = 0;
    for (const char *to : destinations) {
        SCOPED_TRACE(to);
        const std::string packet = std::string("SOOD\x02Q") +
                                   prop("_tid", "11111111-2222-3333-4444-55555555555" + std::to_string(n++)) +
                                   prop("service_id", KLOT__DEVICE_SERVICE_ID);
        int answers = 0;
        for (const auto &l : core("send --to " + std::string(to) + " --timeout 1 --hex " + hex_of(packet)))
            answers += has(l, "\"type\": \"R\"");
        EXPECT_EQ(answers, 1);
    }
}

TEST_F(Device, MalformedDatagramsAreDropped)
{
    run();
    const std::string sid = prop("service_id", KLOT__DEVICE_SERVICE_ID);
    const std::string tid = prop("_tid", "11111111-2222-3333-4444-555555555555");
    struct {
        const char *what;
        std::string packet;
        bool answered;
    } cases[] = {
        {"good", std::string("SOOD\x02Q") + tid + sid, true},
        {"version 3", std::string("SOOD\x03Q") + tid + sid, false},
        {"magic", std::string("SOOE\x02Q") + tid + sid, false},
        {"type", std::string("SOOD\x02X") + tid + sid, false},
        {"tid", std::string("SOOD\x02Q") + prop("_tid", "nonsense") + sid, false},
        {"value past the end", std::string("SOOD\x02Q") + tid + sid + std::string("\x03key\x00\x09v", 7),
         false},
        {"key past the end", std::string("SOOD\x02Q") + tid + sid + std::string("\x09ke", 3), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto lines = core("send --to 198.51.100.1 --timeout 0.5 --hex " + hex_of(c.packet));
        bool answered = false;
        for (const auto &l : lines)
            answered |= has(l, "\"type\": \"R\"");
        EXPECT_EQ(answered, c.answered);
    }
}

TEST_F(Device, AnAddressAddedHereIsAnnouncedAgain)
{
    run();
    /* the change is announced about 5 s after it */
    Listener listener("--timeout 30 --until tcp_port=" + std::to_string(port_));
    ASSERT_TRUE(listener.ready());
    sh("/sbin/ip addr add 198.51.100.7/24 dev eth1");
    std::vector<std::string> heard = listener.lines();
    bool again = false;
    for (const auto &l : heard)
        again |= has(l, "\"type\": \"Q\"") && has(l, port_text());
    EXPECT_TRUE(again);
    sh("/sbin/ip addr del 198.51.100.7/24 dev eth1");
}

/* Each address discovery listens on costs two sockets: a box with more
 * addresses than its budget listens on the loopback and the first others,
 * and still answers there. */
TEST_F(Device, ListensOnAtMostItsShareOfAddresses)
{
    std::string added;
    for (int i = 10; i < 16; i++)
        added += " && /sbin/ip addr add 198.51.100." + std::to_string(i) + "/24 dev eth1";
    sh("true" + added);
    run();
    auto lines = core("find --timeout 1");
    std::string del = "true";
    for (int i = 10; i < 16; i++)
        del += " && /sbin/ip addr del 198.51.100." + std::to_string(i) + "/24 dev eth1";
    sh(del);
    bool answered = false;
    for (const auto &l : lines)
        answered |= has(l, "\"from\": \"198.51.100.1\"");
    EXPECT_TRUE(answered);
    struct Count {
        int bound = 0;
        bool said = false;
    } count;
    KLOT__log_iterate(
        log_, 0,
        [](const KLOT__LogRecord *r, void *user) {
            auto *c = static_cast<Count *>(user);
            c->bound += has(r->text, "multicast recv socket is bound to");
            c->said |= has(r->text, "listening on 3 of 8 interface addresses");
        },
        &count);
    EXPECT_EQ(count.bound, fd_budget::k_endpoint_discovery_interfaces);
    EXPECT_TRUE(count.said);
}

TEST_F(Device, WithDiscoveryDisabledNothingIsAnnounced)
{
    KLOT__device_disable_discovery(device_);
    Listener listener("--timeout 2.5");
    ASSERT_TRUE(listener.ready());
    run();
    std::vector<std::string> heard = listener.lines();
    for (const auto &l : heard)
        EXPECT_FALSE(has(l, port_text())) << l;
    EXPECT_TRUE(core("find --timeout 1").empty());
}

/* Another discovery on this host asks, and its pending query gets the
 * device's response. */
TEST_F(Device, APendingQueryHearsTheResponse)
{
    run();
    uv_loop_t loop;
    uv_loop_init(&loop);
    KLOT__Discovery *asker = nullptr;
    ASSERT_EQ(KLOT__discovery_new(nullptr, nullptr, &loop, &asker), 0);
    ASSERT_EQ(KLOT__discovery_start(asker), 0);
    EXPECT_EQ(KLOT__discovery_start(asker), KLOT__DISCOVERY_START_STATUS_ALREADY_RUNNING);
    KLOT__DiscoveryMessage *query = nullptr;
    ASSERT_EQ(KLOT__discovery_message_new(nullptr, &query), 0);
    KLOT__discovery_message_set(query, "service_id", KLOT__DEVICE_SERVICE_ID);
    std::vector<std::string> ports;
    ASSERT_EQ(KLOT__discovery_query(
                  asker, query,
                  [](KLOT__Discovery *, KLOT__DiscoveryMessage *m, void *user) {
                      const char *port = KLOT__discovery_message_get(m, "tcp_port");
                      static_cast<std::vector<std::string> *>(user)->push_back(port ? port : "");
                  },
                  &ports),
              0);
    KLOT__discovery_message_delete(query);
    EXPECT_TRUE(wait_for([&] {
        uv_run(&loop, UV_RUN_NOWAIT);
        return !ports.empty();
    }));
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports[0], std::to_string(port_));
    EXPECT_EQ(KLOT__discovery_stop(asker), 0);
    EXPECT_EQ(KLOT__discovery_stop(asker), KLOT__DISCOVERY_STOP_STATUS_NOT_RUNNING);
    KLOT__discovery_delete(asker);
    int closed = UV_EBUSY;
    for (int i = 0; i < 100 && (closed = uv_loop_close(&loop)) == UV_EBUSY; i++)
        uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(closed, 0) << "every socket, timer and send closes with the discovery";
}

/* A query from the network is passed on to endpoints of this host that
 * could not bind the port: once, on loopback, with the asker's address and
 * the same transaction id. */
TEST_F(Device, QueriesAreForwardedOnTheLocalHost)
{
    run();
    Listener listener("--timeout 3 --iface 127.0.0.1", false);
    ASSERT_TRUE(listener.ready());
    auto asked = core("find --timeout 1 --prop marker=forwarded");
    std::vector<std::string> heard = listener.lines();
    int forwarded = 0;
    for (const auto &l : heard) {
        if (!has(l, "\"marker\": \"forwarded\"") || !has(l, "\"from\": \"127.0.0.1\""))
            continue;
        forwarded++;
        EXPECT_TRUE(has(l, "\"_replyaddr\": \"198.51.100.2\"")) << l;
        EXPECT_TRUE(has(l, "\"_replyport\": \"")) << l;
        EXPECT_TRUE(has(l, "\"service_id\": \"5e2042ad")) << l;
    }
    EXPECT_EQ(forwarded, 1);
    ASSERT_FALSE(asked.empty());
    for (const auto &l : asked)
        EXPECT_TRUE(has(l, "\"tid_matches\": true")) << l;
}

/* What code of another user could try on the discovery port: "ADDR HOW"
 * binds a datagram socket to ADDR:9003 with SO_REUSEADDR ("addr"),
 * SO_REUSEPORT ("port") or both, and keeps it. */
std::string bind_discovery_port(const std::string &request)
{
    std::istringstream in(request);
    std::string addr, how;
    in >> addr >> how;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no socket";
    int on = 1;
    if (how != "port")
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (how != "addr")
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(KLOT__DISCOVERY_PORT);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::string refused = errno == EADDRINUSE ? "refused" : std::string("failed: ") + strerror(errno);
        close(fd);
        return refused;
    }
    return "bound";
}

/* The discovery port is the endpoint's own: another user of the box can
 * bind it in no way while the endpoint runs (the port is shared only with
 * the endpoint's own user), so every query sent to the box's address
 * reaches the endpoint. */
TEST_F(Device, AnotherUserCannotJoinThePort)
{
    run();
    OtherUser other(64031, bind_discovery_port);
    ASSERT_TRUE(other.started());
    for (const char *addr : {"0.0.0.0", "127.0.0.1", "198.51.100.1", "239.255.90.90"})
        for (const char *how : {"addr", "port", "both"}) {
            SCOPED_TRACE(std::string(addr) + " " + how);
            EXPECT_EQ(other.ask(std::string(addr) + " " + how), "refused");
        }
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        auto lines = core("find --timeout 1 --to 198.51.100.1");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(has(lines[0], "\"tid_matches\": true")) << lines[0];
    }
}

/* A script that never returns, then a disconnect: the device loop is not
 * held, and discovery answers at once. */
TEST_F(Device, ARunawayScriptDoesNotStopDiscovery)
{
    run();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    std::string json = R"({"request":"load_script","script":"while true do end"})";
    std::string frame(12, '\0');
    uint32_t len = htonl(static_cast<uint32_t>(json.size() + 12)), type = htonl(KLOT__LL_JSON_REQUEST);
    memcpy(frame.data(), &len, 4);
    memcpy(frame.data() + 4, &type, 4);
    frame[11] = 1;
    frame += json;
    ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    close(fd);
    bool answered = false;
    for (const auto &l : core("find --timeout 3"))
        answered |= has(l, port_text());
    EXPECT_TRUE(answered);
}

TEST_F(Device, RunAndStopStates)
{
    EXPECT_EQ(KLOT__device_stop(device_), KLOT__DEVICE_STOP_STATUS_NOT_RUNNING);
    run();
    EXPECT_EQ(KLOT__device_run_phase0(device_), KLOT__DEVICE_RUN_STATUS_ALREADY_RUNNING);
}

TEST(Discovery, PacketLimits)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    KLOT__Discovery *d = nullptr;
    ASSERT_EQ(KLOT__discovery_new(nullptr, nullptr, &loop, &d), 0);
    KLOT__DiscoveryMessage *m = nullptr;
    ASSERT_EQ(KLOT__discovery_message_new(nullptr, &m), 0);
    KLOT__discovery_message_set(m, std::string(256, 'k').c_str(), "v");
    EXPECT_EQ(KLOT__discovery_broadcast(d, m), KLOT__DISCOVERY_STATUS_INVALID_KEY_OR_VALUE);
    KLOT__discovery_message_delete(m);
    ASSERT_EQ(KLOT__discovery_message_new(nullptr, &m), 0);
    /* with the 36-character "_tid" the packet passes 4,096 bytes */
    KLOT__discovery_message_set(m, std::string(70, 'k').c_str(), std::string(3980, 'v').c_str());
    EXPECT_EQ(KLOT__discovery_broadcast(d, m), KLOT__DISCOVERY_STATUS_PACKET_TOO_LARGE);
    KLOT__discovery_message_delete(m);
    KLOT__discovery_delete(d);
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(Discovery, MessageText)
{
    KLOT__DiscoveryMessage *m = nullptr;
    ASSERT_EQ(KLOT__discovery_message_new(nullptr, &m), 0);
    KLOT__discovery_message_set(m, "a", "b");
    EXPECT_STREQ(KLOT__discovery_message_get(m, "a"), "b");
    KLOT__discovery_message_set(m, "a", nullptr);
    EXPECT_EQ(KLOT__discovery_message_get(m, "a"), nullptr);
    KLOT__discovery_message_set(m, "k", "v");
    KC__String s;
    KC__string_init(&s, nullptr);
    KLOT__discovery_message_append_to_string(m, &s);
    std::string text = s.text;
    KC__string_destroy(&s);
    EXPECT_EQ(text.rfind("DiscoveryMessage[type=QUERY, transactionid=", 0), 0u) << text;
    EXPECT_NE(text.find("\"k\": \"v\",  } ]"), std::string::npos) << text;
    KLOT__discovery_message_delete(m);
}

} // namespace
