/*
 * host_limits.h - what the kernel holds the script host to: no core file,
 * no new privileges, a bound on its descriptors and on its address space,
 * and (where the kernel and the build allow it) a system-call filter that
 * lists what a script's network work needs and nothing more.
 */
#ifndef KLOT_HOST_LIMITS_H
#define KLOT_HOST_LIMITS_H

#include <stddef.h>

#include <string>

#include "klot_host_budget.h"

namespace klot::host {

/* Before anything of the script is read: no core file, no new privileges,
 * descriptors above the channel closed, one
 * malloc arena, and thread stacks of a bounded size. False with the
 * reason when one of them cannot be had. */
bool limit_process(int channel, std::string *why);
/* The descriptors: those open now plus the script's handles (each at most
 * two descriptors) and a few to spare. */
bool limit_descriptors(int handles, std::string *why);
/* The address space: what is mapped now plus the script's memory cap and
 * room for the threads and buffers of its event loop. */
bool limit_memory(size_t script_cap, std::string *why);
/* The system-call filter on every thread; false with the reason when it
 * cannot apply (no filter in the build, a kernel or emulator refusing). */
bool apply_filter(std::string *why);

/* The room beside the script's cap: the loop's one pool thread's stack,
 * the event loop's buffers, the channel's frames. What a script can make
 * resident outside its cap stays within it. (All hosts' bounds together:
 * klot_host_budget.h.) */
constexpr size_t k_memory_room = klot::k_host_memory_room;
/* Descriptors beside the script's handles: the channel, the loop's poller
 * and wake-ups, the resolver's sockets. */
constexpr int k_own_descriptors = 16;
/* The stack of the session's thread (the interpreter's C calls nest
 * there), and of the loop's pool thread (short jobs). */
constexpr size_t k_thread_stack = 4u << 20;
constexpr size_t k_pool_stack = 1u << 20;

} // namespace klot::host

#endif
