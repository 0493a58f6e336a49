/*
 * host_limits.h - what the kernel holds the script host to: a user of its
 * own in an empty root and namespaces of its own, with no capabilities, no
 * terminal and no descriptor but its channel; no core file, no file
 * writes, a bound on its processes, its descriptors and its address space;
 * and (where the kernel and the build allow it) no new privileges and a
 * system-call filter that lists what a script's network work needs and
 * nothing more.
 */
#ifndef KLOT_HOST_LIMITS_H
#define KLOT_HOST_LIMITS_H

#include <stddef.h>

#include <string>

#include "klot_host_budget.h"

namespace klot::host {

/* The host's set-up is three layers, in this order: it separates itself
 * (leave_terminal, keep_randomness, separate), limits what it may take
 * (limit_process, then, once its session and threads are made,
 * limit_descriptors, limit_memory and seal_tasks), and filters its
 * system calls (apply_filter). */

/* First of all: the standard descriptors on /dev/null (what the host says
 * goes through the channel, never into the daemon's stderr), every
 * descriptor but those and the channel closed, and a priority below the
 * audio path's. The starter made the host a session leader, so it has no
 * controlling terminal. */
bool leave_terminal(int channel, std::string *why);
/* The same priority for the host's scheduling group, where the kernel
 * makes one of each session (autogroup): a nice value weighs only within
 * its group, so the host's threads would otherwise weigh as much as the
 * whole of the daemon's session. True where there is no such group. */
bool lower_group(std::string *why);
/* Random numbers the libraries draw while the host has no /dev/urandom
 * (the resolver's query ids among them): the C library's generator
 * seeded whole from the kernel's, read now. */
void keep_randomness();
/* Whom a host started as root becomes, and the processes of that user. */
struct Walls {
    unsigned uid;
    unsigned gid;
    unsigned processes;
};
/* The wall, while the host still has one thread: when started as root,
 * namespaces of its own (IPC, bounded so that no queue or System V object
 * can be made in it; the host name),
 * a keyring session of its own, an empty directory that nothing can be
 * made in as its root, the given user and group with no other groups,
 * every capability gone (the bounding set too); then in any case not
 * dumpable and the parent-death signal (the daemon's end is the host's).
 * Returns the layers the kernel reports in force (ReadyFlags of the
 * channel), with the reasons for those missing in *why. */
int separate(const Walls &walls, int parent, int channel, std::string *why);
/* Before anything of the script is read: no core file, no file writes,
 * no message queue bytes, no locked memory, the bound on its user's
 * processes (k_processes_bound in *layers when it
 * holds), one malloc arena, and thread stacks of a bounded size. False
 * with the reason when one of them cannot be had. */
bool limit_process(unsigned processes, int *layers, std::string *why);
/* No process or thread more once the host's own are made: the bound on
 * its user's processes falls to none (those running go on). */
bool seal_tasks(std::string *why);
/* The descriptors: those open now (at most k_host_descriptors_open, else
 * false) plus one for each of the script's handles (the binding counts
 * what holds a descriptor, a listener twice) and a few to spare. */
bool limit_descriptors(int handles, std::string *why);
/* The address space: what is mapped now plus the script's memory cap and
 * room for the threads and buffers of its event loop. */
bool limit_memory(size_t script_cap, std::string *why);
/* No new privileges, then the system-call filter on every thread; false
 * with the reason when the filter cannot apply (no filter in the build, a
 * kernel or emulator refusing). */
bool apply_filter(std::string *why);

/* Below the audio path: the host's threads yield to the daemon's. */
constexpr int k_host_nice = 10;

/* The room beside the script's cap: the loop's one pool thread's stack,
 * the event loop's buffers, the channel's frames. What a script can make
 * resident outside its cap stays within it. (All hosts' bounds together:
 * klot_host_budget.h.) */
constexpr size_t k_memory_room = klot::k_host_memory_room;
/* Descriptors beside those open and the script's handles: the loop's
 * wake-ups and the resolver's sockets made later. */
constexpr int k_own_descriptors = klot::k_host_own_descriptors;
/* The stack of the session's thread (the interpreter's C calls nest
 * there), and of the loop's pool thread (short jobs). */
constexpr size_t k_thread_stack = 4u << 20;
constexpr size_t k_pool_stack = 1u << 20;

} // namespace klot::host

#endif
