// The other animals drawn between ticks: tick arrival patterns played into Interp frame by frame
// at 60 Hz on an injected clock, checking what a child would see: no animal goes back along its
// path, none moves more than a square from one frame to the next except where it is placed anew,
// and the delay follows the jitter within its bounds.

#include "client/client.h"
#include "client/interp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tunelov::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Positions = std::map<std::int64_t, proto::Pos>;

constexpr std::int64_t Own = 1;
const SteadyTime T0 = SteadyTime{} + 1h;
constexpr nanoseconds Frame = 16'666'667ns;

struct Tick {
    SteadyTime sent;
    SteadyTime at; // arrival
    Positions pos;
    std::int64_t round = 1;
};

proto::Pos at(std::int64_t id, std::int64_t x, std::int64_t y) {
    return proto::Pos{id, x, y, id, 0, true, 0};
}

// n ticks 50 ms apart: the own player stands still, players 2 and 3 walk right one square every
// three ticks (the walking pace), player 4 walks down one square every six (the digging pace).
std::vector<Tick> walking(int n) {
    std::vector<Tick> out;
    for (int i = 0; i < n; ++i) {
        Tick t;
        t.sent = T0 + i * 50ms;
        t.at = t.sent;
        t.pos = {{Own, at(Own, 5, 5)},
                 {2, at(2, 10 + i / 3, 10)},
                 {3, at(3, 20 + i / 3, 12)},
                 {4, at(4, 30, 3 + i / 6)}};
        out.push_back(std::move(t));
    }
    return out;
}

// Arrival patterns: each gives the arrival of a tick from its sending time, kept in order as one
// TCP stream keeps it.
using Pattern = std::function<SteadyTime(SteadyTime sent, int i)>;

std::vector<Tick> arriving(std::vector<Tick> ticks, const Pattern& when) {
    SteadyTime last{};
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        ticks[i].at = std::max(when(ticks[i].sent, static_cast<int>(i)), last);
        last = ticks[i].at;
    }
    return ticks;
}

struct Seen {
    double maxStep = 0;        // the longest move between two frames, snaps left out
    double worstBack = 0;      // the furthest any animal went back along x + y
    int snaps = 0;             // frames where an animal was placed anew, exactly on its square
    nanoseconds lowDelay = 1h; // the delay's range over the run, and where it ended
    nanoseconds highDelay{};
    nanoseconds lastDelay{};
    // Player 2 walks all the time: the longest it stood still on screen, drawn here and drawn
    // on its mirror square as the window did before.
    nanoseconds longestStill{};
    nanoseconds squareStill{};
    std::map<std::int64_t, Spot> end; // where each animal was drawn on the last frame
    Positions mirror;                 // what the mirror showed then
};

// Frames at 60 Hz from the first tick's sending to 600 ms after the last arrival. The mirror
// applies every tick that arrived by the frame, as the client's reader would have.
Seen play(const std::vector<Tick>& ticks) {
    Interp in;
    Seen s;
    TickView v;
    v.ownID = Own;
    v.rounds = 1;
    Positions mirror;
    std::map<std::int64_t, Spot> before;
    std::size_t next = 0;
    const SteadyTime settled = ticks.front().sent + 3s; // the delay has found the jitter
    SteadyTime moved = ticks.front().sent;
    SteadyTime squareMoved = moved;
    std::int64_t square = -1;
    const SteadyTime stop = ticks.back().at + 600ms;
    for (SteadyTime now = ticks.front().sent; now <= stop; now += Frame) {
        const std::int64_t round = v.rounds;
        std::map<std::int64_t, bool> fresh;
        for (; next < ticks.size() && ticks[next].at <= now; ++next) {
            for (const auto& [id, p] : ticks[next].pos) {
                fresh[id] = !mirror.contains(id) || ticks[next].round != v.rounds;
            }
            mirror = ticks[next].pos;
            v.rounds = ticks[next].round;
            ++v.ticks;
            v.tickAt = ticks[next].at;
        }
        if (mirror.contains(2) && mirror.at(2).X != square) {
            if (now > settled) {
                s.squareStill = std::max(s.squareStill, now - squareMoved - Frame);
            }
            square = mirror.at(2).X;
            squareMoved = now;
        }
        v.pos = &mirror;
        in.Update(now, v);
        s.lowDelay = std::min(s.lowDelay, in.Delay());
        s.highDelay = std::max(s.highDelay, in.Delay());
        std::map<std::int64_t, Spot> drawn;
        for (const auto& [id, p] : mirror) {
            const Spot d = in.At(p);
            drawn[id] = d;
            const auto was = before.find(id);
            if (was == before.end() || fresh[id] || round != v.rounds) {
                s.snaps += d == Spot{double(p.X), double(p.Y)} ? 1 : 0;
                continue;
            }
            const double dx = d.x - was->second.x;
            const double dy = d.y - was->second.y;
            s.maxStep = std::max(s.maxStep, std::hypot(dx, dy));
            if (id == 2 && dx != 0) {
                if (now > settled) {
                    s.longestStill = std::max(s.longestStill, now - moved - Frame);
                }
                moved = now;
            }
            s.worstBack = std::max(s.worstBack, -(dx + dy));
        }
        before = std::move(drawn);
    }
    s.lastDelay = in.Delay();
    s.end = before;
    s.mirror = mirror;
    EXPECT_LE(in.Tracks(), mirror.size());
    return s;
}

