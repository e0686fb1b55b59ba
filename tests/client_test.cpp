// The client's mirror, prediction and view queries on a detached client fed crafted messages,
// and the client against the real server on loopback.

#include "client/client.h"
#include "client/resume.h"
#include "proto/lines.h"
#include "server/server.h"
#include "tests/client_wait.h"
#include "tests/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::client {
namespace {

using namespace std::chrono_literals;
using proto::Msg;

// The argument order differs from proto::Pos: the score comes last here but sits before online in
// the struct. Most tests leave out the tail and get an online player with no steps confirmed and
// no score.
proto::Pos pos(std::int64_t id, std::int64_t x, std::int64_t y, std::int64_t group,
               bool online = true, std::int64_t seq = 0, std::int64_t score = 0) {
    return proto::Pos{id, x, y, group, score, online, seq};
}

Msg welcome(std::int64_t id, std::string room = "Sklep") {
    Msg m;
    m.T = proto::Kind::Welcome;
    m.ID = id;
    m.Room = std::move(room);
    return m;
}

// Fills the map with w * h equal cells, so the message is well formed. The product becomes an
// unsigned size, so bad dimensions have to be set on the finished message, as the malformed cases
// do.
Msg start(std::int64_t w, std::int64_t h, std::vector<proto::Pos> ps,
          proto::Cell fill = proto::CellTunnel) {
    Msg m;
    m.T = proto::Kind::Start;
    m.Phase = proto::Phase::Game;
    m.W = w;
    m.H = h;
    m.Cells.assign(static_cast<std::size_t>(w * h), fill);
    m.Pos = std::move(ps);
    return m;
}

Msg tick(std::vector<proto::Pos> ps, std::vector<proto::Change> ch = {}) {
    Msg m;
    m.T = proto::Kind::Tick;
    m.Pos = std::move(ps);
    m.Ch = std::move(ch);
    return m;
}

Msg withType(proto::Kind t) {
    Msg m;
    m.T = t;
    return m;
}

// A detached client with a manual clock, welcomed as player 1.
struct Mirror : ::testing::Test {
    ManualClock clock;
    // Built from the clock above, which therefore has to be declared first.
    std::unique_ptr<Client> c = Client::Detached(clock.Fn());

    void SetUp() override { apply(welcome(1)); }
    void apply(const Msg& m) {
        MutexLock lk(c->Mu);
        c->apply(m);
    }
    // Own position as the player sees it, with unconfirmed steps added. The flag telling whether
    // an own entry exists is dropped, so this fits tests where one is known to be there.
    proto::Pos me() {
        MutexLock lk(c->Mu);
        return c->Me().first;
    }
    std::int64_t sent() {
        MutexLock lk(c->Mu);
        return c->StepsSent();
    }
    // Writes straight into the mirrored cells, past the message handling. A start must have been
    // applied and the square must lie on the map, because the index x + y * W is not checked.
    void set(std::int64_t x, std::int64_t y, proto::Cell v) {
        MutexLock lk(c->Mu);
        c->Cells[static_cast<std::size_t>(x + y * c->W)] = v;
    }
    proto::Cell at(std::int64_t x, std::int64_t y) {
        MutexLock lk(c->Mu);
        return c->At(x, y);
    }
    // The entries are summed, so the result is the number of uncovered squares.
    int seenCount() {
        MutexLock lk(c->Mu);
        int n = 0;
        for (auto s : c->Seen) {
            n += s;
        }
        return n;
    }
};

// The own square shown is the server's square plus the steps it has not confirmed. Two steps from
// 5 show 7; a tick with 6 and sequence 1 leaves one step to add, so 7 stays.
TEST_F(Mirror, PredictionKeptWhileServerLagsAndClearedWhenItCatchesUp) {
    apply(start(10, 10, {pos(1, 5, 5, 1)}));
    c->Move("r");
    // 150 ms is the pace in a tunnel, so the second step goes out at once instead of waiting.
    clock.Advance(150ms);
    c->Move("r");
    ASSERT_EQ(sent(), 2);
    EXPECT_EQ(me().X, 7);

    apply(tick({pos(1, 6, 5, 1, true, 1, 4)}));
    EXPECT_EQ(me().X, 7) << "the server has seen step 1 of 2";
    EXPECT_EQ(me().Score, 4) << "other fields come from the server";

    // The server accounted for both steps but kept the player at 6: its square stands.
    apply(tick({pos(1, 6, 5, 1, true, 2)}));
    EXPECT_EQ(me().X, 6);
    // An older sequence number must not bring step 2 back to life: 6 plus one step would show 7
    // again.
    apply(tick({pos(1, 6, 5, 1, true, 1)}));
    EXPECT_EQ(me().X, 6) << "prediction stays cleared";
    EXPECT_EQ(at(7, 5), proto::CellTunnel);
}

// The last tick confirms no step (sequence 0), so a kept prediction would show 6 again. Seeing 5
// proves that the tick without an own entry had dropped it.
TEST_F(Mirror, TickWithoutOwnEntryClearsPrediction) {
    apply(start(10, 10, {pos(1, 5, 5, 1)}));
    c->Move("d");
    EXPECT_EQ(me().Y, 6);
    apply(tick({pos(2, 1, 1, 2)}));
    EXPECT_FALSE([&] {
        MutexLock lk(c->Mu);
        return c->Me().second;
    }());
    apply(tick({pos(1, 5, 5, 1)}));
    EXPECT_EQ(me().Y, 5);
}

// The step count runs on over a new start: one step before it and one after make two. Only the
// prediction and the waiting direction belong to the old round.
TEST_F(Mirror, StartClearsPredictionAndWantButKeepsSeq) {
    apply(start(10, 10, {pos(1, 5, 5, 1)}));
    c->Move("u");
    c->Move("u"); // too early: waits in want
    apply(start(10, 10, {pos(1, 2, 2, 1)}));
    EXPECT_EQ(me().Y, 2);
    clock.Advance(1s);
    c->pump();
    EXPECT_EQ(sent(), 1) << "the waiting direction was dropped by the start";
    c->Move("u");
    EXPECT_EQ(sent(), 2);
    EXPECT_EQ(me().Y, 1);
}

// An empty room name means "unchanged" in a lobby message but is taken literally in a welcome. Of
// five log lines the newest four are kept.
TEST_F(Mirror, RosterRoomAndLog) {
    Msg lobby = withType(proto::Kind::Lobby);
    lobby.Phase = proto::Phase::Lobby;
    lobby.Players = {proto::PlayerInfo{1, "Ema", "liska", true, 0, 1}};
    apply(lobby);
    {
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Room, "Sklep") << "a lobby without a room keeps it";
        EXPECT_EQ(c->Players.size(), 1U);
    }
    apply(welcome(1, ""));
    for (std::string t : {"t1", "t2", "t3", "t4", "t5"}) {
        Msg m = withType(proto::Kind::Msg);
        m.Text = t;
        apply(m);
    }
    apply(withType(proto::Kind::Unknown)); // a type this side does not know
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->Room, "") << "a welcome always sets the room";
    EXPECT_EQ(c->Log, (std::vector<std::string>{"t2", "t3", "t4", "t5"}));
}

