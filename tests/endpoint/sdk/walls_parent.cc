/*
 * A daemon's stand-in that only starts a script host and is then killed:
 * walls_parent HOST starts HOST with the channel on descriptor 4, sends it
 * the hello (the endpoint's default bounds and user) and an empty device,
 * waits for its ready, prints the host's pid and waits to be killed.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "klot_host_channel.h"
#include "klot_limits.h"

using namespace klot::host;

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 1;
    pid_t host = fork();
    if (host == 0) {
        /* (dup2 onto itself would leave it closed at the exec) */
        if (pair[1] == 4)
            fcntl(4, F_SETFD, 0);
        else
            dup2(pair[1], 4);
        execl(argv[1], argv[1], static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pair[1]);
    klot::Limits defaults;
    Hello hello;
    memset(&hello, 0, sizeof hello);
    hello.memory_cap = static_cast<uint64_t>(defaults.script_memory.load());
    hello.handles = defaults.script_handles.load();
    sockaddr_storage peer{};
    HostWalls walls{defaults.script_uid.load(), defaults.script_gid.load(), k_host_threads, 0};
    std::string payload(reinterpret_cast<const char *>(&hello), sizeof hello);
    payload.append(reinterpret_cast<const char *>(&peer), sizeof peer);
    payload.append(reinterpret_cast<const char *>(&walls), sizeof walls);
    std::string device(8, '\0');
    device += "{}";
    std::string out = frame(k_hello, 0, 0, payload.data(), payload.size()) +
                      frame(k_device, 0, 0, device.data(), device.size());
    if (write(pair[0], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        return 1;
    for (;;) {
        Header h;
        if (read(pair[0], &h, sizeof h) != sizeof h)
            return 1;
        std::string skip(h.length, '\0');
        if (h.length && read(pair[0], skip.data(), h.length) != static_cast<ssize_t>(h.length))
            return 1;
        if (h.kind == k_ready)
            break;
    }
    printf("%d\n", static_cast<int>(host));
    fflush(stdout);
    for (;;)
        pause();
}
