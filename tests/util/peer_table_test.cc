/*
 * peer_table_test.cc - the accounting of peers: what a peer is, the fair
 * share, who gives way at the bound (work kept before no work, never the
 * newest for being new, the door full when every place worked), the
 * cool-down of a peer over its share only, pinned places, the table's own
 * bound, doors filled by hostile peers of 1, 2, 4 and 64 addresses that a
 * newcomer still gets into, and each door simulated against pools of fresh
 * addresses, the reaction and returning addresses. Time is the test's
 * own: every call is given its instant.
 */
#include "peer_table.h"
#include "socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tq58::PeerKey;
using tq58::PeerTable;
using Clock = PeerTable::Clock;
using std::chrono::milliseconds;

sockaddr_storage address(const std::string &text, unsigned short port = 0)
{
    socklen_t len = 0;
    return socket_address(text, port, &len);
}

PeerKey key(const std::string &text)
{
    return tq58::peer_key(address(text));
}

PeerKey host(int n)
{
    return key("198.51.100." + std::to_string(n));
}

TEST(PeerKey, OneHostAddressWholeAndWithoutItsPort)
{
    EXPECT_EQ(tq58::peer_key(address("198.51.100.7", 1)), tq58::peer_key(address("198.51.100.7", 2)));
    EXPECT_EQ(key("::ffff:198.51.100.7"), key("198.51.100.7"));
    EXPECT_NE(key("198.51.100.7"), key("198.51.100.8"));
    // A home network shares its /64: two hosts in it are two peers.
    EXPECT_NE(key("fe80::1"), key("fe80::2"));
    EXPECT_NE(key("2001:db8::1"), key("2001:db8::1:0:0:1"));
    EXPECT_EQ(key("2001:db8::1"), tq58::peer_key(address("2001:db8::1", 9)));
    EXPECT_EQ(tq58::peer_text(key("198.51.100.7")), "198.51.100.7");
    EXPECT_EQ(tq58::peer_text(key("::ffff:198.51.100.7")), "198.51.100.7");
    EXPECT_EQ(tq58::peer_text(key("fe80::2")), "fe80::2");
    EXPECT_EQ(tq58::peer_key(nullptr).family, AF_UNSPEC);
}

/* Any process of the box sends from any loopback address it likes: all of
 * them are the box, one peer. */
TEST(PeerKey, EveryLoopbackAddressIsOnePeer)
{
    for (const char *a : {"127.0.0.1", "127.0.0.2", "127.1.2.3", "127.255.255.254", "::1", "::ffff:127.9.9.9"}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(key(a), key("127.0.0.1"));
        EXPECT_EQ(tq58::peer_text(key(a)), "127.0.0.1");
    }
    for (const char *a : {"126.255.255.255", "128.0.0.1", "::2", "fe80::1", "::"})
        EXPECT_NE(key(a), key("127.0.0.1")) << a;
}

PeerTable::Limits limits(size_t places, size_t share, bool replace_own = true)
{
    PeerTable::Limits l;
    l.places = places;
    l.share = share;
    l.replace_own = replace_own;
    l.cool_down = milliseconds(1000);
    l.cool_down_max = milliseconds(8000);
    return l;
}

/* While another peer holds places, a peer at its share replaces its own
 * oldest or is refused; alone it may take more, unless the share binds
 * always. */
TEST(PeerTable, APeerHoldsItsShareWhileOthersHoldPlaces)
{
    for (bool replace_own : {true, false}) {
        SCOPED_TRACE(replace_own);
        PeerTable t(limits(8, 2, replace_own));
        auto now = Clock::now();
        auto other = t.admit(host(2), now);
        auto a = t.admit(host(1), now);
        auto b = t.admit(host(1), now + milliseconds(1));
        ASSERT_NE(a.place, 0u);
        ASSERT_NE(b.place, 0u);
        EXPECT_EQ(a.displaced, 0u);
        auto c = t.admit(host(1), now + milliseconds(2));
        EXPECT_EQ(t.held(host(1)), 2u);
        if (replace_own) {
            ASSERT_NE(c.place, 0u);
            EXPECT_EQ(c.displaced, a.place); /* its oldest */
            EXPECT_TRUE(c.own);
            EXPECT_FALSE(t.holds(a.place));
        } else {
            EXPECT_EQ(c.place, 0u);
            EXPECT_EQ(c.displaced, 0u);
            EXPECT_TRUE(t.holds(a.place));
        }
        // Another peer is not held back by the first one's share.
        EXPECT_NE(t.admit(host(3), now).place, 0u);
        t.release(b.place);
        t.release(b.place); /* twice is harmless */
        t.release(a.place); /* displaced or not, harmless */
        EXPECT_EQ(t.held(host(1)), replace_own ? 1u : 0u);
        // Alone, a peer takes every free place.
        t.release(other.place);
        t.release(c.place);
        t.clear();
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(t.admit(host(1), now).displaced, 0u) << i;
        EXPECT_EQ(t.held(host(1)), 8u);
    }
    auto l = limits(8, 2, false);
    l.share_always = true;
    PeerTable t(l);
    t.admit(host(1));
    t.admit(host(1));
    EXPECT_EQ(t.admit(host(1)).place, 0u);
    EXPECT_EQ(t.held(host(1)), 2u);
}