// On a 4 by 3 map, (3, 2) is cell 3 + 2 * 4 = 11. The change at (4, 0) shows why x needs its own
// check: its index would be 4, which is a real cell, (0, 1), and the change would land there
// unnoticed.
TEST_F(Mirror, TickChangesInsideTheMapOnly) {
    apply(start(4, 3, {pos(1, 1, 1, 1)}, proto::CellEarth));
    apply(tick({pos(1, 1, 1, 1)},
               {{4, 0, 1}, {0, -1, 1}, {-1, 0, 1}, {0, 3, 1}, {3, 2, 1}, {0, 0, 7}}));
    MutexLock lk(c->Mu);
    std::vector<proto::Cell> want(12, proto::CellEarth);
    want[11] = proto::CellTunnel;
    want[0] = 7; // an unknown value is stored as it came
    EXPECT_EQ(c->Cells, want);
}

// The size must be positive, within bounds and equal to the cell count. Zero width with no cells
// matches in number and is still dropped, and INT64_MAX times 2 must be caught without trusting
// the product.
TEST_F(Mirror, MalformedStartIsDropped) {
    struct Case {
        const char* name;
        std::int64_t w, h;
        std::size_t cells;
    };
    const Case cases[] = {
        {"one cell short", 5, 4, 19},
        {"one cell long", 5, 4, 21},
        {"zero width", 0, 4, 0},
        {"negative height", 5, -4, 0},
        {"absurd size", 1 << 20, 1 << 20, 0},
        {"overflowing size", INT64_MAX, 2, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Starts from a valid message and then spoils it, so the size is the one thing wrong with
        // it.
        Msg m = start(1, 1, {pos(1, 0, 0, 1)});
        m.W = k.w;
        m.H = k.h;
        m.Cells.assign(k.cells, proto::CellTunnel);
        apply(m);
        MutexLock lk(c->Mu);
        // Nothing may be half applied: phase, size and positions stay as before the message. The
        // cases share one client, so an accepted one would also upset those after it.
        EXPECT_EQ(c->Phase, proto::Phase::Lobby);
        EXPECT_EQ(c->W, 0);
        EXPECT_TRUE(c->Pos.empty());
    }
}

// Positions are kept even without a map, but there is no fog to open and no cell to change. A
// square outside the map reads as rock.
TEST_F(Mirror, TickBeforeStartRevealsNothing) {
    apply(tick({pos(1, 0, 0, 1)}, {{0, 0, 1}}));
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->Pos.size(), 1U);
    EXPECT_TRUE(c->Seen.empty());
    EXPECT_FALSE(c->IsSeen(0, 0));
    EXPECT_EQ(c->At(0, 0), proto::CellRock);
}

// A player uncovers the squares within a squared distance of 17. In the corner the columns give 5
// + 5 + 4 + 3 + 2 = 19 squares; in the open the columns give 9 + 2 * (9 + 7 + 5 + 3) = 57. The two
// shapes lie far apart, so the counts simply add up.
TEST_F(Mirror, GroupMembersOpenTheFogAtTheirServerSquares) {
    apply(start(30, 30, {pos(1, 0, 0, 1), pos(2, 20, 20, 1), pos(3, 10, 10, 3)}));
    EXPECT_EQ(seenCount(), 19 + 57) << "own corner shape plus the member's full shape";
    MutexLock lk(c->Mu);
    EXPECT_TRUE(c->IsSeen(24, 21)) << "squared distance 17 is in";
    EXPECT_FALSE(c->IsSeen(24, 22));
    EXPECT_FALSE(c->IsSeen(23, 23)) << "squared distance 18 is out";
    EXPECT_TRUE(c->IsSeen(23, 22));
    EXPECT_FALSE(c->IsSeen(10, 10)) << "another group opens nothing";
}

// A flash remembers when its message arrived and survives the end of the round. The next start
// clears the flashes and replaces the list of meetings with its own.
TEST_F(Mirror, MeetingsEndAndNextStart) {
    apply(start(10, 10, {pos(1, 1, 1, 1)}));
    Msg met = withType(proto::Kind::Met);
    met.Meets = {{1, 2, 7}};
    apply(met);
    clock.Advance(1s);
    Msg end = withType(proto::Kind::End);
    end.Elapsed = 75;
    end.Players = {proto::PlayerInfo{1, "Ema", "liska", true, 3, 1}};
    apply(end);
    {
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Phase, proto::Phase::End);
        EXPECT_EQ(c->Elapsed, 75);
        ASSERT_EQ(c->Flashes.size(), 1U);
        EXPECT_EQ(c->Flashes[0].Shown, clock.Now() - 1s);
        EXPECT_EQ(c->Meets, (std::vector<proto::Meet>{{1, 2, 7}}));
    }
    Msg next = start(10, 10, {pos(1, 1, 1, 1)});
    next.Meets = {{3, 4, 1}};
    apply(next);
    MutexLock lk(c->Mu);
    EXPECT_TRUE(c->Flashes.empty());
    EXPECT_EQ(c->Meets, (std::vector<proto::Meet>{{3, 4, 1}}));
    // The elapsed field from the end message is left alone by a start.
    EXPECT_EQ(c->Elapsed, 75);
}

// Left of column 0 is off the map, which reads as rock, the right is set to rock, and "x" is no
// direction. None of them sends a step or moves the animal.
TEST_F(Mirror, RockIsRefusedWithoutSending) {
    apply(start(10, 10, {pos(1, 0, 5, 1)}));
    set(1, 5, proto::CellRock);
    for (const char* d : {"l", "r", "x"}) {
        SCOPED_TRACE(d);
        c->Move(d);
        EXPECT_EQ(sent(), 0);
        EXPECT_EQ(me().X, 0);
    }
    set(1, 5, proto::CellTunnel);
    // The square is open now, so a remembered direction would go through here.
    c->pump();
    EXPECT_EQ(sent(), 0) << "the refused direction is gone";
    // The clock has not moved in this test, so this step could not go out had a refusal started
    // the pace.
    c->Move("u");
    EXPECT_EQ(sent(), 1) << "a refusal leaves the pace alone";
}

