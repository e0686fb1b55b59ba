#pragma once

// Where the window draws the other animals between the room's ticks. Ticks reach a window on a
// lossy link in bursts (TCP holds every later tick back until a lost one is resent), so drawing
// the mirror's squares as they are makes animals stop and then jump. Interp draws each other
// player a short, adaptive delay behind the ticks: a move slides from the square it left to the
// square it reached, a merged tick's longer move walks the straight line, and an animal whose next
// tick is late holds its square. A drawn animal only ever goes forward along the path it was told.
//
// The delay is 50 ms plus the jitter of tick arrivals (how much later than 50 ms after the
// previous one a tick arrived: a new peak is taken at once, it fades by 50 ms per second; a
// silence over a second, a pause or a stalled room, is not counted), kept within MinDelay and
// MaxDelay; it starts at 100 ms. Ticks that arrive together are drawn at least 25 ms apart, and no
// tick later than MaxDelay after it came; no animal is drawn faster than a square per 40 ms.
// Squares dug and crystals taken are not delayed: they change when the tick arrives. Who is seen
// or heard goes by the mirror's squares. The own animal is not tracked: it is drawn where the
// mirror predicts it.
//
// One Interp belongs to the window's display thread and is fed from the mirror it draws (under
// the client's Mu, which Interp never takes). No clock of its own: every call is given the time.

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "client/client.h"
#include "proto/records.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace tunelov::client {

inline constexpr std::chrono::milliseconds MinDelay{50};
inline constexpr std::chrono::milliseconds MaxDelay{300};
inline constexpr std::chrono::milliseconds FirstDelay{100};
// A move of more squares than this (a new spawn, a rejoin far away) is shown at once, unless it
// comes just after a silence long enough to have walked it (the room merged the ticks it missed).
inline constexpr std::int64_t SnapSquares = 12;
// Waypoints kept per animal; a longer queue only happens when ticks pile up faster than the
// animal is drawn, and then the newest square replaces the last one queued.
inline constexpr std::size_t MaxWaypoints = 8;

// One frame's view of the mirror: what Interp needs and nothing else.
struct TickView {
    std::int64_t ticks = 0;  // ticks the mirror has applied
    std::int64_t rounds = 0; // start messages it has applied
    SteadyTime tickAt{};     // when it applied the latest tick
    std::int64_t ownID = 0;
    const std::map<std::int64_t, proto::Pos>* pos = nullptr;
};

struct Spot {
    double x = 0;
    double y = 0;
    bool operator==(const Spot&) const = default;
};

class Interp {
public:
    // Once per frame, before any At, with the frame's time.
    void Update(SteadyTime now, const TickView& v);
    // The same, read from a client whose Mu the caller holds.
    void Update(SteadyTime now, const Client& cl) REQUIRES(cl.Mu);
    // Where to draw the entry p this frame: its square exactly unless it is being walked to.
    Spot At(const proto::Pos& p) const;

    std::chrono::nanoseconds Delay() const { return delay_; }
    std::size_t Tracks() const { return tracks_.size(); }
    std::size_t Waypoints() const; // over all tracks

private:
    struct Waypoint {
        std::int64_t x = 0;
        std::int64_t y = 0;
        SteadyTime t{}; // the drawn animal stands here at t
    };
    using Track = std::vector<Waypoint>; // waypoints in time order; the first is behind or at now

    void reset(SteadyTime now, const TickView& v);
    void measure(std::int64_t ticks, SteadyTime at);
    // When the tick that came at `at` is drawn.
    void schedule(std::int64_t ticks, SteadyTime at);
    void follow(SteadyTime now, const TickView& v, bool ticked);
    void walk(Track& tr, const proto::Pos& p, SteadyTime now, bool ticked) const;
    // Walks to p's square after the waypoints queued.
    void queue(Track& tr, const proto::Pos& p, SteadyTime now) const;
    static void prune(Track& tr, SteadyTime now);

    std::map<std::int64_t, Track> tracks_; // every other player of the mirror's Pos
    const Client* source_ = nullptr;       // the mirror last seen, only compared
    SteadyTime now_{};
    std::int64_t ticks_ = 0;
    std::int64_t rounds_ = -1; // nothing seen yet
    SteadyTime tickAt_{};      // arrival of the latest tick seen
    SteadyTime due_{};         // when the latest tick seen is drawn
    SteadyTime prevDue_{};     // when the tick before it is drawn
    std::chrono::nanoseconds jitter_ = FirstDelay - MinDelay;
    std::chrono::nanoseconds delay_ = FirstDelay;
    std::int64_t reach_ = SnapSquares; // the longest move walked, not placed, until reachUntil_
    SteadyTime reachUntil_{};
};

} // namespace tunelov::client
