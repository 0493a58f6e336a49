/*
 * kc_netlink_walk.h - the check of one route-netlink datagram that decides
 * whether the network-status watcher wakes its loop; apart so that it can
 * be tested with crafted datagrams.
 */
#ifndef KC_NETLINK_WALK_H
#define KC_NETLINK_WALK_H

#include <stddef.h>
#include <stdint.h>

namespace kc {

/* True when a message of the datagram that the walk reaches is a new or
 * deleted link or address. */
bool netlink_datagram_wakes(const uint8_t *data, size_t length);

} // namespace kc

#endif
