// The route-netlink datagram walk with crafted datagrams; socket-address
// texts and the ARP host list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "kc_netlink_walk.h"
#include "kc_netstatus.h"

namespace {

// Feeds hand-built route-netlink datagrams to the walk that decides whether a network change
// should wake somebody, then checks socket-address texts and the ARP host call. The message
// descriptions are turned into bytes by a builder that can write lengths that do not match the
// data. The walk is then expected to stop at a bad message without reading on.
struct Msg {
    uint32_t len;  // as written in the header
    uint16_t type;
    size_t bytes;  // bytes the message takes in the datagram (0: len rounded up to 4)
};

std::vector<uint8_t> datagram(std::initializer_list<Msg> msgs, size_t cut = 0)
{
    std::vector<uint8_t> out;
    for (const Msg &m : msgs) {
        // Messages start on multiples of 4, so a length of 17 takes 20 bytes unless the case sets
        // its own number.
        size_t take = m.bytes ? m.bytes : ((m.len + 3) & ~3u);
        size_t at = out.size();
        // Makes room for a whole header first, because the copy below writes 16 bytes even when
        // the message is to take 12; the second resize cuts it back.
        out.resize(at + std::max(take, sizeof(nlmsghdr)));
        nlmsghdr h = {};
        h.nlmsg_len = m.len;
        h.nlmsg_type = m.type;
        memcpy(out.data() + at, &h, sizeof h);
        out.resize(at + take);
    }
    // Drops bytes from the end, for a datagram shorter than one header.
    if (cut)
        out.resize(out.size() - cut);
    return out;
}

} // namespace

TEST(KcNetlinkWalk, CraftedDatagrams)
{
    // A wake needs a new or deleted link or address before the walk ends. End of dump, a length
    // below 16 or one past the end stops it, and what follows is not looked at; a wake found
    // earlier still counts.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool wakes;
    } cases[] = {
        {"empty", {}, false},
        {"new address", datagram({{16, RTM_NEWADDR, 0}}), true},
        {"new link with payload", datagram({{40, RTM_NEWLINK, 0}}), true},
        {"deleted link", datagram({{20, RTM_DELLINK, 0}}), true},
        {"deleted address", datagram({{16, RTM_DELADDR, 0}}), true},
        {"a lone end of dump", datagram({{16, NLMSG_DONE, 0}}), false},
        {"not watched (18) then new address", datagram({{16, RTM_GETLINK, 0}, {16, RTM_NEWADDR, 0}}),
         true},
        {"route changes only", datagram({{28, RTM_NEWROUTE, 0}, {28, RTM_DELROUTE, 0}}), false},
        {"unaligned length rounds up", datagram({{17, RTM_GETLINK, 0}, {16, RTM_NEWADDR, 0}}), true},
        {"end of dump stops the walk", datagram({{16, RTM_GETLINK, 0}, {16, NLMSG_DONE, 0},
                                                 {16, RTM_NEWADDR, 0}}),
         false},
        {"shorter than a header", datagram({{16, RTM_NEWADDR, 0}}, 1), false},
        {"first length below 16", datagram({{15, RTM_NEWADDR, 16}}), false},
        {"first length past the end", datagram({{40, RTM_NEWADDR, 20}}), false},
        {"later length below 16 stops",
         datagram({{16, RTM_GETLINK, 0}, {8, RTM_GETLINK, 16}, {16, RTM_NEWADDR, 0}}), false},
        {"later length past the end stops", datagram({{16, RTM_GETLINK, 0}, {64, RTM_NEWADDR, 16}}),
         false},
        {"fewer than 16 bytes left", datagram({{16, RTM_GETLINK, 0}, {12, RTM_NEWADDR, 12}}), false},
        {"a wake before a bad message counts",
         datagram({{16, RTM_NEWLINK, 0}, {4, RTM_GETLINK, 16}}), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kc::netlink_datagram_wakes(c.bytes.data(), c.bytes.size()), c.wakes) << c.what;
}

TEST(KcSockaddr, Texts)
{
    char text[KC__SOCKADDR_STRING_SIZE];
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    // The port is stored in network byte order, so the text must have it converted back.
    in.sin_port = htons(9003);
    inet_pton(AF_INET, "192.168.1.5", &in.sin_addr);
    KC__sockaddr_to_string(reinterpret_cast<sockaddr *>(&in), text);
    EXPECT_STREQ(text, "192.168.1.5:9003");

    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(65535);
    inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
    KC__sockaddr_to_string(reinterpret_cast<sockaddr *>(&in6), text);
    // An IPv6 address gets no brackets, so the port is what follows the last colon.
    EXPECT_STREQ(text, "fe80::1:65535");

    sockaddr_un un = {};
    // A family other than IPv4 and IPv6 gives a fixed word instead of an error.
    un.sun_family = AF_UNIX;
    KC__sockaddr_to_string(reinterpret_cast<sockaddr *>(&un), text);
    EXPECT_STREQ(text, "unknown");
    KC__sockaddr_to_string(nullptr, text);
    EXPECT_STREQ(text, "unknown");
}

TEST(KcArp, NoHostsOnThisPlatform)
{
    // Deliberately wrong start values, a pointer that is not dereferenced and a count of 5, so the
    // checks show that the call overwrites both even though it has no hosts to report.
    sockaddr_in *ips = reinterpret_cast<sockaddr_in *>(8);
    int count = 5;
    EXPECT_EQ(KC__get_arp_ips(nullptr, &ips, &count), 0);
    EXPECT_EQ(ips, nullptr);
    EXPECT_EQ(count, 0);
}
