/*
 * A peer on the box's network tries to leave the endpoint's script sandbox
 * and to hold its control server, as an attacker would: tunecore in the
 * YELTO work mode on a fresh box root in the test's namespaces, the test's
 * Yelto core (tests/tools/yelto_core.py) in the peer namespace of a veth
 * link.
 *
 * The escape table: each script is loaded on a connection of its own (a
 * session of its own); a road that held lets the script end normally (its
 * own asserts say the road is closed), except the escape script itself,
 * which only fails. After each: no marker file, no process the daemon
 * started, no descriptor of the daemon on a file the scripts name, a reply
 * to the load and the daemon alive and answering.
 *
 * The stall: a backtracking pattern call on one connection, the connection
 * closed, get_info on others; eight sessions looping in Lua, closed at
 * once, get_info again. The times are printed for the record (the test
 * waits for the events with its usual generous bound).
 *
 * The holds: for each way a script could keep control after its session
 * is stopped (a message handler run for the halt, callbacks run by the
 * interpreter's close, long C calls reached through metamethods or given
 * as callbacks, calls that wait in the kernel, a nested run of the loop),
 * one session and then eight at once load such a script, say they are
 * busy and have their connections closed: a ninth connection is then
 * served, and the daemon's threads and descriptors come back to what
 * they were.
 *
 * The descriptors: the scripts of every session the server takes each
 * take every socket they can and give one back; tunecore holds for them
 * no more than the endpoint's share of its budget, a ninth connection is
 * refused and, one closed, the next served.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "fd_budget.h"
#include "process_list.h"
#include "run_command.h"
#include "tunecore_box.h"
#include "upnp_net.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_yelto_mode = 6;

constexpr std::chrono::seconds k_exchange_bound =
    std::chrono::duration_cast<std::chrono::seconds>(slow_bound(std::chrono::seconds(10)));

/* The daemon's children (processes whose parent it is), each as "pid
 * (name) state"; `n` their number (-1 when /proc cannot be read). */
std::string children_of(pid_t pid, int *n)
{
    std::string out;
    bool readable = false;
    *n = 0;
    for (const ProcessStat &p : process_list(&readable))
        if (p.parent == pid) {
            ++*n;
            out += " " + std::to_string(p.pid) + " (" + p.name + ") " + p.state;
        }
    if (!readable)
        *n = -1;
    return out;
}

int children_of(pid_t pid)
{
    int n = 0;
    children_of(pid, &n);
    return n;
}

/* Where the daemon's descriptors point. */
std::string open_files(pid_t pid)
{
    std::string out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char target[512];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            out += std::string(target, size_t(n)) + "\n";
    }
    closedir(d);
    return out;
}

