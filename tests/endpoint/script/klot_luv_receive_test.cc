// Receives of the event-loop binding on a session loop with real sockets on
// loopback: shared address and flags tables, the allocation-free callbacks,
// the buffer cache, an {mmsgs} handle, a TCP stream copied into a buffer
// with set_string, and no allocation per datagram once warm. The callbacks'
// rarer arguments (truncation, errors, batches) are driven through the
// handle's own callback slots on the session thread. A test pins the
// binding's internals that the library relies on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <lua.hpp>
#include <luv/lhandle.h>
#include <luv/luv.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "klot_script.h"
#include "klot_session_harness.h"
#include "klot_session_internal.h"
#include "wait_for.h"

// ---- a per-thread allocation counter (not under the sanitizers, which
// bring their own allocator) ----
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KLOT_TEST_COUNTS_ALLOCATIONS 0
#else
// With 1 the definitions below take the place of the C library's allocation functions for the
// whole test program. With 0 the counter stays at 0, and the test that depends on it skips itself.
#define KLOT_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace {
// One count for each thread: alloc_count runs on the session thread and so sees that thread's
// allocations alone, whatever the test and its helper threads do meanwhile. The constant initial
// value matters, since malloc may run before any constructor has.
thread_local long t_allocations = 0;
} // namespace

#if KLOT_TEST_COUNTS_ALLOCATIONS
extern "C" {
// The entry points of glibc's own allocator. The replacements have to go through these because a
// call to malloc from inside malloc would come back to itself. free needs no replacement, as the
// blocks still come from glibc's heap.
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
// Counts the request before passing it on, so a failed one counts as well.
void *malloc(size_t size)
{
    t_allocations++;
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size)
{
    t_allocations++;
    return __libc_calloc(n, size);
}
// Counts each call, also one that shrinks a block or leaves it in place. A receive path that
// resizes something for every datagram would therefore not pass as free of allocations.
void *realloc(void *block, size_t size)
{
    t_allocations++;
    return __libc_realloc(block, size);
}
}
#endif

namespace {

// Each test gets a session of its own whose loop and interpreter run on the session thread. The
// test thread reaches them in two ways: it hands over Lua code with ok, or C++ code with
// on_session. Answers from scripts come back as messages, in the order they were sent.
class Receive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.make_session());
        ASSERT_TRUE(h.start());
        // lua_register changes the interpreter, so it is done on the thread that owns it. The
        // inner lambda captures nothing, which lets it serve as a plain C function for Lua.
        on_session([](lua_State *L) {
            lua_register(L, "alloc_count", [](lua_State *S) {
                lua_pushinteger(S, t_allocations);
                return 1;
            });
        });
        // report sends its arguments as one message, joined by spaces. It counts them with
        // select('#'), so a nil in the middle or at the end is sent as "nil" and not lost, and the
        // extra parentheses cut select's results down to one.
        ok(R"(
          function report(...)
            local parts = {}
            for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
            klot.session.send_message(1, table.concat(parts, ' '))
          end
        )");
    }
    // The assertion returns from this helper, not from the test that called it: a script that
    // fails is reported with its message, and the test goes on to its next line.
    void ok(const std::string &code)
    {
        std::string text;
        ASSERT_EQ(h.run(code, &text), 0) << text;
    }
    /* Runs fn with the interpreter on the session thread and waits. */
    void on_session(std::function<void(lua_State *)> fn)
    {
        // Lives on the caller's stack, and the session thread works on it through a pointer, so
        // the caller stays here until done is set.
        struct Work {
            std::function<void(lua_State *)> fn;
            // Atomic so that the test thread, once it reads true, also sees whatever fn wrote to
            // variables of the test.
            std::atomic<bool> done{false};
        } work{std::move(fn)};
        // The post takes a bare function and a user pointer, hence a lambda without captures that
        // gets everything through work.
        ASSERT_EQ(KLOT__session_post(
                      h.session(),
                      [](KLOT__Session *s, void *user) {
                          auto *w = static_cast<Work *>(user);
                          lua_State *L = klot::session_lua(s);
                          // fn may leave values on the stack; going back to this height keeps them
                          // from piling up on the interpreter the session goes on using.
                          int top = lua_gettop(L);
                          w->fn(L);
                          lua_settop(L, top);
                          // Must stay the last access to w: as soon as the waiting thread sees it,
                          // on_session may return and the object is gone.
                          w->done = true;
                      },
                      &work),
                  0);
        ASSERT_TRUE(wait_for([&] { return work.done.load(); }));
    }
    /* A global handle's uv handle (on the session thread). */
    static uv_handle_t *handle_of(lua_State *L, const char *global)
    {
        // The binding's userdata holds a pointer to the handle, not the handle itself, hence the
        // double indirection. The pointer stays usable after the pop because the global still
        // refers to the userdata. A global that is no userdata gives null.
        lua_getglobal(L, global);
        auto **udata = static_cast<uv_handle_t **>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return udata ? *udata : nullptr;
    }
    // The tests bind to port 0 and so have to ask which port the system chose. The reply is taken
    // as the next message, so no earlier report may still be waiting unread when this is called.
    int port_of(const char *global)
    {
        ok(std::string("report(") + global + ":getsockname().port)");
        return std::stoi(h.next_message());
    }
    klot_test::SessionHarness h;
};

