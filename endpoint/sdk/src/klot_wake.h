/*
 * klot_wake.h - the halt's way into the kernel: a session thread blocked
 * in a system call (a road the sandbox missed, such as a socket in
 * blocking mode) is sent a signal of the sandbox's own, whose handler is
 * installed without SA_RESTART: the call returns EINTR and the halt's hook
 * ends the script at its next instruction.
 */
#ifndef TQ58_KLOT_WAKE_H
#define TQ58_KLOT_WAKE_H

#include <pthread.h>

namespace klot {

/* Installs the handler once; false when the signal has a handler of
 * someone else's (then no wake is ever sent). */
bool wake_install();
/* On the session thread, first: the wake is not blocked there. */
void wake_attach();
/* Sends the wake to a session thread that has not ended. */
void wake_thread(pthread_t thread);

} // namespace klot

#endif