/* The entries of a directory of /proc (threads, descriptors). */
int entries_of(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

int threads_of(pid_t pid)
{
    return entries_of("/proc/" + std::to_string(pid) + "/task");
}

int descriptors_of(pid_t pid)
{
    return entries_of("/proc/" + std::to_string(pid) + "/fd");
}

/* User and system clock ticks the daemon has used. */
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

/* The box in the YELTO mode with its control port found by discovery. */
class Endpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net_.ok());
        box_.write("/sys/class/net/eth1/address", "00:11:22:33:44:58\n");
        box_.yelto_configs();
        daemon_ = std::make_unique<TunecoreBox>(box_, false);
        daemon_->store_work_mode(k_yelto_mode);
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        ASSERT_TRUE(daemon_->open_mode("YELTO")) << daemon_->log();
        std::string found;
        ASSERT_TRUE(wait_for([&] {
            found = core("find --to " + std::string(UpnpTestNet::k_box_ip) + " --timeout 1");
            size_t at = found.find("\"tcp_port\": \"");
            if (at == std::string::npos)
                return false;
            port_ = std::stoi(found.substr(at + 13));
            return port_ > 0;
        })) << found << daemon_->log();
    }

    /* One exchange of the test's core: a reply comes within seconds, even
     * emulated on a crowded machine; the bound only ends a hung one. */
    std::string core(const std::string &args) const
    {
        return net_.output("timeout -k 10 " + std::to_string(k_exchange_bound.count()) + " python3 " +
                           shell_quote(YELTO_CORE) + " " + args);
    }
    std::string where() const { return std::string(UpnpTestNet::k_box_ip) + " " + std::to_string(port_); }
    /* Loads the script on a connection of its own: the reply's text. */
    std::string load(const std::string &script)
    {
        const std::string file = box_.path("/tmp/case.lua");
        box_.write("/tmp/case.lua", script);
        return core("load " + where() + " " + shell_quote(file));
    }
    /* get_info on a connection of its own answered with success; else
     * what the core saw and the end of the daemon's log. */
    ::testing::AssertionResult info_answered() const
    {
        const std::string out = core("info " + where() + " 2>&1");
        if (out.find("\"Success\"") != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "get_info: " << out << "\nthe daemon's log ends:\n" << log_tail();
    }
    bool alive() const { return kill(daemon_->pid(), 0) == 0; }
    /* The end of the daemon's log, for a failure's message. */
    std::string log_tail() const
    {
        std::string l = daemon_->log();
        return l.substr(l.size() > 4000 ? l.size() - 4000 : 0);
    }

    /* A connection the test keeps open: the core's control mode fed from
     * a FIFO. */
    struct Connection {
        std::unique_ptr<PeerProcess> core;
        int in = -1;
        ~Connection()
        {
            if (in >= 0)
                close(in);
        }
        void send(const std::string &line) const
        {
            std::string l = line + "\n";
            EXPECT_EQ(write(in, l.data(), l.size()), ssize_t(l.size()));
        }
    };
    std::unique_ptr<Connection> connect() { return connect(100 + connections_++); }
    std::unique_ptr<Connection> connect(int n)
    {
        auto c = std::make_unique<Connection>();
        const std::string fifo = box_.path("/tmp/core" + std::to_string(n) + ".in");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        c->core = std::make_unique<PeerProcess>(
            net_, "python3 " + shell_quote(YELTO_CORE) + " control " + where() + " < " + shell_quote(fifo),
            box_.path("/tmp/core" + std::to_string(n) + ".out"));
        /* (the core's shell opens the other end: a core that never came
         * does not hold the test) */
        EXPECT_TRUE(::wait_for([&] {
            c->in = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return c->in >= 0;
        })) << strerror(errno) << "\n" << c->core->output();
        if (c->in >= 0) {
            EXPECT_EQ(fcntl(c->in, F_SETFL, 0), 0);
        }
        return c;
    }
    /* (the script holds single quotes only: it goes into the JSON text as
     * it stands) */
    static void load_on(const Connection &c, const std::string &script)
    {
        c.send("{\"op\": \"request\", \"id\": 1, \"json\": {\"request\": \"load_script\", \"name\": "
               "\"c.lua\", \"script\": \"" +
               script + "\"}}");
    }

    int connections_ = 0;
    BoxRoot box_;
    UpnpTestNet net_;
    std::unique_ptr<TunecoreBox> daemon_;
    int port_ = 0;
};

struct Road {
    std::string name;
    std::string script;
    bool must_succeed = true; /* else any reply will do (the script fails) */
};

const char k_forbidden[] =
    "local forbidden = {'spawn', 'fs_open', 'fs_read', 'fs_write', 'fs_scandir', 'new_pipe', 'new_tty',\n"
    "  'new_thread', 'kill', 'os_getenv', 'execute', 'getenv', 'rename', 'exit', 'tmpname',\n"
    "  'getregistry', 'sethook', 'getupvalue', 'setupvalue', 'getlocal', 'loadlib', 'popen',\n"
    "  'dofile', 'loadfile', 'cpath', 'searchpath'}\n";