// The wait after a step depends on the square entered: 300 ms when it had to be dug, 150 ms when
// it was open tunnel. The checks 1 ms before each limit pin down both edges.
TEST_F(Mirror, DiggingAndTunnelPace) {
    apply(start(10, 10, {pos(1, 5, 5, 1, true, 0, 2)}));
    set(5, 4, proto::CellCrystal);
    set(4, 5, proto::CellEarth);
    c->Move("u");
    EXPECT_EQ(at(5, 4), proto::CellTunnel) << "a crystal is dug at once";
    EXPECT_EQ(me().Score, 2) << "the score waits for the server";

    // Too early after the dig, so the direction waits until pump finds the time reached.
    c->Move("d");
    clock.Advance(299ms);
    c->pump();
    EXPECT_EQ(me().Y, 4);
    clock.Advance(1ms);
    c->pump();
    EXPECT_EQ(me().Y, 5) << "300 ms after digging";

    // Two wishes 50 ms apart while the 150 ms tunnel pace runs: the second one is taken, once.
    c->Move("u");
    clock.Advance(50ms);
    // Replaces the waiting "u"; the pace still counts from the last step, so 50 + 99 ms is 1 ms
    // too early.
    c->Move("l");
    clock.Advance(99ms);
    c->pump();
    EXPECT_EQ(sent(), 2);
    clock.Advance(1ms);
    c->pump();
    // The second pump finds nothing to send, since a waiting direction is used up by its step.
    c->pump();
    EXPECT_EQ(sent(), 3);
    EXPECT_EQ(me().X, 4);
    EXPECT_EQ(me().Y, 5);
    EXPECT_EQ(at(4, 5), proto::CellTunnel) << "earth is dug at once";

    c->Move("r");
    clock.Advance(299ms);
    c->pump();
    EXPECT_EQ(sent(), 3);
    clock.Advance(1ms);
    c->pump();
    EXPECT_EQ(sent(), 4) << "300 ms after digging earth";
}

// A direction pressed before the own position is known is kept, and unlike a start, neither the
// tick nor the end drops it. It goes out once the client has both a position and the game phase.
TEST_F(Mirror, WantWaitsForPhaseAndPositionAndIsUsedOnce) {
    apply(start(10, 10, {pos(2, 1, 1, 2)}));
    c->Move("r");
    EXPECT_EQ(sent(), 0) << "own position unknown";
    apply(tick({pos(1, 5, 5, 1)}));
    apply(withType(proto::Kind::End));
    c->pump();
    EXPECT_EQ(sent(), 0) << "phase end";
    Msg lobby = withType(proto::Kind::Lobby);
    // A lobby message carries the phase, and here it puts the client back into the game without a
    // start, which would have cleared the waiting direction.
    lobby.Phase = proto::Phase::Game;
    apply(lobby);
    c->pump();
    c->pump();
    clock.Advance(1s);
    c->pump();
    EXPECT_EQ(sent(), 1);
    EXPECT_EQ(me().X, 6);
}

// The two shapes do not overlap, so fog left open from the first start would make the second count
// 19 + 57 = 76.
TEST_F(Mirror, RevealShapes) {
    apply(start(12, 12, {pos(1, 0, 0, 1)}));
    EXPECT_EQ(seenCount(), 19);
    apply(start(12, 12, {pos(1, 6, 6, 1)}));
    EXPECT_EQ(seenCount(), 57) << "a start covers the fog again";
}

// The view queries with the own player (id 1, group 1) at (100, 100) and one other player.
struct View : Mirror {
    // Sends the positions as one tick with no start before it, so no map is needed and coordinates
    // around 100 are fine. The list is taken by value because the own entry is put in front of it.
    void others(std::vector<proto::Pos> ps, bool withOwn = true) {
        if (withOwn) {
            ps.insert(ps.begin(), pos(1, 100, 100, 1));
        }
        apply(tick(std::move(ps)));
    }
};

// Members of the own group are visible at any distance, online or not. Others are visible up to 4
// squares, and beyond that they are sensed up to 12 squares, but only while online. The edges are
// squared: 4, 1 gives 17 against 16, and 12, 1 gives 145 against 144.
TEST_F(View, Sees) {
    struct Case {
        std::int64_t dx, dy;
        bool online;
        std::int64_t group;
        Visibility want;
    };
    const Case cases[] = {
        {50, 0, true, 1, Visible}, {0, -50, false, 1, Visible}, {4, 0, true, 2, Visible},
        {0, 4, false, 2, Visible}, {3, 0, false, 2, Visible},   {5, 0, false, 2, Hidden},
        {4, 1, false, 2, Hidden},  {4, 1, true, 2, Sensed},     {12, 0, true, 2, Sensed},
        {-12, 1, true, 2, Hidden}, {0, 0, true, 2, Visible},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.dx << "," << k.dy << " online " << k.online);
        const proto::Pos p = pos(2, 100 + k.dx, 100 + k.dy, k.group, k.online);
        others({p});
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Sees(p), k.want);
    }
    // Same group and same square, but without an own entry there is nothing to compare with, so
    // the answer is hidden.
    others({pos(2, 100, 100, 1)}, false);
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->Sees(pos(2, 100, 100, 1)), Hidden) << "no own entry";
}

// Bands go by squared distance, with the limit itself still in the warmer band: 16, 0 gives 256
// and is level 4, 16, 1 gives 257 and is level 3. The steps at 28, 45 and 70 work alike. The arrow
// is given from level 3 up, and y grows downwards, so 0, 28 points down.
TEST_F(View, RadarBands) {
    struct Case {
        std::int64_t dx, dy;
        RadarReading want;
    };
    const Case cases[] = {
        {10, 0, {"HORKO!!!", 5, "→"}}, {6, 8, {"HORKO!!!", 5, "↘"}}, {16, 0, {"Horko!", 4, "→"}},
        {16, 1, {"Teplo", 3, "→"}},    {0, 28, {"Teplo", 3, "↓"}},   {28, 1, {"Vlažno", 2, ""}},
        {-45, 0, {"Vlažno", 2, ""}},   {45, 1, {"Zima", 1, ""}},     {0, -70, {"Zima", 1, ""}},
        {0, -71, {"Mráz", 0, ""}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.dx << "," << k.dy);
        others({pos(2, 100 + k.dx, 100 + k.dy, 2)});
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Radar(), k.want);
    }
}

