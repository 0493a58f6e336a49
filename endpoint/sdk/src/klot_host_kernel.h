/*
 * klot_host_kernel.h - what the daemon sets on the box, once at its start
 * and as root, so that what one script host makes the kernel hold stays
 * within klot_host_budget.h: the bounds the kernel puts on users without
 * privileges (a pipe's most, a socket buffer's most asked), and the hosts'
 * memory groups where the kernel has the memory controller's TCP limit.
 */
#ifndef KLOT_HOST_KERNEL_H
#define KLOT_HOST_KERNEL_H

#include <string>
#include <vector>

namespace klot {

/* Each bound lowered where it is higher (never raised), and the groups
 * made: one for all hosts, one in it for each user of the hosts' pool.
 * What is not in force, one line each (none when all is). Paths are the
 * box's (box_path): a test's or the simulated box's own folder. */
std::vector<std::string> bound_hosts_kernel();

} // namespace klot

#endif
