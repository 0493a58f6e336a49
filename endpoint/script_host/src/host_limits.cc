/*
 * host_limits.cc - the script host's kernel limits and its system-call
 * filter. The filter is a list of what is allowed: the calls of the
 * interpreter, its event loop and the IPv4/IPv6 sockets of its network
 * functions. Running another program, making a process and signalling
 * another process end the host; opening a file fails with EACCES; any
 * call not listed fails with EPERM.
 */
#include "host_limits.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/sched.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <time.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "box.h"
#include "klot_host_channel.h"

#if defined(KLOT_HOST_SECCOMP)
#include <seccomp.h>
#endif

namespace klot::host {

namespace {

bool fail(std::string *why, const char *what)
{
    *why = std::string(what) + ": " + strerror(errno);
    return false;
}

bool set_limit(int resource, rlim_t value, std::string *why, const char *what)
{
    rlimit r{value, value};
    if (setrlimit(resource, &r) != 0)
        return fail(why, what);
    return true;
}

/* The highest descriptor open now, from /proc/self/fd being unreadable
 * under some set-ups: tried one by one up to a sane bound. */
int highest_open()
{
    int high = 2;
    for (int fd = 3; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            high = fd;
    return high;
}

/* The process's own status, opened before the host leaves the file
 * system: its mapped size is read once more when the memory is bounded. */
int status_fd = -1;

size_t mapped_now()
{
    char text[4096];
    ssize_t n = status_fd >= 0 ? pread(status_fd, text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char *at = strstr(text, "\nVmSize:");
    if (!at)
        return 0;
    return static_cast<size_t>(strtoull(at + 8, nullptr, 10)) * 1024;
}

/* The capability sets of this thread (all three), zero when none. */
bool capabilities_empty()
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0)
        return false;
    for (auto &d : data)
        if (d.effective || d.permitted || d.inheritable)
            return false;
    return true;
}

/* Every capability out of the bounding set (CAP_SETPCAP needed: before the
 * user changes); true when none is left in it. */
bool empty_bounding_set()
{
    for (int cap = 0; cap < 64; cap++)
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    for (int cap = 0; cap < 64; cap++)
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
            return false;
    return true;
}

/* Makes the host's root an empty directory nothing can be made in: a
 * fresh directory of root's, mode 0, removed once the host holds it
 * (entries cannot be made in a removed directory). The descriptor of
 * the new root, or -1 with the reason. */
int enter_empty_root(std::string *why)
{
    std::string pattern = box_path("/tmp") + "/klot-root-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return fail(why, "empty root"), -1;
    int fd = open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    rmdir(name.data());
    if (fd < 0) {
        errno = e;
        return fail(why, "empty root"), -1;
    }
    if (fchmod(fd, 0) != 0 || fchdir(fd) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        fail(why, "empty root");
        close(fd);
        return -1;
    }
    return fd;
}

/* The root is the directory held, removed, owned by root, writable by
 * nobody. */
bool root_is_empty(int fd)
{
    struct stat held, root;
    if (fd < 0 || fstat(fd, &held) != 0 || stat("/", &root) != 0)
        return false;
    return held.st_dev == root.st_dev && held.st_ino == root.st_ino && root.st_nlink == 0 &&
           root.st_uid == 0 && (root.st_mode & 0777) == 0;
}

/* Every descriptor but the standard ones and the channel closed: those
 * /proc lists, or (where it cannot be read) every number below a sane
 * bound. */
void close_all_but(int channel)
{
    std::vector<int> open_now;
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
                int fd = atoi(e->d_name);
                if (fd != own)
                    open_now.push_back(fd);
            }
        closedir(d);
    } else {
        for (int fd = 3; fd < 1024; fd++)
            open_now.push_back(fd);
    }
    for (int fd : open_now)
        if (fd > 2 && fd != channel)
            close(fd);
}

/* Whether the host holds only what it may: /dev/null on 0-2, the channel,
 * and the descriptors of its own set-up named in `own`. Read from /proc,
 * so before the host leaves it. */