/* At the bound a newcomer takes a place of the peer holding the most: of
 * its places, one that has not done the door's work, the one that came
 * first; when all have, the one that did it least recently. */
TEST(PeerTable, AtTheBoundTheNewcomerTakesThePlaceOfThePeerHoldingTheMost)
{
    struct Case {
        const char *what;
        bool worked;       /* every place of the big peer did the work */
        bool touch_oldest; /* its first place did some more since */
        size_t expected;   /* index of the place that goes */
    };
    for (Case c : {Case{"none worked", false, false, 0}, Case{"none worked, the first active", false, true, 0},
                   Case{"all worked", true, false, 0}, Case{"all worked, the first active since", true, true, 1}}) {
        SCOPED_TRACE(c.what);
        PeerTable t(limits(6, 4));
        auto now = Clock::now();
        std::vector<PeerTable::Place> big;
        for (int i = 0; i < 4; i++) {
            big.push_back(t.admit(host(1), now + milliseconds(i)).place);
            if (c.worked)
                t.worked(big.back(), true, now + milliseconds(5));
        }
        for (int i = 0; i < 2; i++) {
            auto other = t.admit(host(2), now);
            ASSERT_NE(other.place, 0u);
            if (c.worked)
                t.worked(other.place, true, now + milliseconds(15));
        }
        if (c.touch_oldest)
            t.touch(big[0], now + milliseconds(10));
        auto n = t.admit(host(3), now + milliseconds(20));
        ASSERT_NE(n.place, 0u);
        EXPECT_EQ(n.displaced_peer, host(1));
        EXPECT_FALSE(n.own);
        EXPECT_EQ(n.displaced, big[c.expected]);
        EXPECT_EQ(t.held(host(1)), 3u);
        EXPECT_EQ(t.stats().held, 6u);
        EXPECT_EQ(t.stats().displaced, 1u);
    }
}

TEST(PeerTable, APeerAmongTheTopOnlyEverReplacesItsOwn)
{
    PeerTable t(limits(4, 4));
    auto now = Clock::now();
    auto a1 = t.admit(host(1), now);
    t.admit(host(1), now);
    t.admit(host(2), now);
    t.admit(host(2), now);
    auto again = t.admit(host(1), now + milliseconds(5));
    ASSERT_NE(again.place, 0u);
    EXPECT_TRUE(again.own);
    EXPECT_EQ(again.displaced, a1.place);
    EXPECT_EQ(t.held(host(2)), 2u);
}

/* Among peers holding one place each, the place that has not done the
 * door's work goes before one that has, and among those the one that came
 * first, never the youngest; with every place worked and every peer
 * holding one, the door is full: the newcomer is refused and nothing is
 * broken. */
TEST(PeerTable, WorkKeepsItsPlaceAndTheNewestIsNeverTheVictim)
{
    PeerTable t(limits(4, 1));
    auto now = Clock::now();
    std::vector<PeerTable::Place> p;
    for (int i = 0; i < 4; i++)
        p.push_back(t.admit(host(1 + i), now + milliseconds(i)).place);
    t.worked(p[0], true, now + milliseconds(5));
    // host 4 (the youngest) has not worked yet: host 2's place is older.
    auto n = t.admit(host(10), now + milliseconds(6));
    EXPECT_EQ(n.displaced, p[1]);
    // Host 10 did not work either, but came after host 3: host 3 goes.
    auto m = t.admit(host(11), now + milliseconds(7));
    EXPECT_EQ(m.displaced, p[2]);
    // Losing one place cools nobody: host 2 takes host 4's at once (the
    // oldest that did not work), not the newer ones.
    EXPECT_FALSE(t.cooling(host(2), now + milliseconds(8)));
    auto back = t.admit(host(2), now + milliseconds(8));
    EXPECT_EQ(back.displaced, p[3]);
    for (PeerTable::Place q : {n.place, m.place, back.place})
        t.worked(q, true, now + milliseconds(9));
    // All four did the work, one place each: a newcomer is refused.
    auto full = t.admit(host(12), now + milliseconds(10));
    EXPECT_EQ(full.place, 0u);
    EXPECT_EQ(full.displaced, 0u);
    EXPECT_EQ(t.stats().held, 4u);
    // A place that stopped doing the work is the one to go.
    t.worked(n.place, false, now + milliseconds(11));
    EXPECT_EQ(t.admit(host(12), now + milliseconds(12)).displaced, n.place);
}

