/*
 * Sessions on their own: start states, scripts, handlers, shutdown, client
 * types and the klot members.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lua.hpp>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "descriptors_used_up.h"
#include "klot_device.h"
#include "klot_limits.h"
#include "klot_ll.h"
#include "klot_script.h"
#include "klot_session_faults.h"
#include "klot_session.h"
#include "klot_session_host.h"
#include "klot_session_internal.h"
#include "klot_status.h"
#include "thread_state.h"
#include "wait_for.h"

namespace {

// Everything the session and log callbacks report while a test runs. Callbacks can arrive on the
// session thread while the test thread polls, so messages, completions and lines are read and
// written under the mutex; failures is atomic and needs no lock. The mutex is not recursive, so a
// test that holds it must not call the fixture's helpers, which lock it themselves.
struct Seen {
    std::mutex mutex;
    // Type and data of each message not yet taken, oldest first. The next_message helper removes
    // from the front, so a test that reads this list directly sees only what no earlier call
    // consumed.
    std::vector<std::pair<int32_t, std::string>> messages;
    std::atomic<int> failures{0};
    // One status and text pair for each finished script, in the order the completions came. The
    // run helper compares the size before and after to tell that its own script is done.
    std::vector<std::pair<int, std::string>> completions;
    std::vector<std::string> lines;
};

// The callback owns the message it is given, so it copies the data out and then deletes it. The
// copy goes by length and not by a terminator, which keeps zero bytes inside the data.
void on_message(KLOT__Session *, KLOT__SessionMessage *m, void *user)
{
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->messages.emplace_back(m->type, std::string(reinterpret_cast<char *>(m->data), m->length));
    KLOT__session_message_delete(m);
}

void on_failure(KLOT__Session *, void *user)
{
    static_cast<Seen *>(user)->failures++;
}

// The text may be null, which is stored as an empty string, because building a std::string from a
// null pointer is undefined.
void on_done(KLOT__Session *, int status, const char *text, void *user)
{
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->completions.emplace_back(status, text ? text : "");
}

// Fixture with one log, one device and one session that is made but not started. Tests call
// start() themselves, so they can first check the unstarted state or put C functions into the Lua
// state. The Seen object is a member and outlives the session and the log that hold its address,
// since TearDown deletes both before the members are destroyed.
class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* (tests of the engine itself: the script runs in this process) */
        klot::set_scripts_in_process(true);
        ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log_), 0);
        KLOT__log_add_callback(
            log_,
            [](const KLOT__LogRecord *r, void *user) {
                Seen *s = static_cast<Seen *>(user);
                std::lock_guard<std::mutex> lock(s->mutex);
                s->lines.push_back(r->text);
            },
            &seen_);
        ASSERT_EQ(KLOT__device_new(nullptr, log_, &device_), 0);
        // The address and port come back as text in what the tests expect: KlotMembers reads them
        // through klot.session.remote_address, and LogLines looks for them in the prefix of each
        // Lua log line.
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(40404);
        inet_pton(AF_INET, "192.0.2.7", &peer.sin_addr);
        ASSERT_EQ(KLOT__session_new(nullptr, device_, reinterpret_cast<sockaddr *>(&peer), &session_), 0);
    }
    // Goes from the user to the used: the session was made on the device, and the device with the
    // log. A test that deletes or releases its session itself must set session_ to null, or this
    // would delete it a second time.
    void TearDown() override
    {
        KLOT__session_delete(session_);
        KLOT__device_delete(device_);
        KLOT__log_delete(log_);
    }
    // Sets both callbacks before starting, because a running session refuses new ones with
    // ALREADY_RUNNING. The ASSERT macros return only from this helper, so a test that must stop on
    // a failed start wraps the call in ASSERT_NO_FATAL_FAILURE.
    void start()
    {
        ASSERT_EQ(KLOT__session_set_failure_callback(session_, on_failure, &seen_), 0);
        ASSERT_EQ(KLOT__session_set_message_callback(session_, on_message, &seen_), 0);
        ASSERT_EQ(KLOT__session_start(session_), 0);
    }
    /* Runs a script and waits for its completion: the status. */
    int run(const std::string &source, const char *module = nullptr, std::string *text = nullptr)
    {
        // EXPECT is used here instead of ASSERT because ASSERT can only return from a function
        // that returns void.
        KLOT__Script *script = nullptr;
        EXPECT_EQ(KLOT__script_new(nullptr, "t.lua", module, source.data(),
                                   static_cast<uint32_t>(source.size()), 0, &script),
                  0);
        // The number of completions is taken before the script is handed over, so even a script
        // that ends at once is seen as an increase. With 2 completions already stored, the wait
        // ends when the size reaches 3 and the last entry is the answer. That holds only while no
        // other script that reports to the same Seen is still pending.
        size_t before;
        {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            before = seen_.completions.size();
        }
        EXPECT_EQ(KLOT__session_run_script(session_, script, on_done, &seen_), 0);
        // The predicate takes the mutex anew on each poll, so the caller must not hold it here;
        // the callback also needs it to add the completion.
        EXPECT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            return seen_.completions.size() > before;
        }));
        std::lock_guard<std::mutex> lock(seen_.mutex);
        if (text)
            *text = seen_.completions.back().second;
        return seen_.completions.back().first;
    }
    /* Starts the session with a script that runs `first`, says 'holding'
     * and calls the test's own C function, which keeps the session thread. */
    void start_held(lua_CFunction hold, const std::string &first = "")
    {
        // The Lua state is touched from the test thread, which is possible only before start():
        // afterwards the session thread runs scripts in it.
        lua_State *L = klot::session_lua(session_);
        lua_pushcfunction(L, hold);
        lua_setglobal(L, "hold");
        start();
        KLOT__Script *script = nullptr;
        // The message is sent just before hold() is called. Once the test has read 'holding', the
        // script named first has already run, and the session thread is in the C function or about
        // to enter it.
        const std::string src = first + " klot.session.send_message(1, 'holding') hold()";
        ASSERT_EQ(KLOT__script_new(nullptr, "h", nullptr, src.data(), static_cast<uint32_t>(src.size()), 0,
                                   &script),
                  0);
        ASSERT_EQ(KLOT__session_run_script(session_, script, on_done, &seen_), 0);
        // Taking this message out also keeps it from showing up in later checks of the whole
        // message list.
        ASSERT_EQ(next_message(), "holding");
    }
    /* The data of the next message the scripts send. */
    std::string next_message()
    {
        std::string out;
        // Looking and removing happen under one lock, so a message that the callback adds at the
        // same moment is neither lost nor returned out of turn.
        EXPECT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            if (seen_.messages.empty())
                return false;
            out = seen_.messages.front().second;
            seen_.messages.erase(seen_.messages.begin());
            return true;
        }));
        return out;
    }
    bool logged(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        for (const auto &l : seen_.lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }

    KLOT__Log *log_ = nullptr;
    KLOT__Device *device_ = nullptr;
    KLOT__Session *session_ = nullptr;
    Seen seen_;
};