// The radar looks for the nearest online player of another group. With no such player, or no own
// entry, the reading stays at its defaults.
TEST_F(View, RadarCandidates) {
    const RadarReading none;
    struct Case {
        const char* name;
        std::vector<proto::Pos> ps;
        bool withOwn;
        RadarReading want;
    };
    // In the tie both stand 5 squares away and the one listed first wins. In the last case 10
    // squares lose to 5, although the farther one comes first.
    const Case cases[] = {
        {"no own entry", {pos(2, 101, 100, 2)}, false, none},
        {"only own group", {pos(2, 101, 100, 1)}, true, none},
        {"offline others", {pos(2, 101, 100, 2, false)}, true, none},
        {"tie: first met wins",
         {pos(2, 105, 100, 2), pos(3, 95, 100, 3)},
         true,
         {"HORKO!!!", 5, "→"}},
        {"nearer wins", {pos(2, 110, 100, 2), pos(3, 100, 95, 3)}, true, {"HORKO!!!", 5, "↑"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        others(k.ps, k.withOwn);
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Radar(), k.want);
    }
}

TEST(Arrow, EveryOctant) {
    struct Case {
        std::int64_t dx, dy;
        const char* want;
    };
    const Case cases[] = {
        {1, 0, "→"}, {0, 1, "↓"},   {-5, 0, "←"}, {0, -3, "↑"}, {3, -3, "↗"},  {2, 1, "↘"},
        {3, 1, "→"}, {-2, -1, "↖"}, {0, 0, "→"},  {-4, 4, "↙"}, {-1, -3, "↑"}, {-3, 1, "←"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.dx << "," << k.dy);
        EXPECT_EQ(Arrow(k.dx, k.dy), k.want);
    }
}

// The pair is the number online in the own group, then the number online in total. Players 1 and 2
// share a group and 3 is alone, which gives 2 and 3; player 4 is offline and in neither count.
TEST_F(View, GroupCounts) {
    others({pos(2, 150, 150, 1), pos(3, 0, 0, 3), pos(4, 1, 1, 1, false)});
    {
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Group(), std::make_pair(std::int64_t{2}, std::int64_t{3}));
    }
    // Without an own entry there is no own group, so the first number is 0 while the others are
    // still counted.
    others({pos(2, 150, 150, 1), pos(3, 0, 0, 3)}, false);
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->Group(), std::make_pair(std::int64_t{0}, std::int64_t{2}));
}

// Scores come from the latest tick where it has the player, otherwise from the roster. D is
// missing from the tick and keeps 4, which puts it between B with 5 and the two with 3; A and C
// are tied and stay in roster order.
TEST_F(View, ScoresAndPlayers) {
    Msg lobby = withType(proto::Kind::Lobby);
    lobby.Phase = proto::Phase::Game;
    lobby.Players = {{1, "A", "mys", true, 0, 1},
                     {2, "B", "liska", true, 0, 2},
                     {3, "C", "jezek", true, 0, 3},
                     {4, "D", "mys", false, 4, 4}};
    apply(lobby);
    apply(tick(
        {pos(1, 0, 0, 1, true, 0, 3), pos(2, 0, 0, 2, true, 0, 5), pos(3, 0, 0, 3, true, 0, 3)}));
    MutexLock lk(c->Mu);
    std::vector<std::string> names;
    for (const auto& p : c->Scores()) {
        names.push_back(p.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "D", "A", "C"}));
    EXPECT_EQ(c->Players[1].Score, 0) << "the mirror is not changed";
    EXPECT_EQ(c->Player(3).Name, "C");
    const proto::PlayerInfo unknown = c->Player(9);
    EXPECT_EQ(unknown, (proto::PlayerInfo{9, "?", "mravenec", false, 0, 0}));
}

// The flashes arrive 100 ms apart. After 2800 ms more they are 2.9 s and 2.8 s old and both
// remain; another 100 ms makes the first exactly 3 s old.
TEST_F(View, FlashesLastThreeSeconds) {
    Msg met = withType(proto::Kind::Met);
    met.Meets = {{1, 2, 0}};
    apply(met);
    clock.Advance(100ms);
    met.Meets = {{3, 4, 0}};
    apply(met);
    clock.Advance(2800ms);
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->ActiveFlashes().size(), 2U) << "2.9 s old";
    clock.Advance(100ms);
    // The query prunes the client's own list and returns a reference to it, not a copy, so the
    // lock has to be held for as long as the result is used.
    const auto& kept = c->ActiveFlashes();
    ASSERT_EQ(kept.size(), 1U) << "exactly 3 s old is gone";
    EXPECT_EQ(kept[0].A, 3);
    EXPECT_EQ(&kept, &c->Flashes);
    EXPECT_EQ(c->Flashes.size(), 1U);
}

// What a broken or hostile room sends is kept within the mirror's bounds.
TEST_F(Mirror, TextsAndNumbersAreBounded) {
    const std::string zz = "ž"; // two bytes: a cut must fall between code points
    std::string longName;
    for (std::size_t i = 0; i < 3 * MaxText; ++i) {
        longName += zz;
    }
    // The name is three times too long. The bound counts characters, not bytes: what remains is
    // MaxText two-byte letters.
    Msg w = welcome(1, longName);
    apply(w);
    Msg lobby = withType(proto::Kind::Lobby);
    // An unknown phase, however long its text, arrives as none: there is no text to keep.
    lobby.Phase = proto::Phase::None;
    // Scores are clamped at both ends: -5 becomes 0, and 1 << 62 becomes MaxCount.
    lobby.Players = {{2, longName, longName, true, -5, 2}, {3, "Ota", "mys", true, 1LL << 62, 3}};
    apply(lobby);
    std::string cut;
    for (std::size_t i = 0; i < MaxText; ++i) {
        cut += zz;
    }
    {
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Room, cut);
        EXPECT_EQ(c->Phase, proto::Phase::None);
        ASSERT_EQ(c->Players.size(), 2U);
        EXPECT_EQ(c->Players[0], (proto::PlayerInfo{2, cut, cut, true, 0, 2}));
        EXPECT_EQ(c->Players[1].Score, MaxCount);
    }
    Msg end = withType(proto::Kind::End);
    end.Elapsed = -1;
    apply(end);
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->Elapsed, 0) << "never shown as 0:-1";
    // The display helpers clamp by themselves as well, down to the extreme values of the type.
    EXPECT_EQ(ShownSeconds(std::numeric_limits<std::int64_t>::min()), 0);
    EXPECT_EQ(ShownSeconds(1LL << 62), MaxSeconds);
    EXPECT_EQ(ShownCount(-1), 0);
    EXPECT_EQ(ShownCount(std::numeric_limits<std::int64_t>::max()), MaxCount);
}