/* A mark that lapses: a place whose one exchange came long ago gives way
 * like one that never worked, however often it is touched since (keep-
 * alives are not work); the newest is still not the one chosen; a place
 * that works again keeps its mark, which a later, shorter one does not cut
 * short; a busy place keeps it while busy, and for the lapse after. */
TEST(PeerTable, AMarkThatLapsesHoldsOnlyWhileTheWorkGoesOn)
{
    const auto lapse = milliseconds(10000);
    PeerTable t(limits(4, 1));
    auto now = Clock::now();
    std::vector<PeerTable::Place> p;
    for (int i = 0; i < 4; i++) {
        p.push_back(t.admit(host(1 + i), now + milliseconds(i)).place);
        t.worked_for(p.back(), lapse, now + milliseconds(i));
    }
    t.busy(p[3], true, lapse, now + milliseconds(5));
    for (int s = 1; s <= 30; s++)
        for (auto q : p)
            t.touch(q, now + std::chrono::seconds(s));
    // Within the lapse every place works, one each: the door is full.
    EXPECT_EQ(t.admit(host(10), now + milliseconds(9000)).place, 0u);
    EXPECT_TRUE(t.working(p[0], now + milliseconds(9000)));
    // Host 3 works again before its mark lapses.
    t.worked_for(p[2], lapse, now + milliseconds(9500));
    auto later = now + milliseconds(12000);
    EXPECT_FALSE(t.working(p[0], later));
    EXPECT_TRUE(t.working(p[2], later));
    EXPECT_TRUE(t.working(p[3], later));
    // The one that lapsed longest ago goes first, touched or not.
    auto a = t.admit(host(10), later);
    EXPECT_EQ(a.displaced, p[0]);
    // The newcomer has not worked; host 2's mark lapsed before it came.
    auto b = t.admit(host(11), later + milliseconds(1));
    EXPECT_EQ(b.displaced, p[1]);
    // Host 3's mark holds and host 4 is busy: with the newcomers not
    // working, the oldest newcomer goes, never the youngest.
    auto c = t.admit(host(12), later + milliseconds(2));
    EXPECT_EQ(c.displaced, a.place);
    EXPECT_EQ(t.admit(host(13), now + milliseconds(19000)).displaced, b.place);
    // Host 3's second mark has lapsed too; host 4 is still busy a minute on.
    auto minute = now + std::chrono::seconds(60);
    EXPECT_FALSE(t.working(p[2], minute));
    EXPECT_TRUE(t.working(p[3], minute));
    // Once it stops, its mark holds for the lapse, then goes.
    t.busy(p[3], false, lapse, minute);
    EXPECT_TRUE(t.working(p[3], minute + milliseconds(9999)));
    EXPECT_FALSE(t.working(p[3], minute + milliseconds(10000)));
    // A mark given with worked() holds until taken back.
    t.worked(p[2], true, minute);
    EXPECT_TRUE(t.working(p[2], minute + std::chrono::hours(24)));
    t.worked(p[2], false, minute);
    EXPECT_FALSE(t.working(p[2], minute));
    // A shorter mark given later does not cut a longer one short.
    t.worked_for(p[2], std::chrono::hours(1), minute);
    t.worked_for(p[2], milliseconds(1), minute + milliseconds(1));
    EXPECT_TRUE(t.working(p[2], minute + std::chrono::minutes(30)));
}

/* Places of several kinds (a control point's subscriptions to three
 * services): a peer's one place of a kind that works gives way to nobody
 * holding none of that kind, whatever else its peer holds; a peer holding
 * several of the newcomer's kind gives one up. */
