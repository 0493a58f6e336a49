/*
 * Host names for scripts: uv.getaddrinfo and uv.getnameinfo with a
 * callback, through a name server of the test's own on loopback (the
 * test's namespaces make /etc/resolv.conf its own too): names and
 * addresses resolved, answers never inside the call, the forms without a
 * callback refused, a lookup whose servers never answer answered within
 * its deadline, a session closed with lookups out ending at once with
 * every descriptor given back, and the resolver's sockets with the small
 * buffers of every socket a script makes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "descriptors_used_up.h"
#include "klot_session_harness.h"
#include "name_server.h"

namespace {

using namespace std::chrono_literals;

class Resolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h_.make_session());
        ASSERT_TRUE(h_.start());
    }
    klot_test::SessionHarness h_;
};

TEST_F(Resolver, NamesAndAddressesThroughTheTestsNameServer)
{
    NameServer server(false);
    ASSERT_TRUE(server.bound()) << strerror(errno);
    server.add("speaker.example", 1, ipv4("198.51.100.23"));
    server.add("speaker.example", 28, ipv6("2001:db8::23"));
    server.add("23.100.51.198.in-addr.arpa", 12, NameServer::name_bytes("speaker.example"));
    ResolvConf conf({"127.0.0.1"});
    ASSERT_TRUE(conf.mounted()) << conf.error();
    const char *script = R"(
local out, returned = {}, false
local function step(text) out[#out + 1] = text end
local function addrs(res)
  local a = {} for _, r in ipairs(res) do a[#a + 1] = r.addr end table.sort(a) return table.concat(a, ',')
end
uv.getaddrinfo('speaker.example', '80', {family = 'inet', socktype = 'stream'}, function(err, res)
  assert(returned, 'answered inside the call')
  step(tostring(err) .. ' ' .. res[1].addr .. ' ' .. res[1].port .. ' ' .. res[1].family .. ' ' ..
       res[1].socktype .. ' ' .. res[1].protocol .. ' ' .. #res)
  uv.getaddrinfo('speaker.example', nil, nil, function(err, res)
    step(tostring(err) .. ' ' .. addrs(res))
    uv.getaddrinfo('nosuch.example', nil, nil, function(err, res)
      step(tostring(err) .. ' ' .. tostring(res))
      uv.getnameinfo({ip = '198.51.100.23', port = 80}, function(err, host, service)
        step(tostring(err) .. ' ' .. host .. ' ' .. service)
        local literal = false
        uv.getaddrinfo('192.0.2.9', '9', {socktype = 'dgram'}, function(err, res)
          assert(literal, 'a literal answered inside the call')
          step(res[1].addr .. ' ' .. res[1].port .. ' ' .. res[1].socktype .. ' ' .. res[1].protocol .. ' ' .. #res)
          klot.session.send_message(1, table.concat(out, '|'))
        end)
        literal = true
      end)
    end)
  end)
end)
returned = true
)";
    ASSERT_EQ(h_.run(script), 0);
    // (an address without a socket type comes once for each type, as
    // the system's resolver gives it)
    EXPECT_EQ(h_.next_message(), "nil 198.51.100.23 80 inet stream tcp 1|"
                                 "nil 198.51.100.23,198.51.100.23,198.51.100.23,"
                                 "2001:db8::23,2001:db8::23,2001:db8::23|"
                                 "EAI_NONAME nil|"
                                 "nil speaker.example http|"
                                 "192.0.2.9 9 dgram udp 1");
    EXPECT_GT(server.queries(), 0);
}

/* The datagram sockets this process has open. */
std::set<int> datagram_sockets()
{
    std::set<int> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        int type = 0;
        socklen_t len = sizeof type;
        if (e->d_name[0] != '.' && fd != dirfd(d) &&
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM)
            out.insert(fd);
    }
    closedir(d);
    return out;
}

/* The sockets the resolver asks its servers on book what every socket of
 * a script books: 32 KiB each way, which the kernel reports doubled. */
