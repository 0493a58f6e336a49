/*
 * peer_table_test.cc - the accounting of peers: what a peer is, the fair
 * share, who gives way at the bound, the cool-down, pinned places, the
 * table's own bound, and doors filled by hostile peers of 1, 2, 4 and 64
 * addresses that a newcomer still gets into. Time is the test's own: every
 * call is given its instant.
 */
#include "peer_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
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
    sockaddr_storage a{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return a;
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

TEST(PeerTable, AtTheBoundTheNewcomerTakesThePlaceOfThePeerHoldingTheMost)
{
    struct Case {
        PeerTable::Choice choice;
        bool touch_oldest; /* the oldest place of the big peer was active */
    };
    for (Case c : {Case{PeerTable::Choice::oldest, false}, Case{PeerTable::Choice::oldest, true},
                   Case{PeerTable::Choice::idlest, true}}) {
        SCOPED_TRACE(static_cast<int>(c.choice) * 10 + c.touch_oldest);
        PeerTable t(limits(6, 4), c.choice);
        auto now = Clock::now();
        std::vector<PeerTable::Place> big;
        for (int i = 0; i < 4; i++)
            big.push_back(t.admit(host(1), now + milliseconds(i)).place);
        ASSERT_NE(t.admit(host(2), now).place, 0u);
        ASSERT_NE(t.admit(host(2), now).place, 0u);
        if (c.touch_oldest)
            t.touch(big[0], now + milliseconds(10));
        auto n = t.admit(host(3), now + milliseconds(20));
        ASSERT_NE(n.place, 0u);
        EXPECT_EQ(n.displaced_peer, host(1));
        EXPECT_FALSE(n.own);
        bool idle = c.choice == PeerTable::Choice::idlest && c.touch_oldest;
        EXPECT_EQ(n.displaced, idle ? big[1] : big[0]);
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

/* Among peers holding as many, the one arriving most often gives way; or,
 * where sources are cheap to make up, the oldest place of them. */
TEST(PeerTable, AmongEqualHoldersThePeerArrivingMostOftenOrTheOldestGivesWay)
{
    for (bool by_arrivals : {true, false}) {
        SCOPED_TRACE(by_arrivals);
        auto l = limits(3, 1);
        l.ties_by_arrivals = by_arrivals;
        PeerTable t(l);
        auto now = Clock::now();
        // host 3 arrives again and again (as its own replacement) but
        // holds the youngest place.
        for (int i = 0; i < 5; i++)
            t.admit(host(3), now + milliseconds(i));
        auto oldest = t.admit(host(1), now + milliseconds(10));
        t.admit(host(2), now + milliseconds(11));
        t.admit(host(3), now + milliseconds(12));
        auto n = t.admit(host(4), now + milliseconds(20));
        ASSERT_NE(n.place, 0u);
        if (by_arrivals) {
            EXPECT_EQ(n.displaced_peer, host(3));
        } else {
            EXPECT_EQ(n.displaced_peer, host(1));
            EXPECT_EQ(n.displaced, oldest.place);
        }
    }
}

/* Arrivals count less as they age: three a minute ago weigh less than
 * one just now. */
TEST(PeerTable, ArrivalsLongAgoCountForLittle)
{
    PeerTable t(limits(2, 1));
    auto now = Clock::now();
    for (int i = 0; i < 3; i++)
        t.admit(host(1), now + milliseconds(i));
    t.admit(host(2), now + std::chrono::seconds(60));
    auto n = t.admit(host(3), now + std::chrono::seconds(60) + milliseconds(1));
    ASSERT_NE(n.place, 0u);
    EXPECT_EQ(n.displaced_peer, host(2));
}

/* The peer whose place was taken cannot take another's while it cools,
 * trying makes the cool-down longer, a free place it may take; after a
 * quiet time it starts over. */
TEST(PeerTable, APeerWhosePlaceWasTakenCoolsDownLongerWhileItTries)
{
    PeerTable t(limits(2, 1));
    auto now = Clock::now();
    t.admit(host(1), now);
    t.admit(host(2), now);
    auto n = t.admit(host(3), now + milliseconds(1));
    ASSERT_NE(n.place, 0u);
    PeerKey out = n.displaced_peer;
    EXPECT_TRUE(t.cooling(out, now + milliseconds(500)));
    // Tries at once, and again: refused each time, the cool-down grows
    // (1 s, then 2 s, then 4 s from each try).
    EXPECT_EQ(t.admit(out, now + milliseconds(2)).place, 0u);
    EXPECT_EQ(t.admit(out, now + milliseconds(900)).place, 0u);
    EXPECT_TRUE(t.cooling(out, now + milliseconds(900 + 3900)));
    EXPECT_EQ(t.admit(out, now + milliseconds(4000)).place, 0u);
    EXPECT_TRUE(t.cooling(out, now + milliseconds(4000 + 7900)));
    EXPECT_FALSE(t.cooling(out, now + milliseconds(4000 + 8001))); /* at most cool_down_max */
    // Cooling, it may still take a free place.
    EXPECT_EQ(t.stats().held, 2u);
    t.release(n.place);
    EXPECT_NE(t.admit(out, now + milliseconds(4100)).place, 0u);
    // Quiet past the longest cool-down: the next strike is the first again.
    auto later = now + milliseconds(4000 + 8000 + 9000);
    auto m = t.admit(host(5), later);
    ASSERT_NE(m.place, 0u);
    if (m.displaced_peer == out) {
        EXPECT_TRUE(t.cooling(out, later + milliseconds(900)));
        EXPECT_FALSE(t.cooling(out, later + milliseconds(1001)));
    }
}

TEST(PeerTable, APlaceTakenAwayByTheDoorCoolsItsPeer)
{
    PeerTable t(limits(2, 1));
    auto now = Clock::now();
    auto a = t.admit(host(1), now);
    t.admit(host(2), now);
    EXPECT_TRUE(t.take_away(a.place, now));
    EXPECT_FALSE(t.take_away(a.place, now));
    EXPECT_FALSE(t.holds(a.place));
    EXPECT_TRUE(t.cooling(host(1), now + milliseconds(500)));
    EXPECT_NE(t.admit(host(3), now).place, 0u);
    // Cooling: not another's place.
    EXPECT_EQ(t.admit(host(1), now + milliseconds(1)).place, 0u);
    EXPECT_EQ(t.stats().displaced, 1u);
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