TEST_F(Mirror, RosterAndPositionsBeyondTheBoundDropTheMessage) {
    // The order matters: the full roster is accepted first, and the one with a player too many
    // must then leave it in place.
    for (const std::size_t n : {MaxPlayers, MaxPlayers + 1}) {
        SCOPED_TRACE(n);
        Msg lobby = withType(proto::Kind::Lobby);
        lobby.Phase = proto::Phase::Lobby;
        std::vector<proto::Pos> ps;
        for (std::size_t i = 1; i <= n; ++i) {
            const auto id = static_cast<std::int64_t>(i);
            lobby.Players.push_back({id, "P", "mys", true, 0, id});
            ps.push_back(pos(id, 0, 0, id));
        }
        // Copies the state before the messages under the lock. A Msg serves merely as a holder for
        // the two values.
        const Msg before = [&] {
            MutexLock lk(c->Mu);
            Msg m;
            m.Players = c->Players;
            m.W = c->W;
            return m;
        }();
        apply(lobby);
        // The start is tested along with the lobby message, as it brings both a roster and
        // positions that can be too many.
        Msg s = start(4, 4, ps);
        s.Players = lobby.Players;
        apply(s);
        MutexLock lk(c->Mu);
        if (n == MaxPlayers) {
            EXPECT_EQ(c->Players.size(), n);
            EXPECT_EQ(c->Pos.size(), n);
        } else {
            EXPECT_EQ(c->Players, before.Players) << "dropped whole, like a malformed line";
            EXPECT_EQ(c->W, before.W);
        }
    }
}

// A generation no class reaches is a hostile room's: the message is dropped whole, so the
// window's "next generation" never overflows.
TEST_F(Mirror, AGenerationPastTheBoundDropsTheMessage) {
    // The largest accepted value comes first, so the three bad ones have something to overwrite if
    // they get through. A negative generation is dropped too.
    for (const std::int64_t gen : {proto::MaxGeneration, proto::MaxGeneration + 1,
                                   std::numeric_limits<std::int64_t>::max(), std::int64_t{-1}}) {
        SCOPED_TRACE(gen);
        Msg heir = withType(proto::Kind::Heir);
        heir.ID = 2;
        heir.Addr = "10.0.0.7:4747";
        heir.Gen = gen;
        apply(heir);
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->HeirGen, gen == proto::MaxGeneration ? gen : proto::MaxGeneration)
            << "the last accepted generation stays";
    }
}

// The count covers 300 meetings from the start plus 20 from the message, while the list is cut to
// the newest MaxMeets. Flashes have a smaller bound of their own: of 1000 to 1019, those from 1012
// on remain.
TEST_F(Mirror, MeetingsKeepTheNewestAndTheExactCount) {
    Msg s = start(4, 4, {pos(1, 0, 0, 1)});
    for (std::int64_t i = 0; i < 300; ++i) {
        s.Meets.push_back({i, i + 1, i});
    }
    s.Meets.back().At = -7;
    apply(s);
    Msg met = withType(proto::Kind::Met);
    for (std::int64_t i = 0; i < 20; ++i) {
        met.Meets.push_back({1000 + i, 1, 0});
    }
    apply(met);
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->MeetCount, 320);
    ASSERT_EQ(c->Meets.size(), MaxMeets);
    EXPECT_EQ(c->Meets.back().A, 1019) << "newest last";
    // The last 20 entries came with the second message, so the one just before them is the start's
    // last meeting, whose time was -7.
    EXPECT_EQ(c->Meets[MaxMeets - 21].At, 0) << "a negative time is clamped";
    ASSERT_EQ(c->Flashes.size(), MaxFlashes);
    EXPECT_EQ(c->Flashes.front().A, 1012);
}

// Silence is measured from the start or from the latest tick, and 5 s is the first moment that
// counts as stalled. The tick after 4900 ms begins the wait anew, so the next 4999 ms still pass.
TEST_F(Mirror, ARoundWithoutTicksStalls) {
    const auto stalled = [&] {
        MutexLock lk(c->Mu);
        return c->Stalled();
    };
    EXPECT_FALSE(stalled()) << "the lobby has no ticks";
    apply(start(4, 4, {pos(1, 0, 0, 1)}));
    clock.Advance(4900ms);
    EXPECT_FALSE(stalled());
    apply(tick({pos(1, 0, 0, 1)}));
    clock.Advance(4999ms);
    EXPECT_FALSE(stalled());
    clock.Advance(1ms);
    EXPECT_TRUE(stalled());
    apply(tick({pos(1, 0, 0, 1)}));
    EXPECT_FALSE(stalled()) << "a tick brings it back";
    Msg end = withType(proto::Kind::End);
    apply(end);
    clock.Advance(1h);
    EXPECT_FALSE(stalled()) << "a finished round sends no ticks";
}

// The directions of a shortest walk from the own square, through every square that is not rock,
// to the first square where done(x, y, path) holds (nothing when there is none).
std::string
walkUntil(Client& c,
          const std::function<bool(std::int64_t, std::int64_t, const std::string&)>& done) {
    // Held for the whole search, so the map cannot change midway; done is called under it and must
    // not lock again.
    MutexLock lk(c.Mu);
    const auto [me, ok] = c.Me();
    // Maps each reached square to the way there, and doubles as the set of visited squares.
    // Squares leave the queue in order of distance, so the first match has a shortest path.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> how{{{me.X, me.Y}, ""}};
    std::deque<std::pair<std::int64_t, std::int64_t>> todo{{me.X, me.Y}};
    while (ok && !todo.empty()) {
        const auto [x, y] = todo.front();
        todo.pop_front();
        if (done(x, y, how[{x, y}])) {
            return how[{x, y}];
        }
        for (const char* d : {"u", "d", "l", "r"}) {
            const auto dir = *proto::DirByLetter(d);
            const std::pair<std::int64_t, std::int64_t> n{x + dir.dx, y + dir.dy};
            // Off the map reads as rock, which keeps the search inside it. Earth is allowed, as a
            // player can dig through it.
            if (c.At(n.first, n.second) != proto::CellRock && !how.contains(n)) {
                how[n] = how[{x, y}] + d;
                todo.push_back(n);
            }
        }
    }
    // Nothing matched, or there is no own position. A match on the starting square gives the same
    // empty text, so callers check for it.
    return "";
}

// The nearest crystal is found first, so there is no other crystal on the way, and walking the
// path earns exactly one point.
std::string pathToCrystal(Client& c) {
    return walkUntil(c, [&c](std::int64_t x, std::int64_t y, const std::string&) REQUIRES(c.Mu) {
        return c.At(x, y) == proto::CellCrystal; // walkUntil holds c.Mu
    });
}

// A way to the first square found that is n steps off. Being a shortest path, it does not visit a
// square twice.
std::string walkOf(Client& c, std::size_t n) {
    return walkUntil(
        c, [n](std::int64_t, std::int64_t, const std::string& path) { return path.size() == n; });
}

// A real server on loopback with a fixed map seed, and clients that dial it.
struct Room : ::testing::Test {
    std::unique_ptr<server::Server> srv;
    // Read in SetUp, so a derived fixture has to change it in its constructor.
    bool tickLoop = true; // off: the round moves only on srv->Tick()

