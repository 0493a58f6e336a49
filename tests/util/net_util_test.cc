/*
 * net_util_test.cc - the network identity readers against real routes of the
 * test's own network namespace (veth links named as the box names its
 * interfaces), scripted route and lookup texts, and MAC files in a box root.
 */
#include "net_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "box_root.h"
#include "util.h"

namespace {

/* The real tool: the stand-in on PATH only passes "ip route" through. */
const std::string k_ip = "/sbin/ip ";

// Runs one command of the real ip tool and fails with the whole command line as its message.
// ASSERT leaves only this helper, not its caller, so a test goes on after a failed step and its
// later checks will probably fail as well; the first failure is the one to read.
void net(const std::string &args)
{
    std::string cmd = k_ip + args + " >/dev/null 2>&1";
    ASSERT_EQ(run_system_cmd(cmd.c_str()), 0) << cmd;
}

// Both ends of a veth pair are named here because add_link creates them together. The table also
// drives TearDown: an interface missing from it is refused by add_link and would never be deleted.
struct Link {
    const char *name;
    const char *peer;
};
const Link k_links[] = {{"eth1", "veth-peer"}, {"wlan0", "wpeer"}, {"lan2", "lpeer"}};

class NetRoutes : public ::testing::Test {
protected:
    // Tries to delete every link of the table, whether or not the test made it, and so ignores the
    // results. That also makes a second call harmless, which LastPrintedDefaultRouteWins relies
    // on.
    void TearDown() override
    {
        // Deleting one end removes the pair and every route through it.
        for (const Link &l : k_links) {
            std::string cmd = k_ip + "link del " + l.name + " >/dev/null 2>&1";
            run_system_cmd(cmd.c_str());
        }
    }

    /* A veth link with an address; gateway "" adds no default route. */
    void add_link(const char *name, const std::string &cidr, const std::string &gateway,
                  int metric = 0)
    {
        // A name that is not in k_links leaves this null, and the assertion then ends the helper
        // before any command has run.
        const char *peer = nullptr;
        for (const Link &l : k_links)
            if (std::string(l.name) == name)
                peer = l.peer;
        ASSERT_NE(peer, nullptr);
        // The order matters: the link must exist before it takes an address, and the kernel
        // accepts the gateway only once the interface is up and its subnet covers the gateway. The
        // peer is brought up too, since a veth end has no carrier while the other end is down.
        net(std::string("link add ") + name + " type veth peer name " + peer);
        net("addr add " + cidr + " dev " + name);
        net(std::string("link set ") + name + " up");
        net(std::string("link set ") + peer + " up");
        if (!gateway.empty())
            net("route add default via " + gateway + " dev " + name + " metric " +
                std::to_string(metric));
    }