void expectSettled(const Seen& s) {
    for (const auto& [id, p] : s.mirror) {
        EXPECT_EQ(s.end.at(id), (Spot{double(p.X), double(p.Y)})) << "player " << id;
    }
}

TEST(Interp, ArrivalPatterns) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> jitter(-40, 40);
    struct Case {
        std::string name;
        Pattern when;
        nanoseconds lastLow, lastHigh; // where the delay ends up
        nanoseconds peakAtLeast;       // the highest it went
        nanoseconds still;             // the longest a walking animal may stand still
    };
    const Case cases[] = {
        {"steady 50 ms, 30 ms away", [](SteadyTime s, int) { return s + 30ms; }, MinDelay,
         MinDelay + 5ms, FirstDelay, 110ms},
        {"120 ms with jitter of 40 ms either way",
         [&](SteadyTime s, int) { return s + 120ms + jitter(rng) * 1ms; }, 60ms, 190ms, 110ms,
         200ms},
        {"every 1.3 s a 300 ms hold, then the held ticks at once",
         [](SteadyTime s, int i) {
             const int phase = (i * 50) % 1300;
             return phase >= 1000 ? s - phase * 1ms + 1300ms + 20ms : s + 20ms;
         },
         250ms, MaxDelay, 250ms, 220ms},
        // A lost segment holds the stream until it is sent again, half a second later; the
        // held ticks then come a round trip's pieces apart, a few frames in a row.
        {"250 ms with jitter of 80 ms, one tick in twenty held for a resend",
         [&](SteadyTime s, int i) {
             const int held = i % 20 - 7;
             return held >= 0 && held < 10 ? s - held * 50ms + 750ms + held * 15ms
                                           : s + 250ms + jitter(rng) * 2ms;
         },
         MinDelay, MaxDelay, MaxDelay, 700ms},
        // After an outage TCP hands the backlog over in pieces: a tick or two every frame,
        // faster than they are drawn, each with a move that queues waypoints.
        {"a 2 s outage, then the held ticks over 200 ms",
         [](SteadyTime s, int i) {
             return i >= 60 && i < 100 ? T0 + 100 * 50ms + (i - 60) * 5ms : s + 30ms;
         },
         MinDelay, MaxDelay, FirstDelay, 2300ms},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Seen s = play(arriving(walking(200), k.when));
        EXPECT_LE(s.maxStep, 0.5) << "under half a square per frame";
        EXPECT_LE(s.worstBack, 1e-9) << "nobody goes back";
        EXPECT_EQ(s.snaps, 4) << "each animal is placed once, exactly";
        EXPECT_GE(s.lowDelay, MinDelay);
        EXPECT_LE(s.highDelay, MaxDelay);
        EXPECT_GE(s.highDelay, k.peakAtLeast);
        EXPECT_GE(s.lastDelay, k.lastLow);
        EXPECT_LE(s.lastDelay, k.lastHigh);
        EXPECT_LE(s.longestStill, k.still);
        expectSettled(s);
    }
}

// A tick merged after a hold-up moves an animal four squares: it walks them, straight.
TEST(Interp, MergedTickWalksTheLine) {
    std::vector<Tick> ticks = walking(20);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        ticks[i].pos[2] = at(2, i < 10 ? 10 : 12, i < 10 ? 10 : 12);
    }
    ticks.erase(ticks.begin() + 6, ticks.begin() + 10); // the room merged four ticks into one
    const Seen s = play(ticks);
    EXPECT_LE(s.maxStep, 0.5);
    EXPECT_LE(s.worstBack, 1e-9);
    expectSettled(s);

    // Midway the animal stands on the diagonal between the two squares.
    Interp in;
    Positions mirror = {{2, at(2, 10, 10)}};
    TickView v{1, 1, T0, Own, &mirror};
    in.Update(T0, v);
    mirror[2] = at(2, 14, 10);
    v.ticks = 2;
    v.tickAt = T0 + 250ms;
    bool between = false;
    for (SteadyTime now = v.tickAt; now < v.tickAt + 500ms; now += Frame) {
        in.Update(now, v);
        const Spot d = in.At(mirror[2]);
        EXPECT_EQ(d.y, 10);
        between = between || (d.x > 11 && d.x < 13);
    }
    EXPECT_TRUE(between) << "walked, not placed";
    EXPECT_EQ(in.At(mirror[2]), (Spot{14, 10}));
}

