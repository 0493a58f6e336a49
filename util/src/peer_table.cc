/*
 * peer_table.cc - the accounting of peers at a door (see peer_table.h).
 *
 * Owns the places given out (whether each is doing the door's work, and
 * when it last did) and one entry per peer (its count, the places it lost
 * to others lately, its cool-down). Sizes are a door's bound, a few hundred places
 * at most, so the choices walk the places directly.
 */
#include "peer_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tq58 {

PeerKey peer_key(const sockaddr *a)
{
    PeerKey k;
    if (!a)
        return k;
    if (a->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(a);
        k.family = AF_INET;
        std::memcpy(k.addr.data(), &v4->sin_addr, 4);
    } else if (a->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(a);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            k.family = AF_INET;
            std::memcpy(k.addr.data(), &v6->sin6_addr.s6_addr[12], 4);
        } else {
            k.family = AF_INET6;
            std::memcpy(k.addr.data(), &v6->sin6_addr, 16);
        }
    }
    // Any process of the box can send from every loopback address: they
    // are one host, the box itself.
    if ((k.family == AF_INET && k.addr[0] == 127) ||
        (k.family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr *>(k.addr.data())))) {
        k = PeerKey{};
        k.family = AF_INET;
        k.addr[0] = 127;
        k.addr[3] = 1;
    }
    return k;
}

std::string peer_text(const PeerKey &k)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (k.family == AF_INET || k.family == AF_INET6)
        inet_ntop(k.family, k.addr.data(), text, sizeof text);
    return text;
}

PeerTable::Limits PeerTable::shared(size_t places, size_t share, bool replace_own, bool share_always)
{
    Limits l;
    l.places = places;
    l.share = share;
    l.replace_own = replace_own;
    l.share_always = share_always;
    return l;
}

PeerTable::PeerTable(Limits limits) : limits_(limits) {}

/* The peer's losses as they count at `now` (each halves over the
 * half-life). */
double PeerTable::losses_at(const Entry &e, Clock::time_point now) const
{
    if (e.losses <= 0)
        return 0;
    const double half = std::max<double>(1, static_cast<double>(limits_.loss_half_life.count()));
    const double ms = std::chrono::duration<double, std::milli>(now - e.last_loss).count();
    return e.losses * std::exp2(-std::max(0.0, ms) / half);
}

PeerTable::Entry &PeerTable::entry(const PeerKey &peer, Clock::time_point now)
{
    auto it = entries_.find(peer);
    if (it != entries_.end())
        return it->second;
    forget_some(now);
    Entry &e = entries_[peer];
    e.last_arrival = now;
    return e;
}

/* Keeps the entries within their bound: a peer holding nothing that
 * arrived least recently is forgotten, one in its cool-down last. */
void PeerTable::forget_some(Clock::time_point now)
{
    size_t bound = limits_.peers ? limits_.peers : std::max<size_t>(256, 4 * limits_.places);
    bound = std::max(bound, limits_.places + 1);
    while (entries_.size() >= bound) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.held == 0 &&
                (oldest == entries_.end() ||
                 std::make_pair(now < it->second.cool_until, it->second.last_arrival) <
                     std::make_pair(now < oldest->second.cool_until, oldest->second.last_arrival)))
                oldest = it;
        if (oldest == entries_.end())
            return;
        entries_.erase(oldest);
    }
}

/* The peer's cool-down starts, or grows when it was recent. */
void PeerTable::strike(Entry &e, Clock::time_point now)
{
    if (e.strikes > 0 && now - e.last_strike > limits_.cool_down_max)
        e.strikes = 0;
    e.strikes = std::min(e.strikes + 1, 30u);
    e.last_strike = now;
    auto length = limits_.cool_down;
    for (unsigned i = 1; i < e.strikes && length < limits_.cool_down_max; i++)
        length *= 2;
    e.cool_until = now + std::min(length, limits_.cool_down_max);
}

/* A place of the peer was taken for another (it held `held_before`):
 * counted as a loss; a cool-down only when it held more than its share. */
void PeerTable::lost(Entry &e, size_t held_before, Clock::time_point now)
{
    e.losses = losses_at(e, now) + 1;
    e.last_loss = now;
    if (held_before > limits_.share)
        strike(e, now);
}

/* The place that gives way at the bound (see the header): of the
 * newcomer's own places (own), or of the places of others that may give
 * way to the newcomer; 0 when none may. Counts are of each place's kind. */
PeerTable::Place PeerTable::victim_of(const PeerKey &newcomer, bool own, Clock::time_point now) const
{
    struct Rank {
        bool idle_place;
        size_t held;
        double losses;
        Clock::duration idle;
        auto operator<=>(const Rank &) const = default;
    };
    std::map<std::pair<PeerKey, Kind>, size_t> held;
    for (const auto &[place, s] : slots_)
        if (!s.pinned)
            held[{s.peer, s.kind}]++;
    auto count = [&](const PeerKey &peer, Kind kind) {
        auto it = held.find({peer, kind});
        return it == held.end() ? size_t(0) : it->second;
    };
    Place best = 0;
    Rank b{};
    for (const auto &[place, s] : slots_) {
        if (s.pinned || (s.peer == newcomer) != own)
            continue;
        auto e = entries_.find(s.peer);
        if (e == entries_.end())
            continue;
        const bool working = s.working(now);
        const size_t mine = count(s.peer, s.kind);
        if (!own && mine <= count(newcomer, s.kind) + (working ? 1 : 0))
            continue;
        Rank r{!working, mine, losses_at(e->second, now),
               now - (working ? s.active : std::max(s.since, s.last_work))};
        if (!best || r > b) {
            best = place;
            b = r;
        }
    }
    return best;
}