TEST_F(Resolver, TheResolversSocketsHaveTheScriptsBuffers)
{
    NameServer server(true);
    ASSERT_TRUE(server.bound());
    ResolvConf conf({"127.0.0.1"});
    ASSERT_TRUE(conf.mounted()) << conf.error();
    const std::set<int> before = datagram_sockets();
    ASSERT_EQ(h_.run("uv.getaddrinfo('speaker.example', '80', nil, function() end)\n"
                     "klot.session.send_message(1, 'asked')"),
              0);
    ASSERT_EQ(h_.next_message(), "asked");
    ASSERT_TRUE(wait_for([&] { return server.queries() >= 1; }));
    int seen = 0;
    for (int fd : datagram_sockets()) {
        if (before.count(fd))
            continue;
        seen++;
        for (int option : {SO_RCVBUF, SO_SNDBUF}) {
            int size = 0;
            socklen_t len = sizeof size;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &size, &len), 0) << strerror(errno);
            EXPECT_EQ(size, 65536) << (option == SO_RCVBUF ? "receive" : "send") << " buffer of socket " << fd;
        }
    }
    EXPECT_GT(seen, 0) << "no socket of the resolver's found";
}

TEST_F(Resolver, OnlyTheFormsWithACallback)
{
    const char *script = R"(
local a, ea = pcall(uv.getaddrinfo, 'speaker.example')
local b, eb = pcall(uv.getaddrinfo, 'speaker.example', '80', {socktype = 'stream'})
local c, ec = pcall(uv.getnameinfo, {ip = '198.51.100.23'})
assert(not a and not b and not c)
klot.session.send_message(1, table.concat({ea, eb, ec}, '|'))
)";
    ASSERT_EQ(h_.run(script), 0);
    const std::string refused = "only the form with a callback is available to scripts";
    const std::string m = h_.next_message();
    size_t count = 0;
    for (size_t at = m.find(refused); at != std::string::npos; at = m.find(refused, at + 1))
        count++;
    EXPECT_EQ(count, 3u) << m;
}

/* Three silent servers: the resolver's own tries would take 18 s; the
 * lookup is answered at its deadline (the script's loop time). */
TEST_F(Resolver, ALookupNobodyAnswersEndsAtItsDeadline)
{
    NameServer server(true);
    ASSERT_TRUE(server.bound());
    ResolvConf conf({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(conf.mounted()) << conf.error();
    const char *script = R"(
local asked = uv.now()
uv.getaddrinfo('speaker.example', '80', nil, function(err, res)
  klot.session.send_message(1, tostring(err) .. ' ' .. tostring(res) .. ' ' .. (uv.now() - asked))
end)
)";
    ASSERT_EQ(h_.run(script), 0);
    const std::string m = h_.next_message();
    ASSERT_EQ(m.rfind("EAI_AGAIN nil ", 0), 0u) << m;
    const long elapsed = std::stol(m.substr(14));
    printf("a lookup nobody answers: answered after %ld ms of the loop's time\n", elapsed);
    EXPECT_GE(elapsed, 10000);
    EXPECT_LT(elapsed, 17000);
    EXPECT_GT(server.queries(), 1);
}

/* A session closed with lookups out ends at once: no thread of the
 * session waits for them, every descriptor comes back. */
TEST(ResolverClose, LookupsOutAreAbandonedAtTheClose)
{
    NameServer server(true);
    ASSERT_TRUE(server.bound());
    ResolvConf conf({"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(conf.mounted()) << conf.error();
    int descriptors = -1;
    for (int round = 0; round < 2; round++) {
        klot_test::SessionHarness h;
        ASSERT_TRUE(h.make_session());
        ASSERT_TRUE(h.start());
        if (round == 0) {
            // (the process's shared parts made once, by a first session)
            ASSERT_EQ(h.run("x = 1"), 0);
            h.delete_session();
            descriptors = descriptors::settled_count();
            continue;
        }
        ASSERT_EQ(h.run("for i = 1, 8 do uv.getaddrinfo('slow' .. i .. '.example', '80', nil, function() end) end\n"
                        "uv.getnameinfo({ip = '198.51.100.23', port = 80}, function() end)\n"
                        "klot.session.send_message(1, 'asked')"),
                  0);
        ASSERT_EQ(h.next_message(), "asked");
        ASSERT_TRUE(wait_for([&] { return server.queries() >= 9; })) << server.queries();
        const auto closing = std::chrono::steady_clock::now();
        h.delete_session();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
        printf("a session with 9 lookups out: closed in %.3f s\n", took);
        EXPECT_FALSE(h.logged("abandoned"));
        EXPECT_EQ(descriptors::open_count(), descriptors);
    }
}

} // namespace