TEST_F(Session, StartNeedsAMessageCallbackAndHappensOnce)
{
    // A start without a message callback is refused but leaves the session usable: the start()
    // that follows sets the callbacks and succeeds on the same session.
    EXPECT_EQ(KLOT__session_start(session_), KLOT__SESSION_STATUS_PRECONDITION_NOT_MET);
    start();
    EXPECT_EQ(KLOT__session_start(session_), KLOT__SESSION_STATUS_ALREADY_RUNNING);
    EXPECT_EQ(KLOT__session_set_message_callback(session_, on_message, &seen_),
              KLOT__SESSION_STATUS_ALREADY_RUNNING);
    EXPECT_EQ(KLOT__session_set_failure_callback(session_, on_failure, &seen_),
              KLOT__SESSION_STATUS_ALREADY_RUNNING);
}

TEST_F(Session, NeverStartedSessionIsDeletedCleanly)
{
    KLOT__SessionMessage *m = nullptr;
    ASSERT_EQ(KLOT__session_message_new(nullptr, 1, "x", 1, 0, &m), 0);
    // The message is accepted although no thread will handle it. The test does not delete it,
    // since it was handed over, and TearDown then deletes a session that still has it waiting.
    EXPECT_EQ(KLOT__session_process_message(session_, m), 0);
}

TEST_F(Session, KlotMembers)
{
    start();
    EXPECT_EQ(run("klot.session.send_message(1, klot.info.klot_version .. ' ' .. "
                  "klot.session.remote_address.family .. ' ' .. klot.session.remote_address.ip .. "
                  "' ' .. klot.session.remote_address.port .. ' ' .. klot.platform.os .. ' ' .. "
                  "klot.platform.uname.sysname)"),
              0);
    struct utsname u;
    uname(&u);
    // The system name is compared with what uname() gives this process, so the expected text does
    // not depend on the machine.
    EXPECT_EQ(next_message(), std::string("1.1.38 inet 192.0.2.7 40404 linux ") + u.sysname);
}

TEST_F(Session, LogLines)
{
    start();
    EXPECT_EQ(run("klot.log.info('a', 1, nil) klot.log.debug('dbg') klot.log.trace('trc') "
                  "klot.log.error() klot.log.warning(string.rep('z', 2000))"),
              0);
    std::lock_guard<std::mutex> lock(seen_.mutex);
    std::string prefix_end = "[192.0.2.7:40404] ";
    bool info = false, bare = false, cut = false;
    // The flags gather what was found over all lines, because other lines may be logged too; only
    // those starting with "[lua@" come from the script. Debug and trace text must not appear in
    // any line.
    for (const auto &l : seen_.lines) {
        EXPECT_EQ(l.find("dbg"), std::string::npos);
        EXPECT_EQ(l.find("trc"), std::string::npos);
        if (l.rfind("[lua@", 0) != 0)
            continue;
        size_t at = l.find(prefix_end);
        ASSERT_NE(at, std::string::npos) << l;
        std::string rest = l.substr(at + prefix_end.size());
        // The prefix already ends with a space and each argument is written with a space before
        // it. So info('a', 1, nil) leaves " a 1 nil", with its leading space, and a call without
        // arguments leaves nothing.
        info |= rest == " a 1 nil";
        bare |= rest.empty();
        // The warning is 2000 characters long, and the whole line, prefix included, is cut to
        // 1023. What remains of the text depends on the prefix length, so it is only checked to be
        // over 900.
        cut |= rest.size() > 900 && l.size() == 1023;
        if (rest.size() > 900) {
            EXPECT_EQ(l.size(), 1023u);
        }
    }
    EXPECT_TRUE(info);
    EXPECT_TRUE(bare);
    EXPECT_TRUE(cut);
}