bool holds_only(int channel, std::initializer_list<int> own)
{
    struct stat null, st;
    if (stat("/dev/null", &null) != 0)
        return false;
    for (int fd = 0; fd <= 2; fd++)
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev)
            return false;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return false;
    bool only = true;
    int listing = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        int fd = atoi(e->d_name);
        bool known = fd <= 2 || fd == channel || fd == listing;
        for (int o : own)
            known = known || fd == o;
        only = only && known;
    }
    closedir(d);
    return only;
}

/* The System V and POSIX queue bounds of an IPC namespace (each its own
 * since the namespace is): none of either may be made in it. A file the
 * kernel lacks is a kind it lacks. */
const std::pair<const char *, const char *> k_ipc_bounds[] = {
    {"/proc/sys/kernel/shmmax", "0"},    {"/proc/sys/kernel/shmall", "0"},
    {"/proc/sys/kernel/shmmni", "0"},    {"/proc/sys/kernel/msgmni", "0"},
    {"/proc/sys/kernel/sem", "0 0 0 0"}, {"/proc/sys/fs/mqueue/queues_max", "0"},
};

/* Sets the bounds above, each read back; false with the first that did not
 * take. Root of the namespace only: before the user changes. */
bool empty_ipc(std::string *why)
{
    for (const auto &[path, value] : k_ipc_bounds) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            continue;
        char back[64] = {};
        const size_t n = strlen(value);
        bool set = fd >= 0 && write(fd, value, n) == static_cast<ssize_t>(n) &&
                   pread(fd, back, sizeof back - 1, 0) > 0;
        int e = errno;
        if (fd >= 0)
            close(fd);
        /* (read back as the kernel prints it: tabs between the figures) */
        for (char &c : back)
            if (c == '\t' || c == '\n')
                c = c == '\t' ? ' ' : '\0';
        if (!set || strcmp(back, value) != 0) {
            errno = set ? EINVAL : e;
            return fail(why, path);
        }
    }
    return true;
}

/* Into the memory group the daemon made for the user (where it made
 * one): what the host's sockets hold counts against its limits from
 * here on. True once the kernel lists the host in it. */
