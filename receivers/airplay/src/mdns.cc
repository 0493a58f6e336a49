/*
 * mdns.cc - the front of the mDNS publication and the publishers that run
 * an outside program ("dns-sd", "avahi-publish-service", "mDNSPublish").
 *
 * Registration and withdrawal are serialised by one lock, and a withdrawal
 * closes the publication for the rest of the receiver's run, so that a
 * listen loop that starts after the receiver was stopped publishes nothing.
 */
#include "mdns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common.h"
#include "crypto.h"
#include "util.h"

mdns_backend *mdns_backends[] = {&mdns_avahi, nullptr};

namespace {

std::mutex g_lock;
bool g_closed = false;
pid_t publisher_pid = 0;

/* Starts the program with the arguments; 0 when it runs, -1 with errno
 * set when it could not start. The child reports a failed exec through a
 * close-on-exec pipe, so that end of file means the program is running. */
int start_publisher(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    if (fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        execvp(argv[0], argv.data());
        int err = errno;
        ssize_t n = write(fds[1], &err, sizeof err);
        (void)n;
        _exit(255);
    }
    close(fds[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        waitpid(pid, nullptr, 0);
        errno = err;
        return -1;
    }
    publisher_pid = pid;
    return 0;
}

std::vector<std::string> publisher_args(const char *program, const char *name, int port, bool dns_sd)
{
    std::vector<std::string> args{program};
    if (dns_sd)
        args.insert(args.end(), {"-R", name, "_raop._tcp", "."});
    else
        args.insert(args.end(), {name, "_raop._tcp"});
    args.push_back(std::to_string(port));
    for (const std::string &t : mdns_txt_records())
        args.push_back(t);
    return args;
}

void empty_slot(void)
{
}

void empty_set_id(const char *)
{
}

} // namespace

mdns_backend mdns_external_dns_sd = {"external-dns-sd", external_dns_sd_register, external_unregister,
                                     empty_slot, empty_set_id, empty_slot};
mdns_backend mdns_external_avahi = {"external-avahi", external_avahi_register, external_unregister,
                                    empty_slot, empty_set_id, empty_slot};

std::string mdns_service_name(void)
{
    char id[13];
    snprintf(id, sizeof id, "%02X%02X%02X%02X%02X%02X", config.hw_addr[0], config.hw_addr[1],
             config.hw_addr[2], config.hw_addr[3], config.hw_addr[4], config.hw_addr[5]);
    return std::string(id) + "@" + config.apname;
}

std::vector<std::string> mdns_txt_records(void)
{
    /* Encryption is offered only with a receiver key to unwrap the
     * stream's key: a sender that encrypts would otherwise find the box
     * and then fail. */
    std::vector<std::string> records = {"tp=UDP", "sm=false"};
    if (receiver_key_loaded())
        records.insert(records.end(), {"ek=1", "et=0,1"});
    else
        records.push_back("et=0");
    records.insert(records.end(), {"cn=0,1", "ch=2", "ss=16", "sr=44100", "vn=3", "txtvers=1",
                                   "da=true", "md=0,1,2",
                                   airplay_password().empty() ? "pw=false" : "pw=true"});
    return records;
}

void mdns_open(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_closed = false;
}

void mdns_register(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_closed)
        return;
    const std::string name = mdns_service_name();
    config.mdns = nullptr;
    for (mdns_backend **b = mdns_backends; *b; b++)
        if ((*b)->mdns_register && (*b)->mdns_register(name.c_str(), config.port) >= 0) {
            config.mdns = *b;
            break;
        }
    if (!config.mdns) {
        printf("Could not establish mDNS advertisement!\n");
        fflush(stdout);
    }
    if (config.mdns && config.mdns->mdns_dacp_monitor_start)
        config.mdns->mdns_dacp_monitor_start();
    else
        log_error("Can't start a DACP monitor -- no mdns_dacp_monitor start registered.\n");
}

void mdns_unregister(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_closed = true;
    log_error("mdns_dacp_monitor_stop\n");
    if (config.mdns) {
        if (config.mdns->mdns_dacp_monitor_stop)
            config.mdns->mdns_dacp_monitor_stop();
        else
            log_error("Can't stop a DACP monitor -- no mdns_dacp_monitor_stop registered.\n");
        if (config.mdns->mdns_unregister)
            config.mdns->mdns_unregister();
        config.mdns = nullptr;
    }
}

void mdns_dacp_monitor_start(void)
{
    if (config.mdns && config.mdns->mdns_dacp_monitor_start)
        config.mdns->mdns_dacp_monitor_start();
    else
        log_error("Can't start a DACP monitor -- no mdns_dacp_monitor start registered.\n");
}

void mdns_dacp_monitor_set_id(const char *dacp_id)
{
    /* The remote-control monitor calls this on its own thread: never while
     * the publication (and the backend's poll with it) is withdrawn. */
    std::lock_guard<std::mutex> lock(g_lock);
    if (config.mdns && config.mdns->mdns_dacp_monitor_set_id)
        config.mdns->mdns_dacp_monitor_set_id(dacp_id);
    else
        log_error("Can't set dacp_id -- no mdns_dacp_set_id registered.\n");
}

void mdns_dacp_monitor_stop(void)
{
    if (config.mdns && config.mdns->mdns_dacp_monitor_stop)
        config.mdns->mdns_dacp_monitor_stop();
    else
        log_error("Can't stop a DACP monitor -- no mdns_dacp_monitor_stop registered.\n");
}

void mdns_list_backends(void)
{
    printf("Available mDNS backends: \n");
    for (mdns_backend **b = mdns_backends; *b; b++)
        printf("    %s\n", (*b)->name);
    fflush(stdout);
}

int external_dns_sd_register(const char *name, int port)
{
    return start_publisher(publisher_args("dns-sd", name, port, true));
}

int external_avahi_register(const char *name, int port)
{
    if (start_publisher(publisher_args("avahi-publish-service", name, port, false)) == 0)
        return 0;
    return start_publisher(publisher_args("mDNSPublish", name, port, false));
}

void external_unregister(void)
{
    if (publisher_pid > 0) {
        kill(publisher_pid, SIGTERM);
        /* Reaped here: nothing else in the player waits for it. */
        for (int i = 0; i < 200; i++) {
            if (waitpid(publisher_pid, nullptr, WNOHANG) != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (i == 199) {
                kill(publisher_pid, SIGKILL);
                waitpid(publisher_pid, nullptr, 0);
            }
        }
    }
    publisher_pid = 0;
}
