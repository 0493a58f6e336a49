/*
 * portal_client.h - a client of the Wi-Fi set-up portal from the namespace
 * it runs in (port 80 on loopback), for the portal's tests and its
 * benchmark: a connection, its reply read to the portal's close, and one
 * request on a connection of its own.
 */
#ifndef TQ58_TEST_PORTAL_CLIENT_H
#define TQ58_TEST_PORTAL_CLIENT_H

#include <chrono>
#include <string>

#include "loopback.h" /* read_to_end */
#include "wait_for.h"

/* A connection to the portal, every small write its own segment (so a
 * request sent a byte at a time reaches the portal that way); -1 when the
 * portal does not take it. */
int connect_portal();

/* What a client gets for one request on a connection of its own: "" when
 * the portal took no connection or the request could not be sent. */
std::string ask_portal(const std::string &request, std::chrono::milliseconds bound = k_event_bound);

#endif