// A sender with a known source port: binding to port 0 on loopback makes the kernel pick one, and
// getsockname reads it back, converted to host order. The caller closes the descriptor.
int udp_socket(uint16_t *port = nullptr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (port)
        *port = ntohs(a.sin_port);
    return fd;
}

// port is in host order. The length is taken from the string, so zero bytes inside data are sent
// too.
void send_to(int fd, int port, const std::string &data)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

} // namespace

// The script stores what each callback got and compares tables by identity, not content: two
// datagrams from one socket must come with the very same address table, one from another socket
// with a different one, and the flags table is shared by all three. next(flags) being nil shows
// that the shared table is empty.
TEST_F(Receive, DatagramsShareAddressAndFlagsTables)
{
    ok(R"(
      udp = uv.new_udp()
      udp:bind('127.0.0.1', 0)
      got = {}
      uv.udp_recv_start_noalloc(udp, function(err, ptr, n, addr, flags)
        local b = buffer.new(n)
        if n > 0 then b:set_string(0, ptr, n) end
        got[#got + 1] = {err = err, data = b:to_string(), addr = addr, flags = flags, ptr = ptr}
        if #got == 3 then
          report(got[1].data, got[2].data, got[3].data, rawequal(got[1].addr, got[2].addr),
                 rawequal(got[1].addr, got[3].addr), got[1].addr.ip, got[1].addr.family,
                 rawequal(got[1].flags, got[3].flags), next(got[1].flags), got[1].err)
        end
      end)
    )");
    // Asked before anything is sent, so the port is the first message and cannot be mixed up with
    // the callback's report.
    int port = port_of("udp");
    uint16_t p1 = 0, p2 = 0;
    int a = udp_socket(&p1), b = udp_socket(&p2);
    send_to(a, port, "one");
    // The explicit length of 3 keeps the zero byte; from a plain literal the string would end
    // after the t. The expected text below adds its zero byte as a character for the same reason.
    send_to(a, port, std::string("t\0o", 3));
    send_to(b, port, "three");
    EXPECT_EQ(h.next_message(), std::string("one t") + '\0' + "o three true false 127.0.0.1 inet true nil nil");
    ok("report(got[1].addr.port, got[3].addr.port)");
    EXPECT_EQ(h.next_message(), std::to_string(p1) + " " + std::to_string(p2));
    // getsockname hands out the same shared tables.
    ok("report(rawequal(udp:getsockname(), udp:getsockname()), "
       "rawequal(uv.udp_getsockname(udp), udp:getsockname()))");
    EXPECT_EQ(h.next_message(), "true true");
    // The pointer of a callback that has returned is refused, as is a
    // range beyond the bytes it handed over.
    ok("local b = buffer.new(8) report(pcall(b.set_string, b, 0, got[1].ptr, 1))");
    // The buffer itself is argument 1 and the offset argument 2, so the stale pointer is argument
    // 3.
    EXPECT_NE(h.next_message().find("false bad argument #3"), std::string::npos);
    // Starting again puts a new callback in place of the first. Of the 3 bytes received, offset 1
    // with count 3 would end at 4 and is refused, offset 1 with count 2 ends exactly at 3 and
    // passes, and offset -1 is refused. Lua keeps one value of a call that is not last in a list,
    // so just the last pcall adds its message to the report.
    ok(R"(
      uv.udp_recv_start_noalloc(udp, function(err, ptr, n)
        local b = buffer.new(8)
        report(n, pcall(b.set_string, b, 0, ptr, 1, 3), pcall(b.set_string, b, 0, ptr, 1, 2),
               pcall(b.set_string, b, 0, ptr, -1, 1))
      end)
    )");
    send_to(a, port, "abc");
    EXPECT_EQ(h.next_message(), "3 false true false buffer index out of bounds");
    close(a);
    close(b);
}

// Drives two handles with the same made-up events, one with the allocation-free callback and one
// with the ordinary recv_start, then compares what the scripts stored. No network traffic is
// involved, so flags and errors that are hard to provoke come in a fixed order.
TEST_F(Receive, RareCallbackArgumentsAndTheCache)
{
    ok(R"(
      udp = uv.new_udp()
      udp:bind('127.0.0.1', 0)
      plain = uv.new_udp()
      plain:bind('127.0.0.1', 0)
      got, pgot = {}, {}
      uv.udp_recv_start_noalloc(udp, function(err, ptr, n, addr, flags)
        got[#got + 1] = {err = err, ptr = ptr, n = n, addr = addr, flags = flags}
      end)
      plain:recv_start(function(err, data, addr, flags)
        pgot[#pgot + 1] = {err = err, data = data, addr = addr, flags = flags}
      end)
    )");
    // The callback slots call into Lua and use the handle's cache, so they are invoked on the
    // session thread, as the loop itself would.
    on_session([](lua_State *L) {
        uv_udp_t *u = reinterpret_cast<uv_udp_t *>(handle_of(L, "udp"));
        uv_udp_t *p = reinterpret_cast<uv_udp_t *>(handle_of(L, "plain"));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(5000);
        inet_pton(AF_INET, "10.1.2.3", &from.sin_addr);
        // Plays libuv's part for one receive: ask the handle for a buffer, fill it, then hand it
        // to the receive callback. The two calls belong together, as the second is what gives the
        // buffer back.
        auto datagram = [](uv_udp_t *handle, ssize_t n, const sockaddr *addr, unsigned flags) {
            uv_buf_t buf;
            handle->alloc_cb(reinterpret_cast<uv_handle_t *>(handle), 65536, &buf);
            memset(buf.base, 'x', buf.len);
            handle->recv_cb(handle, n, &buf, addr, flags);
        };
        const sockaddr *a = reinterpret_cast<const sockaddr *>(&from);
        // Five events for each handle, of which the last, no bytes and no address, is how libuv
        // says there was nothing to read and must not reach the script. That leaves 4 calls for
        // plain and, with the batch of 3 below, 7 for udp.
        for (uv_udp_t *handle : {u, p}) {
            datagram(handle, 10, a, UV_UDP_PARTIAL);
            datagram(handle, 12, a, UV_UDP_PARTIAL);
            datagram(handle, UV_ECONNREFUSED, nullptr, 0);
            datagram(handle, 0, a, 0);      // an empty datagram
            datagram(handle, 0, nullptr, 0); // nothing: no call
        }
        // A batch: chunks point into one buffer that comes back at its end.
        uv_buf_t batch;
        // One allocation serves the whole batch. The chunks start at 0, 100 and 200 inside it, and
        // their flag tells the callback that the memory is still in use; giving it back at the
        // first chunk would leave the other two pointing into a released block.
        u->alloc_cb(reinterpret_cast<uv_handle_t *>(u), 65536, &batch);
        for (int i = 0; i < 3; i++) {
            uv_buf_t chunk = uv_buf_init(batch.base + i * 100, 100);
            u->recv_cb(u, 5, &chunk, a, UV_UDP_MMSG_CHUNK);
        }
        // Ends the batch: no data and no address, just the start of the buffer to be given back.
        // The script is not called for it, and the block's full 65536 bytes are in the cache
        // afterwards.
        u->recv_cb(u, 0, &batch, nullptr, UV_UDP_MMSG_FREE);
        EXPECT_EQ(klot::luv_cached_length(reinterpret_cast<uv_handle_t *>(u)), 65536u);
        // A larger read than the cache holds gets a new block; the older
        // one stays cached and the new one is freed.
        uv_buf_t big;
        // 200000 bytes do not fit the cached 65536, so the cached block is passed over and stays
        // where it is.
        klot::luv_receive_alloc(reinterpret_cast<uv_handle_t *>(u), 200000, &big);
        EXPECT_EQ(big.len, 200000u);
        EXPECT_EQ(klot::luv_cached_length(reinterpret_cast<uv_handle_t *>(u)), 65536u);
        klot::luv_receive_release(reinterpret_cast<uv_handle_t *>(u), &big);
        EXPECT_EQ(klot::luv_cached_length(reinterpret_cast<uv_handle_t *>(u)), 65536u);
        uv_buf_t again;
        // A request for 1000 bytes takes the cached block out, so the cached length is 0 while it
        // is lent. The release below puts it back, which leaves the handle as it was before.
        klot::luv_receive_alloc(reinterpret_cast<uv_handle_t *>(u), 1000, &again);
        EXPECT_EQ(again.len, 65536u) << "the cached block is handed over whole";
        EXPECT_EQ(klot::luv_cached_length(reinterpret_cast<uv_handle_t *>(u)), 0u);
        klot::luv_receive_release(reinterpret_cast<uv_handle_t *>(u), &again);
    });
    // Seven reports, read below in the same order. Pointers print differently from run to run, so
    // the two lines that contain one are compared in parts, the others as a whole.
    ok(R"(
      local g, p = got, pgot
      report(#g, #p)
      report(g[1].n, g[1].flags.partial, rawequal(g[1].flags, g[2].flags), rawequal(g[1].addr, g[2].addr),
             g[1].addr.ip, g[1].addr.port)
      report(g[3].err, g[3].ptr, g[3].n, g[3].addr, next(g[3].flags))
      report(g[4].err, g[4].ptr, g[4].n, g[4].addr.ip)
      report(g[5].n, g[5].flags.mmsg_chunk, rawequal(g[5].flags, g[7].flags), rawequal(g[5].flags, g[1].flags))
      report(#p[1].data, p[1].flags.partial, rawequal(p[1].flags, p[2].flags), rawequal(p[1].flags, g[1].flags),
             rawequal(p[1].addr, g[1].addr))
      report(p[3].err, p[3].data, p[3].addr, '[' .. p[4].data .. ']')
    )");
    EXPECT_EQ(h.next_message(), "7 4");
    EXPECT_EQ(h.next_message(), "10 true true true 10.1.2.3 5000");
    std::string err = h.next_message();
    // 13 is the length of the error name with the space after it; the printed pointer comes next
    // and is skipped.
    EXPECT_EQ(err.substr(0, 13), "ECONNREFUSED ");
    EXPECT_NE(err.find(" 0 nil nil"), std::string::npos) << err; // a null pointer, 0, no address
    EXPECT_EQ(h.next_message().substr(0, 4), "nil ");
    EXPECT_EQ(h.next_message(), "5 true true false");
    EXPECT_EQ(h.next_message(), "10 true true false true");
    // The second half tells an empty datagram from an error in the ordinary callback: its data is
    // an empty string, where the error had nil.
    EXPECT_EQ(h.next_message(), "ECONNREFUSED nil nil []");
}

// Address tables are reused for a sender seen before, yet a script that hears from ever more
// senders must not make them pile up. The test shows reuse first, then that enough other senders
// push an entry out.
TEST_F(Receive, TheAddressCacheIsBounded)
{
    ok("udp = uv.new_udp() udp:bind('127.0.0.1', 0) "
       "uv.udp_recv_start_noalloc(udp, function(_, _, _, addr) last = addr end)");
    on_session([](lua_State *L) {
        uv_udp_t *u = reinterpret_cast<uv_udp_t *>(handle_of(L, "udp"));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "10.0.0.1", &from.sin_addr);
        // Delivers one byte as if from the given port. Its value is never set, which does no harm
        // because the script looks at the address alone.
        auto from_port = [&](int port) {
            from.sin_port = htons(uint16_t(port));
            uv_buf_t buf;
            u->alloc_cb(reinterpret_cast<uv_handle_t *>(u), 65536, &buf);
            u->recv_cb(u, 1, &buf, reinterpret_cast<const sockaddr *>(&from), 0);
        };
        from_port(1);
        // The global keeps the first table alive, so a later table cannot be built at its address
        // and be taken for the same one by rawequal.
        luaL_dostring(L, "first = last");
        from_port(1);
        luaL_dostring(L, "same = rawequal(first, last)");
        // Ports 2 to 1099 make 1098 further addresses. The bound has to be low enough for these to
        // drop port 1; raising it in the library beyond that means raising this number.
        for (int port = 2; port < 1100; port++)
            from_port(port);
        from_port(1);
        // A new table with the right port: the entry was dropped and built again, not handed over
        // with another sender's content.
        luaL_dostring(L, "renewed = not rawequal(first, last) and last.port == 1");
    });
    ok("report(same, renewed)");
    EXPECT_EQ(h.next_message(), "true true");
}

// Every payload ends in a byte of value 1, and the script adds up the last byte of each datagram.
// The sum equals the count just as long as pointer and length of every chunk are right; a wrong
// offset inside the batch would make the two numbers differ.
TEST_F(Receive, AnMmsgsHandleGetsEveryDatagram)
{
    ok(R"(
      udp = uv.new_udp({mmsgs = 4})
      udp:bind('127.0.0.1', 0)
      count, bytes = 0, 0
      uv.udp_recv_start_noalloc(udp, function(err, ptr, n)
        if n > 0 then
          local b = buffer.new(n)
          b:set_string(0, ptr, n)
          count, bytes = count + 1, bytes + b:get_uint8(n - 1)
          if count % 20 == 0 then report(count, bytes) end
        end
      end)
    )");
    int port = port_of("udp");
    int fd = udp_socket();
    // Bursts of 20 that fit the script's bounded receive buffer, each sent
    // once the script has counted the one before: a datagram missing is
    // the handle's, not the kernel's drop on a crowded machine.
    for (int burst = 1; burst <= 10; burst++) {
        // Sizes run from 100 to 299 bytes and no two datagrams have the same, so a length carried
        // over from a neighbour in the batch would not go unnoticed. The first burst ends with "20
        // 20".
        for (int i = (burst - 1) * 20; i < burst * 20; i++)
            send_to(fd, port, std::string(100 + i, char(1)));
        std::string want = std::to_string(burst * 20) + " " + std::to_string(burst * 20);
        std::string got = h.next_message();
        ASSERT_EQ(got, want) << "after burst " << burst;
    }
    close(fd);
}

// The first 1000 datagrams fill caches and let tables reach their size; the 10000 after them must
// leave the session thread's allocation count unchanged. The destination buffer is made before
// receiving starts, and the difference is taken before report builds its message.
TEST_F(Receive, WarmReceivesAllocateNothing)
{
#if !KLOT_TEST_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer's allocator is not counted";
#endif
    ok(R"(
      udp = uv.new_udp()
      udp:bind('127.0.0.1', 0)
      udp:recv_buffer_size(1 << 20)
      local count, first = 0, 0
      local dst = buffer.new(256)
      uv.udp_recv_start_noalloc(udp, function(err, ptr, n, addr, flags)
        count = count + 1
        dst:set_string(0, ptr, n)
        if count == 1000 then
          first = alloc_count()
        elseif count == 11000 then
          report(alloc_count() - first)
        end
      end)
    )");
    int port = port_of("udp");
    int fd = udp_socket();
    std::string payload(200, 'p');
    // Tells the sending loop to stop. The answer itself needs no lock, because it is read after
    // the join.
    std::atomic<bool> answered{false};
    std::string answer;
    // Waits on a thread of its own because this one has to keep sending until the script has seen
    // enough.
    std::thread reader([&] {
        answer = h.next_message();
        answered = true;
    });
    // Datagrams may be dropped, so the loop does not stop at 11000 but at the answer, with 200000
    // as the limit. The pause of a millisecond after every 50 gives the receiver time to empty its
    // socket.
    for (int i = 0; i < 200000 && !answered; i++) {
        send_to(fd, port, payload);
        if (i % 50 == 49)
            usleep(1000);
    }
    reader.join();
    EXPECT_EQ(answer, "0");
    close(fd);
    // The counter counts: a script that builds tables allocates.
    ok("local a = alloc_count() local t = {} for i = 1, 100 do t[i] = {} end report(alloc_count() > a)");
    EXPECT_EQ(h.next_message(), "true");
}

// The script appends each piece at the end of a growing buffer, and the whole is fetched back and
// compared. It has to set the new length first, as set_string refuses a range beyond it. A
// callback without a pointer marks the end of the stream.
TEST_F(Receive, ATcpStreamCopiedIntoABufferEqualsWhatWasSent)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    std::string sent(300000, '\0');
    // The fixed seed gives the same bytes in every run, zero bytes among them, so a copy that
    // stopped at a zero would be found.
    std::mt19937 rng(58);
    for (char &c : sent)
        c = char(rng());
    /* (the peer can only be on loopback here, which scripts reach only
     * in the engine's own tests) */
    klot::set_scripts_reach_box(true);
    // Accepts the script's connection and sends in pieces of at most 7000 bytes, going on after a
    // partial write from where it ended. Closing the socket is what gives the script its end of
    // stream, so it must come after the last byte.
    std::thread peer([&] {
        int c = accept(listener, nullptr, nullptr);
        size_t at = 0;
        while (at < sent.size()) {
            ssize_t n = write(c, sent.data() + at, std::min<size_t>(7000, sent.size() - at));
            if (n <= 0)
                break;
            at += size_t(n);
        }
        close(c);
    });
    ok("port = " + std::to_string(ntohs(a.sin_port)) + R"(
      tcp = uv.new_tcp()
      got = buffer.new()
      tcp:connect('127.0.0.1', port, function(err)
        assert(not err, err)
        tcp:read_start_noalloc(function(err, ptr, n)
          if err then report('error', err) return end
          if not ptr then
            report('end', #got, rawequal(tcp:getpeername(), tcp:getpeername()))
            tcp:close()
            return
          end
          local at = #got
          got:length(at + n)
          got:set_string(at, ptr, n)
        end)
      end)
    )");
    // Arrives after the script has seen the end of the stream, so the buffer is complete and the
    // switch can be turned back.
    EXPECT_EQ(h.next_message(), "end 300000 true");
    klot::set_scripts_reach_box(false);
    peer.join();
    close(listener);
    // The bytes, back in chunks through get_string.
    std::string back;
    // Five messages of 60000 bytes, sent as raw strings and not through report. Each is waited for
    // before the next is requested, which keeps them in order.
    for (size_t at = 0; at < sent.size(); at += 60000) {
        ok("report_raw = function(s) klot.session.send_message(2, s) end report_raw(got:get_string(" +
           std::to_string(at) + ", 60000))");
        back += h.next_message();
    }
    EXPECT_TRUE(back == sent);
}

// The binding's internals this library relies on; an update of the binding
// that changes them fails here.
TEST(LuvInternals, HandleRecordsAndRegistry)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    // The last argument also stores the module in a global, which the Lua snippets below use; the
    // copy left on the stack is popped.
    luaL_requiref(L, "luv", luaopen_luv, 1);
    lua_pop(L, 1);
    ASSERT_EQ(luaL_dostring(L, "u = luv.new_udp({mmsgs = 4}) t = luv.new_tcp() "
                               "f = function() end t:read_stop() "
                               "luv.udp_recv_start(u, f)"),
              LUA_OK)
        << lua_tostring(L, -1);
    lua_getglobal(L, "u");
    // The userdata is a pointer to the handle, the layout the tests' handle_of depends on too.
    uv_udp_t *u = *static_cast<uv_udp_t **>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, UV_UDP);
    auto *data = static_cast<luv_handle_t *>(u->data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->ctx, luv_context(L));
    EXPECT_EQ(data->ctx->L, L);
    ASSERT_NE(data->extra, nullptr) << "the message count of an mmsgs handle";
    // extra holds the 4 passed as mmsgs, as an int.
    EXPECT_EQ(*static_cast<int *>(data->extra), 4);
    EXPECT_NE(data->extra_gc, nullptr);
    // The receive callback lives in callbacks[1].
    lua_rawgeti(L, LUA_REGISTRYINDEX, data->callbacks[1]);
    lua_getglobal(L, "f");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pop(L, 2);
    // The stream set and the handle metatables with their method tables.
    lua_getfield(L, LUA_REGISTRYINDEX, "uv_stream");
    ASSERT_TRUE(lua_istable(L, -1));
    lua_getglobal(L, "t");
    lua_getmetatable(L, -1);
    // The registry's uv_stream table is keyed by metatables. This takes the metatable of t off the
    // stack as the key and looks it up in the set two places below, which leaves set, handle and
    // result for the pop of 3.
    lua_rawget(L, -3);
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_pop(L, 3);
    for (const char *type : {"uv_tcp", "uv_pipe", "uv_tty", "uv_udp"}) {
        ASSERT_EQ(luaL_getmetatable(L, type), LUA_TTABLE) << type;
        ASSERT_EQ(lua_getfield(L, -1, "__index"), LUA_TTABLE) << type;
        // The datagram handle names its method recv_start, the stream kinds read_start. Metatable,
        // method table and method make up the three values popped at the end of each round.
        lua_getfield(L, -1, strcmp(type, "uv_udp") == 0 ? "recv_start" : "read_start");
        EXPECT_TRUE(lua_isfunction(L, -1)) << type;
        lua_pop(L, 3);
    }
    // The extension replaces and adds what it should.
    klot::luv_extend(L);
    ASSERT_EQ(luaL_dostring(L, "return luv.read_start_noalloc ~= nil and luv.udp_recv_start_noalloc ~= nil "
                               "and t.read_start_noalloc ~= nil and "
                               "select(2, pcall(luv.read_start_noalloc, u, f)):find('Expected uv_stream') ~= nil "
                               "and select(2, pcall(luv.udp_recv_start_noalloc, t, f)) ~= nil"),
              LUA_OK);
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_pop(L, 1);
    // Closing a handle is finished by the loop, so the loop runs once more before the interpreter
    // goes.
    ASSERT_EQ(luaL_dostring(L, "u:close() t:close() luv.run()"), LUA_OK) << lua_tostring(L, -1);
    lua_close(L);
}
