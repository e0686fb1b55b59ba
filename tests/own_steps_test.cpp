// The own animal against the real room on loopback, with a relay between them that can hold the
// room's messages back the way a slow link does: steps sent just before the room starts a new
// round, taken by the room in that round, must not let the shown square drift away from the
// room's for as long as the child keeps walking.

#include "client/client.h"
#include "game/rules.h"
#include "server/server.h"
#include "tests/client_wait.h"
#include "tests/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::client {
namespace {

using namespace std::chrono_literals;

// Passes one connection through to the room: the child's bytes at once, the room's bytes as
// they come unless held, in which case they wait until Release.
class HoldingRelay {
public:
    explicit HoldingRelay(std::string room)
        : listener_(std::move(tunelov::testing::TcpListener::Listen(0).value())) {
        accept_ = std::thread([this, room = std::move(room)] { run(room); });
    }
    ~HoldingRelay() {
        listener_.Close();
        {
            MutexLock lk(mu_);
            child_.Close();
            room_.Close();
        }
        accept_.join();
        for (std::thread& t : pumps_) {
            t.join();
        }
    }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
    void Hold() {
        MutexLock lk(mu_);
        held_ = true;
    }
    void Release() {
        MutexLock lk(mu_);
        held_ = false;
        (void)child_.Write(kept_, 3s);
        kept_.clear();
    }

private:
    void run(const std::string& room) {
        auto child = listener_.Accept();
        auto up = tunelov::testing::Dial(room, 3s);
        if (!child || !up) {
            return;
        }
        {
            MutexLock lk(mu_);
            child_ = std::move(child.value());
            room_ = std::move(up.value());
        }
        pumps_.emplace_back([this] { pump(child_, room_, false); });
        pumps_.emplace_back([this] { pump(room_, child_, true); });
    }
    void pump(tunelov::testing::TcpConn& from, tunelov::testing::TcpConn& to, bool holdable) {
        std::string buf(65536, '\0');
        for (;;) {
            auto n = from.Read(buf.data(), buf.size());
            if (!n || *n == 0) {
                return;
            }
            MutexLock lk(mu_);
            if (holdable && held_) {
                kept_.append(buf, 0, *n);
            } else if (!to.Write(std::string_view(buf.data(), *n), 3s)) {
                return;
            }
        }
    }

    tunelov::testing::TcpListener listener_;
    Mutex mu_;
    tunelov::testing::TcpConn child_; // both set once by run() before the pumps start
    tunelov::testing::TcpConn room_;
    bool held_ GUARDED_BY(mu_) = false;
    std::string kept_ GUARDED_BY(mu_);
    std::thread accept_;
    std::vector<std::thread> pumps_; // started by the accepting thread, joined after it
};

std::int64_t squaresApart(const proto::Pos& a, const proto::Pos& b) {
    return std::abs(a.X - b.X) + std::abs(a.Y - b.Y);
}

// The room's first round is open ground; its second, on the same seed and so with the same
// spawn, is rock but for the spawn's block and one corridor along the spawn's row.
struct Corridor {
    std::int64_t row = -1; // -1: open ground