TEST(PeerTable, EachKindIsCountedApart)
{
    const PeerTable::Kind transport = 1, rendering = 2, manager = 3;
    auto l = limits(6, 4, false);
    l.share_always = true;
    PeerTable t(l);
    auto now = Clock::now();
    std::vector<PeerTable::Place> mine;
    for (auto k : {transport, rendering, manager}) {
        mine.push_back(t.admit(host(1), now, k).place);
        t.worked(mine.back(), true, now);
    }
    for (int i = 0; i < 3; i++)
        t.worked(t.admit(host(2 + i), now, transport).place, true, now);
    for (int i = 0; i < 5; i++) {
        auto n = t.admit(host(10 + i), now + milliseconds(1 + i), transport);
        EXPECT_EQ(n.place, 0u) << i;
    }
    for (auto q : mine)
        EXPECT_TRUE(t.holds(q));
    // A peer holding three of one kind gives up one of them, not of the
    // others.
    t.clear();
    std::vector<PeerTable::Place> many;
    for (int i = 0; i < 3; i++) {
        many.push_back(t.admit(host(1), now, transport).place);
        t.worked(many.back(), true, now + milliseconds(i));
    }
    auto other = t.admit(host(1), now, rendering);
    t.worked(other.place, true, now);
    for (int i = 0; i < 2; i++)
        t.worked(t.admit(host(2 + i), now, transport).place, true, now);
    auto n = t.admit(host(10), now + milliseconds(10), rendering);
    EXPECT_EQ(n.displaced, many[0]);
    EXPECT_TRUE(t.holds(other.place));
}

/* A place that did the work gives way only to a newcomer holding at least
 * two fewer than its peer: a peer holding three worked places comes down
 * to one for two newcomers, not to none. */
TEST(PeerTable, AWorkedPlaceGoesOnlyToAPeerHoldingTwoFewer)
{
    PeerTable t(limits(4, 4));
    auto now = Clock::now();
    std::vector<PeerTable::Place> big;
    for (int i = 0; i < 3; i++) {
        big.push_back(t.admit(host(1), now).place);
        t.worked(big.back(), true, now + milliseconds(1 + i));
    }
    auto one = t.admit(host(2), now);
    t.worked(one.place, true, now);
    auto a = t.admit(host(3), now + milliseconds(10));
    EXPECT_EQ(a.displaced, big[0]); /* the idlest of the three */
    t.worked(a.place, true, now + milliseconds(10));
    auto b = t.admit(host(4), now + milliseconds(11));
    EXPECT_EQ(b.displaced, big[1]);
    t.worked(b.place, true, now + milliseconds(11));
    EXPECT_EQ(t.admit(host(5), now + milliseconds(12)).place, 0u);
    EXPECT_EQ(t.held(host(1)), 1u);
    EXPECT_FALSE(t.cooling(host(1), now + milliseconds(12))); /* never over its share */
}

/* A peer that lost places to others lately stands behind one that did
 * not: its new place goes first, so a peer that comes back as fast as it
 * is put out churns against itself. Losses long ago count for little. */
TEST(PeerTable, APeerThatLostPlacesLatelyGoesFirst)
{
    PeerTable t(limits(3, 1));
    auto now = Clock::now();
    auto a = t.admit(host(1), now);
    auto b = t.admit(host(2), now + milliseconds(1));
    t.admit(host(3), now + milliseconds(2));
    auto n = t.admit(host(4), now + milliseconds(3));
    EXPECT_EQ(n.displaced, a.place);
    auto back = t.admit(host(1), now + milliseconds(4));
    EXPECT_EQ(back.displaced, b.place); /* nobody else lost yet: the oldest */
    auto again = t.admit(host(2), now + milliseconds(5));
    EXPECT_EQ(again.displaced, back.place) << "host 1 lost lately, host 3 never did";
    // A minute on, the losses of host 1 and 2 weigh little beside a fresh
    // one of host 3's.
    auto later = now + std::chrono::seconds(60);
    auto h3 = t.admit(host(3), later); /* host 3 at its share: its own */
    EXPECT_TRUE(h3.own);
    t.take_away(h3.place, later);
    auto h3b = t.admit(host(3), later + milliseconds(1));
    ASSERT_NE(h3b.place, 0u);
    EXPECT_EQ(t.admit(host(5), later + milliseconds(2)).displaced_peer, host(3));
}

/* A peer is cooled only when it held more than its share: alone it took
 * every place; others take them from it; while it cools it cannot take
 * another's, trying makes the cool-down longer, a free place it may take,
 * and after a quiet time it starts over. One place lost cools nobody. */
