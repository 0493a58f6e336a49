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

#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "klot_device.h"
#include "klot_limits.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_session_host.h"
#include "name_server.h"
#include "script_hosts.h"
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

/* The hostile host's settings, in a file it reads at its start: named in
 * this process's environment once, before any thread runs, since the
 * daemon's threads read the environment at every spawn. */
struct WallSettingsFile {
    WallSettingsFile()
    {
        char name[] = "/tmp/klot-walls-settings-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path = name;
        named = fd >= 0 && setenv("KLOT_WALL_SETTINGS", name, 1) == 0;
    }
    ~WallSettingsFile() { unlink(path.c_str()); }
    std::string path;
    bool named = false;
};
const WallSettingsFile k_wall_settings;

/* NAME=value lines for the next hosts; none clears them. */
void wall_settings(const std::vector<std::pair<std::string, std::string>> &settings)
{
    const std::string part = k_wall_settings.path + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        for (const auto &[name, value] : settings)
            out << name << '=' << value << '\n';
    }
    rename(part.c_str(), k_wall_settings.path.c_str());
}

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
    EXPECT_TRUE(lines_with("not separated").empty());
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
    for (const char *filter : {"on", "off"}) {
        if (std::string(filter) == "on" && k_emulated)
            continue; /* (no filter loads under the emulator) */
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

/* The daemon killed (kill -9): its host ends with it, whatever its code
 * does with the channel's end. */
TEST_F(HostWalls, AHostDoesNotOutliveItsDaemon)
{
    wall_settings({{"KLOT_WALL_ATTACK", "outlive"}, {"KLOT_WALL_FILTER", "off"}});
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char *argv[] = {WALLS_PARENT, WALLED_HOSTILE_HOST, nullptr};
    pid_t parent = 0;
    ASSERT_EQ(posix_spawn(&parent, WALLS_PARENT, &actions, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        text += c;
    close(out[0]);
    wall_settings({});
    pid_t host = static_cast<pid_t>(atoi(text.c_str()));
    ASSERT_GT(host, 0) << "the stand-in daemon started no host";
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    waitpid(parent, nullptr, 0);
    /* (the orphan is this process's to reap: the namespace's first) */
    bool gone = wait_for([&] {
        int status;
        return waitpid(host, &status, WNOHANG) == host || (kill(host, 0) != 0 && errno == ESRCH);
    }, 5s);
    EXPECT_TRUE(gone) << "the host outlived its daemon";
    if (!gone) {
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
    }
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
    EXPECT_NE(said[0].find("(user, capabilities)"), std::string::npos) << said[0];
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
