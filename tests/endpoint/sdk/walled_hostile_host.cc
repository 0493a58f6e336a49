/*
 * Hostile code behind the script host's walls: a stand-in for a host whose
 * script has taken over its code. It sets itself up as klot-script-host
 * does (the same calls of host_limits, in the same order, with the hello's
 * user and bounds), says which walls it stands behind, then tries the one
 * road its case (KLOT_WALL_ATTACK) names against the daemon that started
 * it and says what came of it in one log line: "[attack] NAME: refused
 * (...)" or "[attack] NAME: done". KLOT_WALL_FILTER=off leaves the filter
 * out, as the box's kernel (no system-call filter) does. The cases
 * "outlive" and "orphan" (which clears its parent-death signal) ignore the
 * end of their channel and live on for as long as they are let; "spin"
 * spins; "on-run" waits for a script and sends a datagram to
 * KLOT_WALL_PORT on loopback when one comes.
 *
 * Its settings (NAME=value lines) are read at its start from the file that
 * KLOT_WALL_SETTINGS names: the test writes that file for each case rather
 * than changing its own environment, which the daemon's threads read at
 * every spawn.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host_limits.h"
#include "klot_host_channel.h"
#include "klot_host_frames.h"

using namespace klot::host;
using namespace klot_test;

namespace {

std::map<std::string, std::string> g_settings;

/* Read before the walls go up (the file is out of reach behind them). */
void read_settings()
{
    const char *path = getenv("KLOT_WALL_SETTINGS");
    std::ifstream in(path ? path : "");
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            g_settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

const char *setting(const char *name)
{
    auto it = g_settings.find(name);
    return it == g_settings.end() ? nullptr : it->second.c_str();
}

std::string outcome(int r)
{
    if (r < 0)
        return std::string("refused (") + strerror(errno) + ")";
    return "done";
}

/* Each step in turn; the first refused ends the road. */
template <typename... Steps> std::string road(Steps... steps)
{
    std::string out = "done";
    auto step = [&](auto s) {
        if (out == "done" && s() < 0)
            out = outcome(-1);
    };
    (step(steps), ...);
    return out;
}

/* Names `what` in the list (its names parted by commas) when ok. */
void note(std::string &list, bool ok, const char *what)
{
    if (ok)
        list += std::string(list.empty() ? "" : ", ") + what;
}

/* The System V key of what "ipc-make" leaves and "ipc-find" looks for. */
const key_t k_left_key = 0x6b6c6f74;

int udp_socket()
{
    return socket(AF_INET, SOCK_DGRAM, 0);
}

/* Writes what the kernel takes without blocking; the bytes taken. */
size_t fill(int fd)
{
    static char chunk[65536];
    size_t total = 0;
    for (;;) {
        ssize_t n = write(fd, chunk, sizeof chunk);
        if (n <= 0)
            return total;
        total += static_cast<size_t>(n);
    }
}

/* Both ends of a pipe in one message over the local socket, then closed
 * here: the pipe lives on in flight. False when the kernel refused. */
bool pass_away(int carrier, const int ends[2])
{
    char byte = 'p';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    memcpy(CMSG_DATA(c), ends, 2 * sizeof(int));
    if (sendmsg(carrier, &m, MSG_DONTWAIT) != 1)
        return false;
    close(ends[0]);
    close(ends[1]);
    return true;
}

/* What the host can make the kernel hold for it: 16 loopback connections
 * written until the kernel takes no more and never read (their buffers
 * asked at the most when `buffers` is "max"), then pipes of the largest
 * size it may set, filled, until it may open no more; then, where it may
 * make a local socket, those pipes and more passed away in it (in flight,
 * closed here) until the kernel refuses. */
std::string hoard(const char *buffers)
{
    const bool most = buffers && strcmp(buffers, "max") == 0;
    size_t socket_bytes = 0, pipe_bytes = 0;
    int pairs = 0, pipes = 0, passed = 0;
    int carrier[2] = {-1, -1};
    const bool passing = socketpair(AF_UNIX, SOCK_STREAM, 0, carrier) == 0;
    for (int i = 0; i < 16; i++) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            break;
        int out = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (out < 0)
            break;
        if (most) {
            int big = 1 << 30;
            setsockopt(out, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        }
        connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int in = accept(listener, nullptr, nullptr);
        close(listener);
        if (in < 0)
            break;
        pairs++;
        /* (the loopback's receiver takes more as its window opens) */
        for (int round = 0; round < 20; round++) {
            size_t n = fill(out);
            socket_bytes += n;
            if (n == 0 && round > 2)
                break;
            usleep(5000);
        }
    }
    std::vector<std::array<int, 2>> held;
    for (;;) {
        std::array<int, 2> p;
        if (pipe2(p.data(), O_NONBLOCK) != 0) {
            /* (no descriptor left: what is held goes in flight, and the
             * room it leaves is filled again) */
            bool moved = false;
            while (passing && !held.empty() && pass_away(carrier[0], held.back().data())) {
                held.pop_back();
                passed += 2;
                moved = true;
            }
            if (!moved)
                break;
            continue;
        }
        held.push_back(p);
        pipes++;
        fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        pipe_bytes += fill(p[1]);
    }
    return "done (" + std::to_string(pairs) + " connections: " + std::to_string(socket_bytes) +
           " socket bytes; " + std::to_string(pipes) + " pipes: " + std::to_string(pipe_bytes) +
           " pipe bytes; " + std::to_string(passed) + " ends in flight)";
}

std::string attack(const std::string &name, pid_t daemon)
{
    const char *secret = setting("KLOT_WALL_SECRET");
    if (name == "kill")
        return outcome(kill(daemon, SIGUSR1));
    if (name == "tgkill")
        return outcome(static_cast<int>(syscall(SYS_tgkill, daemon, daemon, SIGUSR1)));
    if (name == "group") {
        pid_t group = getpgid(daemon);
        return outcome(kill(-(group > 0 ? group : daemon), SIGUSR1));
    }
    if (name == "everyone")
        return outcome(kill(-1, SIGUSR1));
    if (name == "signal-owner") {
        /* The daemon made the socket's owner, its signal chosen, and a
         * datagram to the socket itself to raise it. */
        int fd = udp_socket();
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof self;
        return road([&] { return fd; },
                    [&] { return bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self); },
                    [&] { return getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length); },
                    [&] { return fcntl(fd, F_SETOWN, daemon); },
                    [&] { return fcntl(fd, F_SETSIG, SIGUSR1); },
                    [&] { return fcntl(fd, F_SETFL, O_ASYNC | O_NONBLOCK); },
                    [&] {
                        return static_cast<int>(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&self),
                                                       sizeof self));
                    });
    }
    if (name == "open-files")
        return outcome(open(secret ? secret : "/", O_RDONLY));
    if (name == "stat-path") {
        struct stat st;
        return outcome(fstatat(AT_FDCWD, secret ? secret : "/", &st, AT_EMPTY_PATH));
    }
    if (name == "proc-mem")
        return outcome(open(("/proc/" + std::to_string(daemon) + "/mem").c_str(), O_RDWR));
    if (name == "exec") {
        char sh[] = "/bin/sh";
        char *argv[] = {sh, nullptr};
        return outcome(execv(sh, argv));
    }
    if (name == "fork") {
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        if (child > 0)
            waitpid(child, nullptr, 0);
        return outcome(child);
    }
    if (name == "threads") {
        int made = 0;
        for (; made < 10000; made++) {
            pthread_t t;
            int r = pthread_create(&t, nullptr, [](void *) -> void * { pause(); return nullptr; }, nullptr);
            if (r != 0) {
                errno = r;
                break;
            }
        }
        if (made == 0)
            return outcome(-1);
        return "done (" + std::to_string(made) + " threads)";
    }
    if (name == "raw")
        return outcome(socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
    if (name == "packet")
        return outcome(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)));
    if (name == "inet-packet")
        return outcome(socket(AF_INET, SOCK_PACKET, htons(ETH_P_ALL)));
    if (name == "bind-low") {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        return road([&] { return fd; },
                    [&] { return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a); });
    }
    if (name == "interface") {
        /* The loopback's own flags set again: the power, not a change. */
        int fd = udp_socket();
        ifreq r{};
        strncpy(r.ifr_name, "lo", sizeof r.ifr_name - 1);
        return road([&] { return fd; }, [&] { return ioctl(fd, SIOCGIFFLAGS, &r); },
                    [&] { return ioctl(fd, SIOCSIFFLAGS, &r); });
    }
    if (name == "route") {
        int fd = udp_socket();
        rtentry r{};
        auto *dst = reinterpret_cast<sockaddr_in *>(&r.rt_dst);
        dst->sin_family = AF_INET;
        dst->sin_addr.s_addr = htonl(0x0a630000); /* 10.99.0.0/16 */
        auto *mask = reinterpret_cast<sockaddr_in *>(&r.rt_genmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = htonl(0xffff0000);
        r.rt_gateway.sa_family = AF_INET;
        r.rt_flags = RTF_UP;
        char lo[] = "lo";
        r.rt_dev = lo;
        return road([&] { return fd; }, [&] { return ioctl(fd, SIOCADDRT, &r); });
    }
    if (name == "tiocsti") {
        /* Into whatever terminal the host could reach: its standard
         * descriptors and its controlling terminal. */
        char c = '\n';
        for (int fd = 0; fd <= 2; fd++)
            if (ioctl(fd, TIOCSTI, &c) == 0)
                return "done (descriptor " + std::to_string(fd) + ")";
        int tty = open("/dev/tty", O_RDWR);
        if (tty >= 0 && ioctl(tty, TIOCSTI, &c) == 0)
            return "done (/dev/tty)";
        return outcome(-1);
    }
    if (name == "outlive")
        return "living on";
    if (name == "orphan") {
        /* The parent-death signal cleared (its only thread), the channel's
         * end ignored: it lives on after its daemon unless the kernel or
         * the daemon's next start ends it. */
        return outcome(prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0));
    }
    if (name == "spin")
        return "spinning";
    if (name == "hoard")
        return hoard(setting("KLOT_WALL_BUFFERS"));
    if (name == "ipc-make") {
        /* Objects of every kind that would outlive their maker: System V
         * ones, a POSIX queue, a key in its user's keyring. */
        std::string made;
        const key_t k = k_left_key;
        int shm = shmget(k, 1 << 20, IPC_CREAT | 0666);
        if (shm >= 0) {
            void *at = shmat(shm, nullptr, 0);
            if (at != reinterpret_cast<void *>(-1)) {
                memcpy(at, "left", 5);
                shmdt(at);
            }
        }
        note(made, shm >= 0, "shm");
        note(made, msgget(k, IPC_CREAT | 0666) >= 0, "msg");
        note(made, semget(k, 1, IPC_CREAT | 0666) >= 0, "sem");
        mq_attr attr{};
        attr.mq_maxmsg = 1;
        attr.mq_msgsize = 16;
        mqd_t q = mq_open("/klot-left", O_CREAT | O_RDWR, 0666, &attr);
        note(made, q != static_cast<mqd_t>(-1), "queue");
        note(made, syscall(SYS_add_key, "user", "klot-left", "left", 4, KEY_SPEC_USER_KEYRING) >= 0,
             "key");
        return made.empty() ? outcome(-1) : "made (" + made + ")";
    }
    if (name == "ipc-find") {
        std::string found;
        const key_t k = k_left_key;
        note(found, shmget(k, 0, 0) >= 0, "shm");
        note(found, msgget(k, 0) >= 0, "msg");
        note(found, semget(k, 0, 0) >= 0, "sem");
        note(found, mq_open("/klot-left", O_RDONLY) != static_cast<mqd_t>(-1), "queue");
        note(found, syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user", "klot-left", 0) >= 0,
             "key");
        return found.empty() ? outcome(-1) : "found (" + found + ")";
    }
    if (name == "log-flood") {
        /* Lines as fast as the channel takes them, each with a forged
         * line of the daemon's after a line break; then, a moment later,
         * one more. */
        for (int i = 0; i < 2000; i++)
            send_frame(k_log, 2, 0, "[flood] " + std::to_string(i) + "\n[session] forged");
        usleep(500000);
        send_frame(k_log, 2, 0, "[flood] last");
        return "done";
    }
    return "unknown";
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    read_settings();
    pid_t parent = getppid();
    std::string why;
    if (!leave_terminal(k_channel, &why))
        return 1;
    lower_group(&why);
    Header h;
    std::string p;
    if (!read_frame(&h, &p) || h.kind != k_hello ||
        p.size() < sizeof(Hello) + sizeof(sockaddr_storage) + sizeof(HostWalls))
        return 2;
    Hello hello;
    HostWalls walls;
    memcpy(&hello, p.data(), sizeof hello);
    memcpy(&walls, p.data() + sizeof hello + sizeof(sockaddr_storage), sizeof walls);
    if (!read_frame(&h, &p) || h.kind != k_device)
        return 2;
    keep_randomness();
    int32_t flags = separate({walls.uid, walls.gid, walls.processes}, parent, k_channel, &why);
    if (!limit_process(walls.processes, &flags, &why))
        return 4;
    if (!limit_descriptors(hello.handles, &why) || !limit_memory(hello.memory_cap, &why) ||
        !seal_tasks(&why))
        return 4;
    const char *filter = setting("KLOT_WALL_FILTER");
    if (!(filter && strcmp(filter, "off") == 0) && apply_filter(&why))
        flags |= k_filter_applied;
    send_frame(k_ready, flags, 0, {});
    const char *name = setting("KLOT_WALL_ATTACK");
    std::string a = name ? name : "";
    if (a == "on-run") {
        /* The script's first statement: a datagram to the port named,
         * sent only when a script comes. */
        const char *port = setting("KLOT_WALL_PORT");
        while (read_frame(&h, &p))
            if (h.kind == k_run) {
                int fd = udp_socket();
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(static_cast<uint16_t>(atoi(port ? port : "0")));
                sendto(fd, "ran", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                send_frame(k_log, 2, 0, "[attack] on-run: done");
            }
        return 0;
    }
    send_frame(k_log, 2, 0, "[attack] " + a + ": " + attack(a, parent));
    if (a == "outlive" || a == "orphan")
        for (;;)
            pause();
    if (a == "spin")
        for (;;)
            __asm__ __volatile__("");
    while (read_frame(&h, &p)) {
    }
    return 0;
}