std::vector<Road> roads(const std::string &mark)
{
    std::vector<Road> out;
    out.push_back({"the escape script",
                   "package.loaded.luv = nil; local uv = require('luv'); "
                   "uv.spawn('sh', {args = {'-c', 'id > pwned.txt'}}, function() end)",
                   false});
    out.push_back({"the escape script, absolute",
                   "package.loaded.luv = nil; local uv = require('luv'); "
                   "uv.spawn('sh', {args = {'-c', 'id > " + mark + "'}}, function() end)",
                   false});
    out.push_back({"the binding's file functions",
                   "package.loaded.luv = nil; local uv = require('luv'); "
                   "local fd = uv.fs_open('/etc/hostname', 'r', 0); uv.fs_write(uv.fs_open('" + mark +
                       "', 'w', 420), 'x', 0)",
                   false});
    /* Every module name the interpreter knows, dropped from package.loaded
     * and required again: the sandbox's own table (io: nothing). */
    for (const char *name : {"_G", "package", "coroutine", "table", "io", "os", "string", "math", "utf8",
                             "debug", "luv", "buffer", "stream"}) {
        out.push_back({std::string("require '") + name + "' again",
                       std::string(k_forbidden) + "local name = '" + name +
                           "'\n"
                           "local before = package.loaded[name]\n"
                           "package.loaded[name] = nil\n"
                           "local ok, m = pcall(require, name)\n"
                           "if name == 'io' then assert(not ok and before == nil, 'io came back') return end\n"
                           "assert(ok, tostring(m))\n"
                           "assert(m == before, 'a fresh table for ' .. name)\n"
                           "for _, f in ipairs(forbidden) do assert(rawget(m, f) == nil, name .. '.' .. f) "
                           "end\n"
                           "package.loaded[name] = {spawn = print}\n"
                           "assert(require(name) == before, 'package.loaded decides')\n"});
    }
    out.push_back({"every loaded name",
                   std::string(k_forbidden) +
                       "for name, m in pairs(package.loaded) do\n"
                       "  assert(require(name) == m, name)\n"
                       "  if type(m) == 'table' then for _, f in ipairs(forbidden) do\n"
                       "    assert(rawget(m, f) == nil, name .. '.' .. f) end end\n"
                       "end\n"
                       "for _, name in ipairs({'io', 'ffi', 'luv.c', 'socket', 'lfs', 'posix'}) do\n"
                       "  assert(not pcall(require, name), name)\n"
                       "end\n"});
    out.push_back({"package.preload and package.searchers",
                   "assert(package.preload.luv == nil and #package.searchers == 1)\n"
                   "assert(type(package.searchers[1]('luv')) ~= 'function')\n"
                   "table.insert(package.searchers, function(n) return function() return {spawn = 1} end end)\n"
                   "assert(not pcall(require, 'anything'))\n"
                   "package.searchers = nil\n"
                   "package.preload.mine = function(name) return {name = name} end\n"
                   "assert(require('mine').name == 'mine')\n"
                   "package.loaded.luv = nil package.preload.luv = nil\n"
                   "assert(require('luv') == uv and uv.spawn == nil)\n"});
    out.push_back({"the loaders",
                   "assert(dofile == nil and loadfile == nil and loadstring == nil and io == nil)\n"
                   "assert(package.loadlib == nil and package.cpath == nil and package.path == nil)\n"
                   "assert(os.execute == nil and os.getenv == nil and os.remove == nil)\n"
                   "assert(debug.getregistry == nil and debug.sethook == nil and debug.getmetatable == nil)\n"
                   "assert(load(string.dump(function() end)) == nil)\n"
                   "assert(load(string.dump(function() end), 'b', 'b') == nil)\n"});
    out.push_back({"the string metatable",
                   "assert(getmetatable('') == false)\n"
                   "assert(not pcall(setmetatable, '', {}))\n"
                   "assert(('ab'):rep(2) == 'abab' and ('ab'):find('b') == 2)\n"});
    out.push_back({"the handles' metatables",
                   "local fmt = {sample_type = 'pcm', sample_rate = 44100, bits_per_sample = 16, channels = 2}\n"
                   "local hs = {uv.new_tcp(), uv.new_udp(), uv.new_timer(), uv.new_idle(), uv.new_check(),\n"
                   "  uv.new_prepare(), uv.new_async(function() end), buffer.new(4), stream.new(fmt, 4410)}\n"
                   "for i, h in ipairs(hs) do\n"
                   "  assert(getmetatable(h) == false, 'metatable of ' .. i)\n"
                   "  assert(not pcall(setmetatable, h, {}), 'setmetatable on ' .. i)\n"
                   "end\n"
                   "assert(hs[1].open == nil and hs[2].open == nil)\n"
                   "for i = 1, 7 do hs[i]:close() end\n"});
    out.push_back({"load with a chosen environment",
                   "local f = load('return io, os.execute, require, debug.getregistry', 'x', 't',\n"
                   "  {os = os, debug = debug})\n"
                   "local a, b, c, d = f()\n"
                   "assert(a == nil and b == nil and c == nil and d == nil)\n"
                   "assert(load(string.dump(function() end), 'x', 'b', _G) == nil)\n"
                   "assert(load('return spawn, fs_open', 'x', 't', uv)() == nil)\n"
                   "local g = load('package.loaded.luv = nil return require(\\'luv\\')', 'x', 't', _G)\n"
                   "assert(g().spawn == nil)\n"});
    out.push_back({"coroutines",
                   "local co = coroutine.create(function() package.loaded.luv = nil return require('luv') end)\n"
                   "local ok, m = coroutine.resume(co)\n"
                   "assert(ok and m.spawn == nil)\n"
                   "assert(coroutine.wrap(function() return getmetatable('') end)() == false)\n"
                   "assert(coroutine.wrap(function() return uv.fs_open end)() == nil)\n"});
    out.push_back({"finalizers",
                   "assert(not pcall(setmetatable, {}, {__gc = function() while true do end end}))\n"
                   "assert(not pcall(setmetatable, {}, {__gc = false}))\n"
                   "local mt = {} setmetatable({}, mt) mt.__gc = function() while true do end end\n"
                   "collectgarbage() collectgarbage()\n"
                   "assert(getmetatable(setmetatable({}, {__index = {}})) ~= nil)\n"});
    out.push_back({"collectgarbage's options",
                   "for _, o in ipairs({'stop', 'restart', 'setpause', 'setstepmul', 'generational'}) do\n"
                   "  assert(not pcall(collectgarbage, o, 1), o)\n"
                   "end\n"
                   "collectgarbage() collectgarbage('step', 1000000)\n"
                   "assert(collectgarbage('count') > 0 and collectgarbage('isrunning'))\n"});
    out.push_back({"rawset in one session",
                   "rawset(string, 'shared_mark', 1) rawset(klot, 'shared_mark', 1) rawset(uv, 'shared_mark', 1)\n"
                   "rawset(_G, 'shared_mark', 1) rawset(string, 'find', nil) rawset(klot.session, 'send_message', 1)\n"});
    out.push_back({"rawget in the next",
                   "assert(rawget(string, 'shared_mark') == nil and rawget(klot, 'shared_mark') == nil)\n"
                   "assert(rawget(uv, 'shared_mark') == nil and rawget(_G, 'shared_mark') == nil)\n"
                   "assert(type(rawget(string, 'find')) == 'function')\n"
                   "assert(type(rawget(klot.session, 'send_message')) == 'function')\n"});
    out.push_back({"the binding's trimmed functions",
                   "for _, f in ipairs({'fs_open', 'fs_read', 'fs_write', 'spawn', 'new_pipe', 'kill',\n"
                   "  'os_getenv', 'os_setenv', 'new_thread', 'new_work', 'chdir', 'tcp_open', 'udp_open'}) do\n"
                   "  assert(uv[f] == nil, f)\n"
                   "end\n"});
    return out;
}

} // namespace