    BoxRoot box_;
};

// What the three readers should report for one state of the routes. The ip text is compared only
// when ip_ret is 0, so the rows with -1 leave it empty. It includes the line end that
// get_default_route_ip keeps.
struct Identity {
    int ip_ret;
    std::string ip;
    int usable;
    int suffix_ret;
    std::string suffix;  // what "pre:" becomes
};

// Asks all three readers about the same routes, so that one row shows where they differ: an
// address can be found and give a suffix while it is still not usable.
void expect_identity(const Identity &want)
{
    char ip[IP_TEXT_LEN] = {0};
    EXPECT_EQ(get_default_route_ip(ip), want.ip_ret);
    if (want.ip_ret == 0) {
        EXPECT_EQ(std::string(ip), want.ip);
    }
    EXPECT_EQ(is_ip_usable(), want.usable);
    char text[32] = "pre:";
    EXPECT_EQ(get_ip_suffix(text), want.suffix_ret);
    EXPECT_EQ(std::string(text), want.suffix);
}

TEST_F(NetRoutes, DefaultRouteThroughEthernet)
{
    add_link("eth1", "198.51.100.23/24", "198.51.100.1");
    expect_identity({0, "198.51.100.23\n", 1, 0, "pre:100-23"});
}

TEST_F(NetRoutes, NoDefaultRoute)
{
    // Checked first without any link and then with an addressed eth1 that has only its subnet
    // route. An address alone is not enough; the readers need a default route.
    expect_identity({-1, "", -1, -1, "pre:"});
    add_link("eth1", "198.51.100.23/24", "");
    expect_identity({-1, "", -1, -1, "pre:"});
}

TEST_F(NetRoutes, DefaultRouteThroughAnotherInterface)
{
    // A working default route exists here, but through lan2, and the readers must answer just as
    // if there were none.
    add_link("lan2", "198.51.100.40/24", "198.51.100.1");
    expect_identity({-1, "", -1, -1, "pre:"});
}

TEST_F(NetRoutes, LinkLocalAddressIsNotUsable)
{
    add_link("eth1", "169.254.3.4/16", "169.254.0.1");
    expect_identity({0, "169.254.3.4\n", -1, 0, "pre:3-4"});
}

TEST_F(NetRoutes, LastPrintedDefaultRouteWins)
{
    // Routes to one destination print by metric, lowest first.
    struct Case {
        int eth_metric;
        int wlan_metric;
        Identity want;
    };
    const Case cases[] = {
        {10, 20, {0, "203.0.113.7\n", 1, 0, "pre:113-7"}},
        {20, 10, {0, "198.51.100.23\n", 1, 0, "pre:100-23"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eth_metric);
        add_link("eth1", "198.51.100.23/24", "198.51.100.1", c.eth_metric);
        add_link("wlan0", "203.0.113.7/24", "203.0.113.1", c.wlan_metric);
        expect_identity(c.want);
        // Called by hand so that the next row can create the same two links again. The framework
        // calls it once more after the test, when there is nothing left to delete.
        TearDown();
    }
}

/* Route tables printed by a scripted "ip route": layouts the kernel of this
 * machine will not produce but the box's tool might. */
TEST(NetRouteText, ScriptedTables)
{
    struct Case {
        const char *table;
        Identity want;
    };
    const Case cases[] = {
        {"default via 192.168.1.1 dev eth1\n"
         "192.168.1.0/24 dev eth1 scope link  src 192.168.1.23\n",
         {0, "192.168.1.23\n", 1, 0, "pre:1-23"}},
        // Only the whole name counts, not a tail that looks like one.
        {"default via 10.1.1.1 dev xyzweth1\n"
         "10.1.1.0/24 dev xyzweth1 scope link  src 10.1.1.2\n",
         {-1, "", -1, -1, "pre:"}},
        // The seventh field of the last eth1 line is not an address.
        {"default via 192.168.1.1 dev eth1\n"
         "192.168.1.0/24 dev eth1 scope link  src 1.2.3333.44444444\n",
         {0, "1.2.3333.44444444\n", 1, -1, "pre:"}},
        {"default via 192.168.1.1 dev eth1\n"
         "192.168.1.0/24 dev eth1 scope link\n",
         {0, "\n", -1, -1, "pre:"}},
        {"default via 0.0.0.0 dev wlan0\n"
         "0.0.0.0/8 dev wlan0 scope link  src 0.0.0.0\n",
         {0, "0.0.0.0\n", -1, 0, "pre:0-0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        BoxRoot box;
        // The quoted EOF keeps the shell from expanding anything in the table. Each table must end
        // with a line end, or the closing EOF would not stand on a line of its own.
        box.write("/standin/ip", std::string("cat <<'EOF'\n") + c.table + "EOF\n");
        expect_identity(c.want);
    }
}

TEST(NetAddressText, Usable)
{
    struct Case {
        const char *ip;
        int usable;
    };
    // The check accepts text with or without a line end, so the output of get_default_route_ip can
    // be passed as it is. Null and empty text give 0, not an error; note that is_ip_usable reports
    // the same refusal as -1.
    const Case cases[] = {
        {"198.51.100.23\n", 1}, {"1.2.3.4", 1},         {"1.2.3.", 0},
        {"169.254.3.4", 0},     {"255.255.255.255", 0}, {"0.0.0.0\n", 0},
        {"", 0},                {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_ip_text_usable(c.ip), c.usable) << (c.ip ? c.ip : "(null)");
}

/* Both forms of a subnet's broadcast address, in networks that have them;
 * hosts, other networks and the two-address networks (/31, /32) have none. */
TEST(NetAddressText, SubnetBroadcast)
{
    struct Case {
        const char *address, *network;
        unsigned prefix;
        int broadcast;
    };
    const Case cases[] = {
        {"198.51.100.255", "198.51.100.23", 24, 1}, {"198.51.100.0", "198.51.100.23", 24, 1},
        {"198.51.100.1", "198.51.100.23", 24, 0},   {"198.51.100.254", "198.51.100.23", 24, 0},
        {"198.51.101.255", "198.51.100.23", 24, 0}, {"198.51.100.127", "198.51.100.23", 25, 1},
        {"198.51.100.128", "198.51.100.23", 25, 0}, {"10.255.255.255", "10.1.2.3", 8, 1},
        {"10.1.2.3", "10.1.2.3", 32, 0},            {"10.1.2.2", "10.1.2.3", 31, 0},
        {"10.1.2.3", "10.1.2.2", 31, 0},            {"10.1.2.3", "10.1.2.0", 30, 1},
        {"10.1.2.1", "10.1.2.0", 30, 0},            {"127.255.255.255", "127.0.0.1", 8, 1},
    };
    for (const Case &c : cases) {
        in_addr a{}, n{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &a), 1);
        ASSERT_EQ(inet_pton(AF_INET, c.network, &n), 1);
        // Prefix 0 is kept apart because shifting a 32-bit value by 32 is undefined. Prefix 24
        // shifts by 8 and gives 0xffffff00. The mask is in host order, hence the ntohl on both
        // addresses below.
        const unsigned mask = c.prefix == 0 ? 0u : 0xffffffffu << (32 - c.prefix);
        EXPECT_EQ(ipv4_subnet_broadcast(ntohl(a.s_addr), ntohl(n.s_addr), mask), c.broadcast)
            << c.address << " in " << c.network << "/" << c.prefix;
    }
}

/* One check of the same peer for the whole firmware, the accounting of
 * peers' own: an IPv4-mapped IPv6 address is its IPv4 address; ports and
 * IPv6 scopes never count. */
TEST(NetAddressText, SamePeer)
{
    auto address = [](const char *text, unsigned short port, unsigned scope = 0) {
        sockaddr_storage a{};
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
        } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            v6->sin6_scope_id = scope;
        }
        return a;
    };
    struct Case {
        const char *a, *b;
        int same;
    };
    const Case cases[] = {
        {"198.51.100.7", "198.51.100.7", 1},         {"198.51.100.7", "::ffff:198.51.100.7", 1},
        {"::ffff:198.51.100.7", "198.51.100.7", 1},   {"::ffff:198.51.100.7", "::ffff:198.51.100.7", 1},
        {"198.51.100.7", "198.51.100.8", 0},         {"::ffff:198.51.100.7", "198.51.100.8", 0},
        {"fe80::1", "fe80::1", 1},                   {"fe80::1", "fe80::2", 0},
        {"::198.51.100.7", "198.51.100.7", 0},       {"2001:db8::c633:6407", "198.51.100.7", 0},
    };
    for (const Case &c : cases) {
        // Ports and scopes differ in every pair, so each expected match also shows that they are
        // ignored.
        const sockaddr_storage a = address(c.a, 1000, 2), b = address(c.b, 2000, 3);
        EXPECT_EQ(same_ip_address(&a, &b), c.same) << c.a << " and " << c.b;
    }
    // Zeroed storage has no address family, and such a peer equals nobody, not even itself.
    const sockaddr_storage none{}, v4 = address("198.51.100.7", 1);
    EXPECT_EQ(same_ip_address(&none, &none), 0);
    EXPECT_EQ(same_ip_address(&none, &v4), 0);
}

// Copies the string and frees the reader's allocation, so the checks can compare plain values. A
// null result fails the test but still returns "", which lets the remaining checks run.
std::string take(char *owned)
{
    EXPECT_NE(owned, nullptr);
    std::string s = owned ? owned : "";
    free_and_null(&owned);
    return s;
}

TEST(MacAddress, FromFile)
{
    struct Case {
        const char *content;  // nullptr: no file
        const char *full;
        const char *compact;
        const char *tail;
    };
    // An all-zero first line is passed over for the next one, whose blanks and CR are dropped, and
    // an address of eight octets is cut to six. An empty or missing file gives empty strings,
    // never null.
    const Case cases[] = {
        {"aa:bb:cc:dd:ee:ff\n", "aa:bb:cc:dd:ee:ff", "aabbccddeeff", "ddeeff"},
        {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", "aabbccddeeff", "ddeeff"},
        {"00:00:00:00:00:01\n 02:1a:2b:3c:4d:5e \r\n", "02:1a:2b:3c:4d:5e", "021a2b3c4d5e", "3c4d5e"},
        {"02:1a:2b:3c:4d:5e:77:88\n", "02:1a:2b:3c:4d:5e", "021a2b3c4d5e", "3c4d5e"},
        {"", "", "", ""},
        {nullptr, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        BoxRoot box;
        if (c.content)
            box.write(MAC_ADDR_FILE, c.content);
        EXPECT_EQ(take(get_mac_from_file()), c.full);
        EXPECT_EQ(take(get_mac_compact()), c.compact);
        EXPECT_EQ(take(get_mac_tail()), c.tail);
    }
}

TEST(MacAddress, Wlan0)
{
    // The return value is 0 with and without the file, so only the text tells whether an address
    // was found.
    BoxRoot box;
    char mac[MAC_TEXT_LEN] = {0};
    EXPECT_EQ(get_wlan0_mac(mac), 0);
    EXPECT_STREQ(mac, "");
    box.write(WLAN0_ADDR_FILE, "02:00:5e:10:00:01\n");
    EXPECT_EQ(get_wlan0_mac(mac), 0);
    EXPECT_STREQ(mac, "02005e100001");
}

TEST(Dns, LookupResult)
{
    struct Case {
        const char *script;  // nullptr: the stand-in's silent success
        int want;
    };
    // The answer comes from the printed text: the silent success of the last row counts as a
    // failed lookup, and so does a reply that names another host. Inside the scripts, '"'"' puts a
    // single quote into a single-quoted shell string.
    const Case cases[] = {
        {"printf 'Server:\\t\\t127.0.0.1\\nAddress:\\t127.0.0.1#53\\n\\n"
         "Non-authoritative answer:\\nName:\\twww.example.com\\nAddress: 192.0.2.10\\n'",
         1},
        {"printf 'Server:    127.0.0.1\\nAddress 1: 127.0.0.1\\n\\n"
         "Name:      www.example.com\\nAddress 1: 192.0.2.10\\n'",
         1},
        {"printf 'Server:\\t\\t127.0.0.1\\nName:\\tother.example.net\\n'", 0},
        {"printf '** server can'\"'\"'t find www.example.com: NXDOMAIN\\n'; exit 1", 0},
        {"printf 'nslookup: can'\"'\"'t resolve '\"'\"'www.example.com'\"'\"'\\n'; exit 1", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script ? c.script : "(no script)");
        BoxRoot box;
        if (c.script)
            box.write("/standin/nslookup", c.script);
        EXPECT_EQ(check_dns(), c.want);
        // Comparing the whole log shows that one check runs exactly one lookup and no other
        // command.
        EXPECT_EQ(box.command_log(), "nslookup " DNS_CHECK_HOST "\n");
    }
}

}  // namespace
