/*
 * klot_session_host.h - a session whose script runs in a script host (the
 * program klot-script-host) instead of this process. The session's C API
 * forwards here when the session was made hosted; the host is started with
 * the session's first script, reached only through the channel, and ended
 * by a kill.
 */
#ifndef KLOT_SESSION_HOST_H
#define KLOT_SESSION_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "klot_session.h"

namespace klot {

struct SessionTally;
struct HostedSession;

/* The program sessions' scripts run in: the one set here, else
 * klot-script-host beside this library's own file; empty when neither is
 * there (a session is then refused). An empty path goes back to the
 * program beside the library. */
void set_script_host_program(const std::string &path);
std::string script_host_program();

/* Scripts run in this process instead: only for tests of the engine
 * itself (and the script host, whose one session is its own). */
void set_scripts_in_process(bool in_process);
/* For tests only: hosts that could not separate themselves (user,
 * capabilities, root) are still given their scripts. The product never
 * runs a script unseparated. */
void set_unseparated_hosts_allowed(bool allowed);
bool scripts_in_process();

/* Every process of the script hosts' users that is not a running host of
 * this process is ended, and their keyrings emptied: at the daemon's
 * start, before any door binds, nothing of a host of an earlier run lives
 * on (its ports, its share of its user's process limit). The users one
 * of whose processes could not be ended, which are not handed out. */
std::vector<uint32_t> end_script_users();

/* The time a host asked to end has before it is killed: what its own
 * session's stop takes at most (a quarter of a second to reach the stop,
 * as much again for the work posted before it and the shutdown
 * handlers). */
constexpr int k_host_grace_ms = 500;

HostedSession *hosted_new(KLOT__Session *owner, const KC__Allocator *allocator,
                          KLOT__Device *device, KLOT__Log *log, const sockaddr_storage &peer,
                          const char *display, const std::string &program);
int hosted_set_failure_callback(HostedSession *h, KLOT__SessionFailureCallback cb, void *user);
int hosted_set_message_callback(HostedSession *h, KLOT__SessionMessageCallback cb, void *user);
/* Starts the session; its host is started by its first script. */
int hosted_start(HostedSession *h);
/* Starts the host if it is not running yet; when it cannot be, the
 * session ends (the failure callback) and the status says why. */
int hosted_run_script(HostedSession *h, KLOT__Script *script, KLOT__ScriptCompletion completion,
                      void *user);
int hosted_process_message(HostedSession *h, KLOT__SessionMessage *m);
int hosted_send_message(HostedSession *h, KLOT__SessionMessage *m);
size_t hosted_pending_inbound(HostedSession *h);
/* Asks the host to end and keeps the session's callbacks meanwhile: what
 * the host sends while its session stops (the shutdown handlers'
 * messages, its last completions) still reaches them. stopped(user) is
 * called once the host has ended (by itself or by the kill after the
 * grace), at once when none runs, never after hosted_release. */
void hosted_stop(HostedSession *h, void (*stopped)(void *user), void *user);
/* Ends the host (asked, then killed after the grace) without waiting;
 * no callback runs after this returns. Counts in the tally until reaped;
 * true when a host runs, whose place (in the server's accounting of
 * peers) the tally lists as freed once it is reaped. */
bool hosted_release(HostedSession *h, SessionTally *tally, uint64_t place = 0);
/* hosted_release, then waits until the host has been reaped. */
void hosted_delete(HostedSession *h);
/* The host's pid while it runs, else 0 (for tests). */
pid_t hosted_pid(HostedSession *h);
/* Forgets the starts counted so far, every peer's budget full again (for
 * tests, whose cases start hosts in one process one after another). */
void reset_host_starts();

/* The daemon's side of the channel with no host behind it, for the
 * channel's fuzz target: bytes fed as a host sends them are checked and
 * taken as the serving thread takes them (calls reach the device's
 * plugins through a relay), and what is queued for the host is written
 * to nowhere. The session begins with `message` bytes of one message sent
 * to its script; none of a session's callbacks run. */
struct ChannelProbe;
ChannelProbe *channel_probe_new(KLOT__Device *device, KLOT__Log *log, size_t message);
/* false, and why, once the host would be ended. */
bool channel_probe_feed(ChannelProbe *p, const void *data, size_t length, std::string *why);
/* Message bytes counted as undelivered. */
size_t channel_probe_pending(ChannelProbe *p);
void channel_probe_delete(ChannelProbe *p);

/* A session let go counts in its server's tally until its host is
 * reaped; its place is given back then. */
void tally_hold(SessionTally *tally);
void tally_let_go(SessionTally *tally, uint64_t place);

} // namespace klot

#endif
