/*
 * klot_session_internal.h - what the server and the script bindings reach
 * of a session beyond its C API: the interpreter, the undelivered inbound
 * bytes, and the device.
 */
#ifndef KLOT_SESSION_INTERNAL_H
#define KLOT_SESSION_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "klot_session.h"

struct lua_State;

KC_EXTERN_C_BEGIN
/* Calls the function below the arguments with on_script_error as message
 * handler: 1 with the results on the stack, or 0 after the failure
 * callback has been told. On the session thread. */
KC_API int KLOT__session_lua_pcall(KLOT__Session *session, int nargs, int nresults);
KC_EXTERN_C_END

namespace klot {

size_t session_pending_inbound(KLOT__Session *session);
lua_State *session_lua(KLOT__Session *session);
KLOT__Device *session_device(KLOT__Session *session);
KLOT__Log *session_log(KLOT__Session *session);
/* Posts work whose user data discard frees when the work never runs (the
 * session stops first); on failure discard has already run. */
int session_post_owned(KLOT__Session *session, KLOT__SessionWork work, void *user,
                       void (*discard)(void *user));

/* One line to the device's log, unless the session has been halted or
 * abandoned (the log may be gone then). */
void session_write_log(KLOT__Session *session, int level, const char *line);

/* Around a call into the device's plugins made without a script asking
 * (the clean-up of the interpreter's close): false, and nothing to leave,
 * once the session has been abandoned by a server that is going. */
bool session_device_enter(KLOT__Session *session);
void session_device_leave(KLOT__Session *session);

/* The sessions a server has let go whose threads or hosts have not ended
 * yet. */
struct SessionTally;
SessionTally *session_tally_new();
/* The tally goes once the last such session has ended too. */
void session_tally_delete(SessionTally *tally);
/* The sessions run in this process let go that still hold a place under
 * the cap (until their thread ends, a second at most); a hosted one holds
 * its peer's place instead (session_release). */
int session_tally_live(SessionTally *tally);
/* The sessions let go whose thread or host has not ended. */
int session_tally_running(SessionTally *tally);
/* Those still running may no longer reach the device (nor its log): the
 * server is going, and the device after it. */
void session_tally_abandon(SessionTally *tally);
/* Stops the session without waiting for its thread: no callback of it runs
 * after this returns (a script being run is answered as cancelled, here),
 * its shutdown handlers get their chance on its own thread, and a session
 * still busy half a second later is halted. Until its thread has ended it
 * counts in the tally (which may be null). The session must not be used
 * again. place names the session's place in its server's accounting of
 * peers: true when the session keeps it until its script host is reaped
 * (then listed by session_tally_freed), false when the caller gives it
 * back now. */
bool session_release(KLOT__Session *session, SessionTally *tally, uint64_t place = 0);
/* True when the session's script runs in this process (not in a host). */
bool session_in_process(KLOT__Session *session);
/* Asks the session to stop and keeps its callbacks: the work posted to it
 * before this runs, then its shutdown handlers, and what they send still
 * reaches the message callback. stopped(user) is called once, from any
 * thread (this one included), when that is over or its time is up (a
 * session still busy is halted as session_release halts it), unless the
 * session is released first. session_release follows in every case. */
void session_stop(KLOT__Session *session, void (*stopped)(void *user), void *user);
/* The places sessions kept since the last call, now given back. */
std::vector<uint64_t> session_tally_freed(SessionTally *tally);

/* What starts a session's thread: pthread_create, unless a test has put a
 * failing one in its place (not reachable from outside the library). */
using ThreadStarter = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern std::atomic<ThreadStarter> session_thread_starter;

/* What starts a script host with its end of the channel: the spawn,
 * unless a test holds starts back (not reachable from outside the
 * library). */
using HostSpawner = pid_t (*)(const std::vector<std::string> &argv, int channel);
extern std::atomic<HostSpawner> host_spawner;

/* What makes the child that ends the processes of the script hosts'
 * users: fork, unless a test has put one in its place whose children are
 * stuck (not reachable from outside the library). */
using SweepForker = pid_t (*)();
extern std::atomic<SweepForker> sweep_forker;

} // namespace klot

#endif