TEST_F(Session, ScriptErrorsAndModules)
{
    start();
    std::string text;
    // Both kinds of error give the same status, but a syntax error returns its message in the
    // completion text, while an error at run time leaves the text empty and goes to the log with a
    // traceback.
    EXPECT_EQ(run("if then", nullptr, &text), KLOT__SESSION_STATUS_INVALID_SCRIPT);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(run("error('bad')", nullptr, &text), KLOT__SESSION_STATUS_INVALID_SCRIPT);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(logged("script error: [string \"t.lua\"]:1: bad"));
    EXPECT_TRUE(logged("stack traceback:"));
    // A script given a module name is only registered: its completion is 0, yet the global it sets
    // is still nil in the next script. The require('mod') further down is what runs it, and then
    // the global reads true.
    EXPECT_EQ(run("ran = true", "mod"), 0);
    EXPECT_EQ(run("klot.session.send_message(2, tostring(ran))"), 0);
    EXPECT_EQ(next_message(), "nil");
    EXPECT_EQ(run("require('mod') klot.session.send_message(2, tostring(ran))"), 0);
    EXPECT_EQ(next_message(), "true");
    // Scripts that fail are reported through their completions alone; the failure callback stays
    // untouched.
    EXPECT_EQ(seen_.failures.load(), 0);
}

TEST_F(Session, HandlersGetExactBytesAndFailuresAreReported)
{
    start();
    // The handler sits under the key x while the messages have type 9, so a handler is not chosen
    // by its key. The type reaches it as the first argument.
    EXPECT_EQ(run("klot.session.message_handlers.x = function(t, d) "
                  "if d == 'fail' then error('handler') end "
                  "klot.session.send_message(t, #d .. ':' .. d) end"),
              0);
    KLOT__SessionMessage *m = nullptr;
    ASSERT_EQ(KLOT__session_message_new(nullptr, 9, "a\0b", 3, 0, &m), 0);
    KLOT__session_process_message(session_, m);
    // The data is three bytes with a zero in the middle. The handler answers with the length, a
    // colon and the data, which makes 2 + 3 = 5 bytes, and the explicit 5 keeps the expected
    // string from ending at the zero.
    EXPECT_EQ(next_message(), std::string("3:a\0b", 5));
    // Two failing messages must give two failures, which shows that an error in a handler does not
    // stop the session from handling the next message.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(KLOT__session_message_new(nullptr, 9, "fail", 4, 0, &m), 0);
        KLOT__session_process_message(session_, m);
    }
    EXPECT_TRUE(wait_for([&] { return seen_.failures.load() == 2; }));
}

TEST_F(Session, ShutdownHandlersRunOnceOnTheSessionThread)
{
    start();
    EXPECT_EQ(run("klot.session.shutdown_handlers[1] = function() "
                  "klot.session.send_message(3, 'one') end "
                  "klot.session.shutdown_handlers[2] = function() "
                  "klot.session.send_message(3, 'two') end"),
              0);
    // There is no wait after the delete: by the time it returns, both handlers must have run and
    // their messages must have reached the callback.
    KLOT__session_delete(session_);
    session_ = nullptr;
    std::lock_guard<std::mutex> lock(seen_.mutex);
    // A multiset compares the messages without regard to order but still counts them, so a handler
    // that ran twice would make the test fail.
    std::multiset<std::string> got;
    for (const auto &m : seen_.messages)
        got.insert(m.second);
    EXPECT_EQ(got, (std::multiset<std::string>{"one", "two"}));
}

/* A session stopped while its thread is busy: the message posted before
 * the stop still reaches its handler, before the shutdown handlers, and
 * what both send reaches the message callback. The thread is let go a
 * moment after the stop was asked, well within the stop's bound. */