// After a 3 s outage the kernel's backlog comes first, then one tick the room merged from all it
// missed, moving the walkers thirteen squares: more than a far move, but walkable in the silence.
TEST(Interp, AMergedTickAfterAnOutageIsWalked) {
    std::vector<Tick> ticks = arriving(walking(200), [](SteadyTime s, int i) {
        return i >= 60 && i < 70 ? T0 + 6200ms + (i - 60) * 5ms : s + 30ms;
    });
    ticks.erase(ticks.begin() + 70, ticks.begin() + 110);
    ticks[70].at = T0 + 6500ms;
    ASSERT_GT(ticks[70].pos.at(2).X - ticks[69].pos.at(2).X, SnapSquares);
    const Seen s = play(ticks);
    EXPECT_LE(s.maxStep, 0.5);
    EXPECT_LE(s.worstBack, 1e-9);
    EXPECT_EQ(s.snaps, 4);
    expectSettled(s);
}

// A new round, a far move and a player who left and came back are placed at once; the own
// animal is never tracked.
TEST(Interp, SnapsWhereWalkingWouldMislead) {
    Interp in;
    Positions mirror = {{Own, at(Own, 1, 1)}, {2, at(2, 10, 10)}, {3, at(3, 20, 20)}};
    TickView v{1, 1, T0, Own, &mirror};
    SteadyTime now = T0;
    const auto tick = [&](std::int64_t round = 1) {
        now += 50ms;
        ++v.ticks;
        v.tickAt = now;
        v.rounds = round;
        in.Update(now, v);
    };
    in.Update(now, v);
    EXPECT_EQ(in.Tracks(), 2U);

    mirror[Own] = at(Own, 2, 1);
    mirror[2] = at(2, 11, 10);
    tick();
    EXPECT_EQ(in.At(mirror[Own]), (Spot{2, 1})) << "the own animal as predicted";
    EXPECT_EQ(in.At(mirror[2]), (Spot{10, 10})) << "the others a little later";

    mirror[2] = at(2, 11 + SnapSquares + 1, 10);
    tick();
    EXPECT_EQ(in.At(mirror[2]), (Spot{double(12 + SnapSquares), 10})) << "too far to walk";

    mirror.erase(3);
    tick();
    EXPECT_EQ(in.Tracks(), 1U);
    mirror[3] = at(3, 21, 20);
    tick();
    EXPECT_EQ(in.At(mirror[3]), (Spot{21, 20})) << "came back: placed, not walked";

    mirror[2] = at(2, 30, 30);
    mirror[3] = at(3, 3, 3);
    tick(2);
    EXPECT_EQ(in.At(mirror[2]), (Spot{30, 30})) << "a new round";
    EXPECT_EQ(in.At(mirror[3]), (Spot{3, 3}));

    // Positions changed with no tick (a test editing the mirror): shown as they are.
    mirror[2] = at(2, 31, 30);
    now += 10ms;
    in.Update(now, v);
    EXPECT_EQ(in.At(mirror[2]), (Spot{31, 30}));
}

// However many ticks pile up, a track keeps a handful of waypoints, and its animal still goes
// only forward and gets there.
TEST(Interp, WaypointsStayBounded) {
    Interp in;
    Positions mirror = {{2, at(2, 0, 0)}};
    TickView v{1, 1, T0, Own, &mirror};
    in.Update(T0, v);
    double last = 0;
    for (int i = 1; i <= 200; ++i) {
        mirror[2] = at(2, i, 0);
        v.ticks = 1 + i;
        v.tickAt = T0 + 1ms * i;
        in.Update(T0 + 1ms * i, v);
        EXPECT_LE(in.Waypoints(), MaxWaypoints);
        EXPECT_GE(in.At(mirror[2]).x, last);
        last = in.At(mirror[2]).x;
    }
    for (SteadyTime now = T0 + 200ms; now < T0 + 3s; now += Frame) {
        in.Update(now, v);
        EXPECT_GE(in.At(mirror[2]).x, last);
        last = in.At(mirror[2]).x;
    }
    EXPECT_EQ(last, 200);
}

// The window draws a fresh mirror exactly as it stands.
TEST(Interp, ClientMirrorWithoutHistoryIsDrawnAsItIs) {
    ManualClock clock;
    auto c = Client::Detached(clock.Fn());
    Interp in;
    MutexLock lk(c->Mu);
    proto::Msg m;
    m.T = proto::Kind::Welcome;
    m.ID = Own;
    c->apply(m);
    m.T = proto::Kind::Start;
    m.W = m.H = 30;
    m.Cells.assign(900, proto::CellTunnel);
    m.Pos = {at(Own, 1, 1), at(2, 7, 8)};
    c->apply(m);
    in.Update(clock.Now(), *c);
    EXPECT_EQ(in.At(c->Pos.at(2)), (Spot{7, 8}));
    m.T = proto::Kind::Tick;
    m.Pos = {at(Own, 1, 1), at(2, 8, 8)};
    clock.Advance(50ms);
    c->apply(m);
    in.Update(clock.Now(), *c);
    EXPECT_EQ(in.At(c->Pos.at(2)), (Spot{7, 8})) << "the tick is drawn a little later";
    clock.Advance(MaxDelay + 100ms);
    in.Update(clock.Now(), *c);
    EXPECT_EQ(in.At(c->Pos.at(2)), (Spot{8, 8}));
}

} // namespace
} // namespace tunelov::client
