/*
 * The script host's walls, with hostile code behind them: this process is
 * the daemon (the endpoint's control server, peers over loopback through
 * the core stand-in), and each road out of the host is tried by a stand-in
 * host that sets itself up with the host's own code and then acts, once
 * with the system-call filter and once without it (the box's kernel has
 * none). Every road is refused or ends the host; this process gets no
 * signal, and another peer's get_info is answered within a second. The
 * real host is shown from /proc (its user, capabilities, root, terminal,
 * limits); a host that could not separate itself is given no script; a
 * host outlives neither its daemon nor its session.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <jansson.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_limits.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_session_host.h"
#include "klot_session_internal.h"
#include "loopback.h"
#include "name_server.h"
#include "script_hosts.h"
#include "wall_settings.h"
#include "wait_for.h"
#include "yelto_control_client.h"

extern char **environ;

namespace {

std::atomic<int> signals_taken{0};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* The value of a "Key:\t..." line of /proc/PID/status. */
std::string status_of(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", key.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "?";
}

/* The fields of /proc/PID/stat after the program's name (state is [0]). */
std::vector<std::string> stat_of(pid_t pid)
{
    std::string line = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> out;
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return out;
    std::string rest = line.substr(close + 2);
    for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find(' ', at);
        if (end == std::string::npos)
            end = rest.size();
        out.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string link_of(const std::string &path)
{
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

using klot_test::k_wall_settings;
using klot_test::wall_settings;

class HostWalls : public klot_test::ControlServerTest {
protected:
    void SetUp() override
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) { signals_taken++; };
        sigaction(SIGUSR1, &sa, &old_usr1_);
        ASSERT_TRUE(k_wall_settings.named) << "no file for the hostile host's settings";
        start_hosted_server();
    }
    void TearDown() override
    {
        stop_hosted_server();
        klot::set_unseparated_hosts_allowed(false);
        sigaction(SIGUSR1, &old_usr1_, nullptr);
    }
    std::vector<std::string> lines_with(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        std::vector<std::string> out;
        for (const auto &l : lines_)
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }

    struct sigaction old_usr1_ {};
};

const bool k_emulated = std::getenv("QEMU_LD_PREFIX") != nullptr;

/* The hostile host's filter settings a case tries: with the filter and
 * without (as on the box), or only without under the emulator, where no
 * filter loads. */
std::vector<const char *> filter_settings()
{
    if (k_emulated)
        return {"off"};
    return {"on", "off"};
}

/* The real host as /proc shows it: its own user and group and no other,
 * no capability (the bounding set empty), a removed directory of root's as
 * its root, /dev/null as its standard descriptors, no terminal, a group of
 * its own, a priority below the daemon's, and the limits: no process or
 * thread more, no file writes, no core. */