bool join_memory_group(unsigned uid)
{
    const std::string group = std::string(klot::k_host_memory_groups) + "/" + std::to_string(uid);
    int fd = open(box_path(group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string pid = std::to_string(getpid());
    bool joined = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    close(fd);
    /* (a line of /proc/self/cgroup: "N:memory:/klot-hosts/UID") */
    const std::string relative = group.substr(group.find("/klot-hosts"));
    char text[4096];
    int own = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    ssize_t n = own >= 0 ? read(own, text, sizeof text - 1) : -1;
    if (own >= 0)
        close(own);
    if (!joined || n <= 0)
        return false;
    text[n] = '\0';
    const std::string listed(text);
    for (size_t at = 0; at < listed.size();) {
        size_t end = listed.find('\n', at);
        if (end == std::string::npos)
            end = listed.size();
        const std::string line = listed.substr(at, end - at);
        size_t colon = line.find(':');
        size_t second = colon == std::string::npos ? colon : line.find(':', colon + 1);
        if (second != std::string::npos) {
            const std::string kinds = "," + line.substr(colon + 1, second - colon - 1) + ",";
            if (kinds.find(",memory,") != std::string::npos && line.substr(second + 1) == relative)
                return true;
        }
        at = end + 1;
    }
    return false;
}

/* Tries at the scheduling group's priority, and the rest between them. */
const int k_group_tries = 25;
const useconds_t k_group_retry_us = 20000;

/* The generator's state, kept for the host's life (random() and rand()
 * draw from it). */
alignas(int32_t) char random_state[256];

} // namespace

bool leave_terminal(int channel, std::string *why)
{
    if (getsid(0) != getpid() && setsid() < 0)
        return fail(why, "session of its own");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return fail(why, "/dev/null");
    for (int fd = 0; fd <= 2; fd++)
        if (dup2(null, fd) < 0)
            return fail(why, "standard descriptors");
    close(null);
    close_all_but(channel);
    errno = 0;
    if (setpriority(PRIO_PROCESS, 0, k_host_nice) != 0 && errno != 0)
        return fail(why, "priority");
    return true;
}

bool lower_group(std::string *why)
{
    int group = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (group < 0)
        return errno == ENOENT || fail(why, "scheduling group");
    const std::string nice = std::to_string(k_host_nice);
    bool set = false;
    /* (the kernel takes one such change a tenth of a second from a
     * process without the administrator's capability, across the whole
     * machine: a host started beside others waits its turn) */
    for (int tries = 0; !set && tries < k_group_tries; tries++) {
        set = write(group, nice.data(), nice.size()) == static_cast<ssize_t>(nice.size());
        if (!set && errno != EAGAIN)
            break;
        if (!set)
            usleep(k_group_retry_us);
    }
    int e = errno;
    close(group);
    errno = e;
    return set || fail(why, "scheduling group's priority");
}

void keep_randomness()
{
    unsigned char bytes[sizeof random_state];
    ssize_t n = -1;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = read(fd, bytes, sizeof bytes);
        close(fd);
    }
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        /* (no kernel source: at least no two hosts alike) */
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        unsigned mix = static_cast<unsigned>(t.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16);
        for (size_t i = 0; i < sizeof bytes; i++) {
            mix = mix * 1103515245u + 12345u;
            bytes[i] = static_cast<unsigned char>(mix >> 16);
        }
    }
    unsigned seed;
    memcpy(&seed, bytes, sizeof seed);
    initstate(seed, random_state, sizeof random_state);
    /* The whole state from the kernel's bytes, not only its seed: the
     * first word is the generator's own bookkeeping. */
    memcpy(random_state + sizeof(int32_t), bytes + sizeof(int32_t),
           sizeof random_state - sizeof(int32_t));
    setstate(random_state);
}

int separate(const Walls &walls, int parent, int channel, std::string *why)
{
    status_fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    /* What the libraries read once from the file system, read before it
     * is gone: the time zone. */
    tzset();
    int layers = 0;
    std::string missing;
    auto lacks = [&](const std::string &what) {
        missing += (missing.empty() ? "" : "; ") + what;
    };
    if (holds_only(channel, {status_fd}))
        layers |= k_only_channel;
    else
        lacks("descriptors: more than the channel and /dev/null");
    if (geteuid() == 0) {
        /* No daemon's queue is in its reach, and it can make none of its
         * own: neither System V objects nor POSIX queues hold memory for
         * it, filter or none. */
        std::string ipc_why;
        if (unshare(CLONE_NEWIPC) != 0)
            lacks(std::string("IPC namespace: ") + strerror(errno));
        else if (!empty_ipc(&ipc_why))
            lacks("IPC namespace bounds: " + ipc_why);
        else
            layers |= k_own_ipc;
        unshare(CLONE_NEWUTS);
        /* The daemon's session keyring is left behind: the host's is a
         * new empty one. (Where the kernel has no keys there is none to
         * leave.) */
        syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
        /* (while it may still write the group's list: root's) */
        if (walls.uid != 0 && join_memory_group(walls.uid))
            layers |= k_memory_grouped;
        std::string reason;
        bool bounding = empty_bounding_set();
        int root = enter_empty_root(&reason);
        if (walls.uid == 0 || walls.gid == 0) {
            lacks("the host's user is root");
        } else if (setgroups(0, nullptr) != 0 || setresgid(walls.gid, walls.gid, walls.gid) != 0 ||
                   setresuid(walls.uid, walls.uid, walls.uid) != 0) {
            lacks(std::string("user ") + std::to_string(walls.uid) + ": " + strerror(errno));
        }
        /* (a user that could not be taken leaves the capabilities: root's
         * are cleared by the change of user itself) */
#ifdef PR_CAP_AMBIENT
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
#endif
        uid_t r, e, s;
        gid_t gr, ge, gs;
        if (getresuid(&r, &e, &s) == 0 && getresgid(&gr, &ge, &gs) == 0 && r == walls.uid &&
            e == walls.uid && s == walls.uid && gr == walls.gid && ge == walls.gid &&
            gs == walls.gid && getgroups(0, nullptr) == 0 && walls.uid != 0)
            layers |= k_user_separated;
        if (bounding && capabilities_empty())
            layers |= k_caps_dropped;
        else
            lacks("capabilities left");
        if (root_is_empty(root))
            layers |= k_root_empty;
        else
            lacks(reason.empty() ? "root not empty" : reason);
        if (root >= 0)
            close(root);
    } else {
        lacks("not started as root: no user, namespace or root of its own");
    }
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    /* (after the change of user, which clears it) */
    int death = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 &&
        prctl(PR_GET_PDEATHSIG, &death, 0, 0, 0) == 0 && death == SIGKILL)
        layers |= k_parent_death;
    else
        lacks(std::string("parent-death signal: ") + strerror(errno));
    if (getppid() != parent)
        _exit(0); /* the daemon is gone already */
    *why = missing;
    return layers;
}

