// The other animals drawn a little behind the room's ticks: see interp.h for the rule.

#include "client/interp.h"

#include "game/rules.h"

#include <algorithm>
#include <cmath>

namespace tunelov::client {

namespace {

using std::chrono::nanoseconds;

constexpr std::chrono::milliseconds TickPeriod{50};
// Ticks that arrive together after a hold-up are drawn at least this far apart, so the backlog
// plays out at up to twice the room's pace instead of all at once.
constexpr std::chrono::milliseconds BurstTick{25};
// The fastest drawn walk, one square per 40 ms: under half a square per 60 Hz frame.
constexpr std::chrono::milliseconds PerSquare{40};
// Silence longer than this (a pause, a room that stopped answering) is not jitter to smooth over.
constexpr std::chrono::seconds NotJitter{1};
// A jitter peak fades by this much per unit of time: 50 ms per second.
constexpr double FadeRate = 0.05;
// After a silence the room's first ticks may carry all it missed in one (the room merges what a
// link did not take): for this long, a move that could have been walked in the silence is walked.
constexpr std::chrono::seconds AfterSilence{2};

// Squares walked between two squares, saturating for positions far off any map (a walk is never
// timed for more than this).
constexpr std::int64_t FarSquares = 4 * SnapSquares;

std::int64_t squares(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    const double d = std::abs(static_cast<double>(x1) - static_cast<double>(x0)) +
                     std::abs(static_cast<double>(y1) - static_cast<double>(y0));
    return d > static_cast<double>(FarSquares) ? FarSquares + 1 : static_cast<std::int64_t>(d);
}

} // namespace

void Interp::Update(SteadyTime now, const Client& cl) {
    if (source_ != &cl) {
        source_ = &cl;
        rounds_ = -1; // another room's animals are never walked from this one's squares
    }
    Update(now, TickView{cl.Ticks, cl.Rounds, cl.TickAt, cl.ID, &cl.Pos});
}

void Interp::Update(SteadyTime now, const TickView& v) {
    now_ = now;
    if (v.pos == nullptr) {
        tracks_.clear();
        return;
    }
    // A new round, or another client's mirror: every animal starts where it stands.
    if (v.rounds != rounds_ || v.ticks < ticks_) {
        reset(now, v);
        return;
    }
    const bool ticked = v.ticks != ticks_;
    if (ticked) {
        measure(v.ticks, v.tickAt);
    }
    follow(now, v, ticked);
}

void Interp::reset(SteadyTime now, const TickView& v) {
    tracks_.clear();
    rounds_ = v.rounds;
    ticks_ = v.ticks;
    tickAt_ = v.tickAt;
    due_ = prevDue_ = now;
    follow(now, v, false);
}

// The silence before this tick, beyond the room's period, is what makes a drawn animal hold: the
// delay follows its peaks.
void Interp::measure(std::int64_t ticks, SteadyTime at) {
    const nanoseconds gap = at - tickAt_;
    if (gap >= nanoseconds::zero() && gap <= NotJitter) {
        const nanoseconds late =
            std::clamp<nanoseconds>(gap - TickPeriod, nanoseconds::zero(), MaxDelay - MinDelay);
        const auto fade =
            nanoseconds(static_cast<nanoseconds::rep>(static_cast<double>(gap.count()) * FadeRate));
        jitter_ = std::max({late, jitter_ - fade, nanoseconds::zero()});
        delay_ = std::clamp<nanoseconds>(MinDelay + jitter_, MinDelay, MaxDelay);
    }
    if (gap > NotJitter) {
        reach_ = std::clamp<std::int64_t>(gap / game::WalkDelay + 1, SnapSquares, FarSquares);
        reachUntil_ = at + AfterSilence;
    }
    schedule(ticks, at);
}

void Interp::schedule(std::int64_t ticks, SteadyTime at) {
    const std::int64_t k = std::min<std::int64_t>(ticks - ticks_, MaxDelay / BurstTick);
    prevDue_ = due_;
    // Never drawn later than MaxDelay after it came, however long the backlog.
    due_ = std::clamp(due_ + k * BurstTick, at + delay_, at + MaxDelay);
    ticks_ = ticks;
    tickAt_ = at;
}

// Bounded by the mirror: one track per other player it lists.
void Interp::follow(SteadyTime now, const TickView& v, bool ticked) {
    const auto& pos = *v.pos;
    std::erase_if(tracks_,
                  [&](const auto& t) { return t.first == v.ownID || !pos.contains(t.first); });
    for (const auto& [id, p] : pos) {
        if (id == v.ownID) {
            continue;
        }
        auto [it, fresh] = tracks_.try_emplace(id);
        if (fresh) {
            it->second.push_back(Waypoint{p.X, p.Y, now});
        } else {
            walk(it->second, p, now, ticked);
        }
    }
}

// A move the mirror shows: it leaves when the tick before it is drawn (or now, if the animal was
// already holding), and takes until this tick is drawn, at least PerSquare for each square.
// Waypoints are trimmed only for a new one: trimming on a frame with no tick dropped the square
// the animal was walking to, and the move to the mirror's square then looked untold and snapped.
void Interp::walk(Track& tr, const proto::Pos& p, SteadyTime now, bool ticked) const {
    prune(tr, now);
    const Waypoint told = tr.back();
    if (told.x == p.X && told.y == p.Y) {
        return;
    }
    const std::int64_t reach = now < reachUntil_ ? reach_ : SnapSquares;
    if (!ticked || squares(told.x, told.y, p.X, p.Y) > reach) {
        tr.assign(1, Waypoint{p.X, p.Y, now});
        return;
    }
    queue(tr, p, now);
}

void Interp::queue(Track& tr, const proto::Pos& p, SteadyTime now) const {
    // The newest square replaces the last one queued: the animal walks straight from the one
    // before. Never the first two: MaxWaypoints leaves the current stretch alone.
    while (tr.size() + 2 > MaxWaypoints) {
        tr.pop_back();
    }
    const Waypoint last = tr.back();
    const std::int64_t n = squares(last.x, last.y, p.X, p.Y);
    const SteadyTime depart = std::max({prevDue_, last.t, now});
    if (depart > last.t) {
        tr.push_back(Waypoint{last.x, last.y, depart});
    }
    tr.push_back(Waypoint{p.X, p.Y, std::max(due_, depart + n * PerSquare)});
}

// Drops the waypoints already passed, keeping the one the animal walks from.
void Interp::prune(Track& tr, SteadyTime now) {
    std::size_t passed = 0;
    while (passed + 1 < tr.size() && tr[passed + 1].t <= now) {
        ++passed;
    }
    tr.erase(tr.begin(), tr.begin() + static_cast<std::ptrdiff_t>(passed));
}

std::size_t Interp::Waypoints() const {
    std::size_t n = 0;
    for (const auto& [id, tr] : tracks_) {
        n += tr.size();
    }
    return n;
}

Spot Interp::At(const proto::Pos& p) const {
    const auto it = tracks_.find(p.ID);
    if (it == tracks_.end() || it->second.empty()) {
        return Spot{static_cast<double>(p.X), static_cast<double>(p.Y)};
    }
    const Track& tr = it->second;
    const auto to =
        std::find_if(tr.begin(), tr.end(), [&](const Waypoint& w) { return w.t > now_; });
    if (to == tr.end() || to == tr.begin()) {
        const Waypoint& w = to == tr.end() ? tr.back() : tr.front();
        return Spot{static_cast<double>(w.x), static_cast<double>(w.y)};
    }
    const Waypoint& from = *(to - 1);
    const double f = std::chrono::duration<double>(now_ - from.t).count() /
                     std::chrono::duration<double>(to->t - from.t).count();
    return Spot{static_cast<double>(from.x) + f * static_cast<double>(to->x - from.x),
                static_cast<double>(from.y) + f * static_cast<double>(to->y - from.y)};
}

} // namespace tunelov::client