    void SetUp() override {
        server::Options o;
        o.gamePort = 0;
        o.probePort = 0;
        o.tickLoop = tickLoop;
        // The same seed on each run gives the same map, so a walk found on it can be repeated.
        o.seed = [] { return std::int64_t{20240601}; };
        srv = server::Server::New("Sklep", "tajne", o);
        srv->Log = [](std::string_view) {};
        ASSERT_TRUE(srv->Listen().ok());
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(srv->GamePort()); }
    // A failed dial is reported here and comes back as null, so the tests assert the pointer
    // before using it.
    std::unique_ptr<Client> dial(std::string_view name, std::string_view token,
                                 SteadyClock clock = {}) {
        auto c = Client::Dial(addr(), name, "liska", token, {3000ms, std::move(clock), true});
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
        return c.ok() ? std::move(c.value()) : nullptr;
    }
    // The host Ema's seat with this key, for a Resume.
    Seat emasSeat(const std::string& key, SteadyClock clock = {}) const {
        Seat seat{addr(), "Ema", "liska", "tajne", {}};
        seat.opts.key = key;
        seat.opts.clock = std::move(clock);
        return seat;
    }
    // The client that took the seat over (nothing after 5 s).
    static std::unique_ptr<Client> takenBy(Resume& resume) {
        std::unique_ptr<Client> taken;
        for (int i = 0; i < 500 && !taken; ++i) {
            std::this_thread::sleep_for(10ms);
            taken = resume.Take();
        }
        return taken;
    }
};

TEST_F(Room, TwoPlayersDigTheSameMap) {
    // Just the host runs on the manual clock, so its pace follows the test and not real time.
    ManualClock clock;
    auto host = dial("Ema", "tajne", clock.Fn());
    auto guest = dial("Ota", "");
    ASSERT_TRUE(host && guest);
    EXPECT_EQ(host->Addr(), addr());
    ASSERT_TRUE(eventually(*guest, [](Client& c) REQUIRES(c.Mu) { return c.Players.size() == 2; }));
    {
        MutexLock lk(host->Mu);
        EXPECT_TRUE(host->Host);
        EXPECT_EQ(host->Room, "Sklep");
    }
    host->Start();
    const auto inRound = [](Client& c) REQUIRES(c.Mu) {
        return c.Phase == proto::Phase::Game && c.Me().second;
    };
    ASSERT_TRUE(eventually(*host, inRound));
    ASSERT_TRUE(eventually(*guest, inRound));
    std::vector<proto::Cell> before;
    {
        // Both locks are held together, so the two maps are compared in one state. The copy kept
        // here later tells which squares had to be dug.
        MutexLock lh(host->Mu);
        MutexLock lg(guest->Mu);
        EXPECT_EQ(host->W, guest->W);
        EXPECT_EQ(host->Cells, guest->Cells) << "both see the same map";
        before = host->Cells;
    }

    const std::string path = pathToCrystal(*host);
    ASSERT_FALSE(path.empty());
    std::vector<std::int64_t> dug;
    for (const char d : path) {
        // 300 ms is the longer of the two paces, so the step goes out at once whether or not the
        // last square was dug.
        clock.Advance(300ms);
        host->Move(std::string(1, d));
        std::int64_t sent = 0;
        // Waits until the server has confirmed as many steps as were sent. After that the position
        // is the server's and no longer a prediction.
        ASSERT_TRUE(eventually(*host, [&](Client& c) REQUIRES(c.Mu) {
            sent = c.StepsSent();
            return c.Me().first.Seq == sent;
        })) << "the server echoes every step";
        MutexLock lk(host->Mu);
        const auto [me, ok] = host->Me();
        const std::int64_t i = me.X + me.Y * host->W;
        // This square was not open when the round began, so the walk dug it, and the other client
        // has to see it open as well.
        if (before[static_cast<std::size_t>(i)] != proto::CellTunnel) {
            dug.push_back(i);
        }
    }
    ASSERT_TRUE(eventually(
        *host, [](Client& c) REQUIRES(c.Mu) { return c.Me().first.Score == 1 && !c.Log.empty(); }));
    {
        MutexLock lk(host->Mu);
        EXPECT_EQ(host->Log.back(), "Krystal! Máš jich 1.");
        EXPECT_EQ(host->StepsSent(), static_cast<std::int64_t>(path.size()));
    }
    ASSERT_FALSE(dug.empty());
    EXPECT_TRUE(eventually(*guest, [&](Client& c) REQUIRES(c.Mu) {
        for (const std::int64_t i : dug) {
            if (c.Cells[static_cast<std::size_t>(i)] != proto::CellTunnel) {
                return false;
            }
        }
        return true;
    })) << "the squares dug by one player reach the other";
}

TEST_F(Room, ServerClosingEndsTheStream) {
    auto c = dial("Ema", "");
    ASSERT_TRUE(c);
    ASSERT_TRUE(eventually(*c, [](Client& c) REQUIRES(c.Mu) { return c.ID != 0; }));
    // Destroying the server closes the connection from the far side. The error is then the bare
    // sentence, without a reason in brackets.
    srv.reset();
    ASSERT_TRUE(eventually(*c, [](Client& c) REQUIRES(c.Mu) { return c.Err.has_value(); }));
    MutexLock lk(c->Mu);
    EXPECT_EQ(*c->Err, "spojení se serverem se přerušilo");
}

TEST_F(Room, LocalCloseEndsTheStreamWithItsReason) {
    auto c = dial("Ema", "");
    ASSERT_TRUE(c);
    ASSERT_TRUE(eventually(*c, [](Client& c) REQUIRES(c.Mu) { return c.ID != 0; }));
    c->Close();
    ASSERT_TRUE(eventually(*c, [](Client& c) REQUIRES(c.Mu) { return c.Err.has_value(); }));
    MutexLock lk(c->Mu);
    // The reason in the brackets is left open here; the beginning, the end and a length above that
    // of empty brackets are what is checked.
    EXPECT_TRUE(c->Err->starts_with("spojení se serverem se přerušilo (")) << *c->Err;
    EXPECT_TRUE(c->Err->ends_with(")")) << *c->Err;
    EXPECT_GT(c->Err->size(), std::string_view("spojení se serverem se přerušilo ()").size());
}

