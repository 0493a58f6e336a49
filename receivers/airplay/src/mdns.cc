/*
 * mdns.cc - the front of the mDNS publication and the publishers that run
 * an outside program ("dns-sd", "avahi-publish-service", "mDNSPublish").
 *
 * Registration and withdrawal are serialised, and a withdrawal closes the
 * publication for the rest of the receiver's run, so that a listen loop
 * that starts after the receiver was stopped publishes nothing. The
 * backend's calls wait on the mDNS daemon (over D-Bus) or on the
 * backend's own threads, so none runs under the lock: a registration or
 * withdrawal marks itself under way, and the remote-control monitor's
 * calls count themselves in; a withdrawal waits for those to end before
 * the backend goes, a registration or withdrawal waits for one under way
 * to end (in their order, as they waited for the lock before), and the
 * monitor, finding one under way, tries again at its next round.
 */
#include "mdns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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
/* Under g_lock: the publication is withdrawn for this run; a registration
 * or withdrawal is under way; the monitor's calls into the backend in
 * flight. g_settled is told when either of the last two goes down. */
bool g_closed = false;
bool g_busy = false;
int g_calls = 0;
std::condition_variable g_settled;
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
    std::unique_lock<std::mutex> lock(g_lock);
    g_settled.wait(lock, [] { return !g_busy; });
    g_closed = false;
}

void mdns_register(void)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_settled.wait(lock, [] { return !g_busy; });
    if (g_closed)
        return;
    g_busy = true;
    config.mdns = nullptr;
    lock.unlock();
    const std::string name = mdns_service_name();
    mdns_backend *found = nullptr;
    for (mdns_backend **b = mdns_backends; *b; b++)
        if ((*b)->mdns_register && (*b)->mdns_register(name.c_str(), config.port) >= 0) {
            found = *b;
            break;
        }
    if (!found) {
        printf("Could not establish mDNS advertisement!\n");
        fflush(stdout);
    }
    if (found && found->mdns_dacp_monitor_start)
        found->mdns_dacp_monitor_start();
    else
        log_error("Can't start a DACP monitor -- no mdns_dacp_monitor start registered.\n");
    lock.lock();
    config.mdns = found;
    g_busy = false;
    g_settled.notify_all();
}

void mdns_unregister(void)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_settled.wait(lock, [] { return !g_busy; });
    g_closed = true;
    mdns_backend *const backend = config.mdns;
    config.mdns = nullptr;
    g_busy = true;
    g_settled.wait(lock, [] { return g_calls == 0; });
    lock.unlock();
    log_error("mdns_dacp_monitor_stop\n");
    if (backend) {
        if (backend->mdns_dacp_monitor_stop)
            backend->mdns_dacp_monitor_stop();
        else
            log_error("Can't stop a DACP monitor -- no mdns_dacp_monitor_stop registered.\n");
        if (backend->mdns_unregister)
            backend->mdns_unregister();
    }
    lock.lock();
    g_busy = false;
    g_settled.notify_all();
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
    /* The remote-control monitor calls this on its own thread, every round
     * in which it has no port for the sender: it never waits for another's
     * registration or withdrawal (whose daemon may be slow to answer) but
     * tries again at its next round. Never while the publication (and the
     * backend's poll with it) is withdrawn. The backend's browser is made
     * through the daemon, outside the lock; the call counts itself in so
     * that a withdrawal waits for it. */
    std::unique_lock<std::mutex> lock(g_lock);
    if (g_busy) {
        lock.unlock();
        log_debug("the publication is changing: the DACP id is set at the monitor's next round\n");
        return;
    }
    mdns_backend *const backend = config.mdns;
    if (!backend || !backend->mdns_dacp_monitor_set_id) {
        lock.unlock();
        log_error("Can't set dacp_id -- no mdns_dacp_set_id registered.\n");
        return;
    }
    g_calls++;
    lock.unlock();
    backend->mdns_dacp_monitor_set_id(dacp_id);
    lock.lock();
    if (--g_calls == 0)
        g_settled.notify_all();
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