TEST_F(Session, TheStopGivesWhatWasPostedItsTurnBeforeTheShutdownHandlers)
{
    // Static because a lambda can become a lua_CFunction only if it captures nothing, and it can
    // still reach static variables.
    static std::atomic<bool> let_go{false};
    ASSERT_NO_FATAL_FAILURE(start_held(
        [](lua_State *) -> int {
            while (!let_go.load())
                usleep(1000);
            return 0;
        },
        "klot.session.message_handlers.m = function(t, data) "
        "klot.session.send_message(t, 'got ' .. data) end "
        "klot.session.shutdown_handlers.s = function() "
        "klot.session.send_message(3, 'shutdown') end"));
    KLOT__SessionMessage *m = nullptr;
    ASSERT_EQ(KLOT__session_message_new(nullptr, 2, "loss", 4, 0, &m), 0);
    // The session thread is stuck in hold() at this point, so the message can only be queued. That
    // makes sure it is still waiting when the stop is asked.
    ASSERT_EQ(KLOT__session_process_message(session_, m), 0);
    // The delete below blocks this thread, so another one has to end the hold. It waits 30000
    // microseconds, or 30 ms, to let the delete ask for its stop first.
    std::thread release([] {
        usleep(30000);
        let_go = true;
    });
    KLOT__session_delete(session_);
    session_ = nullptr;
    release.join();
    std::lock_guard<std::mutex> lock(seen_.mutex);
    std::vector<std::string> got;
    for (const auto &msg : seen_.messages)
        got.push_back(msg.second);
    // A vector is compared here because the order is the point: the queued message comes before
    // the shutdown handler. The 'holding' message is missing because start_held already took it.
    EXPECT_EQ(got, (std::vector<std::string>{"got loss", "shutdown"}));
}

/* A script that makes the session's own tables raise errors cannot bring
 * the process down: every lookup the session makes is protected. */
TEST_F(Session, HostileTablesOnlyFailTheirCalls)
{
    start();
    // Setting both tables to nil makes the next lookup of either fall through to __index, which
    // raises an error. The script itself still completes with 0, and the failure shows only when a
    // message makes the session look for its handlers.
    EXPECT_EQ(run("klot.session.message_handlers = nil klot.session.shutdown_handlers = nil "
                  "setmetatable(klot.session, {__index = function() error('no') end})"),
              0);
    KLOT__SessionMessage *m = nullptr;
    ASSERT_EQ(KLOT__session_message_new(nullptr, 1, "x", 1, 0, &m), 0);
    KLOT__session_process_message(session_, m);
    EXPECT_TRUE(wait_for([&] { return seen_.failures.load() == 1; }));
    KLOT__session_delete(session_);
    session_ = nullptr;
}

/* A script that stops the session's loop ends the session's service: the
 * failure is reported, and the session is still deleted cleanly. */
TEST_F(Session, AScriptStoppingTheLoopIsAFailure)
{
    start();
    KLOT__Script *script = nullptr;
    const char src[] = "uv.new_timer():start(10000, 0, function() end) uv.stop()";
    ASSERT_EQ(KLOT__script_new(nullptr, "s", nullptr, src, sizeof src - 1, 0, &script), 0);
    KLOT__session_run_script(session_, script, on_done, &seen_);
    EXPECT_TRUE(wait_for([&] { return seen_.failures.load() == 1; }));
    KLOT__SessionMessage *m = nullptr;
    ASSERT_EQ(KLOT__session_message_new(nullptr, 1, "x", 1, 0, &m), 0);
    // A message posted after the loop has stopped must do no harm, and the delete has to work with
    // it still pending.
    KLOT__session_process_message(session_, m);
    KLOT__session_delete(session_);
    session_ = nullptr;
}

// Global because the callback is given a null user pointer and captures nothing. Each entry is one
// call of the callback, with the names copied out of the array it was given.
std::vector<std::vector<std::string>> g_types;

TEST_F(Session, ClientTypesAreCounted)
{
    g_types.clear();
    KLOT__device_set_client_types_callback(
        device_,
        [](void *, int count, const char **types) {
            g_types.emplace_back(types, types + count);
        },
        nullptr);
    start();
    KLOT__Session *second = nullptr;
    ASSERT_EQ(KLOT__session_new(nullptr, device_, nullptr, &second), 0);
    ASSERT_EQ(KLOT__session_set_message_callback(second, on_message, &seen_), 0);
    ASSERT_EQ(KLOT__session_start(second), 0);
    EXPECT_EQ(run("klot.session.set_client_type('remote')"), 0);
    // The run helper works on session_, so the two sessions are swapped to run the script on the
    // second and then swapped back.
    std::swap(session_, second);
    EXPECT_EQ(run("klot.session.set_client_type('remote')"), 0);
    std::swap(session_, second);
    // The callback comes only when the set of types in use changes. The first 'remote' gives call
    // 1 and the second adds nothing new. Deleting one of the two sessions leaves the type in use,
    // so there is still 1 call; deleting the last gives call 2 with an empty list.
    ASSERT_EQ(g_types.size(), 1u);
    EXPECT_EQ(g_types[0], std::vector<std::string>{"remote"});
    KLOT__session_delete(second);
    EXPECT_EQ(g_types.size(), 1u);
    KLOT__session_delete(session_);
    session_ = nullptr;
    ASSERT_EQ(g_types.size(), 2u);
    EXPECT_TRUE(g_types[1].empty());
}