bool limit_process(unsigned processes, int *layers, std::string *why)
{
    /* (no message queue bytes and no locked memory either: what it could
     * make or pin there would be memory outside its address space) */
    if (!set_limit(RLIMIT_CORE, 0, why, "core limit") ||
        !set_limit(RLIMIT_FSIZE, 0, why, "file size limit") ||
        !set_limit(RLIMIT_MSGQUEUE, 0, why, "message queue limit") ||
        !set_limit(RLIMIT_MEMLOCK, 0, why, "locked memory limit"))
        return false;
    /* (counted for the user: a host left with the daemon's user would
     * bound that user's processes, not its own) */
    if (*layers & k_user_separated) {
        rlimit bound{processes, processes}, now{};
        if (setrlimit(RLIMIT_NPROC, &bound) == 0 && getrlimit(RLIMIT_NPROC, &now) == 0 &&
            now.rlim_cur == processes && now.rlim_max == processes)
            *layers |= k_processes_bound;
        else
            return fail(why, "process limit");
    }
    /* One arena: every thread's allocations share the address space the
     * limit counts, instead of reserving 64 MiB each. */
    mallopt(M_ARENA_MAX, 1);
    /* Threads made from here on take these stack sizes: the session's by
     * the default attributes, the loop's pool (one thread) by the stack
     * limit. */
    setenv("UV_THREADPOOL_SIZE", "1", 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return fail(why, "thread attributes");
    pthread_attr_setstacksize(&attr, k_thread_stack);
    int r = pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        errno = r;
        return fail(why, "thread stack size");
    }
    return set_limit(RLIMIT_STACK, k_pool_stack, why, "stack limit");
}

bool seal_tasks(std::string *why)
{
    return set_limit(RLIMIT_NPROC, 0, why, "process limit");
}

bool limit_descriptors(int handles, std::string *why)
{
    /* (the bound the budget states: more open now would raise it) */
    const int open_now = highest_open() + 1;
    if (open_now > klot::k_host_descriptors_open) {
        errno = EMFILE;
        return fail(why, ("descriptor limit: " + std::to_string(open_now) + " open").c_str());
    }
    rlim_t n = static_cast<rlim_t>(open_now + handles + k_own_descriptors);
    return set_limit(RLIMIT_NOFILE, n, why, "descriptor limit");
}

bool limit_memory(size_t script_cap, std::string *why)
{
    size_t now = mapped_now();
    if (status_fd >= 0)
        close(status_fd);
    status_fd = -1;
    if (now == 0) {
        errno = ENOENT;
        return fail(why, "mapped size");
    }
    return set_limit(RLIMIT_AS, static_cast<rlim_t>(now + script_cap + k_memory_room), why,
                     "address-space limit");
}

