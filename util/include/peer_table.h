/*
 * peer_table.h - one accounting of the peers at a door: who holds which of
 * the door's bounded places (connections, relays, subscriptions, waiting
 * answers, sessions), so that a few addresses get a few places, never all,
 * and a newcomer is never the favoured victim.
 *
 * A peer is one host address: an IPv4 address, or a whole IPv6 address.
 * An IPv4-mapped IPv6 address is its IPv4 address. Every loopback address
 * (127/8, ::1) is one peer, 127.0.0.1. The port never counts.
 * There is no second level above the address (the IPv6 /64, the IPv4
 * subnet): on the box's own network the /64 and the subnet are the house's,
 * shared by every control point, sender and core with the neighbour who
 * makes up addresses in them, so neither a bound nor a ranking by them
 * tells the two apart. What tells them apart is the door's work done.
 *
 * A door keeps one PeerTable and asks it before it gives a place:
 *   - while another peer holds places too, a peer holds at most `share`
 *     (the fair part; a quarter of the bound, say); alone it may take
 *     every free place (share_always: the share binds always);
 *   - below the bound a place is given;
 *   - at the bound one place gives way, chosen by one rule for every door:
 *       1. a place that is doing the door's work is kept before one that
 *          is not. The door says so with worked() (a subscriber that
 *          takes its events: the mark holds until the door takes it
 *          back), worked_for() (a sender whose ANNOUNCE came, a session
 *          that has begun: the mark lapses a stated time after the last
 *          work, one exchange long ago is not work) or busy() (a session
 *          running a script: the mark holds while the work goes on, and
 *          lapses as worked_for() says once it stops);
 *       2. of those, a place of the peer holding the most of the kind
 *          the place is (a door whose places are of one kind counts all
 *          of a peer's places; the eventing counts each service's
 *          subscriptions apart, so that a control point's one
 *          subscription to a service is not taken for holding others);
 *       3. then of the peer that lost places to others lately (it came
 *          back after losing one: a peer that reconnects as fast as it is
 *          put out stands behind one that has not);
 *       4. then the place idle longest: for a place doing the work,
 *          since it last did or was active (touch()); for one that is
 *          not, since it came or last did the work, whichever is later
 *          (what it did short of the work does not count). So a young
 *          place is never the next victim for being young.
 *     A place not doing the work gives way to a newcomer holding fewer
 *     places of its kind than its peer; one doing it, only to a newcomer
 *     holding at least two fewer (after the move its peer still holds as
 *     many as the newcomer). When no place may give way the door is at
 *     capacity: the newcomer is refused (the door's busy answer), and no
 *     place doing the work is broken for it;
 *   - a peer that holds as many as any other (or more) and finds no place
 *     replaces one of its own, chosen by the same rule (or is refused, as
 *     the door chooses): it never takes another's;
 *   - a peer is cooled only when it held more than its share when a place
 *     of its was taken (a peer alone that took every free place, say),
 *     never for losing a single place: while it cools it cannot take
 *     another's place; the cool-down doubles each time it loses one again
 *     or tries while cooling, up to cool_down_max, and starts over after a
 *     quiet cool_down_max. It may still take a free place or replace its
 *     own.
 * Places the door must never give away (the player's connection, say) are
 * pinned: not counted and never chosen.
 *
 * The table itself is bounded: it keeps at most `peers` entries; beyond,
 * the entry of a peer holding nothing that arrived least recently is
 * forgotten.
 *
 * Every call is thread-safe (one mutex inside, never held while anything
 * is awaited). A place the table hands out as `displaced` is no longer
 * counted: the door ends what held it, and a later release of it is a
 * no-op. Self-contained C++ (standard library and the socket headers
 * only), so any module may link it, a shared library with an export list
 * included: nothing of it is exported unless listed.
 */
#ifndef TQ58_PEER_TABLE_H
#define TQ58_PEER_TABLE_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tq58 {

/* One host address. family is AF_INET (addr's first 4 bytes), AF_INET6
 * (all 16) or AF_UNSPEC (no address: every such peer is one). */
struct PeerKey {
    int family = AF_UNSPEC;
    std::array<unsigned char, 16> addr{};
    auto operator<=>(const PeerKey &) const = default;
};

/* The peer of a socket address (sockaddr_in or sockaddr_in6). */
PeerKey peer_key(const sockaddr *a);
inline PeerKey peer_key(const sockaddr_storage &a)
{
    return peer_key(reinterpret_cast<const sockaddr *>(&a));
}
/* The address as text ("198.51.100.7", "fe80::1"), for logs. */
std::string peer_text(const PeerKey &k);

class PeerTable {
  public:
    using Clock = std::chrono::steady_clock;
    /* A place given out; 0 names none. */
    using Place = std::uint64_t;

