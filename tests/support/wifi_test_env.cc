/*
 * wifi_test_env.cc - wlan0 as a veth link with the real wpa_supplicant.
 */
#include "wifi_test_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "util.h"
#include "run_command.h"

using namespace std::chrono_literals;

namespace {

const char k_supplicant_effect[] = R"sh(
mkdir -p "$TQ58_ROOT/run"
exec /usr/sbin/wpa_supplicant -D wired -P "$TQ58_ROOT/run/wpa_supplicant.pid" "$@" \
  >>"$TQ58_ROOT/var/log/wpa_supplicant.out" 2>&1
)sh";

// The command is looked for in the third argument, as in "-i wlan0 scan"; a call without the
// interface option falls through to the real tool. With no fixture file the scan result is empty.
const char k_cli_effect[] = R"sh(
case "$3" in
  scan) echo OK ;;
  scan_result|scan_results) cat "$TQ58_ROOT/standin/scan_results.txt" 2>/dev/null ;;
  *) exec /usr/sbin/wpa_cli "$@" ;;
esac
)sh";

// Links and namespace outlast a WifiEnv object, so these flags are per process: a second object
// must not add wlan0 or B again.
bool g_net_ready = false;
bool g_client_ns = false;

} // namespace

std::string wpa_printed(const std::string &bytes)
{
    std::string out;
    char esc[8];
    // Unsigned matters here: where char is signed, byte 0xe9 would be negative and print as
    // \xffffffe9, cut short by the buffer, instead of \xe9.
    for (unsigned char c : bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x1b: out += "\\e"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 32 && c <= 126) {
                out += static_cast<char>(c);
            } else {
                snprintf(esc, sizeof esc, "\\x%02x", c);
                out += esc;
            }
        }
    }
    return out;
}

std::string hex_text(const std::string &bytes)
{
    std::string out;
    char pair[3];
    for (unsigned char c : bytes) {
        // The buffer holds two digits and the terminator. Leading zeros are kept, so a newline
        // gives 0a and the text is twice as long as the bytes.
        snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

std::string output_of(const std::vector<std::string> &args)
{
    // the test's own secrets stay out of the log it searches
    argv_opts o;
    o.hide_from = 1;
    std::string out;
    int status = run_argv_output(args, &out, 1 << 20, o);
    return run_argv_ok(status) ? out : "";
}

WifiEnv::WifiEnv(const BoxRoot &box) : box_(box)
{
    if (!g_net_ready) {
        EXPECT_EQ(run_shell("/bin/mount -t tmpfs tmpfs /run"), 0);
        EXPECT_EQ(run_shell("/sbin/ip link add wlan0 type veth peer name wlan0p && "
                         "/sbin/ip link set wlan0 up && /sbin/ip link set wlan0p up"),
                  0);
        g_net_ready = true;
    }
    box_.lay_out_network();
    box_.write("/standin/wpa_supplicant", k_supplicant_effect);
    box_.write("/standin/wpa_cli", k_cli_effect);
}

WifiEnv::~WifiEnv()
{
    stop_supplicant();
}

bool WifiEnv::start_supplicant()
{
    argv_opts o;
    o.umask_bits = 077;
    // With -B the daemon goes on in the background after the command returns, so readiness is
    // judged by the PONG reply below.
    run_argv({"wpa_supplicant", "-B", "-i", "wlan0", "-c", box_.path("/usr/data/wpa_supplicant.conf")}, o);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (wpa_cli({"ping"}) == "PONG\n")
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void WifiEnv::stop_supplicant()
{
    std::string text = box_.read("/run/wpa_supplicant.pid");
    pid_t pid = static_cast<pid_t>(atol(text.c_str()));
    // Text without a number gives 0, and kill with pid 0 would signal this whole process group.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 20s;
    // the daemon's parent ended: it is this process's child (the namespace's
    // first process) once it has left its parent
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
        // An ended but unreaped child still answers kill(pid, 0), so without this call the loop
        // would run its full 20 seconds. Until the daemon is this process's child, waitpid just
        // fails and the loop tries again.
        waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(10ms);
    }
    unlink(box_.path("/run/wpa_supplicant.pid").c_str());
}

void WifiEnv::set_scan_results(const std::string &text)
{
    box_.write("/standin/scan_results.txt", text);
}

std::string WifiEnv::wpa_cli(const std::vector<std::string> &args) const
{
    std::vector<std::string> all = {"/usr/sbin/wpa_cli", "-i", "wlan0"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    run_argv_output(all, &out, 1 << 20);
    // The output is returned whatever the exit status, so a failed call shows up only in its text.
    return out;
}

void WifiEnv::add_client_namespace()
{
    if (!g_client_ns) {
        // Moving wlan0p takes it down, so it is brought up again inside B, after the constructor's
        // first time.
        EXPECT_EQ(run_shell("/sbin/ip netns add B && /sbin/ip link set wlan0p netns B && "
                         "/sbin/ip netns exec B /sbin/ip addr add 192.168.1.2/24 dev wlan0p && "
                         "/sbin/ip netns exec B /sbin/ip link set wlan0p up && "
                         "/sbin/ip netns exec B /sbin/ip link set lo up"),
                  0);
        g_client_ns = true;
    }
    // "addr replace" also succeeds when the address is already there, so the script can run
    // repeatedly.
    box_.write("/standin/wifi_ap_mode_start.sh",
               "/sbin/ip link set wlan0 up\n/sbin/ip addr replace 192.168.1.1/24 dev wlan0\n");
}

std::string WifiEnv::in_client(std::vector<std::string> args, int *status)
{
    // These four words are the count that hide_from uses below; the two must change together.
    args.insert(args.begin(), {"/sbin/ip", "netns", "exec", "B"});
    std::string out;
    argv_opts o;
    o.hide_from = 4; // the test's own requests stay out of the log it searches
    int st = run_argv_output(args, &out, 1 << 20, o);
    if (status)
        *status = st;
    return out;
}