namespace {

/* Nothing the host could run gains a privilege (the filter's condition
 * for a process without capabilities, and a layer of its own where the
 * kernel has no filter). */
bool no_new_privileges(std::string *why)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail(why, "no new privileges");
    return true;
}

} // namespace

#if defined(KLOT_HOST_SECCOMP)

namespace {

struct Filter {
    scmp_filter_ctx ctx;
    ~Filter()
    {
        if (ctx)
            seccomp_release(ctx);
    }
};

} // namespace

bool apply_filter(std::string *why)
{
    if (!no_new_privileges(why))
        return false;
    Filter f{seccomp_init(SCMP_ACT_ERRNO(EPERM))};
    if (!f.ctx) {
        *why = "filter: no memory";
        return false;
    }
    int r = 0;
    auto allow = [&](int call) {
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, call, 0);
    };
    const int allowed[] = {
        SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
        SCMP_SYS(close), SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(dup), SCMP_SYS(dup3),
        SCMP_SYS(pipe2), SCMP_SYS(eventfd2),
        SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(pselect6),
        SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_pwait),
        SCMP_SYS(epoll_pwait2),
        SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen), SCMP_SYS(accept4),
        SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(getsockopt), SCMP_SYS(shutdown), SCMP_SYS(sendto), SCMP_SYS(recvfrom),
        SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendmmsg), SCMP_SYS(recvmmsg),
        SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
        SCMP_SYS(madvise), SCMP_SYS(brk),
        SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
        SCMP_SYS(sched_getaffinity), SCMP_SYS(gettid), SCMP_SYS(getpid),
        SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
        SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
        SCMP_SYS(sigaltstack),
        SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
        SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(getrandom), SCMP_SYS(uname),
        SCMP_SYS(sysinfo), SCMP_SYS(getrusage), SCMP_SYS(getrlimit),
        SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall),
#ifdef __NR_epoll_wait
        SCMP_SYS(epoll_wait),
#endif
#ifdef __NR_select
        SCMP_SYS(select),
#endif
#ifdef __NR_accept
        SCMP_SYS(accept),
#endif
#ifdef __NR_send
        SCMP_SYS(send), SCMP_SYS(recv),
#endif
#ifdef __NR_pipe
        SCMP_SYS(pipe),
#endif
#ifdef __NR_eventfd
        SCMP_SYS(eventfd),
#endif
#ifdef __NR_dup2
        SCMP_SYS(dup2),
#endif
    };
    for (int call : allowed)
        allow(call);
    /* fstat's form (glibc's fstat is fstatat with AT_EMPTY_PATH and an
     * empty path); a path given with that flag is still looked up, in the
     * empty root where nothing is found. statx likewise. */
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                             SCMP_A3(SCMP_CMP_EQ, AT_EMPTY_PATH, 0));
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
                             SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    /* prctl: the names of threads and what may be read; never the
     * parent-death signal's clearing, the dumpable flag's setting or the
     * like. */
    for (int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_GET_PDEATHSIG,
                       PR_GET_NO_NEW_PRIVS})
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                                 SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option), 0));
    /* The network functions' sockets: IPv4 and IPv6, a stream of TCP or
     * datagrams of UDP (no raw, packet or ping socket). */
    const int k_type_mask = 0xf; /* (beside SOCK_NONBLOCK and SOCK_CLOEXEC) */
    const std::pair<int, int> kinds[] = {{SOCK_STREAM, 0}, {SOCK_STREAM, IPPROTO_TCP},
                                         {SOCK_DGRAM, 0}, {SOCK_DGRAM, IPPROTO_UDP}};
    for (int family : {AF_INET, AF_INET6})
        for (auto [type, protocol] : kinds)
            if (r == 0)
                r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 3,
                                     SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family), 0),
                                     SCMP_A1(SCMP_CMP_MASKED_EQ, k_type_mask,
                                             static_cast<scmp_datum_t>(type)),
                                     SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(protocol), 0));
    /* fcntl: the descriptor and status flags the loop keeps, never
     * asynchronous signals (no owner, no signal, no lease, no notice). */
    std::vector<int> fcntls = {SCMP_SYS(fcntl)};