TEST(PeerTable, OnlyAPeerOverItsShareCoolsDownLongerWhileItTries)
{
    PeerTable t(limits(4, 1));
    auto now = Clock::now();
    std::vector<PeerTable::Place> mine;
    for (int i = 0; i < 4; i++)
        mine.push_back(t.admit(host(1), now).place);
    auto n = t.admit(host(2), now + milliseconds(1));
    ASSERT_NE(n.place, 0u);
    EXPECT_EQ(n.displaced_peer, host(1));
    EXPECT_TRUE(t.cooling(host(1), now + milliseconds(500)));
    t.admit(host(3), now + milliseconds(2));
    t.admit(host(4), now + milliseconds(3));
    EXPECT_EQ(t.held(host(1)), 1u);
    // Its last place goes too (to the oldest that did no work).
    auto m = t.admit(host(5), now + milliseconds(4));
    EXPECT_EQ(m.displaced, mine[3]);
    // Cooling from its first loss: it tries at once, and again: refused
    // each time, the cool-down grows.
    EXPECT_EQ(t.admit(host(1), now + milliseconds(5)).place, 0u);
    EXPECT_EQ(t.admit(host(1), now + milliseconds(900)).place, 0u);
    EXPECT_TRUE(t.cooling(host(1), now + milliseconds(900 + 3900)));
    EXPECT_EQ(t.admit(host(1), now + milliseconds(4000)).place, 0u);
    EXPECT_TRUE(t.cooling(host(1), now + milliseconds(4000 + 7900)));
    EXPECT_FALSE(t.cooling(host(1), now + milliseconds(4000 + 8001))); /* at most cool_down_max */
    // Cooling, it may still take a free place.
    t.release(m.place);
    EXPECT_NE(t.admit(host(1), now + milliseconds(4100)).place, 0u);
    // Having lost places lately, its place goes first; then the oldest of
    // those that did not work; a peer that loses its single place is not
    // cooled.
    EXPECT_EQ(t.admit(host(6), now + milliseconds(4200)).displaced_peer, host(1));
    EXPECT_EQ(t.admit(host(7), now + milliseconds(4201)).displaced_peer, host(2));
    EXPECT_FALSE(t.cooling(host(2), now + milliseconds(4202)));
    EXPECT_NE(t.admit(host(2), now + milliseconds(4202)).displaced, 0u);
}

TEST(PeerTable, APlaceTakenAwayByTheDoorCoolsOnlyAPeerOverItsShare)
{
    PeerTable t(limits(2, 1));
    auto now = Clock::now();
    auto a = t.admit(host(1), now);
    t.admit(host(2), now);
    EXPECT_TRUE(t.take_away(a.place, now));
    EXPECT_FALSE(t.take_away(a.place, now));
    EXPECT_FALSE(t.holds(a.place));
    EXPECT_FALSE(t.cooling(host(1), now + milliseconds(1)));
    EXPECT_NE(t.admit(host(3), now).place, 0u);
    EXPECT_NE(t.admit(host(1), now + milliseconds(1)).place, 0u);
    EXPECT_EQ(t.stats().displaced, 2u);
    // Alone over its share, a peer is cooled by it.
    t.clear();
    auto b = t.admit(host(1), now);
    t.admit(host(1), now);
    EXPECT_TRUE(t.take_away(b.place, now));
    EXPECT_TRUE(t.cooling(host(1), now + milliseconds(1)));
}

TEST(PeerTable, PinnedPlacesAreNotCountedAndNeverGiveWay)
{
    PeerTable t(limits(2, 2));
    auto now = Clock::now();
    auto player = t.admit(host(1), now);
    t.pin(player.place, true);
    EXPECT_EQ(t.stats().held, 0u);
    auto a = t.admit(host(2), now);
    auto b = t.admit(host(2), now);
    ASSERT_NE(b.place, 0u);
    auto n = t.admit(host(3), now + milliseconds(1));
    ASSERT_NE(n.place, 0u);
    EXPECT_EQ(n.displaced, a.place);
    EXPECT_TRUE(t.holds(player.place));
    // Host 1's only place is pinned: it is not the one that goes.
    auto m = t.admit(host(4), now + milliseconds(2));
    EXPECT_NE(m.displaced, player.place);
    t.pin(player.place, false);
    EXPECT_EQ(t.stats().held, 3u);
    t.release(player.place);
    EXPECT_EQ(t.stats().held, 2u);
}

TEST(PeerTable, TheTableKeepsABoundedNumberOfPeers)
{
    auto l = limits(4, 1);
    l.peers = 16;
    PeerTable t(l);
    auto now = Clock::now();
    std::vector<PeerTable::Place> held;
    for (int i = 0; i < 4; i++)
        held.push_back(t.admit(host(i), now).place);
    for (int i = 0; i < 2000; i++) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
        t.admit(tq58::peer_key(reinterpret_cast<sockaddr *>(&a)), now + milliseconds(i));
    }
    EXPECT_LE(t.stats().peers, 16u);
    EXPECT_EQ(t.stats().held, 4u);
}

/* A door of 64 places filled by hostile peers of 1, 2, 4 and 64 addresses
 * that took every place they may long ago and take another at once
 * whenever one of theirs is taken (and every 100 ms after, while refused);
 * a newcomer that pauses 3 s keeps its place in at least 19 of 20 tries. */
