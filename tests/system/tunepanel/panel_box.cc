/*
 * panel_box.cc - the simulated box of the whole-daemon panel tests.
 */
#include "panel_box.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "box_log.h"
#include "box_root.h"
#include "mq_transport.h"
#include "panel_test_util.h"
#include "run_command.h"

extern char **environ;

using namespace std::chrono_literals;

namespace {

/* killall as the box has it, for this namespace's processes only. */
const char k_killall_effect[] = R"sh(
[ "${TQ58_IN_NS:-}" = 1 ] || exit 0
sig=-TERM
case "$1" in -*) sig=$1; shift ;; esac
for d in /proc/[0-9]*; do
  comm=
  read -r comm 2>/dev/null <"$d/comm"
  [ "$comm" = "$1" ] && kill "$sig" "${d#/proc/}" 2>/dev/null
done
exit 0
)sh";

/* Queue memory is counted per user across the whole machine (other tests
 * running beside this one included): waits until the two full-size inboxes
 * of the daemons fit. */
bool wait_for_queue_memory(std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        struct mq_attr attr {};
        attr.mq_maxmsg = MQ_MAX_MSG;
        attr.mq_msgsize = MQ_MSG_SIZE;
        const char *names[] = {"/tq58_probe_ui", "/tq58_probe_player"};
        bool fit = true;
        for (const char *name : names) {
            mqd_t q = mq_open(name, O_RDONLY | O_CREAT, 0600, &attr);
            fit = fit && q != (mqd_t)-1;
            if (q != (mqd_t)-1)
                mq_close(q);
        }
        for (const char *name : names)
            mq_unlink(name);
        if (fit)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(200ms);
    }
}

} // namespace

void PanelBox::SetUp()
{
    ASSERT_STREQ(std::getenv("TQ58_IN_NS"), "1") << "run through tests/run-isolated";
    PlayerFiles files;
    files.dictionary = false;
    box_.lay_out_player(files);
    lay_out_panel_board(box_);
    box_.lay_out_network();
    // the network manager reads the cable from the PHY: none, steadily, so
    // it waits for a default route on wlan0 that no test gives it unasked
    write_phy(0x0000);
    for (const char *dev : {"tq58_key", "gpio_ir_recv"})
        ASSERT_EQ(run_shell(binary_path("tests/tools/input_tool") + " add " + dev + " >/dev/null"),
                  0);
    box_.write("/standin/killall", k_killall_effect);
    box_.mkdir("/usr/bin");
    std::filesystem::create_symlink(binary_path("process/player/tq58/tunecore"),
                                    box_.path("/usr/bin/tunecore"));
    setenv("ALSA_CONFIG_PATH",
           ("/usr/share/alsa/alsa.conf:" + source_path("tests/alsa/test.conf")).c_str(), 0);
    unsetenv("TQ58_ALSA_OUT");
}

void PanelBox::write_phy(int value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04x\n", value & 0xffff);
    // replaced in one step, so the manager never reads a half-written file
    box_.write("/var/board/mdio/5/17.new", text);
    std::filesystem::rename(box_.path("/var/board/mdio/5/17.new"), box_.path("/var/board/mdio/5/17"));
}

void PanelBox::TearDown()
{
    stop();
    mq_unlink("/player");
    mq_unlink("/ui");
    const std::string l = log();
    EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
    EXPECT_EQ(l.find("runtime error"), std::string::npos);
}

void PanelBox::hold_player_kill_until_heard(size_t n)
{
    const auto bound_s = std::chrono::ceil<std::chrono::seconds>(k_box_bound).count();
    const std::string hold = R"sh(
if [ "$*" = "-9 tunecore" ]; then
  until_s=$((SECONDS + )sh" + std::to_string(bound_s) +
                             R"sh())
  while ((SECONDS < until_s)); do
    heard=$(grep -c -F '[PLAYER RECV]:flag=39' "$TQ58_ROOT/tmp/box.log" 2>/dev/null)
    [ "${heard:-0}" -ge )sh" + std::to_string(n) +
                             R"sh( ] && break
    sleep 0.02
  done
fi
)sh";
    box_.write("/standin/killall", hold + k_killall_effect);
}

void PanelBox::use_standin_tunecore(const std::string &script)
{
    std::filesystem::remove(box_.path("/usr/bin/tunecore"));
    box_.write("/usr/bin/tunecore", "#!/bin/bash\n" + script);
    std::filesystem::permissions(box_.path("/usr/bin/tunecore"),
                                 std::filesystem::perms::owner_all);
}

void PanelBox::start()
{
    ASSERT_LT(reaper_, 0);
    ASSERT_TRUE(wait_for_queue_memory(60s))
        << "no room for the daemons' queues: this user's queue memory (RLIMIT_MSGQUEUE) is used up";
    const std::string program = binary_path("process/ui/tq58/tunepanel");
    const std::string out = box_.path("/tmp/box.log");
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    // The reaper collects tunepanel and every process left behind by it
    // (tunecore runs detached from a shell), so that a killed daemon is gone
    // from the process list at once, as on the box.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_t daemon = fork();
        if (daemon == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            execve(program.c_str(), argv, environ);
            _exit(127);
        }
        for (;;) {
            if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
                _exit(0);
        }
    }
    setpgid(pid, pid);
    reaper_ = pid;
}

void PanelBox::stop()
{
    if (reaper_ < 0)
        return;
    kill(-reaper_, SIGKILL);
    waitpid(reaper_, nullptr, 0);
    reaper_ = -1;
    // whatever left the group (none should) ends with the namespace; what
    // died meanwhile is collected here, this process being its init
    for (pid_t p : tunecore_pids())
        kill(p, SIGKILL);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r < 0)
            break;
        if (r == 0)
            std::this_thread::sleep_for(10ms);
    }
}

std::string PanelBox::log() const
{
    return box_.read("/tmp/box.log");
}

size_t PanelBox::count(const std::string &needle) const
{
    return count_of(log(), needle);
}

bool PanelBox::wait_count(const std::string &needle, size_t n,
                          std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (count(needle) < n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<pid_t> PanelBox::tunecore_pids() const
{
    // pid and parent of every running process named tunecore
    std::vector<std::pair<pid_t, pid_t>> named;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long pid = strtol(e->d_name, &end, 10);
            if (*end || pid <= 0)
                continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string stat;
            std::getline(in, stat);
            // "pid (comm) state ppid ...": a zombie is not running
            size_t close = stat.rfind(')');
            if (stat.find("(tunecore)") == std::string::npos || close == std::string::npos ||
                stat.compare(close + 2, 1, "Z") == 0)
                continue;
            named.emplace_back(static_cast<pid_t>(pid),
                               static_cast<pid_t>(std::atol(stat.c_str() + close + 4)));
        }
        closedir(d);
    }
    // A child of a tunecore that bears its name is that daemon's own fork
    // between fork and exec (a command it runs), not a second daemon; a
    // loaded machine can show one at any look.
    std::vector<pid_t> pids;
    for (const auto &[pid, parent] : named) {
        bool forked = false;
        for (const auto &other : named)
            forked = forked || other.first == parent;
        if (!forked)
            pids.push_back(pid);
    }
    return pids;
}

bool PanelBox::wait_tunecore(size_t n, std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (tunecore_pids().size() != n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
