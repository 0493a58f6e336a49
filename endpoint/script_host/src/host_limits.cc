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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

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

size_t mapped_now()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

} // namespace

bool limit_process(int channel, std::string *why)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail(why, "no new privileges");
    if (!set_limit(RLIMIT_CORE, 0, why, "core limit"))
        return false;
    if (syscall(SYS_close_range, channel + 1, ~0u, 0) != 0)
        for (int fd = channel + 1; fd < 1024; fd++)
            close(fd);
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

bool limit_descriptors(int handles, std::string *why)
{
    rlim_t n = static_cast<rlim_t>(highest_open() + 1 + 2 * handles + k_own_descriptors);
    return set_limit(RLIMIT_NOFILE, n, why, "descriptor limit");
}

bool limit_memory(size_t script_cap, std::string *why)
{
    size_t now = mapped_now();
    if (now == 0) {
        errno = ENOENT;
        return fail(why, "mapped size");
    }
    return set_limit(RLIMIT_AS, static_cast<rlim_t>(now + script_cap + k_memory_room), why,
                     "address-space limit");
}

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
        SCMP_SYS(fcntl), SCMP_SYS(ioctl), SCMP_SYS(pipe2), SCMP_SYS(eventfd2),
        SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(pselect6),
        SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_pwait),
        SCMP_SYS(epoll_pwait2),
        SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen), SCMP_SYS(accept4),
        SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(setsockopt),
        SCMP_SYS(getsockopt), SCMP_SYS(shutdown), SCMP_SYS(sendto), SCMP_SYS(recvfrom),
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
        SCMP_SYS(sysinfo), SCMP_SYS(getrusage), SCMP_SYS(getrlimit), SCMP_SYS(prctl),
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
    /* fstat by descriptor only (glibc's fstat is fstatat with an empty
     * path); statx likewise. */
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                             SCMP_A3(SCMP_CMP_EQ, AT_EMPTY_PATH, 0));
    if (r == 0)
        r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
                             SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    /* The network functions' sockets: IPv4 and IPv6 only. */
    for (int family : {AF_INET, AF_INET6})
        if (r == 0)
            r = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1,
                                 SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family), 0));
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
    *why = "no system-call filter in this build";
    return false;
}

#endif

} // namespace klot::host