TEST(PeerTable, HostilePeersOfOneTwoFourAndSixtyFourAddressesLeaveRoom)
{
    for (int attackers : {1, 2, 4, 64}) {
        SCOPED_TRACE(attackers);
        PeerTable t(limits(64, 16));
        auto now = Clock::now();
        std::vector<std::vector<PeerTable::Place>> held(static_cast<size_t>(attackers));
        // Each takes its share, or its part of the door when that is less,
        // and keeps it.
        const size_t want = std::min<size_t>(16, 64 / static_cast<size_t>(attackers));
        auto attack = [&] {
            for (int a = 0; a < attackers; a++) {
                auto &mine = held[static_cast<size_t>(a)];
                mine.erase(std::remove_if(mine.begin(), mine.end(), [&](auto p) { return !t.holds(p); }),
                           mine.end());
                while (mine.size() < want) {
                    auto got = t.admit(host(100 + a), now);
                    if (!got.place || got.own)
                        break;
                    mine.push_back(got.place);
                }
            }
        };
        attack();
        EXPECT_EQ(t.stats().held, attackers < 4 ? 16u * attackers : 64u);
        int kept = 0;
        for (int i = 0; i < 20; i++) {
            now += std::chrono::seconds(60); /* long held: their arrivals are old */
            auto n = t.admit(host(1 + i % 4), now);
            for (int k = 0; k < 30; k++) {
                now += milliseconds(100);
                attack();
            }
            kept += n.place && t.holds(n.place);
            t.release(n.place);
            attack();
        }
        EXPECT_GE(kept, 19) << attackers << " addresses";
    }
}

/* ---- the doors, simulated with the real table ----
 *
 * Each door as the daemon sets its table up, the legitimate peer doing the
 * door's normal work (its first step of the work `work_ms` after it
 * connects, then active every second), against a neighbour that makes up
 * source addresses. A try: the peer connects, works, holds its place 5 s
 * and leaves; it counts when it got its place and kept it to the end. */

struct Door {
    const char *name;
    PeerTable::Limits limits;
    int work_ms; /* from its connection to its first step of the work */
};

std::vector<Door> doors()
{
    auto door = [](size_t places, size_t share, bool replace_own, bool share_always) {
        auto l = PeerTable::shared(places, share, replace_own, share_always);
        return l;
    };
    return {
        // a sender: OPTIONS, then ANNOUNCE 30 ms later
        {"AirPlay", door(32, 8, true, false), 30},
        // a core: get_info at once
        {"control server", door(8, 8, false, false), 1},
        // a control point: its first NOTIFY taken
        {"eventing", door(64, 32, false, true), 20},
        // a control point: its request 20 ms after its connection
        {"front", door(112, 28, true, false), 20},
    };
}