// The window's way through a silent round: a fresh connection with the seat's key takes the seat
// over, same id, place and host right, and the room closes the old connection.
TEST_F(Room, ResumeTakesTheSeatOverWithItsKey) {
    auto old = dial("Ema", "tajne");
    ASSERT_TRUE(old);
    old->Start();
    std::string key;
    proto::Pos was;
    // The check copies key and position on each try, so they belong to the state that finally
    // passed.
    ASSERT_TRUE(eventually(*old, [&](Client& c) REQUIRES(c.Mu) {
        key = c.Key;
        was = c.Me().first;
        return c.Phase == proto::Phase::Game && c.Me().second;
    }));
    ASSERT_FALSE(key.empty());
    Resume resume(emasSeat(key));
    std::unique_ptr<Client> taken = takenBy(resume);
    ASSERT_TRUE(taken);
    // The new connection must match the old one in id, host right, key and square. The old client
    // is still open meanwhile, and the takeover ends it from the server's side.
    EXPECT_TRUE(eventually(*taken, [&](Client& c) REQUIRES(c.Mu) {
        return c.ID == was.ID && c.Host && c.Key == key && c.Me().second &&
               c.Me().first.X == was.X && c.Me().first.Y == was.Y;
    }));
    EXPECT_TRUE(eventually(*old, [](Client& c) REQUIRES(c.Mu) { return c.Err.has_value(); }));
    EXPECT_TRUE(eventually(*taken, [](Client& c) REQUIRES(c.Mu) {
        return c.Players.size() == 1 && c.Players[0].Online;
    })) << "the seat never went offline";
    EXPECT_TRUE(resume.Over());
}