TEST_F(Session, ARunawayScriptIsStopped)
{
    start();
    KLOT__Script *script = nullptr;
    // The inner loop is stopped by an error, which pcall catches, and the outer loop then starts
    // it again. A stop that raised its error only once would never end this script.
    const char src[] = "while true do pcall(function() while true do end end) end";
    ASSERT_EQ(KLOT__script_new(nullptr, "r", nullptr, src, sizeof src - 1, 0, &script), 0);
    KLOT__session_run_script(session_, script, on_done, &seen_);
    // Gives the script time to get into its loop, so the delete meets a running script and not one
    // still queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto begun = std::chrono::steady_clock::now();
    KLOT__session_delete(session_);
    session_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
}

/* Loops the stop must reach: inside coroutines (a thread of their own,
 * which a hook on the main thread alone would miss), catching the stop with
 * pcall. (A finalizer, which the interpreter runs with its hooks off,
 * cannot be given by a script.) The script's completion comes from the
 * session thread with the script error, before the delete returns: the
 * session ended and was not merely abandoned (an abandoned session's
 * completion is answered as cancelled). */
TEST_F(Session, LoopsEverywhereAreStopped)
{
    const char *const scripts[] = {
        "coroutine.wrap(function() while true do end end)()",
        ("local co = coroutine.create(function() while true do pcall(function() while true do end end) end end) "
         "while true do coroutine.resume(co) end"),
        "coroutine.wrap(function() coroutine.wrap(function() while true do end end)() end)()",
        "pcall(setmetatable, {}, {__gc = function() while true do end end}) collectgarbage() while true do end",
    };
    for (const char *src : scripts) {
        SCOPED_TRACE(src);
        // The first pass deletes the session from SetUp. Each script needs a session of its own,
        // since it is ended by deleting that session.
        if (session_)
            KLOT__session_delete(session_);
        session_ = nullptr;
        // Emptied for each script so that exactly one completion is expected, whichever script it
        // is.
        seen_.completions.clear();
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        ASSERT_EQ(KLOT__session_new(nullptr, device_, reinterpret_cast<sockaddr *>(&peer), &session_), 0);
        start();
        KLOT__Script *script = nullptr;
        ASSERT_EQ(KLOT__script_new(nullptr, "loop", nullptr, src, static_cast<uint32_t>(strlen(src)), 0, &script),
                  0);
        KLOT__session_run_script(session_, script, on_done, &seen_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        KLOT__session_delete(session_);
        session_ = nullptr;
        std::lock_guard<std::mutex> lock(seen_.mutex);
        ASSERT_EQ(seen_.completions.size(), 1u);
        EXPECT_EQ(seen_.completions[0].first, KLOT__SESSION_STATUS_INVALID_SCRIPT);
    }
}

/* The C function of the test that a released session's script is stuck
 * in: it ignores the halt and holds the session's thread until two seconds
 * after the release, then says so. */
std::atomic<bool> g_released{false};
// Set just before the hold returns. Reading it as false after the place is free therefore proves
// that the thread was still held at that moment.
std::atomic<bool> g_hold_over{false};

int hold_past_release(lua_State *)
{
    // (the bound only ends a test that failed before its release)
    wait_for([] { return g_released.load(); }, k_event_bound, std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    g_hold_over = true;
    return 0;
}

/* A session let go whose thread cannot end gives its place under the cap
 * back a second after its release; the server still sees it running until
 * its thread ends. The place is free before the thread's hold is over, two
 * seconds after the release: told by order, whatever the load. */
TEST_F(Session, AReleasedSessionHoldsItsPlaceASecondAtMost)
{
    ASSERT_NO_FATAL_FAILURE(start_held(hold_past_release));
    // The tally counts released sessions in two ways: live are those that still take a place under
    // the cap, running are those whose thread has not ended. Here live falls to 0 after about one
    // second while running stays at 1 until the hold ends.
    klot::SessionTally *tally = klot::session_tally_new();
    const auto released = std::chrono::steady_clock::now();
    klot::session_release(session_, tally);
    // Starts the two seconds of the hold only after the release, so the thread cannot end before
    // its place is due to be given back.
    g_released = true;
    session_ = nullptr;
    EXPECT_EQ(klot::session_tally_running(tally), 1);
    EXPECT_TRUE(wait_for([&] { return klot::session_tally_live(tally) == 0; }));
    EXPECT_FALSE(g_hold_over.load()) << "the place was held until the thread ended";
    // Only printed, never checked, because a loaded machine can stretch the time; the order of the
    // two events is what the test relies on.
    const double freed = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
    EXPECT_EQ(klot::session_tally_running(tally), 1);
    printf("place given back %.3f s after the release\n", freed);
    // The tally may be deleted only when no thread counts in it any more, so this wait has to come
    // before session_tally_delete.
    EXPECT_TRUE(wait_for([&] { return klot::session_tally_running(tally) == 0; }, slow_bound(std::chrono::seconds(10))));
    EXPECT_TRUE(g_hold_over.load());
    klot::session_tally_delete(tally);
    std::lock_guard<std::mutex> lock(seen_.mutex);
    ASSERT_EQ(seen_.completions.size(), 1u);
    // The session was abandoned while its script was stuck, so the completion is the cancelled one
    // and not a script error, and there is exactly one.
    EXPECT_EQ(seen_.completions[0].first, KC__STATUS_CANCELED);
}

/* A session let go whose thread waits in the kernel (here a C function of
 * the test's own reading a pipe nobody writes: a road the sandbox would
 * have missed) is woken by the halt: the read returns EINTR and the hook
 * ends the script, long before anything is written. */
TEST_F(Session, AThreadWaitingInTheKernelIsWokenByTheHalt)
{
    // Static so that the lambda, which captures nothing, can use the pipe and tell the test which
    // thread is reading.
    static int pipe_ends[2];
    static std::atomic<int> reader{0};
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_NO_FATAL_FAILURE(start_held([](lua_State *L) -> int {
        reader = current_thread_id();
        char byte;
        ssize_t n = read(pipe_ends[0], &byte, 1);
        lua_pushinteger(L, n < 0 ? -errno : n);
        return 1;
    }));
    // The 'holding' message comes before the read, so it does not prove that the thread is
    // waiting. Releasing the session earlier could halt the script before it reached the kernel,
    // and the test would show nothing.
    ASSERT_TRUE(wait_for([&] { return thread_asleep(reader); }));
    klot::SessionTally *tally = klot::session_tally_new();
    klot::session_release(session_, tally);
    session_ = nullptr;
    // The result is kept and checked only after the cleanup. If the halt did not wake the thread,
    // the byte written below ends the read, so the thread can still finish before the tally is
    // deleted.
    const bool ended = wait_for([&] { return klot::session_tally_running(tally) == 0; });
    /* (the thread must end before the tally goes, woken or not) */
    const char byte = 0;
    EXPECT_EQ(write(pipe_ends[1], &byte, 1), 1);
    EXPECT_TRUE(wait_for([&] { return klot::session_tally_running(tally) == 0; }));
    klot::session_tally_delete(tally);
    EXPECT_TRUE(ended) << "the thread stayed in the kernel until the pipe was written";
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

/* A script holds its share of handles and no more: every kind counts, a
 * listening socket twice, a closed one not; beyond the share a maker fails
 * as the binding's calls do. */
TEST_F(Session, AScriptHoldsItsShareOfHandles)
{
    start();
    EXPECT_EQ(klot::limits().script_handles.load(), 64);
    // The function fill makes handles until one is refused and returns how many are held, then the
    // error text and its name. The limit of 10000 ends the loop even if nothing is ever refused.
    // All kinds run in one session, so close_all must give the places back before the next kind is
    // tried.
    const std::string fill = "local function fill(make, held)\n"
                             "  for i = 1, 10000 do\n"
                             "    local h, err, name = make()\n"
                             "    if not h then return #held, err, name end\n"
                             "    held[#held + 1] = h\n"
                             "  end\n"
                             "end\n"
                             "local function close_all(held) for _, h in ipairs(held) do h:close() end end\n";
    for (const char *kind : {"uv.new_tcp()", "uv.new_udp()", "uv.new_timer()", "uv.new_idle()",
                             "uv.new_check()", "uv.new_prepare()", "uv.new_async(function() end)"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(run(fill + "local held = {}\n"
                             "local n, err, name = fill(function() return " +
                      kind +
                      " end, held)\n"
                      "klot.session.send_message(1, n .. ' ' .. name .. ' ' .. err)\n"
                      "close_all(held)\n"),
                  0);
        EXPECT_EQ(next_message(), "64 EMFILE EMFILE: a session's script holds 64 handles at most");
    }
    // Of 64 timers one is closed, leaving 63, and the server takes the count back to 64. Listening
    // would make the server count twice, 65 in all, so it is refused. With another timer closed
    // there are 62 + 1 = 63, listening makes 64, and fill cannot add one more: it returns the 62
    // timers held.
    ASSERT_EQ(run(fill + "local held = {}\n"
                         "assert(fill(uv.new_timer, held) == 64)\n"
                         "held[64]:close() held[64] = nil\n"
                         "local server = uv.new_tcp() assert(server:bind('127.0.0.1', 0))\n"
                         "local refused, _, name = server:listen(4, function() end)\n"
                         "held[63]:close() held[63] = nil\n"
                         "assert(uv.listen(server, 4, function() end))\n"
                         "local n = fill(uv.new_timer, held)\n"
                         "klot.session.send_message(1, tostring(refused) .. ' ' .. name .. ' ' .. n)\n"
                         "close_all(held) server:close()\n"),
              0);
    EXPECT_EQ(next_message(), "nil EMFILE 62");
}

TEST(SessionRegistry, UnsetKeysAreNull)
{
    lua_State *L = luaL_newstate();
    // A key that was never set and a key set to null read the same, so a caller cannot tell them
    // apart by the result.
    EXPECT_EQ(KLOT__script_get_registry(L, "never_set"), nullptr);
    int x;
    KLOT__script_set_registry(L, "k", &x);
    EXPECT_EQ(KLOT__script_get_registry(L, "k"), &x);
    KLOT__script_set_registry(L, "k", nullptr);
    EXPECT_EQ(KLOT__script_get_registry(L, "k"), nullptr);
    // Follows the rules of a Lua allocator: a null block with a new size allocates, a block with
    // its old size and a larger one grows it, and a new size of 0 frees it and returns null. The
    // old size passed must be the real one.
    void *block = lua_alloc(L, nullptr, 0, 64);
    ASSERT_NE(block, nullptr);
    block = lua_alloc(L, block, 64, 128);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(lua_alloc(L, block, 128, 0), nullptr);
    lua_close(L);
}

/* A frame body grows with what arrives, never to what the header claims. */
TEST(FrameReader, ADeclaredBodyCostsOnlyWhatWasSent)
{
    counting_allocator::reset();
    static std::atomic<size_t> largest{0};
    // Notes the largest single request before passing it on. The value is static because the
    // function pointers of the allocator cannot carry captured state.
    KC__Allocator tracking = {[](size_t size) -> void * {
                                  if (size > largest)
                                      largest = size;
                                  return counting_allocator::alloc(size);
                              },
                              counting_allocator::release};
    klot::FrameReader reader(&tracking);
    uint8_t header[8];
    // The header claims 0x400000 + 8 = 4194312 bytes, but only ten more bytes are sent. Room made
    // from the claim would show up as a request of about 4 MB, while the limit checked below is 64
    // bytes.
    klot::put_be32(header, 0x400000 + 8);
    klot::put_be32(header + 4, 1);
    auto never = [](void *, uint32_t, uint8_t **, uint32_t) { return true; };
    EXPECT_EQ(reader.feed(header, 8, never, nullptr), klot::FrameReader::Result::ok);
    uint8_t ten[10] = {};
    EXPECT_EQ(reader.feed(ten, 10, never, nullptr), klot::FrameReader::Result::ok);
    EXPECT_LE(largest.load(), 64u);
    // The frame is still incomplete here, so this also checks that dropping a partial body frees
    // its memory, without waiting for the reader to be destroyed.
    reader.reset();
    EXPECT_EQ(counting_allocator::live(), 0);
}

} // namespace

namespace {

/* Sessions made and destroyed while messages flow into and out of them. */
TEST(SessionThreads, MadeAndDestroyedWhileMessagesFlow)
{
    klot::set_scripts_in_process(true);
    KLOT__Log *log = nullptr;
    KLOT__Device *device = nullptr;
    ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log), 0);
    ASSERT_EQ(KLOT__device_new(nullptr, log, &device), 0);
    // Declared outside the rounds because the message callback of each session writes to it; every
    // session is deleted within its round, before this goes away.
    std::atomic<long> echoed{0};
    for (int round = 0; round < 20; round++) {
        KLOT__Session *s = nullptr;
        ASSERT_EQ(KLOT__session_new(nullptr, device, nullptr, &s), 0);
        ASSERT_EQ(KLOT__session_set_message_callback(
                      s,
                      [](KLOT__Session *, KLOT__SessionMessage *m, void *user) {
                          (*static_cast<std::atomic<long> *>(user))++;
                          KLOT__session_message_delete(m);
                      },
                      &echoed),
                  0);
        ASSERT_EQ(KLOT__session_start(s), 0);
        const char src[] = "klot.session.message_handlers[1] = function(t, d) "
                           "klot.session.send_message(t, d) end";
        KLOT__Script *script = nullptr;
        ASSERT_EQ(KLOT__script_new(nullptr, "echo", nullptr, src, sizeof src - 1, 0, &script), 0);
        KLOT__session_run_script(s, script, [](KLOT__Session *, int, const char *, void *) {}, nullptr);
        std::thread sender([s] {
            for (int i = 0; i < 200; i++) {
                KLOT__SessionMessage *m = nullptr;
                if (KLOT__session_message_new(nullptr, i, "payload", 7, 0, &m) == 0)
                    KLOT__session_process_message(s, m);
            }
        });
        // The sender uses the session pointer, so it must be finished before the session is
        // deleted. Only the session's own thread may still be at work on the messages then.
        sender.join();
        // Even rounds delete at once, with messages probably still queued, and odd rounds leave 2
        // ms for some to be handled, so that the delete meets the session in different states.
        if (round % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        KLOT__session_delete(s);
    }
    // How many of the messages come back depends on timing, so only some echo over all the rounds
    // is required.
    EXPECT_GT(echoed.load(), 0);
    KLOT__device_delete(device);
    KLOT__log_delete(log);
}

} // namespace

namespace {

/* Each step of a session's making fails once: the session is refused and
 * all it had made is given back (no descriptor kept, no crash); the next
 * session is made, runs a script and goes. */
class SessionSetUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KLOT__log_new(nullptr, 262144, &log_), 0);
        ASSERT_EQ(KLOT__device_new(nullptr, log_, &device_), 0);
        // (the event library makes what its process shares at its first
        // loop; sessions of the tests before may still be ending)
        works();
        descriptors_ = descriptors::settled_count();
        ASSERT_GT(descriptors_, 0);
    }
    void TearDown() override
    {
        // The limit is shared by the whole process. It is put back here as well as in the test,
        // because a failed ASSERT leaves the test early and later tests would run with the small
        // limit.
        klot::limits().script_memory = memory_;
        KLOT__device_delete(device_);
        KLOT__log_delete(log_);
    }
    /* A session made, started and given a script, then deleted. */
    void works()
    {
        KLOT__Session *s = nullptr;
        ASSERT_EQ(KLOT__session_new(nullptr, device_, nullptr, &s), 0);
        ASSERT_EQ(KLOT__session_set_message_callback(s, on_message, &seen_), 0);
        ASSERT_EQ(KLOT__session_start(s), 0);
        const char src[] = "klot.session.send_message(1, 'made')";
        KLOT__Script *script = nullptr;
        ASSERT_EQ(KLOT__script_new(nullptr, "t.lua", nullptr, src, sizeof src - 1, 0, &script), 0);
        ASSERT_EQ(KLOT__session_run_script(s, script, on_done, &seen_), 0);
        EXPECT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            return !seen_.messages.empty() && seen_.messages.back().second == "made";
        }));
        KLOT__session_delete(s);
        std::lock_guard<std::mutex> lock(seen_.mutex);
        // Without this the next call would find the old 'made' and pass before its own script had
        // run.
        seen_.messages.clear();
    }

    KLOT__Log *log_ = nullptr;
    KLOT__Device *device_ = nullptr;
    Seen seen_;
    int descriptors_ = 0;
    // Read when the fixture is built, so before a test can lower the limit.
    const size_t memory_ = klot::limits().script_memory.load();
};