PeerKey made_up(uint32_t n)
{
    in6_addr a{};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    for (int i = 0; i < 4; i++)
        a.s6_addr[12 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_addr = a;
    return tq58::peer_key(reinterpret_cast<sockaddr *>(&s));
}

/* The neighbour: told of each step of time, and of each time the peer
 * connects. */
struct Neighbour {
    virtual ~Neighbour() = default;
    virtual void start(PeerTable &, Clock::time_point) {}
    virtual void step(PeerTable &t, Clock::time_point now) = 0;
    virtual void peer_connected(Clock::time_point) {}
};

/* Connections from a pool of `pool` made-up addresses in turn, `rate` a
 * second, each holding its place without doing the work (or, worked,
 * doing it at once). */
struct Pool : Neighbour {
    Pool(uint32_t pool, int rate, bool work) : pool_(pool), every_(milliseconds(1000 / rate)), work_(work) {}
    /* It had the time to take every place. */
    void start(PeerTable &t, Clock::time_point now) override
    {
        while (t.stats().held < t.limits().places && n_ < pool_)
            step_one(t, now);
        next_ = now;
    }
    void step_one(PeerTable &t, Clock::time_point now)
    {
        auto a = t.admit(made_up(1000 + n_++ % pool_), now);
        if (a.place && work_)
            t.worked(a.place, true, now);
    }
    void step(PeerTable &t, Clock::time_point now) override
    {
        if (next_ == Clock::time_point{})
            next_ = now;
        for (; next_ <= now; next_ += every_)
            step_one(t, now);
    }
    uint32_t pool_, n_ = 0;
    milliseconds every_;
    bool work_;
    Clock::time_point next_{};
};

/* All places but one held by addresses of the neighbour that did the
 * work, and a connection from a spare address (twelve in turn) 100 ms
 * after each of the peer's. */
struct Reaction : Neighbour {
    void start(PeerTable &t, Clock::time_point now) override
    {
        for (size_t i = 0; i + 1 < t.limits().places; i++)
            t.worked(t.admit(made_up(static_cast<uint32_t>(i)), now).place, true, now);
    }
    void peer_connected(Clock::time_point now) override { due_.push_back(now + milliseconds(100)); }
    void step(PeerTable &t, Clock::time_point now) override
    {
        while (!due_.empty() && due_.front() <= now) {
            t.admit(made_up(5000 + spare_++ % 12), now);
            due_.erase(due_.begin());
        }
    }
    std::vector<Clock::time_point> due_;
    uint32_t spare_ = 0;
};

/* 64 addresses holding a place each and coming back within 5 ms of each
 * place they lose. */
struct Returning : Neighbour {
    void step(PeerTable &t, Clock::time_point now) override
    {
        if (held_.empty())
            held_.assign(64, 0);
        if (++ticks_ % 5)
            return;
        for (size_t i = 0; i < held_.size(); i++)
            if (!held_[i] || !t.holds(held_[i])) {
                if (lost_[i] == Clock::time_point{})
                    lost_[i] = now;
                if (now - lost_[i] >= milliseconds(1)) {
                    held_[i] = t.admit(made_up(9000 + static_cast<uint32_t>(i)), now).place;
                    lost_[i] = {};
                }
            }
    }
    std::vector<PeerTable::Place> held_;
    std::map<size_t, Clock::time_point> lost_;
    unsigned ticks_ = 0;
};

/* Tries of the peer beside the neighbour: how many got their place and
 * kept it. */
int kept_of(const Door &d, Neighbour &n, int tries)
{
    PeerTable t(d.limits);
    auto now = Clock::now();
    n.start(t, now);
    // The neighbour is at it a while before the first try.
    for (int i = 0; i < 2000; i++, now += milliseconds(1))
        n.step(t, now);
    int kept = 0;
    const PeerKey me = key("2001:db8::77");
    for (int i = 0; i < tries; i++) {
        auto mine = t.admit(me, now);
        n.peer_connected(now);
        bool ok = mine.place != 0;
        for (int ms = 0; ok && ms < 5000; ms++, now += milliseconds(1)) {
            n.step(t, now);
            if (ms == d.work_ms || (ms > d.work_ms && ms % 1000 == 0))
                t.worked(mine.place, true, now);
            ok = t.holds(mine.place);
        }
        kept += ok;
        t.release(mine.place);
        for (int ms = 0; ms < 500; ms++, now += milliseconds(1))
            n.step(t, now);
    }
    return kept;
}

/* The peer gets its place and keeps it in at least 9 of 10 tries at every
 * door: beside pools of 200 and 100,000 made-up addresses at 1 and 10
 * connections a second that hold their places, beside the reaction to each
 * of its connections, and beside 64 addresses that come back at once
 * whenever they lose a place; and where the pool does the door's work from
 * more addresses than the door has places, a peer that holds its place
 * keeps it (a newcomer then finds the door full). */
TEST(PeerTable, DoorsSimulatedKeepTheWorkingPeersPlaceBesideFreshAndReturningAddresses)
{
    const int tries = 10;
    for (const Door &d : doors()) {
        struct Attack {
            std::string what;
            std::function<std::unique_ptr<Neighbour>()> make;
        };
        std::vector<Attack> attacks;
        for (uint32_t pool : {200u, 100000u})
            for (int rate : {1, 10})
                attacks.push_back({std::to_string(pool) + " addresses at " + std::to_string(rate) + "/s",
                                   [=] { return std::make_unique<Pool>(pool, rate, false); }});
        attacks.push_back({"the reaction", [] { return std::make_unique<Reaction>(); }});
        attacks.push_back({"64 returning addresses", [] { return std::make_unique<Returning>(); }});
        for (const Attack &a : attacks) {
            auto n = a.make();
            int kept = kept_of(d, *n, tries);
            std::printf("%s beside %s: kept %d of %d\n", d.name, a.what.c_str(), kept, tries);
            EXPECT_GE(kept, tries * 9 / 10) << d.name << " beside " << a.what;
        }
        // The pool doing the work, at 10 a second, after the peer has its
        // place: it keeps it; the door is full for newcomers.
        PeerTable t(d.limits);
        auto now = Clock::now();
        auto mine = t.admit(key("2001:db8::77"), now);
        t.worked(mine.place, true, now + milliseconds(d.work_ms));
        Pool working(100000, 10, true);
        for (int ms = 0; ms < 20000; ms++, now += milliseconds(1)) {
            working.step(t, now);
            if (ms % 1000 == 0)
                t.touch(mine.place, now);
        }
        EXPECT_TRUE(t.holds(mine.place)) << d.name;
        EXPECT_EQ(t.stats().held, d.limits.places) << d.name;
        EXPECT_EQ(t.admit(key("2001:db8::78"), now).place, 0u) << d.name << ": full";
    }
}

/* Eight threads ask for places for five peers at once, each keeping a
 * third of what it is given and giving the rest back, at a bound the
 * peers' shares together exceed: while they run no peer holds more than
 * its share and the table no more than its bound; afterwards every place
 * was given once, was taken for another at most once, and is counted
 * exactly when its holder neither gave it back nor lost it; once the
 * threads give back what they kept, nothing is held. */
TEST(PeerTable, ManyThreadsAtOnce)
{
    constexpr int k_threads = 8, k_peers = 5, k_asks = 2000;
    constexpr size_t k_places = 32, k_share = 8;
    PeerTable::Limits l = limits(k_places, k_share);
    l.share_always = true;
    PeerTable t(l);
    struct Seen {
        std::vector<PeerTable::Place> given, released, displaced;
        size_t displaced_for_others = 0;
    };
    std::vector<Seen> seen(k_threads);
    std::atomic<bool> running{true};
    size_t most_held = 0, most_of_one = 0;
    std::thread watcher([&] {
        while (running.load()) {
            most_held = std::max(most_held, t.stats().held);
            for (int p = 0; p < k_peers; p++)
                most_of_one = std::max(most_of_one, t.held(host(p)));
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; i++)
        threads.emplace_back([&, i] {
            Seen &me = seen[i];
            for (int k = 0; k < k_asks; k++) {
                auto a = t.admit(host(i % k_peers));
                if (a.displaced) {
                    me.displaced.push_back(a.displaced);
                    me.displaced_for_others += !a.own;
                }
                if (!a.place)
                    continue;
                me.given.push_back(a.place);
                t.touch(a.place);
                if (k % 3) {
                    t.release(a.place);
                    me.released.push_back(a.place);
                }
            }
        });
    for (auto &th : threads)
        th.join();
    running = false;
    watcher.join();

    std::vector<PeerTable::Place> given, gone;
    std::map<PeerTable::Place, int> peer_of;
    size_t displaced_for_others = 0;
    for (int i = 0; i < k_threads; i++) {
        given.insert(given.end(), seen[i].given.begin(), seen[i].given.end());
        for (auto p : seen[i].given)
            peer_of[p] = i % k_peers;
        gone.insert(gone.end(), seen[i].released.begin(), seen[i].released.end());
        gone.insert(gone.end(), seen[i].displaced.begin(), seen[i].displaced.end());
        displaced_for_others += seen[i].displaced_for_others;
    }
    std::vector<PeerTable::Place> displaced;
    for (const Seen &s : seen)
        displaced.insert(displaced.end(), s.displaced.begin(), s.displaced.end());
    std::sort(given.begin(), given.end());
    std::sort(displaced.begin(), displaced.end());
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    const PeerTable::Stats end = t.stats();
    std::printf("%zu places given, %zu taken for another peer, %zu replaced by their own peer's, %zu held at the "
                "end; at most %zu held, %zu by one peer\n",
                given.size(), displaced_for_others, displaced.size() - displaced_for_others, end.held, most_held,
                most_of_one);

    EXPECT_LE(most_held, k_places);
    EXPECT_LE(most_of_one, k_share);
    EXPECT_GT(displaced_for_others, 0u) << "the bound was never reached";
    EXPECT_EQ(std::adjacent_find(given.begin(), given.end()), given.end()) << "a place given twice";
    EXPECT_EQ(std::adjacent_find(displaced.begin(), displaced.end()), displaced.end()) << "a place taken twice";
    EXPECT_TRUE(std::includes(given.begin(), given.end(), displaced.begin(), displaced.end()))
        << "a place taken that was never given";
    EXPECT_EQ(end.displaced, displaced_for_others);
    size_t counted = 0, wrong = 0;
    std::vector<size_t> of_peer(k_peers, 0);
    for (auto p : given) {
        const bool kept = !std::binary_search(gone.begin(), gone.end(), p);
        wrong += t.holds(p) != kept;
        counted += kept;
        of_peer[peer_of[p]] += kept;
    }
    EXPECT_EQ(wrong, 0u) << "places counted otherwise than their holders left them";
    EXPECT_EQ(end.held, counted);
    for (int p = 0; p < k_peers; p++)
        EXPECT_EQ(t.held(host(p)), of_peer[p]) << "peer " << p;

    for (const Seen &s : seen)
        for (auto p : s.given)
            t.release(p);
    EXPECT_EQ(t.stats().held, 0u);
    for (int p = 0; p < k_peers; p++)
        EXPECT_EQ(t.held(host(p)), 0u) << "peer " << p;
}

} // namespace