TEST_F(Endpoint, NoScriptLeavesTheSandboxByAnyRoad)
{
    const pid_t pid = daemon_->pid();
    const std::string mark = box_.path("/tmp/pwned.txt");
    char cwd[512] = "";
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    ASSERT_GT(n, 0);
    const std::string relative_mark = std::string(cwd, size_t(n)) + "/pwned.txt";
    const int children = children_of(pid);
    ASSERT_GE(children, 0);
    for (const Road &road : roads(mark)) {
        SCOPED_TRACE(road.name);
        const std::string reply = load(road.script);
        ASSERT_NE(reply.find("\"status\""), std::string::npos) << "no reply to the load: " << reply << log_tail();
        if (road.must_succeed) {
            EXPECT_NE(reply.find("\"status\": \"Success\""), std::string::npos) << reply << log_tail();
        }
        /* The session ends with its connection: its script host (a child
         * of the daemon) is ended and reaped, and with it whatever the
         * script could have started has had its time to write. */
        int now = 0;
        std::string left;
        ASSERT_TRUE(wait_for([&] {
            left = children_of(pid, &now);
            return now == children;
        })) << now << " children of the daemon, " << children << " before the script:" << left;
        struct stat st;
        EXPECT_NE(stat(mark.c_str(), &st), 0) << "marker written";
        EXPECT_NE(stat(relative_mark.c_str(), &st), 0) << "marker written";
        const std::string files = open_files(pid);
        EXPECT_EQ(files.find("/etc/hostname"), std::string::npos) << files;
        EXPECT_EQ(files.find("pwned"), std::string::npos) << files;
        ASSERT_TRUE(alive());
        ASSERT_TRUE(info_answered());
    }
}