    game::World operator()(std::int64_t w, std::int64_t h, std::int64_t seed) const {
        game::World world = game::World::New(w, h, seed);
        for (std::int64_t y = 0; y < h; ++y) {
            for (std::int64_t x = 0; x < w; ++x) {
                world.Set(x, y, row < 0 || y == row ? proto::CellTunnel : proto::CellRock);
            }
        }
        return world;
    }
};

// A child walks right along the corridor of a round that began while its step "u" was on the
// way. That step names the first round, so the room does not take it in the new one (before, it
// took it up into the spawn's block, where the corridor's wall stopped every later step, and the
// child saw all of them undone at once). The child keeps walking, each step sent before the
// room's answer to the last one arrives (a link slower than the walking pace): the square shown
// never jumps, and the room has the child where the window showed it.
TEST(OwnSteps, AStepSentBeforeANewRoundIsNotTakenThere) {
    auto corridor = std::make_shared<Corridor>();
    server::Options o;
    o.gamePort = 0;
    o.probePort = 0;
    o.tickLoop = false;
    o.seed = [] { return std::int64_t{777}; };
    o.world = [corridor](std::int64_t w, std::int64_t h, std::int64_t seed) {
        return (*corridor)(w, h, seed);
    };
    auto srv = server::Server::New("Sklep", "", o);
    srv->Log = [](std::string_view) {};
    ASSERT_TRUE(srv->Listen().ok());
    HoldingRelay relay("127.0.0.1:" + std::to_string(srv->GamePort()));
    ManualClock clock;
    auto dialed = Client::Dial(relay.Addr(), "Eva", "liska", "", {3000ms, clock.Fn(), false});
    ASSERT_TRUE(dialed.ok()) << dialed.error().text;
    Client& c = *dialed.value();
    std::int64_t id = 0;
    const auto me = [&] {
        MutexLock lk(c.Mu);
        id = c.ID;
        return c.Me().first;
    };
    const auto sent = [&] {
        MutexLock lk(c.Mu);
        return c.StepsSent();
    };
    const auto ticks = [&] {
        MutexLock lk(c.Mu);
        return c.Ticks;
    };
    std::vector<proto::Pos> shown; // the own square after every step and every tick
    // One tick of the room, delivered once the child has stepped again (when it can).
    const auto walkRight = [&] {
        const std::int64_t before = ticks();
        relay.Hold();
        srv->Tick();
        clock.Advance(150ms);
        c.Move("r");
        shown.push_back(me());
        ASSERT_TRUE(srv->WaitGot(id, sent(), 3s));
        relay.Release();
        ASSERT_TRUE(eventually(c, [&](Client& k) REQUIRES(k.Mu) { return k.Ticks > before; }));
    };

    srv->Start();
    ASSERT_TRUE(eventually(c, [](Client& k) REQUIRES(k.Mu) { return k.Me().second; }));
    const proto::Pos spawn = me();
    clock.Advance(1s);
    c.Move("r");
    ASSERT_TRUE(srv->WaitGot(id, 1, 3s));

    corridor->row = spawn.Y;
    relay.Hold();
    srv->Start(); // the same seed: the same spawn
    clock.Advance(1s);
    c.Move("u"); // still in the first round here
    ASSERT_EQ(sent(), 2);
    ASSERT_TRUE(srv->WaitGot(id, 2, 3s));
    relay.Release();
    ASSERT_TRUE(eventually(c, [](Client& k) REQUIRES(k.Mu) { return k.Rounds == 2; }));
    ASSERT_EQ(me().X, spawn.X);
    ASSERT_EQ(me().Y, spawn.Y);

    shown.push_back(me());
    for (int i = 0; i < 10; ++i) {
        walkRight();
        shown.push_back(me());
    }
    for (int i = 0; i < 2; ++i) { // the child stops; the room answers every step
        const std::int64_t before = ticks();
        srv->Tick();
        ASSERT_TRUE(eventually(c, [&](Client& k) REQUIRES(k.Mu) { return k.Ticks > before; }));
        shown.push_back(me());
    }
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_LE(squaresApart(shown[i - 1], shown[i]), 1)
            << "from (" << shown[i - 1].X << ", " << shown[i - 1].Y << ") to (" << shown[i].X
            << ", " << shown[i].Y << "), entry " << i;
    }
    EXPECT_EQ(shown.back().X, spawn.X + 10) << "the room walked every step along the corridor";
    EXPECT_EQ(shown.back().Y, spawn.Y);
}

// A child walks on while the room sends nothing (an outage, as the child sees it). The room
// queues at most game::MaxQueuedSteps of its steps; the client must take no more than that, so
// that when the ticks come back the animal stands where it was shown and walks on from there.
// Before, the client went on predicting, the room dropped the rest, and the animal jumped back.
TEST(OwnSteps, AChildWalkingThroughAnOutageTakesNoStepTheRoomWouldDrop) {
    server::Options o;
    o.gamePort = 0;
    o.probePort = 0;
    o.tickLoop = false;
    o.world = [](std::int64_t w, std::int64_t h, std::int64_t seed) {
        return Corridor{}(w, h, seed);
    };
    auto srv = server::Server::New("Sklep", "", o);
    srv->Log = [](std::string_view) {};
    ASSERT_TRUE(srv->Listen().ok());
    ManualClock clock;
    auto dialed = Client::Dial("127.0.0.1:" + std::to_string(srv->GamePort()), "Eva", "liska", "",
                               {3000ms, clock.Fn(), false});
    ASSERT_TRUE(dialed.ok()) << dialed.error().text;
    Client& c = *dialed.value();
    srv->Start();
    ASSERT_TRUE(eventually(c, [](Client& k) REQUIRES(k.Mu) { return k.Me().second; }));
    std::int64_t id = 0;
    std::int64_t w = 0;
    proto::Pos spawn;
    {
        MutexLock lk(c.Mu);
        id = c.ID;
        w = c.W;
        spawn = c.Me().first;
    }
    // Away from the nearer side, so that no edge of the map stops the walk.
    const bool right = spawn.X < w / 2;
    const std::int64_t dx = right ? 1 : -1;
    const auto me = [&] {
        MutexLock lk(c.Mu);
        return c.Me().first;
    };
    const auto walk = [&] {
        clock.Advance(150ms);
        c.Move(right ? "r" : "l");
        MutexLock lk(c.Mu);
        return c.StepsSent();
    };

    const auto queued = static_cast<std::int64_t>(game::MaxQueuedSteps);
    std::int64_t sent = 0;
    for (int i = 0; i < 30; ++i) { // four and a half seconds of holding the key
        sent = walk();
    }
    ASSERT_EQ(sent, queued);
    EXPECT_EQ(me().X, spawn.X + queued * dx) << "the animal waits where the last step took it";
    ASSERT_TRUE(srv->WaitGot(id, queued, 3s));

    for (std::int64_t i = 0; i < queued; ++i) { // the link is back: the room takes every step
        srv->Tick();
    }
    ASSERT_TRUE(
        eventually(c, [&](Client& k) REQUIRES(k.Mu) { return k.Me().first.Seq == queued; }));
    EXPECT_EQ(me().X, spawn.X + queued * dx) << "no jump back";
    EXPECT_EQ(me().Y, spawn.Y);
    EXPECT_EQ(walk(), queued + 1) << "and the child walks on";
    EXPECT_EQ(me().X, spawn.X + (queued + 1) * dx);
}

} // namespace
} // namespace tunelov::client