TEST_F(SessionSetUp, NoDescriptorForTheLoop)
{
    int refused = 0;
    for (int left = 0; left <= 8; left++) {
        SCOPED_TRACE(std::to_string(left) + " descriptors left");
        KLOT__Session *s = nullptr;
        int r;
        {
            descriptors::UsedUp used(left);
            r = KLOT__session_new(nullptr, device_, nullptr, &s);
        }
        if (r != 0) {
            refused++;
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_EQ(KLOT__session_set_message_callback(s, on_message, &seen_), 0);
            ASSERT_EQ(KLOT__session_start(s), 0);
            KLOT__session_delete(s);
        }
        EXPECT_EQ(descriptors::open_count(), descriptors_);
    }
    // (the loop needs a few: the first cases are refused)
    EXPECT_GE(refused, 2);
    works();
}

TEST_F(SessionSetUp, NoMemoryForTheInterpreter)
{
    int refused = 0;
    for (size_t cap = 0;; cap += 2048) {
        SCOPED_TRACE(std::to_string(cap) + " bytes");
        // Ends the search if even the normal limit is reached without a session being made;
        // otherwise the loop would have no end.
        ASSERT_LT(cap, memory_);
        klot::limits().script_memory = cap;
        KLOT__Session *s = nullptr;
        int r = KLOT__session_new(nullptr, device_, nullptr, &s);
        if (r == 0) {
            KLOT__session_delete(s);
            break;
        }
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(descriptors::open_count(), descriptors_);
        refused++;
    }
    // More than 10 refusals means that the caps 0, 2048 and so on up to 20480 all failed, so the
    // making was broken off at many different points and not just at its first allocation.
    EXPECT_GT(refused, 10);
    klot::limits().script_memory = memory_;
    works();
}