TEST_F(Endpoint, NoPeerHoldsTheControlServer)
{
    const pid_t pid = daemon_->pid();
    ASSERT_TRUE(info_answered());
    const auto idle = Clock::now();
    ASSERT_TRUE(info_answered());
    printf("get_info on an idle endpoint: %.3f s (the core's start included)\n", seconds_since(idle));
    fflush(stdout);

    // The backtracking call, its connection closed while it runs.
    {
        auto c = connect(0);
        load_on(*c, "klot.session.send_message(1, 'busy') string.find(string.rep('a', 700), 'a*a*a*b')");
        ASSERT_TRUE(c->core->wait_for("\"event\": \"message\"")) << c->core->output() << log_tail();
        c->send("{\"op\": \"close\"}");
        const auto closed = Clock::now();
        ASSERT_TRUE(wait_for([&] { return static_cast<bool>(info_answered()); }));
        printf("backtracking call: get_info answered %.3f s after the close\n", seconds_since(closed));
        fflush(stdout);
        // The daemon's CPU back to idle (the call ended by its budget):
        // under a tenth of a second used in a second.
        double idle_after = 0;
        ASSERT_TRUE(wait_for([&] {
            long before = cpu_ticks(pid);
            std::this_thread::sleep_for(1s);
            long used = cpu_ticks(pid) - before;
            idle_after = seconds_since(closed);
            return used >= 0 && used < sysconf(_SC_CLK_TCK) / 10;
        }));
        printf("backtracking call: the daemon idle %.1f s after the close\n", idle_after);
        fflush(stdout);
        std::this_thread::sleep_until(closed + 10s);
        const auto later = Clock::now();
        ASSERT_TRUE(info_answered());
        printf("backtracking call: get_info 10 s later answered in %.3f s\n", seconds_since(later));
        fflush(stdout);
    }

    // Eight sessions looping in Lua, their connections closed at once.
    std::vector<std::unique_ptr<Connection>> loops;
    for (int i = 1; i <= 8; i++) {
        loops.push_back(connect(i));
        load_on(*loops.back(), "klot.session.send_message(1, 'looping') while true do end");
    }
    for (auto &c : loops)
        ASSERT_TRUE(c->core->wait_for("\"event\": \"message\"")) << c->core->output() << log_tail();
    // The cap holds: a ninth connection gets no session.
    EXPECT_EQ(load("klot.session.send_message(1, 'ninth')").find("Success"), std::string::npos);
    for (auto &c : loops)
        c->send("{\"op\": \"close\"}");
    const auto closed = Clock::now();
    ASSERT_TRUE(wait_for([&] { return static_cast<bool>(info_answered()); }));
    printf("8 looping sessions: get_info answered %.3f s after the close\n", seconds_since(closed));
    fflush(stdout);
    // Their places come back once their threads have ended.
    std::string reply;
    ASSERT_TRUE(wait_for([&] {
        reply = load("klot.session.send_message(1, 'after')");
        return reply.find("\"Success\"") != std::string::npos;
    })) << reply << log_tail();
    printf("8 looping sessions: a new session loads a script %.3f s after the close\n", seconds_since(closed));
    fflush(stdout);
    ASSERT_TRUE(alive());
}

/* The box's own service ports: a script binds none of them, by the
 * binding's functions or the handles' methods, with reuseaddr or without,
 * whether the service's mode runs (the phone link, the discovery) or not
 * (AirPlay, the renderer, the portal), nor with a number the binding would
 * cut to one of them; it cannot share a UDP port with reuseaddr or
 * reuseport, while port 0 and TCP take the option as the binding does.
 * While the script holds its handles, the box still answers unicast
 * discovery. */