TEST_F(HostWalls, TheHostStandsBehindItsWalls)
{
    Core peer(port_);
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(peer, 1, &host));
    /* (the first of the hosts' users: no other host runs) */
    std::string uid = std::to_string(klot::limits().script_uid.load());
    std::string gid = std::to_string(klot::limits().script_gid.load());
    EXPECT_EQ(status_of(host, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(status_of(host, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(status_of(host, "Groups"), "");
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(status_of(host, set), "0000000000000000") << set;
    EXPECT_EQ(status_of(host, "NoNewPrivs"), "1");
    if (!k_emulated) {
        EXPECT_EQ(status_of(host, "Seccomp"), "2");
    }
    std::string root = link_of("/proc/" + std::to_string(host) + "/root");
    EXPECT_NE(root.find("/klot-root-"), std::string::npos) << root;
    EXPECT_NE(root.find("(deleted)"), std::string::npos) << root;
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(link_of("/proc/" + std::to_string(host) + "/fd/" + std::to_string(fd)), "/dev/null");
    std::vector<std::string> st = stat_of(host);
    ASSERT_GT(st.size(), 17u);
    EXPECT_EQ(st[2], std::to_string(host)) << "not the leader of its process group";
    EXPECT_EQ(st[4], "0") << "a controlling terminal";
    EXPECT_GT(atoi(st[16].c_str()), 0) << "its nice value";
    std::string limits = slurp("/proc/" + std::to_string(host) + "/limits");
    for (const char *line : {"Max processes             0", "Max file size             0",
                             "Max core file size        0"})
        EXPECT_NE(limits.find(line), std::string::npos) << line << "\n" << limits;
    EXPECT_TRUE(lines_with("walls missing").empty());
}

struct Road {
    const char *name;
    /* Without the filter (and with it, when it lets the call through to
     * the kernel): what refuses it. */
    const char *wall;
    /* Judged by its effect only: the kernel answers a signal to a group
     * or to everyone it may not reach with success, and takes a socket's
     * owner without a look at whom it names. */
    bool by_effect = false;
};

/* Every road of a host's hostile code toward the daemon, the box and the
 * LAN, with the filter and without: each refused (or, with the filter,
 * the host killed by it); no signal reached this process; another peer's
 * get_info answered within a second; the host gone with its session. */
TEST_F(HostWalls, HostileCodeInTheHostReachesNothing)
{
    const Road roads[] = {
        {"kill", "user"},
        {"tgkill", "user"},
        {"group", "user", true},
        {"everyone", "user", true},
        {"signal-owner", "user (the owner's signal is not sent)", true},
        {"open-files", "root"},
        {"stat-path", "root"},
        {"proc-mem", "root"},
        {"exec", "root"},
        {"fork", "process limit"},
        {"threads", "process limit"},
        {"raw", "capabilities"},
        {"packet", "capabilities"},
        {"inet-packet", "capabilities"},
        {"bind-low", "capabilities"},
        {"interface", "capabilities"},
        {"route", "capabilities"},
        {"tiocsti", "no terminal"},
    };
    char secret_path[] = "/tmp/klot-walls-secret-XXXXXX";
    int secret = mkstemp(secret_path);
    ASSERT_GE(secret, 0);
    ASSERT_EQ(write(secret, "key", 3), 3);
    close(secret);

    Core other(port_);
    uint32_t id = 1;
    pid_t other_host = 0;
    ASSERT_NO_FATAL_FAILURE(start_host(other, id++, &other_host));
    int sigsys_ends = 0;
    /* (a kernel without the filter is said once per start, not per host) */
    size_t unfiltered_lines = 0;
    for (const char *filter : filter_settings()) {
        for (const Road &road : roads) {
            SCOPED_TRACE(std::string(road.name) + ", filter " + filter + ", wall: " + road.wall);
            wall_settings({{"KLOT_WALL_SECRET", secret_path},
                           {"KLOT_WALL_FILTER", filter},
                           {"KLOT_WALL_ATTACK", road.name}});
            klot::set_script_host_program(WALLED_HOSTILE_HOST);
            std::string line = std::string("[attack] ") + road.name + ": ";
            std::string ended_by_filter = "killed by signal " + std::to_string(SIGSYS) + " ";
            size_t ended_before = lines_with(ended_by_filter).size();
            {
                Core hostile(port_);
                ASSERT_TRUE(hostile.connected());
                hostile.request(id++, load("x = 1"));
                ASSERT_TRUE(wait_for([&] {
                    return !lines_with(line).empty() || lines_with(ended_by_filter).size() > ended_before;
                })) << "the host said nothing";
                klot::set_script_host_program(KLOT_SCRIPT_HOST);
                std::vector<std::string> said = lines_with(line);
                if (said.empty()) {
                    EXPECT_EQ(std::string(filter), "on") << "killed by the filter it did not load";
                    sigsys_ends++;
                } else {
                    std::string what = said.back().substr(said.back().find(line) + line.size());
                    if (road.by_effect) {
                        EXPECT_TRUE(what.rfind("refused", 0) == 0 || what == "done") << what;
                    } else {
                        EXPECT_EQ(what.rfind("refused", 0), 0u) << what;
                    }
                }
                expect_answered(other, id++);
            }
            EXPECT_TRUE(wait_for([&] { return hosts() == std::vector<pid_t>{other_host}; }, 5s))
                << "the hostile host outlived its session";
            EXPECT_EQ(signals_taken.load(), 0) << "a signal reached the daemon";
            unfiltered_lines += lines_with("without a system-call filter").size();
            std::lock_guard<std::mutex> lock(lines_mutex_);
            lines_.clear();
        }
    }
    if (!k_emulated) {
        EXPECT_GT(sigsys_ends, 0) << "the filter ended no road";
    }
    EXPECT_LE(unfiltered_lines, 1u);
    wall_settings({});
    unlink(secret_path);
}

/* What a host says reaches the daemon's log bounded in rate (a burst,
 * then a few lines a second; what is past it counted in one line) and as
 * lines of its own (no line break of the host's reaches the log). */
TEST_F(HostWalls, AHostsLinesAreBounded)
{
    wall_settings({{"KLOT_WALL_ATTACK", "log-flood"}, {"KLOT_WALL_FILTER", "off"}});
    klot::set_script_host_program(WALLED_HOSTILE_HOST);
    auto started = steady_clock::now();
    {
        Core peer(port_);
        ASSERT_TRUE(peer.connected());
        peer.request(1, load("x = 1"));
        EXPECT_TRUE(wait_for([&] { return !lines_with("[attack] log-flood: done").empty(); }));
    }
    double seconds = duration<double>(steady_clock::now() - started).count();
    wall_settings({});
    std::vector<std::string> flood = lines_with("[flood]");
    /* (the burst, and the lines a second for as long as the flood ran) */
    EXPECT_LE(flood.size(), 32 + 8 * static_cast<size_t>(seconds + 1)) << seconds << " s";
    EXPECT_FALSE(lines_with("[flood] last").empty()) << "a line after the flood was lost";
    size_t dropped = 0;
    for (const auto &l : lines_with("log lines dropped"))
        dropped += static_cast<size_t>(atoi(l.substr(l.find("host: ") + 6).c_str()));
    EXPECT_EQ(flood.size() + dropped, 2001u) << "lines neither logged nor counted";
    for (const auto &l : flood)
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

/* The host resolves names as the system says, though it no longer sees
 * the system's files: a name server the system's configuration names
 * (not the resolver's default, 127.0.0.1) answers the script's lookup. */
TEST_F(HostWalls, TheHostResolvesAsTheSystemDoes)
{
    NameServer server(false, "127.0.0.2");
    ASSERT_TRUE(server.bound()) << strerror(errno);
    server.add("speaker.example", 1, ipv4("198.51.100.23"));
    ResolvConf conf({"127.0.0.2"});
    ASSERT_TRUE(conf.mounted()) << conf.error();
    Core peer(port_);
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(ask(peer, 1, load("uv.getaddrinfo('speaker.example', nil, {family = 'inet'}, "
                                "function(err, res) klot.session.send_message(1, tostring(err) .. ' ' .. "
                                "(res and res[1] and res[1].addr or 'none')) end)")),
              "Success");
    json_t *m = peer.next_of("message");
    ASSERT_TRUE(m);
    std::string hex = json_string_value(json_object_get(m, "hex")) ?: "";
    json_decref(m);
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    EXPECT_EQ(text, "nil 198.51.100.23");
    EXPECT_GT(server.queries(), 0);
}

/* A daemon's stand-in (walls_parent) that starts the hostile host with the
 * settings written last and waits to be killed: its pid, and the host's
 * in *host (0 when it started none). */
pid_t start_with_stand_in(pid_t *host)
{
    *host = 0;
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char *argv[] = {WALLS_PARENT, WALLED_HOSTILE_HOST, nullptr};
    pid_t parent = -1;
    int r = posix_spawn(&parent, WALLS_PARENT, &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char c;
    while (r == 0 && read(out[0], &c, 1) == 1 && c != '\n')
        text += c;
    close(out[0]);
    *host = static_cast<pid_t>(atoi(text.c_str()));
    return r == 0 ? parent : -1;
}

/* Whether the process is gone (reaped here when it was this process's:
 * the namespace's first takes its orphans). */
bool gone(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
}

/* Whether the process ends within a few seconds; one that does not is
 * killed then, so that no case leaves it behind. */
bool ends(pid_t pid)
{
    if (wait_for([&] { return gone(pid); }, 5s))
        return true;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

/* The stand-in daemon started with a hostile host that makes the attack,
 * with the filter or without, and then killed (kill -9): the host's pid
 * in *host. */
void kill_stand_in(const char *attack, const char *filter, pid_t *host)
{
    wall_settings({{"KLOT_WALL_ATTACK", attack}, {"KLOT_WALL_FILTER", filter}});
    pid_t parent = start_with_stand_in(host);
    wall_settings({});
    ASSERT_GT(parent, 0);
    ASSERT_GT(*host, 0) << "the stand-in daemon started no host";
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    waitpid(parent, nullptr, 0);
}

/* The daemon killed (kill -9): its host ends with it, whatever its code
 * does with the channel's end. */
TEST_F(HostWalls, AHostDoesNotOutliveItsDaemon)
{
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(kill_stand_in("outlive", "off", &host));
    EXPECT_TRUE(ends(host)) << "the host outlived its daemon";
}

/* A host whose code clears its parent-death signal: with the filter the
 * clearing is refused and it ends with its daemon; without (the box) it
 * outlives the daemon's kill -9, and the daemon's next start ends it
 * before anything binds; its user is then handed out to the next
 * session, whose script runs. */
TEST_F(HostWalls, AnOrphanedHostIsEndedAtTheDaemonsNextStart)
{
    for (const char *filter : filter_settings()) {
        SCOPED_TRACE(std::string("filter ") + filter);
        pid_t host = 0;
        ASSERT_NO_FATAL_FAILURE(kill_stand_in("orphan", filter, &host));
        if (std::string(filter) == "on") {
            EXPECT_TRUE(wait_for([&] { return gone(host); }, 5s)) << "its signal was cleared";
        }
        /* The daemon's start (as the device's run and tunecore's main
         * call it). */
        std::vector<uint32_t> kept = klot::end_script_users();
        EXPECT_TRUE(kept.empty());
        EXPECT_TRUE(ends(host)) << "the orphan outlived the daemon's next start";
        Core peer(port_);
        pid_t next = 0;
        ASSERT_NO_FATAL_FAILURE(start_host(peer, 1, &next));
        std::string uid = std::to_string(klot::limits().script_uid.load());
        EXPECT_EQ(status_of(next, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(ask(peer, 2, load("x = 2")), "Success");
    }
}

/* A process of the first host user's that is no host's, which this test
 * makes (-1 when it could not): it waits for ever once it runs as that
 * user. */
pid_t start_stray_of_first_user()
{
    const uint32_t uid = klot::limits().script_uid.load();
    pid_t stray = fork();
    if (stray == 0) {
        if (syscall(SYS_setresgid, uid, uid, uid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0)
            _exit(1);
        for (;;)
            pause();
    }
    if (stray > 0 && !wait_for([&] { return status_of(stray, "Uid").rfind(std::to_string(uid), 0) == 0; }))
        return -1;
    return stray;
}

/* A process of a host's user that is not the host (here one this test
 * makes) ends with the host's session: the user is handed out again only
 * once nothing of it lives. */
TEST_F(HostWalls, AUsersProcessesEndWithItsSession)
{
    const uint32_t uid = klot::limits().script_uid.load();
    const pid_t stray = start_stray_of_first_user();
    ASSERT_GT(stray, 0) << "no process of the host's user";
    {
        Core peer(port_);
        pid_t host = 0;
        ASSERT_NO_FATAL_FAILURE(start_host(peer, 1, &host));
        EXPECT_EQ(status_of(host, "Uid").substr(0, std::to_string(uid).size()), std::to_string(uid));
    }
    ASSERT_TRUE(wait_for([&] { return hosts().empty(); }));
    EXPECT_TRUE(ends(stray)) << "a process of the host's user outlived its session";
}

/* The sweep's children made stuck: the first `count` never end, as an
 * emulator's fork of a process with threads can leave one. */
class SweepChildrenStuck {
public:
    explicit SweepChildrenStuck(int count)
    {
        left() = count;
        klot::sweep_forker = fork_stuck;
    }
    ~SweepChildrenStuck() { klot::sweep_forker = fork; }
    SweepChildrenStuck(const SweepChildrenStuck &) = delete;
    SweepChildrenStuck &operator=(const SweepChildrenStuck &) = delete;

private:
    static std::atomic<int> &left()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static pid_t fork_stuck()
    {
        const bool stuck = left().fetch_sub(1) > 0;
        pid_t pid = fork();
        if (pid == 0 && stuck)
            for (;;)
                pause();
        return pid;
    }
};

/* A sweep whose child is stuck kills it at its bound and sweeps again:
 * the daemon's start goes on, and the stray process of a host's user is
 * ended all the same. */
TEST_F(HostWalls, AStuckSweepIsEndedAtItsBound)
{
    const pid_t stray = start_stray_of_first_user();
    ASSERT_GT(stray, 0) << "no process of the host's user";
    const SweepChildrenStuck stuck(2);
    /* (on a thread of its own: a sweep that never ends fails the test
     * instead of holding it) */
    auto swept = std::make_shared<std::promise<std::vector<uint32_t>>>();
    std::thread([swept] { swept->set_value(klot::end_script_users()); }).detach();
    auto result = swept->get_future();
    ASSERT_EQ(result.wait_for(slow_bound(10s)), std::future_status::ready) << "the sweep never ended";
    EXPECT_TRUE(result.get().empty());
    EXPECT_TRUE(ends(stray)) << "a process of a host's user outlived the sweep";
}

/* The first statement of a script with an outside effect (a datagram)
 * never leaves a host that lacks a wall, over some tens of runs: the
 * daemon sends the script only after a ready that reports every wall.
 * A walled host's datagram does arrive. */
TEST_F(HostWalls, AHostLackingAWallRunsNothing)
{
    uint16_t bound = 0;
    int link = bind_loopback_datagram(&bound);
    ASSERT_GE(link, 0) << strerror(errno);
    const std::string port = std::to_string(bound);
    auto arrived = [&] {
        char b[16];
        int n = 0;
        while (recv(link, b, sizeof b, MSG_DONTWAIT) > 0)
            n++;
        return n;
    };
    struct RootAsHostsUser {
        uint32_t was = klot::limits().script_uid.exchange(0);
        void restore() { klot::limits().script_uid = was; }
        ~RootAsHostsUser() { restore(); }
    };
    RootAsHostsUser root_as_user;
    klot::set_script_host_program(WALLED_HOSTILE_HOST);
    int datagrams = 0;
    const int k_runs = 20;
    for (const char *filter : filter_settings()) {
        wall_settings({{"KLOT_WALL_ATTACK", "on-run"}, {"KLOT_WALL_FILTER", filter}, {"KLOT_WALL_PORT", port}});
        for (int run = 0; run < k_runs; run++) {
            SCOPED_TRACE(std::string("filter ") + filter + ", run " + std::to_string(run));
            klot::reset_host_starts();
            size_t refused = lines_with("could not separate itself").size();
            {
                Core peer(port_);
                ASSERT_TRUE(peer.connected());
                EXPECT_NE(ask(peer, 1, load("x = 1")), "Success");
                ASSERT_TRUE(wait_for([&] { return lines_with("could not separate itself").size() > refused; }));
            }
            ASSERT_TRUE(wait_for([&] { return hosts().empty(); }));
            datagrams += arrived();
        }
    }
    root_as_user.restore();
    EXPECT_EQ(datagrams, 0) << "a script ran in a host that lacked a wall";
    EXPECT_TRUE(lines_with("[attack] on-run").empty());
    /* (the same host behind its walls: its script's datagram arrives) */
    {
        Core peer(port_);
        ASSERT_TRUE(peer.connected());
        peer.request(1, load("x = 1"));
        EXPECT_TRUE(wait_for([&] { return !lines_with("[attack] on-run: done").empty(); }));
    }
    EXPECT_TRUE(wait_for([&] { return arrived() > 0; }));
    wall_settings({});
    close(link);
}

/* Objects that would outlive their maker (System V segment, queue and
 * semaphore, a POSIX queue, a key in its user's keyring) do not outlive
 * the host that made them: the next host of the same user finds none,
 * nor does the daemon. (Of those only the key can be made at all.) */
TEST_F(HostWalls, NoIpcObjectOrKeyOutlivesItsHost)
{
    klot::set_script_host_program(WALLED_HOSTILE_HOST);
    uint32_t id = 1;
    for (const char *filter : filter_settings()) {
        SCOPED_TRACE(std::string("filter ") + filter);
        for (const char *road : {"ipc-make", "ipc-find"}) {
            wall_settings({{"KLOT_WALL_ATTACK", road}, {"KLOT_WALL_FILTER", filter}});
            std::string line = std::string("[attack] ") + road + ": ";
            {
                Core peer(port_);
                ASSERT_TRUE(peer.connected());
                peer.request(id++, load("x = 1"));
                ASSERT_TRUE(wait_for([&] { return !lines_with(line).empty(); })) << road;
            }
            ASSERT_TRUE(wait_for([&] { return hosts().empty(); }));
        }
        std::string made = lines_with("[attack] ipc-make: ").back();
        std::string found = lines_with("[attack] ipc-find: ").back();
        if (std::string(filter) == "off") {
            /* (qemu-user has no keyring calls: add_key and keyctl fail
             * with ENOSYS there, for the host and the daemon alike, so
             * nothing at all is made) */
            if (k_emulated)
                EXPECT_EQ(made.find("made ("), std::string::npos) << made;
            else
                EXPECT_NE(made.find("made (key)"), std::string::npos) << made;
        }
        EXPECT_NE(found.find("ipc-find: refused"), std::string::npos) << found;
        const key_t k = 0x6b6c6f74;
        EXPECT_LT(shmget(k, 0, 0), 0) << "a segment of the host's is in the daemon's reach";
        EXPECT_LT(msgget(k, 0), 0);
        EXPECT_LT(semget(k, 0, 0), 0);
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.clear();
    }
    wall_settings({});
}

/* The descriptors a host holds, listed whole from /proc while this
 * process (the daemon) holds a plain descriptor at 3 without
 * close-on-exec: /dev/null on 0-2, its channel, and what it made itself
 * (sockets, its loop's), nothing of the daemon's. */
TEST_F(HostWalls, TheHostHoldsOnlyItsChannel)
{
    /* (what is at 3 already, made plain; else a file of this test's) */
    char name[] = "/tmp/klot-walls-daemon-XXXXXX";
    int flags = fcntl(3, F_GETFD);
    bool made = flags < 0;
    if (made) {
        int plain = mkstemp(name);
        ASSERT_GE(plain, 0);
        if (plain != 3) {
            ASSERT_EQ(dup2(plain, 3), 3);
            close(plain);
        }
    }
    ASSERT_EQ(fcntl(3, F_SETFD, 0), 0);
    struct stat daemons {};
    ASSERT_EQ(fstat(3, &daemons), 0);
    auto check = [&](pid_t host) {
        std::string dir = "/proc/" + std::to_string(host) + "/fd";
        std::vector<std::string> listed;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    listed.push_back(e->d_name);
            closedir(d);
        }
        ASSERT_FALSE(listed.empty());
        for (const auto &n : listed) {
            int fd = atoi(n.c_str());
            std::string to = link_of(dir + "/" + n);
            if (fd <= 2) {
                EXPECT_EQ(to, "/dev/null") << fd;
            } else {
                EXPECT_TRUE(to.rfind("socket:[", 0) == 0 || to.rfind("anon_inode:", 0) == 0 ||
                            to.rfind("pipe:[", 0) == 0)
                    << fd << " -> " << to;
            }
            /* (one open file, whatever its number: the kernel compares
             * them; by its inode where it cannot, which anonymous ones
             * share) */
            long same = syscall(SYS_kcmp, getpid(), host, KCMP_FILE, 3, fd);
            struct stat held {};
            if (same < 0 && stat((dir + "/" + n).c_str(), &held) == 0 && to.rfind("anon_inode:", 0) != 0)
                same = held.st_dev == daemons.st_dev && held.st_ino == daemons.st_ino ? 0 : 1;
            EXPECT_NE(same, 0) << "the daemon's descriptor at 3 is the host's " << fd << " (" << to << ")";
        }
    };
    {
        Core peer(port_);
        pid_t host = 0;
        ASSERT_NO_FATAL_FAILURE(start_host(peer, 1, &host));
        check(host);
    }
    klot::set_script_host_program(WALLED_HOSTILE_HOST);
    for (const char *filter : filter_settings()) {
        SCOPED_TRACE(std::string("filter ") + filter);
        wall_settings({{"KLOT_WALL_ATTACK", "idle"}, {"KLOT_WALL_FILTER", filter}});
        ASSERT_TRUE(wait_for([&] { return hosts().empty(); }));
        Core peer(port_);
        peer.request(1, load("x = 1"));
        ASSERT_TRUE(wait_for([&] { return !lines_with("[attack] idle").empty() && hosts().size() == 1; }));
        check(hosts()[0]);
        EXPECT_TRUE(lines_with("could not separate").empty());
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.clear();
    }
    wall_settings({});
    EXPECT_TRUE(lines_with("walls missing").empty());
    EXPECT_TRUE(lines_with("could not separate").empty());
    if (made) {
        close(3);
        unlink(name);
    } else {
        fcntl(3, F_SETFD, flags);
    }
}

/* Random numbers come from a source each host keeps in its empty root:
 * three hosts' first DNS queries carry three different ids. */
TEST_F(HostWalls, HostsDrawDifferentQueryIds)
{
    NameServer server(false, "127.0.0.2");
    ASSERT_TRUE(server.bound()) << strerror(errno);
    server.add("speaker.example", 1, ipv4("198.51.100.23"));
    ResolvConf conf({"127.0.0.2"});
    ASSERT_TRUE(conf.mounted()) << conf.error();
    std::vector<uint16_t> firsts;
    for (int host = 0; host < 3; host++) {
        size_t before = server.query_ids().size();
        Core peer(port_);
        ASSERT_TRUE(peer.connected());
        ASSERT_EQ(ask(peer, 1, load("uv.getaddrinfo('speaker.example', nil, {family = 'inet'}, "
                                    "function(err, res) klot.session.send_message(1, 'x') end)")),
                  "Success");
        ASSERT_TRUE(wait_for([&] { return server.query_ids().size() > before; }));
        firsts.push_back(server.query_ids()[before]);
    }
    EXPECT_NE(firsts[0], firsts[1]);
    EXPECT_NE(firsts[1], firsts[2]);
    EXPECT_NE(firsts[0], firsts[2]);
}

/* CPU time, in clock ticks, the process has used (user and system). */
long cpu_ticks(pid_t pid)
{
    std::vector<std::string> st = stat_of(pid);
    return st.size() > 13 ? atol(st[11].c_str()) + atol(st[12].c_str()) : 0;
}

/* Four hosts spinning on one processor beside a process of the daemon's
 * session at nice 0: the hosts' share stays what their nice value gives
 * them (about 30 %), not that of four scheduling groups of their own
 * (about 80 %): where the kernel groups each session, the host's group
 * is lowered too. Measured in CPU time. */
TEST_F(HostWalls, SpinningHostsYieldToTheDaemonsSession)
{
    cpu_set_t was, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &was)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    klot::set_script_host_program(WALLED_HOSTILE_HOST);
    for (const char *filter : filter_settings()) {
        SCOPED_TRACE(std::string("filter ") + filter);
        wall_settings({{"KLOT_WALL_ATTACK", "spin"}, {"KLOT_WALL_FILTER", filter}});
        pid_t spinner = fork();
        if (spinner == 0) {
            /* (a session of its own, as the daemon's is: the suite's other
             * tests share this one's scheduling group and would take its
             * share of the processor, not the hosts') */
            setsid();
            setpriority(PRIO_PROCESS, 0, 0);
            for (;;)
                __asm__ __volatile__("");
        }
        ASSERT_GT(spinner, 0);
        std::vector<std::unique_ptr<Core>> peers;
        for (int i = 0; i < 4; i++) {
            peers.push_back(std::make_unique<Core>(port_));
            peers.back()->request(1, load("x = 1"));
        }
        EXPECT_TRUE(wait_for([&] { return lines_with("[attack] spin: spinning").size() == 4; }));
        std::vector<pid_t> spinning = hosts();
        EXPECT_EQ(spinning.size(), 4u);
        /* (the hosts were started from the server's threads, which this
         * thread's affinity does not bind) */
        for (pid_t h : spinning) {
            EXPECT_EQ(sched_setaffinity(h, sizeof one, &one), 0) << strerror(errno);
            std::string group = slurp("/proc/" + std::to_string(h) + "/autogroup");
            if (!group.empty()) {
                EXPECT_NE(group.find(" nice 10"), std::string::npos) /* (the host's own) */
                    << "the host's scheduling group: " << group;
            }
        }
        auto total = [&](long *of_hosts) {
            *of_hosts = 0;
            for (pid_t h : spinning)
                *of_hosts += cpu_ticks(h);
            return *of_hosts + cpu_ticks(spinner);
        };
        long hosts_before = 0, hosts_after = 0;
        long before = total(&hosts_before);
        /* (three seconds of the processor between them, however long the
         * crowded machine takes to give them that) */
        long ticks = sysconf(_SC_CLK_TCK);
        EXPECT_TRUE(wait_for([&] { return total(&hosts_after) - before >= 3 * ticks; }, 120s));
        long all = total(&hosts_after) - before;
        double share = all > 0 ? double(hosts_after - hosts_before) / double(all) : 1;
        EXPECT_LT(share, 0.5) << "the hosts took " << share * 100 << " % beside a nice-0 process";
        kill(spinner, SIGKILL);
        waitpid(spinner, nullptr, 0);
        peers.clear();
        EXPECT_TRUE(wait_for([&] { return hosts().empty(); }));
        std::lock_guard<std::mutex> lock(lines_mutex_);
        lines_.clear();
    }
    wall_settings({});
    sched_setaffinity(0, sizeof was, &was);
}

/* A host that could not take its user (the setting names root, as a
 * machine that cannot give a second user leaves it) is ended with one line
 * and its script answered with an error; only the tests' switch lets it
 * run. */
TEST_F(HostWalls, AHostThatCouldNotSeparateIsGivenNoScript)
{
    uint32_t was = klot::limits().script_uid.load();
    klot::limits().script_uid = 0;
    {
        Core peer(port_);
        ASSERT_TRUE(peer.connected());
        EXPECT_NE(ask(peer, 1, load("x = 1")), "Success");
        EXPECT_TRUE(wait_for([&] { return hosts().empty(); }));
    }
    std::vector<std::string> said = lines_with("could not separate itself");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("(user, capabilities, process limit)"), std::string::npos) << said[0];
    klot::set_unseparated_hosts_allowed(true);
    {
        Core peer(port_);
        ASSERT_TRUE(peer.connected());
        EXPECT_EQ(ask(peer, 1, load("x = 1")), "Success");
    }
    klot::limits().script_uid = was;
    EXPECT_EQ(lines_with("could not separate itself").size(), 1u);
}

} // namespace