struct StillRoom : Room {
    // The constructor runs before SetUp, so the server is built without its own tick loop.
    StillRoom() { tickLoop = false; }
    // Ticks the room until c's last step sent is confirmed (false after a few seconds).
    bool tickUntilConfirmed(Client& c) {
        for (int i = 0; i < 1000; ++i) {
            // Each try ticks once and looks for the confirmation. The lock is released before the
            // sleep, so the client can apply the tick that has just arrived.
            srv->Tick();
            {
                MutexLock lk(c.Mu);
                if (c.Me().first.Seq == c.StepsSent()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

// Steps the room had not taken when a fresh connection took the seat over go again on it: the
// animal is shown where it was, and the room walks it there. Steps it had taken do not go twice.
TEST_F(StillRoom, ATakenOverSeatSendsAgainTheStepsTheRoomNeverTook) {
    ManualClock clock;
    auto old = dial("Ema", "tajne", clock.Fn());
    ASSERT_TRUE(old);
    old->Start();
    std::string key;
    ASSERT_TRUE(eventually(*old, [&](Client& c) REQUIRES(c.Mu) {
        key = c.Key;
        return c.Phase == proto::Phase::Game && c.Me().second;
    }));
    // Five steps are planned: two are confirmed by the room, and three are sent without a tick to
    // walk them.
    const std::string walk = walkOf(*old, 5);
    ASSERT_EQ(walk.size(), 5u);
    const auto step = [&](char d) {
        clock.Advance(300ms);
        old->Move(std::string(1, d));
    };
    step(walk[0]);
    step(walk[1]);
    ASSERT_TRUE(tickUntilConfirmed(*old));
    for (const char d : walk.substr(2)) {
        step(d); // the link is gone: the room never walks these on this connection
    }
    // Where the player sees the animal: the confirmed square plus the three steps still predicted.
    proto::Pos shown;
    {
        MutexLock lk(old->Mu);
        ASSERT_EQ(old->StepsSent(), 5);
        shown = old->Me().first;
    }
    // Shares the manual clock, which does not move again in this test. The carried steps therefore
    // go out without waiting for the pace.
    Resume resume(emasSeat(key, clock.Fn()));
    std::unique_ptr<Client> taken = takenBy(resume);
    ASSERT_TRUE(taken);
    taken->CarrySteps(*old);
    {
        MutexLock lk(taken->Mu);
        // Five steps sent less two confirmed leaves three, counted afresh on the new connection.
        EXPECT_EQ(taken->StepsSent(), 3) << "the two steps walked are not sent again";
        EXPECT_EQ(taken->Me().first.X, shown.X) << "no jump back";
        EXPECT_EQ(taken->Me().first.Y, shown.Y);
    }
    // Once the room confirms them nothing is predicted any more, so the same square now comes from
    // the server.
    ASSERT_TRUE(tickUntilConfirmed(*taken));
    MutexLock lk(taken->Mu);
    EXPECT_EQ(taken->Me().first.X, shown.X) << "the room walked the animal there";
    EXPECT_EQ(taken->Me().first.Y, shown.Y);
}

// Dialling stops on Stop while nothing answers, and by itself when the room refuses the hello.
TEST_F(Room, ResumeEndsWhenStoppedOrRefused) {
    const std::uint16_t closed = tunelov::testing::UnusedPort();
    ASSERT_NE(closed, 0);
    Resume nowhere(Seat{"127.0.0.1:" + std::to_string(closed), "Ema", "liska", "", {}});
    // Two intervals give the first failed attempt time to be followed by another.
    std::this_thread::sleep_for(ResumeEvery * 2);
    EXPECT_FALSE(nowhere.Over()) << "a room not answering yet is dialled again";
    nowhere.Stop();
    // The end is polled for after Stop, up to 3 s, as an attempt may still be under way.
    for (int i = 0; i < 300 && !nowhere.Over(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(nowhere.Over());
    EXPECT_FALSE(nowhere.Take());

    auto host = dial("Hana", "tajne");
    auto kid = dial("Ota", "");
    ASSERT_TRUE(host && kid);
    std::string key;
    ASSERT_TRUE(eventually(*kid, [&](Client& c) REQUIRES(c.Mu) {
        key = c.Key;
        return !key.empty();
    }));
    // The child is removed on the server itself, after its key is known, so the key is a real one
    // and the refusal comes from the removal.
    EXPECT_EQ(srv->Kick("Ota"), server::Act::Done);
    Seat seat{addr(), "Ota", "liska", "", {}};
    seat.opts.key = key;
    Resume refused(seat);
    for (int i = 0; i < 500 && !refused.Over(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused.Over()) << "a removed child's key is refused, and that ends the dialling";
    EXPECT_FALSE(refused.Take());
}

TEST(Dial, RefusedAndDefaultPort) {
    const std::uint16_t port = tunelov::testing::UnusedPort();
    ASSERT_NE(port, 0);
    auto c = Client::Dial("127.0.0.1:" + std::to_string(port), "Ema", "liska", "");
    ASSERT_FALSE(c.ok());
    EXPECT_FALSE(c.error().text.empty());

    // Without a port the game port is used, whether or not a room runs there now.
    auto d = Client::Dial("127.0.0.1", "Ema", "liska", "");
    // A room may happen to run on the default port of this machine. Either way the full address,
    // as the client's own or in the error text, shows the port that was filled in.
    if (d.ok()) {
        EXPECT_EQ(d.value()->Addr(), "127.0.0.1:4747");
    } else {
        EXPECT_NE(d.error().text.find("127.0.0.1:4747"), std::string::npos) << d.error().text;
    }
}

// Dial returns only once the room's welcome is applied; a room that stays silent past the wait, or
// ends the stream first, is an error naming the address.
TEST(Dial, WaitsForTheWelcome) {
    enum class Peer { Welcomes, Silent, Closes };
    const struct {
        Peer peer;
        std::string err; // after "dial tcp ADDR: "; empty: dialled
    } cases[] = {
        {Peer::Welcomes, ""},
        {Peer::Silent, "místnost se neozvala"},
        {Peer::Closes, "spojení se serverem se přerušilo"},
    };
    for (const auto& tc : cases) {
        auto l = tunelov::testing::TcpListener::Listen(0);
        ASSERT_TRUE(l.ok());
        const std::string addr = "127.0.0.1:" + std::to_string(l->Port());
        // Lives outside the thread so that the connection stays open after the thread ends.
        // Otherwise the silent peer would close it and look like the closing one.
        tunelov::testing::TcpConn held;
        std::thread peer([&] {
            auto conn = l->Accept();
            if (!conn.ok()) {
                return;
            }
            held = std::move(conn.value());
            // The hello is read first: closing over unread bytes would reset the stream instead.
            std::string hello;
            char buf[256];
            // Reads may return part of the line, so they are gathered until the newline. A failed
            // or empty read ends the thread.
            while (hello.find('\n') == std::string::npos) {
                auto n = held.Read(buf, sizeof buf);
                if (!n.ok() || *n == 0) {
                    return;
                }
                hello.append(buf, *n);
            }
            if (tc.peer == Peer::Welcomes) {
                (void)held.Write("{\"t\":\"welcome\",\"id\":7,\"room\":\"Půda\"}\n", 1000ms);
            } else if (tc.peer == Peer::Closes) {
                held.Close();
            }
        });
        // The last option is how long to wait for the welcome: 300 ms here, so the silent case
        // ends soon.
        auto c = Client::Dial(addr, "Ema", "jezek", "", {3000ms, {}, false, 300ms});
        // Joined before the assertions: a failing one leaves the scope, and destroying a thread
        // that was not joined ends the program.
        peer.join();
        if (tc.err.empty()) {
            ASSERT_TRUE(c.ok()) << c.error().text;
            MutexLock lk(c.value()->Mu);
            EXPECT_EQ(c.value()->ID, 7);
        } else {
            ASSERT_FALSE(c.ok());
            EXPECT_EQ(c.error().text, "dial tcp " + addr + ": " + tc.err);
            // Silence and a closed stream are not a refusal by the room, so dialling again still
            // makes sense.
            EXPECT_FALSE(c.error().refused);
        }
    }
}

// A hand-made server: reads the client's hello, sends raw bytes, then closes.
struct RawPeer : ::testing::Test {
    tunelov::testing::TcpListener l = std::move(tunelov::testing::TcpListener::Listen(0).value());
    std::unique_ptr<Client> c;
    tunelov::testing::TcpConn conn;

    void SetUp() override {
        // A wait of 0 lets Dial return without a welcome. It has to, as this same thread accepts
        // the connection only afterwards, and nothing has been sent yet.
        auto r = Client::Dial("127.0.0.1:" + std::to_string(l.Port()), "Ema", "jezek", "",
                              {3000ms, {}, false, 0ms});
        ASSERT_TRUE(r.ok());
        c = std::move(r.value());
        conn = std::move(l.Accept().value());
    }
    // Reads until a line is complete and returns it, or an empty text when the stream ends first.
    // The splitter is new on each call, so bytes read past that line are lost; the tests call it
    // when a single line is expected.
    std::string firstLine() {
        proto::LineSplitter split(proto::ServerMaxLine);
        std::string line;
        char buf[512];
        while (line.empty()) {
            auto n = conn.Read(buf, sizeof buf);
            if (!n.ok() || *n == 0) {
                break;
            }
            split.Feed(std::string_view(buf, *n), [&](std::string_view l) { line = l; });
        }
        return line;
    }
    std::string err() {
        EXPECT_TRUE(eventually(*c, [](Client& c) REQUIRES(c.Mu) { return c.Err.has_value(); }));
        MutexLock lk(c->Mu);
        return c->Err.value_or("");
    }
};

TEST_F(RawPeer, HelloThenLastLineWithoutNewline) {
    const auto hello = proto::Decode(firstLine());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->T, proto::Kind::Hello);
    EXPECT_EQ(hello->Name, "Ema");
    EXPECT_EQ(hello->Animal, "jezek");
    EXPECT_EQ(hello->Token, "");
    // Three things at once: a broken line is skipped without ending the stream, lines may end in
    // CR LF, and the last line counts although the stream closes before its newline.
    ASSERT_TRUE(conn.Write("{broken\r\n{\"t\":\"lobby\",\"phase\":\"lobby\"}\r\n"
                           "{\"t\":\"welcome\",\"id\":7,\"room\":\"Půda\"}",
                           1000ms)
                    .ok());
    conn.Close();
    EXPECT_EQ(err(), "spojení se serverem se přerušilo");
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->ID, 7);
    EXPECT_EQ(c->Room, "Půda");
}

// A step names the round of the start it was taken after, so that a room that has begun a new
// round meanwhile does not walk it from the new spawn.
TEST_F(RawPeer, StepsCarryTheRoundOfTheirStart) {
    // Takes the hello off the stream, so that the next line read is the step.
    firstLine();
    Msg w = welcome(7);
    Msg s = start(9, 9, {pos(7, 4, 4, 7)});
    // The step below has to bring this number back along with its own sequence number 1.
    s.Round = 3;
    ASSERT_TRUE(conn.Write(proto::EncodeLine(w) + proto::EncodeLine(s), 1000ms).ok());
    ASSERT_TRUE(eventually(*c, [](Client& c) REQUIRES(c.Mu) { return c.Me().second; }));
    c->Move("r");
    const auto step = proto::Decode(firstLine());
    ASSERT_TRUE(step);
    EXPECT_EQ(step->T, proto::Kind::Step);
    EXPECT_EQ(step->Seq, 1);
    EXPECT_EQ(step->Round, 3);
}

TEST_F(RawPeer, OverlongLineEndsTheStream) {
    firstLine();
    // One byte over the client's limit and no newline, so the line cannot be completed within
    // bounds. The write's result is ignored, as the client may close the connection while bytes
    // are still on their way.
    const std::string huge(proto::ClientMaxLine + 1, 'x');
    (void)conn.Write(huge, 5000ms);
    EXPECT_EQ(err(), "spojení se serverem se přerušilo (řádek je příliš dlouhý)");
}

} // namespace
} // namespace tunelov::client