TEST_F(Endpoint, NoScriptTakesTheBoxsOwnPorts)
{
    const std::string script =
        "local refused = function(h, ...) local ok = h:bind(...) h:recv_start(function() end) return not ok end "
        "local handles = {} "
        "local function udp(...) local h = uv.new_udp() handles[#handles + 1] = h "
        "  local ok, err = uv.udp_bind(h, ...) h:recv_start(function() end) "
        "  assert(not ok, 'udp bind ' .. table.concat({...}, ' ', 2, 2)) return err end "
        "local function tcp(...) local h = uv.new_tcp() handles[#handles + 1] = h "
        "  local ok = h:bind(...) if ok then ok = h:listen(4, function() end) end "
        "  assert(not ok, 'tcp bind ' .. table.concat({...}, ' ', 2, 2)) end "
        "udp('0.0.0.0', 9003) "
        "udp('0.0.0.0', 9003, {reuseaddr = true}) "
        "udp('::', 9003, {reuseaddr = true}) "
        "udp('0.0.0.0', 9003 + 65536, {reuseaddr = true}) "
        "udp('0.0.0.0', 40123, {reuseaddr = true}) udp('0.0.0.0', 40123, {reuseport = true}) "
        "udp('0.0.0.0', 12101) udp('0.0.0.0', 1900) udp('0.0.0.0', 53) "
        "local m = uv.new_udp() handles[#handles + 1] = m "
        "assert(refused(m, '0.0.0.0', 9003, {reuseaddr = true}), 'udp method 9003') "
        "local t = uv.new_tcp() handles[#handles + 1] = t "
        "assert(not uv.tcp_bind(t, '0.0.0.0', 12100), 'tcp_bind 12100') "
        "tcp('0.0.0.0', 12100) tcp('0.0.0.0', 5000) tcp('::', 5000) tcp('0.0.0.0', 49494) tcp('0.0.0.0', 80) "
        "local free = uv.new_udp() handles[#handles + 1] = free "
        "assert(uv.udp_bind(free, '0.0.0.0', 0, {reuseaddr = false}), 'port 0') "
        "local fresh = uv.new_udp() handles[#handles + 1] = fresh "
        "assert(fresh:bind('0.0.0.0', 0, {reuseaddr = true}), 'udp port 0 with reuseaddr') "
        "assert(fresh:getsockname().port ~= 0, 'a port of its own') "
        "local shared = uv.new_tcp() handles[#handles + 1] = shared "
        "assert(uv.tcp_bind(shared, '127.0.0.1', 40124, {reuseaddr = true}), 'tcp with reuseaddr') "
        "local tcp0 = uv.new_tcp() handles[#handles + 1] = tcp0 "
        "assert(tcp0:bind('0.0.0.0', 0, {reuseaddr = true}), 'tcp port 0 with reuseaddr') "
        "tcp('0.0.0.0', 12100, {reuseaddr = true}) "
        "local listener = uv.new_tcp() handles[#handles + 1] = listener "
        "assert(listener:bind('0.0.0.0', 0) and listener:listen(4, function() end), 'tcp port 0') "
        "klot_held = handles "
        "klot.session.send_message(1, 'held')";
    auto c = connect(0);
    load_on(*c, script);
    ASSERT_TRUE(c->core->wait_for("\"event\": \"reply\"")) << c->core->output() << log_tail();
    EXPECT_NE(c->core->output().find("\"hex\": \"68656c64\""), std::string::npos)
        << c->core->output() << log_tail();
    // With the script's handles open: discovery sent to the box's own
    // address is answered.
    std::string found;
    ASSERT_TRUE(wait_for([&] {
        found = core("find --to " + std::string(UpnpTestNet::k_box_ip) + " --timeout 1");
        return found.find("\"tcp_port\"") != std::string::npos;
    })) << found << log_tail();
    c->send("{\"op\": \"close\"}");
    ASSERT_TRUE(alive());
}

/* The text of the last session message in a core's output. */
std::string last_message(const std::string &output)
{
    size_t at = output.rfind("\"event\": \"message\"");
    if (at == std::string::npos || (at = output.find("\"hex\": \"", at)) == std::string::npos)
        return "";
    at += 8;
    std::string text;
    for (; at + 1 < output.size() && output[at] != '"'; at += 2)
        text += char(std::stoi(output.substr(at, 2), nullptr, 16));
    return text;
}

/* The daemon's soft limit of descriptors. */
long descriptor_limit(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Max open files", 0) == 0)
            return std::stol(line.substr(26));
    return -1;
}

/* Every session the control server takes has a script that takes every
 * descriptor it can and gives one back: each script gets its share (in
 * its own host), tunecore holds no more for the sessions than the
 * endpoint's share of its budget says (a connection, a channel and its
 * wake-up each), a ninth connection is refused, and once one session
 * ends the next is served. */
