/*
 * media_server.cc - busybox httpd started for a test and waited for.
 */
#include "media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "run_command.h"
#include "upnp_net.h"

namespace {

// One connection attempt, closed again at once, is the whole probe: no request is sent, so it
// shows only that something listens on the port.
bool answers(const std::string &ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

MediaServer::MediaServer(const std::string &dir, const std::string &ip, int port,
                         const UpnpTestNet *net)
    : dir_(dir), ip_(ip), port_(port)
{
    std::string cmd = "busybox httpd -f -p " + ip + ":" + std::to_string(port) + " -h '" + dir + "'";
    std::string full = net ? net->in_peer("exec " + cmd) : cmd;
    // The exec replaces the shell with the command and -f keeps httpd in the foreground, so pid_
    // stays valid for the waitpid polls below and for the destructor's SIGTERM.
    pid_ = spawn_shell("exec " + full);
    if (pid_ < 0)
        return;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (answers(ip_, port_)) {
            ok_ = true;
            break;
        }
        // A child that ended before the port answered is reaped here. Resetting pid_ keeps the
        // destructor from signalling a number the system may have given to another process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MediaServer::~MediaServer()
{
    // A server that never answered in time still has its pid here, so it is ended too.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::string MediaServer::url(const std::string &name) const
{
    return "http://" + ip_ + ":" + std::to_string(port_) + "/" + name;
}