TEST_F(SessionSetUp, NoMemoryForTheSession)
{
    for (long budget = 0; budget < 8; budget++) {
        counting_allocator::reset();
        counting_allocator::budget = budget;
        KLOT__Session *s = nullptr;
        int r = KLOT__session_new(&counting_allocator::object, device_, nullptr, &s);
        // The budget applies to the making alone and is taken off before the session is deleted or
        // checked.
        counting_allocator::budget = -1;
        if (r == 0)
            KLOT__session_delete(s);
        else
            EXPECT_EQ(r, KC__STATUS_OUT_OF_MEMORY);
        // Holds for both outcomes: a refused session has given back what it got so far, and one
        // that was made has given back everything on its delete. The reset at the top of the loop
        // keeps the rounds apart.
        EXPECT_EQ(counting_allocator::live(), 0) << budget;
    }
    works();
}

TEST_F(SessionSetUp, NoThread)
{
    KLOT__Session *s = nullptr;
    ASSERT_EQ(KLOT__session_new(nullptr, device_, nullptr, &s), 0);
    ASSERT_EQ(KLOT__session_set_message_callback(s, on_message, &seen_), 0);
    {
        klot_test::ThreadsRefused refused(1);
        EXPECT_NE(KLOT__session_start(s), 0);
        // Shows that the start really asked for a thread and was refused, and did not fail for
        // some other reason before that.
        EXPECT_EQ(refused.remaining(), 0);
    }
    // A failed start leaves the session with the caller, who still has to delete it.
    KLOT__session_delete(s);
    EXPECT_EQ(descriptors::open_count(), descriptors_);
    works();
}

} // namespace