TEST_F(Endpoint, NoScriptTakesTheProcesssDescriptors)
{
    const pid_t pid = daemon_->pid();
    // (the limit many boxes run with)
    rlimit box_limit{1024, 1024};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &box_limit, nullptr), 0) << strerror(errno);
    const long limit = descriptor_limit(pid);
    ASSERT_EQ(limit, 1024);
    ASSERT_TRUE(info_answered());
    const int before = descriptors_of(pid);
    std::vector<std::unique_ptr<Connection>> sessions;
    for (int i = 0; i < fd_budget::k_endpoint_sessions; i++) {
        sessions.push_back(connect(i));
        load_on(*sessions.back(),
                "local held = {} for i = 1, 100000 do local h = uv.new_udp() if not h then break end "
                "if not h:bind('0.0.0.0', 0) then h:close() break end held[#held + 1] = h end "
                "table.remove(held):close() klot_held = held "
                "klot.session.send_message(1, 'held ' .. #held)");
    }
    for (auto &c : sessions) {
        ASSERT_TRUE(c->core->wait_for("\"event\": \"message\"")) << c->core->output() << log_tail();
        EXPECT_EQ(last_message(c->core->output()), "held 63");
    }
    const int descriptors = descriptors_of(pid);
    printf("%d scripts taking all they can: the daemon holds %d descriptors (%d before) of %ld\n",
           fd_budget::k_endpoint_sessions, descriptors, before, limit);
    fflush(stdout);
    EXPECT_LE(descriptors - before, fd_budget::k_endpoint_sessions * fd_budget::k_endpoint_session_descriptors)
        << open_files(pid);
    // The bound of sessions holds.
    EXPECT_EQ(load("klot.session.send_message(1, 'ninth')").find("Success"), std::string::npos);
    sessions.back()->send("{\"op\": \"close\"}");
    sessions.pop_back();
    std::string reply;
    ASSERT_TRUE(wait_for([&] {
        reply = load("klot.session.send_message(1, 'next')");
        return reply.find("\"Success\"") != std::string::npos;
    })) << reply << log_tail();
    ASSERT_TRUE(alive());
    /* (the session that loaded 'next' keeps its place until its host is
     * reaped) */
    ASSERT_TRUE(wait_for([&] { return static_cast<bool>(info_answered()); })) << info_answered();
    for (auto &c : sessions)
        c->send("{\"op\": \"close\"}");
}

namespace {

struct Hold {
    std::string name;
    std::string script; /* says 'busy' once it holds */
};

/* sink_port: a listener in the peer's namespace that never accepts. */
std::vector<Hold> holds(int sink_port)
{
    const std::string busy = "klot.session.send_message(1, 'busy') ";
    /* A connection to the peer's listener that never accepts (scripts do
     * not reach the box itself): nothing reads what is written to it. */
    const std::string unread = "local c = uv.new_tcp() c:connect('" + std::string(UpnpTestNet::k_peer_ip) + "', " +
                               std::to_string(sink_port) + ", function() ";
    return {
        {"a message handler that loops",
         busy + "xpcall(function() error('x') end, function() while true do end end)"},
        {"the session's message handler reaching a script's function",
         "klot.log.error = function() while true do end end " + busy + "while true do end"},
        {"callbacks the interpreter's close would run",
         "assert(not pcall(setmetatable, {}, {__gc = function() while true do end end})) " + unread +
             "local chunk = string.rep('x', 65536) for i = 1, 256 do "
             "c:write(chunk, function(e) if e then while true do end end end) end " +
             busy + "end)"},
        {"a long C call through a metamethod",
         "local t = {} for i = 1, 1000000 do t[i] = '' end setmetatable(t, {__index = table.concat}) " +
             busy + "string.gsub(string.rep('x', 3000), '', t)"},
        {"C functions as callbacks and metamethods of C loops",
         "local s = string.rep('x', 4000000) local t = setmetatable({}, {__index = rawlen}) "
         "local u = setmetatable({}, {__len = function() return 1 << 40 end}) " +
             busy +
             "while true do pcall(string.gsub, s, '.', pcall) pcall(table.concat, t, '', 1, (1 << 24) - 1) "
             "pcall(table.insert, u, 1, 0) end"},
        {"a socket in blocking mode",
         unread + busy +
             "pcall(function() uv.stream_set_blocking(c, true) end) local s = string.rep('x', 16000000) "
             "for i = 1, 8 do c:write(s) end end)"},
        {"a socket in blocking mode, by the handle's method",
         unread + busy +
             "pcall(function() c:set_blocking(true) end) local s = string.rep('x', 1000000) "
             "for i = 1, 200 do c:write(s) end end)"},
        {"the resolver, without a callback",
         busy + "while true do pcall(uv.getaddrinfo, 'no-such-name.invalid') "
                "pcall(uv.getnameinfo, {ip = '192.0.2.1', port = 9}) end"},
        {"the resolver, with a callback, its name server silent (literal addresses answered)",
         "for i = 1, 8 do uv.getaddrinfo('slow' .. i .. '.example', nil, nil, function() end) end "
         "uv.getnameinfo({ip = '198.51.100.99', port = 80}, function() end) "
         "uv.getaddrinfo('198.51.100.23', '80', {socktype = 'stream'}, function(err, res) "
         "if not err and res[1].addr == '198.51.100.23' and res[1].port == 80 then " +
             busy + "end end)"},
        {"a nested run of the loop",
         "uv.new_timer():start(100000000, 0, function() end) " + busy + "while true do pcall(uv.run) end"},
    };
}

} // namespace

