/*
 * klot_wake.cc - the wake signal of a halted session thread. The handler
 * does nothing: being caught without SA_RESTART is what ends the waiting
 * call. It is sent only once the halt's hook had its time, so a thread
 * still there is not running script code.
 */
#include "klot_wake.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> g_installed{false};

int wake_signal()
{
    return SIGRTMIN + 4;
}

void on_wake(int)
{
}

} // namespace

namespace klot {

bool wake_install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old = {};
        if (sigaction(wake_signal(), nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            return;
        struct sigaction sa = {};
        sa.sa_handler = on_wake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; /* no SA_RESTART: the waiting call returns */
        g_installed = sigaction(wake_signal(), &sa, nullptr) == 0;
    });
    return g_installed;
}

void wake_attach()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, wake_signal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void wake_thread(pthread_t thread)
{
    if (g_installed)
        pthread_kill(thread, wake_signal());
}

} // namespace klot