void PeerTable::drop_slot(std::map<Place, Slot>::iterator it)
{
    if (!it->second.pinned) {
        auto e = entries_.find(it->second.peer);
        if (e != entries_.end() && e->second.held > 0)
            e->second.held--;
        held_--;
    }
    slots_.erase(it);
}

PeerTable::Admission PeerTable::admit(const PeerKey &peer, Clock::time_point now, Kind kind)
{
    std::lock_guard<std::mutex> lock(lock_);
    Admission a;
    Entry &me = entry(peer, now);
    me.last_arrival = now;

    auto give = [&]() {
        Place p = next_++;
        Slot &s = slots_[p];
        s.peer = peer;
        s.kind = kind;
        s.since = s.active = now;
        me.held++;
        held_++;
        a.place = p;
        return a;
    };
    auto own = [&]() {
        Place v = limits_.replace_own ? victim_of(peer, true, now) : 0;
        if (!v) {
            refused_++;
            return a;
        }
        drop_slot(slots_.find(v));
        a.displaced = v;
        a.displaced_peer = peer;
        a.own = true;
        return give();
    };

    // The share binds while another peer holds places too.
    if (me.held >= limits_.share && (limits_.share_always || held_ > me.held))
        return own();
    if (held_ < limits_.places)
        return give();

    // At the bound: a place of another gives way by the rule, or none may
    // (the newcomer holds as many as any, or every place that may go has
    // done its work for a peer holding little).
    Place v = victim_of(peer, false, now);
    if (!v)
        return own();
    if (now < me.cool_until) {
        // It lost a place while it held more than its share: it cannot
        // take another's yet, and trying makes it wait longer.
        strike(me, now);
        refused_++;
        return a;
    }
    const PeerKey victim = slots_.at(v).peer;
    Entry &ve = entries_[victim];
    const size_t before = ve.held;
    drop_slot(slots_.find(v));
    lost(ve, before, now);
    displaced_++;
    a.displaced = v;
    a.displaced_peer = victim;
    return give();
}

bool PeerTable::take_away(Place place, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    if (it == slots_.end() || it->second.pinned)
        return false;
    const PeerKey peer = it->second.peer;
    Entry &e = entry(peer, now);
    const size_t before = e.held;
    drop_slot(it);
    lost(e, before, now);
    displaced_++;
    return true;
}

void PeerTable::release(Place place)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    if (it != slots_.end())
        drop_slot(it);
}

void PeerTable::worked(Place place, bool done, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    if (it == slots_.end())
        return;
    Slot &s = it->second;
    if (done) {
        s.active = s.last_work = now;
        s.worked_until = Clock::time_point::max();
    } else {
        s.worked_until = Clock::time_point{};
        s.busy = false;
    }
}

void PeerTable::worked_for(Place place, Clock::duration lapse, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    if (it != slots_.end())
        it->second.worked_for(lapse, now);
}

void PeerTable::busy(Place place, bool on, Clock::duration lapse, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    if (it == slots_.end())
        return;
    Slot &s = it->second;
    if (!on && s.busy)
        s.worked_for(lapse, now);
    else
        s.active = s.last_work = now;
    s.busy = on;
}

bool PeerTable::working(Place place, Clock::time_point now) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    return it != slots_.end() && it->second.working(now);
}

void PeerTable::touch(Place place, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    if (it != slots_.end())
        it->second.active = now;
}
void PeerTable::pin(Place place, bool pinned)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = slots_.find(place);
    if (it == slots_.end() || it->second.pinned == pinned)
        return;
    it->second.pinned = pinned;
    Entry &e = entries_[it->second.peer];
    if (pinned) {
        e.held--;
        held_--;
    } else {
        e.held++;
        held_++;
    }
}

bool PeerTable::holds(Place place) const
{
    std::lock_guard<std::mutex> lock(lock_);
    return slots_.count(place) != 0;
}

size_t PeerTable::held(const PeerKey &peer) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(peer);
    return it == entries_.end() ? 0 : it->second.held;
}

bool PeerTable::cooling(const PeerKey &peer, Clock::time_point now) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(peer);
    return it != entries_.end() && now < it->second.cool_until;
}

PeerTable::Stats PeerTable::stats() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return Stats{held_, entries_.size(), refused_, displaced_};
}

void PeerTable::clear()
{
    std::lock_guard<std::mutex> lock(lock_);
    slots_.clear();
    entries_.clear();
    held_ = 0;
}

} // namespace tq58