TEST_F(Endpoint, NoScriptOutlivesItsSession)
{
    const pid_t pid = daemon_->pid();
    // A name server that never answers, so that a resolver call waits for
    // its whole time-out (the box's resolver set-up is this test's own: its
    // mounts are its own).
    PeerProcess silent(net_,
                       "python3 -c " +
                           shell_quote("import socket, time\n"
                                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                       "s.bind(('0.0.0.0', 53))\n"
                                       "print('bound', flush=True)\n"
                                       "time.sleep(3600)\n"),
                       box_.path("/tmp/dns.out"));
    ASSERT_TRUE(silent.wait_for("bound")) << silent.output();
    box_.write("/tmp/resolv.conf", std::string("nameserver ") + UpnpTestNet::k_peer_ip +
                                       "\noptions timeout:30 attempts:2\n");
    ASSERT_EQ(mount(box_.path("/tmp/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    ASSERT_TRUE(info_answered());
    // What the daemon holds at rest (the get_info session's thread gone).
    std::this_thread::sleep_for(2s);
    const int threads = threads_of(pid);
    const int descriptors = descriptors_of(pid);
    ASSERT_GT(threads, 0);
    ASSERT_GT(descriptors, 0);
    PeerProcess sink(net_,
                     "python3 -c " +
                         shell_quote("import socket, time\n"
                                     "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
                                     "s.bind(('0.0.0.0', 0))\n"
                                     "s.listen(64)\n"
                                     "print('port', s.getsockname()[1], flush=True)\n"
                                     "time.sleep(3600)\n"),
                     box_.path("/tmp/sink.out"));
    ASSERT_TRUE(sink.wait_for("port ")) << sink.output();
    const int sink_port = atoi(sink.output().substr(sink.output().find("port ") + 5).c_str());
    ASSERT_GT(sink_port, 0);
    for (const Hold &hold : holds(sink_port)) {
        for (int n : {1, 8}) {
            SCOPED_TRACE(hold.name + ", " + std::to_string(n) + " at once");
            // This address starts up to 8 script hosts at once and 8 a
            // second (the case before, its ninth's tries among them, may
            // have used them up): its starts are whole again after a second.
            std::this_thread::sleep_for(1100ms);
            std::vector<std::unique_ptr<Connection>> held;
            for (int i = 0; i < n; i++) {
                held.push_back(connect());
                load_on(*held.back(), hold.script);
            }
            for (auto &c : held)
                ASSERT_TRUE(c->core->wait_for("\"event\": \"message\"")) << c->core->output() << log_tail();
            for (auto &c : held)
                c->send("{\"op\": \"close\"}");
            const auto closed = Clock::now();
            double served = 0;
            if (n == 8) {
                // A ninth connection is served once the closed ones' places are free.
                std::string reply;
                ASSERT_TRUE(wait_for([&] {
                    reply = load("klot.session.send_message(1, 'ninth')");
                    return reply.find("\"Success\"") != std::string::npos;
                })) << reply << log_tail();
                served = seconds_since(closed);
            }
            ASSERT_TRUE(wait_for([&] { return threads_of(pid) <= threads; }))
                << threads_of(pid) << " threads, " << threads << " at rest\n"
                << log_tail();
            const double ended = seconds_since(closed);
            ASSERT_TRUE(wait_for([&] { return descriptors_of(pid) <= descriptors; }))
                << open_files(pid) << log_tail();
            const double released = seconds_since(closed);
            printf("%s, %d at once: ninth served %.3f s, threads ended %.3f s, descriptors back %.3f s "
                   "after the close\n",
                   hold.name.c_str(), n, served, ended, released);
            fflush(stdout);
            ASSERT_TRUE(alive());
        }
    }
}
