/*
 * peer_table.h - one accounting of the peers at a door: who holds which of
 * the door's bounded places (connections, relays, subscriptions, waiting
 * answers, sessions), so that a few addresses get a few places, never all.
 *
 * A peer is one host address: an IPv4 address, or a whole IPv6 address (a
 * home network shares one /64 among all its hosts, the router's prefix and
 * fe80::/64, so a prefix would make every IPv6 host of the house one peer).
 * An IPv4-mapped IPv6 address is its IPv4 address. The port never counts.
 *
 * A door keeps one PeerTable and asks it before it gives a place:
 *   - while another peer holds places too, a peer holds at most `share`
 *     (the fair part; a quarter of the bound, say); alone it may take
 *     every free place (share_always: the share binds always);
 *   - below the bound a place is given;
 *   - at the bound a newcomer takes the place of the peer holding the most,
 *     the place of that peer the door's choice names (its oldest, or its
 *     idlest); among peers holding as many, the one that arrived most
 *     often lately, or (ties_by_arrivals false: where sources are cheap to
 *     make up, and a real one that asks often must not be the one to go)
 *     the one whose place comes first by the door's choice;
 *   - a peer that is itself among those holding the most replaces one of
 *     its own places (or is refused, as the door chooses): it never takes
 *     another's;
 *   - a peer whose place was just taken cannot take another's until a
 *     cool-down has passed; the cool-down doubles each time its place is
 *     taken again or it tries while cooling, up to cool_down_max, and
 *     starts over after a quiet cool_down_max. It may still take a free
 *     place or replace its own.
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
        bool replace_own = true; /* a peer at its share (or among the top at the
                                    bound) replaces its own place; else refused */
        bool share_always = false; /* the share binds a peer alone too */
        std::chrono::milliseconds cool_down{1000};
        std::chrono::milliseconds cool_down_max{64000};
        /* Arrivals count toward "most often lately" with this half-life. */
        std::chrono::milliseconds arrival_half_life{10000};
        bool ties_by_arrivals = true;
    };
    /* A door's limits: `places` in all, at most `share` to one peer, the
     * rest as the defaults above. */
    static Limits shared(size_t places, size_t share, bool replace_own, bool share_always = false);

    /* Which of the chosen peer's places gives way. */
    enum class Choice {
        oldest, /* taken first */
        idlest, /* least recently touched; never touched counts idlest */
    };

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

    explicit PeerTable(Limits limits, Choice choice = Choice::oldest);
    PeerTable(const PeerTable &) = delete;
    PeerTable &operator=(const PeerTable &) = delete;

    /* Asks for a place for `peer`; see the rules above. */
    Admission admit(const PeerKey &peer, Clock::time_point now = Clock::now());
    /* The place is given back (no-op for 0, unknown or displaced places). */
    void release(Place place);
    /* The door takes a place away for a newcomer of its own choosing (a
     * subscriber that takes no events, say): the place is no longer
     * counted and its peer's cool-down starts as when admit displaces it.
     * False when the place was not counted. */
    bool take_away(Place place, Clock::time_point now = Clock::now());
    /* The place was active now (for Choice::idlest). */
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
        Clock::time_point since;
        Clock::time_point active; /* == epoch: never touched */
        bool pinned = false;
    };
    struct Entry {
        size_t held = 0;
        double arrivals = 0; /* decayed count */
        Clock::time_point last_arrival;
        unsigned strikes = 0;
        Clock::time_point cool_until;
        Clock::time_point last_strike;
    };

    Entry &entry(const PeerKey &peer, Clock::time_point now);
    double arrivals_at(const Entry &e, Clock::time_point now) const;
    void strike(Entry &e, Clock::time_point now);
    Place victim_of(const PeerKey *peer, size_t most) const;
    void drop_slot(std::map<Place, Slot>::iterator it);
    void forget_some(Clock::time_point now);

    const Limits limits_;
    const Choice choice_;
    mutable std::mutex lock_;
    std::map<Place, Slot> slots_;
    std::map<PeerKey, Entry> entries_;
    Place next_ = 1;
    size_t held_ = 0;
    unsigned long refused_ = 0, displaced_ = 0;
};

} // namespace tq58

#endif
