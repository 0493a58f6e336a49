/*
 * upnp_net.cc - the veth network of the UPnP tests and processes in its
 * peer namespace.
 */
#include "upnp_net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "box_root.h"
#include "run_command.h"
#include "util.h"

namespace {

/* The real tool: the stand-in on PATH only shows routes. */
const std::string k_ip = "/sbin/ip ";

// Builds a network of two namespaces with shell commands and runs programs on its far side. The
// constructor forks a child that leaves this network namespace and sleeps; its pid names the new
// namespace under /proc for the later calls. in_peer wraps a shell text in nsenter, and run,
// output and PeerProcess go through it, while peer_listener enters with setns. The child has to
// live as long as paths made from its pid are in use.
bool sh(const std::string &cmd)
{
    std::string quiet = cmd + " >/dev/null 2>&1";
    return run_system_cmd(quiet.c_str()) == 0;
}

// The link text, such as net:[4026531992], is equal for two processes when they share a namespace.
// A pid of 0 asks for this process, and an unreadable link gives an empty string.
std::string ns_of(pid_t pid)
{
    char buf[128] = {0};
    std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}

UpnpTestNet::UpnpTestNet(bool default_route)
{
    peer_ = fork();
    if (peer_ == 0) {
        execlp("unshare", "unshare", "--net", "sleep", "100000", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (peer_ < 0)
        return;
    std::string mine = ns_of(0);
    // fork returns before unshare has run, so at first the child still shows this process's
    // namespace, and a link moved then would stay here. The wait is at most 2000 rounds of 5 ms,
    // about 10 seconds.
    for (int i = 0; i < 2000; i++) {
        std::string theirs = ns_of(peer_);
        if (!theirs.empty() && theirs != mine)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string ns = "/proc/" + std::to_string(peer_) + "/ns/net";
    std::string peer_ip = std::string(" ") + k_peer_iface;
    // The chain stops at the first failure. sh acts on the box's side and run on the peer's, so
    // the peer end must be moved before any run line names it. Its address comes after the move,
    // since changing namespace drops addresses.
    ok_ = sh(k_ip + "link add " + k_box_iface + " type veth peer name " + k_peer_iface) &&
          sh(k_ip + "link set " + k_peer_iface + " netns " + ns) &&
          sh(std::string("sysctl -qw net.ipv6.conf.") + k_box_iface + ".accept_dad=0") &&
          sh(k_ip + "addr add " + k_box_ip + "/24 dev " + k_box_iface) &&
          sh(k_ip + "link set " + k_box_iface + " up multicast on") &&
          // Multicast (SSDP) leaves by the link; with the source named, the
          // route reads like the box's own routes.
          sh(k_ip + "route replace 224.0.0.0/4 dev " + k_box_iface + " src " + k_box_ip) &&
          (!default_route || sh(k_ip + "route add default via " + k_peer_ip)) &&
          run(k_ip + "link set lo up") == 0 &&
          run(std::string("sysctl -qw net.ipv6.conf.") + k_peer_iface + ".accept_dad=0") == 0 &&
          run(k_ip + "addr add " + k_peer_ip + "/24 dev " + k_peer_iface) == 0 &&
          run(k_ip + "link set " + k_peer_iface + " up multicast on") == 0 &&
          run(k_ip + "route add 224.0.0.0/4 dev " + k_peer_iface) == 0;
}

UpnpTestNet::~UpnpTestNet()
{
    // Deleting one end of a veth pair removes the other too, along with the routes through it, so
    // multicast is then pointed at lo.
    sh(k_ip + "link del " + k_box_iface);
    sh(k_ip + "route replace 224.0.0.0/4 dev lo");
    if (peer_ > 0) {
        kill(peer_, SIGTERM);
        waitpid(peer_, nullptr, 0);
    }
}

std::string UpnpTestNet::in_peer(const std::string &cmd) const
{
    std::string quoted;
    // A single-quoted shell text cannot hold a quote, so each one closes the text, adds an escaped
    // quote and reopens it: it's becomes it'\''s.
    for (char c : cmd)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "nsenter --net=/proc/" + std::to_string(peer_) + "/ns/net sh -c '" + quoted + "'";
}

std::string UpnpTestNet::ns_path() const
{
    return "/proc/" + std::to_string(peer_) + "/ns/net";
}

int UpnpTestNet::peer_listener(int *fd, int backlog, int flags) const
{
    int port = 0;
    *fd = -1;
    // A thread of its own enters the peer's namespace, so the caller's
    // stays where it is; the socket keeps the namespace it was made in.
    std::thread([&] {
        int ns = open(ns_path().c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                close(ns);
            return;
        }
        close(ns);
        *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
        sockaddr_in a{};
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
        // When a step fails the returned port stays 0, though *fd may already be open.
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (*fd >= 0 && bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(*fd, backlog) == 0 &&
            getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }).join();
    return port;
}

int UpnpTestNet::run(const std::string &cmd) const
{
    std::string full = in_peer(cmd) + " >/dev/null 2>&1";
    int st = run_system_cmd(full.c_str());
    // Turns the wait status into the exit code: a raw 0x200 gives 2. A command ended by a signal
    // gives -1.
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string UpnpTestNet::output(const std::string &cmd, int *status) const
{
    return shell_output(in_peer(cmd), status);
}

PeerProcess::PeerProcess(const UpnpTestNet &net, const std::string &cmd, const std::string &out_file)
    : out_(out_file)
{
    // Both execs replace their shells, so the signal in stop reaches the program and not a shell
    // in front of it. The inner one covers only the first command of cmd, which should therefore
    // be a single command.
    pid_ = spawn_shell("exec " + net.in_peer("exec " + cmd), out_file);
}

PeerProcess::~PeerProcess()
{
    stop();
}

void PeerProcess::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string PeerProcess::output() const
{
    return read_file(out_);
}

bool PeerProcess::wait_for(const std::string &text, int timeout_ms) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text written during the final sleep.
    return output().find(text) != std::string::npos;
}