    struct Limits {
        size_t places = 64;     /* the door's bound */
        size_t share = 16;      /* the most one peer holds */
        size_t peers = 0;       /* entries kept; 0: 4 x places, 256 at least */
        bool replace_own = true; /* a peer at its share (or holding as many as
                                    any at the bound) replaces its own place;
                                    else refused */
        bool share_always = false; /* the share binds a peer alone too */
        std::chrono::milliseconds cool_down{1000};
        std::chrono::milliseconds cool_down_max{64000};
        /* Places lost to others count toward "lost lately" with this
         * half-life. */
        std::chrono::milliseconds loss_half_life{10000};
    };
    /* A door's limits: `places` in all, at most `share` to one peer, the
     * rest as the defaults above. */
    static Limits shared(size_t places, size_t share, bool replace_own, bool share_always = false);

    struct Admission {
        Place place = 0;     /* the newcomer's place; 0: refused */
        Place displaced = 0; /* a place the door ends now; 0: none */
        PeerKey displaced_peer;
        bool own = false;    /* displaced was the newcomer's own */
    };

    struct Stats {
        size_t held = 0;      /* places counted (pinned ones are not) */
        size_t peers = 0;     /* entries kept */
        unsigned long refused = 0;
        unsigned long displaced = 0; /* places taken for another peer */
    };

    explicit PeerTable(Limits limits);
    PeerTable(const PeerTable &) = delete;
    PeerTable &operator=(const PeerTable &) = delete;

    /* What kind of place is asked for (a service, say): the rule counts
     * a peer's places of each kind apart; 0 for a door of one kind. */
    using Kind = std::uintptr_t;

    /* Asks for a place for `peer`; see the rules above. */
    Admission admit(const PeerKey &peer, Clock::time_point now = Clock::now(), Kind kind = 0);
    /* The place is given back (no-op for 0, unknown or displaced places). */
    void release(Place place);
    /* The door takes a place away for a newcomer of its own choosing (a
     * subscriber that takes no events, say): the place is no longer
     * counted and its peer's cool-down starts as when admit displaces it.
     * False when the place was not counted. */
    bool take_away(Place place, Clock::time_point now = Clock::now());
    /* The place did the door's work now (and is active now), and counts
     * as doing it until told otherwise; with false, it no longer counts
     * (a subscriber that stopped taking its events, say). */
    void worked(Place place, bool done = true, Clock::time_point now = Clock::now());
    /* The place did the door's work now: it counts as doing it for `lapse`
     * from now (or as long as an earlier mark still holds, if longer),
     * then no longer unless it works again. */
    void worked_for(Place place, Clock::duration lapse, Clock::time_point now = Clock::now());
    /* While busy the place counts as doing the work, whatever its marks;
     * once no longer busy, it counts for `lapse` more. */
    void busy(Place place, bool on, Clock::duration lapse = Clock::duration::zero(),
              Clock::time_point now = Clock::now());
    /* True while the place counts as doing the door's work. */
    bool working(Place place, Clock::time_point now = Clock::now()) const;
    /* The place was active now: for one doing the door's work, its
     * idle time starts again. */
    void touch(Place place, Clock::time_point now = Clock::now());
    /* A pinned place is not counted and never displaced. */
    void pin(Place place, bool pinned);
    /* True while the place is counted (not released, not displaced). */
    bool holds(Place place) const;

    size_t held(const PeerKey &peer) const;
    bool cooling(const PeerKey &peer, Clock::time_point now = Clock::now()) const;
    Stats stats() const;
    const Limits &limits() const { return limits_; }
    /* Forgets every place and peer. */
    void clear();

  private:
    struct Slot {
        PeerKey peer;
        Kind kind = 0;
        Clock::time_point since;
        Clock::time_point active;    /* its last work, or touch */
        Clock::time_point last_work; /* its last work */
        Clock::time_point worked_until; /* the mark holds before this */
        bool busy = false;
        bool pinned = false;
        bool working(Clock::time_point now) const { return busy || now < worked_until; }
        /* It worked now: the mark holds `lapse` from now at least. */
        void worked_for(Clock::duration lapse, Clock::time_point now)
        {
            active = last_work = now;
            worked_until = std::max(worked_until, now + lapse);
        }
    };
    struct Entry {
        size_t held = 0;
        double losses = 0; /* decayed count of places lost to others */
        Clock::time_point last_loss;
        Clock::time_point last_arrival;
        unsigned strikes = 0;
        Clock::time_point cool_until;
        Clock::time_point last_strike;
    };

    Entry &entry(const PeerKey &peer, Clock::time_point now);
    double losses_at(const Entry &e, Clock::time_point now) const;
    void lost(Entry &e, size_t held_before, Clock::time_point now);
    void strike(Entry &e, Clock::time_point now);
    Place victim_of(const PeerKey &newcomer, bool own, Clock::time_point now) const;
    void drop_slot(std::map<Place, Slot>::iterator it);
    void forget_some(Clock::time_point now);

    const Limits limits_;
    mutable std::mutex lock_;
    std::map<Place, Slot> slots_;
    std::map<PeerKey, Entry> entries_;
    Place next_ = 1;
    size_t held_ = 0;
    unsigned long refused_ = 0, displaced_ = 0;
};

} // namespace tq58

#endif