#ifdef __NR_fcntl64
    fcntls.push_back(SCMP_SYS(fcntl64));
#endif
    for (int call : fcntls) {
        for (int cmd : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC})
            if (r == 0)
                r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, call, 1,
                                     SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(cmd), 0));
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, call, 2, SCMP_A1(SCMP_CMP_EQ, F_SETFL, 0),
                                 SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0));
    }
    /* ioctl: non-blocking, close-on-exec and the bytes waiting, nothing
     * of terminals or interfaces. */
    for (unsigned long request : {FIONBIO, FIONREAD, FIOCLEX, FIONCLEX})
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                                 SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu,
                                         static_cast<scmp_datum_t>(request)));
    /* Socket options of the network functions (buffer sizes within the
     * system's maxima, never forced past them). */
    const std::pair<int, int> options[] = {
        {SOL_SOCKET, SO_REUSEADDR},        {SOL_SOCKET, SO_REUSEPORT},
        {SOL_SOCKET, SO_KEEPALIVE},        {SOL_SOCKET, SO_BROADCAST},
        {SOL_SOCKET, SO_SNDBUF},           {SOL_SOCKET, SO_RCVBUF},
        {SOL_SOCKET, SO_LINGER},
        {IPPROTO_TCP, TCP_NODELAY},        {IPPROTO_TCP, TCP_KEEPIDLE},
        {IPPROTO_TCP, TCP_KEEPINTVL},      {IPPROTO_TCP, TCP_KEEPCNT},
        {IPPROTO_IP, IP_TTL},              {IPPROTO_IP, IP_MULTICAST_TTL},
        {IPPROTO_IP, IP_MULTICAST_LOOP},   {IPPROTO_IP, IP_MULTICAST_IF},
        {IPPROTO_IP, IP_ADD_MEMBERSHIP},   {IPPROTO_IP, IP_DROP_MEMBERSHIP},
        {IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP}, {IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP},
        {IPPROTO_IPV6, IPV6_V6ONLY},       {IPPROTO_IPV6, IPV6_UNICAST_HOPS},
        {IPPROTO_IPV6, IPV6_MULTICAST_HOPS}, {IPPROTO_IPV6, IPV6_MULTICAST_LOOP},
        {IPPROTO_IPV6, IPV6_MULTICAST_IF}, {IPPROTO_IPV6, IPV6_JOIN_GROUP},
        {IPPROTO_IPV6, IPV6_LEAVE_GROUP},
    };
    for (auto [level, name] : options)
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(setsockopt), 2,
                                 SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(level), 0),
                                 SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(name), 0));
    /* Threads, never processes. */
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                             SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1,
                             SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    /* (glibc falls back to clone when clone3 is missing) */
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    const int deadly[] = {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace),
#ifdef __NR_fork
                          SCMP_SYS(fork), SCMP_SYS(vfork),
#endif
    };
    for (int call : deadly)
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_KILL_PROCESS, call, 0);
    /* Signals to its own threads only. */
    scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self, 0));
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self, 0));
    const int files[] = {SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(open_by_handle_at),
#ifdef __NR_open
                         SCMP_SYS(open), SCMP_SYS(creat),
#endif
    };
    for (int call : files)
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_ERRNO(EACCES), call, 0);
    if (r == 0)
        r = seccomp_attr_set(f.ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    if (r != 0) {
        *why = std::string("filter rule: ") + strerror(-r);
        return false;
    }
    r = seccomp_load(f.ctx);
    if (r != 0) {
        *why = std::string("filter load: ") + strerror(-r);
        return false;
    }
    return true;
}

#else

bool apply_filter(std::string *why)
{
    if (!no_new_privileges(why))
        return false;
    *why = "no system-call filter in this build";
    return false;
}

#endif

} // namespace klot::host
